// Metric and report column expressions as a definition file or a client's
// "create" gives them, over slot statistics of the sources. Input: byte 0 the
// number of generated source names s0, s1, ... (after the fixed ones of
// kNames), byte 1 how many statistics records the evaluation is handed (it may
// be fewer or more than the names), then the expression text up to the first
// zero byte, then the raw bytes of the statistics records (missing ones zero).
//
// Checked beyond "no fault": a text that parses gives the same tree each time,
// every source it names lies in the list, and evaluating it twice gives the
// same value and the same verdict (the result of x / 0 and of a source outside
// the records is 0 by rule, so nothing undefined is reached).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Metrics/MetricsExpression.h"

namespace {

const char* const kNames[] = {"a", "heat", "meter", "1", "_x", "s0"};

[[noreturn]] void Fail(const char* what, const std::string& text) {
  fprintf(stderr, "MetricsExpression: %s\n--- text\n%s\n", what, text.c_str());
  abort();
}

bool Same(const MetricsExpression* a, const MetricsExpression* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->kind != b->kind || a->op != b->op || a->function != b->function || a->source != b->source) return false;
  if (memcmp(&a->value, &b->value, sizeof a->value) != 0) return false;
  return Same(a->left, b->left) && Same(a->right, b->right);
}

// 1 when every function node names a source of the list.
bool SourcesInList(const MetricsExpression* e, int count) {
  if (e == nullptr) return true;
  if (e->kind == METRICS_EXPRESSION_FUNCTION && (e->source < 0 || e->source >= count)) return false;
  return SourcesInList(e->left, count) && SourcesInList(e->right, count);
}

bool SameFloat(float x, float y) { return (std::isnan(x) && std::isnan(y)) || memcmp(&x, &y, sizeof x) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Setup();
  if (size < 2) return 0;
  std::vector<std::string> names(std::begin(kNames), std::end(kNames));
  for (int i = 1; i < data[0]; i++) names.push_back("s" + std::to_string(i));
  std::vector<const char*> table;
  for (const std::string& n : names) table.push_back(n.c_str());
  const int count = (int)table.size();
  const int records = data[1];

  const char* rest = (const char*)data + 2;
  size_t left = size - 2;
  const char* zero = (const char*)memchr(rest, 0, left);
  std::string text(rest, zero != nullptr ? (size_t)(zero - rest) : left);
  std::vector<MetricsSourceAggregate> stats((size_t)records + 1);
  if (zero != nullptr) {
    size_t have = left - (size_t)(zero + 1 - rest);
    size_t room = sizeof(MetricsSourceAggregate) * (size_t)records;
    memcpy(stats.data(), zero + 1, have < room ? have : room);
  }

  MetricsExpression* first = MetricsExpression_Parse(text.c_str(), table.data(), count);
  MetricsExpression* second = MetricsExpression_Parse(text.c_str(), table.data(), count);
  if ((first == nullptr) != (second == nullptr) || !Same(first, second)) Fail("two parses differ", text);
  if (first != nullptr) {
    if (!SourcesInList(first, count)) Fail("a source outside the list", text);
    float v = MetricsExpression_Evaluate(first, stats.data(), records);
    int can = MetricsExpression_CanEvaluate(first, stats.data(), records);
    if (!SameFloat(v, MetricsExpression_Evaluate(second, stats.data(), records)) ||
        can != MetricsExpression_CanEvaluate(second, stats.data(), records))
      Fail("two evaluations differ", text);
    if (MetricsExpression_Evaluate(first, nullptr, records) != 0.0f) Fail("no statistics is not 0", text);
    std::vector<uint8_t> flags((size_t)records + 1, 0);
    MetricsExpression_CollectSources(first, flags.data(), records);
    if (flags[(size_t)records] != 0) Fail("a flag beyond the array", text);
  }
  MetricsExpression_Dispose(first);
  MetricsExpression_Dispose(second);
  return 0;
}
