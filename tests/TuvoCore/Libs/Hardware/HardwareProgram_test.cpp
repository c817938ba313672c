// The service "Hardware" in the real program, inside the sandbox: the board on
// "/dev/ttyUSB4" (a pty with the MCU simulator on its master), the front panel
// on "/dev/ttyUSB3" (a pty with the bridge simulator), the router stand-in and
// a test client acting as a verified owner. The simulators run on real time and
// are polled on every turn of the test's waits.
#include <dirent.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ControllerRig.h"
#include "CryptoTestSupport.h"
#include "HardwareImageRig.h"
#include "McuSimulator.h"
#include "NetTestSupport.h"
#include "OwnerTrustTestSupport.h"
#include "PanelBridgeSim.h"
#include "ProcessTestSupport.h"
#include "PtyPair.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

const std::string kHardware = "0efaeefa-135f-487b-aea1-4067078e4d5f";

class HardwareProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(board.ok());
    ASSERT_TRUE(panel.ok());
    ASSERT_TRUE(owner.ok());
    // The sandbox links /dev/NAME to each entry of its tty folder.
    const std::string tty = rig.dir.file("sandbox/tty");
    ASSERT_EQ(0, RunCommand("mkdir -p '" + tty + "'"));
    ASSERT_EQ(0, symlink(board.slavePath().c_str(), (tty + "/ttyUSB4").c_str()));
    ASSERT_EQ(0, symlink(panel.slavePath().c_str(), (tty + "/ttyUSB3").c_str()));
    mcu = std::make_unique<McuSimulator>(board.master(), SteadyMs);
    mcu->saveTime = 1700000000000ULL;
    mcu->deviceCode = 2;
    bridge = std::make_unique<PanelBridgeSim>(panel.master(), SteadyMs);
    // The program drains what waits on the line when it opens it, and its first
    // passes can be slow (a first start makes the device key): the hello goes
    // out once the program runs its loop (Greet).
    bridge->autoHello = false;
    ASSERT_TRUE(rig.SetUp());
    rig.client.SetPump([this] {
      rig.Pump();
      mcu->Poll();
      bridge->Poll();
    });
    std::string desc = "{\"key\":\"" + ToHex(ToBytes(owner.record())) + "\",\"cert\":\"" +
                       ToHex(ToBytes(owner.Certificate(*rig.auth))) + "\"}";
    ASSERT_TRUE(WriteOwnerRecord(rig.box.Etc("tuvo/owner.trust"), desc));
    // A name to discover and an area that is no text (sent empty).
    ASSERT_TRUE(WriteFile(rig.box.StorageFile("config.json"),
                          "{\"version\":1,\"network\":\"UUID(5b1f6c1e-7d2a-4c3b-9e8f-0a1b2c3d4e5f)\","
                          "\"name\":\"VQX01\",\"area\":7}"));
    ASSERT_TRUE(rig.StartAndConnect()) << rig.box.Output();
  }

  ClientReply Call(const std::string& method, const std::string& json) {
    ClientReply r;
    rig.client.Request(rig.Core("STRING(Services)"), method, json, &r, 3000, &owner.signer());
    return r;
  }
  // The same on the encrypted session, the only one a service is switched on.
  ClientReply Secure(const std::string& method, const std::string& json) {
    ClientReply r;
    if (!rig.client.encrypted()) {
      EXPECT_TRUE(rig.Encrypt(rig.Core())) << rig.box.Output();
    }
    rig.client.EncryptedRequest(ParseValue("STRING(Services)"), method, json, &r, 3000, &owner.signer());
    return r;
  }
  bool Until(const std::function<bool()>& pred, int ms) {
    return rig.WaitFor(
        [&] {
          mcu->Poll();
          bridge->Poll();
          return pred();
        },
        ms);
  }
  size_t BringUps() const {
    size_t n = 0;
    for (size_t i = 0; i + 1 < bridge->commands.size(); i++)
      n += bridge->commands[i] == 0xD5 && bridge->commands[i + 1] == 0xF0;
    return n;
  }
  // "No pages": lit, and only inside its text's box.
  bool ShowsNoPages() const { return bridge->LitPixels() > 40 && bridge->LitOnlyWithin(44, 28, 83, 37); }
  std::string Log() { return FileText(rig.box.StorageFile("N_cur.log")); }
  // The bridge's hello, a moment after the program opened the line.
  bool Greet() {
    if (!Until([&] { return bridge->LineOpen(); }, 10000)) return false;
    const uint64_t at = SteadyMs() + 300;
    Until([&] { return SteadyMs() >= at; }, 1000);
    bridge->SendHello();
    return true;
  }

  // The program's descriptors by target; sockets and pipes by kind alone.
  std::vector<std::string> Descriptors() {
    std::vector<std::string> out;
    const std::string fds = "/proc/" + std::to_string(rig.box.pid()) + "/fd";
    DIR* d = opendir(fds.c_str());
    if (d == nullptr) return out;
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[512];
      ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string t(target, (size_t)n);
      if (t.rfind("socket:", 0) == 0) t = "socket";
      if (t.rfind("pipe:", 0) == 0) t = "pipe";
      out.push_back(t);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Descriptors of the program on one file (by inode, since its paths are those
  // of its own mount namespace).
  int OpenOn(const std::string& path) {
    struct stat want;
    if (stat(path.c_str(), &want) != 0) return 0;
    int count = 0;
    const std::string fds = "/proc/" + std::to_string(rig.box.pid()) + "/fd";
    DIR* d = opendir(fds.c_str());
    if (d == nullptr) return 0;
    while (struct dirent* e = readdir(d)) {
      struct stat st;
      if (e->d_name[0] != '.' && stat((fds + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == want.st_dev &&
          st.st_ino == want.st_ino)
        count++;
    }
    closedir(d);
    return count;
  }
  std::string Image() { return rig.box.StorageFile("hardware.dat"); }
  std::string Block(const std::string& image, uint32_t b) { return image.substr((size_t)b * 64, 64); }

  PtyPair board, panel;
  std::unique_ptr<McuSimulator> mcu;
  std::unique_ptr<PanelBridgeSim> bridge;
  TestOwner owner{3};
  ControllerRig rig;
};

TEST_F(HardwareProgramTest, BoardAndPanelComeUpAreListedDiscoveredAndComeBackAfterARestart) {
  // Listed right after the controller's own service.
  std::string listed;
  ASSERT_TRUE(Until(
      [&] {
        ClientReply r = Call("list", "{}");
        listed = ReplyData(r);
        return r.arrived && r.code == 0 && CountOf(listed, "\"id\"") >= 2;
      },
      10000))
      << listed;
  json_error_t je;
  json_t* list = json_loads(listed.c_str(), 0, &je);
  ASSERT_TRUE(json_is_array(list)) << listed;
  EXPECT_STREQ("TuvoController", json_string_value(json_object_get(json_array_get(list, 0), "name")));
  json_t* hw = json_array_get(list, 1);
  EXPECT_STREQ("Hardware", json_string_value(json_object_get(hw, "name"))) << listed;
  EXPECT_STREQ(kHardware.c_str(), json_string_value(json_object_get(hw, "id")));
  EXPECT_STREQ("5807222", json_string_value(json_object_get(hw, "icon")));
  EXPECT_TRUE(json_is_true(json_object_get(hw, "enabled")));
  json_decref(list);

  // The panel: the hello, the probes, one bring-up and the empty homepage.
  ASSERT_TRUE(Greet());
  ASSERT_TRUE(Until([&] { return ShowsNoPages(); }, 20000))
      << "hellos " << bridge->hellos << " frames " << bridge->frames.size() << "\n" << Log();
  EXPECT_EQ(1u, BringUps());
  EXPECT_GE(bridge->hellos, 1u);
  // Presence is probed (NOP commands, acknowledged) before the bring-up.
  size_t probes = 0;
  for (size_t i = 0; i < bridge->commands.size() && bridge->commands[i] != 0xD5; i++) probes += bridge->commands[i] == 0xE3;
  EXPECT_GE(probes, 1u);

  // The board's first start: the image formatted, the root table holding "/",
  // "PIO" and "device", blocks 0 to 43 in use, the board record in block 43.
  std::string image;
  ASSERT_TRUE(Until(
      [&] { return ReadFile(Image(), &image) && image.size() == 32768u && (uint8_t)image[43 * 64 + 2] == 0x60; },
      20000))
      << Log();
  for (uint32_t b = 0; b < 512; b++)
    ASSERT_EQ(b <= 43 ? 0x60 : 0x40, (uint8_t)image[b * 64 + 2]) << "block " << b;
  const std::string record = Block(image, 43).substr(6, 32);  // data block: type, next, then the record
  ASSERT_EQ(0x04, (uint8_t)record[0]);
  uint64_t saved = 0;
  for (int i = 1; i <= 8; i++) saved = (saved << 8) | (uint8_t)record[(size_t)i];
  EXPECT_EQ(ToHex(HexBytes("54 43 60") + DataPayload(0, BoardRecord(saved, 0, -1, "stable"))),
            ToHex(Block(image, 43).substr(0, 62)));
  EXPECT_EQ(ToHex(HexBytes("54 43 60") + TableEntryBytes(1, 0, 0, "/", 0) + TableEntryBytes(1, 0, 0, "PIO", 0) +
                  TableEntryBytes(2, 0, 43, "device", 32) + std::string(8, '\0') + HexBytes("04 09")),
            ToHex(Block(image, 1)));
  // Both blocks carry the checksum Python computes over their heads.
  std::vector<std::string> crcs = PythonBlockCrcs({Block(image, 1).substr(0, 62), Block(image, 43).substr(0, 62)});
  ASSERT_EQ(2u, crcs.size());
  EXPECT_EQ(ToHex(crcs[0]), ToHex(Block(image, 1).substr(62)));
  EXPECT_EQ(ToHex(crcs[1]), ToHex(Block(image, 43).substr(62)));

  // "Discover" on STRING(Hardware), channel UI8(1): version 1 answers the packed
  // device id, the name and the (not textual, so empty) area; version 2 nothing.
  auto Discover = [&](uint8_t version, int timeoutMs) {
    WireMessage m;
    m.type = kTypeRequest;
    m.network = rig.network;
    m.dst = rig.device;
    m.function = ParseValue("STRING(Hardware)");
    m.channel = ParseValue("UI8(1)");
    m.SetMethod("Discover");
    m.body = std::string(1, (char)version);
    ClientReply r;
    rig.client.Exchange(std::move(m), &r, timeoutMs);
    return r;
  };
  ClientReply r = Discover(1, 3000);
  ASSERT_TRUE(r.arrived) << Log();
  EXPECT_EQ(kTypeResponse, r.message.type);
  EXPECT_EQ(ToHex(HexBytes("01 a3 d1 e7 33 00 00 00 00 00 00 02 54 56 4f 00 01") + std::string("VQX01\0\0", 7)),
            ToHex(r.message.body));
  EXPECT_FALSE(Discover(2, 1000).arrived);

  // Disabled, the service lets go of both lines and the image; enabled, board
  // and panel come up again and the program holds what it held before.
  ASSERT_TRUE(Until([&] { return OpenOn(Image()) == 1 && OpenOn(board.slavePath()) == 1; }, 5000));
  EXPECT_EQ(1, OpenOn(panel.slavePath()));
  const std::vector<std::string> before = Descriptors();
  r = Secure("disable", "{\"id\":\"" + kHardware + "\"}");
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ(0, r.code) << r.json;
  EXPECT_TRUE(Until(
      [&] { return OpenOn(Image()) == 0 && OpenOn(board.slavePath()) == 0 && OpenOn(panel.slavePath()) == 0; },
      5000))
      << Log();
  const size_t beats = mcu->Of("Heartbeat").size();
  r = Secure("enable", "{\"id\":\"" + kHardware + "\"}");
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ(0, r.code) << r.json;
  memset(bridge->ram, 0, sizeof bridge->ram);
  ASSERT_TRUE(Greet());
  ASSERT_TRUE(Until([&] { return BringUps() == 2 && ShowsNoPages(); }, 20000)) << Log();
  ASSERT_TRUE(Until([&] { return mcu->Of("Heartbeat").size() >= beats + 2; }, 10000));
  std::vector<std::string> after;
  EXPECT_TRUE(Until(
      [&] {
        after = Descriptors();
        return after == before;
      },
      5000))
      << ::testing::PrintToString(before) << "\n" << ::testing::PrintToString(after);
}

}  // namespace
