// The building model as the optimum-start block drives it: one step per second
// (or per minute where the minute is what matters), scripted input series and
// the model file in a temporary storage root.
#include "OptimumStart/OptimumStart_Model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include "HardwareImageRig.h"
#include "NetTestSupport.h"
#include "TestSupport.h"
#include "crc32/crc32.h"

namespace {

using tuvotest::LogCapture;
using tuvotest::StorageRoot;

constexpr uint64_t kT0 = 1000000;  // monotonic ms of the first call
constexpr uint64_t kWall0 = 1700000000;

OptimumStart_Installer Brick() { return {10.0, 0.4, 1}; }

// A free-running call: no occupancy within reach, fresh weather.
OptimumStart_ModelInput Call(uint64_t now, double indoor, double outdoor = 5.0, double demand = 0.0) {
  OptimumStart_ModelInput in;
  std::memset(&in, 0, sizeof in);
  in.now = now;
  in.wallClock = kWall0 + (now - kT0) / 1000;
  in.indoor = indoor;
  in.outdoor = outdoor;
  in.outdoorFresh = 1;
  in.wind = 2.0;
  in.solar = 0.0;
  in.weatherFresh = 1;
  in.heatDemand = demand;
  in.timeToNext = 1e6;
  in.timeToEnd = 2e6;
  return in;
}

int StepIn(OptimumStart_Model* m, const OptimumStart_ModelInput& in) { return OptimumStart_Model_Step(m, &in); }

// A building that behaves exactly like the installer model, so nothing is an outlier.
struct Building {
  OptimumStart_Rates rates;
  double T = 20.0, S = 20.0;
  explicit Building(const OptimumStart_Installer& inst) {
    OptimumStart_Defaults_Rates(&inst, &rates);
    rates.cw = 0.0;
    rates.cs = 0.0;
  }
  void Run(double demand, double outdoor, double seconds) {
    OptimumStart_Propagate(&rates, &T, &S, demand, outdoor, 0.0, 0.0, seconds);
  }
};

TEST(OptimumStartModel, InstallerRatesFromTheBuildingTable) {
  OptimumStart_Rates r;
  OptimumStart_Installer brick = Brick();
  ASSERT_EQ(0, OptimumStart_Defaults_Rates(&brick, &r));
  EXPECT_NEAR(0.09565, r.r0, 1e-12);
  EXPECT_NEAR(0.00435, r.r1, 1e-12);
  EXPECT_NEAR(0.0145388, r.r2, 1e-9);
  EXPECT_NEAR(0.0043325624, r.r3, 1e-12);
  EXPECT_NEAR(0.97353, r.r4, 5e-6);
  EXPECT_EQ(0.0852, r.cw);
  EXPECT_EQ(0.14, r.cs);
  OptimumStart_Installer stone = {0.0, 1.0, 0};
  ASSERT_EQ(0, OptimumStart_Defaults_Rates(&stone, &r));
  EXPECT_NEAR(1.83633, r.r4, 5e-6);

  // Not usable: falls back to Stone at 1.0 K/h.
  OptimumStart_Rates fallback;
  const OptimumStart_Installer bad[] = {{0, NAN, 0}, {0, -2.0, 0}, {0, 1.0, 4}, {0, 1.0, -1}};
  for (const auto& b : bad) {
    EXPECT_EQ(-1, OptimumStart_Defaults_Rates(&b, &fallback));
    EXPECT_NEAR(1.83633, fallback.r4, 5e-6);
  }
  EXPECT_EQ(-1, OptimumStart_Defaults_Rates(nullptr, &fallback));
  EXPECT_EQ(nullptr, OptimumStart_Defaults_Building(4));
  EXPECT_STREQ("Modern", OptimumStart_Defaults_Building(3)->name);
}

// r4 = 10 / T(th) where T is the air's unit step response: checked against a
// fine-step integration of the same equations, th clamped to 0.25..240 h.
TEST(OptimumStartModel, InstallerGainMatchesAFineStepResponse) {
  const char* script = R"PY(
import sys
import numpy as np
for line in sys.stdin:
    r0, r1, r2, r3, th = [float(t) for t in line.split()]
    A = np.array([[-(r0 + r1), r0], [r2, -(r2 + r3)]]); b = np.array([1.0, 0.0])
    # Fine forward steps, then Richardson: two step sizes cancel the first-order error.
    def run(n):
        h = th / n; M = np.eye(2) + h * A; x = np.zeros(2)
        for _ in range(n): x = M @ x + h * b
        return x[0]
    T = 2 * run(40000) - run(20000)
    print(repr(10.0 / T))
)PY";
  struct Case {
    OptimumStart_Installer inst;
    double th;
  };
  const Case cases[] = {{{0, 100.0, 0}, 0.25}, {{0, 0.01, 2}, 240.0}, {{0, 0.4, 1}, 25.0}, {{0, 3.0, 3}, 10.0 / 3.0}};
  std::vector<std::string> queries;
  std::vector<OptimumStart_Rates> rates;
  for (const auto& c : cases) {
    OptimumStart_Rates r;
    ASSERT_EQ(0, OptimumStart_Defaults_Rates(&c.inst, &r));
    rates.push_back(r);
    std::ostringstream q;
    q.precision(17);
    q << r.r0 << " " << r.r1 << " " << r.r2 << " " << r.r3 << " " << c.th;
    queries.push_back(q.str());
  }
  auto answers = tuvotest::AskPythonLines(script, queries);
  ASSERT_EQ(queries.size(), answers.size());
  for (size_t i = 0; i < answers.size(); i++) EXPECT_NEAR(std::stod(answers[i]), rates[i].r4, 1e-6 * rates[i].r4) << i;
  // k = 1 / max(0.25 th, c0): at 0.01 K/h th is 240 h and the floor of "Wood" no longer holds.
  EXPECT_NEAR(1.0 / 60.0 * (1 - 0.46), rates[1].r0, 1e-12);
}

TEST(OptimumStartModel, TermMaskSetsTheStateLayout) {
  struct Case {
    uint8_t mask;
    int n, wind, sun, bias;
  };
  const Case cases[] = {{0, 8, -1, -1, 7}, {1, 9, 7, -1, 8}, {2, 9, -1, 7, 8}, {3, 10, 7, 8, 9}, {7, 10, 7, 8, 9}};
  OptimumStart_Installer brick = Brick();
  for (const auto& c : cases) {
    OptimumStart_Model m;
    ASSERT_EQ(0, OptimumStart_Model_Initialize(&m, &brick, c.mask, nullptr));
    EXPECT_EQ(c.n, m.filter.n) << int(c.mask);
    EXPECT_EQ(c.wind, m.windIndex);
    EXPECT_EQ(c.sun, m.sunIndex);
    EXPECT_EQ(c.bias, m.biasIndex);
    EXPECT_EQ(c.mask & 3, m.termMask);
    EXPECT_EQ(9.0, m.filter.P[1 * c.n + 1]);
    EXPECT_NEAR(std::log(0.09565), m.filter.x[2], 1e-12);
  }
  OptimumStart_Model m;
  EXPECT_EQ(-1, OptimumStart_Model_Initialize(&m, nullptr, 0, nullptr));
  EXPECT_EQ(-1, OptimumStart_Model_Initialize(&m, &brick, 0, std::string(128, 'a').c_str()));
  EXPECT_EQ(-1, OptimumStart_Model_Step(nullptr, nullptr));
}

TEST(OptimumStartModel, FilterStepsOncePerMinuteOnTheMeanDemand) {
  OptimumStart_Installer brick = Brick();
  OptimumStart_Model a, b;
  ASSERT_EQ(0, OptimumStart_Model_Initialize(&a, &brick, 0, nullptr));
  ASSERT_EQ(0, OptimumStart_Model_Initialize(&b, &brick, 0, nullptr));
  EXPECT_EQ(0x10, StepIn(&a, Call(kT0, 20.0, 5.0, 100.0)));
  EXPECT_EQ(0x10, StepIn(&b, Call(kT0, 20.0, 5.0, 50.0)));
  // a: 30 s at 100 %, 30 s at 0 %, one call a second; b: one call a minute at 50 %.
  for (int s = 1; s <= 60; s++) {
    auto in = Call(kT0 + s * 1000, 20.0, 5.0, s < 30 ? 100.0 : 0.0);
    int flags = OptimumStart_Model_Step(&a, &in);
    if (s < 60)
      EXPECT_EQ(0x8, flags) << s;
    else
      EXPECT_EQ(0x1 | 0x2 | 0x4, flags);
  }
  auto in = Call(kT0 + 60000, 20.0, 5.0, 50.0);
  EXPECT_EQ(0x1 | 0x2 | 0x4, OptimumStart_Model_Step(&b, &in));
  for (int i = 0; i < a.filter.n; i++) EXPECT_NEAR(a.filter.x[i], b.filter.x[i], 1e-12) << i;
  EXPECT_NE(0.0, a.filter.x[0] - 20.0);
  // A repeated time only integrates.
  EXPECT_EQ(0x8, OptimumStart_Model_Step(&a, &in));
}

TEST(OptimumStartModel, BadMeasurementsNeverReachTheFilter) {
  OptimumStart_Installer brick = Brick();
  OptimumStart_Model m;
  ASSERT_EQ(0, OptimumStart_Model_Initialize(&m, &brick, 0, nullptr));
  EXPECT_EQ(0x40, StepIn(&m, Call(kT0, NAN)));
  EXPECT_EQ(0x40, StepIn(&m, Call(kT0 + 1000, 61.0)));
  EXPECT_EQ(0, m.started);
  ASSERT_EQ(0x10, StepIn(&m, Call(kT0 + 2000, 20.0)));
  uint64_t t = kT0 + 2000;
  const double bad[] = {30.0, 61.0, NAN, -41.0};  // 30: 10 K within one minute
  for (double v : bad) {
    t += 60000;
    auto in = Call(t, v);
    EXPECT_EQ(0x1 | 0x40, OptimumStart_Model_Step(&m, &in)) << v;
  }
  EXPECT_EQ(0u, m.updates);
  EXPECT_EQ(20.0, m.lastIndoor);
  // The jump rule counts minutes since the last accepted value: 3 minutes allow 15 K.
  t += 60000;
  auto ok = Call(t, 20.5);
  EXPECT_EQ(0x7, OptimumStart_Model_Step(&m, &ok) & 0x7);
  EXPECT_EQ(1u, m.updates);

  // Demand outside 0..100 is flagged and clamped; NaN holds the previous one.
  LogCapture log;
  auto d = Call(t + 1000, 20.5, 5.0, 150.0);
  EXPECT_EQ(0x4000 | 0x8, OptimumStart_Model_Step(&m, &d));
  EXPECT_EQ(1.0, m.lastHeatDemand);
  d = Call(t + 2000, 20.5, 5.0, NAN);
  EXPECT_EQ(0x4000 | 0x8, OptimumStart_Model_Step(&m, &d));
  EXPECT_EQ(1.0, m.lastHeatDemand);
  EXPECT_EQ(1u, log.Count("is not a percentage 0..100"));
  // Unknown occupancy counts as occupied: controlled, masonry frozen.
  d = Call(t + 60000, 20.5);
  d.timeToNext = NAN;
  EXPECT_EQ(0x2000 | 0x21 | 0x2, OptimumStart_Model_Step(&m, &d));
  EXPECT_EQ(1, m.filter.frozen[1]);
  EXPECT_EQ(1, m.filter.frozen[2]);
}

TEST(OptimumStartModel, FourOutliersReanchorTheAir) {
  OptimumStart_Installer brick = Brick();
  OptimumStart_Model m;
  ASSERT_EQ(0, OptimumStart_Model_Initialize(&m, &brick, 0, nullptr));
  Building house(brick);
  uint64_t t = kT0;
  StepIn(&m, Call(t, house.T, 5.0));
  for (int i = 0; i < 30; i++) {
    t += 60000;
    house.Run(0.0, 5.0, 60.0);
    auto in = Call(t, house.T, 5.0);
    ASSERT_EQ(0x7, OptimumStart_Model_Step(&m, &in) & 0x207) << i;
  }
  const int expected[] = {0x200, 0x200, 0x200, 0x600};
  for (int k = 0; k < 4; k++) {
    t += 60000;
    house.Run(0.0, 5.0, 60.0);
    auto in = Call(t, house.T + 3.0, 5.0);
    double before = m.filter.x[0];
    int flags = OptimumStart_Model_Step(&m, &in);
    EXPECT_EQ(0x1 | expected[k], flags) << k;
    if (k < 3) {
      EXPECT_NEAR(before, m.filter.x[0], 0.01) << "an outlier is not an update";
    }
  }
  EXPECT_EQ(house.T + 3.0, m.filter.x[0]);
  EXPECT_EQ(m.filter.R[0], m.filter.P[0]);
  EXPECT_EQ(4u, m.outliers);
}

TEST(OptimumStartModel, FailedPredictionsRetryThenRecover) {
  OptimumStart_Installer brick = Brick();
  OptimumStart_Model m;
  ASSERT_EQ(0, OptimumStart_Model_Initialize(&m, &brick, 1, nullptr));  // wind term
  uint64_t t = kT0;
  LogCapture log;
  StepIn(&m, Call(t, 20.0));
  // A storm no sub-step count can follow: the prediction fails with -4.
  for (int k = 0; k < 3; k++) {
    t += 60000;
    auto in = Call(t, 20.0);
    in.wind = 1e9;
    int rc = OptimumStart_Model_Step(&m, &in);
    if (k < 2)
      EXPECT_EQ(-4, rc) << k;
    else
      EXPECT_EQ(0x1 | 0x20000, rc);
  }
  EXPECT_EQ(2u, log.Count("Predict rejected (-4)"));
  EXPECT_TRUE(log.Contains("Filter rejected steps and no good state to restore: cold start from installer parameters"));
  EXPECT_EQ(1u, m.coldStarts);
  EXPECT_EQ(0, m.started);
  EXPECT_EQ(0x10, StepIn(&m, Call(t + 1000, 20.0)));
}

TEST(OptimumStartModel, SecondRecoveryWithinADayColdStarts) {
  StorageRoot root;
  ASSERT_TRUE(root.ok());
  OptimumStart_Installer brick = Brick();
  OptimumStart_Model m;
  ASSERT_EQ(0, OptimumStart_Model_Initialize(&m, &brick, 0, "POS/a.pos"));
  StepIn(&m, Call(kT0, 20.0));
  ASSERT_EQ(0, OptimumStart_Model_Save(&m));
  // A loaded model takes a good snapshot at its first step.
  ASSERT_EQ(1, OptimumStart_Model_Initialize(&m, &brick, 0, "POS/a.pos"));
  StepIn(&m, Call(kT0, 20.0));
  ASSERT_EQ(1, m.good.valid);
  double good2 = m.good.x[2];
  LogCapture log;
  m.filter.x[2] = 50.0;  // out of its bounds
  EXPECT_EQ(0x10000, StepIn(&m, Call(kT0 + 60000, 20.0)));
  EXPECT_EQ(good2, m.filter.x[2]);
  EXPECT_EQ(1u, m.restores);
  EXPECT_TRUE(log.Contains("Filter state not usable: restored the last good state"));
  m.filter.x[2] = 50.0;
  EXPECT_EQ(0x20000, StepIn(&m, Call(kT0 + 120000, 20.0)));
  EXPECT_TRUE(log.Contains("Filter state not usable and recovered less than a day ago: cold start"));
  EXPECT_EQ(1u, m.restores);
  EXPECT_EQ(1u, m.coldStarts);
  EXPECT_EQ(10.0, m.filter.x[1]);
}

TEST(OptimumStartModel, EightDayGapRaisesTheMasonryVariance) {
  OptimumStart_Installer brick = Brick();
  OptimumStart_Model m;
  ASSERT_EQ(0, OptimumStart_Model_Initialize(&m, &brick, 0, nullptr));
  StepIn(&m, Call(kT0, 20.0));
  auto in = Call(kT0 + 60000, 20.0);
  OptimumStart_Model_Step(&m, &in);
  double p11 = m.filter.P[1 * 8 + 1], p22 = m.filter.P[2 * 8 + 2], s = m.filter.x[1];
  const double gap = 8 * 86400.0;
  in = Call(kT0 + 60000 + (uint64_t)gap * 1000, 18.0);
  EXPECT_EQ(0x1 | 0x100, OptimumStart_Model_Step(&m, &in));
  EXPECT_NEAR(9.0, m.filter.P[1 * 8 + 1] - p11, 1e-12);
  EXPECT_NEAR(gap * 1e-11, m.filter.P[2 * 8 + 2] - p22, 1e-15);
  EXPECT_EQ(s, m.filter.x[1]);  // no prediction across more than a week
  EXPECT_EQ(18.0, m.filter.x[0]);
  EXPECT_EQ(1u, m.gaps);
  // A two-hour gap is predicted through: the parameters grow only by the prediction's dt x Q.
  p22 = m.filter.P[2 * 8 + 2];
  in = Call(in.now + 7200000, 18.0);
  EXPECT_EQ(0x1 | 0x100, OptimumStart_Model_Step(&m, &in));
  EXPECT_NEAR(7200 * 1e-11, m.filter.P[2 * 8 + 2] - p22, 1e-13);
}

TEST(OptimumStartModel, ReadyAfterThreeDaysOfLearningAndOneFullDemandRun) {
  OptimumStart_Installer brick = Brick();
  for (int withRun = 0; withRun < 2; withRun++) {
    OptimumStart_Model m;
    ASSERT_EQ(0, OptimumStart_Model_Initialize(&m, &brick, 0, nullptr));
    Building house(brick);
    uint64_t t = kT0;
    StepIn(&m, Call(t, house.T));
    int readyAt = -1;
    const int minutes = withRun ? 73 * 60 : 100 * 60;
    for (int k = 1; k <= minutes; k++) {
      // 40 minutes of full heating at the start (when asked), 85 % otherwise never counts.
      double demand = withRun && k <= 40 ? 100.0 : (k % 120 < 40 ? 85.0 : 0.0);
      house.Run(demand, 5.0, 60.0);
      t += 60000;
      auto in = Call(t, house.T, 5.0, demand);
      OptimumStart_Model_Step(&m, &in);
      if (readyAt < 0 && OptimumStart_Model_IsReady(&m)) readyAt = k;
    }
    if (withRun) {
      EXPECT_EQ(1u, m.fullDemandRuns);
      // Learning starts with the first update one minute after the start.
      EXPECT_EQ(72 * 60, readyAt);
    } else {
      EXPECT_EQ(-1, readyAt);
      EXPECT_GE(m.learningTime, 99 * 3600.0);
      EXPECT_EQ(0u, m.fullDemandRuns);
    }
    EXPECT_LT(m.outliers, 5u);
  }
}

// ---- model file ----

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= (uint32_t)(uint8_t)b[at + i] << (8 * i);
  return v;
}
void SetLe32(std::string* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) (*b)[at + i] = (char)(v >> (8 * i));
}

struct FakeBlock {
  uint8_t bytes[288];
  int reads = 0;
  int readResult = 0;
  static int32_t Size(void*) { return 288; }
  static int Write(void* c, uint8_t* dst, int32_t len) {
    std::memcpy(dst, static_cast<FakeBlock*>(c)->bytes, (size_t)len);
    return 0;
  }
  static int Read(void* c, const uint8_t* src, int32_t len) {
    auto* f = static_cast<FakeBlock*>(c);
    f->reads++;
    if (len == 288) std::memcpy(f->bytes, src, 288);
    return f->readResult;
  }
  OptimumStartExtension Ext() { return {this, Size, Write, Read}; }
};

class ModelFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()); }
  // A model with the wind and sun terms that has run a little.
  void MakeFile(OptimumStart_Model* m, FakeBlock* block) {
    for (int i = 0; i < 288; i++) block->bytes[i] = (uint8_t)i;
    OptimumStartExtension ext = block->Ext();
    ASSERT_EQ(0, OptimumStart_Model_InitializeEx(m, &inst_, 3, kPath, &ext));
    for (int k = 0; k <= 5; k++) {
      auto in = Call(kT0 + k * 60000, 20.0 + 0.01 * k);
      OptimumStart_Model_Step(m, &in);
    }
    ASSERT_EQ(0, OptimumStart_Model_Save(m));
  }
  std::string Bytes() {
    std::string b;
    tuvotest::ReadFile(root_.file(kPath), &b);
    return b;
  }
  void Put(std::string b, bool fixCrc) {
    if (fixCrc && b.size() >= 4) SetLe32(&b, b.size() - 4, ::crc32(0, b.data(), b.size() - 4));
    ASSERT_TRUE(tuvotest::WriteFile(root_.file(kPath), b));
  }
  static constexpr const char* kPath = "POS/blk.pos";
  StorageRoot root_;
  OptimumStart_Installer inst_ = Brick();
};

TEST_F(ModelFile, LayoutIsLittleEndianWithTheClientBlockAndCrc) {
  OptimumStart_Model m;
  FakeBlock block;
  MakeFile(&m, &block);
  std::string b = Bytes();
  ASSERT_EQ(1236u, b.size());
  EXPECT_EQ("POSM", b.substr(0, 4));
  EXPECT_EQ(std::string("\x02\x00\x02\x00\x03\x01\x00\x00", 8), b.substr(4, 8));
  EXPECT_EQ(m.updates, Le32(b, 20));
  EXPECT_EQ(5u, Le32(b, 20));
  EXPECT_EQ(288u, Le32(b, 36));
  EXPECT_EQ(888u, Le32(b, 40));
  EXPECT_EQ((uint32_t)(kWall0 + 300), Le32(b, 44));
  EXPECT_EQ(0u, Le32(b, 48));
  EXPECT_EQ("PEKF", b.substr(56, 4));
  EXPECT_EQ(0, std::memcmp(b.data() + 56 + 888, block.bytes, 288));
  double learning;
  std::memcpy(&learning, b.data() + 12, 8);
  EXPECT_EQ(m.learningTime, learning);
  // CRC-32 by Python's zlib over everything before it.
  auto crc = tuvotest::AskPythonLines("import sys, zlib\nfor l in sys.stdin: print(zlib.crc32(bytes.fromhex(l.strip())))\n",
                                      {Hex(b.substr(0, b.size() - 4))});
  ASSERT_EQ(1u, crc.size());
  EXPECT_EQ(std::to_string(Le32(b, b.size() - 4)), crc[0]);

  // Read back: state, counters and the client's block.
  OptimumStart_Model back;
  FakeBlock other;
  std::memset(other.bytes, 0, 288);
  OptimumStartExtension ext = other.Ext();
  ASSERT_EQ(1, OptimumStart_Model_InitializeEx(&back, &inst_, 3, kPath, &ext));
  EXPECT_EQ(0, std::memcmp(m.filter.x, back.filter.x, sizeof(double) * 10));
  EXPECT_EQ(0, std::memcmp(m.filter.P, back.filter.P, sizeof(double) * 100));
  EXPECT_EQ(m.updates, back.updates);
  EXPECT_EQ(m.learningTime, back.learningTime);
  EXPECT_EQ(1, back.loaded);
  EXPECT_EQ(0, std::memcmp(block.bytes, other.bytes, 288));
  // A loaded model keeps its masonry at the first step and trusts it less for the downtime.
  double s = back.filter.x[1], p11 = back.filter.P[11];
  auto in = Call(kT0, 21.0);
  in.wallClock = kWall0 + 300 + 7200;
  EXPECT_EQ(0x10, OptimumStart_Model_Step(&back, &in));
  EXPECT_EQ(s, back.filter.x[1]);
  EXPECT_NEAR(p11 + 0.1, back.filter.P[11], 1e-12);
  EXPECT_EQ(21.0, back.filter.x[0]);

  // A client block that refuses keeps the model.
  LogCapture log;
  other.readResult = -1;
  EXPECT_EQ(1, OptimumStart_Model_InitializeEx(&back, &inst_, 3, kPath, &ext));
  EXPECT_TRUE(log.Contains("POS/blk.pos: planner data discarded, model kept"));
}

TEST_F(ModelFile, EachDiscardReasonIsLoggedAndColdStarts) {
  OptimumStart_Model m;
  FakeBlock block;
  MakeFile(&m, &block);
  const std::string good = Bytes();
  struct Case {
    const char* reason;
    std::function<std::string(std::string)> patch;
    bool fixCrc;
  };
  auto setByte = [](size_t at, char v) {
    return [at, v](std::string b) {
      b[at] = v;
      return b;
    };
  };
  const Case cases[] = {
      {"not a model file", [](std::string b) { return b.substr(0, 59); }, false},
      {"not a model file", setByte(0, 'X'), true},
      {"bad checksum", setByte(100, 0x55), false},
      {"file version", setByte(4, 3), true},
      {"model version", setByte(6, 1), true},
      {"term mask", setByte(8, 1), true},
      {"building type", setByte(9, 2), true},
      {"size",
       [](std::string b) {
         SetLe32(&b, 36, 287);
         return b;
       },
       true},
      {"filter state", setByte(56 + 6, 9), true},
      {"state outside the bounds",
       [](std::string b) {
         double v = 50.0;  // ln r0 far above ln 20
         std::memcpy(&b[56 + 8 + 2 * 8], &v, 8);
         return b;
       },
       true},
  };
  for (const auto& c : cases) {
    Put(c.patch(good), c.fixCrc);
    LogCapture log;
    OptimumStart_Model back;
    FakeBlock other;
    OptimumStartExtension ext = other.Ext();
    EXPECT_EQ(0, OptimumStart_Model_InitializeEx(&back, &inst_, 3, kPath, &ext)) << c.reason;
    EXPECT_TRUE(log.Contains(std::string("POS/blk.pos: discarded (") + c.reason +
                             "), cold start from installer parameters"))
        << c.reason;
    EXPECT_EQ(0, back.loaded);
    EXPECT_EQ(10.0, back.filter.x[1]) << c.reason;
    EXPECT_EQ(9.0, back.filter.P[11]);
    EXPECT_EQ(0u, back.updates);
    EXPECT_EQ(0, other.reads);
    EXPECT_TRUE(tuvotest::FileExists(root_.file(kPath))) << "left on disk";
  }
}

// A link at the model's name to a valid model file outside the storage root,
// or a pipe there: nothing is read through it, the model cold starts, and the
// next save replaces the name without touching what the link leads to.
TEST_F(ModelFile, ALinkOrPipeAtTheNameIsNotLoaded) {
  OptimumStart_Model m;
  FakeBlock block;
  MakeFile(&m, &block);
  const std::string good = Bytes(), full = root_.file(kPath);
  tuvotest::TempDir outside;
  const std::string target = outside.file("blk.pos");
  ASSERT_TRUE(tuvotest::WriteFile(target, good));
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "link");
    ASSERT_EQ(0, unlink(full.c_str()));
    ASSERT_EQ(0, pipe ? mkfifo(full.c_str(), 0600) : symlink(target.c_str(), full.c_str()));
    LogCapture log;
    OptimumStart_Model back;
    FakeBlock other;
    OptimumStartExtension ext = other.Ext();
    EXPECT_EQ(0, OptimumStart_Model_InitializeEx(&back, &inst_, 3, kPath, &ext));
    EXPECT_TRUE(log.Contains("POS/blk.pos: could not be read, cold start"));
    EXPECT_EQ(0, back.loaded);
    EXPECT_EQ(0u, back.updates);
    EXPECT_EQ(0, other.reads);
    EXPECT_EQ(0, OptimumStart_Model_Save(&back));
    struct stat st;
    ASSERT_EQ(0, lstat(full.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::string kept;
    ASSERT_TRUE(tuvotest::ReadFile(target, &kept));
    EXPECT_EQ(good, kept);
  }
}

TEST_F(ModelFile, ScratchCopyIsPromotedOrRemoved) {
  OptimumStart_Model m;
  FakeBlock block;
  MakeFile(&m, &block);
  const std::string full = root_.file(kPath), tmp = full + ".tmp";
  // Only the scratch copy: the save got as far as writing it.
  ASSERT_EQ(0, std::rename(full.c_str(), tmp.c_str()));
  OptimumStart_Model back;
  EXPECT_EQ(1, OptimumStart_Model_Initialize(&back, &inst_, 3, kPath));
  EXPECT_TRUE(tuvotest::FileExists(full));
  EXPECT_FALSE(tuvotest::FileExists(tmp));
  // Both: the old file stands, the scratch copy goes.
  ASSERT_TRUE(tuvotest::WriteFile(tmp, "half a save"));
  LogCapture log;
  EXPECT_EQ(1, OptimumStart_Model_Initialize(&back, &inst_, 3, kPath));
  EXPECT_TRUE(log.Contains("POS/blk.pos: removing the leftover scratch file of an interrupted save"));
  EXPECT_FALSE(tuvotest::FileExists(tmp));
  // Reset removes both.
  ASSERT_TRUE(tuvotest::WriteFile(tmp, "x"));
  EXPECT_EQ(0, OptimumStart_Model_Reset(&back));
  EXPECT_FALSE(tuvotest::FileExists(full));
  EXPECT_FALSE(tuvotest::FileExists(tmp));
  EXPECT_EQ(0, back.loaded);
  EXPECT_EQ(-1, OptimumStart_Model_Reset(nullptr));
}

TEST_F(ModelFile, SavesAtMostHourlyAndAtDispose) {
  OptimumStart_Model m;
  ASSERT_EQ(0, OptimumStart_Model_Initialize(&m, &inst_, 0, kPath));
  uint64_t t = kT0;
  StepIn(&m, Call(t, 20.0));
  const std::string full = root_.file(kPath);
  int savedAt = -1;
  for (int k = 1; k <= 90; k++) {
    t += 60000;
    auto in = Call(t, 20.0);
    OptimumStart_Model_Step(&m, &in);
    if (savedAt < 0 && tuvotest::FileExists(full)) savedAt = k;
  }
  EXPECT_EQ(60, savedAt);
  EXPECT_EQ(1, m.dirty);
  std::string before = Bytes();
  OptimumStart_Model_Dispose(&m);
  EXPECT_EQ(0, m.dirty);
  EXPECT_NE(before, Bytes());
  EXPECT_EQ(30u * 60 * 1000 + 0, (t - m.lastSaveTime));

  // A state out of bounds is never written.
  before = Bytes();
  m.filter.x[3] = 9.0;
  LogCapture log;
  EXPECT_EQ(-4, OptimumStart_Model_Save(&m));
  EXPECT_TRUE(log.Contains("POS/blk.pos: state outside the bounds, not saved"));
  EXPECT_EQ(before, Bytes());
  char path[64];
  EXPECT_EQ(0, OptimumStart_Model_PathForBlock(path, sizeof path, "0b5c"));
  EXPECT_STREQ("POS/0b5c.pos", path);
  EXPECT_EQ(-1, OptimumStart_Model_PathForBlock(path, 12, "0b5c"));
  EXPECT_EQ(-1, OptimumStart_Model_PathForBlock(path, 0, "0b5c"));
  EXPECT_EQ(-1, OptimumStart_Model_PathForBlock(nullptr, 10, "0b5c"));
  for (const char* id : {"", ".", "..", "../etc", "a/b", "a\\b"}) {
    EXPECT_EQ(-1, OptimumStart_Model_PathForBlock(path, sizeof path, id)) << id;
    EXPECT_STREQ("", path);
  }
}

}  // namespace
