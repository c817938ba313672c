// The controller service in the real program, inside the sandbox: it starts
// the device manager, and the status LEDs and the service button on the
// sandbox's GPIO folder, acts on root-owned trigger files only, stops its
// services in order, and opens neither its remote shell nor its program updates
// to anyone but a verified owner.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <pty.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Communication/ComKey.h"
#include "ControllerRig.h"
#include "OwnerTrustTestSupport.h"
#include "CryptoTestSupport.h"
#include "FileEEPROM/FileEEPROM.h"
#include "McuSimulator.h"
#include "PtyPair.h"
#include "Hardware/HWFS/HWFS.h"
#include "NetTestSupport.h"
#include "Platform/Platform.h"
#include "ProcessTestSupport.h"
#include "ShellyRig.h"
#include "TestSupport.h"
#include "TuvoController.h"
#include "vOviTestStack.h"

using namespace tuvotest;

namespace {

const std::string kProgram = TUVO_PROGRAM_PATH;

class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(BecomeSubreaper());
    sandbox_ = dir_.file("sandbox");
    storage_ = sandbox_ + "/storage";
    stage_ = dir_.file("stage");
    ASSERT_EQ(0, RunCommand("mkdir -p '" + storage_ + "' '" + stage_ + "' '" + sandbox_ + "/tmp' '" + sandbox_ + "/gpio'"));
    // No kernel behind the GPIO folder: the line folders the export would make
    // are there before the start. The button's input reads released.
    ASSERT_TRUE(WriteFile(Gpio("export"), ""));
    for (int line : {22, 18, 23, 24}) {
      ASSERT_EQ(0, mkdir(Gpio("gpio" + std::to_string(line)).c_str(), 0755));
      for (const char* f : {"direction", "active_low", "value"})
        ASSERT_TRUE(WriteFile(Gpio("gpio" + std::to_string(line) + "/" + f), line == 24 && f[0] == 'v' ? "0" : ""));
    }
  }
  void TearDown() override {
    KillAllDescendants(dir_.path());
    if (ptyMaster_ >= 0) close(ptyMaster_);
  }

  std::string Gpio(const std::string& rel) { return sandbox_ + "/gpio/" + rel; }
  std::string Tmp(const std::string& rel) { return sandbox_ + "/tmp/" + rel; }
  std::string Log() { return FileText(storage_ + "/N_cur.log"); }
  bool LogHas(const std::string& text) { return Log().find(text) != std::string::npos; }

  // Foreground mode, standard input on a terminal so that "q" ends it.
  void Start() {
    if (ptyMaster_ >= 0) close(ptyMaster_);
    int slave = -1;
    ASSERT_EQ(0, openpty(&ptyMaster_, &slave, nullptr, nullptr, nullptr));
    fcntl(ptyMaster_, F_SETFL, O_NONBLOCK);
    SpawnOptions o;
    o.stdinFd = slave;
    pid_ = Spawn(InSandbox(sandbox_, storage_, {kProgram}), o);
    close(slave);
    ASSERT_GT(pid_, 0);
    // The service is up once its LEDs were written and the button set up. A
    // machine without a GPIO class has nothing the sandbox can cover: there the
    // service says that its button will never fire.
    ASSERT_TRUE(WaitUntil(
        [&] {
          return haveGpio_ ? FileText(Gpio("gpio24/direction")) == "in" && FileText(Gpio("gpio22/value")) == "0"
                           : LogHas("{ERR}{TuvoController} Button_InitiateLinux(gpio24) failed (-1)");
        },
        20000))
        << Log();
  }
  int Quit() {
    char c = 'q';
    EXPECT_EQ(1, write(ptyMaster_, &c, 1));
    int status = -1;
    if (!WaitChildExit(pid_, &status, 20000)) return -1000;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2000;
  }
  // Places a trigger file at once (staged, then renamed), so the program never
  // sees it half made. A symbolic link points at a root-owned file; a hard link
  // is a second name of one.
  enum Kind { kFile, kSymlink, kHardLink };
  void Drop(const std::string& name, uid_t owner, Kind kind = kFile) {
    std::string staged = stage_ + "/" + name;
    if (kind == kHardLink) {
      ASSERT_TRUE(WriteFile(stage_ + "/held", "x"));
      ASSERT_EQ(0, chown((stage_ + "/held").c_str(), 0, 0));
      ASSERT_EQ(0, link((stage_ + "/held").c_str(), Tmp(name).c_str()));
      return;
    }
    if (kind == kSymlink) {
      ASSERT_TRUE(WriteFile(stage_ + "/target", "x"));
      ASSERT_EQ(0, symlink((stage_ + "/target").c_str(), staged.c_str()));
    } else {
      ASSERT_TRUE(WriteFile(staged, ""));
      ASSERT_EQ(0, chown(staged.c_str(), owner, owner));
    }
    ASSERT_EQ(0, rename(staged.c_str(), Tmp(name).c_str()));
  }
  bool Gone(const std::string& name) {
    struct stat st;
    return lstat(Tmp(name).c_str(), &st) != 0;
  }
  // The program (or a process below it) holds the file open: compared by
  // inode, since its paths are those of its own mount namespace.
  bool HoldsOpen(const std::string& path) {
    struct stat want;
    if (stat(path.c_str(), &want) != 0) return false;
    std::vector<pid_t> pids = ProcDescendants(pid_);
    pids.push_back(pid_);
    for (pid_t pid : pids) {
      std::string fds = "/proc/" + std::to_string(pid) + "/fd";
      DIR* d = opendir(fds.c_str());
      if (d == nullptr) continue;
      bool found = false;
      while (struct dirent* e = readdir(d)) {
        struct stat st;
        if (e->d_name[0] != '.' && stat((fds + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == want.st_dev &&
            st.st_ino == want.st_ino)
          found = true;
      }
      closedir(d);
      if (found) return true;
    }
    return false;
  }

  TempDir dir_;
  std::string sandbox_, storage_, stage_;
  int ptyMaster_ = -1;
  pid_t pid_ = -1;
  const bool haveGpio_ = access("/sys/class/gpio", F_OK) == 0;
};

TEST_F(Controller, StartsWithStatusLedsAndServiceButtonAndStopsInOrder) {
  Start();
  if (HasFatalFailure()) return;
  // The device manager is up: its device folder and the process store.
  struct stat st;
  EXPECT_TRUE(stat((storage_ + "/virtual").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << Log();
  EXPECT_TRUE(stat((storage_ + "/virtual/processes").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << Log();
  EXPECT_FALSE(LogHas("{VirtualManager}")) << Log();
  if (haveGpio_) {
    for (int line : {22, 18, 23}) EXPECT_EQ("out", FileText(Gpio("gpio" + std::to_string(line) + "/direction"))) << line;
    EXPECT_EQ("1", FileText(Gpio("gpio24/active_low")));
  }
  EXPECT_EQ(0, Quit());
  std::string log = Log();
  const char* order[] = {"TuvoCore_UnregisterButton", "Button_Dispose", "StatusLed_Dispose", "McpService_Dispose",
                         "NotificationService_Dispose", "ReportService_Dispose", "MetricsService_Dispose",
                         "SnapshotsService_Dispose", "WeatherService_Dispose", "SpotpriceService_Dispose",
                         "OledService_Dispose", "LogicsService_Dispose", "BVSService_Dispose",
                         "DeviceCalendarService_Dispose", "ShellyService_Dispose", "HardwareService_StopService",
                         "VirtualManager_Dispose",
                         "Alarms_Dispose", "TimeSeriesRegistry_Dispose"};
  size_t at = 0;
  for (const char* step : order) {
    size_t p = log.find(std::string("{TuvoController} Stop: ") + step, at);
    ASSERT_NE(std::string::npos, p) << step << "\n" << log;
    at = p;
  }
  // The LEDs are left dark.
  if (haveGpio_) {
    for (int line : {22, 18, 23}) EXPECT_EQ("0", FileText(Gpio("gpio" + std::to_string(line) + "/value"))) << line;
  }
}

TEST_F(Controller, RootOwnedPressTriggerIsConsumedOthersAreRemovedAndIgnored) {
  Start();
  if (HasFatalFailure()) return;
  Drop("tuvo-button-press", 0);
  ASSERT_TRUE(WaitUntil([&] { return Gone("tuvo-button-press"); }, 10000));
  Drop("tuvo-button-press", 65534);
  ASSERT_TRUE(WaitUntil([&] { return Gone("tuvo-button-press"); }, 10000));
  Drop("tuvo-button-press", 0, kSymlink);
  ASSERT_TRUE(WaitUntil([&] { return Gone("tuvo-button-press"); }, 10000));
  EXPECT_EQ("x", FileText(stage_ + "/target"));  // the link's target is left alone
  Drop("tuvo-button-press", 0, kHardLink);
  ASSERT_TRUE(WaitUntil([&] { return Gone("tuvo-button-press"); }, 10000));
  EXPECT_EQ("x", FileText(stage_ + "/held"));  // only the second name went
  EXPECT_EQ(0, Quit());
  std::string log = Log();
  EXPECT_NE(std::string::npos,
            log.find("{WRN}{TuvoController} Remote press: trigger file consumed (TEMPORARY, "
                     "TUVOCORE_OWNERTRUST_REMOTE_PRESS)"))
      << log;
  EXPECT_NE(std::string::npos, log.find("{WRN}{TuvoController} Simulated button press (click 1 of this window)"));
  EXPECT_EQ(3u, CountOf(log, "Remote press: /tmp/tuvo-button-press is not a root-owned regular file — ignored"));
  EXPECT_EQ(1u, CountOf(log, "Remote press: trigger file consumed"));
}

// A root-owned trigger starts the reset: the ownership store is cleared and the
// reset script written, but a host build starts no script, so the storage and
// the configuration stay as they were.
TEST_F(Controller, FactoryResetTriggerResetsOwnershipAndStartsNoScriptHere) {
  Start();
  if (HasFatalFailure()) return;
  std::string config = FileText(storage_ + "/config.json");
  ASSERT_FALSE(config.empty());
  Drop("tuvo-factory-reset", 65534);
  ASSERT_TRUE(WaitUntil([&] { return Gone("tuvo-factory-reset"); }, 10000));
  Drop("tuvo-factory-reset", 0, kSymlink);
  ASSERT_TRUE(WaitUntil([&] { return Gone("tuvo-factory-reset"); }, 10000));
  Drop("tuvo-factory-reset", 0, kHardLink);
  ASSERT_TRUE(WaitUntil([&] { return Gone("tuvo-factory-reset"); }, 10000));
  EXPECT_EQ("x", FileText(stage_ + "/held"));
  Drop("tuvo-factory-reset", 0);
  ASSERT_TRUE(WaitUntil([&] { return Gone("tuvo-factory-reset"); }, 10000));
  EXPECT_EQ(0, Quit());
  std::string log = Log();
  EXPECT_EQ(1u, CountOf(log, "{WRN}{TuvoController} Factory reset: requested by factory_reset")) << log;
  EXPECT_EQ(3u, CountOf(log, "Factory reset: /tmp/tuvo-factory-reset is not a root-owned regular file, ignored"));
  EXPECT_EQ(1u, CountOf(log, "Factory reset: handing over to the embedded reset script (/tmp)")) << log;
  EXPECT_EQ(1u, CountOf(log, "{ERR}{TuvoController} Factory reset: the reset script could not be started (-3)")) << log;
  // The script is written (owner-only, executable) and not run: the storage
  // and the configuration as they were.
  struct stat st;
  ASSERT_EQ(0, lstat(Tmp("tuvo-factory-reset.sh").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_EQ(config, FileText(storage_ + "/config.json"));
}

// The board's settings image opens with the board: a missing one is made and
// formatted, a sound one is kept byte for byte. The board starts a pass after
// the LEDs, so the test waits until the program holds the image and (the
// first time) the image reads formatted.
TEST_F(Controller, BoardSettingsImageIsFormattedAtStartAndKeptWhenSound) {
  const std::string image = storage_ + "/hardware.dat";
  const std::string header = HexBytes("54 43 60 01 54 55 56 4F") + std::string(54, '\0') + HexBytes("00 10");
  Start();
  if (HasFatalFailure()) return;
  std::string bytes;
  EXPECT_TRUE(WaitUntil(
      [&] {
        return HoldsOpen(image) && ReadFile(image, &bytes) && bytes.size() == 32768u &&
               bytes.compare(0, header.size(), header) == 0;
      },
      20000))
      << Log();
  ASSERT_TRUE(ReadFile(image, &bytes));
  ASSERT_EQ(bytes.size(), 32768u);
  EXPECT_EQ(ToHex(bytes.substr(0, 64)), ToHex(header));
  EXPECT_EQ(0, Quit());

  // A settings file written while the program is down survives the next start.
  {
    FileEEPROM ee;
    ASSERT_EQ(FileEEPROM_Initialize(&ee, image.c_str()), 0);
    HardwareMemory memory;
    HardwareMemory_Initialize(&memory, &ee, HARDWAREMEMORY_IMAGE_SIZE, _FileEEPROM_Read, _FileEEPROM_Write);
    HWFS fs;
    ASSERT_EQ(HWFS_Initialize(&fs, &memory), 0);
    // A sound board settings record and its I/O folder: the board has nothing to rewrite.
    std::string record = BoardRecord(1700000000000ULL, 0, -1, "stable");
    int h = HWFS_Open(&fs, "device", "w");
    ASSERT_GE(h, 0);
    ASSERT_EQ(HWFS_Write(&fs, h, record.data(), (uint32_t)record.size()), 0);
    HWFS_Close(&fs, h);
    ASSERT_EQ(HWFS_MakeDir(&fs, "/PIO"), 0);
    FileEEPROM_Dispose(&ee);
  }
  ASSERT_TRUE(ReadFile(image, &bytes));
  Start();
  if (HasFatalFailure()) return;
  // Once the image is open the board's start runs to its end before the
  // program reads the "q" that stops it.
  EXPECT_TRUE(WaitUntil([&] { return HoldsOpen(image); }, 20000)) << Log();
  EXPECT_EQ(0, Quit());
  std::string after;
  ASSERT_TRUE(ReadFile(image, &after));
  EXPECT_TRUE(after == bytes);
}

// The board on its serial line: the program opens "/dev/ttyUSB4" (a pty in the
// sandbox), beats to the simulated MCU, takes its settings and makes its I/Os
// in the settings image.
TEST_F(Controller, TheBoardOnItsSerialLineTakesTheMcusSettings) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  ASSERT_EQ(0, RunCommand("mkdir -p '" + sandbox_ + "/tty'"));
  ASSERT_EQ(0, symlink(pty.slavePath().c_str(), (sandbox_ + "/tty/ttyUSB4").c_str()));
  McuSimulator sim(pty.master(), SteadyMs);
  sim.count = 3;
  sim.saveTime = 1700000000000ULL;
  sim.deviceCode = 2;
  sim.records[1] = IoRecord(1700000000500ULL, 3, 1, 2, true, "DO1");
  Start();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(WaitUntil(
      [&] {
        sim.Poll();
        return sim.Of("Heartbeat").size() >= 5 && sim.Of("Peripheral").size() >= 3;
      },
      20000))
      << Log();
  // A beat a second. The simulator stamps a beat when this test reads it, so
  // one late read shortens one gap and lengthens the next: average four.
  std::vector<uint64_t> beats = sim.TimesOf("Heartbeat");
  ASSERT_GE(beats.size(), 5u);
  EXPECT_NEAR(1000.0, (double)(beats[4] - beats[0]) / 4.0, 300.0);
  EXPECT_EQ(0, Quit());
  // The I/Os stand in the image, the board's record for I/O 1 among them.
  FileEEPROM ee;
  ASSERT_EQ(FileEEPROM_Initialize(&ee, (storage_ + "/hardware.dat").c_str()), 0);
  HardwareMemory memory;
  HardwareMemory_Initialize(&memory, &ee, HARDWAREMEMORY_IMAGE_SIZE, _FileEEPROM_Read, _FileEEPROM_Write);
  HWFS fs;
  ASSERT_EQ(HWFS_Initialize(&fs, &memory), 0);
  for (const char* path : {"/PIO/0.pio", "/PIO/1.pio", "/PIO/2.pio"}) {
    int h = HWFS_Open(&fs, path, "r");
    EXPECT_GE(h, 0) << path;
    if (h >= 0) HWFS_Close(&fs, h);
  }
  int h = HWFS_Open(&fs, "/PIO/1.pio", "r");
  char buf[64] = {0};
  ASSERT_GE(h, 0);
  ASSERT_GT(HWFS_Read(&fs, h, buf, sizeof buf), 17);
  HWFS_Close(&fs, h);
  EXPECT_STREQ("DO1", buf + 13);
  FileEEPROM_Dispose(&ee);
}

// The default route's interface from a route table: the first line with
// destination 0 after the header; short or odd lines are skipped.
TEST(DefaultRoute, FirstZeroDestinationAfterTheHeader) {
  TempDir dir;
  ASSERT_EQ(0, RunCommand("mkdir -p '" + dir.file("proc/net") + "'"));
  ASSERT_EQ(0, Platform_SetRoot(dir.path().c_str()));
  struct Case {
    const char* table;
    int rc;
    const char* name;
  } cases[] = {
      {"Iface\tDestination\tGateway\nwlan0\t0000A8C0\t00000000\nbr-lan\t00000000\t0102A8C0\n"
       "eth0\t00000000\t0100000A\n",
       0, "br-lan"},
      {"Iface\tDestination\nlonely\neth1\tzz\neth0\t00000000\n", 0, "eth0"},
      {"eth0\t00000000\n", -1, ""},  // only a header
      {"Iface\tDestination\nwlan0\t0000A8C0\n", -1, ""},
      {"", -1, ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFile(dir.file("proc/net/route"), c.table));
    char name[17] = "";
    EXPECT_EQ(c.rc, get_default_route_interface(name)) << c.table;
    if (c.rc == 0) {
      EXPECT_STREQ(c.name, name);
    }
  }
  ASSERT_EQ(0, unlink(dir.file("proc/net/route").c_str()));
  char name[17];
  EXPECT_EQ(-1, get_default_route_interface(name));
  Platform_SetRoot(NULL);
}

// The test namespace routes by default through its eth0.
TEST(DefaultRoute, MacOfTheRealDefaultRoute) {
  uint8_t mac[6] = {};
  ASSERT_EQ(0, get_mac_default_route(mac));
  const uint8_t expected[6] = {0x02, 0x54, 0x56, 0x4f, 0x00, 0x01};
  EXPECT_EQ(0, memcmp(expected, mac, 6));
  EXPECT_EQ(-1, get_mac_address("nosuch0", mac));
}

// A name longer than an interface name can be is no interface: cut to fit it
// would name another one (here the 15-character interface its first 15
// characters spell), so the device id would come from the wrong MAC. In a
// child in a network namespace of its own, so the test's namespace keeps its
// own interfaces.
TEST(DefaultRoute, NameThatDoesNotFitIsNoInterface) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string fits = "tuvolongname015";  // IFNAMSIZ - 1 characters
    if (unshare(CLONE_NEWNET) != 0 ||
        !Ip("link add " + fits + " address 02:54:56:4f:00:0f type veth peer name tuvopeer"))
      _exit(10);
    uint8_t mac[6] = {};
    const uint8_t expected[6] = {0x02, 0x54, 0x56, 0x4f, 0x00, 0x0f};
    if (get_mac_address(fits.c_str(), mac) != 0 || memcmp(expected, mac, 6) != 0) _exit(11);
    if (get_mac_address((fits + "x").c_str(), mac) != -1) _exit(12);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  // 10 set-up, 11 the fitting name, 12 the name one too long
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// The remote shell and the software update through the router stand-in, as an
// app reaches them: on an encrypted session, unsigned, signed by a key the
// controller does not know, and signed by a key whose public record is filed in
// its certs folder. The controller is Unowned, so none of them is a verified
// owner: "run", "start", "stop", "pause" and "resume" are refused and do
// nothing; "status" answers at its own level.
class OwnerOnlyMethods : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir();
    ok_ = MakeOpensslKey(keys_->path(), "filed", 2048) && MakeOpensslKey(keys_->path(), "stranger", 2048);
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(ok_);
    ASSERT_TRUE(rig.SetUp());
    // The filed key's public record, made under a root of its own and copied in.
    std::string keyRoot = rig.dir.file("keyroot");
    ASSERT_EQ(0, RunCommand("mkdir -p '" + keyRoot + "/etc/tuvo/certs' '" + rig.box.Etc("tuvo/certs") + "'"));
    ASSERT_EQ(0, Platform_SetRoot(keyRoot.c_str()));
    bool filed = InstallKeyRecords(keys_->path(), "filed", kFiled, false, true, 3);
    Platform_SetRoot(nullptr);
    ASSERT_TRUE(filed);
    std::string record = std::string("/etc/tuvo/certs/") + kFiled + ".public";
    ASSERT_EQ(0, RunCommand("cp '" + keyRoot + record + "' '" + rig.box.Etc("tuvo/certs/") + "'"));
    ASSERT_TRUE(LoadSigner("filed", kFiled, &filed_, &filedKey_));
    ASSERT_TRUE(LoadSigner("stranger", kStranger, &stranger_, &strangerKey_));
    BeforeStart();
    // A wanted version that "start" would replace and "stop" would reset.
    ASSERT_TRUE(WriteFile(rig.box.StorageFile("config.json"),
                          "{\"version\":1,\"network\":\"UUID(5b1f6c1e-7d2a-4c3b-9e8f-0a1b2c3d4e5f)\","
                          "\"software\":{\"version\":132555,\"channel\":\"stable\"}}"));
    ASSERT_TRUE(rig.StartAndConnect()) << rig.box.Output();
    ASSERT_TRUE(rig.Encrypt(rig.Core())) << rig.box.Output();
  }
  void TearDown() override {
    ComKey_Dispose(&filedKey_);
    ComKey_Dispose(&strangerKey_);
  }
  // Files the program finds at its start (an ownership record).
  virtual void BeforeStart() {}
  static bool LoadSigner(const std::string& name, const char* uuidText, ClientSigner* s, ComKey* key) {
    return tuvotest::LoadSigner(keys_->file(name + ".priv.der"), uuidText, s, key);
  }
  std::string Log() { return FileText(rig.box.StorageFile("N_cur.log")); }
  ClientReply Call(const char* channel, const char* method, const std::string& json, const ClientSigner* signer) {
    ClientReply r;
    rig.client.EncryptedRequest(ParseValue(channel), method, json, &r, 5000, signer);
    return r;
  }
  static std::string Json(const ClientReply& r) { return r.json.substr(0, r.json.find('\0')); }

  static constexpr const char* kFiled = "6f0c2a91-5d4e-4b1a-9c3e-7a2b1c0d9e8f";
  static constexpr const char* kStranger = "0e9d8c7b-6a5f-4e3d-8c2b-1a0f9e8d7c6b";
  static TempDir* keys_;
  static bool ok_;
  ControllerRig rig;
  ClientSigner filed_, stranger_;
  ComKey filedKey_{}, strangerKey_{};
};
TempDir* OwnerOnlyMethods::keys_ = nullptr;
bool OwnerOnlyMethods::ok_ = false;

TEST_F(OwnerOnlyMethods, EveryCallerIsRefusedWhileUnownedAndNothingRuns) {
  struct Caller {
    const char* who;
    const ClientSigner* signer;
  } callers[] = {
      {"unsigned", nullptr},
      {"signed by an unknown key", &stranger_},
      {"signed by a filed key", &filed_},
  };
  const std::string src = "refused: src " + ValueText(rig.client.id()) + " (signer ";
  int n = 0;
  for (const Caller& c : callers) {
    SCOPED_TRACE(c.who);
    std::string marker = "/tmp/ran-" + std::to_string(++n);
    ClientReply r = Call("STRING(BASH)", "run", "{\"cmd\":\"touch " + marker + "\"}", c.signer);
    ASSERT_TRUE(r.arrived) << rig.box.Output();
    EXPECT_TRUE(r.decrypted);
    EXPECT_EQ("{\"code\":-403}", Json(r));
    r = Call("STRING(OTA)", "start", "{\"version\":132500,\"hash\":\"0123456789abcdef0123456789abcdef\"}", c.signer);
    ASSERT_TRUE(r.arrived);
    EXPECT_EQ("{\"code\":-403}", Json(r));
    for (const char* m : {"stop", "pause", "resume"}) {
      r = Call("STRING(OTA)", m, "{}", c.signer);
      ASSERT_TRUE(r.arrived) << m;
      EXPECT_EQ("{\"code\":-403}", Json(r)) << m;
    }
    // "status" is a read: it answers.
    r = Call("STRING(BASH)", "status", "{}", c.signer);
    EXPECT_EQ(1, r.code);
    EXPECT_EQ("{\"status\":\"ok\"}", ReplyData(r));
    r = Call("STRING(OTA)", "status", "{}", c.signer);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("{\"progress\":0,\"state\":0,\"version\":0}", ReplyData(r));
    struct stat st;
    EXPECT_NE(0, lstat(rig.box.Tmp(marker.substr(5)).c_str(), &st)) << "the command did not run";
  }
  // While Unowned the rights gate itself refuses configuring (level C) to
  // everybody, so the owner check behind it is not reached; the refusals are
  // logged at most once a second (the log file is written at the latest when
  // the program ends).
  ASSERT_TRUE(rig.box.Quit());
  std::string log = Log();
  EXPECT_GE(CountOf(log, "{WRN}{OwnerTrust} Denied: signer (unsigned), perm C, ownership state 0, method run, src " +
                             ValueText(rig.client.id()) + ", channel Bash"),
            1u)
      << log;
  EXPECT_EQ(0u, CountOf(log, "is not a verified owner")) << log;
  (void)src;
  EXPECT_EQ(0u, CountOf(log, "/tmp/ran-")) << "the command line is not logged";
  // Nothing was started or reset: the wanted version is as it was.
  json_error_t e;
  json_t* config = json_load_file(rig.box.StorageFile("config.json").c_str(), 0, &e);
  EXPECT_EQ(132555, json_integer_value(json_object_get(json_object_get(config, "software"), "version")));
  json_decref(config);
}

// The same with an owned controller whose record was written before the start
// (tests/support/ownertrust_record.py): a verified owner (its certificate signed
// by the auth stand-in's master key) and a second owner still pending.
class OwnedController : public OwnerOnlyMethods {
 protected:
  void BeforeStart() override {
    ASSERT_TRUE(verified_.ok() && pending_.ok());
    std::string cert = verified_.Certificate(*rig.auth);
    ASSERT_FALSE(cert.empty());
    ASSERT_TRUE(WriteOwnerRecord(rig.box.Etc("tuvo/owner.trust"),
                                 "{\"key\":\"" + ToHex(ToBytes(verified_.record())) + "\",\"cert\":\"" +
                                     ToHex(ToBytes(cert)) + "\",\"owners\":[{\"state\":1,\"blob\":\"" +
                                     ToHex(ToBytes(pending_.record())) + "\"}]}"));
  }
  TestOwner verified_{3, "owner@example.test"};
  TestOwner pending_{4, "second@example.test"};
};

TEST_F(OwnedController, AVerifiedOwnersSignedRunAnswersAndAPendingOwnersIsRefused) {
  std::string marker = "/tmp/ran-pending";
  ClientReply r = Call("STRING(BASH)", "run", "{\"cmd\":\"touch " + marker + "\"}", &pending_.signer());
  ASSERT_TRUE(r.arrived) << rig.box.Output();
  EXPECT_EQ("{\"code\":-403}", Json(r));
  r = Call("STRING(OTA)", "stop", "{}", &pending_.signer());
  EXPECT_EQ("{\"code\":-403}", Json(r));
  // Strangers still pass nothing that changes the program.
  r = Call("STRING(BASH)", "run", "{\"cmd\":\"true\"}", &filed_);
  EXPECT_EQ("{\"code\":-403}", Json(r));

  r = Call("STRING(BASH)", "run", "{\"cmd\":\"touch /tmp/ran-owner; echo done\"}", &verified_.signer());
  ASSERT_TRUE(r.arrived);
  EXPECT_TRUE(r.decrypted);
  EXPECT_EQ(0, r.code) << r.json;
  EXPECT_EQ("{\"output\":\"done\\n\",\"status\":\"ok\"}", ReplyData(r));
  struct stat st;
  EXPECT_EQ(0, lstat(rig.box.Tmp("ran-owner").c_str(), &st)) << "the owner's command ran";
  EXPECT_NE(0, lstat(rig.box.Tmp(marker.substr(5)).c_str(), &st)) << "the pending owner's did not";

  ASSERT_TRUE(rig.box.Quit());
  std::string log = Log();
  std::string tail = "refused: src " + ValueText(rig.client.id()) + " (signer " + pending_.uuidText() +
                     ") is not a verified owner, ownership state 2";
  EXPECT_EQ(1u, CountOf(log, "{WRN}{Bash} Bash \"run\" " + tail)) << log;
  EXPECT_EQ(1u, CountOf(log, "{WRN}{ota} OTA \"stop\" " + tail)) << log;
  EXPECT_EQ(0u, CountOf(log, "ran-owner")) << "the command line is not logged";
}

}  // namespace

namespace {

// The real program under valgrind's memcheck, stopped with "q" while its
// software-update listing request is in flight (a configured version other than
// the running one; the listing server is out of reach in the sandbox, so the
// request is still resolving or connecting). Opt-in: TUVO_VALGRIND=1 with the
// memcheck flavour (a program without sanitizers), since it takes a minute.
TEST(ControllerUnderMemcheck, AStopWithAListingInFlightLeaksNothing) {
  const char* wanted = getenv("TUVO_VALGRIND");
  if (wanted == nullptr || strcmp(wanted, "1") != 0 || access("/usr/bin/valgrind", X_OK) != 0)
    GTEST_SKIP() << "set TUVO_VALGRIND=1 and run the memcheck flavour";
  ControllerRig rig;
  ASSERT_TRUE(rig.SetUp());
  ASSERT_TRUE(WriteFile(rig.box.StorageFile("config.json"),
                        "{\"version\":1,\"network\":\"UUID(5b1f6c1e-7d2a-4c3b-9e8f-0a1b2c3d4e5f)\","
                        "\"software\":{\"version\":132555,\"channel\":\"stable\"}}"));
  std::vector<std::string> argv = {"/usr/bin/valgrind", "--leak-check=full", "--errors-for-leak-kinds=definite",
                                   "--show-leak-kinds=definite", "--error-exitcode=99", "--log-fd=2",
                                   TUVO_PROGRAM_PATH, "rp-router=127.0.0.1",
                                   "rp-router-port=" + std::to_string(rig.router.port())};
  ASSERT_GT(rig.box.Start(argv), 0);
  // The listing is asked for at the first turn of the update task and then waits
  // on the unreachable server for up to 15 s: stop well inside that.
  const std::string log = rig.box.StorageFile("N_cur.log");
  ASSERT_TRUE(rig.WaitFor([&] { return FileExists(log); }, 90000)) << rig.box.Output();
  rig.WaitFor([] { return false; }, 6000);
  ASSERT_TRUE(rig.box.Running()) << rig.box.Output();
  int status = 0;
  ASSERT_TRUE(rig.box.Quit(180000, &status)) << rig.box.Output();
  // The storage folder has no name inside the sandbox: the report comes on standard error.
  std::string text = rig.box.Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_TRUE(text.find("definitely lost: 0 bytes") != std::string::npos ||
              text.find("no leaks are possible") != std::string::npos)
      << text;
  size_t summary = text.find("HEAP SUMMARY");
  if (summary != std::string::npos) printf("%s", text.substr(summary).c_str());
}

}  // namespace
