// Cost of a pass over math blocks and PID regulators.
//
// Project: one Logic_Work pass over 10,000 Math blocks (Types 0 to 3 in turn,
// each reading the one before); per block. One pass over 1,000 PIDRegulator
// blocks that all compute on every pass; per block.
// Reference, same run: a plain loop of the same arithmetic over an array of
// doubles; 1,000 direct PID2_compute calls on their own records.
// Run: build/release/bench/LogicMath_bench
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "JSON/jansson_extend.h"
#include "Logics/Blocks/Control/PID2.h"
#include "Logics/Logic.h"
#include "Logics/Logics.h"
#include "StateMachineWorker/StateMachineWorker.h"

namespace {

constexpr int kMath = 10000;
constexpr int kPid = 1000;

std::map<std::string, double> g_rate;
Logics g_module;
Logic* g_math = nullptr;
Logic* g_pid = nullptr;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const std::string& name, double started, int per) {
  double elapsed = Now() - started;
  state.SetItemsProcessed((int64_t)state.iterations() * per);
  if (state.iterations() > 0) g_rate[name] = elapsed * 1e9 / ((double)state.iterations() * per);
}

std::string Block(int id, int type, const std::string& constants, const std::string& inputs) {
  char uuid[40];
  snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", id);
  return "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" + uuid +
         "\",\"constant\":" + constants + ",\"input\":[" + inputs + "]}";
}

std::string Wire(const char* name, int block) {
  return std::string("{\"type\":\"DEC\",\"name\":\"") + name + "\",\"output\":\"Output\",\"block\":" +
         std::to_string(block) + "}";
}

// The operands keep the chain finite: +1, -0.5, ×1.0001, ÷1.0001.
const double kOperand[4] = {1.0, 0.5, 1.0001, 1.0001};

std::string MathDocument() {
  std::string doc = "{\"version\":3,\"name\":\"Bench\",\"block\":[";
  for (int i = 1; i <= kMath; i++) {
    int type = (i - 1) % 4;
    char constants[64];
    snprintf(constants, sizeof constants, "{\"Type\":%d,\"Input1\":1,\"Input2\":%.4f}", type, kOperand[type]);
    if (i > 1) doc += ",";
    doc += Block(i, 701, constants, i > 1 ? Wire("Input1", i - 1) : "");
  }
  return doc + "]}";
}

std::string PidDocument() {
  std::string doc = "{\"version\":3,\"name\":\"Bench\",\"block\":[" + Block(1, 4, "{\"Value\":19.5}", "");
  for (int i = 2; i <= kPid + 1; i++)
    doc += "," + Block(i, 1003, "{\"SampleTime\":0.001,\"Integral\":600}", Wire("Temperature", 1));
  return doc + "]}";
}

Logic* Load(const std::string& doc) {
  json_error_t e;
  json_t* json = json_loads(doc.c_str(), 0, &e);
  Logic* logic = nullptr;
  if (json == nullptr || Logic_Initialize(&g_module, nullptr, json, nullptr, nullptr, &logic) != 0) logic = nullptr;
  json_decref(json);
  return logic;
}

void BM_MathPass(benchmark::State& state) {
  double t = 1.0;
  double started = Now();
  for (auto _ : state) {
    Logic_Work(g_math, t, -1);
    t += 0.02;
  }
  Note(state, "math", started, kMath);
}

void BM_MathPlain(benchmark::State& state) {
  static double out[kMath];
  double started = Now();
  for (auto _ : state) {
    for (int i = 0; i < kMath; i++) {
      double a = i > 0 ? out[i - 1] : 1.0, b = kOperand[i % 4];
      switch (i % 4) {
        case 0: out[i] = a + b; break;
        case 1: out[i] = a - b; break;
        case 2: out[i] = a * b; break;
        default: out[i] = (a != 0 && b != 0) ? a / b : 0; break;
      }
    }
    benchmark::ClobberMemory();
  }
  Note(state, "mathPlain", started, kMath);
}

void BM_PidPass(benchmark::State& state) {
  double t = 1.0;
  double started = Now();
  for (auto _ : state) {
    Logic_Work(g_pid, t, -1);
    t += 0.02;
  }
  Note(state, "pid", started, kPid);
}

void BM_PidDirect(benchmark::State& state) {
  static std::vector<PID2> pids(kPid);
  static double in = 19.5, sp = 20, out[kPid];
  for (int i = 0; i < kPid; i++) PID2_init(&pids[i], &in, &out[i], &sp, 1.0, 600, 1.0, 0, 0);
  double t = 1.0;
  double started = Now();
  for (auto _ : state) {
    for (int i = 0; i < kPid; i++) PID2_compute(&pids[i], t);
    benchmark::ClobberMemory();
    t += 0.02;
  }
  Note(state, "pidDirect", started, kPid);
}

}  // namespace

BENCHMARK(BM_MathPass)->MinTime(0.5);
BENCHMARK(BM_MathPlain)->MinTime(0.5);
BENCHMARK(BM_PidPass)->MinTime(0.5);
BENCHMARK(BM_PidDirect)->MinTime(0.5);

int main(int argc, char** argv) {
  char dir[] = "/tmp/logic-math-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
    fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  jansson_UseProgramAllocator();
  StateMachineWorker_Initialize();
  wString_Initialize(&g_module.folder, 16);
  wString_Set(&g_module.folder, LOGICS_FOLDER);
  LinkedList_Initialize(&g_module.applications);
  g_math = Load(MathDocument());
  g_pid = Load(PidDocument());
  if (g_math == nullptr || g_math->blocks.count != kMath || g_pid == nullptr || g_pid->blocks.count != kPid + 1) {
    fprintf(stderr, "the applications could not be loaded\n");
    return 1;
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  printf("One pass over %d Math blocks (Types 0 to 3 in a chain):\n", kMath);
  printf("  Logic_Work %8.2f ns/block   plain loop on doubles %8.2f ns/block   ratio %.2f\n", g_rate["math"],
         g_rate["mathPlain"], g_rate["math"] / g_rate["mathPlain"]);
  printf("One pass over %d PIDRegulator blocks, each computing:\n", kPid);
  printf("  Logic_Work %8.2f ns/block   direct PID2_compute %8.2f ns/call    ratio %.2f\n", g_rate["pid"],
         g_rate["pidDirect"], g_rate["pid"] / g_rate["pidDirect"]);
  Logic_Dispose(g_math);
  Logic_Dispose(g_pid);
  StateMachineWorker_Dispose();
  std::string cleanup = std::string("rm -rf ") + dir;
  if (system(cleanup.c_str()) != 0) return 1;
  return 0;
}
