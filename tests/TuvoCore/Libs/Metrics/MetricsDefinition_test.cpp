// Metric definitions over real series files in a temporary storage root with
// the wall clock held at the times the tests step it to: loading and its refusals,
// the output series, the slot loop (values, conversions, lateness, catching up),
// the restart with its gap scan, late samples through the repair queue, the
// rewind on a rewritten source and the day check of a meter.
#include "Metrics/MetricsDefinition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Progress/Progress.h"
#include "TimeSeries/TimeSeriesMeta.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "TimeSeriesRig.h"
#include "TuvoCore.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"
#include "vOviTestStack.h"

using namespace tuvotest;

// Series reads and period computations, counted at the link.
#define TUVO_COUNT_READS
#include "CallCounters.h"

namespace {

const uint64_t kMin = 60000;
const uint64_t kDay = 86400000;
const uint64_t kD0 = 1709596800000ull;  // 2024-03-05 00:00 UTC
const char* kSource = "00000000-0000-4000-8000-000000000001";
const char* kId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

class MetricsDefinitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldSet_ = g_SystemTimeMS_IsSet;
    g_SystemTimeMS_IsSet = 1;
    oldApplied_ = g_TuvoCore.timeZoneApplied;
    g_TuvoCore.timeZoneApplied = 1;
    // Held: the repair pass is due a minute after the last, to the millisecond.
    rig_.HoldClock(kD0 + kDay);
  }
  void TearDown() override {
    for (MetricsDefinition* d : defs_) MetricsDefinition_DisposePtr(&d);
    if (source_ != nullptr) TimeSeriesRegistry_Release(kSource, TIMESERIESREGISTRY_WRITER);
    TimeSeriesRegistry_Dispose();
    Progress_DisposeGlobal();
    g_SystemTimeMS_IsSet = oldSet_;
    g_TuvoCore.timeZoneApplied = oldApplied_;
  }

  // A source series of interval ms from start (values written with Put).
  void Source(uint64_t start, uint64_t interval, uint8_t type = ComValue_Type_FLOAT) {
    ASSERT_EQ(1, TimeSeriesRegistry_Acquire(kSource, TIMESERIESREGISTRY_WRITER, &source_));
    ASSERT_EQ(0, TimeSeries_Create(source_, start, interval, type));
  }
  void Put(uint64_t t, float v) {
    ComValue c = FloatValue(v);
    ASSERT_GE(TimeSeries_SetValue(source_, &t, &c, 1), 0);
  }
  // Loads a definition; extra is the JSON members after "id" and "sources".
  MetricsDefinition* Load(const std::string& extra, int* result = nullptr) {
    std::string text = std::string("{\"id\":\"") + kId + "\",\"name\":\"M\",\"sources\":[{\"id\":\"x\",\"source\":\"" +
                       kSource + "\"}]" + (extra.empty() ? "" : ",") + extra + "}";
    json_error_t e;
    json_t* j = json_loads(text.c_str(), 0, &e);
    EXPECT_NE(nullptr, j) << text;
    MetricsDefinition* d = nullptr;
    int r = MetricsDefinition_InitializePtr(j, &d);
    if (result != nullptr) *result = r;
    if (r != 0) {
      json_decref(j);
      return nullptr;
    }
    defs_.push_back(d);
    return d;
  }
  // Works the definition at wall time now until nothing more is pending (at most n calls).
  void Run(MetricsDefinition* d, uint64_t now, int n = 100000) {
    rig_.SetClock(now);
    for (int i = 0; i < n; i++) {
      mono_ += 1;
      uint64_t before = d->slotCursor;
      MetricsDefinition_Work(d, mono_, nullptr);
      if (d->nextPoll != mono_ && d->slotCursor == before && d->initialized) break;
    }
  }
  bool Out(MetricsDefinition* d, uint64_t t, ComValue* v) {
    uint64_t at = t;
    return TimeSeries_GetValue(d->output, &at, v, 0) == 0;
  }
  double OutD(MetricsDefinition* d, uint64_t t) {
    ComValue v{};
    return Out(d, t, &v) ? ComValue_ToDouble(&v) : NAN;
  }
  std::vector<uint64_t> Queue(MetricsDefinition* d) {
    return std::vector<uint64_t>(d->repairQueue, d->repairQueue + d->repairCount);
  }

  ZoneGuard zone_{"UTC"};
  TimeSeriesRig rig_;
  TimeSeries* source_ = nullptr;
  std::vector<MetricsDefinition*> defs_;
  uint64_t mono_ = 1000000;
  uint8_t oldSet_ = 0;
  uint8_t oldApplied_ = 0;
};

TEST_F(MetricsDefinitionTest, LoadingDefaultsAndRefusals) {
  struct Case {
    const char* extra;
    int result;
  } cases[] = {
      {"\"expression\":\"sum(x)\"", 0},
      {"\"expression\":\"sum(x)\",\"interval\":0", -4},
      {"\"expression\":\"sum(x)\",\"interval\":\"hourly\"", -4},
      {"\"expression\":\"sum(y)\"", -9},
      {"\"interval\":60000", -8},
  };
  for (const Case& c : cases) {
    int r = 99;
    Load(c.extra, &r);
    EXPECT_EQ(c.result, r) << c.extra;
  }
  const char* bad[][2] = {{"{\"sources\":[{}],\"expression\":\"1\"}", "-2"},
                          {"{\"id\":\"nope\",\"sources\":[{}],\"expression\":\"1\"}", "-3"},
                          {"{\"id\":\"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\",\"expression\":\"1\"}", "-5"},
                          {"{\"id\":\"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\",\"sources\":[],\"expression\":\"1\"}", "-6"}};
  for (auto& b : bad) {
    json_t* j = json_loads(b[0], 0, nullptr);
    MetricsDefinition* d = nullptr;
    EXPECT_EQ(std::stoi(b[1]), MetricsDefinition_InitializePtr(j, &d)) << b[0];
    EXPECT_EQ(nullptr, d);
    json_decref(j);
  }

  MetricsDefinition* d = Load("\"expression\":\"sum(x)\",\"pollInterval\":0");
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(900000u, d->intervalLength);
  EXPECT_EQ(60000u, d->pollInterval);
  EXPECT_STREQ("2743d5ca-505d-a9da-db3d-00d3b7750273", d->outputId.text);
  EXPECT_EQ(-1, d->dayCheckSource);

  MetricsDefinition* daily = Load("\"expression\":\"delta(x)\",\"interval\":\"daily\",\"startTime\":\"2024-03-10 00:17\"");
  ASSERT_NE(nullptr, daily);
  EXPECT_STREQ("2024-03-10", json_string_value(json_object_get(daily->json, "startTime")));
  EXPECT_EQ(1710028800000ull, daily->startTime);
  EXPECT_EQ(3600000u, daily->outputInterval);
  EXPECT_EQ(1, MetricsDefinition_HasCheck(daily));

  // The unit is cut to the series' 8 bytes on a whole character ("m³" would split).
  MetricsDefinition* volume = Load("\"expression\":\"sum(x)\",\"output\":{\"unit\":\"litre/m\xC2\xB3\"}");
  ASSERT_NE(nullptr, volume);
  EXPECT_STREQ("litre/m", volume->outputUnit);
}

TEST_F(MetricsDefinitionTest, OutputSeriesIsHeldAsWriterWithItsMeta) {
  Source(kD0, 5 * kMin);
  MetricsDefinition* d = Load("\"expression\":\"sum(x)\",\"output\":{\"unit\":\"kWh-long-unit\",\"type\":\"DOUBLE\"}");
  ASSERT_NE(nullptr, d);
  Run(d, kD0 + 20 * kMin, 1);
  ASSERT_EQ(1, d->initialized);
  EXPECT_EQ(1, TimeSeriesRegistry_HasWriter(d->outputId.text));
  EXPECT_EQ(900000u, d->output->header.interval);
  EXPECT_EQ(ComValue_Type_DOUBLE, d->output->header.type);
  EXPECT_STREQ("kWh-long", d->output->header.unit);
  char *name = nullptr, *desc = nullptr;
  ASSERT_EQ(0, TimeSeriesMeta_Get(d->outputId.text, &name, &desc));
  EXPECT_STREQ("M", name);
  EXPECT_STREQ("sum(x)", desc);
  WAllocator_Free(name);
  WAllocator_Free(desc);
}

// The metric writes finite values only, but its output series is a stored
// file: an infinity found there shows as null in the replies rather than
// losing the value or the history entry.
TEST_F(MetricsDefinitionTest, AnOutputJSONCannotHoldShowsAsNull) {
  Source(kD0, 5 * kMin);
  for (int i = 0; i < 6; i++) Put(kD0 + i * 5 * kMin, 1.0f);
  MetricsDefinition* d = Load("\"expression\":\"sum(x)\",\"startTime\":" + std::to_string(kD0));
  ASSERT_NE(nullptr, d);
  Run(d, kD0 + 35 * kMin);
  uint64_t at = kD0 + 15 * kMin;
  ComValue inf = FloatValue(INFINITY);
  ASSERT_GE(TimeSeries_SetValue(d->output, &at, &inf, 1), 0);
  ASSERT_TRUE(std::isinf(OutD(d, kD0 + 15 * kMin)));
  rig_.SetClock(kD0 + 16 * kMin);
  json_t* summary = MetricsDefinition_ToSummaryJSON(d);
  EXPECT_TRUE(json_is_null(json_object_get(summary, "lastValue")));
  json_decref(summary);
  json_t* details = MetricsDefinition_ToDetailsJSON(d, 2);
  json_t* history = json_object_get(details, "history");
  ASSERT_EQ(2u, json_array_size(history));
  EXPECT_TRUE(json_is_null(json_object_get(json_array_get(history, 0), "value")));
  EXPECT_DOUBLE_EQ(3.0, json_real_value(json_object_get(json_array_get(history, 1), "value")));
  json_decref(details);
}

TEST_F(MetricsDefinitionTest, SumOfAFiveMinuteSourceGivesOneSamplePerSlotAtItsStart) {
  Source(kD0, 5 * kMin);
  for (int i = 0; i < 6; i++) Put(kD0 + i * 5 * kMin, (float)(i + 1));
  MetricsDefinition* d = Load("\"expression\":\"sum(x)\",\"startTime\":" + std::to_string(kD0));
  ASSERT_NE(nullptr, d);
  Run(d, kD0 + 35 * kMin);
  EXPECT_EQ(kD0 + 30 * kMin, d->slotCursor);
  EXPECT_DOUBLE_EQ(6.0, OutD(d, kD0));
  EXPECT_DOUBLE_EQ(15.0, OutD(d, kD0 + 15 * kMin));
  EXPECT_EQ(kD0 + 30 * kMin, d->highWater);
}

TEST_F(MetricsDefinitionTest, ResultsAreConvertedToTheOutputType) {
  struct Case {
    const char* type;
    const char* expression;
    double stored;
  } cases[] = {
      {"INT16", "last(x)", 2.0},        {"INT16", "-last(x)", -2.0},
      {"UINT8", "last(x) * 200", 255.0}, {"UINT8", "-last(x)", 0.0},
      {"INT8", "last(x) * -100", -128.0},
      {"BOOL", "last(x) - 2", 1.0},     {"BOOL", "last(x) * 0", 0.0},
      {"FLOAT", "sum(x) * 100000000000000000000000000000000000000 * 100", 0.0},  // infinite
      {"DOUBLE", "last(x)", (double)2.7f},
  };
  Source(kD0, 5 * kMin);
  Put(kD0, 2.7f);
  for (const Case& c : cases) {
    MetricsDefinition* d = Load(std::string("\"expression\":\"") + c.expression + "\",\"startTime\":" +
                                std::to_string(kD0) + ",\"output\":{\"type\":\"" + c.type + "\"}");
    ASSERT_NE(nullptr, d) << c.expression;
    Run(d, kD0 + 16 * kMin);
    EXPECT_DOUBLE_EQ(c.stored, OutD(d, kD0)) << c.type << " " << c.expression;
    MetricsDefinition_DeleteOutput(d);
    MetricsDefinition_DisposePtr(&d);
    defs_.pop_back();
  }
}

TEST_F(MetricsDefinitionTest, AnEmptySlotWaitsForLateDataThenIsClearedAndQueued) {
  Source(kD0, 5 * kMin);
  for (int i = 0; i < 3; i++) Put(kD0 + i * 5 * kMin, 20.0f);
  MetricsDefinition* d =
      Load("\"expression\":\"avg(x)\",\"maxLatenessIntervals\":2,\"startTime\":" + std::to_string(kD0));
  ASSERT_NE(nullptr, d);
  // Slot [00:15, 00:30) has no sample: it may wait until 00:40.
  Run(d, kD0 + 39 * kMin);
  EXPECT_EQ(kD0 + 15 * kMin, d->slotCursor);
  EXPECT_EQ(0, d->repairCount);
  EXPECT_DOUBLE_EQ(20.0, OutD(d, kD0));
  d->nextPoll = 0;
  Run(d, kD0 + 40 * kMin);
  EXPECT_EQ(kD0 + 30 * kMin, d->slotCursor);
  EXPECT_EQ(std::vector<uint64_t>{kD0 + 15 * kMin}, Queue(d));
  EXPECT_TRUE(std::isnan(OutD(d, kD0 + 15 * kMin)));
}

TEST_F(MetricsDefinitionTest, CatchingUpAYearCompletesOneSlotPerCallWithProgress) {
  const uint64_t start = kD0 - 365 * kDay;
  Source(start, 5 * kMin);
  MetricsDefinition* d = Load("\"name\":\"Year\",\"expression\":\"sum(x)\",\"startTime\":" + std::to_string(start));
  ASSERT_NE(nullptr, d);
  rig_.SetClock(kD0);
  MetricsDefinition_Work(d, ++mono_, nullptr);  // set-up and the first slot
  ASSERT_EQ(1, d->initialized);
  for (int i = 1; i <= 50; i++) {
    EXPECT_EQ(mono_, d->nextPoll);  // more is pending: the next call works at once
    uint64_t before = d->slotCursor;
    MetricsDefinition_Work(d, ++mono_, nullptr);
    ASSERT_EQ(before + 15 * kMin, d->slotCursor) << i;
  }
  ASSERT_NE(0, d->progressId);
  bool found = false;
  for (const ProgressEntry& e : g_Progress.entries)
    if ((int)e.id == d->progressId) found = std::string(e.task) == "Calculating Year" && std::string(e.module) == "Metrics";
  EXPECT_TRUE(found);
}

// Output up to yesterday 23:45 with a gap at 14:00 to 14:30.
class MetricsRestartTest : public MetricsDefinitionTest {
 protected:
  MetricsDefinition* Restart(const std::string& extra) {
    Source(kD0 - kDay, 5 * kMin);
    uuid out;
    uuid_GenerateHash(&out, (std::string("metric:") + kId).c_str());
    TimeSeries* ts = nullptr;
    EXPECT_EQ(1, TimeSeriesRegistry_Acquire(out.text, TIMESERIESREGISTRY_WRITER, &ts));
    EXPECT_EQ(0, TimeSeries_Create(ts, kD0 - kDay, 15 * kMin, ComValue_Type_FLOAT));
    for (uint64_t t = kD0 - kDay; t < kD0; t += 15 * kMin) {
      uint64_t h = (t - (kD0 - kDay)) / kMin;
      if (h >= 14 * 60 && h <= 14 * 60 + 30) continue;
      uint64_t at = t;
      ComValue v = FloatValue(1.0f);
      EXPECT_EQ(0, TimeSeries_SetValue(ts, &at, &v, 1));
    }
    TimeSeriesRegistry_Release(out.text, TIMESERIESREGISTRY_WRITER);
    return Load("\"expression\":\"avg(x)\",\"pollInterval\":1000,\"startTime\":" + std::to_string(kD0 - kDay) +
                (extra.empty() ? "" : ",") + extra);
  }
};

TEST_F(MetricsRestartTest, ResumesAfterTheNewestSampleAndQueuesTheGap) {
  MetricsDefinition* d = Restart("");
  ASSERT_NE(nullptr, d);
  Run(d, kD0 + 10 * kMin, 1);
  EXPECT_EQ(kD0, d->slotCursor);
  EXPECT_EQ((std::vector<uint64_t>{kD0 - kDay + 14 * 60 * kMin, kD0 - kDay + (14 * 60 + 15) * kMin,
                                   kD0 - kDay + (14 * 60 + 30) * kMin}),
            Queue(d));
  EXPECT_EQ(1, d->liveValid);

  // A late sample: taken up at the first pass after the write, not before 60 s.
  Put(kD0 - kDay + (14 * 60 + 5) * kMin, 7.0f);
  d->nextPoll = 0;
  Run(d, kD0 + 10 * kMin + 59000, 1);
  EXPECT_EQ(3, d->repairCount);
  d->nextPoll = 0;
  Run(d, kD0 + 10 * kMin + 60000, 1);
  EXPECT_EQ(2, d->repairCount);
  EXPECT_DOUBLE_EQ(7.0, OutD(d, kD0 - kDay + 14 * 60 * kMin));
  // Nothing was written since: no further pass even a minute later.
  int32_t sum = d->repairWriteSum;
  d->nextPoll = 0;
  Run(d, kD0 + 20 * kMin, 1);
  EXPECT_EQ(sum, d->repairWriteSum);
}

TEST_F(MetricsRestartTest, ExpiredEntriesGoAtTheStartOfAPass) {
  MetricsDefinition* d = Restart("\"repairWindowMs\":" + std::to_string(kDay));
  ASSERT_NE(nullptr, d);
  Run(d, kD0 + 10 * kMin, 1);
  ASSERT_EQ(3, d->repairCount);
  // 24 h later 14:00 and 14:15 of yesterday left the window; 14:30 has not.
  Put(kD0 + 14 * 60 * kMin, 1.0f);
  d->nextPoll = 0;
  Run(d, kD0 - kDay + kDay + (14 * 60 + 20) * kMin, 1);
  ASSERT_GE(d->repairCount, 1);
  EXPECT_EQ(kD0 - kDay + (14 * 60 + 30) * kMin, d->repairQueue[0]);
}

TEST_F(MetricsDefinitionTest, RepairQueueIsSortedUniqueAndBounded) {
  MetricsDefinition* d = Load("\"expression\":\"sum(x)\"");
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(0, MetricsDefinition_RepairAdd(d, 5000));
  EXPECT_EQ(1, MetricsDefinition_RepairAdd(d, 5000));
  EXPECT_EQ(0, MetricsDefinition_RepairAdd(d, 1000));
  for (uint64_t i = 0; i < 1100; i++) MetricsDefinition_RepairAdd(d, 10000 + i);
  EXPECT_EQ(METRICS_REPAIR_MAX, d->repairCount);
  for (int i = 1; i < d->repairCount; i++) ASSERT_LT(d->repairQueue[i - 1], d->repairQueue[i]);
  uint64_t oldest = d->repairQueue[0];
  EXPECT_EQ(1, MetricsDefinition_RepairAdd(d, oldest - 1));
  EXPECT_EQ(oldest, d->repairQueue[0]);
  MetricsDefinition_RepairDropFrom(d, 10500);
  EXPECT_EQ(10499u, d->repairQueue[d->repairCount - 1]);
}

TEST_F(MetricsDefinitionTest, ARewrittenSourceRewindsToTheSlotOfTheLastSampleBeforeIt) {
  Source(kD0, 5 * kMin);
  for (uint64_t m = 0; m < 12 * 60; m += 5)
    if (m != 9 * 60 + 55 && m != 10 * 60) Put(kD0 + m * kMin, 1.0f);
  MetricsDefinition* d = Load("\"expression\":\"sum(x)\",\"pollInterval\":1000,\"startTime\":" + std::to_string(kD0));
  ASSERT_NE(nullptr, d);
  Run(d, kD0 + 11 * 60 * kMin + kMin);
  ASSERT_EQ(kD0 + 11 * 60 * kMin, d->slotCursor);
  Put(kD0 + (10 * 60 + 7) * kMin, 5.0f);  // the 10:05 sample is rewritten
  d->nextPoll = 0;
  rig_.SetClock(kD0 + 11 * 60 * kMin + kMin);
  MetricsDefinition_Work(d, ++mono_, nullptr);
  // The last sample before 10:05 is 09:50, in the slot of 09:45; that slot is recomputed at once.
  EXPECT_EQ(kD0 + 10 * 60 * kMin, d->slotCursor);
  Run(d, kD0 + 11 * 60 * kMin + kMin);
  EXPECT_DOUBLE_EQ(6.0, OutD(d, kD0 + 10 * 60 * kMin));  // 10:05 now 5, 10:10 1
}

// Day check: a meter with a sample at every slot boundary, deltas per slot given.
class MetricsDayCheckTest : public MetricsDefinitionTest {
 protected:
  void Meter(const std::vector<float>& deltas) {
    Source(kD0, 15 * kMin);
    float m = 0;
    Put(kD0, 0);
    for (size_t i = 0; i < 97; i++) {
      m += i < deltas.size() ? deltas[i] : 0.0f;
      Put(kD0 + (i + 1) * 15 * kMin, m);
    }
  }
};

TEST_F(MetricsDayCheckTest, ADayWithinToleranceShowsNoDeviation) {
  std::vector<float> deltas(96, 1.0f);
  deltas[95] = 5.05f;  // the day: 100.05, stored as whole numbers summing to 100
  Meter(deltas);
  MetricsDefinition* d =
      Load("\"expression\":\"delta(x)\",\"startTime\":" + std::to_string(kD0) + ",\"output\":{\"type\":\"INT32\"}");
  ASSERT_NE(nullptr, d);
  VoviLogCapture log;
  Run(d, kD0 + kDay + 16 * kMin);
  EXPECT_EQ(1, d->deviationValid);
  EXPECT_FLOAT_EQ(0.0f, d->deviationValue);
  EXPECT_EQ(kD0 + kDay, d->dayCursor);
  EXPECT_EQ(0, log.Count("recomputing the day"));
}

TEST_F(MetricsDayCheckTest, ADayThatStillDeviatesAfterRecomputingShowsTheDifference) {
  std::vector<float> deltas(96, 0.0f);
  for (int i = 0; i < 20; i++) deltas[i] = 1.5f;  // each stored as 1
  for (int i = 20; i < 90; i++) deltas[i] = 1.0f;
  Meter(deltas);
  MetricsDefinition* d =
      Load("\"expression\":\"delta(x)\",\"startTime\":" + std::to_string(kD0) + ",\"output\":{\"type\":\"INT16\"}");
  ASSERT_NE(nullptr, d);
  VoviLogCapture log;
  Run(d, kD0 + kDay + 16 * kMin);
  EXPECT_EQ(1, log.Count("day 1709596800000 sums to 90.000 but the meter advanced 100.000 (0 slot(s) missing)"));
  EXPECT_EQ(1, log.Count("day 1709596800000 still deviates by -10.000 after recomputing (0 slot(s) missing)"));
  EXPECT_EQ(1, d->deviationValid);
  EXPECT_FLOAT_EQ(-10.0f, d->deviationValue);
}

// A day of minute slots holds more samples than a turn may read: the day's
// sum stops at the budget and resumes, and the day still checks out.
TEST_F(MetricsDayCheckTest, ADayOfShortSlotsIsSummedWithinTheBudget) {
  Meter(std::vector<float>(96, 1.0f));
  MetricsDefinition* d = Load("\"expression\":\"delta(x)\",\"interval\":60000,\"startTime\":" + std::to_string(kD0));
  ASSERT_NE(nullptr, d);
  VoviLogCapture log;
  rig_.SetClock(kD0 + kDay + 16 * kMin);
  uint64_t most = 0;
  for (int i = 0; i < 20000 && d->dayCursor != kD0 + kDay; i++) {
    uint32_t budget = 512;
    callcount::Count([&] { MetricsDefinition_Work(d, mono_ += 1000, &budget); });
    most = std::max(most, callcount::reads);
  }
  EXPECT_EQ(kD0 + kDay, d->dayCursor);
  EXPECT_LE(most, 512u + 16);  // the day's two meter readings aside
  EXPECT_EQ(1, d->deviationValid);
  EXPECT_FLOAT_EQ(0.0f, d->deviationValue);
  EXPECT_EQ(0, log.Count("recomputing the day"));
}

TEST_F(MetricsDefinitionTest, DailyMetricUnderAHalfHourZoneLandsOnLocalMidnight) {
  ZoneGuard ist("IST-5:30");
  EXPECT_EQ(1800000u, MetricsDefinition_CalendarGrid());
  Source(kD0 - 3 * kDay, 15 * kMin);
  for (uint64_t t = kD0 - 3 * kDay; t < kD0; t += 60 * kMin) Put(t, 1.0f);
  MetricsDefinition* d = Load("\"expression\":\"sum(x)\",\"interval\":\"daily\",\"startTime\":\"2024-03-02\"");
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(1800000u, d->outputInterval);
  Run(d, kD0 + 12 * 60 * kMin);
  json_t* s = MetricsDefinition_ToSummaryJSON(d);
  ASSERT_TRUE(json_is_integer(json_object_get(s, "lastTime")));
  EXPECT_EQ(66600000, json_integer_value(json_object_get(s, "lastTime")) % 86400000);
  json_decref(s);
}

}  // namespace
