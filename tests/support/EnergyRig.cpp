#include "EnergyRig.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "CryptoTestSupport.h"
#include "NetTestSupport.h"
#include "Platform/Platform.h"
#include "ProcessTestSupport.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoCore.h"
#include "portability/portability.h"

namespace tuvotest {

namespace {
EnergyRig* g_rig = nullptr;
uint64_t RigMono() { return g_rig != nullptr ? g_rig->now : 0; }
uint64_t RigWall() { return SystemTimeMS(nullptr); }
void NoSleep(uint32_t) {}
}  // namespace

const std::string& EnergyCertificates() {
  static TempDir* dir = nullptr;
  static std::string path;
  if (dir == nullptr) {
    dir = new TempDir();
    std::string log;
    if (MakeTestCertificates(dir->path(), {"localhost", "127.0.0.1"}, &log))
      path = dir->path();
    else
      fprintf(stderr, "openssl: %s\n", log.c_str());
  }
  return path;
}

HttpsStandIn::~HttpsStandIn() { Stop(); }

bool HttpsStandIn::Start(const std::string& script) {
  const std::string& certs = EnergyCertificates();
  if (certs.empty()) return false;
  RunCommand("mkdir -p '" + root_.file("days") + "'");
  std::string portFile = root_.file("port");
  pid_ = Spawn({TUVO_TEST_PYTHON, "-B", std::string(TUVO_TESTS_DIR) + "/support/" + script, portFile, root_.path(),
                certs + "/server.pem", certs + "/server.key"});
  if (pid_ <= 0) return false;
  if (!WaitUntil([&] { return FileExists(portFile); }, 10000)) return false;
  std::string text;
  if (!ReadFile(portFile, &text)) return false;
  port_ = (uint16_t)atoi(text.c_str());
  return port_ != 0;
}

void HttpsStandIn::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

std::vector<std::string> HttpsStandIn::Requests() const {
  std::vector<std::string> out;
  std::ifstream in(root_.file("requests.log"));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

void HttpsStandIn::ClearRequests() const { unlink(root_.file("requests.log").c_str()); }

bool HttpsStandIn::Put(const std::string& rel, const std::string& bytes) const {
  // Through a rename, so the stand-in never reads half a file.
  std::string tmp = root_.file(rel + ".tmp");
  return WriteFile(tmp, bytes) && rename(tmp.c_str(), root_.file(rel).c_str()) == 0;
}

void HttpsStandIn::Remove(const std::string& rel) const { unlink(root_.file(rel).c_str()); }

EnergyRig::EnergyRig(json_t* config) {
  g_rig = this;
  const std::string& certs = EnergyCertificates();
  RunCommand("mkdir -p '" + platform.file("etc/ssl/certs") + "'");
  if (!certs.empty()) RunCommand("cp '" + certs + "/ca.pem' '" + platform.file("etc/ssl/certs/ca-certificates.crt") + "'");
  Platform_SetRoot(platform.path().c_str());
  StateMachineWorker_Initialize();
  StateMachineWorkerClock clock = {RigMono, RigWall, nullptr, NoSleep};
  StateMachineWorker_SetClock(&clock);
  oldApplied_ = g_TuvoCore.timeZoneApplied;
  g_TuvoCore.timeZoneApplied = 1;
  SetConfig(config);
}

EnergyRig::~EnergyRig() {
  // Requests that ended free themselves at their next turn.
  Turn(16);
  StateMachineWorker_Dispose();
  StateMachineWorker_SetClock(nullptr);
  SetConfig(nullptr);
  g_TuvoCore.timeZoneApplied = oldApplied_;
  Platform_SetRoot(nullptr);
  g_rig = nullptr;
}

void EnergyRig::SetConfig(json_t* config) {
  json_decref(g_TuvoCore.config);
  g_TuvoCore.config = config;
}

bool EnergyRig::RunUntil(const std::function<bool()>& pred, int realMs) {
  uint64_t end = SystemMonotonicMS(nullptr) + (uint64_t)realMs;
  while (SystemMonotonicMS(nullptr) < end) {
    for (int i = 0; i < 8; i++) {
      uint64_t t = now;
      StateMachineWorker_Work(&t);
    }
    if (pred()) return true;
    usleep(500);
  }
  return pred();
}

void EnergyRig::Turn(int passes) {
  for (int i = 0; i < passes; i++) {
    uint64_t t = now;
    StateMachineWorker_Work(&t);
  }
}

namespace {
struct tm Fields(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return tm;
}
}  // namespace

uint64_t LocalMs(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm = Fields(year, month, day, hour, minute, second);
  return (uint64_t)mktime(&tm) * 1000;
}

uint64_t UtcMs(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm = Fields(year, month, day, hour, minute, second);
  return (uint64_t)timegm(&tm) * 1000;
}

namespace {
// "time_start" of a local time with its offset, as the price server writes it.
std::string PriceStamp(uint64_t ms) {
  time_t t = (time_t)(ms / 1000);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  char zone[48];
  snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', labs(off) / 3600, (labs(off) % 3600) / 60);
  return std::string(buf) + zone;
}
}  // namespace

std::string PriceDay(int year, int month, int day, const std::function<double(int)>& ore) {
  const uint64_t quarter = 900000;
  uint64_t from = LocalMs(year, month, day, 0, 0), to = LocalMs(year, month, day + 1, 0, 0);
  json_t* a = json_array();
  int i = 0;
  for (uint64_t t = from; t < to; t += quarter, i++) {
    double p = ore(i);
    if (p < 0) continue;
    json_array_append_new(a, json_pack("{s:f,s:s,s:s}", "SEK_per_kWh", p / 100.0, "time_start", PriceStamp(t).c_str(),
                                       "time_end", PriceStamp(t + quarter).c_str()));
  }
  char* text = json_dumps(a, JSON_COMPACT);
  std::string s = text;
  free(text);
  json_decref(a);
  return s;
}

}  // namespace tuvotest
