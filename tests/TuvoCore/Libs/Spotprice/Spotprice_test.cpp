// The spot-price store against the HTTPS price stand-in: the price series and
// its repairs, the polling times and request paths, prices placed by their
// offsets (the autumn change day), statistics, the backfill's day walk, area
// changes, the logic-block operations, and answers arriving after disposal.
#include "Spotprice/Spotprice.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

#include "Communication/ComValue.h"
#include "EnergyRig.h"
#include "NetTestSupport.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TimeSeries/TimeSeries.h"
#include "TimeSeries/TimeSeriesMeta.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "TuvoBuildConfig.h"
#include "portability/portability.h"

using namespace tuvotest;

namespace {

const uint64_t kQuarter = 900000;
const uint64_t kDay = 86400000;

// "time_start" of a local time with its offset, as the price server writes it.
std::string Stamp(uint64_t ms) {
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

// A day's answer: every quarter from local midnight to the next, price(i) in
// SEK/kWh for quarter i; quarters for which price gives a negative value are left out.
template <typename F>
std::string Day(int year, int month, int day, F price) {
  uint64_t from = LocalMs(year, month, day, 0, 0);
  uint64_t to = LocalMs(year, month, day + 1, 0, 0);
  json_t* a = json_array();
  int i = 0;
  for (uint64_t t = from; t < to; t += kQuarter, i++) {
    double p = price(i);
    if (p < 0) continue;
    json_array_append_new(a, json_pack("{s:f,s:s,s:s}", "SEK_per_kWh", p, "time_start", Stamp(t).c_str(), "time_end",
                                       Stamp(t + kQuarter).c_str()));
  }
  char* text = json_dumps(a, JSON_COMPACT);
  std::string s = text;
  free(text);
  json_decref(a);
  return s;
}

std::string DayFile(int year, int month, int day, int area) {
  char b[64];
  snprintf(b, sizeof b, "days/%04d-%02d-%02d_SE%d.json", year, month, day, area);
  return b;
}

class SpotpriceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start("price_standin.py"));
    ASSERT_EQ(0, Spotprice_SetServer(server_.Base().c_str()));
    rig_.SetWall(LocalMs(2024, 5, 1, 10, 7));
  }
  void TearDown() override {
    while (g_Spotprice != nullptr) Spotprice_DisposeGlobal(LinkedList_GetFirst(&g_Spotprice->users));
    TimeSeriesRegistry_Dispose();
    Spotprice_SetServer(nullptr);
  }
  Spotprice* Start() {
    EXPECT_EQ(0, Spotprice_InitializeGlobal(&user_));
    return g_Spotprice;
  }
  bool Quiet(Spotprice* s) {
    return rig_.RunUntil([&] { return s->pollRequests.count == 0 && s->backfillRequest == nullptr; });
  }
  float Price(uint64_t t, int* result = nullptr) {
    ComValue v{};
    uint64_t at = t;
    int r = TimeSeries_GetValue(g_Spotprice->series, &at, &v, 0);
    if (result != nullptr) *result = r;
    return r == 0 ? v.payload.f : NAN;
  }
  int Filled(uint64_t from, uint64_t to) {
    int n = 0;
    for (uint64_t t = from; t < to; t += kQuarter) n += std::isnan(Price(t)) ? 0 : 1;
    return n;
  }
  void Take(const std::string& body) {
    ASSERT_GE(Spotprice_TakePrices(g_Spotprice, body.data(), body.size()), 0);
  }

  EnergyRig rig_{json_pack("{s:i}", "area", 4)};
  HttpsStandIn server_;
  int user_ = 0;
};

TEST_F(SpotpriceTest, TimesAreReadAtTheirOffset) {
  struct Case {
    const char* text;
    int result;
    uint64_t ms;
  } cases[] = {
      {"2024-05-01T13:00:00+02:00", 0, UtcMs(2024, 5, 1, 11, 0)},
      {"2024-05-01T11:00:00Z", 0, UtcMs(2024, 5, 1, 11, 0)},
      {"2024-05-01T13:00:00.000+0200", 0, UtcMs(2024, 5, 1, 11, 0)},
      {"2024-05-01T13:00:00", 0, UtcMs(2024, 5, 1, 11, 0)},  // local (CEST)
      {"2024-10-27T02:15:00+02:00", 0, UtcMs(2024, 10, 27, 0, 15)},
      {"2024-10-27T02:15:00+01:00", 0, UtcMs(2024, 10, 27, 1, 15)},
      {"6646-01-01T01:00:00Z", 0, 147560317200000ull},
      {"1900-01-01T00:00:00Z", 1, 0},  // readable, before any series
      {"1900-01-01T00:00:00", 1, 0},
      {"2024-05-01 13:00:00", -1, 0},
      {"2024-13-01T13:00:00", -1, 0},
      {"garbage", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t out = 0;
    EXPECT_EQ(c.result, Spotprice_ParseTime(c.text, &out));
    if (c.result >= 0) {
      EXPECT_EQ(c.ms, out);
    }
  }
}

TEST_F(SpotpriceTest, SeriesIsARingOf184DaysAndIsRepaired) {
  Spotprice* s = Start();
  ASSERT_NE(nullptr, s->series);
  const TimeSeriesHeader& h = s->series->header;
  EXPECT_EQ(17664u, h.ringLength);
  EXPECT_EQ(900000u, h.interval);
  EXPECT_EQ(ComValue_Type_FLOAT, h.type);
  EXPECT_EQ(UtcMs(2024, 5, 1, 0, 0) - 182 * kDay, h.start);
  EXPECT_STREQ("öre/kWh", h.unit);
  EXPECT_TRUE(rig_.series.Exists(TimeSeriesRig::SeriesPath(SPOTPRICE_SERIES_UUID)));
  char* name = nullptr;
  char* description = nullptr;
  ASSERT_EQ(0, TimeSeriesMeta_Get(SPOTPRICE_SERIES_UUID, &name, &description));
  EXPECT_STREQ("Spotpris", name);
  EXPECT_EQ(0, strncmp(description, "Day-ahead spotpriser från ", 26)) << description;
  free(name);
  free(description);
  Spotprice_DisposeGlobal(&user_);
  EXPECT_EQ(0, TimeSeriesRegistry_HasWriter(SPOTPRICE_SERIES_UUID));

  struct Case {
    uint64_t interval, ring;
  } cases[] = {{900000, 800}, {60000, 17664}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    TimeSeries* ts = nullptr;
    ASSERT_EQ(0, TimeSeriesRegistry_Acquire(SPOTPRICE_SERIES_UUID, TIMESERIESREGISTRY_WRITER, &ts));
    ASSERT_EQ(0, TimeSeries_Create(ts, UtcMs(2024, 4, 1, 0, 0), c.interval, ComValue_Type_FLOAT));
    ASSERT_EQ(0, TimeSeries_SetCircular(ts, c.ring, UtcMs(2024, 4, 1, 0, 0)));
    ComValue v = FloatValue(1.5f);
    uint64_t t = UtcMs(2024, 4, 2, 0, 0);
    ASSERT_EQ(0, TimeSeries_SetValue(ts, &t, &v, 1));
    ASSERT_EQ(0, TimeSeriesRegistry_Release(SPOTPRICE_SERIES_UUID, TIMESERIESREGISTRY_WRITER));
    s = Start();
    ASSERT_NE(nullptr, s->series);
    EXPECT_EQ(17664u, s->series->header.ringLength);
    EXPECT_EQ(900000u, s->series->header.interval);
    EXPECT_EQ(UtcMs(2024, 5, 1, 0, 0) - 182 * kDay, s->series->header.start);
    EXPECT_TRUE(std::isnan(Price(UtcMs(2024, 4, 2, 0, 0))));
    Spotprice_DisposeGlobal(&user_);
  }
}

TEST_F(SpotpriceTest, NoSeriesAndNoRequestBeforeTheClockIsValid) {
  rig_.SetWall(UtcMs(2019, 1, 1, 12, 0));
  Spotprice* s = Start();
  EXPECT_EQ(nullptr, s->series);
  for (int i = 0; i < 4; i++) {
    rig_.Advance(11000);
    rig_.Turn();
  }
  rig_.RunUntil([] { return false; }, 300);
  EXPECT_EQ(nullptr, s->series);
  EXPECT_FALSE(rig_.series.Exists(TimeSeriesRig::SeriesPath(SPOTPRICE_SERIES_UUID)));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(SpotpriceTest, PollsTodayAndTomorrowFrom1615) {
  struct Case {
    uint64_t wall;
    std::vector<std::string> paths;
    uint64_t next;
  } cases[] = {
      {LocalMs(2024, 5, 1, 16, 14), {"/api/v1/prices/2024/05-01_SE4.json"}, LocalMs(2024, 5, 1, 16, 15)},
      {LocalMs(2024, 5, 1, 16, 15),
       {"/api/v1/prices/2024/05-01_SE4.json", "/api/v1/prices/2024/05-02_SE4.json"},
       LocalMs(2024, 5, 2, 16, 15)},
      {LocalMs(2024, 10, 27, 9, 0), {"/api/v1/prices/2024/10-27_SE4.json"}, LocalMs(2024, 10, 27, 16, 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths[0]);
    rig_.SetWall(c.wall);
    Spotprice* s = Start();
    server_.ClearRequests();
    Spotprice_Work(s->pollingTask, rig_.now);
    ASSERT_TRUE(Quiet(s));
    EXPECT_EQ(c.paths, server_.Requests());
    // Woken once the wall clock reaches the time.
    EXPECT_EQ(c.next - 1, s->pollingTask->suspendedUntilWall);
    Spotprice_DisposeGlobal(&user_);
  }
}

TEST_F(SpotpriceTest, PricesLandInTheSlotOfTheirInstant) {
  rig_.SetWall(LocalMs(2024, 5, 1, 16, 14));
  server_.Put(DayFile(2024, 5, 1, 4),
              "[{\"SEK_per_kWh\":0.8345,\"time_start\":\"2024-05-01T13:00:00+02:00\",\"time_end\":\"x\"},"
              "{\"time_start\":\"2024-05-01T13:15:00+02:00\"},"
              "{\"SEK_per_kWh\":1,\"time_start\":\"bad\"}]");
  LogCapture log;
  Spotprice* s = Start();
  Spotprice_Work(s->pollingTask, rig_.now);
  ASSERT_TRUE(Quiet(s));
  int r = -9;
  EXPECT_FLOAT_EQ(83.45f, Price(UtcMs(2024, 5, 1, 11, 0), &r));
  EXPECT_EQ(0, r);
  EXPECT_TRUE(std::isnan(Price(UtcMs(2024, 5, 1, 11, 15))));
  EXPECT_TRUE(log.Contains("Failed to parse time \"bad\""));
  EXPECT_EQ(1, Filled(LocalMs(2024, 5, 1, 0, 0), LocalMs(2024, 5, 2, 0, 0)));

  // The autumn change day: 100 quarters, the repeated hour at +02:00 and +01:00.
  Spotprice_DisposeGlobal(&user_);
  TimeSeriesRegistry_Dispose();
  ASSERT_EQ(0, unlink(rig_.series.Full(TimeSeriesRig::SeriesPath(SPOTPRICE_SERIES_UUID)).c_str()));
  rig_.SetWall(LocalMs(2024, 10, 27, 12, 0));
  s = Start();
  Take(Day(2024, 10, 27, [](int i) { return 1.0 + i / 100.0; }));
  EXPECT_EQ(100, Filled(LocalMs(2024, 10, 27, 0, 0), LocalMs(2024, 10, 28, 0, 0)));
  EXPECT_FLOAT_EQ(108.0f, Price(UtcMs(2024, 10, 27, 0, 0)));  // 02:00+02:00, quarter 8
  EXPECT_FLOAT_EQ(112.0f, Price(UtcMs(2024, 10, 27, 1, 0)));  // 02:00+01:00, quarter 12

  // A day the server does not have: logged, nothing stored.
  log.Clear();
  SpotpriceServer_Poll(s, nullptr);
  ASSERT_TRUE(Quiet(s));
  EXPECT_TRUE(log.Contains("Spotprice_Callback: Error fetching spotprice! Errorcode: 404"));
}

// A reply that carries one price of a far year among today's: only that one is
// refused (one of 1900 lies before the ring and is dropped as before); the ring
// keeps its history and takes every other price.
TEST_F(SpotpriceTest, AFarPriceIsRefusedAndTheRingKeepsItsHistory) {
  const char* refused = "Spotprice|ERR|Spotprice_Callback: Failed to insert value into TimeSeries. Errorcode: -3";
  Spotprice* s = Start();
  ASSERT_NE(nullptr, s->series);
  const uint64_t start = s->series->header.start;
  // History at both ends of the ring: one advance of even a few days would
  // clear the oldest.
  Take(Day(2023, 11, 1, [](int i) { return 0.5 + i / 1000.0; }));
  Take(Day(2024, 4, 30, [](int i) { return 0.7 + i / 1000.0; }));
  const int oldest = Filled(LocalMs(2023, 11, 1, 0, 0), LocalMs(2023, 11, 2, 0, 0));
  ASSERT_GE(oldest, 92) << "the quarters of the first day inside the ring";

  json_t* reply = json_loads(Day(2024, 5, 1, [](int i) { return 1.0 + i / 100.0; }).c_str(), 0, nullptr);
  ASSERT_NE(nullptr, reply);
  json_array_insert_new(reply, 1, json_pack("{s:f,s:s}", "SEK_per_kWh", 9.0, "time_start", "6646-01-01T01:00:00Z"));
  json_array_insert_new(reply, 2, json_pack("{s:f,s:s}", "SEK_per_kWh", 9.0, "time_start", "1900-01-01T00:00:00Z"));
  json_array_insert_new(reply, 3, json_pack("{s:f,s:s}", "SEK_per_kWh", 9.0, "time_start", "1900-01-01T00:00:00"));
  char* text = json_dumps(reply, JSON_COMPACT);
  std::string body = text;
  free(text);
  json_decref(reply);
  LogCapture log;
  EXPECT_EQ(96, Spotprice_TakePrices(s, body.data(), body.size()));
  EXPECT_EQ(1u, std::count(log.levelLines().begin(), log.levelLines().end(), refused));
  EXPECT_FALSE(log.Contains("Failed to parse time"));
  EXPECT_EQ(start, s->series->header.start);
  // The window ends with the block of today's last quarter.
  EXPECT_GE(s->series->header.end, LocalMs(2024, 5, 2, 0, 0));
  EXPECT_LT(s->series->header.end, LocalMs(2024, 5, 2, 0, 0) + 8 * kQuarter);
  EXPECT_EQ(oldest, Filled(LocalMs(2023, 11, 1, 0, 0), LocalMs(2023, 11, 2, 0, 0)));
  EXPECT_EQ(96, Filled(LocalMs(2024, 4, 30, 0, 0), LocalMs(2024, 5, 1, 0, 0)));
  EXPECT_EQ(96, Filled(LocalMs(2024, 5, 1, 0, 0), LocalMs(2024, 5, 2, 0, 0)));
  EXPECT_FLOAT_EQ(100.0f, Price(LocalMs(2024, 5, 1, 0, 0)));
  EXPECT_FLOAT_EQ(101.0f, Price(LocalMs(2024, 5, 1, 0, 15)));

  // The bound is seven days past the wall clock (10:07 local): a price inside
  // it still moves the ring as a day-ahead price does, one past it does not.
  log.Clear();
  Take("[{\"SEK_per_kWh\":2,\"time_start\":\"" + Stamp(LocalMs(2024, 5, 8, 10, 15)) + "\"}]");
  EXPECT_EQ(1u, std::count(log.levelLines().begin(), log.levelLines().end(), refused));
  EXPECT_EQ(start, s->series->header.start);
  Take("[{\"SEK_per_kWh\":2,\"time_start\":\"" + Stamp(LocalMs(2024, 5, 8, 10, 0)) + "\"}]");
  EXPECT_EQ(1u, log.Count("Failed to insert value"));
  EXPECT_FLOAT_EQ(200.0f, Price(LocalMs(2024, 5, 8, 10, 0)));
  EXPECT_GT(s->series->header.start, start);
  EXPECT_EQ(96, Filled(LocalMs(2024, 4, 30, 0, 0), LocalMs(2024, 5, 1, 0, 0)));
}

// A price whose öre do not fit a float is refused with a line and the slot
// keeps what it held; one at the edge of the range is stored as given.
TEST_F(SpotpriceTest, APricePastTheFloatRangeIsRefused) {
  Spotprice* s = Start();
  ASSERT_NE(nullptr, s->series);
  const uint64_t at = LocalMs(2024, 5, 1, 9, 0);
  Take("[{\"SEK_per_kWh\":0.5,\"time_start\":\"" + Stamp(at) + "\"}]");
  ASSERT_FLOAT_EQ(50.0f, Price(at));
  struct {
    const char* price;
    float want;  // 50: refused, the old price kept
    const char* shown;
  } cases[] = {
      {"1e39", 50.0f, "9.9999999999999994e+38"},
      {"-1e39", 50.0f, "-9.9999999999999994e+38"},
      {"1e300", 50.0f, "1.0000000000000001e+300"},
      {"3.4e37", 50.0f, "3.4000000000000001e+37"},  // 3.4e39 öre
      {"3.4e36", 3.4e38f, nullptr},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Take(std::string("[{\"SEK_per_kWh\":") + c.price + ",\"time_start\":\"" + Stamp(at) + "\"}]");
    EXPECT_FLOAT_EQ(c.want, Price(at)) << c.price;
    if (c.shown != nullptr) {
      EXPECT_TRUE(log.Contains(std::string("Spotprice_Callback: price ") + c.shown + " outside the float range"))
          << c.price;
    }
  }
}

TEST_F(SpotpriceTest, StatisticsOfTodayForwardAndMonth) {
  Spotprice* s = Start();
  // Nothing stored: the start values stay and GetSpanStats finds nothing.
  Spotprice_Update(s);
  EXPECT_EQ(SPOTPRICE_NO_MIN, s->today.min);
  EXPECT_EQ(SPOTPRICE_NO_MAX, s->today.max);
  EXPECT_EQ(0, s->today.mid);
  EXPECT_TRUE(std::isnan(s->today.avg));
  SpotpriceSpanStats span;
  EXPECT_EQ(-1, SpotpriceServer_GetSpanStats(s, nullptr, nullptr, &span));
  DateTimeMS a{}, b{};
  DateTimeMS_SetEpoch(&a, LocalMs(2024, 5, 1, 10, 0));
  DateTimeMS_SetEpoch(&b, LocalMs(2024, 5, 1, 11, 0));
  EXPECT_EQ(-1, SpotpriceServer_GetSpanStats(s, &a, &b, &span));

  // Today quarter i costs i öre, tomorrow 200 + i; April's last day is outside the month.
  Take(Day(2024, 4, 30, [](int) { return 5.0; }));
  Take(Day(2024, 5, 1, [](int i) { return i / 100.0; }));
  Take(Day(2024, 5, 2, [](int i) { return (200 + i) / 100.0; }));
  Spotprice_Update(s);
  EXPECT_NEAR(40, s->currentPrice, 1e-3);  // 10:07 is in quarter 40
  EXPECT_NEAR(0, s->today.min, 1e-3);
  EXPECT_EQ(LocalMs(2024, 5, 1, 0, 0), s->today.minTime.epoch);
  EXPECT_NEAR(95, s->today.max, 1e-3);
  EXPECT_EQ(LocalMs(2024, 5, 1, 23, 45), s->today.maxTime.epoch);
  EXPECT_NEAR(47.5, s->today.avg, 1e-3);
  EXPECT_NEAR(47.5, s->today.mid, 1e-3);
  EXPECT_NEAR(40, s->forward.min, 1e-3);
  EXPECT_NEAR(295, s->forward.max, 1e-3);
  double forward = 0;
  for (int i = 40; i < 96; i++) forward += i;
  for (int i = 200; i < 296; i++) forward += i;
  EXPECT_NEAR(forward / (56 + 96), s->forward.avg, 1e-2);
  EXPECT_NEAR(0, s->month.min, 1e-3);
  EXPECT_NEAR(40, s->month.max, 1e-3);  // up to now
  EXPECT_NEAR(20, s->month.avg, 1e-3);

  // One hour's span, and ties keep the earliest slot.
  EXPECT_EQ(0, SpotpriceServer_GetSpanStats(s, &a, &b, &span));
  EXPECT_NEAR(40, span.min, 1e-3);
  EXPECT_NEAR(43, span.max, 1e-3);
  DateTimeMS c{}, d{};
  DateTimeMS_SetEpoch(&c, LocalMs(2024, 4, 30, 10, 0));
  DateTimeMS_SetEpoch(&d, LocalMs(2024, 4, 30, 12, 0));
  EXPECT_EQ(0, SpotpriceServer_GetSpanStats(s, &c, &d, &span));
  EXPECT_EQ(LocalMs(2024, 4, 30, 10, 0), span.minTime.epoch);
  EXPECT_EQ(LocalMs(2024, 4, 30, 10, 0), span.maxTime.epoch);
  // Spans as wide as a block's inputs may give: only the stored slots count,
  // and the walk ends (it crossed every quarter from the epoch on, or wrapped
  // past the last instant, before).
  struct Wide {
    uint64_t from, to;
    int result;
  } wide[] = {{0, UINT64_MAX, 0}, {1, UINT64_MAX - 1, 0}, {UINT64_MAX - 10 * SPOTPRICE_INTERVAL_MS, UINT64_MAX, -1}};
  for (const Wide& w : wide) {
    DateTimeMS f{}, t{};
    DateTimeMS_SetEpoch(&f, w.from);
    DateTimeMS_SetEpoch(&t, w.to);
    ASSERT_EQ(w.result, SpotpriceServer_GetSpanStats(s, &f, &t, &span)) << w.from;
    if (w.result != 0) continue;
    EXPECT_NEAR(0, span.min, 1e-3);
    EXPECT_EQ(LocalMs(2024, 5, 1, 0, 0), span.minTime.epoch);
    EXPECT_NEAR(500, span.max, 1e-3);
    EXPECT_EQ(LocalMs(2024, 4, 30, 0, 0), span.maxTime.epoch);
  }
  float v = 0;
  EXPECT_EQ(0, SpotpriceServer_GetValue(s, &a, &v));
  EXPECT_NEAR(40, v, 1e-3);
  DateTimeMS e{};
  DateTimeMS_SetEpoch(&e, LocalMs(2024, 5, 3, 1, 0));
  EXPECT_EQ(-1, SpotpriceServer_GetValue(s, &e, &v));
}

TEST_F(SpotpriceTest, ValuesAndTheirOrder) {
  Spotprice* s = Start();
  // Prices on 1 May only until 12:00; 96 items from 10:00 reach into the empty slots.
  Take(Day(2024, 5, 1, [](int i) { return i < 48 ? (i % 7) / 10.0 : -1; }));
  DateTimeMS t{};
  DateTimeMS_SetEpoch(&t, LocalMs(2024, 5, 1, 10, 37));
  std::vector<SpotpriceValue> items(96);
  for (auto& it : items) it.flags = 0x41;  // bit 6 is cleared, the caller's bits stay
  ASSERT_EQ(0, SpotpriceServer_Getvalues(s, &t, items.data(), 96));
  EXPECT_EQ(LocalMs(2024, 5, 1, 10, 0), items[0].time.epoch);
  EXPECT_EQ(0x81, items[0].flags);
  EXPECT_EQ(0x01, items[8].flags);  // 12:00
  EXPECT_EQ(0, items[8].price);
  SpotpriceServer_Sortvalues(items.data(), 96, 0, 0);
  for (int i = 0; i < 8; i++) EXPECT_TRUE(items[i].flags & 0x80);
  for (int i = 1; i < 8; i++) EXPECT_LE(items[i - 1].price, items[i].price);
  for (int i = 8; i < 96; i++) EXPECT_FALSE(items[i].flags & 0x80);
  SpotpriceServer_Sortvalues(items.data(), 96, 0, 1);
  for (int i = 1; i < 8; i++) EXPECT_GE(items[i - 1].price, items[i].price);
  EXPECT_FALSE(items[95].flags & 0x80);
  SpotpriceServer_Sortvalues(items.data(), 96, 1, 1);
  EXPECT_EQ(LocalMs(2024, 5, 1, 10, 0) + 95 * kQuarter, items[0].time.epoch);
  EXPECT_EQ(LocalMs(2024, 5, 1, 10, 0), items[95].time.epoch);
}

TEST_F(SpotpriceTest, BackfillFetchesDaysUnder92Prices) {
  Spotprice* s = Start();
  const uint64_t first = LocalMs(2023, 11, 2, 0, 0);  // first whole local day of the ring
  ASSERT_EQ(first, Spotprice_LocalAddDays(Spotprice_LocalMidnight(s->series->header.start), 1));
  // Day 1 holds 91 prices, day 2 holds 92, day 3 none.
  Take(Day(2023, 11, 2, [](int i) { return i < 91 ? 1.0 : -1; }));
  Take(Day(2023, 11, 3, [](int i) { return i < 92 ? 1.0 : -1; }));
  uint64_t cursor = 0, day = 0;
  uint64_t now = SystemTimeMS(nullptr);
  EXPECT_EQ(0, Spotprice_BackfillNextDay(s, now, 0, &cursor, &day));
  EXPECT_EQ(first, day);
  EXPECT_EQ(0, Spotprice_BackfillNextDay(s, now, 0, &cursor, &day));
  EXPECT_EQ(LocalMs(2023, 11, 4, 0, 0), day);
  cursor = LocalMs(2023, 11, 3, 0, 0);
  EXPECT_EQ(0, Spotprice_BackfillNextDay(s, now, 1, &cursor, &day));
  EXPECT_EQ(LocalMs(2023, 11, 3, 0, 0), day);
  // Eight complete days in a row: the walk yields and resumes at the ninth.
  for (int d = 10; d < 20; d++) Take(Day(2023, 11, d, [](int) { return 1.0; }));
  cursor = LocalMs(2023, 11, 10, 0, 0);
  EXPECT_EQ(2, Spotprice_BackfillNextDay(s, now, 0, &cursor, &day));
  EXPECT_EQ(LocalMs(2023, 11, 18, 0, 0), cursor);
  cursor = LocalMs(2024, 4, 30, 0, 0);
  Take(Day(2024, 4, 30, [](int) { return 1.0; }));
  EXPECT_EQ(1, Spotprice_BackfillNextDay(s, now, 0, &cursor, &day));
  EXPECT_EQ(0u, cursor);

  // The task asks the server for the first incomplete day, then the next.
  server_.ClearRequests();
  s->backfillCursor = 0;
  Spotprice_BackfillTask(s->backfillTask, rig_.now);
  ASSERT_TRUE(Quiet(s));
  Spotprice_BackfillTask(s->backfillTask, rig_.now);
  ASSERT_TRUE(Quiet(s));
  EXPECT_EQ((std::vector<std::string>{"/api/v1/prices/2023/11-02_SE4.json", "/api/v1/prices/2023/11-04_SE4.json"}),
            server_.Requests());
}

TEST_F(SpotpriceTest, AreaChangePollsAtOnceAndRefetchesHistory) {
  rig_.SetWall(LocalMs(2024, 5, 1, 17, 0));
  LogCapture log;
  Spotprice* s = Start();
  Spotprice_Work(s->updateTask, rig_.now);
  ASSERT_TRUE(Quiet(s));
  EXPECT_EQ(4, s->area);
  EXPECT_EQ(0, s->backfillForce);  // the first change from 0 forces nothing
  EXPECT_EQ(2u, server_.Requests().size());
  // The update task runs again at the next minute.
  EXPECT_EQ(LocalMs(2024, 5, 1, 17, 1) - 1, s->updateTask->suspendedUntilWall);

  server_.ClearRequests();
  Take(Day(2023, 11, 2, [](int) { return 1.0; }));
  rig_.SetConfig(json_pack("{s:i}", "area", 3));
  Spotprice_Work(s->updateTask, rig_.now);
  ASSERT_TRUE(Quiet(s));
  EXPECT_TRUE(log.Contains("Spotprice: Change in area-code detected! Forcing a poll..."));
  // Today and tomorrow for SE3 at once, and the woken backfill, forced, fetches
  // even the complete first day again.
  std::vector<std::string> r = server_.Requests();
  std::sort(r.begin(), r.end());
  EXPECT_EQ((std::vector<std::string>{"/api/v1/prices/2023/11-02_SE3.json", "/api/v1/prices/2024/05-01_SE3.json",
                                      "/api/v1/prices/2024/05-02_SE3.json"}),
            r);
  EXPECT_EQ(1, s->backfillForce);
  EXPECT_EQ(LocalMs(2023, 11, 3, 0, 0), s->backfillCursor);

  // An area outside 1 to 4 is refused.
  rig_.SetConfig(json_pack("{s:i}", "area", 7));
  s->area = 0;
  EXPECT_EQ(-1, Spotprice_RequestDay(s, LocalMs(2024, 5, 1, 0, 0), Spotprice_Callback, nullptr));
  EXPECT_TRUE(log.Contains("Spotprice: Invalid area (7)"));
  // So are numbers beyond int, whose low 32 bits would make area 3, and a real
  // beyond int (its cast would be undefined).
  for (const char* area : {"4294967299", "1e300"}) {
    json_error_t error;
    rig_.SetConfig(json_loads((std::string("{\"area\":") + area + "}").c_str(), 0, &error));
    s->area = 0;
    EXPECT_EQ(-1, Spotprice_RequestDay(s, LocalMs(2024, 5, 1, 0, 0), Spotprice_Callback, nullptr)) << area;
  }
}

TEST_F(SpotpriceTest, RequestsInFlightDieWithTheStore) {
  int other = 0;
  Spotprice* s = Start();
  ASSERT_EQ(0, Spotprice_InitializeGlobal(&other));
  server_.Put("delay", "1.0");
  server_.Put(DayFile(2024, 5, 1, 4), Day(2024, 5, 1, [](int) { return 1.0; }));
  Spotprice_Work(s->pollingTask, rig_.now);
  s->backfillCursor = 0;
  Spotprice_BackfillTask(s->backfillTask, rig_.now);
  ASSERT_EQ(1, s->pollRequests.count);
  ASSERT_NE(nullptr, s->backfillRequest);
  ASSERT_TRUE(rig_.RunUntil([&] { return server_.Requests().size() == 2; }));
  Spotprice_DisposeGlobal(&user_);
  ASSERT_EQ(s, g_Spotprice);  // the other user keeps it
  Spotprice_DisposeGlobal(&other);
  EXPECT_EQ(nullptr, g_Spotprice);
  EXPECT_EQ(0, TimeSeriesRegistry_HasWriter(SPOTPRICE_SERIES_UUID));
  // Both answers arrive after the store is gone and touch nothing (ASan).
  rig_.RunUntil([] { return false; }, 1500);
  EXPECT_EQ(nullptr, g_Spotprice);
}

// Without "spotprice-server" the option reads as an empty text: the built-in
// price server, quietly; a refused address is logged and changes nothing.
TEST(SpotpriceServer, AbsentOptionMeansTheBuiltInAddress) {
  EXPECT_EQ("", CheckServerSetting(Spotprice_SetServer, Spotprice_GetServer, TUVO_SPOTPRICE_SERVER,
                                   "Spotprice|ERR|Spotprice_SetServer: refused server address"));
}

}  // namespace
