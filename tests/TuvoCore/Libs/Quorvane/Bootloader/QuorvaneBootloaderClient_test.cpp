#include "Quorvane/Bootloader/QuorvaneBootloaderClient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "BoardRig.h"
#include "CryptoTestSupport.h"
#include "EnergyRig.h"
#include "McuInstall.h"
#include "NetTestSupport.h"
#include "Platform/Platform.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TestSupport.h"
#include "ota/OTA.h"

using namespace tuvotest;

namespace {

const std::string kDir = std::string(QBC_SERVER_PATH) + "/KIO8/v3/production/stable";
const char* kChunks = "010203,040506,070809,0a0b0c";
const char* kRecord = "11223344556677889900";

class BootloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    ASSERT_TRUE(server.Start("firmware_standin.py"));
    ASSERT_EQ(0, RunCommand("mkdir -p '" + platform.file("etc/ssl/certs") + "' && cp '" + EnergyCertificates() +
                            "/ca.pem' '" + platform.file("etc/ssl/certs/ca-certificates.crt") + "'"));
    ASSERT_EQ(0, Platform_SetRoot(platform.path().c_str()));
    ASSERT_EQ(0, OTA_SetServer(server.Base().c_str()));
    rig.sim->btlHeartbeats = true;
    rig.sim->btlMode = 1;
    rig.sim->fwTarget = 0;
  }
  void TearDown() override {
    StopBoard();
    OTA_SetServer(nullptr);
    Platform_SetRoot(nullptr);
  }
  // The board's settings carry the simulator's firmware target (as a commit would).
  void Start() {
    ASSERT_EQ(0, rig.Start());
    ASSERT_NE(nullptr, C());
    Hardware* b = rig.board();
    b->fwTarget = rig.sim->fwTarget;
    b->mcuInfo.fwTarget = rig.sim->fwTarget;
    ASSERT_EQ(0, Hardware_Save(b, "test", 1));
    b->synced = 0;
  }
  // A board whose MCU runs its application, pinned (no update of its own),
  // once the client knows the MCU's names.
  void StartQuiet() {
    rig.sim->btlMode = 2;
    rig.sim->fwTarget = -1;
    rig.sim->btlHeartbeats = true;
    Start();
    ASSERT_TRUE(Until([&] { return rig.board()->mcuInfo.modelName[0] != 0; }, 3000));
    Run(200);
    ASSERT_EQ(QBC_STATE_IDLE, C()->state);
  }
  // Aborted requests are freed at their next worker turn.
  void StopBoard() {
    rig.Stop();
    for (int i = 0; i < 3; i++) StateMachineWorker_Work(&VirtualDeviceRig::now);
  }
  QuorvaneBootloaderClient* C() { return rig.board() != nullptr ? rig.board()->bootloader : nullptr; }
  // A firmware file at rel below the server root (or an absolute path).
  void Kfw(const std::string& path, const std::string& release = "stable", const std::string& model = "KIO8",
           int rev = 3, int version = 7, const std::string& kind = "production", const std::string& chunks = kChunks,
           bool badDigest = false, int64_t count = -1) {
    // Paths below the server root start with "/devices"; other files live in the rig's folder.
    std::string out = path.rfind(QBC_SERVER_PATH, 0) == 0 ? server.Root() + path : path;
    if (out.rfind(server.Root(), 0) != 0 && out.rfind(rig.vd.Path(""), 0) != 0 && out.rfind(platform.path(), 0) != 0) {
      FAIL() << "outside the test folders: " << out;
    }
    RunCommand("mkdir -p \"$(dirname '" + out + "')\"");
    ASSERT_EQ(0, RunCommand(std::string(TUVO_TEST_PYTHON) + " " + TUVO_TESTS_DIR + "/support/make_kfw.py '" + out +
                            "' " + release + " " + model + " " + std::to_string(rev) + " " + std::to_string(version) +
                            " " + kind + " " + chunks + " " + kRecord + (badDigest ? " bad-digest" : "") +
                            (count >= 0 ? " count=" + std::to_string(count) : "")));
  }
  // Passes on the test clock, running the worker (HTTP) as well; while a
  // request is out the clock moves 1 ms a pass and real time passes too.
  bool Until(const std::function<bool()>& cond, uint64_t ms) {
    uint64_t end = rig.Now() + ms;
    while (rig.Now() < end) {
      if (cond()) return true;
      bool http = C() != nullptr && (C()->listing != nullptr || C()->downloading);
      VirtualDeviceRig::now += http ? 1 : 10;
      StateMachineWorker_Work(&VirtualDeviceRig::now);
      rig.Pass();
      if (each) each();
      if (http) usleep(1000);
    }
    return cond();
  }
  void Run(uint64_t ms) { Until([] { return false; }, ms); }
  bool State(int s, uint64_t ms = 20000) {
    return Until([&] { return C()->state == s; }, ms);
  }
  std::vector<std::string> Requests() const { return server.Requests(); }

  std::function<void()> each;  // also run on every pass
  BoardRig rig;
  HttpsStandIn server;
  TempDir platform;
};

TEST_F(BootloaderTest, UpdatesFromTheServerEndToEnd) {
  Kfw(kDir + "/7.kfw");
  Kfw(kDir + "/6.kfw", "stable", "KIO8", 3, 6);
  RunCommand("mkdir -p '" + server.Root() + kDir + "/9.kfw' && touch '" + server.Root() + kDir + "/x.kfw'");
  LogCapture log;
  Start();
  ASSERT_TRUE(State(QBC_STATE_RESTARTING)) << [&] {
    std::string all = "state " + std::to_string(C()->state) + " hb " + std::to_string(C()->lastHeartbeat) + " name " +
                      rig.board()->mcuInfo.modelName + " heard " + std::to_string(rig.sim->heard.size()) + "\n";
    for (auto& l : log.lines()) all += l + "\n";
    return all;
  }();
  std::vector<std::string> req = Requests();
  ASSERT_EQ(2u, req.size());
  EXPECT_EQ(kDir + "/?json=true", req[0]);
  EXPECT_EQ(kDir + "/7.kfw", req[1]);
  EXPECT_TRUE(FileExists("HW/KIO8_v3_stable_stable_7.kfw"));
  EXPECT_EQ(7u, rig.board()->mcuInfo.fwLatest);
  ASSERT_EQ(4u, rig.sim->programBodies.size());
  const char* heads[] = {"00 00 00 00 03 01 02 03", "41 C8 00 00 03 04 05 06", "42 48 00 00 03 07 08 09",
                         "42 96 00 00 03 0A 0B 0C"};
  for (int i = 0; i < 4; i++) EXPECT_EQ(heads[i], ToHex(rig.sim->programBodies[(size_t)i]));
  ASSERT_EQ(1u, rig.sim->verifyBodies.size());
  EXPECT_EQ("11 22 33 44 55 66 77 88 99 00", ToHex(rig.sim->verifyBodies[0]));
  EXPECT_EQ(HexBytes("0102030405060708090a0b0c"), rig.sim->programmed);
  EXPECT_EQ(1u, rig.sim->erases);
  ASSERT_TRUE(Until([&] { return rig.sim->reboots > 0; }, 1000));
  uint64_t restarting = rig.Now();
  rig.sim->btlHeartbeats = false;
  ASSERT_TRUE(State(QBC_STATE_IDLE, 20000));
  EXPECT_GE(rig.Now() - restarting, 14000u);
  EXPECT_LE(rig.Now() - restarting, 15100u);
  // The device "IO" reports the update.
  json_t* status = Hardware_FirmwareStatus(rig.board());
  EXPECT_EQ(7, json_integer_value(json_object_get(status, "target")));
  EXPECT_EQ(0, json_integer_value(json_object_get(status, "state")));
  json_decref(status);
}

// A link put in place of the firmware folder after the start: no path into
// it is given out, so nothing is read, removed or downloaded through it.
TEST_F(BootloaderTest, NoFirmwarePathLeadsThroughALinkInPlaceOfTheFolder) {
  StartQuiet();
  char path[256];
  ASSERT_EQ(0, QuorvaneBootloaderClient_DownloadPath(C(), 7, path, sizeof path));
  TempDir outside;
  Kfw(rig.vd.Path(std::string("HW/") + (strrchr(path, '/') + 1)));
  ASSERT_EQ(0, RunCommand("mv '" + rig.vd.Path("HW") + "'/* '" + outside.path() + "'/ && rmdir '" +
                          rig.vd.Path("HW") + "' && ln -s '" + outside.path() + "' '" + rig.vd.Path("HW") + "'"));
  const std::string before = TreeOf(outside.path());
  EXPECT_EQ(-1, QuorvaneBootloaderClient_DownloadPath(C(), 7, path, sizeof path));
  EXPECT_EQ(before, TreeOf(outside.path()));
}

// A link at the name of the downloaded firmware (no download leaves one) is
// not that firmware: it is fetched from the server in the link's place, and
// the file the link led to is neither programmed nor touched.
TEST_F(BootloaderTest, TheDownloadedFirmwareIsNeverReadThroughALinkAtItsName) {
  Kfw(kDir + "/7.kfw");
  const std::string elsewhere = rig.vd.Path("elsewhere/7.kfw");
  Kfw(elsewhere, "stable", "KIO8", 3, 7, "production", "0d0e0f,101112,131415,161718");
  ASSERT_EQ(0, RunCommand("mkdir -p '" + rig.vd.Path("HW") + "' && ln -s '" + elsewhere + "' '" +
                          rig.vd.Path("HW/KIO8_v3_stable_stable_7.kfw") + "'"));
  const std::string before = TreeOf(rig.vd.Path("elsewhere"));
  Start();
  ASSERT_TRUE(State(QBC_STATE_RESTARTING));
  EXPECT_EQ(HexBytes("0102030405060708090a0b0c"), rig.sim->programmed);
  std::vector<std::string> req = Requests();
  EXPECT_NE(req.end(), std::find(req.begin(), req.end(), kDir + "/7.kfw"));
  EXPECT_EQ(before, TreeOf(rig.vd.Path("elsewhere")));
}

TEST_F(BootloaderTest, HeartbeatsDecideWhetherToLook) {
  struct Case {
    const char* name;
    uint8_t mode;
    int32_t target;
    uint32_t version;
    bool listing;  // a listing with 7.kfw exists
    size_t requests;
    uint32_t latest;
  } cases[] = {
      {"fwTarget -1 passes Starting and GetLatest back to Idle", 1, -1, 5, true, 0, 0},
      {"the newest equal to the running version", 2, 0, 7, true, 1, 7},
      {"a listing without %u.kfw", 2, 0, 5, false, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    RunCommand("rm -rf '" + server.Root() + "/devices'");
    if (c.listing) {
      Kfw(kDir + "/7.kfw");
    } else {
      RunCommand("mkdir -p '" + server.Root() + kDir + "/8.kfw' && touch '" + server.Root() + kDir + "/7.bin'");
    }
    rig.sim->btlMode = c.mode;
    rig.sim->fwTarget = c.target;
    rig.sim->fwVersion = c.version;
    LogCapture log;
    Start();
    std::vector<int> seen;
    Until([&] {
      if (seen.empty() || seen.back() != C()->state) seen.push_back(C()->state);
      return false;
    }, 3000);
    std::vector<std::string> req = Requests();
    if (c.requests == 0) {
      EXPECT_TRUE(req.empty());
    } else {
      ASSERT_GE(req.size(), 1u);
      for (auto& r : req) EXPECT_EQ(kDir + "/?json=true", r);  // listings only, never a download
    }
    EXPECT_EQ(QBC_STATE_IDLE, C()->state);
    EXPECT_EQ(c.latest, rig.board()->mcuInfo.fwLatest);
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), QBC_STATE_ERASING) == seen.end());
    if (c.target == -1) {
      EXPECT_TRUE(std::find(seen.begin(), seen.end(), QBC_STATE_STARTING) != seen.end());
    }
    if (!c.listing) {
      EXPECT_TRUE(log.Contains("Failed to fetch latest firmware! Didnt find an update greater than zero."));
    }
    StopBoard();
  }
}

// A look of its own that the listing refuses (no version in it) is not made
// again at every heartbeat: once more at the next one, then after 15 s,
// 30 s, ..., with one log line for the run; a listing that answers ends it.
TEST_F(BootloaderTest, ARefusedLookIsTriedAgainAtAGrowingPace) {
  RunCommand("mkdir -p '" + server.Root() + kDir + "/8.kfw' && touch '" + server.Root() + kDir + "/7.bin'");
  rig.sim->btlMode = 2;
  rig.sim->fwTarget = 0;
  rig.sim->fwVersion = 5;
  LogCapture log;
  Start();
  Run(60000);
  size_t looks = Requests().size();
  EXPECT_GE(looks, 3u);
  EXPECT_LE(looks, 6u) << "one a heartbeat would be 60";
  EXPECT_EQ(1u, log.Count("Didnt find an update greater than zero."));
  EXPECT_EQ(QBC_STATE_IDLE, C()->state);
  // The listing names the running version: a sound answer ends the run.
  RunCommand("rm -rf '" + server.Root() + "/devices'");
  Kfw(kDir + "/5.kfw", "stable", "KIO8", 3, 5);
  ASSERT_TRUE(Until([&] { return rig.board()->mcuInfo.fwLatest == 5; }, 130000));
  EXPECT_EQ(0u, C()->refusals);
  EXPECT_EQ(1u, log.Count("Didnt find an update greater than zero."));
  EXPECT_EQ(0u, rig.sim->erases);
}

// A run of refused looks is about the names the MCU showed: a release channel
// committed meanwhile is a new question, asked at the next heartbeat and not
// after the run's grown wait.
TEST_F(BootloaderTest, ACommittedReleaseDuringARefusedRunIsLookedForAtOnce) {
  RunCommand("mkdir -p '" + server.Root() + kDir + "/8.kfw'");
  rig.sim->btlMode = 2;
  rig.sim->fwTarget = 0;
  rig.sim->fwVersion = 5;
  Start();
  Run(60000);
  ASSERT_GE(Requests().size(), 3u);
  ASSERT_GT(C()->retryAt, rig.Now() + 5000);
  const std::string beta = std::string(QBC_SERVER_PATH) + "/KIO8/v3/production/beta";
  Kfw(beta + "/5.kfw", "beta", "KIO8", 3, 5);
  json_t* j = json_loads(R"({"hardware":{"fwRelease":"beta"}})", 0, nullptr);
  ASSERT_EQ(0, VirtualDevice_SetData(rig.board()->device, j));
  json_decref(j);
  ASSERT_EQ(0, VirtualDevice_CommitData(rig.board()->device));
  const uint64_t t = rig.Now();
  auto asked = [&] {
    for (const std::string& r : Requests())
      if (r.find("/beta/") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(Until(asked, 120000));
  EXPECT_LE(rig.Now() - t, 5000u);
  ASSERT_TRUE(Until([&] { return rig.board()->mcuInfo.fwLatest == 5; }, 10000));
}

TEST_F(BootloaderTest, BadFilesAreFetchedAgainOnceOrEndInError) {
  struct Case {
    const char* name;
    std::string release, model, kind;
    int rev;
    bool badDigest;
    int code;
  } cases[] = {
      {"digest", "stable", "KIO8", "production", 3, true, -123},
      {"model name", "stable", "KIO9", "production", 3, false, -3},
      {"revision", "stable", "KIO8", "production", 4, false, -4},
      {"release kind", "stable", "KIO8", "beta", 3, false, -5},
      {"channel", "nightly", "KIO8", "production", 3, false, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    Kfw(kDir + "/7.kfw", c.release, c.model, c.rev, 7, c.kind, kChunks, c.badDigest);
    LogCapture log;
    Start();
    ASSERT_TRUE(State(QBC_STATE_ERRORWAIT));
    ASSERT_EQ(QBC_ERROR_DOWNLOAD_UNFIT, C()->error) << [&] {
      std::string all;
      for (auto& l : log.lines()) all += l + "\n";
      return all;
    }();
    EXPECT_TRUE(log.Contains("(" + std::to_string(c.code) + "); removing it"));
    size_t downloads = 0;
    for (auto& r : Requests()) downloads += r == kDir + "/7.kfw";
    EXPECT_EQ(2u, downloads);
    EXPECT_FALSE(FileExists("HW/KIO8_v3_stable_stable_7.kfw"));
    EXPECT_EQ(0u, rig.sim->erases);
    // ERRORWAIT lasts 15000 ms.
    uint64_t at = rig.Now();
    rig.sim->btlHeartbeats = false;
    ASSERT_TRUE(State(QBC_STATE_IDLE, 16000));
    EXPECT_GE(rig.Now() - at, 14900u);
    rig.sim->btlHeartbeats = true;
    StopBoard();
  }
  // Local files: unreadable 19, not fitting 20.
  StartQuiet();
  server.ClearRequests();
  Kfw(rig.vd.Path("bad.kfw"), "stable", "KIO8", 3, 7, "production", kChunks, true);
  ASSERT_EQ(0, QuorvaneBootloaderClient_StartUpdateFromFile(C(), rig.vd.Path("missing.kfw").c_str(), 7));
  ASSERT_TRUE(State(QBC_STATE_ERRORWAIT, 1000));
  EXPECT_EQ(QBC_ERROR_LOCAL_UNREADABLE, C()->error);
  C()->state = QBC_STATE_IDLE;
  ASSERT_EQ(0, QuorvaneBootloaderClient_StartUpdateFromFile(C(), rig.vd.Path("bad.kfw").c_str(), 7));
  ASSERT_TRUE(State(QBC_STATE_ERRORWAIT, 1000));
  EXPECT_EQ(QBC_ERROR_LOCAL_UNFIT, C()->error);
  EXPECT_TRUE(Requests().empty());  // no server asked for local files
}

// A file whose chunks are more or fewer than its header counts is refused by
// the check: nothing reaches the board, not even the erase.
TEST_F(BootloaderTest, ChunksThatDisagreeWithTheirCountAreRefusedUnsent) {
  StartQuiet();
  std::string twentyOne;
  for (int k = 0; k < 21; k++) twentyOne += std::string(k ? "," : "") + "a1a2a3";
  std::string nineteen = twentyOne.substr(0, 19 * 7 - 1);
  struct Case {
    const char* name;
    std::string chunks;
    int64_t count;
  } cases[] = {{"more", twentyOne, 20},
               {"fewer", nineteen, 20},
               // The last chunk eats into the verification record; the count is the largest there is.
               {"record eaten", "010203,!05", 4294967295},
               {"record eaten, count right", "010203,!05", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Kfw(rig.vd.Path("count.kfw"), "stable", "KIO8", 3, 7, "production", c.chunks, false, c.count);
    LogCapture log;
    C()->state = QBC_STATE_IDLE;
    size_t heard = rig.sim->heard.size();
    ASSERT_EQ(0, QuorvaneBootloaderClient_StartUpdateFromFile(C(), rig.vd.Path("count.kfw").c_str(), 7));
    ASSERT_TRUE(State(QBC_STATE_ERRORWAIT, 1000));
    EXPECT_EQ(QBC_ERROR_LOCAL_UNFIT, C()->error);
    EXPECT_TRUE(log.Contains("Failed to read data from update file!"));
    EXPECT_TRUE(log.Contains("does not fit this MCU (-1)"));
    for (size_t k = heard; k < rig.sim->heard.size(); k++) {
      std::string method = rig.sim->heard[k].m.MethodText();
      EXPECT_TRUE(method != "Erase" && method != "Program" && method != "Verify" && method != "Reboot") << method;
    }
  }
  EXPECT_EQ(0u, rig.sim->erases);
  EXPECT_TRUE(rig.sim->programBodies.empty());
  // The same 21 chunks under their true count program whole, ending at 100 %.
  Kfw(rig.vd.Path("count.kfw"), "stable", "KIO8", 3, 7, "production", twentyOne, false, 21);
  C()->state = QBC_STATE_IDLE;
  ASSERT_EQ(0, QuorvaneBootloaderClient_StartUpdateFromFile(C(), rig.vd.Path("count.kfw").c_str(), 7));
  ASSERT_TRUE(State(QBC_STATE_RESTARTING, 5000));
  EXPECT_EQ(21u, rig.sim->programBodies.size());
  EXPECT_EQ(21u, C()->chunksSent);
  EXPECT_LE(C()->progress, 100.0f);
}

TEST_F(BootloaderTest, TimeoutsResendsAndTheHalt) {
  StartQuiet();
  // A chunk that announces more than is left.
  Kfw(rig.vd.Path("long.kfw"), "stable", "KIO8", 3, 7, "production", "010203,!ff01");
  ASSERT_EQ(0, QuorvaneBootloaderClient_StartUpdateFromFile(C(), rig.vd.Path("long.kfw").c_str(), 7));
  ASSERT_TRUE(State(QBC_STATE_ERRORWAIT, 3000));
  EXPECT_EQ(QBC_ERROR_CHUNK_TOO_LONG, C()->error);
  // No "Erased": "Erase" every 500 ms, then the timeout at 15000 ms.
  Kfw(rig.vd.Path("ok.kfw"));
  rig.sim->drop["Erased"] = 1000;
  C()->state = QBC_STATE_IDLE;
  LogCapture log;
  ASSERT_EQ(0, QuorvaneBootloaderClient_StartUpdateFromFile(C(), rig.vd.Path("ok.kfw").c_str(), 7));
  uint64_t from = rig.Now();
  ASSERT_TRUE(State(QBC_STATE_ERRORWAIT, 17000));
  EXPECT_EQ(QBC_ERROR_TIMEOUT, C()->error);
  EXPECT_TRUE(log.Contains("QuorvaneBootloaderClient TIMEOUT!"));
  EXPECT_GE(rig.Now() - from, 15000u);
  std::vector<uint64_t> erases;
  for (auto& h : rig.sim->heard)
    if (h.m.MethodText() == "Erase" && h.time >= from) erases.push_back(h.time);
  ASSERT_GE(erases.size(), 28u);
  for (size_t i = 1; i < erases.size(); i++) {
    EXPECT_GE(erases[i] - erases[i - 1], 500u);
    EXPECT_LE(erases[i] - erases[i - 1], 520u);
  }
  // A dropped "Programmed" resends the same chunk and logs "RETRY"; it is programmed once.
  rig.sim->drop.clear();
  rig.sim->drop["Programmed"] = 1;
  rig.sim->programBodies.clear();
  C()->state = QBC_STATE_IDLE;
  ASSERT_EQ(0, QuorvaneBootloaderClient_StartUpdateFromFile(C(), rig.vd.Path("ok.kfw").c_str(), 7));
  ASSERT_TRUE(State(QBC_STATE_RESTARTING, 5000));
  EXPECT_EQ(5u, rig.sim->programBodies.size());
  EXPECT_EQ(rig.sim->programBodies[0], rig.sim->programBodies[1]);
  EXPECT_TRUE(log.Contains("RETRY"));
  EXPECT_EQ(HexBytes("0102030405060708090a0b0c"), rig.sim->programmed);
  // Without "Verified" a pass ends in the timeout and the attempts stay
  // counted: the fourth pass still programs, the fifth halts.
  rig.sim->drop["Verified"] = 1000;
  for (uint32_t before : {3u, 4u}) {
    C()->state = QBC_STATE_IDLE;
    ASSERT_EQ(0, QuorvaneBootloaderClient_StartUpdateFromFile(C(), rig.vd.Path("ok.kfw").c_str(), 7));
    C()->attempts = before;  // the passes before (a file order starts from 0)
    Until([&] { return C()->state == QBC_STATE_ERRORWAIT || C()->state == QBC_STATE_SPRCHALT; }, 20000);
    EXPECT_EQ(before == 3 ? QBC_STATE_ERRORWAIT : QBC_STATE_SPRCHALT, C()->state) << before;
  }
  Run(20000);
  EXPECT_EQ(QBC_STATE_SPRCHALT, C()->state);  // until the controller restarts
}

TEST_F(BootloaderTest, OrdersHoldsAndTheRomFallback) {
  StartQuiet();
  Kfw(rig.vd.Path("ok.kfw"));
  rig.sim->answerDelayMs = 300;
  ASSERT_EQ(0, QuorvaneBootloaderClient_StartUpdateFromFile(C(), rig.vd.Path("ok.kfw").c_str(), 7));
  ASSERT_TRUE(State(QBC_STATE_PROGRAMING, 3000));
  EXPECT_EQ(-3, QuorvaneBootloaderClient_EraseApp(C()));
  EXPECT_EQ(QBC_STATE_PROGRAMING, C()->state);
  ASSERT_TRUE(State(QBC_STATE_IDLE, 20000));
  // Erase alone: after "Erased" back to Idle, nothing programmed.
  rig.sim->programBodies.clear();
  ASSERT_EQ(0, QuorvaneBootloaderClient_EraseApp(C()));
  ASSERT_TRUE(State(QBC_STATE_IDLE, 3000));
  EXPECT_TRUE(rig.sim->programBodies.empty());
  EXPECT_EQ(0, C()->eraseOnly);
  QuorvaneBootloaderClient_HoldUpdates(C(), 1);
  EXPECT_EQ(-3, QuorvaneBootloaderClient_StartUpdate(C(), 7));
  QuorvaneBootloaderClient_HoldUpdates(C(), 0);
  // Server gone, MCU in its bootloader: the shipped file from the ROM lookup.
  server.Stop();
  ASSERT_EQ(0, RunCommand("mkdir -p '" + platform.file("usr/lib/tuvo/firmware") + "'"));
  Kfw(platform.file("usr/lib/tuvo/firmware/KIO8_v3_7.kfw"));
  McuInstall_SetPaths(PLATFORM_PATH_FIRMWARE, PLATFORM_PATH_MCU_INSTALL_MARKER);
  QuorvaneBootloaderClient_SetRomLookup(C(), McuInstall_RomLookup, nullptr);
  rig.sim->programmed.clear();
  rig.sim->answerDelayMs = 0;
  rig.sim->btlMode = 1;
  rig.sim->fwTarget = 0;
  rig.board()->fwTarget = 0;  // the board setting: follow the newest
  rig.board()->mcuInfo.fwTarget = 0;
  LogCapture log;
  ASSERT_TRUE(State(QBC_STATE_RESTARTING, 30000)) << [&] {
    std::string all = "state " + std::to_string(C()->state) + " mode " + std::to_string(rig.board()->mcuInfo.mode) +
                      " target " + std::to_string(rig.board()->mcuInfo.fwTarget) + "\n";
    for (auto& l : log.lines()) all += l + "\n";
    return all;
  }();
  EXPECT_TRUE(log.Contains("MCU in bootloader and the server is unreachable: programming the ROM firmware"));
  EXPECT_EQ(HexBytes("0102030405060708090a0b0c"), rig.sim->programmed);
}

TEST_F(BootloaderTest, UnusableNamesAndPlainHttpAskNoServer) {
  struct Case {
    const char* model;
    const char* release;
    bool https;
  } cases[] = {{"../../x", "stable", true}, {"KIO8", "st/able", true}, {"KIO8", "a?b", true}, {"KIO8", "..", true},
               {"K%2e", "stable", true}, {"KIO8", "stable", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.release);
    server.ClearRequests();
    if (!c.https) {
      ASSERT_EQ(0, OTA_SetServer(("http://localhost:" + std::to_string(server.port())).c_str()));
    }
    rig.sim->modelName = c.model;
    rig.sim->answerDevice = false;  // the MCU keeps reporting its own release
    rig.sim->btlMode = 2;
    rig.sim->release = c.release;
    LogCapture log;
    Start();
    Run(3000);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(QBC_STATE_IDLE, C()->state) << [&] {
      std::string all;
      for (auto& l : log.lines()) all += l + "\n";
      return all;
    }();
    bool err = false;
    for (auto& l : log.levelLines()) err |= l.find("QuorvaneBootloaderClient|ERR|") == 0;
    EXPECT_TRUE(err);
    StopBoard();
    OTA_SetServer(server.Base().c_str());
  }
  EXPECT_EQ(1, QuorvaneBootloaderClient_NameUsable("v1.2_rc-3", 16));
  EXPECT_EQ(0, QuorvaneBootloaderClient_NameUsable("", 16));
  EXPECT_EQ(0, QuorvaneBootloaderClient_NameUsable("12345678901234567", 16));
  // A commit of such a release changes nothing.
  StartQuiet();
  json_t* data = json_pack("{s:{s:i, s:s}}", "hardware", "fwTarget", 9, "fwRelease", "../up");
  Hardware_CreateHandle(nullptr, rig.board(), data, nullptr);
  json_decref(data);
  EXPECT_STREQ("stable", rig.board()->fwRelease);
  EXPECT_NE(9, rig.board()->fwTarget);
}

TEST_F(BootloaderTest, FirmwareStartOfTheDeviceRunsARealUpdate) {
  Kfw(kDir + "/8.kfw", "stable", "KIO8", 3, 8);
  StartQuiet();
  json_t* params = json_pack("{s:i}", "version", 8);
  EXPECT_EQ(0, Hardware_FirmwareStart(rig.board(), nullptr, params));
  json_decref(params);
  ASSERT_TRUE(State(QBC_STATE_RESTARTING, 30000));
  json_t* status = Hardware_FirmwareStatus(rig.board());
  EXPECT_EQ(8, json_integer_value(json_object_get(status, "target")));
  EXPECT_STREQ("Restarting", json_string_value(json_object_get(status, "stateStr")));
  json_decref(status);
  EXPECT_EQ(kDir + "/8.kfw", Requests().back());
}

TEST_F(BootloaderTest, TheFirstBootInstallRunsEndToEnd) {
  server.Stop();  // no server needed: the shipped file
  ASSERT_EQ(0, RunCommand("mkdir -p '" + platform.file("usr/lib/tuvo/firmware") + "' '" + platform.file("etc/tuvo") +
                          "' && touch '" + platform.file("etc/tuvo/mcu-install") + "'"));
  Kfw(platform.file("usr/lib/tuvo/firmware/KIO8_v3_7.kfw"));
  McuInstall_SetPaths(PLATFORM_PATH_FIRMWARE, PLATFORM_PATH_MCU_INSTALL_MARKER);
  rig.sim->btlMode = 2;
  rig.sim->fwTarget = -1;
  rig.sim->fwVersion = 5;
  Start();
  McuInstall_Initialize(rig.board());
  each = [&] { McuInstall_Work(rig.Now()); };
  ASSERT_TRUE(Until([] { return McuInstall_GetState() == MCUINSTALL_STATE_DONE; }, 120000));
  each = nullptr;
  EXPECT_FALSE(FileExists(platform.file("etc/tuvo/mcu-install")));
  EXPECT_EQ(HexBytes("0102030405060708090a0b0c"), rig.sim->programmed);
  EXPECT_EQ(7u, rig.board()->mcuInfo.fwVersion);
  EXPECT_EQ(0, C()->hold);
  McuInstall_Initialize(nullptr);
}

}  // namespace
