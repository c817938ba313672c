#include "TuvoCore.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Args/Args.h"
#include "Button/Button.h"
#include "File/File.h"
#include "NLog/NLog.h"
#include "NLog/NLog_Sink_File.h"
#include "Platform/Platform.h"
#include "Services/Services.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "SysfsGpioStandIn.h"
#include "TestSupport.h"
#include "TuvoController.h"
#include "portability/portability.h"

namespace {

using tuvotest::FileExists;
using tuvotest::ReadFile;
using tuvotest::RunCommand;
using tuvotest::WriteFile;

// The MAC the test namespace gives eth0.
const uint8_t kMac[6] = {0x02, 0x54, 0x56, 0x4f, 0x00, 0x01};

uint64_t g_now = 0;
uint64_t FakeMono(void) { return g_now; }
void NoSleep(uint32_t) {}

std::vector<std::string> g_lines;
void CaptureWrite(NLogSink*, const NLogRecord* r) { g_lines.push_back(r->message); }
NLogSink g_capture = {"capture", NLOG_TRC, CaptureWrite, NULL, NULL};

int CountLines(const std::string& needle) {
  int n = 0;
  for (const auto& l : g_lines)
    if (l.find(needle) != std::string::npos) n++;
  return n;
}

// Python's own view of the device id: type prefix, big-endian index, zeros, MAC.
const char* kPyHelpers =
    "import json, uuid, os\n"
    "def devid(index, mac='0254564f0001'):\n"
    "    return str(uuid.UUID(bytes=bytes.fromhex('a3d1e733') + index.to_bytes(2, 'big') + bytes(4) + "
    "bytes.fromhex(mac)))\n"
    "def load(name):\n"
    "    return json.load(open(name))\n";

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    ASSERT_EQ(mkdir(sys_.c_str(), 0755), 0);
    ASSERT_EQ(Platform_SetRoot(sys_.c_str()), 0);
    const char* tz = getenv("TZ");
    hadTz_ = tz != NULL;
    if (hadTz_) oldTz_ = tz;
    NLog_Shutdown();
    NLog_Initialize();
    NLog_AddSink(&g_capture);
    g_lines.clear();
    // Any cloud-router connection stays on loopback, on a port nobody serves.
    char program[] = "TuvoController";
    char* argv[] = {program, NULL};
    ASSERT_EQ(Args_Init(1, argv), 0);
    ASSERT_EQ(Args_Add("rp-router", "127.0.0.1"), 0);
    ASSERT_EQ(Args_Add("rp-router-port", "9"), 0);
    // Starts at the real monotonic time so that log records and passes agree.
    g_now = SystemMonotonicMS(NULL);
    StateMachineWorkerClock clock = {FakeMono, NULL, NULL, NoSleep};
    StateMachineWorker_SetClock(&clock);
    TuvoCore_SetClock(FakeMono);
  }
  void TearDown() override {
    if (started_) TuvoCore_Dispose();
    StateMachineWorker_SetClock(NULL);
    TuvoCore_SetClock(NULL);
    NLog_Shutdown();
    Args_Dispose();
    Platform_SetRoot(NULL);
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    ASSERT_EQ(chdir(old_), 0);
  }
  void Start(const uint8_t* mac = kMac) {
    ASSERT_EQ(TuvoCore_Init(mac), 0);
    started_ = true;
  }
  void Stop() {
    TuvoCore_Dispose();
    started_ = false;
  }
  std::string Python(const std::string& script) {
    EXPECT_TRUE(WriteFile(dir_.file("check.py"), std::string(kPyHelpers) + script));
    std::string out;
    RunCommand("cd '" + dir_.path() + "' && /usr/bin/python3 check.py 2>&1", &out);
    return out;
  }
  std::string Content(const std::string& rel) {
    std::string s;
    return ReadFile(dir_.file(rel), &s) ? s : "<missing>";
  }
  tuvotest::TempDir dir_;
  std::string sys_ = dir_.file("sys");
  char old_[4096];
  bool started_ = false;
  bool hadTz_ = false;
  std::string oldTz_;
};

TEST_F(CoreTest, FirstStartInAnEmptyFolderWritesTheDefaultConfigurationTwice) {
  Start();
  EXPECT_EQ(Python("d = load('config.json')\n"
                   "assert list(d) == ['version', 'id', 'network', 'name', 'location', 'area', 'software', 'log'], "
                   "list(d)\n"
                   "assert d['version'] == 1 and d['name'] == 'VQX01' and d['location'] is None and d['area'] == 4, d\n"
                   "assert d['id'] == devid(0), (d['id'], devid(0))\n"
                   "n = d['network']\n"
                   "assert n.startswith('UUID(') and n.endswith(')'), n\n"
                   "assert uuid.UUID(n[5:-1]).version == 4 and str(uuid.UUID(n[5:-1])) == n[5:-1], n\n"
                   "assert d['software'] == {'version': 132400, 'channel': 'stable'}, d\n"
                   "assert d['log'] == {'level': 'WRN'}, d\n"
                   "assert open('config.json').read().startswith('{\\n \"version\": 1,\\n \"id\"')\n"
                   // the first write, made before the older-key and log checks, is the backup
                   "b = load('config.json.bak')\n"
                   "assert list(b) == ['version', 'id', 'network', 'name', 'location', 'area'], list(b)\n"
                   "assert b['network'] == n and b['id'] == d['id']\n"
                   "assert not os.path.exists('config.json.tmp') and not os.path.exists('config.json.corrupt')\n"
                   "assert os.path.isdir('tmp') and os.path.isdir('apps') and os.path.isdir('sys/etc/tuvo/certs')\n"
                   "print('OK')\n"),
            "OK\n");
  EXPECT_STREQ(ComID_ToString(&g_TuvoCore.deviceId), "a3d1e733-0000-0000-0000-0254564f0001");
  EXPECT_EQ(g_TuvoCore.networkId.type, ComValue_Type_UUID);
  EXPECT_NE(g_Services, nullptr);
  EXPECT_EQ(NLog_GetGlobalLevel(), NLOG_WRN);
  // A second start reads it and changes nothing.
  std::string first = Content("config.json");
  std::string network = ComValue_ToString(&g_TuvoCore.networkId);
  Stop();
  Start();
  EXPECT_EQ(Content("config.json"), first);
  EXPECT_EQ(std::string(ComValue_ToString(&g_TuvoCore.networkId)), network);
}

TEST_F(CoreTest, DeviceIdTakesTheMacOfEth0) {
  uint8_t mac[6];
  if (get_mac_address("eth0", mac) != 0) GTEST_SKIP() << "no eth0 here (run inside tests/netns.sh)";
  EXPECT_EQ(memcmp(mac, kMac, 6), 0);
  Start(mac);
  EXPECT_EQ(Python("assert load('config.json')['id'] == devid(0)\nprint('OK')\n"), "OK\n");
}

TEST_F(CoreTest, WithoutAMacTheDeviceTypeUuidGivesTheAddress) {
  Start(NULL);
  EXPECT_STREQ(ComID_ToString(&g_TuvoCore.deviceId), "a3d1e733-0000-0000-0000-15393e262402");
}

// Files of the storage root before the start, and what the start must leave.
struct RecoveryCase {
  const char* name;
  const char* primary;  // NULL = absent
  const char* tmp;
  const char* bak;
  const char* check;    // Python assertions on the files afterwards
  const char* logLine;  // an ERR line that must appear
};

const char* kGood =
    "{\"version\":1,\"id\":\"a3d1e733-0000-0000-0000-0254564f0001\",\"network\":"
    "\"UUID(11111111-2222-4333-8444-555555555555)\",\"name\":\"%s\",\"location\":null,\"area\":4,"
    "\"software\":{\"version\":132400,\"channel\":\"stable\"},\"log\":{\"level\":\"WRN\"}}";

std::string Good(const char* name) {
  char buf[512];
  snprintf(buf, sizeof buf, kGood, name);
  return buf;
}

TEST_F(CoreTest, RecoveryFromTheFallbackCopies) {
  std::string fromTmp = Good("FromTmp"), fromBak = Good("FromBak"), primary = Good("Primary");
  RecoveryCase cases[] = {
      {"primary missing, .tmp valid", NULL, fromTmp.c_str(), fromBak.c_str(),
       "d = load('config.json')\nassert d['name'] == 'FromTmp', d\n"
       "assert d['network'] == 'UUID(11111111-2222-4333-8444-555555555555)'\n"
       "assert not os.path.exists('config.json.tmp')\n"
       "assert load('config.json.bak')['name'] == 'FromBak'\n",
       "Recovered the config from a fallback copy (primary was missing) — rewriting the primary"},
      {"primary damaged, .bak valid", "{\"version\":1,\"name\":", NULL, fromBak.c_str(),
       "d = load('config.json')\nassert d['name'] == 'FromBak', d\n"
       "assert d['network'] == 'UUID(11111111-2222-4333-8444-555555555555)'\n"
       // the good backup is not replaced by the damaged primary
       "assert load('config.json.bak')['name'] == 'FromBak'\n"
       "assert open('config.json.corrupt').read() == '{\"version\":1,\"name\":'\n",
       "Recovered the config from a fallback copy (primary was damaged) — rewriting the primary"},
      {"primary damaged, .tmp damaged, .bak missing", "garbage", "{", NULL,
       "d = load('config.json')\nassert d['name'] == 'VQX01', d\n"
       "assert d['network'] != 'UUID(11111111-2222-4333-8444-555555555555)'\n"
       "assert uuid.UUID(d['network'][5:-1]).version == 4\n"
       "assert open('config.json.corrupt').read() == 'garbage'\n",
       "Config damaged with no usable backup — preserved as \"config.json.corrupt\", regenerating (NEW network id)"},
      {"primary a JSON array", "[1,2,3]", NULL, NULL,
       "assert load('config.json')['name'] == 'VQX01'\nassert open('config.json.corrupt').read() == '[1,2,3]'\n",
       "exists but does not parse"},
      {"primary valid, leftover .tmp", primary.c_str(), fromTmp.c_str(), NULL,
       "assert load('config.json')['name'] == 'Primary'\nassert not os.path.exists('config.json.tmp')\n"
       "assert not os.path.exists('config.json.bak')\n",
       NULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"config.json", "config.json.tmp", "config.json.bak", "config.json.corrupt"})
      unlink(dir_.file(f).c_str());
    if (c.primary) {
      ASSERT_TRUE(WriteFile(dir_.file("config.json"), c.primary));
    }
    if (c.tmp) {
      ASSERT_TRUE(WriteFile(dir_.file("config.json.tmp"), c.tmp));
    }
    if (c.bak) {
      ASSERT_TRUE(WriteFile(dir_.file("config.json.bak"), c.bak));
    }
    g_lines.clear();
    Start();
    EXPECT_EQ(Python(std::string(c.check) + "print('OK')\n"), "OK\n");
    if (c.logLine) {
      EXPECT_GE(CountLines(c.logLine), 1) << c.logLine;
    }
    Stop();
  }
}

TEST_F(CoreTest, AnUnreadablePrimaryRunsOnDefaultsAndNeverWrites) {
  // A symbolic link loop: present, but open fails (also for root) with ELOOP.
  ASSERT_EQ(symlink("config.json", dir_.file("config.json").c_str()), 0);
  Start();
  EXPECT_EQ(CountLines("Could not open \"config.json\": Too many levels of symbolic links — NOT treating it as absent"),
            1);
  EXPECT_EQ(CountLines("Config unreadable this boot — running on RAM defaults, stored config left untouched"), 1);
  ASSERT_NE(g_TuvoCore.config, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(g_TuvoCore.config, "name")), "VQX01");
  EXPECT_EQ(g_TuvoCore.networkId.type, ComValue_Type_UUID);
  EXPECT_FALSE(FileExists(dir_.file("config.json.tmp")));
  EXPECT_FALSE(FileExists(dir_.file("config.json.bak")));
  EXPECT_FALSE(FileExists(dir_.file("config.json.corrupt")));
  // Nothing persists for the rest of the run.
  EXPECT_EQ(TuvoCore_SetLogLevel(NLOG_ERR), -2);
  EXPECT_EQ(NLog_GetGlobalLevel(), NLOG_WRN);
  EXPECT_EQ(TuvoCore_WriteConfig(NULL), -2);
  struct stat st;
  ASSERT_EQ(lstat(dir_.file("config.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(FileExists(dir_.file("config.json.tmp")));
}

TEST_F(CoreTest, OlderKeysIndexAndLogLevelAreMendedOnStart) {
  struct Case {
    const char* name;
    const char* file;
    const char* check;
    int level;
  } cases[] = {
      {"firmware and mail",
       "{\"version\":1,\"id\":\"a3d1e733-0000-0000-0000-0254564f0001\",\"network\":\"UUID(11111111-2222-4333-8444-"
       "555555555555)\",\"mail\":\"old@example.org\",\"firmware\":{\"version\":1},\"software\":{\"version\":5,"
       "\"channel\":\"beta\"},\"log\":{\"level\":\"ERR\"}}",
       "d = load('config.json')\nassert 'mail' not in d and 'firmware' not in d, d\n"
       "assert d['software'] == {'version': 132400, 'channel': 'stable'}, d\n",
       NLOG_ERR},
      {"index 2 rewrites id",
       "{\"version\":1,\"id\":\"a3d1e733-0000-0000-0000-0254564f0001\",\"index\":2,\"network\":\"UUID(11111111-"
       "2222-4333-8444-555555555555)\",\"software\":{\"version\":7,\"channel\":\"beta\"},\"log\":{\"level\":"
       "\"FTL\"}}",
       "d = load('config.json')\nassert d['id'] == devid(2), d\nassert d['index'] == 2\n"
       "assert d['software'] == {'version': 7, 'channel': 'beta'}, d\n",
       NLOG_FTL},
      {"DBG stays in the file but runs at WRN",
       "{\"version\":1,\"id\":\"a3d1e733-0000-0000-0000-0254564f0001\",\"network\":\"UUID(11111111-2222-4333-8444-"
       "555555555555)\",\"software\":{},\"log\":{\"level\":\"DBG\"}}",
       "assert load('config.json')['log'] == {'level': 'DBG'}\nassert not os.path.exists('config.json.bak')\n",
       NLOG_WRN},
      {"OFF is replaced by WRN",
       "{\"version\":1,\"id\":\"a3d1e733-0000-0000-0000-0254564f0001\",\"network\":\"UUID(11111111-2222-4333-8444-"
       "555555555555)\",\"software\":{},\"log\":{\"level\":\"OFF\"}}",
       "assert load('config.json')['log'] == {'level': 'WRN'}\n", NLOG_WRN},
      {"log not an object",
       "{\"version\":1,\"id\":\"a3d1e733-0000-0000-0000-0254564f0001\",\"network\":\"UUID(11111111-2222-4333-8444-"
       "555555555555)\",\"software\":{},\"log\":\"TRC\"}",
       "assert load('config.json')['log'] == {'level': 'WRN'}\n", NLOG_WRN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"config.json", "config.json.tmp", "config.json.bak"}) unlink(dir_.file(f).c_str());
    ASSERT_TRUE(WriteFile(dir_.file("config.json"), c.file));
    g_lines.clear();
    Start();
    EXPECT_EQ(Python(std::string(c.check) + "print('OK')\n"), "OK\n");
    EXPECT_EQ(NLog_GetGlobalLevel(), c.level);
    Stop();
  }
  // The index reaches the device id itself.
  Start();
  EXPECT_EQ(g_TuvoCore.deviceId.index, 0);
  Stop();
  ASSERT_TRUE(WriteFile(dir_.file("config.json"),
                        "{\"version\":1,\"id\":\"x\",\"index\":2,\"network\":\"UUID(11111111-2222-4333-8444-"
                        "555555555555)\",\"software\":{},\"log\":{\"level\":\"WRN\"}}"));
  g_lines.clear();
  Start();
  EXPECT_EQ(g_TuvoCore.deviceId.index, 2);
  EXPECT_EQ(CountLines("Warning! Device ID in config.json does not match the current device ID!"), 1);
}

TEST_F(CoreTest, AnInvalidNetworkIdIsReported) {
  ASSERT_TRUE(WriteFile(dir_.file("config.json"),
                        "{\"version\":1,\"id\":\"a3d1e733-0000-0000-0000-0254564f0001\",\"network\":\"UUID(nope)\","
                        "\"software\":{},\"log\":{\"level\":\"WRN\"}}"));
  Start();
  EXPECT_EQ(CountLines("Warning! Not a valid network id! (-30)"), 1);
  EXPECT_EQ(g_TuvoCore.networkId.type, ComValue_Type_NONE);
}

TEST_F(CoreTest, SettersPersistOrPutThePreviousStateBack) {
  Start();
  EXPECT_EQ(TuvoCore_SetLogLevel(2), -1);
  EXPECT_EQ(TuvoCore_SetLogLevel(6), -1);
  EXPECT_EQ(TuvoCore_SetLogLevel(NLOG_ERR), 0);
  EXPECT_EQ(NLog_GetGlobalLevel(), NLOG_ERR);
  uint8_t net[16];
  for (int i = 0; i < 16; i++) net[i] = (uint8_t)(0xA0 + i);
  EXPECT_EQ(TuvoCore_SetNetworkId(NULL), -1);
  uint8_t zero[16] = {0};
  EXPECT_EQ(TuvoCore_SetNetworkId(zero), -1);
  EXPECT_EQ(TuvoCore_SetNetworkId(net), 0);
  json_t* patch = json_pack("{s:{s:s}}", "timezone", "TZ", "UTC0");
  EXPECT_EQ(TuvoCore_UpdateConfig(patch), 0);
  json_decref(patch);
  patch = json_pack("{s:{s:s}}", "timezone", "region", "Europe/Stockholm");
  EXPECT_EQ(TuvoCore_UpdateConfig(patch), 0);
  json_decref(patch);
  EXPECT_EQ(TuvoCore_UpdateConfig(NULL), -1);
  EXPECT_EQ(Python("d = load('config.json')\n"
                   "assert d['log'] == {'level': 'ERR'}, d\n"
                   "assert d['network'] == 'UUID(a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf)', d\n"
                   "assert d['timezone'] == {'TZ': 'UTC0', 'region': 'Europe/Stockholm'}, d\n"
                   "b = load('config.json.bak')\nassert b['timezone'] == {'TZ': 'UTC0'}, b\n"
                   "print('OK')\n"),
            "OK\n");
  json_t* ref = NULL;
  EXPECT_EQ(TuvoCore_ReadConfig(&ref), 0);
  ASSERT_EQ(ref, g_TuvoCore.config);
  json_decref(ref);

  // A scratch copy that cannot be made: nothing is stored, and the setters put
  // the previous configuration, level and network back.
  std::string before = Content("config.json");
  ComValue network = g_TuvoCore.networkId;
  json_t* previous = g_TuvoCore.config;
  ASSERT_EQ(mkdir(dir_.file("config.json.tmp").c_str(), 0755), 0);
  g_lines.clear();
  EXPECT_EQ(TuvoCore_SetLogLevel(NLOG_FTL), -2);
  EXPECT_EQ(NLog_GetGlobalLevel(), NLOG_ERR);
  EXPECT_EQ(g_TuvoCore.config, previous);
  EXPECT_EQ(CountLines("Log level not persisted (-2) — keeping the current level"), 1);
  EXPECT_GE(CountLines("Could not open \"config.json.tmp\" for writing"), 1);
  uint8_t other[16];
  memset(other, 0x33, sizeof other);
  EXPECT_EQ(TuvoCore_SetNetworkId(other), -2);
  EXPECT_EQ(ComValue_Compare(&g_TuvoCore.networkId, &network), 0);
  EXPECT_EQ(g_TuvoCore.config, previous);
  EXPECT_EQ(CountLines("Network change not persisted (-2) — keeping the current network"), 1);
  EXPECT_EQ(Content("config.json"), before);
}

// A link planted at the scratch name is neither written through nor renamed
// into the configuration's place.
TEST_F(CoreTest, APlantedScratchLinkIsNeverWrittenThrough) {
  Start();
  ASSERT_TRUE(WriteFile(dir_.file("victim"), "precious"));
  ASSERT_EQ(symlink(dir_.file("victim").c_str(), dir_.file("config.json.tmp").c_str()), 0);
  EXPECT_EQ(TuvoCore_SetLogLevel(NLOG_ERR), 0);
  EXPECT_EQ(Content("victim"), "precious");
  struct stat st;
  ASSERT_EQ(lstat(dir_.file("config.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Python("assert load('config.json')['log'] == {'level': 'ERR'}\nprint('OK')\n"), "OK\n");
}

// The scratch copy of the configuration is "config.json.tmp", the very name
// its own recovery looks for after a power loss.
TEST_F(CoreTest, TheScratchCopyIsTheOneRecoveryLooksFor) {
  Start();
  ASSERT_EQ(mkdir(dir_.file("config.tmp").c_str(), 0755), 0);  // another module's scratch name is irrelevant
  EXPECT_EQ(TuvoCore_SetLogLevel(NLOG_ERR), 0);
  ASSERT_EQ(mkdir(dir_.file("config.json.tmp").c_str(), 0755), 0);
  EXPECT_EQ(TuvoCore_SetLogLevel(NLOG_FTL), -2);
  ASSERT_EQ(rmdir(dir_.file("config.json.tmp").c_str()), 0);
  // A power loss between demoting the primary and promoting the copy leaves
  // the newest settings only in the scratch copy: the next start takes them.
  Stop();
  ASSERT_EQ(rename(dir_.file("config.json").c_str(), dir_.file("config.json.tmp").c_str()), 0);
  ASSERT_TRUE(WriteFile(dir_.file("config.json.bak"), Good("Older")));
  Start();
  EXPECT_EQ(Python("d = load('config.json')\nassert d['log'] == {'level': 'ERR'}, d\n"
                   "assert load('config.json.bak')['name'] == 'Older'\nprint('OK')\n"),
            "OK\n");
}

TEST_F(CoreTest, RestartDeadlineSetsTheExitFlagOnceItHasPassed) {
  Start();
  TuvoCore_Reboot(4000, TUVOCORE_REBOOT_SOFTWARE_UPDATE);
  EXPECT_EQ(g_TuvoCore.rebootReason, 3);
  uint64_t armed = g_now;
  g_now = armed + 3999;
  TuvoCore_Work();
  EXPECT_EQ(g_TuvoCore.exitRequested, 0);
  // Arming again moves the deadline.
  TuvoCore_Reboot(3000, TUVOCORE_REBOOT_NETWORK_CHANGE);
  g_now += 2999;
  TuvoCore_Work();
  EXPECT_EQ(g_TuvoCore.exitRequested, 0);
  g_now += 1;
  EXPECT_EQ(TuvoCore_Work(), g_now);
  EXPECT_EQ(g_TuvoCore.exitRequested, 1);
  g_now += 1;
  TuvoCore_Work();
  EXPECT_EQ(g_TuvoCore.exitRequested, 1);  // never cleared
  EXPECT_EQ(g_TuvoCore.rebootReason, 6);
}

// What a priority task (which runs first in every pass) saw of the core's flags.
struct Seen {
  uint8_t exitRequested = 9, timeZoneApplied = 9, rebuildRequested = 9, firstUpdateDone = 9;
};
std::vector<Seen> g_seen;
void Observe(StateMachineTask*, uint64_t) {
  Seen s;
  s.exitRequested = g_TuvoCore.exitRequested;
  s.timeZoneApplied = g_TuvoCore.timeZoneApplied;
  s.rebuildRequested = g_TuvoCore.rebuildRequested;
  s.firstUpdateDone = g_TuvoCore.firstUpdateDone;
  g_seen.push_back(s);
}

TEST_F(CoreTest, APassRunsTheWorkerFirstThenTheCoreSteps) {
  ASSERT_TRUE(WriteFile(dir_.file("config.json"),
                        "{\"version\":1,\"id\":\"a3d1e733-0000-0000-0000-0254564f0001\",\"network\":\"UUID(11111111-"
                        "2222-4333-8444-555555555555)\",\"software\":{},\"log\":{\"level\":\"WRN\"},\"timezone\":{"
                        "\"TZ\":\"XYZ-5\"}}"));
  Start();
  // Log records carry the real monotonic time; start-up (key generation) may
  // have taken seconds, so bring the test clock up to it before logging.
  if (SystemMonotonicMS(NULL) > g_now) g_now = SystemMonotonicMS(NULL);
  g_seen.clear();
  ASSERT_NE(StateMachineWorker_CreatePrio(NULL, Observe), nullptr);
  NLog_Sink_File_Initialize(NLOG_INF);
  NLOG(NLOG_WRN, "CoreTest", "buffered line");
  uint64_t start = g_now;

  // First pass: the worker ran before the time zone was applied.
  TuvoCore_Work();
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].timeZoneApplied, 0);
  EXPECT_EQ(g_TuvoCore.timeZoneApplied, 1);
  EXPECT_STREQ(getenv("TZ"), "XYZ-5");
  // Once per run: a changed setting is not applied again.
  json_t* patch = json_pack("{s:{s:s}}", "timezone", "TZ", "ABC-1");
  ASSERT_EQ(TuvoCore_UpdateConfig(patch), 0);
  json_decref(patch);
  TuvoCore_Work();
  EXPECT_STREQ(getenv("TZ"), "XYZ-5");

  // A rebuild flagged between passes is seen by the worker and cleared after it.
  TuvoCore_OnAccessChanged();
  TuvoCore_Work();
  EXPECT_EQ(g_seen.back().rebuildRequested, 1);
  EXPECT_EQ(g_TuvoCore.rebuildRequested, 0);

  // The first timed update: due 30000 ms after start-up (the test clock when
  // the core started, which a slow key generation may leave behind the real
  // clock that the log line carries), not before.
  uint64_t due = g_TuvoCore.firstUpdateAt;
  if (due > g_now + 1) {
    g_now = due - 1;
    TuvoCore_Work();
    EXPECT_EQ(g_TuvoCore.firstUpdateDone, 0);
  }
  EXPECT_FALSE(FileExists(dir_.file(NLOG_FILE_CURRENT)));
  // The log file sink is driven by the pass: its line is 30 s old now.
  g_now = std::max(due, start + 30000) + 1000;
  TuvoCore_Work();
  EXPECT_EQ(g_seen.back().firstUpdateDone, 0);
  EXPECT_EQ(g_TuvoCore.firstUpdateDone, 1);
  EXPECT_NE(Content(NLOG_FILE_CURRENT).find("buffered line"), std::string::npos);

  // The restart deadline is checked after the worker ran.
  TuvoCore_Reboot(100, 3);
  g_now += 100;
  TuvoCore_Work();
  EXPECT_EQ(g_seen.back().exitRequested, 0);
  EXPECT_EQ(g_TuvoCore.exitRequested, 1);
  g_NLog_Sinks = NULL;  // the file sink stays out of the next tests
  NLog_AddSink(&g_capture);
}

TEST_F(CoreTest, TheDefaultTimeZoneIsAppliedWhenNoneIsConfigured) {
  Start();
  TuvoCore_Work();
  EXPECT_STREQ(getenv("TZ"), "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00");
}

TEST_F(CoreTest, FactoryResetEmptiesTheStorageRoot) {
  Start();
  ASSERT_EQ(mkdir(dir_.file("apps/sub").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(dir_.file("apps/sub/f"), "x"));
  ASSERT_EQ(symlink("/etc/hostname", dir_.file("link").c_str()), 0);
  EXPECT_EQ(TuveCore_FactoryReset(), 0);
  std::string out;
  RunCommand("ls -A '" + dir_.path() + "' | wc -l", &out);
  EXPECT_EQ(out, "0\n");
  EXPECT_TRUE(FileExists("/etc/hostname"));  // a link is removed, never followed
  struct stat st;
  EXPECT_EQ(stat(dir_.path().c_str(), &st), 0);
}

TEST_F(CoreTest, FactoryResetRefusesAWorkingFolderThatIsGone) {
  std::string gone = dir_.file("gone");
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(dir_.file("keep"), "k"));
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  EXPECT_EQ(TuveCore_FactoryReset(), -1);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  EXPECT_TRUE(FileExists(dir_.file("keep")));
  EXPECT_GE(CountLines("Factory reset refused"), 1);
}

// The storage root resolving to "/" is refused. Checked in a child that sees a
// throw-away folder as its "/" (chroot), so a failing guard could only empty that.
TEST_F(CoreTest, FactoryResetRefusesTheFileSystemRoot) {
  std::string jail = dir_.file("jail");
  ASSERT_EQ(mkdir(jail.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(jail + "/precious", "p"));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chroot(jail.c_str()) != 0 || chdir("/") != 0) _exit(10);
    _exit(TuveCore_FactoryReset() == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "chroot not permitted";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(FileExists(jail + "/precious"));
}

TEST_F(CoreTest, ServicesRegisteredAfterStartUpRunUnderTheCorePass) {
  Start();
  Service* s = NULL;
  ASSERT_EQ(Services_Register("0f4d1c1e-8a70-4c55-9d7a-1b2c3d4e5f60", "Probe", "0000000", 1, &s), 0);
  for (int i = 0; i < 200 && !s->running; i++) {
    g_now += 10;
    TuvoCore_Work();
  }
  EXPECT_EQ(s->running, 1);
  EXPECT_TRUE(FileExists(dir_.file("apps/0f4d1c1e-8a70-4c55-9d7a-1b2c3d4e5f60/config.json")));
  // The service's own session is spawned from the Core session; without one
  // spawning answers -2.
  EXPECT_NE(s->session, nullptr);
  struct vOviSession* core = g_TuvoCore.coreSession;
  g_TuvoCore.coreSession = NULL;
  vOviSession* none = NULL;
  EXPECT_EQ(TuvoCore_SpawnSession(&g_TuvoCore.networkId, SERVICE_SESSION_UTILIZER, &none), -2);
  g_TuvoCore.coreSession = core;
}

}  // namespace

namespace {
int g_clicks = 0;
int g_lastPresses = 0;
int CountClicks(void*, int presses, uint64_t) {
  g_clicks++;
  g_lastPresses = presses;
  return 0;
}
}  // namespace

// The registered service button is pumped by the core pass; only one can be registered.
TEST_F(CoreTest, TheRegisteredButtonIsPumpedByEveryPass) {
  Start();
  tuvotest::SysfsGpioStandIn gpio;  // restores the platform root when it goes
  ASSERT_TRUE(gpio.ok());
  Button button;
  ASSERT_EQ(0, Button_Initiate(&button, 24, 500));
  ASSERT_EQ(0, Button_InitiateLinux(&button, 24, 500, 1));
  ASSERT_EQ(0, Button_Attach(&button, CountClicks, NULL));
  gpio.SetLevel(24, 1);  // active-low: released

  EXPECT_EQ(-1, TuvoCore_RegisterButton(NULL));
  ASSERT_EQ(0, TuvoCore_RegisterButton(&button));
  EXPECT_EQ(-2, TuvoCore_RegisterButton(&button));
  Button other;
  ASSERT_EQ(0, Button_Initiate(&other, 25, 500));
  EXPECT_EQ(-2, TuvoCore_UnregisterButton(&other));

  g_clicks = 0;
  auto run = [&](uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += 10) {
      g_now += 10;
      TuvoCore_Work();
    }
  };
  run(100);
  gpio.SetLevel(24, 0);  // pressed for 200 ms
  run(200);
  gpio.SetLevel(24, 1);
  run(1000);
  EXPECT_EQ(1, g_clicks);
  EXPECT_EQ(1, g_lastPresses);

  ASSERT_EQ(0, TuvoCore_UnregisterButton(&button));
  EXPECT_EQ(-2, TuvoCore_UnregisterButton(&button));
  gpio.SetLevel(24, 0);
  run(200);
  gpio.SetLevel(24, 1);
  run(1000);
  EXPECT_EQ(1, g_clicks) << "an unregistered button is no longer pumped";
  Button_Dispose(&button);
  Button_Dispose(&other);
}

// The controller service on the stand-in GPIO folder: its Start sets up the
// LEDs and the button, a long hold counts down and asks for the reset once per
// hold, a release cancels, and its Stop goes in order and darkens the LEDs.
TEST_F(CoreTest, ControllerServiceDrivesLedsButtonHoldAndStopsInOrder) {
  tuvotest::SysfsGpioStandIn gpio;  // restores the platform root when it goes
  ASSERT_TRUE(gpio.ok());
  ASSERT_EQ(0, TuvoController_Init());
  started_ = true;
  auto run = [&](uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += 10) {
      g_now += 10;
      TuvoCore_Work();
    }
  };
  run(3000);
  ASSERT_TRUE(gpio.Exported(24));
  for (int line : {22, 18, 23}) {
    EXPECT_EQ("out", gpio.Attr(line, "direction")) << line;
    EXPECT_EQ("0", gpio.Attr(line, "value")) << line;
  }
  EXPECT_EQ("in", gpio.Attr(24, "direction"));
  EXPECT_EQ("1", gpio.Attr(24, "active_low"));
  gpio.SetLevel(24, 1);  // active-low: released
  run(1000);

  const std::string warned = "Factory reset: button held 1 s, the reset starts in 20 s unless it is released";
  const std::string fired = "Factory reset: button held 21 s";
  // The reset itself runs on the test's root: the ownership store is cleared,
  // the board phase hands over and the script is written but not started.
  const std::string reset = "Factory reset: handing over to the embedded reset script";
  // 15 s and released: warned once, nothing fired.
  gpio.SetLevel(24, 0);
  run(15000);
  gpio.SetLevel(24, 1);
  run(2000);
  EXPECT_EQ(1, CountLines(warned));
  EXPECT_EQ(0, CountLines(fired));
  EXPECT_EQ(0, CountLines(reset));
  // 21 s and more: asked for once.
  gpio.SetLevel(24, 0);
  run(25000);
  gpio.SetLevel(24, 1);
  run(2000);
  EXPECT_EQ(2, CountLines(warned));
  EXPECT_EQ(1, CountLines(fired));
  EXPECT_EQ(1, CountLines(reset));
  // A second press of the same sequence counts nothing down.
  gpio.SetLevel(24, 0);
  run(200);
  gpio.SetLevel(24, 1);
  run(200);
  gpio.SetLevel(24, 0);
  run(3000);
  gpio.SetLevel(24, 1);
  run(2000);
  EXPECT_EQ(2, CountLines(warned));

  g_lines.clear();
  TuvoController_Dispose();
  started_ = false;
  const char* order[] = {"TuvoCore_UnregisterButton", "Button_Dispose", "StatusLed_Dispose", "McpService_Dispose",
                         "NotificationService_Dispose", "ReportService_Dispose", "MetricsService_Dispose",
                         "SnapshotsService_Dispose", "WeatherService_Dispose", "SpotpriceService_Dispose",
                         "OledService_Dispose", "LogicsService_Dispose", "BVSService_Dispose",
                         "DeviceCalendarService_Dispose", "ShellyService_Dispose", "VirtualManager_Dispose",
                         "Alarms_Dispose", "TimeSeriesRegistry_Dispose"};
  size_t at = 0;
  for (const char* step : order) {
    size_t i = at;
    while (i < g_lines.size() && g_lines[i].find(std::string("Stop: ") + step) == std::string::npos) i++;
    ASSERT_LT(i, g_lines.size()) << step;
    at = i;
  }
  for (int line : {22, 18, 23}) EXPECT_EQ("0", gpio.Attr(line, "value")) << line;
}
