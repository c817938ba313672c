// Power cuts. Every write of a series is flushed and fsynced, so what a cut
// leaves on disk is the file as it stood at one of its fsyncs. This program
// replaces fsync with one that also takes a copy of the series file each time;
// each copy (and each copy with a header write half done) is then opened as a
// series of its own and checked: a sample reads its value or reads as missing,
// never as a wrong value; what was complete before the cut is intact; a torn
// header keeps the file's bytes aside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "TimeSeries/TimeSeries.h"
#include "TimeSeriesRig.h"

using namespace tuvotest;

namespace {

const char* kRecorded = "34d178b3-a6ae-f9d2-0b4a-3873c64ed5f9";
const char* kCheck = "0f7b6f0e-8d55-4a8e-9c55-1e0b2f9d3a10";

std::vector<std::string>* g_copies = nullptr;

void TakeCopy(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return;
  target[n] = 0;
  std::string path(target);
  std::string tail = std::string(kRecorded) + ".ts";
  if (path.size() < tail.size() || path.compare(path.size() - tail.size(), tail.size(), tail) != 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  std::string bytes((size_t)st.st_size, '\0');
  if (pread(fd, &bytes[0], bytes.size(), 0) != (ssize_t)bytes.size()) return;
  g_copies->push_back(bytes);
}

}  // namespace

extern "C" int fsync(int fd) {
  int r = (int)syscall(SYS_fsync, fd);
  if (g_copies != nullptr) TakeCopy(fd);
  return r;
}

namespace {

struct Op {
  enum Kind { Set, Clear, Unit } kind;
  uint64_t t;
  float v;
  const char* unit;
};

// What the series must hold: sample time -> value.
typedef std::map<uint64_t, float> Model;

struct Step {
  size_t copiesAfter;            // fsyncs done once the operation returned
  Model before, after;           // the model around the operation
  std::string unitBefore, unitAfter;
};

class PowerLoss : public ::testing::Test {
 protected:
  void TearDown() override { g_copies = nullptr; }
  // Runs ops on the recorded series, noting the fsync copies and the model.
  void Record(TimeSeries* ts, const std::vector<Op>& ops, Model model) {
    initial_ = rig_.Bytes(TimeSeriesRig::SeriesPath(kRecorded));
    std::string unit = ts->header.unit;
    copies_.clear();
    g_copies = &copies_;
    for (const Op& op : ops) {
      Step s;
      s.before = model;
      s.unitBefore = unit;
      if (op.kind == Op::Set) {
        ComValue v = FloatValue(op.v);
        uint64_t t = op.t;
        ASSERT_EQ(0, TimeSeries_SetValue(ts, &t, &v, 1));
        model[t] = op.v;
      } else if (op.kind == Op::Clear) {
        ASSERT_EQ(0, TimeSeries_ClearValue(ts, op.t));
        model.erase(op.t);
      } else {
        ASSERT_EQ(0, TimeSeries_SetUnit(ts, op.unit));
        unit = op.unit;
      }
      // A ring forgets what fell out of its window.
      for (auto it = model.begin(); it != model.end();) it = it->first < ts->header.start ? model.erase(it) : ++it;
      s.after = model;
      s.unitAfter = unit;
      s.copiesAfter = copies_.size();
      steps_.push_back(s);
    }
    g_copies = nullptr;
  }

  // The file a cut leaves after `done` fsyncs.
  std::string Cut(size_t done) const { return done == 0 ? initial_ : copies_[done - 1]; }

  // Opens bytes as a series and checks every sample time in [from, to).
  void Check(const std::string& bytes, size_t done, uint64_t from, uint64_t to, uint64_t iv) {
    SCOPED_TRACE("after " + std::to_string(done) + " of " + std::to_string(copies_.size()) + " writes");
    // The operation a cut at this point interrupts (or the next one to start).
    size_t i = 0;
    while (i < steps_.size() && steps_[i].copiesAfter <= done) i++;
    const Model& done_ = i == 0 ? steps_[0].before : steps_[i - 1].after;
    const Step* running = i < steps_.size() ? &steps_[i] : nullptr;

    ASSERT_TRUE(rig_.Put(TimeSeriesRig::SeriesPath(kCheck), bytes));
    TimeSeries ts;
    ASSERT_EQ(0, TimeSeries_Initialize(&ts, kCheck));
    for (uint64_t t = from; t < to; t += iv) {
      ComValue got{};
      uint64_t at = t;
      int r = TimeSeries_GetValue(&ts, &at, &got, 0);
      bool touched = running != nullptr && (running->before.count(t) != running->after.count(t) ||
                                            (running->before.count(t) && running->before.at(t) != running->after.at(t)));
      if (touched) {
        // Old or new, or missing; nothing else.
        if (r == 0) {
          bool old = running->before.count(t) && running->before.at(t) == got.payload.f;
          bool now = running->after.count(t) && running->after.at(t) == got.payload.f;
          EXPECT_TRUE(old || now) << t << " read " << got.payload.f;
        }
      } else if (done_.count(t)) {
        EXPECT_EQ(0, r) << t;
        if (r == 0) {
          EXPECT_EQ(done_.at(t), got.payload.f) << t;
        }
      } else {
        EXPECT_NE(0, r) << t << " read " << got.payload.f;
      }
    }
    std::string unit = ts.header.unit;
    if (running != nullptr)
      EXPECT_TRUE(unit == running->unitBefore || unit == running->unitAfter) << unit;
    else
      EXPECT_EQ(steps_.back().unitAfter, unit);
    TimeSeries_Dispose(&ts);
  }

  // A header write cut halfway: the file is kept aside whole, and a new series
  // starts in its place.
  void CheckTornHeaders() {
    int torn = 0;
    for (size_t done = 1; done <= copies_.size(); done++) {
      const std::string before = Cut(done - 1), after = Cut(done);
      size_t a = 0;
      while (a < before.size() && a < after.size() && before[a] == after[a]) a++;
      if (a >= TIMESERIES_HEADER_SIZE || before.size() < TIMESERIES_HEADER_SIZE) continue;
      size_t b = TIMESERIES_HEADER_SIZE;
      while (b > a && before[b - 1] == after[b - 1]) b--;
      std::string half = before;
      half.replace(a, (b - a + 1) / 2, after, a, (b - a + 1) / 2);
      SCOPED_TRACE("header write " + std::to_string(done) + " half done");
      torn++;
      ASSERT_TRUE(rig_.Put(TimeSeriesRig::SeriesPath(kCheck), half));
      TimeSeries ts;
      EXPECT_EQ(-4, TimeSeries_Initialize(&ts, kCheck));
      EXPECT_EQ(half, rig_.Bytes(std::string("TS/") + kCheck + ".ts.damaged"));
      EXPECT_EQ(1, TimeSeries_Initialize(&ts, kCheck));
      TimeSeries_Dispose(&ts);
    }
    EXPECT_GT(torn, 0);
  }

  TimeSeriesRig rig_;
  std::string initial_;
  std::vector<std::string> copies_;
  std::vector<Step> steps_;
};

TEST_F(PowerLoss, LinearSeriesKeepsAPrefixOfItsWrites) {
  const uint64_t start = 100000, iv = 1000;
  TimeSeries ts;
  ASSERT_EQ(1, TimeSeries_Initialize(&ts, kRecorded));
  ASSERT_EQ(0, TimeSeries_Create(&ts, start, iv, ComValue_Type_FLOAT));
  std::vector<Op> ops = {
      {Op::Set, start + 0 * iv, 1.0f, nullptr},   {Op::Set, start + 1 * iv, 2.0f, nullptr},
      {Op::Set, start + 2 * iv, 3.0f, nullptr},   {Op::Set, start + 1 * iv, 20.0f, nullptr},  // rewrite
      {Op::Unit, 0, 0, "kWh"},                    {Op::Set, start + 30 * iv, 31.0f, nullptr},  // past a gap
      {Op::Clear, start + 2 * iv, 0, nullptr},    {Op::Set, start + 9 * iv, 10.0f, nullptr},
      {Op::Unit, 0, 0, "m3"},
  };
  Record(&ts, ops, Model());
  TimeSeries_Dispose(&ts);
  ASSERT_GE(copies_.size(), 3 * 6u);
  for (size_t done = 0; done <= copies_.size(); done++) Check(Cut(done), done, start, start + 40 * iv, iv);
  CheckTornHeaders();
}

TEST_F(PowerLoss, RingAdvanceKeepsWhatStaysInTheWindow) {
  const uint64_t start = 200000, iv = 1000;
  TimeSeries ts;
  ASSERT_EQ(1, TimeSeries_Initialize(&ts, kRecorded));
  ASSERT_EQ(0, TimeSeries_Create(&ts, start, iv, ComValue_Type_FLOAT));
  ASSERT_EQ(0, TimeSeries_SetCircular(&ts, 16, start));
  Model model;
  for (uint64_t k = 0; k < 16; k++) {
    ComValue v = FloatValue((float)k + 1);
    uint64_t t = start + k * iv;
    ASSERT_EQ(0, TimeSeries_SetValue(&ts, &t, &v, 1));
    model[t] = (float)k + 1;
  }
  std::vector<Op> ops = {
      {Op::Set, start + 16 * iv, 100.0f, nullptr},  // recycles block 0
      {Op::Set, start + 17 * iv, 101.0f, nullptr},
      {Op::Set, start + 26 * iv, 102.0f, nullptr},  // recycles block 1
  };
  Record(&ts, ops, model);
  TimeSeries_Dispose(&ts);
  for (size_t done = 0; done <= copies_.size(); done++) Check(Cut(done), done, start, start + 40 * iv, iv);
  CheckTornHeaders();
}

}  // namespace
