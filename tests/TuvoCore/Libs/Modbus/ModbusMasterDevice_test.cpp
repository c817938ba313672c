// Master devices of the model "MBS" with the stand-in daemon: subscriptions as
// the points ask, values into points, writes to the unit (retried while
// refused), re-subscription after a restart, destroy, commits; and a real
// libmodbus TCP server as the equipment.
#include "Modbus/ModbusMasterDevice.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Modbus/ModbusMaster.h"
#include "ModbusRig.h"
#include "ProcessTestSupport.h"

using namespace tuvotest;

namespace {

const char* kDev = "0b8f6a52-3c1d-4e7f-9a2b-6c5d4e3f2a10";

std::string Device(const std::string& id, const std::string& data) {
  return "{\"id\":\"" + id + "\",\"name\":\"Meter " + id.substr(0, 4) + "\",\"model\":\"MBS\",\"data\":" + data + "}";
}

// A point definition: direction, type code, combine, registers "fc:addr,...".
std::string Point(const std::string& name, int direction, int type, const std::string& combine,
                  const std::vector<std::pair<int, int>>& regs, int poll = 200, const std::string& extra = "") {
  std::string r = "[";
  for (size_t i = 0; i < regs.size(); i++)
    r += (i ? "," : "") + std::string("{\"function\":") + std::to_string(regs[i].first) +
         ",\"address\":" + std::to_string(regs[i].second) + "}";
  r += "]";
  return "{\"name\":\"" + name + "\",\"direction\":" + std::to_string(direction) + ",\"type\":" +
         std::to_string(type) + ",\"combine\":\"" + combine + "\",\"registers\":" + r +
         ",\"poll_interval\":" + std::to_string(poll) + extra + "}";
}

class ModbusMasterDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.ok());
    BecomeSubreaper();
    ASSERT_EQ(0, ModbusMasterRegistry_InitializeGlobal(ModbusStandInPath().c_str()));
    ASSERT_EQ(0, MBS_Register());
  }
  void TearDown() override {
    for (LinkedListNode* n = g_VirtualManager->devices.first; n != nullptr; n = n->next)
      MBS_Destroy(nullptr, static_cast<VirtualDevice*>(n->item)->id.text);
    ModbusMasterRegistry_DisposeGlobal();
  }
  VirtualDevice* Make(const std::string& data, const std::string& id = kDev) {
    VirtualDevice* d = nullptr;
    EXPECT_EQ(0, rig.vd.Create("MBS", Device(id, data).c_str(), &d));
    return d;
  }
  static ModbusMasterDevice* Of(VirtualDevice* d) { return static_cast<ModbusMasterDevice*>(d->handle); }
  static VirtualPoint* P(VirtualDevice* d, const char* name) {
    VirtualPoint* p = nullptr;
    VirtualDevice_GetPoint(d, name, &p);
    return p;
  }
  bool Ready(VirtualDevice* d) {
    return rig.Pump([&] { return ModbusMaster_IsReady(Of(d)->master) == 1; });
  }
  bool Received(const std::string& hex, size_t times = 1) {
    return WaitUntil([&] { return rig.StandInCount("rx " + hex + "\n") >= times; }, 5000);
  }
  ModbusRig rig;
};

// Numbers as a stored device file may hold them, beside each integer field's range.
const char* const kStoredNumbers[] = {"2147483647", "2147483648", "3000000000", "4294967295",
                                      "4294967296", "-1",         "1e300",      "0.5"};

// The number a text stands for when it is an integer literal within [lo, hi].
bool FitsField(const std::string& text, int64_t lo, int64_t hi, int64_t* value) {
  if (text.find_first_of(".e") != std::string::npos) return false;
  long long v = std::stoll(text);
  *value = v;
  return v >= lo && v <= hi;
}

// The text of "data" with one number put under key: at the device ("data"),
// at its point ("point", a point without "registers") or at the point's
// register ("register").
std::string StoredData(const std::string& where, const std::string& key, const std::string& number) {
  std::string device = where == "data" ? ",\"" + key + "\":" + number : "";
  std::string point = where == "point" ? ",\"" + key + "\":" + number : "";
  std::string reg = where == "register" ? ",\"" + key + "\":" + number : "";
  std::string bus = key == "tcp_port" ? "\"tcp_host\":\"127.0.0.1\"" : "\"port\":\"/dev/ttyStored\"";
  std::string registers = where == "point" && key != "poll_interval" ? "" : ",\"registers\":[{\"function\":4" + reg + "}]";
  return "{\"type\":\"master\"," + bus + device + ",\"points\":[{\"name\":\"p\",\"direction\":1,\"type\":3" +
         registers + point + "}]}";
}

TEST_F(ModbusMasterDeviceTest, StoredNumbersAreReadIntoTheirFieldOrTheDeviceIsRefused) {
  struct Field {
    const char* where;
    const char* key;
    int64_t lo, hi;
    int64_t (*got)(const ModbusMasterDevice*);
  } fields[] = {
      {"data", "slave_id", 0, 255, [](const ModbusMasterDevice* md) -> int64_t { return md->unitId; }},
      {"data", "tcp_port", 0, 65535, [](const ModbusMasterDevice* md) -> int64_t { return md->master->port; }},
      {"data", "baud", 0, INT32_MAX, [](const ModbusMasterDevice* md) -> int64_t { return md->master->baud; }},
      {"data", "data_bits", 0, 999, [](const ModbusMasterDevice* md) -> int64_t { return md->master->dataBits; }},
      {"data", "stop_bits", 0, 999, [](const ModbusMasterDevice* md) -> int64_t { return md->master->stopBits; }},
      {"point", "poll_interval", 0, UINT32_MAX,
       [](const ModbusMasterDevice* md) -> int64_t { return md->points[0].pollInterval; }},
      {"point", "modbus_function", 0, 255,
       [](const ModbusMasterDevice* md) -> int64_t { return md->points[0].registers[0].function; }},
      {"point", "modbus_address", 0, 65535,
       [](const ModbusMasterDevice* md) -> int64_t { return md->points[0].registers[0].address; }},
      {"register", "function", 0, 255,
       [](const ModbusMasterDevice* md) -> int64_t { return md->points[0].registers[0].function; }},
      {"register", "address", 0, 65535,
       [](const ModbusMasterDevice* md) -> int64_t { return md->points[0].registers[0].address; }},
  };
  const std::string file = std::string("virtual/") + kDev + ".MBS";
  for (const Field& f : fields) {
    for (const char* number : kStoredNumbers) {
      SCOPED_TRACE(std::string(f.key) + " = " + number);
      const std::string stored = Device(kDev, StoredData(f.where, f.key, number));
      ASSERT_TRUE(WriteFile(rig.vd.Path(file), stored));
      int rc = VirtualManager_LoadDevice(MBS_Model(), kDev);
      VirtualDevice* d = nullptr;
      VirtualManager_GetDeviceByID(kDev, &d);
      int64_t want = 0;
      if (FitsField(number, f.lo, f.hi, &want)) {
        ASSERT_EQ(0, rc);
        ASSERT_NE(nullptr, d);
        ASSERT_NE(nullptr, Of(d));
        ASSERT_EQ(1, Of(d)->pointCount);
        EXPECT_EQ(want, f.got(Of(d)));
        EXPECT_EQ(0, MBS_Destroy(nullptr, kDev));
        EXPECT_EQ(0, VirtualManager_DestroyDevice(&d, 0));
      } else {
        EXPECT_NE(0, rc);
        EXPECT_EQ(nullptr, d);
        std::string line = std::string("'") + f.key + "' must be an integer from " + std::to_string(f.lo) + " to " +
                           std::to_string(f.hi) + ", not ";
        EXPECT_EQ(1, rig.vd.LogCount(line)) << line;
        EXPECT_EQ(1, rig.vd.LogCount("ModbusMasterDevice_Create: _Initialize failed: -2"));
        std::string kept;
        ASSERT_TRUE(ReadFile(rig.vd.Path(file), &kept));
        EXPECT_EQ(stored, kept);  // the refused file stays as it was
      }
      rig.vd.log.lines.clear();
      // A fresh registry: a master keeps the settings of the device that made it.
      ModbusMasterRegistry_DisposeGlobal();
      ASSERT_EQ(0, ModbusMasterRegistry_InitializeGlobal(ModbusStandInPath().c_str()));
    }
  }
  // The wording names where the number stands and what it was.
  ASSERT_TRUE(WriteFile(rig.vd.Path(file), Device(kDev, StoredData("point", "poll_interval", "4294967296"))));
  EXPECT_NE(0, VirtualManager_LoadDevice(MBS_Model(), kDev));
  EXPECT_EQ(1, rig.vd.LogCount("Point 'p': 'poll_interval' must be an integer from 0 to 4294967295, not 4294967296"));
  ASSERT_TRUE(WriteFile(rig.vd.Path(file), Device(kDev, StoredData("data", "slave_id", "1e300"))));
  EXPECT_NE(0, VirtualManager_LoadDevice(MBS_Model(), kDev));
  EXPECT_EQ(1, rig.vd.LogCount("ModbusMasterDevice: 'slave_id' must be an integer from 0 to 255, not 1.0000000000000001e+300"));
}

// "scale" and "offset" past the float range would make every value read
// through them infinite or NaN: the stored device is refused, its file kept.
TEST_F(ModbusMasterDeviceTest, AScaleOrOffsetPastTheFloatRangeRefusesTheDevice) {
  const std::string file = std::string("virtual/") + kDev + ".MBS";
  struct {
    const char* key;
    const char* number;
    float want;  // 0: refused
    const char* shown;
  } cases[] = {
      {"scale", "1e39", 0, "9.9999999999999994e+38"},   {"scale", "-1e39", 0, "-9.9999999999999994e+38"},
      {"offset", "1e300", 0, "1.0000000000000001e+300"}, {"offset", "-1e39", 0, "-9.9999999999999994e+38"},
      {"scale", "3.4e38", 3.4e38f, nullptr},             {"offset", "-3.4e38", -3.4e38f, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.number);
    const std::string stored = Device(kDev, StoredData("point", c.key, c.number));
    ASSERT_TRUE(WriteFile(rig.vd.Path(file), stored));
    int rc = VirtualManager_LoadDevice(MBS_Model(), kDev);
    VirtualDevice* d = nullptr;
    VirtualManager_GetDeviceByID(kDev, &d);
    if (c.shown != nullptr) {
      EXPECT_NE(0, rc);
      EXPECT_EQ(nullptr, d);
      EXPECT_EQ(1, rig.vd.LogCount(std::string("Point 'p': '") + c.key + "' must be within the float range, not " +
                                   c.shown));
      std::string kept;
      ASSERT_TRUE(ReadFile(rig.vd.Path(file), &kept));
      EXPECT_EQ(stored, kept);
    } else {
      ASSERT_EQ(0, rc);
      ASSERT_NE(nullptr, d);
      const ModbusPoint& mp = Of(d)->points[0];
      EXPECT_EQ(c.want, std::string(c.key) == "scale" ? mp.scale : mp.offset);
      EXPECT_EQ(0, MBS_Destroy(nullptr, kDev));
      EXPECT_EQ(0, VirtualManager_DestroyDevice(&d, 0));
    }
    rig.vd.log.lines.clear();
    ModbusMasterRegistry_DisposeGlobal();
    ASSERT_EQ(0, ModbusMasterRegistry_InitializeGlobal(ModbusStandInPath().c_str()));
  }
}

TEST_F(ModbusMasterDeviceTest, APollIntervalBeyondIntIsSubscribedAsStored) {
  VirtualDevice* d = Make("{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"tcp_port\":1503,\"points\":[{\"name\":\"slow\","
           "\"direction\":1,\"type\":3,\"modbus_address\":5,\"poll_interval\":3000000000}]}");
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(3000000000u, Of(d)->points[0].pollInterval);
  ASSERT_TRUE(Ready(d));
  ASSERT_TRUE(Received("01 00 0A 01 03 00 05 00 01 B2 D0 5E 00"));
}

TEST_F(ModbusMasterDeviceTest, SubscribesAsThePointsAskAgainAfterARestartAndUnsubscribesTheSame) {
  VirtualDevice* d = Make("{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"tcp_port\":1502,\"points\":[" +
                          Point("pair", 1, ComValue_Type_FLOAT, "float32_be", {{3, 100}, {3, 101}}) + "," +
                          Point("gap", 1, ComValue_Type_UI32, "uint32_be", {{3, 110}, {3, 112}}, 500) + "," +
                          Point("setpoint", 0, ComValue_Type_FLOAT, "raw16", {{3, 10}}) + "]}");
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(0, rig.vd.LogCount("Point 'gap' has non-contiguous or mixed-fc registers"));  // not yet: down
  ASSERT_TRUE(Ready(d));
  ASSERT_TRUE(Received("01 00 0A 01 03 00 64 00 02 00 00 00 C8"));
  ASSERT_TRUE(Received("01 00 0A 01 03 00 6E 00 01 00 00 01 F4"));
  ASSERT_TRUE(Received("01 00 0A 01 03 00 70 00 01 00 00 01 F4"));
  EXPECT_EQ(3u, rig.StandInLines("rx 01").size());  // the input point is never subscribed
  EXPECT_EQ(1, rig.vd.LogCount("Point 'gap' has non-contiguous or mixed-fc registers — falling back to per-register subscribe"));
  // The daemon dies: its successor gets every subscription again.
  pid_t pid = Of(d)->master->daemon.pid;
  kill(pid, SIGKILL);
  ASSERT_TRUE(rig.Pump([&] { return rig.StandInCount("rx 01 00 0A 01 03 00 64 00 02 00 00 00 C8\n") == 2; }, 20000, 500));
  ASSERT_TRUE(Received("01 00 0A 01 03 00 70 00 01 00 00 01 F4", 2));
  ASSERT_TRUE(rig.Pump([&] { return ModbusMaster_IsReady(Of(d)->master) == 1; }));
  ModbusMaster* master = Of(d)->master;
  EXPECT_EQ(0, MBS_Destroy(nullptr, kDev));
  EXPECT_EQ(nullptr, d->handle);
  EXPECT_EQ(0, master->slaveCount);
  EXPECT_EQ(3u, d->points.count);  // the points stay with the device
  ASSERT_TRUE(Received("02 00 06 01 03 00 64 00 02"));
  ASSERT_TRUE(Received("02 00 06 01 03 00 6E 00 01"));
  ASSERT_TRUE(Received("02 00 06 01 03 00 70 00 01"));
  EXPECT_EQ(3u, rig.StandInLines("rx 02").size());
  EXPECT_EQ(-1, MBS_Destroy(nullptr, "0b8f6a52-3c1d-4e7f-9a2b-000000000000"));
}

TEST_F(ModbusMasterDeviceTest, AMultiRegisterPointChangesOnceCompleteThenOnEither) {
  VirtualDevice* d = Make("{\"type\":\"master\",\"port\":\"/dev/ttyNone\",\"slave_id\":7,\"points\":[" +
                          Point("total", 1, ComValue_Type_UI32, "uint32_be", {{4, 100}, {4, 101}}) + "]}");
  ASSERT_NE(nullptr, d);
  ModbusMasterDevice* md = Of(d);
  EXPECT_EQ(7, md->unitId);
  VirtualPoint* p = P(d, "total");
  auto value = [&](const std::string& hex) {
    std::string b = HexBytes(hex);
    ModbusMasterDevice_OnValue(md, reinterpret_cast<const uint8_t*>(b.data()), (int)b.size());
  };
  value("07 04 00 64 00 01 00 01");  // only the high word
  EXPECT_EQ(0u, p->value.payload.ui32);
  EXPECT_EQ(1, md->online);
  value("07 03 00 65 00 01 00 05");  // another function: not this point's register
  EXPECT_EQ(0u, p->value.payload.ui32);
  value("07 04 00 65 00 01 00 02");
  EXPECT_EQ(65538u, p->value.payload.ui32);
  value("07 04 00 64 00 01 00 00");  // either register alone now recomputes
  EXPECT_EQ(2u, p->value.payload.ui32);
  value("07 04 00 64 00 02 00 03 00 04");
  EXPECT_EQ(196612u, p->value.payload.ui32);
  value("07 04 00 64 00 09 00 09");  // a count beyond the payload is cut to it
  EXPECT_EQ(589828u, p->value.payload.ui32);
  md->online = 0;
  value("07 04 00");  // too short: dropped
  EXPECT_EQ(0, md->online);
}

TEST_F(ModbusMasterDeviceTest, ARegisterMappedTwiceGoesToTheFirstSlotOnly) {
  VirtualDevice* d = Make("{\"type\":\"master\",\"port\":\"/dev/ttyNone\",\"points\":[" +
                          Point("first", 1, ComValue_Type_UI16, "raw16", {{3, 5}}) + "," +
                          Point("pair", 1, ComValue_Type_UI32, "uint32_le", {{3, 4}, {3, 5}}) + "," +
                          Point("second", 1, ComValue_Type_UI16, "raw16", {{3, 5}}) + "]}");
  ASSERT_NE(nullptr, d);
  std::string b = HexBytes("01 03 00 04 00 02 00 01 00 09");
  ModbusMasterDevice_OnValue(Of(d), reinterpret_cast<const uint8_t*>(b.data()), (int)b.size());
  EXPECT_EQ(9, P(d, "first")->value.payload.ui16);
  EXPECT_EQ(0u, P(d, "pair")->value.payload.ui32);  // its second register went to "first"
  EXPECT_EQ(0, P(d, "second")->value.payload.ui16);
}

TEST_F(ModbusMasterDeviceTest, MapsAtMostSixtyFourPoints) {
  std::string points;
  for (int i = 0; i < 65; i++)
    points += (i ? "," : "") + Point("p" + std::to_string(i), 1, ComValue_Type_UI16, "raw16", {{3, i}});
  VirtualDevice* d = Make("{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"points\":[" + points +
                          ",{\"combine\":\"raw16\"}]}");
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(64, Of(d)->pointCount);
  EXPECT_EQ(64u, d->points.count);
  EXPECT_EQ(nullptr, P(d, "p64"));
}

// A bad number beyond the 64 definitions that count does not refuse the
// device, and one taken in place of a repeated name is skipped, never cut.
TEST_F(ModbusMasterDeviceTest, NumbersBeyondTheSixtyFourCountedDefinitions) {
  std::string points = Point("p0", 1, ComValue_Type_UI16, "raw16", {{3, 0}}) + "," +
                       Point("p0", 1, ComValue_Type_UI16, "raw16", {{3, 1}});  // taken once
  for (int i = 2; i < 64; i++) points += "," + Point("p" + std::to_string(i), 1, ComValue_Type_UI16, "raw16", {{3, i}});
  points += "," + Point("late", 1, ComValue_Type_UI16, "raw16", {{3, 70000}}) + "," +
            Point("last", 1, ComValue_Type_UI16, "raw16", {{3, 9}});
  VirtualDevice* d = Make("{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"points\":[" + points + "]}");
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(64, Of(d)->pointCount);
  EXPECT_EQ(nullptr, P(d, "late"));
  EXPECT_EQ(1, rig.vd.LogCount("Point 'late': 'address' must be an integer from 0 to 65535, not 70000"));
  ASSERT_NE(nullptr, P(d, "last"));
  EXPECT_EQ(9, Of(d)->points[63].registers[0].address);
  EXPECT_EQ(64u, d->points.count);
}

TEST_F(ModbusMasterDeviceTest, WritesEveryInputOnceWhenConnectedThenWhatIsWritten) {
  VirtualDevice* d = Make("{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"tcp_port\":1502,\"points\":[" +
                          Point("setpoint", 0, ComValue_Type_FLOAT, "raw16", {{3, 10}}, 1000, ",\"scale\":0.1") + "," +
                          Point("relay", 0, ComValue_Type_BOOL, "raw16", {{1, 3}}) + "," +
                          Point("limit", 0, ComValue_Type_I32, "int32_be", {{3, 20}, {3, 21}}) + "]}");
  ASSERT_NE(nullptr, d);
  ModbusMasterDevice* md = Of(d);
  EXPECT_EQ(1, ModbusMasterDevice_Work(md));  // not connected: nothing to do, nothing sent
  ASSERT_TRUE(Ready(d));
  EXPECT_EQ(1, ModbusMasterDevice_Work(md));
  ASSERT_TRUE(Received("03 00 08 01 06 00 0A 00 01 00 00"));
  ASSERT_TRUE(Received("03 00 08 01 05 00 03 00 01 00 00"));
  ASSERT_TRUE(Received("03 00 08 01 06 00 14 00 01 00 00"));
  ASSERT_TRUE(Received("03 00 08 01 06 00 15 00 01 00 00"));
  EXPECT_EQ(1, ModbusMasterDevice_Work(md));  // unchanged: not again
  ComValue v;
  ComValue_SetFloat(&v, 25.0f, 1);
  ASSERT_EQ(0, VirtualPoint_WriteValue(P(d, "setpoint"), &v));
  ComValue on;
  ComValue_SetBool(&on, 1);
  ASSERT_EQ(0, VirtualPoint_WriteValue(P(d, "relay"), &on));
  ComValue limit;
  ComValue_SetInt32(&limit, 25);
  ASSERT_EQ(0, VirtualPoint_WriteValue(P(d, "limit"), &limit));
  EXPECT_EQ(1, ModbusMasterDevice_Work(md));
  ASSERT_TRUE(Received("03 00 08 01 06 00 0A 00 01 00 FA"));  // 25.0 / 0.1 = 250
  ASSERT_TRUE(Received("03 00 08 01 05 00 03 00 01 00 01"));
  ASSERT_TRUE(Received("03 00 08 01 06 00 14 00 01 00 00", 2));  // [0, 25], no scale
  ASSERT_TRUE(Received("03 00 08 01 06 00 15 00 01 00 19"));
  EXPECT_EQ(8u, rig.StandInLines("rx 03").size());
}

TEST_F(ModbusMasterDeviceTest, ARefusedWriteIsSentAgainEvenAfterThePointTransmitted) {
  VirtualDevice* d = Make("{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"tcp_port\":1502,\"points\":[" +
                          Point("setpoint", 0, ComValue_Type_UI16, "raw16", {{3, 10}}) + "]}");
  ASSERT_NE(nullptr, d);
  ModbusMasterDevice* md = Of(d);
  ASSERT_TRUE(Ready(d));
  EXPECT_EQ(1, ModbusMasterDevice_Work(md));  // the first value
  ASSERT_TRUE(Received("03 00 08 01 06 00 0A 00 01 00 00"));
  // The daemon goes away behind the link's back; the next write is refused.
  pid_t pid = md->master->daemon.pid;
  kill(pid, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return ProcState(pid) == 'Z'; }, 5000));
  ComValue v;
  ComValue_SetUInt16(&v, 77);
  ASSERT_EQ(0, VirtualPoint_WriteValue(P(d, "setpoint"), &v));
  EXPECT_EQ(0, ModbusMasterDevice_Work(md));
  EXPECT_EQ(1, rig.vd.LogCount("Write failed slave_id=1 addr=10: -2"));
  // The point's own transmission clears its transmit flag; the write still owes.
  VirtualPoint_Work(P(d, "setpoint"), VirtualDeviceRig::now + 5000);
  EXPECT_EQ(0, P(d, "setpoint")->transmitPending);
  ASSERT_TRUE(rig.Pump([&] { return ModbusMaster_IsReady(md->master) == 1; }, 20000, 500));
  EXPECT_EQ(1, ModbusMasterDevice_Work(md));
  ASSERT_TRUE(Received("03 00 08 01 06 00 0A 00 01 00 4D"));
}

// A unit that is away makes the daemon report an error at every poll: one
// line until a value arrives or the error changes, then one again.
TEST_F(ModbusMasterDeviceTest, TheDaemonsRepeatedErrorsAreLoggedOncePerEpisode) {
  VirtualDevice* d = Make("{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"tcp_port\":1502,\"points\":[" +
                          Point("temp", 1, ComValue_Type_UI16, "raw16", {{4, 10}}) + "]}");
  ASSERT_NE(nullptr, d);
  ModbusMasterDevice* md = Of(d);
  const uint8_t timeout[8] = {1, 4, 0, 10, 0, 0, 0, MODBUS_ERROR_TIMEOUT};
  const uint8_t other[8] = {1, 4, 0, 10, 0, 0, 0, 2};
  const uint8_t value[8] = {1, 4, 0, 10, 0, 1, 0, 42};
  for (int i = 0; i < 5; i++) ModbusMasterDevice_OnError(md, timeout, 8);
  EXPECT_EQ(1, rig.vd.LogCount("Error slave_id=1 fc=4 addr=10 code=145"));
  EXPECT_EQ(0, md->online);
  ModbusMasterDevice_OnError(md, other, 8);
  ModbusMasterDevice_OnError(md, other, 8);
  EXPECT_EQ(1, rig.vd.LogCount("Error slave_id=1 fc=4 addr=10 code=2"));
  ModbusMasterDevice_OnValue(md, value, 8);
  EXPECT_EQ(1, md->online);
  ModbusMasterDevice_OnError(md, timeout, 8);
  EXPECT_EQ(2, rig.vd.LogCount("Error slave_id=1 fc=4 addr=10 code=145"));
}

// A unit that answers one register and refuses another at every poll: the
// value of the sound register does not end the other's episode, and two
// refused registers do not log each other's errors again.
TEST_F(ModbusMasterDeviceTest, ARegistersRepeatedErrorIsLoggedOnceWhileOthersAnswer) {
  VirtualDevice* d = Make("{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"tcp_port\":1502,\"points\":[" +
                          Point("temp", 1, ComValue_Type_UI16, "raw16", {{4, 10}}) + "," +
                          Point("bad", 1, ComValue_Type_UI16, "raw16", {{4, 20}}) + "," +
                          Point("worse", 1, ComValue_Type_UI16, "raw16", {{4, 30}}) + "]}");
  ASSERT_NE(nullptr, d);
  ModbusMasterDevice* md = Of(d);
  const uint8_t value[8] = {1, 4, 0, 10, 0, 1, 0, 42};
  const uint8_t bad[8] = {1, 4, 0, 20, 0, 0, 0, 2};
  const uint8_t worse[8] = {1, 4, 0, 30, 0, 0, 0, 3};
  for (int i = 0; i < 5; i++) {
    ModbusMasterDevice_OnValue(md, value, 8);
    ModbusMasterDevice_OnError(md, bad, 8);
    ModbusMasterDevice_OnError(md, worse, 8);
  }
  EXPECT_EQ(1, rig.vd.LogCount("Error slave_id=1 fc=4 addr=20 code=2"));
  EXPECT_EQ(1, rig.vd.LogCount("Error slave_id=1 fc=4 addr=30 code=3"));
  EXPECT_EQ(1, md->online);
  // The refused register answers: its next error is a new episode.
  const uint8_t good[8] = {1, 4, 0, 20, 0, 1, 0, 7};
  ModbusMasterDevice_OnValue(md, good, 8);
  ModbusMasterDevice_OnError(md, bad, 8);
  EXPECT_EQ(2, rig.vd.LogCount("Error slave_id=1 fc=4 addr=20 code=2"));
  EXPECT_EQ(1, rig.vd.LogCount("Error slave_id=1 fc=4 addr=30 code=3"));
}

TEST_F(ModbusMasterDeviceTest, CreateRefusesDataWithoutTypeBusOrRoom) {
  VirtualDevice* d = nullptr;
  EXPECT_EQ(-3, rig.vd.Create("MBS", Device(kDev, "{}").c_str(), &d));
  EXPECT_EQ(1, rig.vd.LogCount("MBS_Create: missing required 'type' field in data (expected 'master' or 'slave')"));
  EXPECT_EQ(-3, rig.vd.Create("MBS", Device(kDev, "{\"type\":\"gateway\"}").c_str(), &d));
  EXPECT_EQ(1, rig.vd.LogCount("MBS_Create: unknown type 'gateway' (expected 'master' or 'slave')"));
  EXPECT_EQ(-3, rig.vd.Create("MBS", Device(kDev, "{\"type\":\"master\"}").c_str(), &d));
  EXPECT_EQ(1, rig.vd.LogCount("ModbusMasterDevice_Create: _Initialize failed: -2"));
  json_t* empty = json_object();
  EXPECT_EQ(-1, MBS_Create(nullptr, nullptr, empty, nullptr));
  json_decref(empty);
  // Eight buses in use: a ninth gets no master.
  for (int i = 0; i < 8; i++) {
    char id[40];
    snprintf(id, sizeof id, "0b8f6a52-3c1d-4e7f-9a2b-0000000000%02d", i);
    ASSERT_NE(nullptr, Make("{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"tcp_port\":" +
                                std::to_string(2000 + i) + "}",
                            id));
  }
  EXPECT_EQ(-3, rig.vd.Create("MBS", Device(kDev, "{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"tcp_port\":3000}").c_str(), &d));
  EXPECT_EQ(1, rig.vd.LogCount("Failed to get/create master for 127.0.0.1"));
  // Thirty-two units on one bus: a 33rd is refused.
  for (int i = 8; i < 39; i++) {
    char id[40];
    snprintf(id, sizeof id, "0b8f6a52-3c1d-4e7f-9a2b-0000000000%02d", i);
    ASSERT_NE(nullptr, Make("{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"tcp_port\":2000}", id));
  }
  EXPECT_EQ(-3, rig.vd.Create("MBS", Device(kDev, "{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"tcp_port\":2000}").c_str(), &d));
  EXPECT_EQ(1, rig.vd.LogCount("ModbusMasterDevice: ModbusMaster_AddSlave failed: -1"));
}

TEST_F(ModbusMasterDeviceTest, ACommitKeepsOnePointPerElementAndTheConnectionsOfThoseThatStay) {
  VirtualDevice* d = Make("{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"points\":[" +
                          Point("a", 1, ComValue_Type_UI16, "raw16", {{3, 1}}) + "," +
                          Point("b", 0, ComValue_Type_UI16, "raw16", {{3, 2}}) + "," +
                          Point("gone", 1, ComValue_Type_UI16, "raw16", {{3, 3}}) + "]}");
  ASSERT_NE(nullptr, d);
  ASSERT_EQ(0, VirtualDevice_ConnectPoint(d, "a", "0b8f6a52-3c1d-4e7f-9a2b-6c5d4e3f2a99.x"));
  VirtualPoint* a = P(d, "a");
  json_t* fresh = json_loads(("{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"points\":[" +
                              Point("a", 1, ComValue_Type_UI16, "raw16", {{3, 5}}) + "," +
                              Point("b", 1, ComValue_Type_FLOAT, "raw16", {{3, 2}}) + "," +
                              Point("c", 0, ComValue_Type_UI16, "raw16", {{3, 4}}) + "]}")
                                 .c_str(),
                             0, nullptr);
  ASSERT_EQ(0, VirtualDevice_SetData(d, fresh));
  json_decref(fresh);
  ASSERT_EQ(0, VirtualDevice_CommitData(d));
  EXPECT_EQ(3u, d->points.count);
  EXPECT_EQ(a, P(d, "a"));  // kept, with its connection
  EXPECT_EQ(1, VirtualPoint_IsConnected(P(d, "a"), nullptr));
  EXPECT_EQ(1u, P(d, "b")->direction);  // remade as the new data says
  EXPECT_EQ(ComValue_Type_FLOAT, P(d, "b")->value.type);
  EXPECT_NE(nullptr, P(d, "c"));
  EXPECT_EQ(nullptr, P(d, "gone"));
  ModbusMasterDevice* md = Of(d);
  ASSERT_NE(nullptr, md);
  EXPECT_EQ(3, md->pointCount);
  EXPECT_EQ(5, md->points[0].registers[0].address);
  EXPECT_EQ(1, md->master->slaveCount);

  // New data with a number that does not fit is refused before a point is
  // touched: the device keeps running on what it had.
  fresh = json_loads(("{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"points\":[" +
                      Point("a", 1, ComValue_Type_UI16, "raw16", {{3, 5}}) + "," +
                      Point("d", 1, ComValue_Type_UI16, "raw16", {{3, 6}}, -1) + "]}")
                         .c_str(),
                     0, nullptr);
  ASSERT_EQ(0, VirtualDevice_SetData(d, fresh));
  json_decref(fresh);
  EXPECT_EQ(-4, VirtualDevice_CommitData(d));
  EXPECT_EQ(1, rig.vd.LogCount("Point 'd': 'poll_interval' must be an integer from 0 to 4294967295, not -1"));
  EXPECT_EQ(3u, d->points.count);
  EXPECT_EQ(a, P(d, "a"));
  EXPECT_EQ(1, VirtualPoint_IsConnected(P(d, "a"), nullptr));
  EXPECT_EQ(nullptr, P(d, "d"));
  ASSERT_NE(nullptr, Of(d));
  EXPECT_EQ(3, Of(d)->pointCount);
}

TEST_F(ModbusMasterDeviceTest, RealEquipmentOverTcpFillsPointsAndTakesWrites) {
  uint16_t port = FreeLoopbackPort(SOCK_STREAM);
  ModbusEquipment eq;
  ASSERT_TRUE(eq.StartTcp(port, {"h100=0x41AC", "h101=0", "h102=0xFFFF"}, rig.vd.dir.file("eq.log")));
  VirtualDevice* d = Make("{\"type\":\"master\",\"tcp_host\":\"127.0.0.1\",\"tcp_port\":" + std::to_string(port) +
                          ",\"points\":[" + Point("temp", 1, ComValue_Type_FLOAT, "float32_be", {{3, 100}, {3, 101}}) +
                          "," + Point("signed", 1, ComValue_Type_I16, "raw16s", {{3, 102}}) + "," +
                          Point("setpoint", 0, ComValue_Type_FLOAT, "raw16", {{3, 10}}, 1000, ",\"scale\":0.1") + "]}");
  ASSERT_NE(nullptr, d);
  ASSERT_TRUE(rig.Pump([&] { return P(d, "temp")->value.payload.f == 21.5f; }));
  ASSERT_TRUE(rig.Pump([&] { return P(d, "signed")->value.payload.i16 == -1; }));
  EXPECT_EQ(1, Of(d)->online);
  ComValue v;
  ComValue_SetFloat(&v, 25.0f, 1);
  ASSERT_EQ(0, VirtualPoint_WriteValue(P(d, "setpoint"), &v));
  ASSERT_TRUE(rig.Pump([&] {
    ModbusMasterDevice_Work(Of(d));
    return eq.process.Log().find("write fc=6 addr=10 value=250") != std::string::npos;
  }));
}

}  // namespace
