// The planner's prediction machinery (exact step against a matrix exponential,
// latest start, margins, learning, the "POSP" block) and its state machine
// driven tick by tick as the optimum-start block drives it, over a simulated room.
#include "OptimumStart/OptimumStart_Plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "HardwareImageRig.h"
#include "TestSupport.h"

namespace {

OptimumStart_PlanState StateOf(const OptimumStart_Rates& r, double T, double S) {
  OptimumStart_PlanState s;
  std::memset(&s, 0, sizeof s);
  s.rates = r;
  s.T = T;
  s.S = S;
  s.lastOutdoor = 0.0;
  s.ready = 1;
  return s;
}

OptimumStart_Rates Rates(double r0, double r1, double r2, double r3, double r4, double cw = 0, double cs = 0,
                         double b = 0) {
  return {r0, r1, r2, r3, r4, cw, cs, b};
}

TEST(OptimumStartPlan, ConfigurationBounds) {
  OptimumStart_PlanConfig c;
  OptimumStart_Plan_DefaultConfig(&c);
  c.Confidence = 1.2;
  c.MaxPreheatTime = 0.5;
  c.MaxPauses = 300;
  c.termMask = 7;
  c.ReadyBefore = -1;
  c.MinSwitchTime = NAN;
  c.EarlyStopDrop = -2;
  OptimumStart_Plan p;
  ASSERT_EQ(0, OptimumStart_Plan_Initialize(&p, &c));
  EXPECT_EQ(0.99, p.config.Confidence);
  EXPECT_EQ(1.0, p.config.MaxPreheatTime);
  EXPECT_EQ(255, p.config.MaxPauses);
  EXPECT_EQ(3, p.config.termMask);
  EXPECT_EQ(3600.0, p.config.ReadyBefore);
  EXPECT_EQ(900.0, p.config.MinSwitchTime);
  EXPECT_EQ(0.0, p.config.EarlyStopDrop);
  c.Confidence = NAN;
  c.MaxPreheatTime = 100;
  c.MaxPauses = -4;
  ASSERT_EQ(0, OptimumStart_Plan_Initialize(&p, &c));
  EXPECT_EQ(0.9, p.config.Confidence);
  EXPECT_EQ(72.0, p.config.MaxPreheatTime);
  EXPECT_EQ(0, p.config.MaxPauses);
  c.Confidence = 0.1;
  ASSERT_EQ(0, OptimumStart_Plan_Initialize(&p, &c));
  EXPECT_EQ(0.5, p.config.Confidence);
  ASSERT_EQ(0, OptimumStart_Plan_Initialize(&p, nullptr));
  EXPECT_EQ(48.0, p.config.MaxPreheatTime);
  EXPECT_EQ(60.0, p.replanInterval);
  EXPECT_TRUE(std::isnan(p.outdoorNow));
  EXPECT_TRUE(std::isnan(p.requiredTime));
  EXPECT_EQ(-1.0, p.stopTime);
  EXPECT_EQ(-1, OptimumStart_Plan_Initialize(nullptr, nullptr));
}

TEST(OptimumStartPlan, LearnedBlockIsCheckedWhole) {
  OptimumStart_Plan p;
  OptimumStart_Plan_Initialize(&p, nullptr);
  for (int i = 0; i < 24; i++) {
    p.learned.hourlyBias[i] = 0.1f * i - 1.0f;
    p.learned.hourlyWeight[i] = 100.0f * i;
  }
  for (int i = 0; i < 20; i++) p.learned.errors[i] = 0.01f * i;
  p.learned.errorCount = 20;
  p.learned.ringPosition = 7;
  p.learned.pauseCounter = 0x01020304;
  uint8_t block[288];
  EXPECT_EQ(288, Plan_ExtSize(&p));
  EXPECT_EQ(-1, Plan_ExtWrite(&p, block, 287));
  ASSERT_EQ(0, Plan_ExtWrite(&p, block, 288));
  EXPECT_EQ(0, std::memcmp(block, "POSP\x01\x00\x00\x00", 8));
  EXPECT_EQ(0x04, block[284]);
  EXPECT_EQ(0x01, block[287]);
  EXPECT_EQ(20, block[280]);
  EXPECT_EQ(7, block[281]);
  float f;
  std::memcpy(&f, block + 104 + 4 * 3, 4);
  EXPECT_EQ(300.0f, f);

  OptimumStart_Plan q;
  OptimumStart_Plan_Initialize(&q, nullptr);
  ASSERT_EQ(0, Plan_ExtRead(&q, block, 288));
  EXPECT_EQ(0, std::memcmp(&p.learned, &q.learned, sizeof p.learned));

  auto withFloat = [&](size_t at, float v) {
    uint8_t b[288];
    std::memcpy(b, block, 288);
    std::memcpy(b + at, &v, 4);
    return std::string((char*)b, 288);
  };
  auto withByte = [&](size_t at, uint8_t v) {
    std::string b((char*)block, 288);
    b[at] = (char)v;
    return b;
  };
  const std::string bad[] = {withFloat(8 + 4 * 5, 12.0f), withFloat(104 + 4 * 2, -1.0f), withFloat(200, NAN),
                             withFloat(8, INFINITY),      withByte(280, 21),             withByte(281, 20),
                             withByte(4, 2),              withByte(5, 1),                withByte(0, 'X')};
  for (const auto& b : bad) {
    OptimumStart_Plan r;
    OptimumStart_Plan_Initialize(&r, nullptr);
    r.learned.pauseCounter = 77;
    EXPECT_EQ(-1, Plan_ExtRead(&r, (const uint8_t*)b.data(), 288));
    EXPECT_EQ(77u, r.learned.pauseCounter) << "nothing taken";
    EXPECT_EQ(0, r.learned.errorCount);
  }
  EXPECT_EQ(-1, Plan_ExtRead(&q, block, 287));
}

TEST(OptimumStartPlan, LearnedBlockTravelsInTheModelFile) {
  tuvotest::StorageRoot root;
  ASSERT_TRUE(root.ok());
  OptimumStart_Installer inst = {10.0, 2.0, 1};
  OptimumStart_Plan p;
  OptimumStart_Plan_Initialize(&p, nullptr);
  OptimumStart_Plan_RecordHeatup(&p, 3600, 4000);
  p.learned.pauseCounter = 3;
  OptimumStartExtension ext;
  OptimumStart_Plan_Extension(&p, &ext);
  OptimumStart_Model m;
  ASSERT_EQ(0, OptimumStart_Model_InitializeEx(&m, &inst, 3, "POS/p.pos", &ext));
  ASSERT_EQ(0, OptimumStart_Model_Save(&m));
  std::string bytes;
  ASSERT_TRUE(tuvotest::ReadFile(root.file("POS/p.pos"), &bytes));
  EXPECT_EQ(1236u, bytes.size());
  OptimumStart_Plan q;
  OptimumStart_Plan_Initialize(&q, nullptr);
  OptimumStart_Plan_Extension(&q, &ext);
  ASSERT_EQ(1, OptimumStart_Model_InitializeEx(&m, &inst, 3, "POS/p.pos", &ext));
  EXPECT_EQ(1, q.learned.errorCount);
  EXPECT_EQ(3u, q.learned.pauseCounter);
}

// x(h) = x* + V exp(L h) V^-1 (x0 - x*), the eigen-decomposition of the system matrix.
const char* kExpm = R"PY(
import sys
import numpy as np
for line in sys.stdin:
    r0, r1, r2, r3, r4, cw, cs, b, T, S, u, To, w, s, sec = [float(t) for t in line.split()]
    f = max(1 + cw * w, 0.1)
    A = np.array([[-(r0 + r1 * f), r0], [r2, -(r2 + r3)]])
    g = np.array([r4 * u + r1 * f * To + cs * s + b, r3 * To])
    xs = np.linalg.solve(A, -g)
    L, V = np.linalg.eig(A)
    E = (V @ np.diag(np.exp(L * sec / 3600.0)) @ np.linalg.inv(V)).real
    x = xs + E @ (np.array([T, S]) - xs)
    print(repr(float(x[0])), repr(float(x[1])))
)PY";

TEST(OptimumStartPlan, ExactStepEqualsTheMatrixExponential) {
  struct Case {
    OptimumStart_Rates r;
    double T, S, u, To, w, s, sec;
  };
  const Case cases[] = {
      {Rates(0.09565, 0.00435, 0.0145388, 0.0043325624, 0.97353), 18, 17, 1, -5, 0, 0, 900},
      {Rates(0.09565, 0.00435, 0.0145388, 0.0043325624, 0.97353, 0.0852), 18, 17, 1, -5, 8, 0, 86400},
      {Rates(2.0, 0.5, 0.3, 0.05, 10.0, 0.1, 2.0, 0.3), 21, 19, 0.4, 3, 5, 0.6, 3600},
      {Rates(0.01, 0.001, 1e-5, 1e-6, 0.05), 10, 12, 0, 0, 0, 0, 7 * 86400.0},
      {Rates(20, 5, 1, 1, 60, 0.5, 30, -3), -20, 40, 1, -30, 20, 1, 60},
      {Rates(0.2, 0.05, 0.02, 0.01, 3, -0.02, -1, 1), 15, 15, 0.7, 10, 100, 0.2, 1},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    std::ostringstream q;
    q.precision(17);
    q << c.r.r0 << " " << c.r.r1 << " " << c.r.r2 << " " << c.r.r3 << " " << c.r.r4 << " " << c.r.cw << " " << c.r.cs
      << " " << c.r.b << " " << c.T << " " << c.S << " " << c.u << " " << c.To << " " << c.w << " " << c.s << " "
      << c.sec;
    lines.push_back(q.str());
  }
  auto answers = tuvotest::AskPythonLines(kExpm, lines);
  ASSERT_EQ(lines.size(), answers.size());
  for (size_t i = 0; i < lines.size(); i++) {
    std::istringstream a(answers[i]);
    double wantT, wantS;
    a >> wantT >> wantS;
    double T = cases[i].T, S = cases[i].S;
    ASSERT_EQ(0, OptimumStart_Plan_Step(&cases[i].r, &T, &S, cases[i].u, cases[i].To, cases[i].w, cases[i].s,
                                        cases[i].sec));
    EXPECT_NEAR(wantT, T, 1e-9) << i;
    EXPECT_NEAR(wantS, S, 1e-9) << i;
  }
  // Repeated eigenvalue (beta = delta, alpha.gamma = 0): the closed form still holds.
  OptimumStart_Rates rep = Rates(0.0, 0.1, 0.0, 0.1, 1.0);
  double T = 20, S = 10;
  ASSERT_EQ(0, OptimumStart_Plan_Step(&rep, &T, &S, 1, 0, 0, 0, 7200));
  EXPECT_NEAR(10.0 + 10.0 * std::exp(-0.2), T, 1e-12);
  EXPECT_NEAR(10.0 * std::exp(-0.2), S, 1e-12);
  // Checks.
  T = 20;
  S = 10;
  EXPECT_EQ(0, OptimumStart_Plan_Step(&rep, &T, &S, 1, 0, 0, 0, 0));
  EXPECT_EQ(20.0, T);
  EXPECT_EQ(-1, OptimumStart_Plan_Step(&rep, &T, &S, 1, NAN, 0, 0, 60));
  EXPECT_EQ(-1, OptimumStart_Plan_Step(&rep, &T, &S, 1, 0, 0, 0, -1));
  OptimumStart_Rates dead = Rates(0, 0, 0, 0, 1);
  EXPECT_EQ(-1, OptimumStart_Plan_Step(&dead, &T, &S, 1, 0, 0, 0, 60));
  EXPECT_EQ(20.0, T);
}

class LatestStart : public ::testing::Test {
 protected:
  void SetUp() override {
    OptimumStart_PlanConfig c;
    OptimumStart_Plan_DefaultConfig(&c);
    c.LearnedMargin = 0;
    OptimumStart_Plan_Initialize(&plan_, &c);
    state_ = StateOf(rates_, 15.0, 15.0);
    // The target this building reaches after exactly 6000 s of heating.
    double T = 15.0, S = 15.0;
    OptimumStart_Plan_Step(&rates_, &T, &S, 1, 0, 0, 0, 6000);
    target6000_ = T;
  }
  OptimumStart_PlanRequest Request(double deadline, double target, double maxHeatup) {
    return {deadline, deadline + 3600, target, NAN, maxHeatup, NAN};
  }
  OptimumStart_Rates rates_ = Rates(0.3, 0.02, 0.05, 0.01, 6.0);
  OptimumStart_Plan plan_;
  OptimumStart_PlanState state_;
  double target6000_ = 0;
};

TEST_F(LatestStart, InterpolatesBetweenTheGridStarts) {
  OptimumStart_PlanRequest r = Request(7200, target6000_, 3 * 3600);
  OptimumStart_PlanResult res;
  ASSERT_EQ(0, OptimumStart_Plan_LatestStart(&plan_, &state_, 0, &r, &res));
  EXPECT_GT(res.latestStart, 900.0);
  EXPECT_LT(res.latestStart, 1800.0);
  EXPECT_NEAR(1200.0, res.latestStart, 120.0);
  EXPECT_EQ(res.latestStart, res.plannedStart);  // margin off
  EXPECT_FALSE(res.late);
  EXPECT_NEAR(7200.0, res.reachTime, 150.0);
  EXPECT_EQ(target6000_, res.temperatureAtOccupancy);
  EXPECT_EQ(7200.0 + 3600 + 86400, res.horizon);
  // The grid starts around it, checked by plain simulation.
  Plan_SimContext ctx = {&plan_, &state_, 0};
  double reach, probe;
  EXPECT_GE(Plan_Simulate(&ctx, 900, 7200, NAN, target6000_, -1, &reach, &probe), target6000_);
  EXPECT_LT(Plan_Simulate(&ctx, 1800, 7200, NAN, target6000_, -1, &reach, &probe), target6000_);
}

// Without a planner there is no weather to step on: the simulation has no
// result rather than a heat-up computed from whatever the sample held.
TEST_F(LatestStart, NoPlannerNoWeatherNoSimulation) {
  Plan_SimContext ctx = {nullptr, &state_, 0};
  double reach, probe;
  EXPECT_TRUE(std::isnan(Plan_Simulate(&ctx, 0, 7200, NAN, target6000_, -1, &reach, &probe)));
  Plan_SimContext none = {&plan_, nullptr, 0};
  EXPECT_TRUE(std::isnan(Plan_Simulate(&none, 0, 7200, NAN, target6000_, -1, &reach, &probe)));
}

TEST_F(LatestStart, MetWithoutHeatingAndUnreachable) {
  OptimumStart_PlanResult res;
  OptimumStart_PlanRequest met = Request(7200, 14.0, 3 * 3600);
  ASSERT_EQ(0, OptimumStart_Plan_LatestStart(&plan_, &state_, 0, &met, &res));
  EXPECT_EQ(7200.0, res.latestStart);
  EXPECT_FALSE(res.late);
  // Far too warm for three hours of heating.
  OptimumStart_PlanRequest far = Request(7200, 60.0, 3 * 3600);
  ASSERT_EQ(0, OptimumStart_Plan_LatestStart(&plan_, &state_, 0, &far, &res));
  EXPECT_TRUE(res.late);
  EXPECT_EQ(0.0, res.plannedStart);
  EXPECT_TRUE(std::isnan(res.reachTime));
  EXPECT_EQ(0.0 - 86400.0, res.latestStart);
  // Reachable, but only late.
  double T = 15.0, S = 15.0;
  OptimumStart_Plan_Step(&rates_, &T, &S, 1, 0, 0, 0, 4 * 3600.0);
  OptimumStart_PlanRequest late = Request(7200, T, 3 * 3600);
  ASSERT_EQ(0, OptimumStart_Plan_LatestStart(&plan_, &state_, 0, &late, &res));
  EXPECT_TRUE(res.late);
  EXPECT_NEAR(4 * 3600.0, res.reachTime, 1.0);
  EXPECT_NEAR(0.0 - (res.reachTime - 7200.0), res.latestStart, 1e-9);
  // Bad requests.
  OptimumStart_PlanRequest bad = Request(NAN, 20, 3600);
  EXPECT_EQ(-1, OptimumStart_Plan_LatestStart(&plan_, &state_, 0, &bad, &res));
  bad = Request(7200, 20, 0);
  EXPECT_EQ(-1, OptimumStart_Plan_LatestStart(&plan_, &state_, 0, &bad, &res));
  OptimumStart_PlanState nan = StateOf(rates_, NAN, 15);
  bad = Request(7200, 20, 3600);
  EXPECT_EQ(-1, OptimumStart_Plan_LatestStart(&plan_, &nan, 0, &bad, &res));
}

TEST_F(LatestStart, StopTimeHoldsTheFloorJustLongEnough) {
  // Warm room and masonry: coasting to the end keeps 20.5 for a short stay.
  OptimumStart_PlanState warm = StateOf(rates_, 21.0, 21.0);
  EXPECT_EQ(0.0, OptimumStart_Plan_StopTime(&plan_, &warm, 0, 21.0, 600, 20.5));
  double h = OptimumStart_Plan_StopTime(&plan_, &warm, 0, 21.0, 4 * 3600, 20.5);
  ASSERT_GT(h, 0.0);
  EXPECT_LT(h, 4 * 3600 - 30.0);
  EXPECT_GE(OptimumStart_Plan_Coast(&plan_, &warm, 0, 21.0, h, 4 * 3600), 20.5);
  EXPECT_LT(OptimumStart_Plan_Coast(&plan_, &warm, 0, 21.0, h - 60, 4 * 3600), 20.5);
  EXPECT_EQ(-1.0, OptimumStart_Plan_StopTime(&plan_, &warm, 0, 21.0, 0, 20.5));
  EXPECT_EQ(-1.0, OptimumStart_Plan_StopTime(&plan_, &warm, 0, 21.0, 3600, NAN));
}

TEST(OptimumStartPlan, LearnedMargin) {
  OptimumStart_Plan p;
  OptimumStart_Plan_Initialize(&p, nullptr);
  EXPECT_EQ(3600.0, OptimumStart_Plan_Margin(&p, 0, 7200));
  EXPECT_EQ(1800.0, OptimumStart_Plan_Margin(&p, 1, 7200));
  const double actual[] = {1.5, 1.1, 1.4, 1.2, 1.3};  // errors 0.5, 0.1, 0.4, 0.2, 0.3
  for (int i = 0; i < 4; i++) OptimumStart_Plan_RecordHeatup(&p, 7200, 7200 * actual[i]);
  EXPECT_EQ(1800.0, OptimumStart_Plan_Margin(&p, 1, 7200));
  OptimumStart_Plan_RecordHeatup(&p, 7200, 7200 * actual[4]);
  EXPECT_NEAR(3312.0, OptimumStart_Plan_Margin(&p, 1, 7200), 0.5);
  EXPECT_EQ(1800.0, OptimumStart_Plan_Margin(&p, 1, NAN));
  EXPECT_EQ(0.0, OptimumStart_Plan_Margin(&p, 1, -5));
  p.config.LearnedMargin = 0;
  EXPECT_EQ(0.0, OptimumStart_Plan_Margin(&p, 1, 7200));
  EXPECT_EQ(0.0, OptimumStart_Plan_Margin(nullptr, 1, 7200));
  // Not recorded: short or nonsense heat-ups.
  OptimumStart_Plan_RecordHeatup(&p, 1000, 2000);
  OptimumStart_Plan_RecordHeatup(&p, NAN, 2000);
  OptimumStart_Plan_RecordHeatup(&p, 3600, -1);
  EXPECT_EQ(5, p.learned.errorCount);
  // Clamped to -1..3, the ring wraps at 20.
  OptimumStart_Plan_RecordHeatup(&p, 1800, 1800 * 10);
  EXPECT_EQ(3.0f, p.learned.errors[5]);
  for (int i = 0; i < 20; i++) OptimumStart_Plan_RecordHeatup(&p, 3600, 3600);
  EXPECT_EQ(20, p.learned.errorCount);
  EXPECT_EQ(6, p.learned.ringPosition);
  p.config.LearnedMargin = 1;
  EXPECT_EQ(0.0, OptimumStart_Plan_Margin(&p, 1, 7200));  // twenty exact heat-ups
  for (int i = 0; i < 20; i++) OptimumStart_Plan_RecordHeatup(&p, 3600, 7200);
  EXPECT_EQ(10800.0, OptimumStart_Plan_Margin(&p, 1, 86400));  // capped at 3 h
}

int FlatForecast(void* ctx, uint64_t, OptimumStart_ForecastSample* s) {
  s->outdoor = *static_cast<double*>(ctx);
  s->wind = 3.0;
  s->solar = 0.5;
  return 0;
}

TEST(OptimumStartPlan, ForecastTableAndBias) {
  double forecast = 5.0;
  OptimumStart_PlanConfig c;
  OptimumStart_Plan_DefaultConfig(&c);
  c.forecast = FlatForecast;
  c.forecastContext = &forecast;
  c.termMask = 1;
  OptimumStart_Plan p;
  OptimumStart_Plan_Initialize(&p, &c);
  const uint64_t wall = 1717200000 + 1800;  // half past an hour
  OptimumStart_Plan_RefreshForecast(&p, 1000, wall, 7.0, 1, nullptr);
  EXPECT_EQ(100, p.count);
  EXPECT_EQ(wall - 1800, p.baseTime);
  EXPECT_EQ(2.0, p.currentBias);
  OptimumStart_WeatherSample w;
  OptimumStart_Plan_WeatherAt(&p, wall, 0, &w);
  EXPECT_NEAR(7.0, w.outdoor, 1e-9);
  EXPECT_EQ(3.0, w.wind);
  EXPECT_EQ(0.0, w.solar);  // no sun term
  OptimumStart_Plan_WeatherAt(&p, wall, 10800, &w);
  EXPECT_NEAR(5.0 + 2.0 * std::exp(-1.0), w.outdoor, 1e-6);
  EXPECT_FALSE(p.noWeather);

  // Bias learning: an 11 K error is a broken sensor, not weather.
  OptimumStart_Plan_UpdateBias(&p, 2000, wall, 16.0, 1);
  EXPECT_EQ(0.0f, p.learned.hourlyWeight[(wall / 3600) % 24]);
  OptimumStart_Plan_UpdateBias(&p, 62000, wall + 60, 6.0, 1);
  int hour = (int)((wall / 3600) % 24);
  EXPECT_EQ(60.0f, p.learned.hourlyWeight[hour]);
  EXPECT_NEAR(1.0, p.learned.hourlyBias[hour], 1e-6);
  // Under a minute later: not a sample. A measurement not from the input: never.
  OptimumStart_Plan_UpdateBias(&p, 92000, wall + 90, 6.0, 1);
  OptimumStart_Plan_UpdateBias(&p, 500000, wall + 500, 6.0, 0);
  EXPECT_EQ(60.0f, p.learned.hourlyWeight[hour]);
  // Eleven kelvin off the forecast: no current bias either.
  OptimumStart_Plan_RefreshForecast(&p, 3000, wall, 16.0, 1, nullptr);
  EXPECT_EQ(0u, p.currentBiasTime);

  // A provider that fails from the first hour: the planner falls back on outdoor now.
  forecast = NAN;
  OptimumStart_PlanState st = StateOf(Rates(0.1, 0.01, 0.01, 0.01, 1), 20, 20);
  st.lastOutdoor = -3.0;
  OptimumStart_Plan_RefreshForecast(&p, 4000, wall, NAN, 0, &st);
  EXPECT_EQ(0, p.count);
  OptimumStart_Plan_WeatherAt(&p, wall, 3600, &w);
  EXPECT_EQ(-3.0, w.outdoor);
  EXPECT_FALSE(p.noWeather);
  OptimumStart_Plan_RefreshForecast(&p, 5000, wall, NAN, 0, nullptr);
  EXPECT_TRUE(p.noWeather);

  // A wall clock in the first hour of 1970 bases the table at 0, which reads as
  // no table: neither a current bias nor a learned one comes of it.
  forecast = 5.0;
  OptimumStart_Plan q;
  OptimumStart_Plan_Initialize(&q, &c);
  OptimumStart_Plan_RefreshForecast(&q, 1000, 1800, 6.0, 1, nullptr);
  EXPECT_EQ(100, q.count);
  EXPECT_EQ(0u, q.currentBiasTime);
  EXPECT_EQ(0.0, q.currentBias);
  OptimumStart_Plan_UpdateBias(&q, 2000, 1800, 6.0, 1);
  EXPECT_EQ(0.0f, q.learned.hourlyWeight[0]);
  EXPECT_EQ(0.0f, q.learned.hourlyBias[0]);
}

// ---- the state machine ----

// A room heated by a radiator at full power while the planner (or the
// occupancy) wants heat; the model learns from it one tick a second.
class Room {
 public:
  explicit Room(const OptimumStart_PlanConfig& c, double T0 = 17.0, double houseGain = 1.0) {
    OptimumStart_Model_Initialize(&model, &inst, 0, nullptr);
    OptimumStart_Plan_Initialize(&plan, &c);
    OptimumStart_Defaults_Rates(&inst, &house);
    house.cw = house.cs = 0.0;
    house.r4 *= houseGain;
    T = S = T0;
  }
  // One tick; booked NaN makes the inputs unusable.
  const OptimumStart_PlanOutput& Tick(double ttn, double tte, double booked = 21.0, double ttf = NAN) {
    OptimumStart_ModelInput mi;
    std::memset(&mi, 0, sizeof mi);
    mi.now = now;
    mi.wallClock = wall0 + (now - kStart) / 1000;
    mi.indoor = T;
    mi.outdoor = outdoor;
    mi.outdoorFresh = 1;
    mi.wind = mi.solar = NAN;
    mi.weatherFresh = 1;
    mi.heatDemand = demand;
    mi.timeToNext = ttn;
    mi.timeToEnd = tte;
    OptimumStart_Model_Step(&model, &mi);
    OptimumStart_PlanInput in;
    std::memset(&in, 0, sizeof in);
    in.now = now;
    in.wallClock = mi.wallClock;
    in.indoor = T;
    in.outdoor = outdoor;
    in.outdoorFromInput = 1;
    in.bookedSetpoint = booked;
    in.currentSetpoint = NAN;
    in.timeToNext = ttn;
    in.timeToEnd = tte;
    in.heatDemand = demand;
    in.valid = 1;
    in.timeToFollowing = ttf;
    EXPECT_EQ(0, OptimumStart_Plan_Work(&plan, &model, &in, &out));
    // The room: full heat in a heat-up, else a thermostat at the booked setpoint
    // while the planner asks for heat (Optimize) and no early stop runs.
    bool wanted = out.Optimize && !out.EarlyStop;
    demand = out.mode == 1 || (wanted && T < booked) ? 100.0 : 0.0;
    OptimumStart_Plan_Step(&house, &T, &S, demand / 100.0, outdoor, 0, 0, 1.0);
    now += 1000;
    return out;
  }
  static constexpr uint64_t kStart = 5000000;
  OptimumStart_Installer inst = {10.0, 2.0, 1};
  OptimumStart_Model model;
  OptimumStart_Plan plan;
  OptimumStart_Rates house;
  OptimumStart_PlanOutput out;
  double T, S, outdoor = 0.0, demand = 0.0;
  uint64_t now = kStart, wall0 = 1717200000;
};

OptimumStart_PlanConfig Config() {
  OptimumStart_PlanConfig c;
  OptimumStart_Plan_DefaultConfig(&c);
  return c;
}

TEST(OptimumStartPlanWork, UnusableOrFarAwayOccupancies) {
  Room room(Config());
  auto out = room.Tick(7200, 10800, NAN);
  EXPECT_EQ(0, out.mode);
  EXPECT_EQ(1, out.invalid);
  EXPECT_EQ(0, out.Optimize);
  // 40 days away: not upcoming, nothing planned.
  out = room.Tick(40 * 86400.0, 41 * 86400.0);
  EXPECT_EQ(0, out.occupancyUpcoming);
  EXPECT_TRUE(std::isnan(out.timeToStart));
  EXPECT_EQ(1, out.willReach);
  EXPECT_TRUE(std::isnan(out.requiredTime));
  EXPECT_EQ(0, room.plan.planValid);
  // 60 h away with 48 h of preheat allowed: start in 59 - 48 = 11 h, no plan yet.
  out = room.Tick(60 * 3600.0, 62 * 3600.0);
  EXPECT_EQ(1, out.occupancyUpcoming);
  EXPECT_EQ(11 * 3600.0, out.timeToStart);
  EXPECT_EQ(0, room.plan.planValid);
  EXPECT_TRUE(std::isnan(out.requiredTime));
  // Unknown occupancy times.
  out = room.Tick(NAN, 3600);
  EXPECT_EQ(1, out.occupancyUnknown);
  EXPECT_EQ(0, out.Optimize);
  EXPECT_EQ(-1, OptimumStart_Plan_Work(&room.plan, &room.model, nullptr, &out));
}

TEST(OptimumStartPlanWork, MovingTheOccupancyBy20MinutesKeepsThePlan) {
  Room room(Config());
  double ttn = 10 * 3600.0;
  room.Tick(ttn, ttn + 7200);
  ASSERT_EQ(1, room.plan.planValid);
  uint64_t planned = room.plan.planTime;
  double window = room.plan.occupancyStart;
  room.Tick(ttn + 1200, ttn + 8400);  // 20 minutes later
  EXPECT_EQ(window, room.plan.occupancyStart);
  EXPECT_EQ(planned, room.plan.planTime);
  room.Tick(ttn + 2400, ttn + 9600);  // 40 minutes later: a new window, planned at once
  EXPECT_NE(window, room.plan.occupancyStart);
  EXPECT_EQ(room.now - 1000, room.plan.planTime);
}

// Drives a whole heat-up: 1 s ticks towards an occupancy, returns when it begins.
struct HeatUp {
  uint64_t modeOneAt = 0, reachedAt = 0, modeZeroAt = 0;
  int pauses = 0, maxMode = 0;
};
HeatUp Drive(Room* room, double ttn, double stay = 3600) {
  HeatUp h;
  for (double t = ttn; t > -stay; t -= 1.0) {
    const auto& out = room->Tick(t > 0 ? t : 0.0, t > 0 ? t + stay : t + stay);
    if (out.mode == 1 && !h.modeOneAt) h.modeOneAt = room->now;
    if (h.modeOneAt && !h.reachedAt && room->T >= 20.8) h.reachedAt = room->now;
    if (h.modeOneAt && !h.modeZeroAt && out.mode == 0) h.modeZeroAt = room->now;
    h.pauses = out.pauses;
    h.maxMode = std::max(h.maxMode, (int)out.mode);
    if (t <= 0) break;
  }
  return h;
}

TEST(OptimumStartPlanWork, TargetReachedEarlyStillWaitsForMinSwitchTime) {
  Room room(Config(), 20.6);
  HeatUp h = Drive(&room, 3600 + 900);
  ASSERT_NE(0u, h.modeOneAt);
  ASSERT_NE(0u, h.reachedAt);
  EXPECT_LT(h.reachedAt - h.modeOneAt, 600000u) << "target reached within minutes";
  EXPECT_NEAR(900000.0, (double)(h.modeZeroAt - h.modeOneAt), 2000.0);
  EXPECT_EQ(1, room.plan.targetReached);
  EXPECT_EQ(1, room.out.Optimize);  // committed for the coming occupancy
}

TEST(OptimumStartPlanWork, PausesAreLimitedPerWindow) {
  // The real room heats three times faster than the installer guessed, so a
  // heat-up started with the unlearned margin can pause.
  for (int maxPauses : {0, 1}) {
    OptimumStart_PlanConfig c = Config();
    c.MaxPauses = maxPauses;
    Room room(c, 17.0, 3.0);
    HeatUp h = Drive(&room, 8 * 3600.0);
    EXPECT_EQ(maxPauses, h.pauses) << maxPauses;
    EXPECT_EQ(maxPauses, (int)room.plan.learned.pauseCounter);
    EXPECT_NE(0u, h.modeOneAt);
    EXPECT_GE(room.T, 20.0) << "still reached the setpoint";
  }
}

TEST(OptimumStartPlanWork, EarlyStop) {
  // EarlyStopDrop 0: never, and no time to stop.
  {
    Room room(Config(), 21.2);
    room.S = 21.0;
    for (int i = 0; i < 300; i++) {
      const auto& out = room.Tick(0, 1800 - i);
      EXPECT_EQ(-1.0, out.timeToStop);
      EXPECT_NE(2, out.mode);
    }
  }
  // With a drop of 1 K and a warm building, the last half hour coasts.
  OptimumStart_PlanConfig c = Config();
  c.EarlyStopDrop = 1.0;
  {
    Room room(c, 21.2);
    room.Tick(0, 1800);
    int mode = 0;
    for (int i = 1; i < 200 && mode != 2; i++) mode = room.Tick(0, 1800 - i).mode;
    EXPECT_EQ(2, mode);
    EXPECT_EQ(1, room.out.EarlyStop);
    EXPECT_EQ(0.0, room.out.timeToStop);
    EXPECT_EQ(0.0, room.out.heatDemand);
  }
  // A following occupancy that must start heating right at the end blocks it.
  {
    Room room(c, 21.2);
    for (int i = 0; i < 200; i++) {
      const auto& out = room.Tick(0, 1800 - i, 21.0, 1800 - i + 3600 + 600);
      EXPECT_NE(2, out.mode) << i;
      EXPECT_EQ(0, out.EarlyStop);
    }
    EXPECT_EQ(-1.0, room.plan.stopTime);
  }
  // One beyond 30 days (or any far time an input gives) is not planned for:
  // the tick returns and the early stop comes as without it.
  for (double following : {1e13, 1e300}) {
    Room room(c, 21.2);
    room.Tick(0, 1800, 21.0, following);
    int mode = 0;
    for (int i = 1; i < 200 && mode != 2; i++) mode = room.Tick(0, 1800 - i, 21.0, following).mode;
    EXPECT_EQ(2, mode) << following;
  }
}

}  // namespace

// A forecast the float table cannot hold (and the infinities and NaNs it would
// turn into between two hours) is never learned, so what is saved loads again.
TEST(OptimumStartPlanWork, AForecastPastTheFloatRangeLearnsNothing) {
  const double cases[] = {1e39, -1e39, 3.5e38, INFINITY};
  for (double value : cases) {
    SCOPED_TRACE(value);
    double forecast = value;
    OptimumStart_PlanConfig c = Config();
    c.forecast = FlatForecast;
    c.forecastContext = &forecast;
    Room room(c);
    room.wall0 += 1800;  // half past an hour: the table is interpolated
    room.outdoor = 2.0;
    for (int i = 0; i < 1200; i++) room.Tick(NAN, NAN);
    for (int h = 0; h < room.plan.count; h++) EXPECT_TRUE(std::isfinite(room.plan.fcOutdoor[h])) << h;
    for (int h = 0; h < 24; h++) {
      EXPECT_TRUE(std::isfinite(room.plan.learned.hourlyBias[h])) << h;
      EXPECT_EQ(0.0f, room.plan.learned.hourlyWeight[h]) << h;
    }
    EXPECT_TRUE(std::isfinite(room.plan.currentBias));
    std::vector<uint8_t> block((size_t)Plan_ExtSize(&room.plan));
    ASSERT_EQ(0, Plan_ExtWrite(&room.plan, block.data(), (int32_t)block.size()));
    OptimumStart_Plan again;
    OptimumStart_Plan_Initialize(&again, &c);
    EXPECT_EQ(0, Plan_ExtRead(&again, block.data(), (int32_t)block.size()));
  }
}
