// The booking service against the booking-server stand-in on loopback: the
// configuration it normalises (and the keys it never answers), the two-step
// sync into a calendar, every failure status with its back-off, the deadline,
// busy calendars, and the block-constants migration. The worker runs on a
// monotonic clock the test moves; the wall clock moves by the in-process offset.
#include "BVS/BVSService.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "Auth/Auth_Client.h"
#include "BookingStandIn.h"
#include "DeviceCalendar/DeviceCalendarService.h"
#include "DeviceCalendar/DeviceCalendarState.h"
#include "EnergyRig.h"
#include "HTTP/SimpleHTTPClient.h"
#include "OwnerTrustTestSupport.h"
#include "ProcessTestSupport.h"
#include "ServiceSessionRig.h"
#include "Services/Services.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TestSupport.h"
#include "TuvoCore.h"
#include "portability/portability.h"
#include "vOviTestStack.h"

using namespace tuvotest;

namespace {

const char* kCal = "0b7e5f52-3a0c-4d9e-9f7b-1c2d3e4f5a6b";
const char* kCustomer = "11111111-2222-4333-8444-555555555555";
const char* kRes1 = "aaaaaaaa-0000-4000-8000-000000000001";
const char* kRes2 = "aaaaaaaa-0000-4000-8000-000000000002";
const uint64_t kWall = 1736931600123ull;  // 2025-01-15 10:00 in Stockholm

std::string Uuid(int i) {
  char s[37];
  snprintf(s, sizeof(s), "bbbbbbbb-0000-4000-8000-%012d", i);
  return s;
}

std::string Customers() {
  return std::string("{\"status\":{\"code\":200},\"payload\":{\"customers\":[{\"id\":\"") + kCustomer +
         "\",\"name\":\"Acme\",\"resources\":[{\"id\":\"" + kRes1 + "\",\"name\":\"Hall\"},{\"id\":\"" + kRes2 +
         "\",\"name\":\"Gym\"}]}]}}";
}

std::string Bookings(int n, uint64_t firstS, int code = 200) {
  std::string list;
  for (int i = 0; i < n; i++) {
    if (i > 0) list += ",";
    list += "{\"id\":\"" + Uuid(i) + "\",\"resource\":\"" + kRes1 + "\",\"start\":" + std::to_string(firstS + i * 7200) +
            ",\"end\":" + std::to_string(firstS + i * 7200 + 3600) + ",\"heat\":1,\"title\":\"Booking " +
            std::to_string(i) + "\"}";
  }
  return "{\"status\":{\"code\":" + std::to_string(code) + "},\"payload\":{\"list\":[" + list + "]}}";
}

int BasFiles(const std::string& folder) {
  std::string out;
  if (RunCommand("ls -A '" + folder + "' | grep -c '^bas-.*\\.ics$'", &out) < 0) return -1;
  return atoi(out.c_str());
}

class BVSServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start(key));
    oldSet_ = g_SystemTimeMS_IsSet;
    g_SystemTimeMS_IsSet = 1;
    energy.SetWall(kWall);
    ASSERT_EQ(0, Services_InitializeGlobal());
    ASSERT_TRUE(rig.ok());
    ASSERT_TRUE(rig.Open("UUID(" BVSSERVICE_UUID ")"));
    ASSERT_EQ(0, DeviceCalendarService_Initialize());
    ASSERT_EQ(0, BVSService_Initialize());
    ASSERT_EQ(1, BVSService_Initialize());
    ASSERT_EQ(0, Configure(""));
    energy.Turn();
    ASSERT_TRUE(g_BVSService->service->running);
    // The test ticks by hand (Tick), so the service's own turns stay out of the way.
    g_BVSService->service->Work = nullptr;
  }
  void TearDown() override {
    BVSService_Dispose();
    EXPECT_EQ(nullptr, g_DeviceCalendar_SyncHook);
    EXPECT_EQ(nullptr, g_DeviceCalendarService_ProvidersHook);
    DeviceCalendarService_Dispose();
    Services_DisposeGlobal();
    Auth_Client_DisposeGlobal();
    g_SystemTimeMS_IsSet = oldSet_;
  }
  // Sets the configuration: one provider "default" on the stand-in plus extra members.
  int Configure(const std::string& extra, const std::string& provider = "default") {
    std::string text = "{\"providers\":[{\"id\":\"" + provider + "\",\"url\":\"" + server.Url() +
                       "\",\"clientKey\":\"" + key + "\"}]" + (extra.empty() ? "" : "," + extra) + "}";
    json_t* app = json_loads(text.c_str(), 0, nullptr);
    return Service_SetConfig(g_BVSService->service, app) < 0 ? -1 : 0;
  }
  DeviceCalendar* Connect(int days = 7, const char* provider = "default") {
    DeviceCalendar* c = nullptr;
    EXPECT_EQ(0, DeviceCalendarService_Open(kCal, nullptr, &c));
    DeviceCalendarBas b;
    memset(&b, 0, sizeof(b));
    snprintf(b.provider, sizeof(b.provider), "%s", provider);
    memcpy(b.customer, kCustomer, 37);
    memcpy(b.resources[0], kRes1, 37);
    memcpy(b.resources[1], kRes2, 37);
    b.resourceCount = 2;
    b.daysAhead = days;
    EXPECT_EQ(0, DeviceCalendar_SetBas(c, &b));
    return c;
  }
  // One service tick at the present wall clock, then the request it started runs to its end.
  void Tick() {
    energy.Advance(1000);
    BVSService_Tick(SystemTimeMS(nullptr), energy.now);
    EXPECT_TRUE(energy.RunUntil([] { return g_BVSService->client == nullptr; }, 15000));
  }
  // Ticks until the stand-in has seen count requests and none runs.
  bool TickUntilRequests(size_t count, int ticks = 6) {
    for (int i = 0; i < ticks && server.Count() < count; i++) Tick();
    return server.Count() == count && g_BVSService->client == nullptr;
  }
  BVSLink* Link() { return g_BVSService->linkCount > 0 ? g_BVSService->links[0] : nullptr; }
  RigReply Call(const char* method, const std::string& body) {
    RigReply r;
    EXPECT_TRUE(rig.Request(true, method, body.c_str(), &r, 5000)) << method;
    EXPECT_TRUE(r.came) << method;
    return r;
  }
  void SignAsOwner() {
    ASSERT_TRUE(owner.Claim());
    rig.signer = owner.privateKey();
  }

  std::string key = "5c2f1e0a-7d3b-4e8a-9b6c-0f1e2d3c4b5a";
  BookingStandIn server;
  EnergyRig energy{nullptr};
  ServiceSessionRig rig;
  TestOwner owner{3};
  uint8_t oldSet_ = 0;
};

TEST_F(BVSServiceTest, ConfigurationIsNormalisedAndKeysStayPrivate) {
  VoviLogCapture log;
  json_t* app = json_loads(("{\"url\":\"" + server.Url() + "\",\"clientKey\":\"" + key +
                            "\",\"clientID\":\"4A05AF38-7071-0F9C-2733-C28F75E87B6C\",\"providers\":[5,"
                            "{\"id\":\"bad id\"},{\"id\":\"a\",\"url\":\"ftp://x\"},"
                            "{\"id\":\"b\",\"url\":\"http://x\",\"clientKey\":\"k\"},"
                            "{\"id\":\"c\",\"url\":\"http://x\",\"clientKey\":\"" + key + "\",\"clientID\":\"no\"},"
                            "{\"id\":\"d\",\"url\":\"http://x\",\"clientKey\":\"" + key + "\"},"
                            "{\"id\":\"d\",\"url\":\"http://y\",\"clientKey\":\"" + key + "\"}],"
                            "\"pollInterval\":5,\"onlineTimeout\":-3,\"requestTimeout\":9999999,\"fetchFrom\":\"soon\"}")
                               .c_str(),
                           0, nullptr);
  ASSERT_NE(nullptr, app);
  ASSERT_LE(0, Service_SetConfig(g_BVSService->service, app));
  EXPECT_EQ(1, log.Count("config: the old url/clientID/clientKey are now the provider \"default\""));
  for (const char* why : {"#0 is not used: not an object", "#1 is not used: id is not [A-Za-z0-9._-]{1,64}",
                          "#2 is not used: url is not an http(s) url", "#3 is not used: clientKey is not a uuid",
                          "#4 is not used: clientID is not a uuid", "#6 is not used: the id is used twice"})
    EXPECT_EQ(1, log.Count(why)) << why;
  EXPECT_EQ(1, log.Count("config: \"pollInterval\" below 10000 ms, clamped"));
  EXPECT_EQ(1, log.Count("config: \"onlineTimeout\" is not a non-negative integer, using 900000"));
  EXPECT_EQ(1, log.Count("config: \"requestTimeout\" above 600000 ms, clamped"));
  EXPECT_EQ(1, log.Count("config: fetchFrom is invalid, using \"day\""));
  for (const std::string& line : log.lines) EXPECT_EQ(std::string::npos, line.find(key)) << line;
  EXPECT_EQ(2u, g_BVSService->providerCount);
  EXPECT_STREQ("d", g_BVSService->providers[0].id);
  EXPECT_STREQ("default", g_BVSService->providers[1].id);
  EXPECT_STREQ(BVSPROTOCOL_DEFAULT_CLIENT_ID, g_BVSService->providers[1].clientId) << "the default id is not stored";
  EXPECT_EQ(10000u, g_BVSService->pollInterval);
  EXPECT_EQ(900000u, g_BVSService->onlineTimeout);
  EXPECT_EQ(600000u, g_BVSService->requestTimeout);
  EXPECT_STREQ("day", g_BVSService->fetchFrom);
  json_t* stored = Service_GetConfig(g_BVSService->service);
  EXPECT_EQ(nullptr, json_object_get(stored, "url"));
  EXPECT_EQ(10000, json_integer_value(json_object_get(stored, "pollInterval")));
  EXPECT_STREQ("soon", json_string_value(json_object_get(stored, "fetchFrom"))) << "the text stays";
  EXPECT_EQ(8u, json_array_size(json_object_get(stored, "providers"))) << "rejected entries stay";
  json_decref(stored);

  // No client sees a key; a write without keys keeps the stored ones.
  SignAsOwner();
  RigReply r = Call("read_config", "{}");
  EXPECT_EQ(0, r.code);
  EXPECT_EQ(std::string::npos, r.json.find(key)) << r.json;
  EXPECT_NE(std::string::npos, r.json.find("\"default\"")) << r.json;
  r = Call("write_config", "{\"providers\":[{\"id\":\"default\",\"url\":\"" + server.Url("/v2") + "\"}]}");
  EXPECT_EQ(0, r.code) << r.json;
  EXPECT_EQ(std::string::npos, r.json.find(key)) << r.json;
  ASSERT_EQ(1u, g_BVSService->providerCount);
  EXPECT_STREQ(key.c_str(), g_BVSService->providers[0].clientKey);
  EXPECT_EQ(server.Url("/v2"), g_BVSService->providers[0].url);
  for (const std::string& line : log.lines) EXPECT_EQ(std::string::npos, line.find(key)) << line;

  json_t* providers = BVSService_ProvidersJSON();
  EXPECT_EQ("[{\"id\":\"default\",\"name\":\"default\",\"url\":\"" + server.Url("/v2") + "\"}]",
            ServiceSessionRig::Compact(providers));
  json_decref(providers);
}

TEST_F(BVSServiceTest, AFirstSyncAsksNamesThenBookings) {
  // Held: the request's window is counted from the wall clock to the second.
  energy.series.HoldClock(kWall);
  server.Put("GetCustomerData.json", Customers());
  server.Put("GetResourceData.json", Bookings(3, kWall / 1000 + 3600));
  DeviceCalendar* c = Connect();
  ASSERT_TRUE(TickUntilRequests(2));
  const auto& requests = server.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("GetCustomerData", requests[0].method);
  EXPECT_EQ("GetResourceData", requests[1].method);
  for (const auto& q : requests) {
    EXPECT_TRUE(q.apiOk && q.tokenOk) << q.body;
    EXPECT_EQ("application/json", q.contentType);
    EXPECT_EQ("/api", q.path);
    EXPECT_EQ(std::string::npos, q.body.find(' ')) << "compact JSON: " << q.body;
    EXPECT_EQ(0u, q.body.find("{\"method\":")) << q.body;
  }
  EXPECT_EQ(std::string("{\"customers\":[\"") + kCustomer + "\"]}",
            ServiceSessionRig::Compact(json_object_get(requests[0].json, "payload")));
  json_t* p = json_object_get(requests[1].json, "payload");
  EXPECT_EQ(1736895600, json_integer_value(json_object_get(p, "start")));
  EXPECT_EQ(1737536401, json_integer_value(json_object_get(p, "end")));
  EXPECT_STREQ("epoch", json_string_value(json_object_get(p, "dateFormat")));
  EXPECT_EQ(std::string("[\"") + kRes1 + "\",\"" + kRes2 + "\"]",
            ServiceSessionRig::Compact(json_object_get(p, "resources")));

  EXPECT_STREQ("Acme \xE2\x80\x93 Hall, Gym", c->name);
  EXPECT_EQ(200, c->lastStatus);
  EXPECT_EQ(nullptr, c->lastError);
  EXPECT_EQ(3, BasFiles(c->folder));
  ASSERT_NE(nullptr, Link());
  EXPECT_EQ(0u, Link()->failures);
  EXPECT_NEAR((double)(Link()->lastStart + 300000), (double)Link()->due, 2000.0);
  EXPECT_STREQ("Hall", Link()->resourceNames[0]);

  // Names are fresh for a day: the next sync asks only for bookings.
  energy.SetWall(Link()->due + 1);
  ASSERT_TRUE(TickUntilRequests(3));
  EXPECT_EQ("GetResourceData", server.Requests()[2].method);
}

TEST_F(BVSServiceTest, ARefusedCustomerStepStillFetchesButATransportFailureDoesNot) {
  VoviLogCapture log;
  server.Put("GetCustomerData.json", "{\"status\":{\"code\":403,\"msg\":\"no\"}}");
  server.Put("GetResourceData.json", Bookings(1, kWall / 1000 + 60));
  DeviceCalendar* c = Connect();
  ASSERT_TRUE(TickUntilRequests(2));
  EXPECT_EQ(1, log.Count(std::string("GetCustomerData for ") + kCal + ": status 403"));
  EXPECT_EQ(1, BasFiles(c->folder));
  EXPECT_EQ(200, c->lastStatus);

  // A server error without an envelope: the sync fails at the first step.
  DeviceCalendarService_Close(c);
  server.Put("GetCustomerData.status", "500");
  server.Put("GetCustomerData.json", "oops");
  const char* other = "0b7e5f52-3a0c-4d9e-9f7b-1c2d3e4f5a6c";
  DeviceCalendar* d = nullptr;
  ASSERT_EQ(0, DeviceCalendarService_Open(other, nullptr, &d));
  DeviceCalendarBas b;
  memset(&b, 0, sizeof(b));
  snprintf(b.provider, sizeof(b.provider), "default");
  memcpy(b.customer, kCustomer, 37);
  memcpy(b.resources[0], kRes1, 37);
  b.resourceCount = 1;
  b.daysAhead = 1;
  ASSERT_EQ(0, DeviceCalendar_SetBas(d, &b));
  ASSERT_TRUE(TickUntilRequests(3));
  for (int i = 0; i < 3; i++) Tick();
  EXPECT_EQ(3u, server.Count()) << "no resource request after a transport failure";
  EXPECT_EQ(-1, d->lastStatus);
  EXPECT_STREQ("GetCustomerData: transport error: Internal Server Error (HTTP 500)", d->lastError);
}

TEST_F(BVSServiceTest, EveryFailureLandsInTheCalendarWithItsBackOff) {
  server.Put("GetCustomerData.json", Customers());
  DeviceCalendar* c = Connect();
  ASSERT_TRUE(TickUntilRequests(1));  // names first
  struct Case {
    const char* mode;  // GetResourceData.mode
    const char* json;  // GetResourceData.json
    int status;
    const char* error;
  } cases[] = {
      {"invalid", nullptr, -2, "GetResourceData: invalid response (-2)"},
      {"huge", nullptr, -5, "GetResourceData: response above 4194304 bytes"},
      {nullptr, "{\"status\":{\"code\":200},\"payload\":{\"list\":5}}", -3, "GetResourceData: invalid booking list (-2)"},
      {nullptr, "{\"status\":{\"code\":404,\"msg\":\"gone\"}}", 404, "status 404: gone"},
      {nullptr, "{\"status\":{\"code\":201},\"payload\":{\"list\":[]}}", 201, nullptr},
  };
  size_t seen = server.Count();
  for (const Case& k : cases) {
    if (k.mode != nullptr) server.Put("GetResourceData.mode", k.mode);
    else server.Remove("GetResourceData.mode");
    if (k.json != nullptr) server.Put("GetResourceData.json", k.json);
    BVSService_RequestSync(c, 0);
    ASSERT_TRUE(TickUntilRequests(++seen)) << k.status;
    EXPECT_EQ(k.status, c->lastStatus) << k.status;
    if (k.error == nullptr)
      EXPECT_EQ(nullptr, c->lastError);
    else
      EXPECT_STREQ(k.error, c->lastError) << k.status;
  }
  EXPECT_EQ(0, BasFiles(c->folder));

  // A storage failure: nothing changes and -7 is reported.
  server.Put("GetResourceData.json", Bookings(2, kWall / 1000 + 60));
  DeviceCalendar_SetStepHook([](void*, const char*, const char*) { return 1; }, nullptr);
  BVSService_RequestSync(c, 0);
  ASSERT_TRUE(TickUntilRequests(++seen));
  DeviceCalendar_SetStepHook(nullptr, nullptr);
  EXPECT_EQ(-7, c->lastStatus);
  EXPECT_EQ(0, BasFiles(c->folder));

  // A provider that is not configured: -6, logged once.
  VoviLogCapture log;
  ASSERT_EQ(0, Configure("", "elsewhere"));
  Tick();
  Tick();
  EXPECT_EQ(-6, c->lastStatus);
  EXPECT_STREQ("the provider \"default\" is not configured", c->lastError);
  EXPECT_EQ(1, log.Count(std::string("calendar ") + kCal + ": the provider \"default\" is not configured; not synced"));
  EXPECT_EQ(seen, server.Count());

  // An unreadable connection: -8.
  ASSERT_EQ(0, Configure(""));
  json_object_set_new(c->connection, "customer", json_string("x"));
  c->connectionGeneration++;
  Tick();
  EXPECT_EQ(-8, c->lastStatus);
  EXPECT_STREQ("invalid connection in calendar.json", c->lastError);
}

TEST_F(BVSServiceTest, RetriesBackOffByThePollInterval) {
  struct Case {
    uint64_t poll;
    uint64_t first, second;
  } cases[] = {{300000, 60000, 300000}, {30000, 30000, 30000}};
  server.Put("GetCustomerData.json", Customers());
  server.Put("GetResourceData.mode", "invalid");
  DeviceCalendar* c = Connect();
  size_t seen = 0;
  for (const Case& k : cases) {
    ASSERT_EQ(0, Configure("\"pollInterval\":" + std::to_string(k.poll) + ",\"fetchFrom\":\"day" +
                           (k.poll == 30000 ? "-1d" : "") + "\""));
    VoviLogCapture log;
    seen += seen == 0 ? 2 : 1;
    ASSERT_TRUE(TickUntilRequests(seen));
    EXPECT_EQ(-2, c->lastStatus);
    uint64_t start = Link()->lastStart;
    EXPECT_EQ(start + k.first, Link()->due);
    EXPECT_EQ(1, log.Count("1 in a row), retry in " + std::to_string(k.first / 1000) + " s"));
    // Not before it is due.
    energy.SetWall(start + k.first - 2000);
    Tick();
    EXPECT_EQ(seen, server.Count());
    energy.SetWall(start + k.first);
    ASSERT_TRUE(TickUntilRequests(++seen));
    EXPECT_EQ(Link()->lastStart + k.second, Link()->due);
    EXPECT_EQ(1, log.Count("2 in a row), retry in " + std::to_string(k.second / 1000) + " s"));
  }
}

TEST_F(BVSServiceTest, ASilentServerEndsAtTheRequestDeadline) {
  ASSERT_EQ(0, Configure("\"requestTimeout\":1000"));
  server.Put("GetCustomerData.mode", "silent");
  DeviceCalendar* c = Connect();
  energy.Advance(1000);
  BVSService_Tick(SystemTimeMS(nullptr), energy.now);
  ASSERT_NE(nullptr, g_BVSService->client);
  ASSERT_TRUE(WaitUntil([&] { energy.Turn(4); return server.Count() == 1; }, 10000));
  uint64_t started = g_BVSService->started;
  BVSService_Tick(SystemTimeMS(nullptr), started + 2000);
  EXPECT_NE(nullptr, g_BVSService->client) << "not before timeout + 1 s has passed";
  BVSService_Tick(SystemTimeMS(nullptr), started + 2001);
  EXPECT_EQ(nullptr, g_BVSService->client);
  EXPECT_EQ(-1, c->lastStatus);
  EXPECT_STREQ("GetCustomerData: transport error: request deadline (HTTP 0)", c->lastError);
  energy.Turn(8);  // the aborted client frees itself
}

TEST_F(BVSServiceTest, AReconnectedCalendarDropsTheRunningAnswerAndSyncsAgain) {
  server.Put("GetCustomerData.json", Customers());
  server.Put("GetResourceData.json", Bookings(2, kWall / 1000 + 60));
  DeviceCalendar* c = Connect(7);
  ASSERT_TRUE(TickUntilRequests(1));
  server.Put("GetResourceData.mode", "delay:1");
  energy.Advance(1000);
  BVSService_Tick(SystemTimeMS(nullptr), energy.now);
  ASSERT_NE(nullptr, g_BVSService->client);
  ASSERT_TRUE(WaitUntil([&] { energy.Turn(4); return server.Count() == 2; }, 10000));
  Connect(3);  // the same source, fewer days ahead
  energy.Advance(1000);
  BVSService_Tick(SystemTimeMS(nullptr), energy.now);  // reconcile forgets it and starts again
  ASSERT_NE(nullptr, g_BVSService->client);
  server.Remove("GetResourceData.mode");
  ASSERT_TRUE(energy.RunUntil([] { return g_BVSService->client == nullptr; }, 15000));
  ASSERT_TRUE(WaitUntil([&] { return server.Count() == 3; }, 5000));
  json_t* p = json_object_get(server.Requests()[2].json, "payload");
  EXPECT_EQ((json_int_t)((Link()->lastStart + 3 * 86400000ull + 999) / 1000), json_integer_value(json_object_get(p, "end")));
  EXPECT_EQ(2, BasFiles(c->folder));
  EXPECT_EQ(200, c->lastStatus);
}

TEST_F(BVSServiceTest, SessionMethodsStatusListAndABusySync) {
  SignAsOwner();
  server.Put("GetCustomerData.json", Customers());
  server.Put("GetResourceData.json", Bookings(1, kWall / 1000 + 60));
  RigReply r = Call("status", "{}");
  EXPECT_EQ("{\"busy\":false,\"calendars\":0,\"clockSet\":true,\"configured\":true,\"providers\":1}", r.data);
  DeviceCalendar* c = Connect();
  ASSERT_TRUE(TickUntilRequests(2));
  r = Call("list", "{}");
  EXPECT_NE(std::string::npos, r.data.find("\"customerName\":\"Acme\"")) << r.data;
  EXPECT_NE(std::string::npos, r.data.find("\"lastStatus\":200")) << r.data;
  EXPECT_NE(std::string::npos, r.data.find(std::string("\"id\":\"") + kRes2 + "\",\"name\":\"Gym\"")) << r.data;

  // A sync while the request runs is folded into one more sync right after.
  server.Put("GetResourceData.mode", "delay:0.5");
  r = Call("sync", std::string("{\"id\":\"") + kCal + "\"}");
  EXPECT_EQ("{\"clockSet\":true,\"configured\":true,\"inFlight\":0,\"queued\":1}", r.data);
  energy.Advance(1000);
  BVSService_Tick(SystemTimeMS(nullptr), energy.now);
  ASSERT_NE(nullptr, g_BVSService->client);
  std::string upper = kCal;
  for (char& ch : upper) ch = (char)toupper(ch);
  r = Call("sync", "{\"id\":\"" + upper + "\"}");
  EXPECT_EQ("{\"clockSet\":true,\"configured\":true,\"inFlight\":1,\"queued\":0}", r.data);
  server.Remove("GetResourceData.mode");
  ASSERT_TRUE(energy.RunUntil([] { return g_BVSService->client == nullptr; }, 15000));
  EXPECT_EQ(0u, Link()->due) << "due again at once";
  ASSERT_TRUE(TickUntilRequests(4));
  EXPECT_EQ(c->lastStatus, 200);

  r = Call("sync", "{\"id\":\"nope\"}");
  EXPECT_EQ(-1, r.code);
  EXPECT_EQ("{\"error\":\"id is not a uuid\"}", r.data);
  r = Call("sync", "{\"id\":\"0b7e5f52-3a0c-4d9e-9f7b-000000000000\"}");
  EXPECT_EQ(-2, r.code);
  r = Call("nope", "{}");
  EXPECT_EQ(-3, r.code);
  EXPECT_EQ("{\"error\":\"unknown method\"}", r.data);

  // Changing fetchFrom makes every link due at once.
  energy.SetWall(kWall + 1000);
  Tick();
  EXPECT_NE(0u, Link()->due);
  ASSERT_EQ(0, Configure("\"fetchFrom\":\"week\""));
  EXPECT_EQ(0u, Link()->due);
}

TEST_F(BVSServiceTest, TheGateAsksReadRightsForList) {
  // Unowned, the gate lets reads through but nothing else; "list" asks read
  // rights (it shows customers and errors), "sync" configuration rights.
  EXPECT_EQ(1, g_BVSService->service->Permission(nullptr, "list", nullptr));
  EXPECT_EQ(1, g_BVSService->service->Permission(nullptr, "status", nullptr));
  EXPECT_EQ(3, g_BVSService->service->Permission(nullptr, "sync", nullptr));
  RigReply r = Call("sync", "{}");
  EXPECT_EQ(-403, r.code);
}

TEST_F(BVSServiceTest, WithTheClockNotSetNothingIsSent) {
  SignAsOwner();
  g_SystemTimeMS_IsSet = 0;
  Connect();
  for (int i = 0; i < 3; i++) Tick();
  EXPECT_EQ(0u, server.Count());
  RigReply r = Call("status", "{}");
  EXPECT_NE(std::string::npos, r.data.find("\"clockSet\":false")) << r.data;
  EXPECT_NE(std::string::npos, r.data.find("\"calendars\":1")) << r.data;
}

TEST_F(BVSServiceTest, BlockConstantsConnectOnce) {
  struct Case {
    int days;
    int expect;
  } cases[] = {{0, 1}, {400, 365}, {-5, 365}, {30, 30}};
  int n = 0;
  for (const Case& k : cases) {
    char id[37];
    snprintf(id, sizeof(id), "0b7e5f52-3a0c-4d9e-9f7b-%012d", ++n);
    DeviceCalendar* c = nullptr;
    ASSERT_EQ(0, DeviceCalendarService_Open(id, nullptr, &c));
    VoviLogCapture log;
    std::string resources = std::string(kRes1) + ", " + kRes1 + ";bogus";
    EXPECT_EQ(0, DeviceCalendar_MigrateBlockConstants(c, kCustomer, resources.c_str(), k.days));
    DeviceCalendarBas b;
    ASSERT_EQ(0, DeviceCalendar_GetBas(c, &b));
    EXPECT_EQ(k.expect, b.daysAhead) << k.days;
    EXPECT_EQ(1u, b.resourceCount);
    EXPECT_STREQ("default", b.provider);
    EXPECT_EQ(1, log.Count("Resources: 2 invalid or duplicate entries skipped"));
    EXPECT_EQ(1, c->migrated);
    // Disconnected later, it stays so.
    ASSERT_EQ(0, DeviceCalendar_SetBas(c, nullptr));
    EXPECT_EQ(0, DeviceCalendar_MigrateBlockConstants(c, kCustomer, kRes1, 7));
    EXPECT_EQ(nullptr, c->connection);
    DeviceCalendarService_Close(c);
  }
  DeviceCalendar* c = nullptr;
  ASSERT_EQ(0, DeviceCalendarService_Open("0b7e5f52-3a0c-4d9e-9f7b-000000000099", nullptr, &c));
  VoviLogCapture log;
  EXPECT_EQ(-1, BVSService_MigrateBlock(c, "not-a-customer", kRes1, 7));
  EXPECT_EQ(1, log.Count("block 802's Customer/Resources are not a valid connection"));
  EXPECT_EQ(-1, BVSService_MigrateBlock(c, kCustomer, "x", 7));
  EXPECT_EQ(nullptr, c->connection);
}

TEST(BVSServiceName, TheAutomaticNameIsBounded) {
  char out[BVSPROTOCOL_MAX_NAME + 1];
  const char* both[] = {"Hall", "", "Gym,  "};
  BVSService_AutoNameText("Acme", both, 3, out);
  EXPECT_STREQ("Acme \xE2\x80\x93 Hall, Gym", out);
  BVSService_AutoNameText("", both, 1, out);
  EXPECT_STREQ("Hall", out);
  const char* ctl[] = {"A\x01\x7f" "B"};
  BVSService_AutoNameText(nullptr, ctl, 1, out);
  EXPECT_STREQ("AB", out);
  std::string longName = std::string(127, 'x') + "\xC3\xA9";
  const char* one[] = {longName.c_str()};
  BVSService_AutoNameText(nullptr, one, 1, out);
  EXPECT_EQ(std::string(127, 'x'), out) << "a character that does not fit whole is left out";
}

}  // namespace
