// Cost of the logic engine's pass and of loading an application.
//
// 1. Project: one Logic_Work pass over 10,000 blocks (5,000 DecimalInput to
//    DecimalOutput pairs, Scope 0, each output wired to its input), per block.
//    Reference, same run: 10,000 indirect calls that each copy a double
//    through pointers, per call.
// 2. Project: parsing that document with jansson, then Logic_Initialize
//    (blocks created through the registry, every input entry wired) and
//    Logic_Dispose. Reference, same run: jansson's parse (and release) alone.
//    The same at twice the size shows whether wiring grows faster than the
//    document (it must not be quadratic).
// Run: build/release/bench/Logic_bench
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

constexpr int kBlocks = 10000;

std::map<std::string, double> g_rate;
Logics g_module;
std::string g_doc, g_docDouble;
Logic* g_app = nullptr;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const std::string& name, double started, double perIteration) {
  double elapsed = Now() - started;
  state.SetItemsProcessed((int64_t)(state.iterations() * perIteration));
  if (state.iterations() > 0) g_rate[name] = elapsed * 1e9 / ((double)state.iterations() * perIteration);
}

std::string Document(int blocks) {
  std::string doc = "{\"version\":3,\"name\":\"Bench\",\"block\":[";
  char uuid[40];
  for (int i = 1; i <= blocks; i++) {
    snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", i);
    if (i > 1) doc += ",";
    doc += "{\"id\":" + std::to_string(i) + ",\"uuid\":\"" + uuid + "\",";
    if (i % 2 == 1) {
      doc += "\"type\":4,\"constant\":{\"Scope\":0,\"Name\":\"In" + std::to_string(i) + "\"}}";
    } else {
      doc += "\"type\":5,\"constant\":{\"Scope\":0},\"input\":[{\"type\":\"DEC\",\"name\":\"Input\","
             "\"output\":\"Output\",\"block\":" +
             std::to_string(i - 1) + "}]}";
    }
  }
  return doc + "]}";
}

void BM_LogicPass(benchmark::State& state) {
  double t = 1.0;
  double started = Now();
  for (auto _ : state) {
    Logic_Work(g_app, t, -1);
    t += 0.02;
  }
  Note(state, "pass", started, kBlocks);
}

struct Copy {
  const double* from;
  double* to;
};
void CopyOne(void* context) {
  Copy* c = (Copy*)context;
  *c->to = *c->from;
}

void BM_IndirectCopy(benchmark::State& state) {
  static double values[kBlocks];
  static Copy copies[kBlocks];
  static void (*calls[kBlocks])(void*);
  for (int i = 0; i < kBlocks; i++) {
    copies[i] = {&values[i], &values[(i + 1) % kBlocks]};
    calls[i] = CopyOne;
  }
  benchmark::DoNotOptimize(calls);
  double started = Now();
  for (auto _ : state) {
    for (int i = 0; i < kBlocks; i++) calls[i](&copies[i]);
    benchmark::ClobberMemory();
  }
  Note(state, "indirect", started, kBlocks);
}

void Load(benchmark::State& state, const std::string& doc, const std::string& name, bool engine) {
  double started = Now();
  for (auto _ : state) {
    json_error_t e;
    json_t* json = json_loadb(doc.data(), doc.size(), 0, &e);
    if (engine) {
      Logic* app = nullptr;
      if (Logic_Initialize(&g_module, nullptr, json, nullptr, nullptr, &app) != 0) state.SkipWithError("refused");
      Logic_Dispose(app);
    }
    json_decref(json);
  }
  Note(state, name, started, 1);
}

void BM_LoadAndWire(benchmark::State& state) { Load(state, g_doc, "load", true); }
void BM_ParseOnly(benchmark::State& state) { Load(state, g_doc, "parse", false); }
void BM_LoadAndWireDouble(benchmark::State& state) { Load(state, g_docDouble, "load2", true); }
void BM_ParseOnlyDouble(benchmark::State& state) { Load(state, g_docDouble, "parse2", false); }

}  // namespace

BENCHMARK(BM_LogicPass)->MinTime(0.5);
BENCHMARK(BM_IndirectCopy)->MinTime(0.5);
BENCHMARK(BM_LoadAndWire)->MinTime(0.5);
BENCHMARK(BM_ParseOnly)->MinTime(0.5);
BENCHMARK(BM_LoadAndWireDouble)->MinTime(0.5);
BENCHMARK(BM_ParseOnlyDouble)->MinTime(0.5);

int main(int argc, char** argv) {
  char dir[] = "/tmp/logic-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
    fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  jansson_UseProgramAllocator();
  StateMachineWorker_Initialize();
  wString_Initialize(&g_module.folder, 16);
  wString_Set(&g_module.folder, LOGICS_FOLDER);
  LinkedList_Initialize(&g_module.applications);
  g_doc = Document(kBlocks);
  g_docDouble = Document(2 * kBlocks);
  json_error_t e;
  json_t* json = json_loads(g_doc.c_str(), 0, &e);
  if (Logic_Initialize(&g_module, nullptr, json, nullptr, nullptr, &g_app) != 0 || g_app->blocks.count != kBlocks) {
    fprintf(stderr, "the application could not be loaded\n");
    return 1;
  }
  json_decref(json);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  printf("One pass over %d blocks (DecimalInput to DecimalOutput pairs):\n", kBlocks);
  printf("  Logic_Work %8.2f ns/block   indirect call copying a double %8.2f ns/call   ratio %.2f\n", g_rate["pass"],
         g_rate["indirect"], g_rate["pass"] / g_rate["indirect"]);
  printf("Loading and wiring the document (%zu bytes):\n", g_doc.size());
  printf("  parse+load+wire %8.2f ms   jansson parse alone %8.2f ms   ratio %.2f\n", g_rate["load"] / 1e6,
         g_rate["parse"] / 1e6, g_rate["load"] / g_rate["parse"]);
  printf("  at %d blocks: %8.2f ms   parse alone %8.2f ms   ratio %.2f (growth of load %.2fx for 2x blocks)\n",
         2 * kBlocks, g_rate["load2"] / 1e6, g_rate["parse2"] / 1e6, g_rate["load2"] / g_rate["parse2"],
         g_rate["load2"] / g_rate["load"]);
  Logic_Dispose(g_app);
  StateMachineWorker_Dispose();
  std::string cleanup = std::string("rm -rf ") + dir;
  if (system(cleanup.c_str()) != 0) return 1;
  return 0;
}
