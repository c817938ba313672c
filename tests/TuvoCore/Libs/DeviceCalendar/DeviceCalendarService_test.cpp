// The calendar service: its table of 16 open calendars and the parked txids,
// and its JSON methods driven over two real vOvi stacks, signed by a test
// owner where the method asks more than read rights.
#include "DeviceCalendar/DeviceCalendarService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Auth/Auth_Client.h"
#include "DeviceCalendar/DeviceCalendarBas.h"
#include "DeviceCalendar/DeviceCalendarState.h"
#include "OwnerTrustTestSupport.h"
#include "ServiceSessionRig.h"
#include "Services/Services.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TestSupport.h"
#include "TuvoCore.h"

using namespace tuvotest;

namespace {

const char* kCal = "0b7e5f52-3a0c-4d9e-9f7b-1c2d3e4f5a6b";
const char* kCustomer = "11111111-2222-4333-8444-555555555555";
const char* kRes = "aaaaaaaa-0000-4000-8000-000000000001";

std::string Id(int i) {
  char s[37];
  snprintf(s, sizeof(s), "00000000-0000-4000-8000-%012d", i);
  return s;
}

json_t* Providers() { return json_loads("[{\"id\":\"bokning\",\"name\":\"B\",\"url\":\"https://b.test\"},5]", 0, nullptr); }
int s_syncs = 0;
int Sync(DeviceCalendar*, uint64_t) { return s_syncs++ % 2; }

class DeviceCalendarServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(nullptr, getcwd(buf, sizeof(buf)));
    old_ = buf;
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    ASSERT_EQ(0, Services_InitializeGlobal());
    ASSERT_TRUE(rig.ok());
    ASSERT_TRUE(rig.Open("UUID(" DEVICECALENDARSERVICE_UUID ")"));
    ASSERT_EQ(0, DeviceCalendarService_Initialize());
    ASSERT_EQ(1, DeviceCalendarService_Initialize());
    ASSERT_EQ(0, DeviceCalendarService_Open(kCal, "Hall", &cal_));
  }
  void TearDown() override {
    DeviceCalendarService_Dispose();
    g_DeviceCalendarService_ProvidersHook = nullptr;
    g_DeviceCalendar_SyncHook = nullptr;
    json_decref(g_TuvoCore.config);
    g_TuvoCore.config = nullptr;
    Services_DisposeGlobal();
    StateMachineWorker_Dispose();
    Auth_Client_DisposeGlobal();
    EXPECT_EQ(0, chdir(old_.c_str()));
  }
  void SignAsOwner() {
    ASSERT_TRUE(owner.Claim());
    rig.signer = owner.privateKey();
  }
  RigReply Call(const char* method, const std::string& body) {
    RigReply r;
    EXPECT_TRUE(rig.Request(true, method, body.c_str(), &r, 5000)) << method;
    EXPECT_TRUE(r.came) << method << " " << body;
    return r;
  }
  std::string Commit(const std::string& txid, const std::string& ops) {
    return "{\"id\":\"" + std::string(kCal) + "\",\"txid\":\"" + txid + "\",\"ops\":" + ops + "}";
  }
  TempDir dir_;
  std::string old_;
  ServiceSessionRig rig;
  TestOwner owner{3};
  DeviceCalendar* cal_ = nullptr;
};

TEST_F(DeviceCalendarServiceTest, TheTableHoldsSixteenAndParksBurnedTxids) {
  VoviLogCapture log;
  std::vector<DeviceCalendar*> open = {cal_};
  for (int i = 1; i < 16; i++) {
    DeviceCalendar* c = nullptr;
    ASSERT_EQ(0, DeviceCalendarService_Open(Id(i).c_str(), nullptr, &c));
    open.push_back(c);
  }
  DeviceCalendar* c = nullptr;
  EXPECT_EQ(-3, DeviceCalendarService_Open(Id(16).c_str(), nullptr, &c));
  EXPECT_EQ(-3, DeviceCalendarService_Open(Id(17).c_str(), nullptr, &c));
  EXPECT_EQ(1, log.Count("more than 16 calendars:")) << "logged once until a close";
  std::string upper = kCal;
  for (char& ch : upper) ch = (char)toupper(ch);
  EXPECT_EQ(0, DeviceCalendarService_Open(upper.c_str(), nullptr, &c));
  EXPECT_EQ(cal_, c);
  EXPECT_EQ(cal_, DeviceCalendarService_Find(upper.c_str()));
  EXPECT_EQ(-1, DeviceCalendarService_Open("not-a-uuid", nullptr, &c));
  // A txid declared unknown survives a close and a reopen.
  uint64_t revision = 0;
  EXPECT_EQ(-2, DeviceCalendar_QueryTx(cal_, "lost-1", &revision));
  ASSERT_EQ(0, DeviceCalendarService_Close(cal_));
  EXPECT_EQ(-1, DeviceCalendarService_Close(cal_ = nullptr));
  EXPECT_EQ(0, DeviceCalendarService_Open(Id(16).c_str(), nullptr, &c));
  EXPECT_EQ(-3, DeviceCalendarService_Open(Id(18).c_str(), nullptr, &c));
  ASSERT_EQ(0, DeviceCalendarService_Close(open[1]));
  ASSERT_EQ(0, DeviceCalendarService_Open(kCal, nullptr, &cal_));
  EXPECT_EQ(1, DeviceCalendar_IsBurnedTx(cal_, "lost-1"));
  EXPECT_EQ(2, log.Count("more than 16 calendars:"));
}

TEST_F(DeviceCalendarServiceTest, ReadPagesCommitRefusalsAndTx) {
  SignAsOwner();
  std::string ops = "[";
  for (int i = 0; i < 3; i++) {
    std::string ics = "BEGIN:VEVENT\\r\\nUID:f" + std::to_string(i) +
                      "\\r\\nDTSTART:20250301T100000Z\\r\\nDESCRIPTION:" + std::string(7900, 'x') +
                      "\\r\\nEND:VEVENT\\r\\n";
    ops += std::string(i ? "," : "") + "{\"op\":\"put\",\"name\":\"f" + std::to_string(i) + ".ics\",\"ics\":\"" + ics +
           "\"}";
  }
  ops += "]";
  RigReply r = Call("commit", Commit("t1", ops));
  ASSERT_EQ(0, r.code) << r.json;
  EXPECT_NE(std::string::npos, r.data.find("\"f2.ics\":\""));
  // Files of about 8,000 bytes (the store's limit is 8192): two fit in the
  // 16,384 bytes of a reply, "next" names the last one sent, then null.
  std::string after = "null";
  std::vector<std::string> names;
  for (int page = 0; page < 5; page++) {
    r = Call("read", "{\"id\":\"" + std::string(kCal) + "\",\"after\":" + after + "}");
    ASSERT_EQ(0, r.code) << r.json;
    json_t* d = json_loads(r.data.c_str(), 0, nullptr);
    json_t* files = json_object_get(d, "files");
    for (size_t k = 0; k < json_array_size(files); k++)
      names.push_back(json_string_value(json_object_get(json_array_get(files, k), "name")));
    EXPECT_EQ(page == 0 ? 2u : 1u, json_array_size(files));
    json_t* next = json_object_get(d, "next");
    after = json_is_null(next) ? "" : std::string("\"") + json_string_value(next) + "\"";
    json_decref(d);
    if (after.empty()) break;
  }
  EXPECT_EQ((std::vector<std::string>{"f0.ics", "f1.ics", "f2.ics"}), names);
  EXPECT_TRUE(after.empty());
  // Refusals: bad operations by index, a conflict with the etag or the revision.
  struct Case {
    std::string body;
    int code;
    std::string data;
  } cases[] = {
      {Commit("t2", "[{\"op\":\"put\",\"name\":\"a.ics\",\"ics\":\"x\"},5]"), -1,
       "{\"error\":\"an operation must be an object\",\"index\":1}"},
      {Commit("t2", "[{\"op\":\"move\",\"name\":\"a.ics\"}]"), -1, "{\"error\":\"op must be put or remove\",\"index\":0}"},
      {Commit("t2", "[{\"op\":\"remove\"}]"), -1, "{\"error\":\"name required\",\"index\":0}"},
      {Commit("t2", "[{\"op\":\"remove\",\"name\":\"a.ics\",\"ifMatch\":5}]"), -1,
       "{\"error\":\"ifMatch must be an etag\",\"index\":0}"},
      {Commit("t2", "[{\"op\":\"put\",\"name\":\"a.ics\"}]"), -1, "{\"error\":\"ics required\",\"index\":0}"},
      {Commit("t2", "[]"), -1, "{\"error\":\"ops must be a non-empty array\"}"},
      {Commit("t2", "[{\"op\":\"remove\",\"name\":\"f0.ics\",\"ifMatch\":\"00000000-1\"}]"), -409, "etag"},
      {"{\"id\":\"" + std::string(kCal) + "\",\"txid\":\"t2\",\"ifRevision\":99,\"ops\":[{\"op\":\"remove\",\"name\":\"f0.ics\"}]}",
       -409, "revision"},
      {Commit("t2", "[{\"op\":\"put\",\"name\":\"bas-x.ics\",\"ics\":\"x\"}]"), -8, "bas-x.ics"},
      {"{\"id\":\"" + std::string(kCal) + "\"}", -1, "{\"error\":\"txid required\"}"},
      {"{\"id\":\"" + std::string(kCal) + "\",\"txid\":\"a b\"}", -1, "{\"error\":\"invalid txid\"}"},
  };
  for (const Case& c : cases) {
    r = Call("commit", c.body);
    EXPECT_EQ(c.code, r.code) << c.body;
    if (c.data[0] == '{') {
      EXPECT_EQ(c.data, r.data) << c.body;
    } else {
      EXPECT_NE(std::string::npos, r.data.find(c.data)) << r.data;
    }
  }
  r = Call("commit", Commit("t2", "[{\"op\":\"remove\",\"name\":\"f0.ics\",\"ifMatch\":\"00000000-1\"}]"));
  EXPECT_NE(std::string::npos, r.data.find("\"index\":0,\"name\":\"f0.ics\"")) << r.data;
  r = Call("tx", "{\"id\":\"" + std::string(kCal) + "\",\"txid\":\"t1\"}");
  EXPECT_EQ("{\"revision\":1,\"state\":\"committed\"}", r.data);
  r = Call("tx", "{\"id\":\"" + std::string(kCal) + "\",\"txid\":\"never\"}");
  EXPECT_EQ("{\"state\":\"unknown\"}", r.data);
}

TEST_F(DeviceCalendarServiceTest, ErrorTextsAndTheRightsOfMeta) {
  std::string id = "\"id\":\"" + std::string(kCal) + "\"";
  // Unsigned: reads pass, a rename through "meta" is a configuration change.
  RigReply r = Call("meta", "{" + id + "}");
  EXPECT_EQ(0, r.code);
  EXPECT_NE(std::string::npos, r.data.find("\"name\":\"Hall\""));
  r = Call("meta", "{" + id + ",\"name\":\"Renamed\"}");
  EXPECT_EQ(-403, r.code);
  EXPECT_STREQ("Hall", cal_->name);
  SignAsOwner();
  struct Case {
    const char* method;
    std::string body;
    int code;
    std::string data;
  } cases[] = {
      {"meta", "{" + id + ",\"name\":\"Renamed\"}", 0, "\"name\":\"Renamed\""},
      {"meta", "{" + id + ",\"name\":5}", -1, "{\"error\":\"name must be a string\"}"},
      {"meta", "{" + id + ",\"name\":\"\"}", -1, "{\"error\":\"name must be 1-128 bytes without control characters\"}"},
      {"bogus", "{}", -3, "{\"error\":\"unknown method\"}"},
      {"files", "[]", -1, "{\"error\":\"the request must be an object\"}"},
      {"files", "{}", -1, "{\"error\":\"id required\"}"},
      {"files", "{\"id\":\"0B7E5F52-3A0C-4D9E-9F7B-1C2D3E4F5A6B\"}", -1, "{\"error\":\"id is not a lower-case uuid\"}"},
      {"files", "{\"id\":\"" + Id(99) + "\"}", -2, "{\"error\":\"calendar not found\"}"},
      {"read", "{" + id + ",\"names\":5}", -1, "{\"error\":\"names must be an array of at most 512 file names\"}"},
      {"read", "{" + id + ",\"names\":[\"../x\"]}", -1, "{\"error\":\"invalid file name in names\"}"},
      {"read", "{" + id + ",\"names\":[\"gone.ics\"]}", 0, "{\"files\":[],\"next\":null,\"revision\":0}"},
      {"read", "{" + id + ",\"after\":5}", -1, "{\"error\":\"after must be a file name\"}"},
      {"connect", "{" + id + ",\"provider\":\"a b\"}", -1, "{\"error\":\"provider must be a provider id\"}"},
      {"connect", "{" + id + ",\"provider\":\"bokning\"}", -5, "{\"error\":\"no booking system engine is running\"}"},
      {"sync", "{}", -5, "{\"error\":\"no booking system engine is running\"}"},
      {"sync", "{" + id + "}", -9, "{\"error\":\"the calendar is not connected to a booking system\"}"},
      {"providers", "{}", 0, "[]"},
      {"calendars", "{}", 0, "\"bas\":null"},
      {"disconnect", "{" + id + "}", 0, "\"created\":"},
  };
  for (const Case& c : cases) {
    r = Call(c.method, c.body);
    EXPECT_EQ(c.code, r.code) << c.method << " " << c.body << " " << r.json;
    if (c.data[0] == '{' || c.data[0] == '[') {
      EXPECT_EQ(c.data, r.data) << c.method << " " << c.body;
    } else {
      EXPECT_NE(std::string::npos, r.data.find(c.data)) << r.data;
    }
  }
}

TEST_F(DeviceCalendarServiceTest, ConnectSyncAndProviders) {
  SignAsOwner();
  g_DeviceCalendarService_ProvidersHook = Providers;
  std::string head = "{\"id\":\"" + std::string(kCal) + "\",\"provider\":\"bokning\",\"customer\":\"" + kCustomer + "\",";
  std::string res = "\"resources\":[\"" + std::string(kRes) + "\"]";
  std::string many = "\"resources\":[";
  for (int i = 0; i < 17; i++) many += std::string(i ? "," : "") + "5";  // not looked at before the count
  many += "]";
  struct Case {
    std::string body;
    int code;
    std::string data;
  } cases[] = {
      {"{\"id\":\"" + std::string(kCal) + "\",\"provider\":\"other\"}", -1, "{\"error\":\"unknown provider\"}"},
      {"{\"id\":\"" + std::string(kCal) + "\",\"provider\":\"bokning\",\"customer\":\"x\"}", -1,
       "{\"error\":\"customer must be a uuid\"}"},
      {head + "\"resources\":[]}", -1, "{\"error\":\"resources must be a non-empty array of uuids\"}"},
      {head + many + "}", -6, "{\"error\":\"more than 16 resources\"}"},
      {head + "\"resources\":[\"" + kRes + "\",\"AAAAAAAA-0000-4000-8000-000000000001\"]}", -1,
       "{\"error\":\"a resource is listed twice\"}"},
      {head + res + ",\"daysAhead\":0}", -1, "{\"error\":\"daysAhead must be an integer 1-365\"}"},
      {head + res + ",\"daysAhead\":366}", -1, "{\"error\":\"daysAhead must be an integer 1-365\"}"},
      {head + res + ",\"daysAhead\":null}", 0, "\"daysAhead\":7"},
  };
  for (const Case& c : cases) {
    RigReply r = Call("connect", c.body);
    EXPECT_EQ(c.code, r.code) << c.body << " " << r.json;
    if (c.data[0] == '{') {
      EXPECT_EQ(c.data, r.data) << c.body;
    } else {
      EXPECT_NE(std::string::npos, r.data.find(c.data)) << r.data;
    }
  }
  DeviceCalendarBas b;
  ASSERT_EQ(0, DeviceCalendar_GetBas(cal_, &b));
  EXPECT_EQ(7, b.daysAhead);
  RigReply r = Call("providers", "{}");
  EXPECT_EQ("[{\"id\":\"bokning\",\"name\":\"B\",\"url\":\"https://b.test\"}]", r.data);
  r = Call("meta", "{\"id\":\"" + std::string(kCal) + "\"}");
  EXPECT_NE(std::string::npos, r.data.find("\"lastError\":\"\",\"lastStatus\":0,\"online\":false")) << r.data;
  // Sync: nothing connected gives zero counts; the hook's answers are counted.
  g_DeviceCalendar_SyncHook = Sync;
  r = Call("sync", "{\"id\":\"" + std::string(kCal) + "\"}");
  EXPECT_EQ("{\"inFlight\":0,\"queued\":1}", r.data);
  r = Call("sync", "{\"id\":null}");
  EXPECT_EQ("{\"inFlight\":1,\"queued\":0}", r.data);
  r = Call("disconnect", "{\"id\":\"" + std::string(kCal) + "\"}");
  r = Call("sync", "{}");
  EXPECT_EQ("{\"inFlight\":0,\"queued\":0}", r.data);
}

TEST_F(DeviceCalendarServiceTest, RegionRules) {
  struct Case {
    const char* region;
    bool valid;
  } cases[] = {{"Europe/Stockholm", true}, {"Etc/GMT+1", true},   {"Europe/../x", false}, {"Europe/Stock holm", false},
               {"Europe.x", false},        {"/Europe", false},   {"Europe/", false},     {"", false}};
  for (const Case& c : cases) {
    json_decref(g_TuvoCore.config);
    g_TuvoCore.config = json_pack("{s:{s:s}}", "timezone", "region", c.region);
    EXPECT_EQ(c.valid, DeviceCalendarService_Region() != nullptr) << c.region;
  }
  json_decref(g_TuvoCore.config);
  g_TuvoCore.config = json_pack("{s:{s:s}}", "timezone", "region", std::string(65, 'a').c_str());
  EXPECT_EQ(nullptr, DeviceCalendarService_Region());
  json_t* o = DeviceCalendarService_CalendarJSON(cal_, 0);
  EXPECT_TRUE(json_is_null(json_object_get(o, "tz")));
  json_decref(o);
}

}  // namespace
