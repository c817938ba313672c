// Cost of a pass over ordinary logic blocks.
//
// Project: one Logic_Work pass over 10,000 blocks in groups of four, AND, OR,
// Timer (pulse, 1 s) and ToggleSwitch, each group wired to its own blocks
// and to the group before it; per block.
// Reference, same run: a plain loop evaluating the same expressions over
// arrays of bytes and doubles (no blocks, no indirect calls); per block.
// Run: build/release/bench/LogicBlocks_bench
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "JSON/jansson_extend.h"
#include "Logics/Logic.h"
#include "Logics/Logics.h"
#include "StateMachineWorker/StateMachineWorker.h"

namespace {

constexpr int kGroups = 2500;
constexpr int kBlocks = 4 * kGroups;

std::map<std::string, double> g_rate;
Logics g_module;
Logic* g_app = nullptr;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const std::string& name, double started) {
  double elapsed = Now() - started;
  state.SetItemsProcessed((int64_t)state.iterations() * kBlocks);
  if (state.iterations() > 0) g_rate[name] = elapsed * 1e9 / ((double)state.iterations() * kBlocks);
}

std::string Wire(const char* name, const char* output, int block) {
  return std::string("{\"type\":\"BOOL\",\"name\":\"") + name + "\",\"output\":\"" + output +
         "\",\"block\":" + std::to_string(block) + "}";
}

std::string Block(int id, int type, const std::string& constants, const std::string& inputs) {
  char uuid[40];
  snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", id);
  return "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" + uuid +
         "\",\"constant\":" + constants + ",\"input\":[" + inputs + "]}";
}

// Group k: AND (previous switch and previous timer), OR (the AND, and the
// previous switch inverted), Timer (enabled by the OR), ToggleSwitch (the timer).
std::string Document() {
  std::string doc = "{\"version\":3,\"name\":\"Bench\",\"block\":[";
  for (int k = 0; k < kGroups; k++) {
    int a = 4 * k + 1, o = a + 1, t = a + 2, s = a + 3;
    int ps = k > 0 ? s - 4 : s, pt = k > 0 ? t - 4 : t;  // the first group reads its own
    if (k > 0) doc += ",";
    doc += Block(a, 201, "{}", Wire("Input1", "Output", ps) + "," + Wire("Input2", "Active", pt)) + ",";
    doc += Block(o, 202, "{\"InvertInput2\":true}", Wire("Input1", "Output", a) + "," + Wire("Input2", "Output", ps)) + ",";
    doc += Block(t, 601, "{\"Type\":1,\"Time\":1}", Wire("Enabled", "Output", o)) + ",";
    doc += Block(s, 301, "{\"MinTime\":0}", Wire("Input", "Active", t));
  }
  return doc + "]}";
}

void BM_LogicBlocksPass(benchmark::State& state) {
  double t = 1.0;
  double started = Now();
  for (auto _ : state) {
    Logic_Work(g_app, t, -1);
    t += 0.02;
  }
  Note(state, "pass", started);
}

// The same expressions over plain arrays.
struct Plain {
  uint8_t andOut[kGroups], orOut[kGroups], active[kGroups], running[kGroups], retrig[kGroups];
  uint8_t sw[kGroups], armed[kGroups];
  double start[kGroups], remaining[kGroups], deadline[kGroups];
};

void BM_PlainLoop(benchmark::State& state) {
  static Plain p;
  double now = 1.0;
  const double T = 1.0;
  double started = Now();
  for (auto _ : state) {
    for (int k = 0; k < kGroups; k++) {
      int pk = k > 0 ? k - 1 : k;
      p.andOut[k] = p.sw[pk] == 1 && p.active[pk] == 1;
      p.orOut[k] = p.andOut[k] == 1 || p.sw[pk] == 0;
      uint8_t x = p.orOut[k];
      if (p.running[k]) {
        if (now > p.start[k] + T) {
          p.active[k] = 0;
          p.remaining[k] = 0;
          if (x == 0) p.running[k] = 0;
        } else {
          if (x == 1 && !p.retrig[k]) {
            p.start[k] = now;
            p.active[k] = 1;
            p.retrig[k] = 1;
          } else if (x != 1) {
            p.retrig[k] = 0;
          }
          p.remaining[k] = T - (now - p.start[k]);
        }
      } else if (x == 1) {
        p.start[k] = now;
        p.active[k] = 1;
        p.remaining[k] = T;
        p.running[k] = 1;
      }
      uint8_t in = p.active[k];
      if (!p.armed[k] && in == 1) {
        if (p.deadline[k] == 0) {
          p.deadline[k] = now;
        } else if (p.deadline[k] <= now) {
          p.armed[k] = 1;
          p.sw[k] = !p.sw[k];
          p.deadline[k] = 0;
        }
      } else if (!p.armed[k]) {
        p.deadline[k] = 0;
      } else if (in == 0) {
        p.armed[k] = 0;
      }
    }
    benchmark::ClobberMemory();
    now += 0.02;
  }
  Note(state, "plain", started);
}

}  // namespace

BENCHMARK(BM_LogicBlocksPass)->MinTime(0.5);
BENCHMARK(BM_PlainLoop)->MinTime(0.5);

int main(int argc, char** argv) {
  char dir[] = "/tmp/logic-blocks-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
    fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  jansson_UseProgramAllocator();
  StateMachineWorker_Initialize();
  wString_Initialize(&g_module.folder, 16);
  wString_Set(&g_module.folder, LOGICS_FOLDER);
  LinkedList_Initialize(&g_module.applications);
  std::string doc = Document();
  json_error_t e;
  json_t* json = json_loads(doc.c_str(), 0, &e);
  if (Logic_Initialize(&g_module, nullptr, json, nullptr, nullptr, &g_app) != 0 || g_app->blocks.count != kBlocks) {
    fprintf(stderr, "the application could not be loaded\n");
    return 1;
  }
  json_decref(json);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  printf("One pass over %d blocks (AND, OR, Timer, ToggleSwitch):\n", kBlocks);
  printf("  Logic_Work %8.2f ns/block   plain loop over arrays %8.2f ns/block   ratio %.2f\n", g_rate["pass"],
         g_rate["plain"], g_rate["pass"] / g_rate["plain"]);
  Logic_Dispose(g_app);
  StateMachineWorker_Dispose();
  std::string cleanup = std::string("rm -rf ") + dir;
  if (system(cleanup.c_str()) != 0) return 1;
  return 0;
}
