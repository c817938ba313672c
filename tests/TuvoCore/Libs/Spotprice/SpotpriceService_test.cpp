// The service "Spotprice" on the device manager in process: its device and
// eleven points, what it publishes (and what it never publishes), area changes,
// a restart that reuses the points, and a stop while a block still uses the store.
#include "Spotprice/SpotpriceService.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>

#include "EnergyRig.h"
#include "Platform/Platform.h"
#include "Services/Services.h"
#include "Spotprice/Spotprice.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TestSupport.h"
#include "TuvoCore.h"
#include "VirtualDeviceRig.h"
#include "VirtualDevice/VirtualManager.h"

using namespace tuvotest;

namespace {

float PeekFloat(VirtualPoint* p) {
  ComValue v{};
  EXPECT_EQ(0, VirtualPoint_PeekValue(p, &v));
  EXPECT_EQ(ComValue_Type_FLOAT, v.type);
  return v.payload.f;
}

// Quarter i of the local day costs i öre.
std::string Today(uint64_t midnight) {
  std::string s = "[";
  for (int i = 0; i < 96; i++) {
    time_t t = (time_t)((midnight + i * 900000ull) / 1000);
    struct tm tm;
    localtime_r(&t, &tm);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    s += std::string(i ? "," : "") + "{\"SEK_per_kWh\":" + std::to_string(i / 100.0) + ",\"time_start\":\"" +
         stamp + "\"}";
  }
  return s + "]";
}

class SpotpriceServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.ok());
    oldConfig_ = g_TuvoCore.config;
    g_TuvoCore.config = json_pack("{s:i}", "area", 4);
    oldApplied_ = g_TuvoCore.timeZoneApplied;
    g_TuvoCore.timeZoneApplied = 1;
    // Nothing listens there: the store's requests fail on loopback.
    ASSERT_EQ(0, Spotprice_SetServer("https://127.0.0.1:1"));
    Platform_SetRealtimeMS(LocalMs(2024, 5, 1, 10, 7));
    ASSERT_EQ(0, Services_InitializeGlobal());
    ASSERT_EQ(0, SpotpriceService_Initialize());
    ASSERT_EQ(0, Services_Get(SPOTPRICESERVICE_UUID, &service_));
  }
  void TearDown() override {
    SpotpriceService_Dispose();
    Services_DisposeGlobal();
    // Aborted requests free themselves at their next turn.
    for (int i = 0; i < 32; i++) {
      uint64_t t = VirtualDeviceRig::now;
      StateMachineWorker_Work(&t);
    }
    Spotprice_SetServer(nullptr);
    json_decref(g_TuvoCore.config);
    g_TuvoCore.config = oldConfig_;
    g_TuvoCore.timeZoneApplied = oldApplied_;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    Platform_SetRealtimeMS((uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000);
  }
  VirtualDevice* Device() {
    VirtualDevice* d = nullptr;
    VirtualManager_GetDeviceByID("5811b2ea-5730-6b93-ece5-6b3380a3d05c", &d);
    return d;
  }
  VirtualPoint* Point(const char* name) {
    VirtualPoint* p = nullptr;
    VirtualDevice* d = Device();
    if (d != nullptr) VirtualDevice_GetPoint(d, name, &p);
    return p;
  }

  ZoneGuard zone_{"Europe/Stockholm"};
  VirtualDeviceRig rig_;
  Service* service_ = nullptr;
  json_t* oldConfig_ = nullptr;
  uint8_t oldApplied_ = 0;
};

TEST_F(SpotpriceServiceTest, DeviceHasElevenPointsAndPublishesOnlySetValues) {
  EXPECT_STREQ("Spotprice", service_->name);
  EXPECT_EQ(0, service_->enabled);
  ASSERT_EQ(0, Service_Start(service_));
  ASSERT_NE(nullptr, g_Spotprice);
  VirtualDevice* d = Device();
  ASSERT_NE(nullptr, d);
  EXPECT_STREQ("Spotprice", json_string_value(json_object_get(d->json, "name")));
  EXPECT_STREQ("spotprice", json_string_value(json_object_get(d->json, "model")));
  ASSERT_EQ(11, d->points.count);
  int i = 0;
  for (LinkedListNode* n = d->points.first; n != nullptr; n = n->next, i++) {
    VirtualPoint* p = (VirtualPoint*)n->item;
    SCOPED_TRACE(p->name);
    EXPECT_STREQ(SpotpriceService_PointNames[i], p->name);
    EXPECT_EQ(1u, p->direction);
    EXPECT_EQ(i == 10 ? ComValue_Type_UI8 : ComValue_Type_FLOAT, p->value.type);
    EXPECT_STREQ(i == 10 ? "" : "öre/kWh", p->unit);
  }
  json_t* handle = SpotpriceService_DeviceGet(g_SpotpriceService);
  EXPECT_STREQ("Spot price (öre/kWh)", json_string_value(json_object_get(handle, "description")));
  json_decref(handle);

  // Without prices nothing is published: the points keep FLOAT(0.00).
  uint64_t now = 100000;
  EXPECT_EQ(0, service_->Work(service_->context, now));
  EXPECT_EQ(now + 30000, g_SpotpriceService->nextPublish);
  EXPECT_EQ(0.0f, PeekFloat(Point("today_min")));
  EXPECT_EQ(0.0f, PeekFloat(Point("month_avg")));

  std::string body = Today(LocalMs(2024, 5, 1, 0, 0));
  ASSERT_EQ(96, Spotprice_TakePrices(g_Spotprice, body.data(), body.size()));
  Spotprice_Update(g_Spotprice);
  // Before the next publishing time nothing changes.
  service_->Work(service_->context, now + 29999);
  EXPECT_EQ(0.0f, PeekFloat(Point("now")));
  service_->Work(service_->context, now + 30000);
  EXPECT_NEAR(40, PeekFloat(Point("now")), 1e-3);
  EXPECT_NEAR(0, PeekFloat(Point("today_min")), 1e-3);
  EXPECT_NEAR(95, PeekFloat(Point("today_max")), 1e-3);
  EXPECT_NEAR(47.5, PeekFloat(Point("today_avg")), 1e-3);
  EXPECT_NEAR(95, PeekFloat(Point("forward_max")), 1e-3);
  EXPECT_NEAR(20, PeekFloat(Point("month_avg")), 1e-3);

  // Area 4 to 2: the update task takes it, the next publication shows it.
  ComValue a{};
  Spotprice_Work(g_Spotprice->updateTask, now);
  service_->Work(service_->context, now + 60000);
  VirtualPoint_PeekValue(Point("area"), &a);
  EXPECT_EQ(ComValue_Type_UI8, a.type);
  EXPECT_EQ(4, a.payload.ui8);
  json_decref(g_TuvoCore.config);
  g_TuvoCore.config = json_pack("{s:i}", "area", 2);
  Spotprice_Work(g_Spotprice->updateTask, now);
  service_->Work(service_->context, now + 90000);
  VirtualPoint_PeekValue(Point("area"), &a);
  EXPECT_EQ(2, a.payload.ui8);
}

TEST_F(SpotpriceServiceTest, RestartReusesPointsAndStopSparesAStoreInUse) {
  ASSERT_EQ(0, Service_Start(service_));
  VirtualDevice* d = Device();
  ASSERT_NE(nullptr, d);
  VirtualPoint* before = Point("now");
  ASSERT_EQ(0, Service_Stop(service_));
  EXPECT_EQ(nullptr, g_Spotprice);
  EXPECT_EQ(nullptr, g_SpotpriceService->device);
  // The model, device and points stay.
  EXPECT_EQ(d, Device());
  EXPECT_NE(nullptr, VirtualManager_GetModel("spotprice"));
  ASSERT_EQ(0, Service_Start(service_));
  EXPECT_EQ(d, Device());
  EXPECT_EQ(11, d->points.count);
  EXPECT_EQ(before, Point("now"));
  EXPECT_EQ(before, g_SpotpriceService->points[SpotpricePoint_Now]);

  // A logic block still uses the store: stopping the service keeps it.
  int block = 0;
  ASSERT_EQ(0, Spotprice_InitializeGlobal(&block));
  ASSERT_EQ(0, Service_Stop(service_));
  ASSERT_NE(nullptr, g_Spotprice);
  EXPECT_NE(nullptr, g_Spotprice->series);
  float v = 0;
  DateTimeMS t{};
  DateTimeMS_SetEpoch(&t, LocalMs(2024, 5, 1, 10, 0));
  EXPECT_EQ(-1, SpotpriceServer_GetValue(g_Spotprice, &t, &v));
  Spotprice_DisposeGlobal(&block);
  EXPECT_EQ(nullptr, g_Spotprice);
}

}  // namespace
