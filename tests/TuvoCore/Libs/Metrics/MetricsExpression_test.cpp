// The expression language: arithmetic and precedence, statistics by function,
// what an empty slot can evaluate, the parse errors with their log lines, the
// length and nesting bounds, and numbers under a decimal-comma locale.
#include "Metrics/MetricsExpression.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "LocaleGuard.h"
#include "NetTestSupport.h"

using namespace tuvotest;

namespace {

const char* kSources[] = {"a", "heat", "1st_meter"};
const int kCount = 3;

// A parsed tree that is freed at the end of the scope.
struct Tree {
  explicit Tree(const char* text, const char* const* sources = kSources, int count = kCount)
      : e(MetricsExpression_Parse(text, sources, count)) {}
  ~Tree() { MetricsExpression_Dispose(e); }
  MetricsExpression* e;
};

MetricsSourceAggregate Stats(float first, float last, float min, float max, float sum, int32_t count,
                             float delta = 0, bool deltaValid = false) {
  MetricsSourceAggregate s{};
  s.first = first;
  s.last = last;
  s.min = min;
  s.max = max;
  s.sum = sum;
  s.count = count;
  s.avg = count > 0 ? sum / count : 0;
  s.hasValues = count > 0;
  s.delta = delta;
  s.deltaValid = deltaValid;
  return s;
}

TEST(MetricsExpressionTest, EvaluatesArithmeticAndStatistics) {
  MetricsSourceAggregate stats[kCount] = {Stats(1, 4, 0.5f, 9, 20, 5, 12.5f, true), Stats(0, 0, 0, 0, 0, 0),
                                          Stats(2, 3, 2, 3, 5, 2)};
  struct {
    const char* text;
    float value;
  } cases[] = {
      {"-(2 + 3) * 4", -20},
      {"8 / 2 / 2", 2},
      {"10 - 4 - 3", 3},
      {"2 + 3 * 4", 14},
      {"1 / (count(a) - count(a))", 0},
      {"--3", 3},
      {" \t\r\n7\n", 7},
      {".5 + 1.2.3", 1.7f},
      {"delta(a) * 0.001", 0.0125f},
      {"first(a) + last(a) * 10", 41},
      {"min(a)", 0.5f},
      {"max ( a )", 9},
      {"sum(a) / count(a)", 4},
      {"avg(a) + mean(a)", 8},
      {"sum(1st_meter)", 5},
      {"count(heat)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Tree t(c.text);
    ASSERT_NE(nullptr, t.e);
    EXPECT_FLOAT_EQ(c.value, MetricsExpression_Evaluate(t.e, stats, kCount));
  }
}

TEST(MetricsExpressionTest, EmptySlotSumsToZeroButHasNoAverage) {
  MetricsSourceAggregate empty[kCount] = {};
  struct {
    const char* text;
    int can;
  } cases[] = {
      {"sum(a) / count(a)", 1}, {"avg(a)", 0},       {"last(a)", 0}, {"first(a)", 0}, {"min(a)", 0},
      {"max(a)", 0},            {"delta(a)", 0},     {"3", 1},       {"-count(a)", 1}, {"sum(a) + avg(heat)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Tree t(c.text);
    ASSERT_NE(nullptr, t.e);
    EXPECT_EQ(c.can, MetricsExpression_CanEvaluate(t.e, empty, kCount));
  }
  Tree t("sum(a) / count(a)");
  EXPECT_EQ(0.0f, MetricsExpression_Evaluate(t.e, empty, kCount));
  MetricsSourceAggregate meter = Stats(1, 1, 1, 1, 1, 1, 5, true);
  Tree d("delta(a)");
  EXPECT_EQ(1, MetricsExpression_CanEvaluate(d.e, &meter, 1));
}

TEST(MetricsExpressionTest, SourcesOutsideTheArrayGiveZeroAndCannotEvaluate) {
  MetricsSourceAggregate one = Stats(1, 1, 1, 1, 6, 1);
  Tree t("sum(heat) + 1");
  ASSERT_NE(nullptr, t.e);
  // The tree refers to source 1, the caller passes only source 0.
  EXPECT_EQ(1.0f, MetricsExpression_Evaluate(t.e, &one, 1));
  EXPECT_EQ(0, MetricsExpression_CanEvaluate(t.e, &one, 1));
  EXPECT_EQ(0.0f, MetricsExpression_Evaluate(nullptr, &one, 1));
  EXPECT_EQ(0.0f, MetricsExpression_Evaluate(t.e, nullptr, 1));

  Tree u("sum(1st_meter) * count(heat) - last(1st_meter)");
  uint8_t flags[3] = {0, 0, 0};
  MetricsExpression_CollectSources(u.e, flags, 3);
  EXPECT_EQ(0, flags[0]);
  EXPECT_EQ(1, flags[1]);
  EXPECT_EQ(1, flags[2]);
  uint8_t two[2] = {0, 0};
  MetricsExpression_CollectSources(u.e, two, 2);  // index 2 lies outside: ignored
  EXPECT_EQ(0, two[0]);
  EXPECT_EQ(1, two[1]);
  MetricsExpression_Dispose(nullptr);
}

struct ErrorCase {
  const char* text;
  const char* line;  // a log line the failure must write besides the parse error
  int position;      // where the parse error says it stopped
};

TEST(MetricsExpressionTest, ParseErrorsLogTheirOwnLines) {
  const char* only[] = {"a"};
  const ErrorCase cases[] = {
      {"Sum(a)", "Metrics|MetricsExpression: Unknown function 'Sum'", 3},
      {"sum a", "Metrics|Expected '(' after identifier 'sum' at pos 4", 4},
      {"sum(b)", "Metrics|MetricsExpression: Unknown source 'b'", 5},
      {"sum(a)$", "Metrics|MetricsExpression: Unexpected character '$' at position 6", 6},
      {"2 * # 3", "Metrics|MetricsExpression: Unexpected character '#' at position 4", 4},
      {"(1 + 2", nullptr, 6},
      {"sum()", nullptr, 4},
      {"", nullptr, 0},
      {"1 +", nullptr, 3},
      {"sum(aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa)", nullptr, 68},
      // 1e39 and 1e63: a constant past the float range would be an infinity.
      {"sum(a) * 1000000000000000000000000000000000000000",
       "Metrics|MetricsExpression: Number '1000000000000000000000000000000000000000' outside the float range at position 9",
       49},
      {"-999999999999999999999999999999999999999999999999999999999999999",
       "MetricsExpression: Number '999999999999999999999999999999999999999999999999999999999999999' outside", 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    EXPECT_EQ(nullptr, MetricsExpression_Parse(c.text, only, 1));
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line)) << (log.lines().empty() ? "" : log.lines()[0]);
    }
    std::string parse = "Metrics|Parse error in \"" + std::string(c.text) + "\" at position " + std::to_string(c.position);
    EXPECT_TRUE(log.Contains(parse)) << (log.lines().empty() ? "(no log)" : log.lines().back());
  }
  LogCapture quiet;
  EXPECT_EQ(nullptr, MetricsExpression_Parse(nullptr, only, 1));
  EXPECT_TRUE(quiet.lines().empty());
}

// A constant at the edge of the float range is taken as written.
TEST(MetricsExpressionTest, AConstantAtTheFloatEdgeIsKept) {
  const char* only[] = {"a"};
  MetricsExpression* e = MetricsExpression_Parse("340000000000000000000000000000000000000", only, 1);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(3.4e38f, e->value);
  MetricsExpression_Dispose(e);
}

TEST(MetricsExpressionTest, LengthAndNestingAreBounded) {
  const char* only[] = {"a"};
  // A client's "create" with 100000 '(' must fail like any parse error, not
  // run the stack out.
  {
    LogCapture log;
    std::string deep(100000, '(');
    EXPECT_EQ(nullptr, MetricsExpression_Parse(deep.c_str(), only, 1));
    EXPECT_TRUE(log.Contains("at position 1024"));
  }
  auto nested = [](int depth, char open) {
    std::string s(depth, open);
    s += "sum(a)";
    if (open == '(') s += std::string(depth, ')');
    return s;
  };
  for (char open : {'(', '-'}) {
    SCOPED_TRACE(open);
    Tree ok(nested(METRICS_EXPRESSION_MAX_DEPTH, open).c_str(), only, 1);
    EXPECT_NE(nullptr, ok.e);
    LogCapture log;
    Tree deep(nested(METRICS_EXPRESSION_MAX_DEPTH + 1, open).c_str(), only, 1);
    EXPECT_EQ(nullptr, deep.e);
    EXPECT_TRUE(log.Contains("Parse error in"));
  }
  // The longest accepted text still parses; one character more does not.
  std::string sum = "1";
  while (sum.size() + 2 <= METRICS_EXPRESSION_MAX_TEXT) sum += "+1";
  Tree longest(sum.c_str(), only, 1);
  ASSERT_NE(nullptr, longest.e);
  MetricsSourceAggregate none{};
  EXPECT_EQ((float)((sum.size() + 1) / 2), MetricsExpression_Evaluate(longest.e, &none, 1));
  sum += "+1";
  Tree over(sum.c_str(), only, 1);
  EXPECT_EQ(nullptr, over.e);
}

TEST(MetricsExpressionTest, NumbersReadTheSameUnderADecimalCommaLocale) {
  DecimalCommaLocale german;
  if (!german.ok()) GTEST_SKIP() << "no de_DE locale could be made";
  ASSERT_EQ(1.0, atof("1.5"));  // the locale really is in effect
  Tree t("1.5 * 2 + 0.25");
  ASSERT_NE(nullptr, t.e);
  MetricsSourceAggregate none{};
  EXPECT_FLOAT_EQ(3.25f, MetricsExpression_Evaluate(t.e, &none, 1));
}

}  // namespace
