// Points of a device in the manager: values and their conversions, pulses on
// the monotonic clock, connections, the pull / transmit / client-update
// periods, settings from clients, and no heap use on the value paths.
#include "VirtualDevice/VirtualPoint.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>

#include <ctime>

#include "HeapCounter.h"
#include "Platform/Platform.h"
#include "TimeSeries/TimeSeries.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "VirtualDevice/VirtualManager.h"
#include "VirtualDeviceRig.h"

using namespace tuvotest;

namespace {

const char* kDev = "5b0c1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";
const char* kOther = "7c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";

ComValue V(const char* text) {
  ComValue v;
  ComValue_Clear(&v);
  EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
  return v;
}

std::string T(const ComValue& v) { return ComValue_ToString(&v); }

class PointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    model = rig.AddModel("MBS");
    ASSERT_NE(model, nullptr);
  }
  // A device of the test model with the points given as a JSON array text.
  VirtualDevice* Device(const char* id, const std::string& points) {
    std::string json = std::string("{\"id\":\"") + id + "\",\"data\":{\"points\":" + points + "}}";
    VirtualDevice* d = nullptr;
    EXPECT_EQ(0, rig.Create("MBS", json.c_str(), &d));
    return d;
  }
  VirtualPoint* Point(VirtualDevice* d, const char* name) {
    VirtualPoint* p = nullptr;
    EXPECT_EQ(0, VirtualDevice_GetPoint(d, name, &p)) << name;
    return p;
  }
  VirtualDeviceRig rig;
  TestModel* model = nullptr;
};

TEST_F(PointTest, ValuesOfferedToAPointFollowItsType) {
  VirtualDevice* d = Device(kDev,
                            "[{\"name\":\"D\",\"type\":11,\"value\":\"DOUBLE(1.5)\"},"
                            "{\"name\":\"Src\",\"direction\":1,\"type\":11},"
                            "{\"name\":\"C\",\"type\":11}]");
  ASSERT_NE(d, nullptr);
  VirtualPoint* c = Point(d, "C");
  ASSERT_EQ(0, VirtualPoint_Connect(c, (std::string(kDev) + ".Src").c_str()));
  c->dirty = 0;
  struct Case {
    const char* point;
    const char* offer;  // NULL: a NULL offer
    bool client;        // VirtualPoint_WriteValue
    int rc;
    const char* written;
    uint32_t dirty;
  } cases[] = {
      {"D", "UI8(5)", false, 0, "DOUBLE(5.0000)", 2},
      {"D", "STRING(x)", false, -1, "DOUBLE(5.0000)", 0},
      {"D", "DOUBLE(5.0)", false, 1, "DOUBLE(5.0000)", 0},  // the written value again
      {"D", NULL, false, -1, "DOUBLE(5.0000)", 0},
      {"D", "I16(-3)", true, 0, "DOUBLE(-3.0000)", 3},
      {"C", "DOUBLE(2.0)", false, 2, "DOUBLE(0.0000)", 0},  // a consumer with a connection
      {"C", "DOUBLE(2.0)", true, 2, "DOUBLE(0.0000)", 0},
  };
  for (const Case& k : cases) {
    VirtualPoint* p = Point(d, k.point);
    p->dirty = 0;
    ComValue offer = k.offer != NULL ? V(k.offer) : ComValue{};
    const ComValue* arg = k.offer != NULL ? &offer : NULL;
    int rc = k.client ? VirtualPoint_WriteValue(p, arg) : VirtualPoint_ReceivedValue(p, arg);
    EXPECT_EQ(k.rc, rc) << k.point << " " << (k.offer ? k.offer : "NULL");
    EXPECT_EQ(k.written, T(p->written)) << k.point << " " << (k.offer ? k.offer : "NULL");
    EXPECT_EQ(k.dirty, p->dirty) << k.point << " " << (k.offer ? k.offer : "NULL");
  }
}

TEST_F(PointTest, CreationTypeAndTheFirstCollect) {
  VirtualDevice* d = Device(kDev,
                            "[{\"name\":\"N\",\"value\":\"DOUBLE(3.0)\"},"
                            "{\"name\":\"W\",\"type\":\"11\",\"value\":\"UI8(3)\"},"
                            "{\"name\":\"S\",\"type\":12,\"value\":\"STRING(hi)\",\"direction\":1.9}]");
  ASSERT_NE(d, nullptr);
  // No "type": a NONE point whatever "value" says; a value of another type is zero.
  EXPECT_EQ("NONE()", T(Point(d, "N")->value));
  EXPECT_EQ("DOUBLE(0.0000)", T(Point(d, "W")->value));
  VirtualPoint* s = Point(d, "S");
  EXPECT_EQ(1u, s->direction);
  ComValue out;
  EXPECT_EQ(0, VirtualPoint_GetValue(s, &out));  // once after creation, though nothing was written
  EXPECT_EQ("STRING(hi)", T(out));
  EXPECT_EQ(1, VirtualPoint_GetValue(s, &out));
  EXPECT_EQ(1, VirtualPoint_SetValue(s, &out));
  ComValue next = V("STRING(ho)");
  EXPECT_EQ(0, VirtualPoint_SetValue(s, &next));
  EXPECT_EQ(1u, s->dirty);
  EXPECT_EQ(1, s->transmitPending);
  EXPECT_EQ(-1, VirtualPoint_SetValue(s, NULL));
}

// A stored direction or type beyond int is none the point can have, not the
// low 32 bits of the number (4294967297 would read as 1).
TEST_F(PointTest, ADirectionOrTypeBeyondIntIsNoneOfThem) {
  VirtualDevice* d = Device(kDev,
                            "[{\"name\":\"A\",\"type\":4294967307,\"direction\":4294967297},"
                            "{\"name\":\"B\",\"type\":\"4294967307\",\"direction\":\"4294967297\"},"
                            "{\"name\":\"C\",\"type\":1e300,\"direction\":-1e300},"
                            "{\"name\":\"D\",\"type\":11,\"direction\":1}]");
  ASSERT_NE(d, nullptr);
  for (const char* name : {"A", "B", "C"}) {
    EXPECT_EQ(0u, Point(d, name)->direction) << name;
    EXPECT_EQ(ComValue_Type_NONE, Point(d, name)->value.type) << name;
  }
  EXPECT_EQ(1u, Point(d, "D")->direction);
  EXPECT_EQ(11, Point(d, "D")->value.type);
}

TEST_F(PointTest, PulseTriggersOnARisingEdgeAndEndsAfter250msOfTheMonotonicClock) {
  VirtualDevice* d = Device(
      kDev, "[{\"name\":\"P\",\"type\":9,\"pulse\":\"BOOL(True)\",\"default\":\"BOOL(False)\",\"value\":\"BOOL(False)\"}]");
  ASSERT_NE(d, nullptr);
  VirtualPoint* p = Point(d, "P");
  ComValue on = V("BOOL(True)"), off = V("BOOL(False)"), out;
  VirtualPoint_GetValue(p, &out);
  EXPECT_EQ(1, VirtualPoint_ReceivedValue(p, &on));  // the last offer starts equal to the pulse value
  EXPECT_EQ(0u, p->pulseEnd);
  EXPECT_EQ(1, VirtualPoint_ReceivedValue(p, &off));
  EXPECT_EQ(0, VirtualPoint_ReceivedValue(p, &on));
  EXPECT_EQ(0u, p->dirty);
  rig.Step(1);
  ASSERT_EQ(0, VirtualPoint_GetValue(p, &out));
  EXPECT_EQ("BOOL(True)", T(out));
  rig.Step(248);
  EXPECT_EQ(1, VirtualPoint_GetValue(p, &out));
  EXPECT_EQ("BOOL(True)", T(out));
  // The wall clock did not move: only the monotonic clock ends the pulse.
  rig.Step(1);
  ASSERT_EQ(0, VirtualPoint_GetValue(p, &out));
  EXPECT_EQ("BOOL(False)", T(out));
  // A NULL offer always triggers, even right after another.
  EXPECT_EQ(0, VirtualPoint_ReceivedValue(p, NULL));
  EXPECT_EQ(0, VirtualPoint_ReceivedValue(p, NULL));
  rig.Step(1);
  ASSERT_EQ(0, VirtualPoint_GetValue(p, &out));
  EXPECT_EQ("BOOL(True)", T(out));
}

TEST_F(PointTest, SixteenConnectionsAndNoRepeats) {
  VirtualDevice* d = Device(kDev, "[{\"name\":\"A\",\"direction\":1,\"type\":7}]");
  VirtualPoint* p = Point(d, "A");
  EXPECT_EQ(0, VirtualPoint_IsConnected(p, NULL));
  for (int i = 0; i < 16; i++) {
    std::string dst = std::string(kOther) + ".P" + std::to_string(i);
    ASSERT_EQ(0, VirtualPoint_Connect(p, dst.c_str())) << i;
  }
  EXPECT_EQ(1, VirtualPoint_Connect(p, (std::string(kOther) + ".P3").c_str()));
  EXPECT_EQ(-1, VirtualPoint_Connect(p, (std::string(kOther) + ".P16").c_str()));
  EXPECT_EQ(4u, p->dirty);
  EXPECT_EQ(1, VirtualPoint_Disconnect(p, "nowhere"));
  ASSERT_EQ(0, VirtualPoint_Disconnect(p, (std::string(kOther) + ".P3").c_str()));
  EXPECT_EQ(0, VirtualPoint_IsConnected(p, (std::string(kOther) + ".P3").c_str()));
  EXPECT_EQ(0, VirtualPoint_Connect(p, (std::string(kOther) + ".P16").c_str()));
  EXPECT_EQ(p->destinations[3], std::string(kOther) + ".P16");  // the first free slot
  for (int i = 0; i < 16; i++) {
    if (p->destinations[i] == NULL) continue;
    VirtualPoint_Disconnect(p, std::string(p->destinations[i]).c_str());
  }
  EXPECT_EQ(0, p->connected);
}

TEST_F(PointTest, ValuePathsAndAnIdleStepUseNoHeap) {
  if (!HeapCounter::Available()) GTEST_SKIP() << "no allocation hooks in this build";
  VirtualDevice* d = Device(kDev,
                            "[{\"name\":\"D\",\"type\":11},{\"name\":\"Q\",\"direction\":1,\"type\":11},"
                            "{\"name\":\"P\",\"type\":9,\"pulse\":\"BOOL(True)\"}]");
  VirtualPoint* p = Point(d, "D");
  VirtualPoint* q = Point(d, "Q");
  VirtualPoint* pulse = Point(d, "P");
  VirtualPoint_Connect(q, (std::string(kDev) + ".D").c_str());
  rig.Step(1);
  rig.Step(VIRTUALPOINT_TRANSMIT_REPEAT_MS);  // everything due once, saved
  ComValue a = V("UI8(5)"), b = V("DOUBLE(7.0)"), out;
  HeapCounter::Start();
  VirtualPoint_ReceivedValue(p, &a);
  VirtualPoint_WriteValue(p, &b);
  VirtualPoint_GetValue(p, &out);
  VirtualPoint_SetValue(q, &b);
  VirtualPoint_ReceivedValue(pulse, NULL);
  VirtualPoint_PeekValue(p, &out);
  for (VirtualPoint* each : {p, q, pulse}) VirtualPoint_Work(each, rig.now + 1);
  size_t allocations = HeapCounter::Stop();
  EXPECT_EQ(0u, allocations);
}

TEST_F(PointTest, PullEverySecondTheLastDifferingConnectionWins) {
  VirtualDevice* d = Device(kDev,
                            "[{\"name\":\"A\",\"direction\":1,\"type\":7,\"value\":\"I32(1)\"},"
                            "{\"name\":\"B\",\"direction\":1,\"type\":7,\"value\":\"I32(2)\"},"
                            "{\"name\":\"C\",\"type\":7}]");
  VirtualPoint* c = Point(d, "C");
  ASSERT_EQ(0, VirtualPoint_Connect(c, (std::string(kDev) + ".A").c_str()));
  ASSERT_EQ(0, VirtualPoint_Connect(c, (std::string(kDev) + ".B").c_str()));
  rig.Step(0);  // the first step only sets the pull time
  EXPECT_EQ("I32(0)", T(c->written));
  rig.Step(999);
  EXPECT_EQ("I32(0)", T(c->written));
  rig.Step(1);
  EXPECT_EQ("I32(2)", T(c->written));
  EXPECT_EQ(2u, c->dirty);
  ComValue three = V("I32(3)");
  VirtualPoint_SetValue(Point(d, "B"), &three);
  rig.Step(500);
  EXPECT_EQ("I32(2)", T(c->written));
  rig.Step(500);
  EXPECT_EQ("I32(3)", T(c->written));
}

TEST_F(PointTest, TransmitAfterAChangeAndEveryTwoSecondsPulsesOnlyAfterAChange) {
  VirtualDevice* d = Device(kDev,
                            "[{\"name\":\"P\",\"direction\":1,\"type\":7},"
                            "{\"name\":\"Q\",\"type\":7},"
                            "{\"name\":\"U\",\"direction\":1,\"type\":7,\"pulse\":\"I32(1)\"},"
                            "{\"name\":\"R\",\"type\":7}]");
  VirtualPoint* p = Point(d, "P");
  VirtualPoint* q = Point(d, "Q");
  VirtualPoint* u = Point(d, "U");
  VirtualPoint* r = Point(d, "R");
  ASSERT_EQ(0, VirtualPoint_Connect(p, (std::string(kDev) + ".Q").c_str()));
  ASSERT_EQ(0, VirtualPoint_Connect(u, (std::string(kDev) + ".R").c_str()));
  ComValue zero = V("I32(0)"), four = V("I32(4)"), five = V("I32(5)"), seven = V("I32(7)"), nine = V("I32(9)");
  ASSERT_EQ(0, VirtualPoint_SetValue(u, &nine));
  rig.Step(VIRTUALPOINT_TRANSMIT_REPEAT_MS);  // both go out once
  EXPECT_EQ("I32(9)", T(r->written));
  VirtualPoint_ReceivedValue(r, &zero);
  ASSERT_EQ(0, VirtualPoint_SetValue(p, &five));
  ASSERT_EQ(0, VirtualPoint_SetValue(u, &four));
  rig.Step(49);
  EXPECT_EQ("I32(0)", T(q->written));
  EXPECT_EQ("I32(0)", T(r->written));
  rig.Step(1);
  EXPECT_EQ("I32(5)", T(q->written));
  EXPECT_EQ("I32(4)", T(r->written));
  // Unchanged values: the plain point repeats every 2000 ms, the pulse point does not.
  VirtualPoint_ReceivedValue(q, &seven);
  VirtualPoint_ReceivedValue(r, &zero);
  rig.Step(1999);
  EXPECT_EQ("I32(7)", T(q->written));
  rig.Step(1);
  EXPECT_EQ("I32(5)", T(q->written));
  EXPECT_EQ("I32(0)", T(r->written));
  rig.Step(4000);
  EXPECT_EQ("I32(0)", T(r->written));
}

TEST_F(PointTest, ClientUpdatesFollowTheHeartbeat) {
  VirtualDevice* d = Device(kDev, "[{\"name\":\"P\",\"direction\":1,\"type\":7}]");
  VirtualPoint* p = Point(d, "P");
  auto pushes = [&](uint64_t span, uint64_t step, bool changing, bool heartbeat) {
    int n = 0;
    for (uint64_t t = 0; t < span; t += step) {
      if (heartbeat) g_VirtualManager->heartbeat = rig.now;
      if (changing) {
        ComValue v;
        ComValue_SetInt32(&v, (int32_t)(rig.now % 100000));
        VirtualPoint_SetValue(p, &v);
      }
      uint64_t before = p->lastClientUpdate;
      rig.Step(step);
      if (p->lastClientUpdate != before) n++;
    }
    return n;
  };
  g_VirtualManager->heartbeat = rig.now;
  pushes(1000, 100, false, true);                // settle onto the grid
  EXPECT_EQ(10, pushes(10000, 100, true, true));  // changed every 100 ms: once a second
  EXPECT_EQ(3, pushes(12000, 100, false, true));  // unchanged: every 4 s
  g_VirtualManager->heartbeat = 0;
  pushes(600000, 10000, false, false);
  EXPECT_EQ(2, pushes(1200000, 10000, true, false));  // without a heartbeat: every 600 s
}

TEST_F(PointTest, SettingsFromClientsKeepTheAclUnlessAVerifiedOwnerSendsThem) {
  VirtualDevice* d = Device(kDev, "[{\"name\":\"P\",\"type\":7}]");
  VirtualPoint* p = Point(d, "P");
  const char* acl = "0a1b2c3d-0000-4000-8000-00000000abcd#LRWCD;";
  ASSERT_EQ(0, VirtualPoint_SetRightsString(p, acl));
  json_t* s = json_pack("{s:s, s:i}", "rights", "", "limit", 4);
  EXPECT_EQ(0, VirtualPoint_SetSettingsProtected(p, s, 0));
  EXPECT_EQ(std::string("{\"limit\":4,\"rights\":\"") + acl + "\"}", rig.Compact(p->settings));
  EXPECT_EQ(5u, p->dirty);
  json_decref(s);
  s = json_pack("{s:i}", "limit", 5);
  EXPECT_EQ(0, VirtualPoint_SetSettingsProtected(p, s, 1));  // a verified owner without "rights" drops it
  EXPECT_EQ("{\"limit\":5}", rig.Compact(p->settings));
  json_decref(s);
  s = json_pack("{s:i}", "rights", 3);
  EXPECT_EQ(-4, VirtualPoint_SetSettingsProtected(p, s, 1));
  EXPECT_EQ("{\"limit\":5}", rig.Compact(p->settings));
  json_decref(s);
  s = json_array();
  EXPECT_EQ(-2, VirtualPoint_SetSettingsProtected(p, s, 1));
  json_decref(s);
}

// The wall clock moves with the test clock (the series sample on wall-clock
// boundaries); the machine's own time comes back at the end.
class LoggingTest : public PointTest {
 protected:
  void SetUp() override {
    PointTest::SetUp();
    Platform_SetRealtimeMS(kWall0);
    mono0_ = rig.now;
  }
  void TearDown() override {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    Platform_SetRealtimeMS((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
  }
  void Advance(uint64_t ms) {
    rig.now += ms;
    Platform_SetRealtimeMS(kWall0 + (rig.now - mono0_));
    VirtualManager_Work(rig.now);
  }
  static constexpr uint64_t kMinute0 = 1767225600000ull;  // 2026-01-01 00:00 UTC
  static constexpr uint64_t kWall0 = kMinute0 + 5000;
  uint64_t mono0_ = 0;
};

TEST_F(LoggingTest, APointLogsOneSamplePerBoundaryIntoItsOwnSeries) {
  const char* temp = "{\"name\":\"Temp\",\"direction\":1,\"type\":11,\"unit\":\"C\",\"logInterval\":60000}";
  VirtualDevice* d = Device(kDev, std::string("[") + temp + "]");
  ASSERT_NE(d, nullptr);
  VirtualPoint* p = Point(d, "Temp");
  ASSERT_EQ(1, p->loggingActive);
  const std::string id = "6df1eaeb-c3ea-f8a0-b633-209c03f9d790";  // MD5 of "cdb-<device>-Temp"
  EXPECT_EQ(id, p->logUuid.text);
  std::string md5;
  RunPython(std::string("import hashlib\nprint(hashlib.md5(b'cdb-") + kDev + "-Temp').hexdigest())", &md5);
  EXPECT_EQ(md5, "6df1eaebc3eaf8a0b633209c03f9d790\n");

  std::string header = rig.Text("TS/" + id + ".ts").substr(0, 68);
  ASSERT_EQ(68u, header.size());
  EXPECT_EQ(3, header[0]);
  for (int i = 0; i < 16; i++) EXPECT_EQ((char)p->logUuid.data[i], header[1 + i]) << i;
  EXPECT_EQ(std::string("\0\0\0\0\0\0\xea\x60", 8), header.substr(33, 8));
  EXPECT_EQ(0x0b, header[57]);
  EXPECT_EQ(std::string("C\0\0\0\0\0\0\0", 8), header.substr(58, 8));
  json_t* meta = rig.Load("TS/" + id + ".json");
  EXPECT_STREQ("Temp", json_string_value(json_object_get(meta, "name")));
  EXPECT_EQ(std::string("VirtualPoint log ") + kDev + ".Temp", json_string_value(json_object_get(meta, "description")));
  json_decref(meta);
  json_t* data = VirtualPoint_GetData(p);
  EXPECT_STREQ(id.c_str(), json_string_value(json_object_get(data, "logUUID")));
  json_decref(data);

  // A new value every second for five minutes: one sample at each minute, the value of that moment.
  Advance(0);
  for (int s = 1; s <= 300; s++) {
    ComValue v;
    ComValue_SetDouble(&v, s, 1);
    VirtualPoint_SetValue(p, &v);
    Advance(1000);
  }
  EXPECT_EQ(5, p->series->writeCounter);
  for (int minute = 0; minute <= 5; minute++) {
    uint64_t t = kMinute0 + (uint64_t)minute * 60000;
    ComValue out;
    int rc = TimeSeries_GetValue(p->series, &t, &out, 0);
    if (minute == 0) {
      EXPECT_NE(0, rc);  // nothing before the first boundary
      continue;
    }
    ASSERT_EQ(0, rc) << minute;
    EXPECT_EQ(60.0 * minute - 5, ComValue_ToDouble(&out)) << minute;
  }

  // A second "Temp" of the same device cannot take the series and logs nothing.
  ASSERT_EQ(0, VirtualDevice_CreatePoint(d, json_loads(temp, 0, nullptr), nullptr));
  VirtualPoint* twin = (VirtualPoint*)d->points.last->item;
  EXPECT_EQ(0, twin->loggingActive);
  EXPECT_EQ(1, rig.LogCount("VirtualPoint: TimeSeriesRegistry_Acquire failed: -1"));

  // Disposing the device gives the writer role back; the next one reuses the series as it is.
  ASSERT_EQ(0, VirtualManager_DestroyDevice(&d, 0));
  EXPECT_EQ(0, TimeSeriesRegistry_HasWriter(id.c_str()));
  d = Device(kDev, "[{\"name\":\"Temp\",\"direction\":1,\"type\":11,\"unit\":\"F\",\"logInterval\":60000}]");
  ASSERT_NE(d, nullptr);
  p = Point(d, "Temp");
  ASSERT_EQ(1, p->loggingActive);
  EXPECT_EQ(1, TimeSeriesRegistry_HasWriter(id.c_str()));
  uint64_t t = kMinute0 + 60000;
  ComValue out;
  EXPECT_EQ(0, TimeSeries_GetValue(p->series, &t, &out, 0));
  EXPECT_EQ(std::string("C\0\0\0\0\0\0\0", 8), rig.Text("TS/" + id + ".ts").substr(58, 8));
}

// Long names that differ only past where a fixed buffer once cut them each
// log into a series of their own.
TEST_F(LoggingTest, LongNamesThatShareAPrefixLogIntoTheirOwnSeries) {
  const std::string stem(500, 'n');
  auto point = [&](const char* tail) {
    return "{\"name\":\"" + stem + tail + "\",\"direction\":1,\"type\":11,\"logInterval\":60000}";
  };
  VirtualDevice* d = Device(kDev, "[" + point("A") + "," + point("B") + "]");
  ASSERT_NE(d, nullptr);
  VirtualPoint* a = Point(d, (stem + "A").c_str());
  VirtualPoint* b = Point(d, (stem + "B").c_str());
  ASSERT_TRUE(a != nullptr && b != nullptr);
  EXPECT_EQ(1, a->loggingActive);
  EXPECT_EQ(1, b->loggingActive);
  EXPECT_STRNE(a->logUuid.text, b->logUuid.text);
  std::string md5;
  RunPython("import hashlib\nprint(hashlib.md5(b'cdb-" + std::string(kDev) + "-" + stem + "B').hexdigest())", &md5);
  std::string expected = b->logUuid.text;
  expected.erase(std::remove(expected.begin(), expected.end(), '-'), expected.end());
  EXPECT_EQ(expected + "\n", md5);
}

TEST_F(PointTest, DescriptorKeysInOrder) {
  VirtualDevice* d = Device(kDev,
                            "[{\"name\":\"T\",\"direction\":1,\"type\":10,\"value\":\"FLOAT(21.5)\",\"unit\":\"C\","
                            "\"mcp\":true,\"pulse\":\"NOPE\"}]");
  VirtualPoint* p = Point(d, "T");
  VirtualPoint_Connect(p, (std::string(kOther) + ".X").c_str());
  json_t* data = VirtualPoint_GetData(p);
  char* text = json_dumps(data, JSON_COMPACT);
  EXPECT_EQ(std::string("{\"name\":\"T\",\"direction\":1,\"type\":10,\"isPulse\":false,\"value\":\"FLOAT(21.50)\","
                        "\"unit\":\"C\",\"description\":\"\",\"mcp\":true,\"settings\":{},\"connections\":[\"") +
                kOther + ".X\"],\"logUUID\":null}",
            text);
  free(text);
  json_decref(data);
}

}  // namespace
