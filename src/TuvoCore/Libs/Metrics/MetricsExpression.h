#pragma once
// The arithmetic of a metric or report column over per-source slot statistics,
// for example sum(heat) / count(heat) or delta(meter) * 0.001:
//   expression = term { ('+' | '-') term }      left associative
//   term       = factor { ('*' | '/') factor }  left associative
//   factor     = '(' expression ')' | '-' factor | number | function '(' source ')'
// Blanks (space, tab, CR, LF) may stand between tokens. Numbers are digits and
// '.', read the same under every locale ("1.2.3" reads 1.2). Functions are
// matched exactly: delta, last, first, avg or mean, min, max, sum, count.
// Sources are named by the caller's list and may begin with a digit.
//
// One heap node per element. Log tag: "Metrics".
#include <cstdint>

#include "Metrics/MetricsAggregate.h"

// Longest expression text accepted, and the deepest nesting of parentheses and
// negations: the parser recurses once per level, and a definition from a client
// must not be able to run the main loop's stack out.
#define METRICS_EXPRESSION_MAX_TEXT 1024
#define METRICS_EXPRESSION_MAX_DEPTH 32
// Longest number, function or source name.
#define METRICS_EXPRESSION_MAX_TOKEN 63

#define METRICS_EXPRESSION_CONSTANT 0
#define METRICS_EXPRESSION_FUNCTION 1
#define METRICS_EXPRESSION_BINARY 2
#define METRICS_EXPRESSION_NEGATE 3

#define METRICS_FUNCTION_DELTA 0
#define METRICS_FUNCTION_LAST 1
#define METRICS_FUNCTION_FIRST 2
#define METRICS_FUNCTION_AVG 3
#define METRICS_FUNCTION_MIN 4
#define METRICS_FUNCTION_MAX 5
#define METRICS_FUNCTION_SUM 6
#define METRICS_FUNCTION_COUNT 7

typedef struct MetricsExpression {
  uint8_t kind;      // METRICS_EXPRESSION_*
  char op;           // '+', '-', '*', '/' (binary); '-' (negation)
  uint8_t function;  // METRICS_FUNCTION_*
  int32_t source;    // position in the source list
  float value;       // constant
  struct MetricsExpression* left;   // binary left, negation operand
  struct MetricsExpression* right;  // binary right
} MetricsExpression;

// The tree of text over sources[0..count), or NULL: a NULL text (no log), a
// text over METRICS_EXPRESSION_MAX_TEXT, nesting over
// METRICS_EXPRESSION_MAX_DEPTH, an unknown function or source, a missing
// parenthesis, trailing text or no memory; every failure but the NULL text ends
// with the ERR log "Parse error in "<text>" at position <n>".
MetricsExpression* MetricsExpression_Parse(const char* text, const char* const* sources, int count);
// The value over stats[0..count): statistics by function (count as a float),
// 0 for a source outside the array, x / 0 = 0; 0 for a NULL tree or array.
float MetricsExpression_Evaluate(const MetricsExpression* expression, const MetricsSourceAggregate* stats,
                                 int count);
// 1 when every statistic the tree uses is meaningful for this slot: constants,
// sum and count always; delta needs a valid delta; last, first, avg, min, max
// need samples; a source outside the array never. Else 0.
int MetricsExpression_CanEvaluate(const MetricsExpression* expression, const MetricsSourceAggregate* stats,
                                  int count);
// flags[i] = 1 for every source index i < length the tree uses.
void MetricsExpression_CollectSources(const MetricsExpression* expression, uint8_t* flags, int length);
// Frees the tree; NULL allowed.
void MetricsExpression_Dispose(MetricsExpression* expression);
