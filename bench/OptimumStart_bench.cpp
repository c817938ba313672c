// Cost of the optimum-start model and planner (the device has no FPU, so the
// count of double operations is what matters):
// 1. One filter step at n = 10 (21 transition calls and an update) beside a
//    plain 10 x 10 matrix triple product A.B.C^T.
// 2. One latest-start search beside the same count of bare exact steps
//    (counted from the search's simulations: bisection rounds plus the two
//    end runs to the horizon, one step per 900 s).
// 3. A model step between filter steps (demand integration only) beside an
//    empty call that takes the same input.
// Run: build/release/bench/OptimumStart_bench
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "OptimumStart/OptimumStart_Model.h"
#include "OptimumStart/OptimumStart_Plan.h"

namespace {

OptimumStart_Installer kInstaller = {10.0, 2.0, 1};

struct PredictIn {
  double u, outdoor, wind, solar;
};

void BM_FilterStep_N10(benchmark::State& state) {
  OptimumStart_Model m;
  OptimumStart_Model_Initialize(&m, &kInstaller, 3, nullptr);
  m.subSteps = 1;
  PredictIn in = {0.5, 2.0, 3.0, 0.2};
  double z = 10.2;
  for (auto _ : state) {
    Predict_EKF saved = m.filter;
    benchmark::DoNotOptimize(Predict_EKF_Predict(&m.filter, &in, 60.0));
    benchmark::DoNotOptimize(Predict_EKF_Update(&m.filter, &z));
    m.filter = saved;  // keep the state from drifting
  }
}
BENCHMARK(BM_FilterStep_N10);

void BM_Reference_MatrixTriple10(benchmark::State& state) {
  double A[100], B[100], C[100], T[100], R[100];
  for (int i = 0; i < 100; i++) {
    A[i] = 1.0 + i * 1e-3;
    B[i] = 0.5 - i * 1e-3;
    C[i] = 0.25 + i * 2e-3;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(A);
    for (int r = 0; r < 10; r++)
      for (int c = 0; c < 10; c++) {
        double s = 0;
        for (int k = 0; k < 10; k++) s += A[r * 10 + k] * B[k * 10 + c];
        T[r * 10 + c] = s;
      }
    for (int r = 0; r < 10; r++)
      for (int c = 0; c < 10; c++) {
        double s = 0;
        for (int k = 0; k < 10; k++) s += T[r * 10 + k] * C[c * 10 + k];
        R[r * 10 + c] = s;
      }
    benchmark::DoNotOptimize(R);
  }
}
BENCHMARK(BM_Reference_MatrixTriple10);

// A 4-hour heat-up with 48 h allowed: deadline 10 h, occupancy 11 h.
struct Search {
  OptimumStart_Plan plan;
  OptimumStart_PlanState st;
  OptimumStart_PlanRequest req;
  Search() {
    OptimumStart_Plan_Initialize(&plan, nullptr);
    std::memset(&st, 0, sizeof st);
    OptimumStart_Defaults_Rates(&kInstaller, &st.rates);
    st.T = st.S = 16.0;
    st.lastOutdoor = 0.0;
    st.ready = 1;
    req = {10 * 3600.0, 11 * 3600.0, 20.8, NAN, 48 * 3600.0, NAN};
  }
  // Exact steps of one search: every bisection run to the deadline, then the
  // margin run and the final run to the horizon.
  int Steps() const {
    double deadline = req.deadline, earliest = std::max(deadline - req.maxHeatup, 0.0);
    int kHi = (int)std::ceil(deadline / 900.0), kLo = (int)std::ceil(earliest / 900.0 - 1e-9);
    int rounds = 2 + (int)std::ceil(std::log2((double)std::max(kHi - kLo, 2)));
    int toDeadline = (int)std::ceil(deadline / 900.0) + 1;
    int toHorizon = (int)std::ceil((std::max(req.occupancyStart, deadline) + 86400.0) / 900.0) + 2;
    return rounds * toDeadline + 2 * toHorizon;
  }
};

void BM_LatestStart(benchmark::State& state) {
  Search s;
  OptimumStart_PlanResult res;
  for (auto _ : state) benchmark::DoNotOptimize(OptimumStart_Plan_LatestStart(&s.plan, &s.st, 0, &s.req, &res));
  state.counters["steps"] = s.Steps();
}
BENCHMARK(BM_LatestStart);

void BM_Reference_BarePlanSteps(benchmark::State& state) {
  Search s;
  const int n = s.Steps();
  for (auto _ : state) {
    double T = s.st.T, S = s.st.S;
    for (int i = 0; i < n; i++) OptimumStart_Plan_Step(&s.st.rates, &T, &S, i & 1, 0.0, 0.0, 0.0, 900.0);
    benchmark::DoNotOptimize(T);
  }
  state.counters["steps"] = n;
}
BENCHMARK(BM_Reference_BarePlanSteps);

void BM_ModelStepBetweenFilterSteps(benchmark::State& state) {
  OptimumStart_Model m;
  OptimumStart_Model_Initialize(&m, &kInstaller, 3, nullptr);
  OptimumStart_ModelInput in;
  std::memset(&in, 0, sizeof in);
  in.now = 1000000;
  in.indoor = 20.0;
  in.outdoor = 5.0;
  in.outdoorFresh = in.weatherFresh = 1;
  in.wind = in.solar = NAN;
  in.heatDemand = 40.0;
  in.timeToNext = 1e6;
  in.timeToEnd = 2e6;
  OptimumStart_Model_Step(&m, &in);
  for (auto _ : state) {
    in.now += 1;  // never 60 s apart: demand integration only
    if (in.now - m.lastStepTime >= 59000) m.lastStepTime = in.now;
    benchmark::DoNotOptimize(OptimumStart_Model_Step(&m, &in));
  }
}
BENCHMARK(BM_ModelStepBetweenFilterSteps);

__attribute__((noinline)) int EmptyStep(OptimumStart_Model* m, const OptimumStart_ModelInput* in) {
  benchmark::DoNotOptimize(m);
  benchmark::DoNotOptimize(in);
  return 0x8;
}

void BM_Reference_EmptyCall(benchmark::State& state) {
  OptimumStart_Model m;
  OptimumStart_ModelInput in;
  std::memset(&in, 0, sizeof in);
  for (auto _ : state) {
    in.now += 1;
    benchmark::DoNotOptimize(EmptyStep(&m, &in));
  }
}
BENCHMARK(BM_Reference_EmptyCall);

}  // namespace

BENCHMARK_MAIN();
