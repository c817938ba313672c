// The booking wire format: token and envelope (checked against Python's hmac),
// the response envelope and booking list checks, the fetchFrom grammar with
// its local-time anchors, and the legacy folders and "Resources" text.
#include "BVS/BVSProtocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "JSON/jansson_extend.h"
#include "WAllocator/WAllocator.h"
#include "EnergyRig.h"
#include "ProcessTestSupport.h"
#include "TestSupport.h"
#include "vOviTestStack.h"

using namespace tuvotest;

namespace {

const char* kId = "4a05af38-7071-0f9c-2733-c28f75e87b6c";
const char* kKey = "0b3b5f8e-8a2c-4f1d-9c3e-2a7b6d5e4f10";
const char* kRes = "aaaaaaaa-0000-4000-8000-000000000001";
const char* kRes2 = "aaaaaaaa-0000-4000-8000-000000000002";

std::string Uuid(int i) {
  char s[37];
  snprintf(s, sizeof(s), "bbbbbbbb-0000-4000-8000-%012d", i);
  return s;
}

std::string Booking(const std::string& id, long long start, long long end, const std::string& heat = "1",
                    const char* resource = kRes) {
  return "{\"id\":\"" + id + "\",\"resource\":\"" + resource + "\",\"start\":" + std::to_string(start) +
         ",\"end\":" + std::to_string(end) + ",\"heat\":" + heat + ",\"title\":\"t\"}";
}

int Parse(const std::string& listJson, BVSBookingList* out) {
  json_t* payload = json_loads(("{\"list\":" + listJson + "}").c_str(), 0, nullptr);
  const char* resources[] = {kRes, kRes2};
  int r = BVSProtocol_ParseBookings(payload, resources, 2, out);
  json_decref(payload);
  return r;
}

}  // namespace

TEST(BVSProtocol, TokenAndEnvelopeMatchAnIndependentHmac) {
  char token[41];
  ASSERT_EQ(0, BVSProtocol_Token(kKey, kId, "GetResourceData", 1736931600, token));
  EXPECT_STREQ("b8d149dd690d12ba9fc697dc1d6271fb063f3db6", token);
  char other[41];
  ASSERT_EQ(0, BVSProtocol_Token(kKey, kId, "GetResourceData", 1736931601, other));
  EXPECT_STRNE(token, other);
  ASSERT_EQ(0, BVSProtocol_Token(kKey, kId, "GetCustomerData", 1736931600, other));
  EXPECT_STRNE(token, other);
  // Python's hmac agrees for the other method as well.
  std::string py;
  ASSERT_EQ(0, RunPython(std::string("import hmac,hashlib\nprint(hmac.new(b'") + kKey + "', b'1736931600" + kId +
                             "GetCustomerData', hashlib.sha1).hexdigest())\n",
                         &py));
  EXPECT_EQ(std::string(other) + "\n", py);
  EXPECT_EQ(-1, BVSProtocol_Token(nullptr, kId, "m", 1, other));
  EXPECT_EQ(-2, BVSProtocol_Token("", kId, "m", 1, other));
  EXPECT_EQ(-3, BVSProtocol_Token(kKey, kId, std::string(120, 'm').c_str(), 1, other));

  json_t* env = BVSProtocol_BuildRequest("GetResourceData", kId, kKey, 1736931600, json_pack("{s:i}", "a", 1));
  ASSERT_NE(nullptr, env);
  char* text = json_dumps(env, JSON_COMPACT);
  EXPECT_EQ(std::string("{\"method\":\"GetResourceData\",\"client\":{\"api\":\"1.1.13\",\"id\":\"") + kId +
                "\",\"time\":1736931600,\"token\":\"b8d149dd690d12ba9fc697dc1d6271fb063f3db6\"},\"payload\":{\"a\":1}}",
            text);
  jansson_FreeText(text);
  json_decref(env);
  env = BVSProtocol_BuildRequest("GetCustomerData", kId, kKey, 5, nullptr);
  EXPECT_TRUE(json_is_object(json_object_get(env, "payload")));
  json_decref(env);
  EXPECT_EQ(nullptr, BVSProtocol_BuildRequest("", kId, kKey, 5, nullptr));
  EXPECT_EQ(nullptr, BVSProtocol_BuildRequest(std::string(65, 'm').c_str(), kId, kKey, 5, nullptr));
  EXPECT_EQ(nullptr, BVSProtocol_BuildRequest("m", "not-a-uuid", kKey, 5, nullptr));
  EXPECT_EQ(nullptr, BVSProtocol_BuildRequest("m", kId, "secret", 5, nullptr));
  EXPECT_EQ(nullptr, BVSProtocol_BuildRequest("m", kId, kKey, 32503680001ull, json_object()));
}

TEST(BVSProtocol, ResponseEnvelopeLimitsAndCodes) {
  // Exactly 4 MiB of text parses; one character more does not.
  std::string head = "{\"status\":{\"code\":200,\"msg\":\"ok\"},\"payload\":\"";
  std::string big = head + std::string(BVSPROTOCOL_MAX_RESPONSE - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(BVSPROTOCOL_MAX_RESPONSE, big.size());
  int32_t code = 0;
  char* msg = nullptr;
  json_t* payload = nullptr;
  EXPECT_EQ(0, BVSProtocol_ParseResponse(big.c_str(), &code, &msg, &payload));
  EXPECT_EQ(200, code);
  EXPECT_STREQ("ok", msg);
  EXPECT_TRUE(json_is_string(payload));
  wFree(msg);
  json_decref(payload);
  big.insert(head.size(), "y");
  EXPECT_EQ(-2, BVSProtocol_ParseResponse(big.c_str(), &code, &msg, &payload));
  EXPECT_EQ(nullptr, payload);

  struct Case {
    const char* text;
    int result;
    int code;
  } cases[] = {
      {"{\"status\":{\"code\":10000}}", -4, 0},   {"{\"status\":{\"code\":299}}", 0, 299},
      {"{\"status\":{\"code\":-1}}", -4, 0},      {"{\"status\":{\"code\":\"200\"}}", -4, 0},
      {"{\"status\":{}}", -4, 0},                 {"{\"status\":5}", -3, 0},
      {"{}", -3, 0},                              {"[1]", -2, 0},
      {"{not json", -2, 0},                       {"{\"status\":{\"code\":404,\"msg\":7}}", 0, 404},
  };
  for (const Case& c : cases) {
    code = -100;
    EXPECT_EQ(c.result, BVSProtocol_ParseResponse(c.text, &code, &msg, &payload)) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(c.code, code) << c.text;
      EXPECT_STREQ("", msg) << "a missing or odd message is empty";
      wFree(msg);
      json_decref(payload);
    }
  }
  EXPECT_EQ(-1, BVSProtocol_ParseResponse(nullptr, &code, nullptr, nullptr));
  EXPECT_EQ(1, BVSProtocol_IsSuccess(299));
  EXPECT_EQ(1, BVSProtocol_IsSuccess(204));
  EXPECT_EQ(0, BVSProtocol_IsSuccess(203));
  EXPECT_EQ(0, BVSProtocol_IsSuccess(300));
}

TEST(BVSProtocol, BookingListCapDedupAndOrder) {
  VoviLogCapture log;
  // 600 bookings arriving latest first: the 512 earliest stay, sorted.
  std::string list = "[";
  for (int i = 0; i < 600; i++) {
    if (i > 0) list += ",";
    list += Booking(Uuid(i), 2000000 - i * 10, 2000000 - i * 10 + 5);
  }
  list += "]";
  BVSBookingList out;
  ASSERT_EQ(0, Parse(list, &out));
  ASSERT_EQ(512u, out.count);
  EXPECT_EQ((uint64_t)(2000000 - 599 * 10) * 1000, out.items[0].start);
  for (uint32_t i = 1; i < out.count; i++) EXPECT_LE(out.items[i - 1].start, out.items[i].start);
  EXPECT_EQ((uint64_t)(2000000 - 88 * 10) * 1000, out.items[511].start);
  EXPECT_EQ(1, log.Count("booking cap 512 reached: 88 bookings with the latest starts dropped"));
  BVSProtocol_BookingList_Dispose(&out);
  EXPECT_EQ(nullptr, out.items);

  // Same-case-insensitive ids: the first stays; equal starts keep arrival
  // order; invalid entries pass silently; the resource is written as requested.
  std::string upper = Uuid(1);
  for (char& c : upper) c = (char)toupper(c);
  std::string lowerRes = kRes2;
  std::string upperRes = lowerRes;
  for (char& c : upperRes) c = (char)toupper(c);
  list = "[" + Booking(Uuid(1), 100, 200, "1") + "," + Booking(upper, 50, 60, "2") + "," +
         Booking(Uuid(2), 100, 300, "3", upperRes.c_str()) + "," + Booking(Uuid(3), 300, 300) + "," +
         Booking(Uuid(4), 10, 20, "1", "cccccccc-0000-4000-8000-000000000001") + ",7," +
         "{\"id\":\"" + Uuid(5) + "\",\"resource\":\"" + kRes + "\",\"start\":\"150\",\"end\":\"160\"}," +
         "{\"id\":\" " + Uuid(6) + "\\t\",\"resource\":\"" + kRes + "\",\"start\":\"15a\",\"end\":160}]";
  ASSERT_EQ(0, Parse(list, &out));
  ASSERT_EQ(3u, out.count);
  EXPECT_EQ(Uuid(1), out.items[0].id);
  EXPECT_EQ(1, out.items[0].heat);
  EXPECT_EQ(Uuid(2), out.items[1].id);
  EXPECT_EQ(lowerRes, out.items[1].resource);
  EXPECT_EQ(Uuid(5), out.items[2].id);
  EXPECT_EQ(150000u, out.items[2].start);
  EXPECT_EQ(0, out.items[2].heat);
  EXPECT_STREQ("", out.items[2].title);
  BVSProtocol_BookingList_Dispose(&out);

  EXPECT_EQ(0, Parse("[]", &out));
  EXPECT_EQ(nullptr, out.items);
  EXPECT_EQ(-2, Parse("5", &out));
  EXPECT_EQ(0, BVSProtocol_ParseBookings(nullptr, nullptr, 0, &out));
  EXPECT_EQ(-1, BVSProtocol_ParseBookings(nullptr, nullptr, 1, &out));
  json_t* arr = json_array();
  EXPECT_EQ(-2, BVSProtocol_ParseBookings(arr, nullptr, 0, &out));
  json_decref(arr);
}

TEST(BVSProtocol, HeatRoundsHalfAwayAndClamps) {
  struct Case {
    const char* heat;
    int expect;
    const char* message;  // or nullptr for none
  } cases[] = {
      {"2.5", 3, nullptr},
      {"-2.5", -3, nullptr},
      {"999.5", 1000, nullptr},
      {"999.6", 1000, "heat out of range, clamped to 1000"},
      {"-1000.6", -1000, "heat out of range, clamped to -1000"},
      {"5000", 1000, "heat out of range, clamped to 1000"},
      {"\"3\"", 0, "heat missing or not a number, using 0"},
      {"-7", -7, "unknown heat code -7, controlled as 0"},
      {"2.4", 2, nullptr},
  };
  for (const Case& c : cases) {
    VoviLogCapture log;
    BVSBookingList out;
    ASSERT_EQ(0, Parse("[" + Booking(Uuid(1), 1, 2, c.heat) + "]", &out)) << c.heat;
    ASSERT_EQ(1u, out.count);
    EXPECT_EQ(c.expect, out.items[0].heat) << c.heat;
    if (c.message != nullptr)
      EXPECT_EQ(1, log.Count(c.message)) << c.heat;
    else
      EXPECT_EQ(0, log.Count("heat")) << c.heat;
    BVSProtocol_BookingList_Dispose(&out);
  }
  EXPECT_EQ(0, BVSProtocol_ControlHeat(-4));
  EXPECT_EQ(-3, BVSProtocol_ControlHeat(-3));
}

TEST(BVSProtocol, EpochAndUuidReaders) {
  struct Case {
    const char* json;
    int result;
  } cases[] = {{"5", 0},           {"-1", -2},   {"\"\"", -3}, {"\"123456789012\"", -3}, {"\"12a\"", -4},
               {"1.0", -5},        {"null", -5}, {"32503680001", -6},  {"\"32503680000\"", 0}};
  for (const Case& c : cases) {
    json_t* v = json_loads(c.json, JSON_DECODE_ANY, nullptr);
    uint64_t out = 0;
    EXPECT_EQ(c.result, BVSProtocol_ReadEpochS(v, &out)) << c.json;
    json_decref(v);
  }
  EXPECT_EQ(-1, BVSProtocol_ReadEpochS(nullptr, nullptr));
  char out[37];
  json_t* v = json_string(" \taaaaaaaa-0000-4000-8000-00000000000A ");
  EXPECT_EQ(0, BVSProtocol_CopyUUID(v, out));
  EXPECT_STREQ("aaaaaaaa-0000-4000-8000-00000000000A", out);
  json_decref(v);
  v = json_string("aaaaaaaa-0000-4000-8000-00000000000G");
  EXPECT_EQ(-3, BVSProtocol_CopyUUID(v, out));
  json_decref(v);
  char* cut = BVSProtocol_StrdupBounded("ab\xC3\xA9", 3);
  EXPECT_STREQ("ab", cut);
  wFree(cut);
}

TEST(BVSProtocol, FetchFromAnchorsFollowLocalTime) {
  ZoneGuard zone("Europe/Stockholm");
  VoviLogCapture log;
  uint64_t start = 0;
  const uint64_t instant = 1736931600123ull;  // 2025-01-15 10:00 local, a Wednesday
  EXPECT_EQ(0, BVSProtocol_ParseFetchFrom("day", instant, &start));
  EXPECT_EQ(1736895600000ull, start);
  // 2025-01-19 is a Sunday: its week began on Monday the 13th.
  const uint64_t sunday = LocalMs(2025, 1, 19, 15, 30);
  struct Case {
    const char* text;
    uint64_t at;
    int result;
    uint64_t expect;
  } cases[] = {
      {"week", sunday, 0, LocalMs(2025, 1, 13, 0, 0)},
      {"week-1w", sunday, 0, LocalMs(2025, 1, 6, 0, 0)},
      {"now+5d", sunday, 0, sunday},
      {"now-12h", sunday, 0, sunday - 12 * 3600000ull},
      {"month", sunday, 0, LocalMs(2025, 1, 1, 0, 0)},
      {"month+3d", sunday, 0, LocalMs(2025, 1, 4, 0, 0)},
      {"day+999999d", sunday, -1, LocalMs(2025, 1, 19, 0, 0)},
      {"day+1", sunday, -1, LocalMs(2025, 1, 19, 0, 0)},
      {"days", sunday, -1, LocalMs(2025, 1, 19, 0, 0)},
      {"", sunday, -1, LocalMs(2025, 1, 19, 0, 0)},
      {"day-1d", LocalMs(2025, 3, 31, 10, 0), 0, UtcMs(2025, 3, 29, 23, 0)},
      {"day-24h", LocalMs(2025, 3, 31, 10, 0), 0, UtcMs(2025, 3, 29, 22, 0)},
      {"now-99999w", 5000, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, BVSProtocol_ParseFetchFrom(c.text, c.at, &start)) << c.text;
    EXPECT_EQ(c.expect, start) << c.text;
  }
  EXPECT_EQ(1, log.Count("fetchFrom \"day+999999d\" is invalid, using \"day\""));
  EXPECT_EQ(-1, BVSProtocol_ParseFetchFrom(nullptr, sunday, &start));
  EXPECT_EQ(1, log.Count("fetchFrom \"(null)\" is invalid"));
  EXPECT_EQ(-2, BVSProtocol_ParseFetchFrom("day", sunday, nullptr));
}

class BVSLegacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(nullptr, getcwd(buf, sizeof(buf)));
    old_ = buf;
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    ASSERT_EQ(0, RunCommand("mkdir -p bvs/" + id_));
  }
  void TearDown() override { EXPECT_EQ(0, chdir(old_.c_str())); }
  void Put(const std::string& name, const std::string& text) { ASSERT_TRUE(WriteFile("bvs/" + id_ + "/" + name, text)); }
  void Schedule() {
    Put("schedule.json", "{\"version\":1,\"id\":\"" + id_ + "\",\"customer\":\"" + customer_ +
                             "\",\"resources\":[\"" + kRes + "\",\"" + kRes2 + "\"],\"daysAhead\":14}");
  }
  TempDir dir_;
  std::string old_;
  std::string id_ = "CCCCCCCC-1111-4222-8333-444444444444";
  std::string customer_ = "dddddddd-1111-4222-8333-444444444444";
};

TEST_F(BVSLegacyTest, AScheduleReadsWithoutValidBookings) {
  VoviLogCapture log;
  BVSLegacySchedule* s = nullptr;
  EXPECT_EQ(-3, BVSSchedule_Read(id_.c_str(), &s)) << "no schedule.json";
  Put("schedule.json", "{\"version\":2}");
  EXPECT_EQ(-3, BVSSchedule_Read(id_.c_str(), &s));
  EXPECT_EQ(1, log.Count("not a version 1 file, ignored"));
  Put("schedule.json", "{\"version\":1,\"id\":\"" + id_ + "\",\"customer\":\"\",\"resources\":[],\"daysAhead\":0}");
  EXPECT_EQ(-3, BVSSchedule_Read(id_.c_str(), &s));
  EXPECT_EQ(1, log.Count("/schedule.json is invalid, ignored"));
  Schedule();
  Put("bookings.json", "{\"version\":1,\"synced\":5,\"from\":1,\"list\":[]}");
  ASSERT_EQ(0, BVSSchedule_Read(id_.c_str(), &s));
  EXPECT_EQ(1, BVSSchedule_IsSyncable(s));
  EXPECT_EQ(0, s->bookingsValid);
  EXPECT_EQ(14, s->daysAhead);
  EXPECT_EQ(1, log.Count("/bookings.json is invalid, ignored"));
  BVSSchedule_Dispose(s);
  EXPECT_EQ(-1, BVSSchedule_Read("nope", &s));
}

TEST_F(BVSLegacyTest, BookingsAndNamesAreTakenWithTheirChecks) {
  VoviLogCapture log;
  Schedule();
  std::string upperRes = kRes;
  for (char& c : upperRes) c = (char)toupper(c);
  Put("bookings.json",
      "{\"version\":1,\"synced\":1700000000000,\"from\":1690000000000,\"to\":1700000000000,\"list\":["
      "{\"id\":\"" + Uuid(1) + "\",\"resource\":\"" + upperRes + "\",\"start\":2000,\"end\":3000,\"heat\":5000,"
      "\"title\":\"Late\",\"created\":7},"
      "{\"id\":\"" + Uuid(2) + "\",\"resource\":\"" + kRes2 + "\",\"start\":1000,\"end\":1500,\"heat\":2.5},"
      "{\"id\":\"" + Uuid(3) + "\",\"resource\":\"" + kRes2 + "\",\"start\":1000,\"end\":900},"
      "{\"id\":\"" + Uuid(4) + "\",\"resource\":\"" + Uuid(9) + "\",\"start\":1,\"end\":2}]}");
  Put("customer.json", "{\"version\":1,\"fetched\":99,\"customer\":{\"id\":\"" + customer_ +
                           "\",\"name\":\"Acme\"},\"resources\":[{\"id\":\"" + std::string(kRes2) +
                           "\",\"name\":\"Gym\"},{\"id\":\"x\",\"name\":\"bad\"}]}");
  BVSLegacySchedule* s = nullptr;
  ASSERT_EQ(0, BVSSchedule_Read(id_.c_str(), &s));
  ASSERT_EQ(1, s->bookingsValid);
  ASSERT_EQ(2u, s->bookings.count);
  EXPECT_EQ(Uuid(2), s->bookings.items[0].id);
  EXPECT_EQ(0, s->bookings.items[0].heat) << "a non-integer legacy heat is 0";
  EXPECT_EQ(1000, s->bookings.items[1].heat);
  EXPECT_STREQ(kRes, s->bookings.items[1].resource) << "written as the schedule has it";
  EXPECT_EQ(7u, s->bookings.items[1].created);
  EXPECT_EQ(1, log.Count(id_ + ": 2 stored bookings dropped by validation"));
  EXPECT_EQ(1700000000000ull, s->synced);
  EXPECT_STREQ("Acme", s->customerName);
  EXPECT_STREQ("", BVSSchedule_ResourceName(s, kRes));
  EXPECT_STREQ("Gym", BVSSchedule_ResourceName(s, kRes2));
  EXPECT_EQ(99u, s->fetched);
  BVSSchedule_Dispose(s);

  Put("customer.json", "{\"version\":1,\"fetched\":99,\"customer\":{\"id\":\"" + Uuid(7) + "\"},\"resources\":[]}");
  ASSERT_EQ(0, BVSSchedule_Read(id_.c_str(), &s));
  EXPECT_STREQ("", s->customerName);
  EXPECT_EQ(1, log.Count("customer.json is invalid or for another customer, ignored"));
  BVSSchedule_Dispose(s);
}

TEST(BVSProtocol, ResourcesTextRules) {
  struct Case {
    std::string text;
    int count;
    int skippedLog;
    int overLog;
  } cases[] = {
      {std::string(kRes) + ", " + kRes2 + ";\n" + kRes2, 2, 1, 0},
      {std::string(kRes) + " nonsense " + kRes, 1, 1, 0},
      {"", 0, 0, 0},
      {std::string(kRes) + "\t" + std::string(kRes).substr(0, 35) + "G", 1, 1, 0},
  };
  for (const Case& c : cases) {
    VoviLogCapture log;
    char out[BVSSCHEDULE_RESOURCES][37];
    EXPECT_EQ(c.count, BVSSchedule_ParseResources(c.text.c_str(), out)) << c.text;
    EXPECT_EQ(c.skippedLog, log.Count("invalid or duplicate entries skipped")) << c.text;
    EXPECT_EQ(c.overLog, log.Count("more than 16 resources")) << c.text;
  }
  std::string many;
  for (int i = 0; i < 18; i++) many += Uuid(i) + ",";
  VoviLogCapture log;
  char out[BVSSCHEDULE_RESOURCES][37];
  EXPECT_EQ(16, BVSSchedule_ParseResources(many.c_str(), out));
  EXPECT_EQ(1, log.Count("Resources: more than 16 resources, 2 skipped"));
  EXPECT_EQ(Uuid(15), out[15]);
}
