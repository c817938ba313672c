// Slot statistics over real series files: expected and incomplete counts, the
// meter readings at the slot boundaries, not-yet-due slots, NULL sources, the
// budget (every read counted by link-time wrappers around the series reads),
// progress and the change anchor.
#include "Metrics/MetricsAggregate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Metrics/MetricsExpression.h"
#include "TimeSeriesRig.h"

using namespace tuvotest;

// Every slot the code under test reads, in order, as (series, slot time).
namespace {
bool g_counting = false;
std::vector<std::pair<const TimeSeries*, uint64_t>> g_reads;

uint64_t Align(const TimeSeries* ts, uint64_t t) {
  const uint64_t s = ts->header.start, d = ts->header.interval;
  return t < s || d == 0 ? t : s + (t - s) / d * d;
}
}  // namespace

// The link wraps the mangled names (tests/CMakeLists.txt): calls into the
// series reach Wrap*, and Real* are the series' own functions.
#include "CallCounters.h"

int WrapGetValue(TimeSeries* ts, uint64_t* time, ComValue* out, int walkBack) {
  if (!g_counting || walkBack) return RealGetValue(ts, time, out, walkBack);
  uint64_t slot = Align(ts, *time);
  int r = RealGetValue(ts, time, out, walkBack);
  g_reads.emplace_back(ts, slot);
  return r;
}

int WrapGetValueBudgeted(TimeSeries* ts, uint64_t* time, ComValue* out, int walkBack, uint32_t budget,
                         uint32_t* examined) {
  uint32_t n = 0;
  int r = RealGetValueBudgeted(ts, time, out, walkBack, budget, &n);
  if (examined != nullptr) *examined = n;
  if (!g_counting || !walkBack || n == 0) return r;
  // A walk back examines n consecutive slots ending (downwards) at the sample
  // found, just above the next slot to examine, or at the series start.
  const uint64_t d = ts->header.interval;
  uint64_t lowest = r == 0 ? *time : r == 1 ? Align(ts, *time + d) : ts->header.start;
  for (uint32_t i = n; i-- > 0;) g_reads.emplace_back(ts, lowest + i * d);
  return r;
}

namespace {

const uint64_t kMin = 60000;
const uint64_t k0900 = 1709629200000ull;  // 2024-03-05 09:00 UTC
uint64_t At(int hour, int minute) { return k0900 + (uint64_t)(hour - 9) * 60 * kMin + (uint64_t)minute * kMin; }

std::string Id(int n) {
  char b[40];
  snprintf(b, sizeof b, "00000000-0000-4000-8000-%012d", n);
  return b;
}

class MetricsAggregateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    g_counting = false;
    for (TimeSeries& t : open_) TimeSeries_Dispose(&t);
  }
  // A FLOAT series from start on a grid of interval with the given samples.
  TimeSeries* Series(uint64_t start, uint64_t interval, const std::map<uint64_t, float>& samples) {
    open_.emplace_back();
    TimeSeries* t = &open_.back();
    EXPECT_EQ(1, TimeSeries_Initialize(t, Id((int)open_.size()).c_str()));
    EXPECT_EQ(0, TimeSeries_Create(t, start, interval, ComValue_Type_FLOAT));
    for (const auto& [time, value] : samples) {
      uint64_t at = time;
      ComValue v = FloatValue(value);
      EXPECT_EQ(0, TimeSeries_SetValue(t, &at, &v, 1));
    }
    return t;
  }
  static void StartCounting() {
    g_reads.clear();
    g_counting = true;
  }

  TimeSeriesRig rig_;
  std::deque<TimeSeries> open_;
};

TEST_F(MetricsAggregateTest, StatisticsExpectedAndIncomplete) {
  TimeSeries* full = Series(At(9, 0), 5 * kMin, {{At(10, 0), 4}, {At(10, 5), -2}, {At(10, 10), 7}});
  TimeSeries* gaps = Series(At(9, 0), 5 * kMin, {{At(10, 0), 1}, {At(10, 10), 3}, {At(10, 15), 9}});
  TimeSeries* series[] = {full, gaps};
  MetricsSourceAggregate s[2];
  ASSERT_EQ(0, MetricsAggregate_Slot(series, 2, At(10, 0), At(10, 15), At(11, 0), 0, s));
  EXPECT_EQ(3, s[0].count);
  EXPECT_EQ(3u, s[0].expected);
  EXPECT_EQ(0, s[0].incomplete);
  EXPECT_EQ(1, s[0].hasValues);
  EXPECT_EQ(4.0f, s[0].first);
  EXPECT_EQ(7.0f, s[0].last);
  EXPECT_EQ(-2.0f, s[0].min);
  EXPECT_EQ(7.0f, s[0].max);
  EXPECT_EQ(9.0f, s[0].sum);
  EXPECT_EQ(3.0f, s[0].avg);
  EXPECT_EQ(2, s[1].count);
  EXPECT_EQ(3u, s[1].expected);
  EXPECT_EQ(1, s[1].incomplete);
  EXPECT_EQ(2.0f, s[1].avg);
  // The meter of the gappy source: 1 at the start, 9 exactly at the end.
  EXPECT_EQ(1, s[1].deltaValid);
  EXPECT_EQ(8.0f, s[1].delta);
}

TEST_F(MetricsAggregateTest, MeterReadingsAtTheBoundaries) {
  TimeSeries* meter = Series(At(9, 0), 5 * kMin, {{At(9, 55), 100}, {At(10, 5), 110}});
  float v = 0;
  ASSERT_EQ(1, MetricsAggregate_InterpolateMeter(meter, At(10, 0), At(11, 0), 5 * kMin, &v));
  EXPECT_FLOAT_EQ(105.0f, v);
  EXPECT_EQ(0, MetricsAggregate_InterpolateMeter(meter, At(10, 0), At(11, 0), 0, &v));
  EXPECT_EQ(0, MetricsAggregate_InterpolateMeter(nullptr, At(10, 0), At(11, 0), 5 * kMin, &v));
  // Only a sample before the target: the first after it is the later one.
  ASSERT_EQ(1, MetricsAggregate_InterpolateMeter(meter, At(9, 50), At(11, 0), 5 * kMin, &v));
  EXPECT_FLOAT_EQ(100.0f, v);
  // Nothing after the target yet.
  EXPECT_EQ(0, MetricsAggregate_InterpolateMeter(meter, At(10, 7), At(11, 0), 5 * kMin, &v));

  TimeSeries* early = Series(At(9, 0), 5 * kMin, {{At(9, 55), 100}});
  EXPECT_EQ(0, MetricsAggregate_InterpolateMeter(early, At(10, 0), At(10, 1), 5 * kMin, &v));
  TimeSeries* one[] = {early};
  MetricsSourceAggregate s;
  ASSERT_EQ(0, MetricsAggregate_Slot(one, 1, At(9, 45), At(10, 0), At(10, 1), 0, &s));
  EXPECT_EQ(0, s.deltaValid);
  MetricsExpression* delta = MetricsExpression_Parse("delta(m)", (const char* const[]){"m"}, 1);
  ASSERT_NE(nullptr, delta);
  EXPECT_EQ(0, MetricsExpression_CanEvaluate(delta, &s, 1));
  MetricsExpression_Dispose(delta);

  // A meter that stopped logging: the search for a later sample ends at the
  // series' end, not after a read of every empty slot up to now.
  StartCounting();
  EXPECT_EQ(0, MetricsAggregate_InterpolateMeter(early, At(10, 0), At(10, 0) + 30 * 86400000ull, 5 * kMin, &v));
  EXPECT_LT(g_reads.size(), 20u);
}

TEST_F(MetricsAggregateTest, SampleExactlyAtTheEndIsUsedAsItIs) {
  // Interpolating between 10:10 and 10:20 would give 150 at 10:15.
  TimeSeries* meter = Series(At(9, 0), 5 * kMin, {{At(10, 0), 90}, {At(10, 10), 100}, {At(10, 15), 130},
                                                   {At(10, 20), 200}});
  TimeSeries* one[] = {meter};
  MetricsSourceAggregate s;
  ASSERT_EQ(0, MetricsAggregate_Slot(one, 1, At(10, 0), At(10, 15), At(11, 0), 0, &s));
  ASSERT_EQ(1, s.deltaValid);
  EXPECT_FLOAT_EQ(40.0f, s.delta);
}

TEST_F(MetricsAggregateTest, NullSourceLeavesAZeroRecord) {
  TimeSeries* ts = Series(At(9, 0), 5 * kMin, {{At(10, 0), 5}});
  TimeSeries* series[] = {nullptr, ts};
  MetricsSourceAggregate s[2];
  memset(s, 0x5a, sizeof s);
  ASSERT_EQ(0, MetricsAggregate_Slot(series, 2, At(10, 0), At(10, 15), At(11, 0), 0, s));
  MetricsSourceAggregate zero{};
  EXPECT_EQ(0, memcmp(&zero, &s[0], sizeof zero));
  EXPECT_EQ(1, s[1].count);
  const char* names[] = {"gone", "here"};
  MetricsExpression* count = MetricsExpression_Parse("count(gone)", names, 2);
  MetricsExpression* avg = MetricsExpression_Parse("avg(gone)", names, 2);
  EXPECT_EQ(0.0f, MetricsExpression_Evaluate(count, s, 2));
  EXPECT_EQ(0, MetricsExpression_CanEvaluate(avg, s, 2));
  MetricsExpression_Dispose(count);
  MetricsExpression_Dispose(avg);
}

TEST_F(MetricsAggregateTest, NotDueBeforeEndPlusGraceAndBadArguments) {
  TimeSeries* ts = Series(At(9, 0), 5 * kMin, {{At(10, 0), 5}});
  TimeSeries* one[] = {ts};
  MetricsAggregateCursor c;
  MetricsAggregate_CursorReset(&c);
  MetricsSourceAggregate s;
  memset(&s, 0x5a, sizeof s);
  uint32_t reads = 77;
  EXPECT_EQ(4, MetricsAggregate_Step(&c, one, 1, At(10, 0), At(10, 15), At(10, 16) - 1, kMin, 0, &reads, &s));
  EXPECT_EQ(0u, reads);
  EXPECT_EQ(0, c.started);
  EXPECT_EQ(0x5a, ((uint8_t*)&s)[0]);
  EXPECT_EQ(-1, MetricsAggregate_Step(nullptr, one, 1, At(10, 0), At(10, 15), At(11, 0), 0, 0, &reads, &s));
  EXPECT_EQ(-1, MetricsAggregate_Step(&c, one, 1, At(10, 0), At(10, 15), At(11, 0), 0, 0, &reads, nullptr));
  EXPECT_EQ(0, MetricsAggregate_Step(&c, one, 1, At(10, 0), At(10, 15), At(10, 16), kMin, 0, &reads, &s));
  EXPECT_EQ(1, s.count);
  // A finished cursor stays finished and reads nothing.
  EXPECT_EQ(0, MetricsAggregate_Step(&c, one, 1, At(10, 0), At(10, 15), At(10, 16), kMin, 0, &reads, &s));
  EXPECT_EQ(0u, reads);
  MetricsAggregateCursor empty;
  MetricsAggregate_CursorReset(&empty);
  EXPECT_EQ(0, MetricsAggregate_Step(&empty, one, 0, At(10, 0), At(10, 15), At(11, 0), 0, 0, &reads, &s));
}

TEST_F(MetricsAggregateTest, BudgetedStepsRepeatNoReadAndEndAsOneStep) {
  // A day of 15-minute samples with gaps, a meter that rises, and a second
  // source whose start probe has to walk back over a long gap.
  const uint64_t q = 15 * kMin;
  const uint64_t day = At(9, 0) + 96 * q;  // slot start, one day after the series start
  std::map<uint64_t, float> a, b;
  for (int i = 0; i <= 96 + 4; i++) {
    if (i % 7 == 3) continue;
    a[day + (uint64_t)i * q] = 1000.0f + (float)i * 2.5f;
  }
  a[At(9, 0) + 10 * q] = 990;
  for (int i = 2; i < 96; i += 5) b[day + (uint64_t)i * q] = (float)(i % 11) - 3;
  b[day + 97 * q] = 4;
  b[At(9, 0) + 2 * q] = 1;  // 94 empty slots before the slot start
  TimeSeries* series[] = {Series(At(9, 0), q, a), Series(At(9, 0), q, b)};
  const uint64_t start = day, end = day + 96 * q, now = end + 10 * q;

  StartCounting();
  MetricsSourceAggregate once[2];
  uint32_t onceReads = 0;
  MetricsAggregateCursor c1;
  MetricsAggregate_CursorReset(&c1);
  ASSERT_EQ(0, MetricsAggregate_Step(&c1, series, 2, start, end, now, 0, 0, &onceReads, once));
  auto unbudgeted = g_reads;
  EXPECT_EQ(unbudgeted.size(), onceReads);
  EXPECT_EQ(1, once[0].deltaValid);
  EXPECT_EQ(1, once[1].deltaValid);

  StartCounting();
  MetricsSourceAggregate stepped[2];
  MetricsAggregateCursor c;
  MetricsAggregate_CursorReset(&c);
  int steps = 0, r;
  float progress = 0;
  do {
    size_t before = g_reads.size();
    uint32_t reads = 9999;
    r = MetricsAggregate_Step(&c, series, 2, start, end, now, 0, 10, &reads, stepped);
    steps++;
    EXPECT_EQ(g_reads.size() - before, reads) << "step " << steps;
    EXPECT_LE(reads, 10u);
    float p = MetricsAggregate_CursorProgress(&c, 2, start, end);
    EXPECT_GE(p, progress);
    progress = p;
  } while (r == 1 && steps < 1000);
  ASSERT_EQ(0, r);
  EXPECT_GE(steps, 10);
  EXPECT_EQ(1.0f, progress);
  EXPECT_EQ(0, memcmp(once, stepped, sizeof once));
  // Resuming repeats nothing: the budgeted run reads exactly what one step reads.
  EXPECT_EQ(unbudgeted, g_reads);
  // Within each source's scan no slot is read twice.
  std::map<std::pair<const TimeSeries*, uint64_t>, int> seen;
  for (size_t i = 0; i < 96; i++) EXPECT_EQ(1, ++seen[g_reads[i]]);
}

TEST_F(MetricsAggregateTest, ProgressThroughTheSlot) {
  const uint64_t q = 15 * kMin;
  std::map<uint64_t, float> a;
  for (int i = 0; i < 40; i++) a[At(9, 0) + (uint64_t)i * q] = (float)i;
  TimeSeries* series[] = {Series(At(9, 0), q, a), Series(At(9, 0), q, a)};
  const uint64_t start = At(9, 0), end = start + 20 * q, now = end + 100 * q;
  MetricsAggregateCursor c;
  MetricsAggregate_CursorReset(&c);
  MetricsSourceAggregate s[2];
  EXPECT_EQ(0.0f, MetricsAggregate_CursorProgress(nullptr, 2, start, end));
  EXPECT_EQ(0.0f, MetricsAggregate_CursorProgress(&c, 2, start, end));  // not started
  ASSERT_EQ(1, MetricsAggregate_Step(&c, series, 2, start, end, now, 0, 5, nullptr, s));
  EXPECT_EQ(0.0f, MetricsAggregate_CursorProgress(&c, 0, start, end));
  EXPECT_FLOAT_EQ((0 + 5.0f / 20) / 2, MetricsAggregate_CursorProgress(&c, 2, start, end));
  ASSERT_EQ(1, MetricsAggregate_Step(&c, series, 2, start, end, now, 0, 16, nullptr, s));
  // Scan done, in the meter phases of source 0.
  EXPECT_EQ(METRICS_PHASE_METER_END, c.phase);
  EXPECT_FLOAT_EQ(0.5f, MetricsAggregate_CursorProgress(&c, 2, start, end));
  ASSERT_EQ(1, MetricsAggregate_Step(&c, series, 2, start, end, now, 0, 13, nullptr, s));
  EXPECT_EQ(1, c.sourceIndex);
  // 3 reads finish source 0's probes, 10 scan source 1.
  EXPECT_FLOAT_EQ((1 + 10.0f / 20) / 2, MetricsAggregate_CursorProgress(&c, 2, start, end));
  ASSERT_EQ(0, MetricsAggregate_Step(&c, series, 2, start, end, now, 0, 0, nullptr, s));
  EXPECT_EQ(1.0f, MetricsAggregate_CursorProgress(&c, 2, start, end));
}

TEST_F(MetricsAggregateTest, ChangeAnchor) {
  const uint64_t q = 15 * kMin;
  TimeSeries* ts = Series(At(9, 0), q, {{At(9, 15), 1}, {At(10, 0), 2}, {At(23, 0), 3}});
  struct {
    const char* name;
    uint64_t t;
    uint32_t budget;
    uint64_t anchor;
  } cases[] = {
      {"last sample before", At(10, 10), 0, At(10, 0)},
      {"strictly before a sample time", At(10, 0), 0, At(9, 15)},
      {"no sample before", At(9, 15), 0, At(9, 15)},
      {"at the series start", At(9, 0), 0, At(9, 0)},
      {"before the series start", At(8, 0), 0, At(8, 0)},
      // From 22:59:59.999 the walk examines the slots 22:45 .. 20:30 (10), and
      // stops where it would go on, 150 minutes back.
      {"budget runs out", At(23, 0), 10, At(20, 30) - 1},
      {"budget enough", At(23, 0), 60, At(10, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.anchor, MetricsAggregate_ChangeAnchor(ts, c.t, c.budget));
  }
  EXPECT_EQ(At(10, 0), MetricsAggregate_ChangeAnchor(nullptr, At(10, 0), 0));
}

// An interval read from a damaged header can be so long that one step passes
// the last instant: the scan and the meter probes end there instead of wrapping
// into the past and walking back for ever.
TEST_F(MetricsAggregateTest, AnIntervalThatPassesTheLastInstantEndsTheWalk) {
  const uint64_t q = 15 * kMin;
  for (uint64_t interval : std::initializer_list<uint64_t>{UINT64_MAX, UINT64_MAX - 10, (1ull << 63) + 1, 1ull << 63}) {
    SCOPED_TRACE(interval);
    TimeSeries* ts = Series(At(9, 0), q, {{At(10, 0), 5}, {At(11, 0), 7}});
    ts->header.interval = interval;
    TimeSeries* series[] = {ts};
    MetricsSourceAggregate s[1];
    MetricsAggregateCursor c;
    MetricsAggregate_CursorReset(&c);
    int steps = 0, r;
    do {
      uint32_t reads = 0;
      r = MetricsAggregate_Step(&c, series, 1, At(10, 0), At(12, 0), At(13, 0), 0, 100, &reads, s);
    } while (r == 1 && ++steps < 50);
    EXPECT_EQ(0, r) << "still walking after " << steps << " budgeted steps";
    EXPECT_EQ(0u, s[0].expected);
    float v = 0;
    MetricsAggregate_InterpolateMeter(ts, At(10, 30), At(13, 0), interval, &v);  // returns at all
  }
}

}  // namespace
