#include "MetricsExpression.h"

#include <locale.h>
#include <stdlib.h>

#include <cstring>

#include "JSON/JSON_Number.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"

#define TAG "Metrics"
// Characters of a failed text quoted in the parse-error line.
#define LOGGED_TEXT 200

namespace {

struct Parser {
  const char* text;
  int pos;
  int depth;
  const char* const* sources;
  int count;
};

const struct {
  const char* name;
  uint8_t id;
} kFunctions[] = {
    {"delta", METRICS_FUNCTION_DELTA}, {"last", METRICS_FUNCTION_LAST}, {"first", METRICS_FUNCTION_FIRST},
    {"avg", METRICS_FUNCTION_AVG},     {"mean", METRICS_FUNCTION_AVG},  {"min", METRICS_FUNCTION_MIN},
    {"max", METRICS_FUNCTION_MAX},     {"sum", METRICS_FUNCTION_SUM},   {"count", METRICS_FUNCTION_COUNT},
};

// ASCII classes: the language does not change with the process locale.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsNameChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void SkipBlanks(Parser* p) {
  while (IsBlank(p->text[p->pos])) p->pos++;
}

MetricsExpression* NewNode(uint8_t kind) {
  MetricsExpression* n = (MetricsExpression*)WAllocator_Calloc(sizeof(MetricsExpression));
  if (n != NULL) n->kind = kind;
  return n;
}

// Reads a run of name characters (first: a letter or '_' when function) into
// out; false when the run is empty or longer than the token limit.
bool ReadName(Parser* p, bool function, char* out) {
  int start = p->pos;
  char c = p->text[start];
  if (function ? !(IsLetter(c) || c == '_') : !IsNameChar(c)) return false;
  int n = 0;
  while (IsNameChar(p->text[p->pos])) p->pos++, n++;
  if (n > METRICS_EXPRESSION_MAX_TOKEN) return false;
  memcpy(out, p->text + start, (size_t)n);
  out[n] = '\0';
  return true;
}

// "1.5" must read 1.5 under a locale with a decimal comma too.
locale_t NumberLocale() {
  static locale_t loc = (locale_t)0;
  if (loc == (locale_t)0) loc = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
  return loc;
}

double ReadNumber(const char* token) {
  locale_t loc = NumberLocale();
  // Without the C locale object (no memory), digits and one '.' by hand.
  if (loc == (locale_t)0) {
    double v = 0, scale = 1;
    bool frac = false;
    for (const char* c = token; *c; c++) {
      if (*c == '.') {
        if (frac) break;
        frac = true;
        continue;
      }
      if (frac) v += (scale /= 10) * (*c - '0');
      else v = v * 10 + (*c - '0');
    }
    return v;
  }
  return strtod_l(token, NULL, loc);
}

MetricsExpression* ParseExpression(Parser* p);

MetricsExpression* ParseFactor(Parser* p) {
  SkipBlanks(p);
  char c = p->text[p->pos];
  if (c == '(' || c == '-') {
    if (++p->depth > METRICS_EXPRESSION_MAX_DEPTH) return NULL;
    MetricsExpression* node = NULL;
    p->pos++;
    if (c == '(') {
      node = ParseExpression(p);
      SkipBlanks(p);
      if (node != NULL && p->text[p->pos] != ')') {
        MetricsExpression_Dispose(node);
        node = NULL;
      }
      if (node != NULL) p->pos++;
    } else {
      MetricsExpression* operand = ParseFactor(p);
      if (operand != NULL) {
        node = NewNode(METRICS_EXPRESSION_NEGATE);
        if (node == NULL) MetricsExpression_Dispose(operand);
        else node->op = '-', node->left = operand;
      }
    }
    p->depth--;
    return node;
  }
  if (IsDigit(c) || c == '.') {
    int start = p->pos;
    while (IsDigit(p->text[p->pos]) || p->text[p->pos] == '.') p->pos++;
    int n = p->pos - start;
    if (n > METRICS_EXPRESSION_MAX_TOKEN) return NULL;
    char token[METRICS_EXPRESSION_MAX_TOKEN + 1];
    memcpy(token, p->text + start, (size_t)n);
    token[n] = '\0';
    // Up to 63 digits: past the float range a constant would be an infinity.
    float value = 0.0f;
    if (JSON_DoubleToFloat(ReadNumber(token), &value) != 0) {
      NLOG(NLOG_ERR, TAG, "MetricsExpression: Number '%s' outside the float range at position %i", token, start);
      return NULL;
    }
    MetricsExpression* node = NewNode(METRICS_EXPRESSION_CONSTANT);
    if (node != NULL) node->value = value;
    return node;
  }
  if (IsLetter(c) || c == '_') {
    char name[METRICS_EXPRESSION_MAX_TOKEN + 1];
    if (!ReadName(p, true, name)) return NULL;
    SkipBlanks(p);
    if (p->text[p->pos] != '(') {
      NLOG(NLOG_ERR, TAG, "Expected '(' after identifier '%s' at pos %i", name, p->pos);
      return NULL;
    }
    int function = -1;
    for (const auto& f : kFunctions) {
      if (strcmp(name, f.name) == 0) function = f.id;
    }
    if (function < 0) {
      NLOG(NLOG_ERR, TAG, "MetricsExpression: Unknown function '%s'", name);
      return NULL;
    }
    p->pos++;
    SkipBlanks(p);
    char source[METRICS_EXPRESSION_MAX_TOKEN + 1];
    if (!ReadName(p, false, source)) return NULL;
    int index = -1;
    for (int i = 0; i < p->count && index < 0; i++) {
      if (p->sources[i] != NULL && strcmp(p->sources[i], source) == 0) index = i;
    }
    if (index < 0) {
      NLOG(NLOG_ERR, TAG, "MetricsExpression: Unknown source '%s'", source);
      return NULL;
    }
    SkipBlanks(p);
    if (p->text[p->pos] != ')') return NULL;
    p->pos++;
    MetricsExpression* node = NewNode(METRICS_EXPRESSION_FUNCTION);
    if (node != NULL) node->function = (uint8_t)function, node->source = index;
    return node;
  }
  // The end of the text is no character to complain about; the parse error says where.
  if (c != '\0') NLOG(NLOG_WRN, TAG, "MetricsExpression: Unexpected character '%c' at position %i", c, p->pos);
  return NULL;
}

// One left-associative level: operands from next, joined by the two operators.
MetricsExpression* ParseLevel(Parser* p, MetricsExpression* (*next)(Parser*), char op1, char op2) {
  MetricsExpression* left = next(p);
  while (left != NULL) {
    SkipBlanks(p);
    char c = p->text[p->pos];
    if (c != op1 && c != op2) break;
    p->pos++;
    MetricsExpression* right = next(p);
    MetricsExpression* node = right != NULL ? NewNode(METRICS_EXPRESSION_BINARY) : NULL;
    if (node == NULL) {
      MetricsExpression_Dispose(left);
      MetricsExpression_Dispose(right);
      return NULL;
    }
    node->op = c;
    node->left = left;
    node->right = right;
    left = node;
  }
  return left;
}

MetricsExpression* ParseTerm(Parser* p) { return ParseLevel(p, ParseFactor, '*', '/'); }

MetricsExpression* ParseExpression(Parser* p) { return ParseLevel(p, ParseTerm, '+', '-'); }

}  // namespace

MetricsExpression* MetricsExpression_Parse(const char* text, const char* const* sources, int count) {
  if (text == NULL) return NULL;
  Parser p = {text, 0, 0, sources, sources != NULL ? count : 0};
  MetricsExpression* tree = NULL;
  if (strnlen(text, METRICS_EXPRESSION_MAX_TEXT + 1) <= METRICS_EXPRESSION_MAX_TEXT) {
    tree = ParseExpression(&p);
    if (tree != NULL) {
      SkipBlanks(&p);
      if (text[p.pos] != '\0') {
        NLOG(NLOG_WRN, TAG, "MetricsExpression: Unexpected character '%c' at position %i", text[p.pos], p.pos);
        MetricsExpression_Dispose(tree);
        tree = NULL;
      }
    }
  } else {
    p.pos = METRICS_EXPRESSION_MAX_TEXT;
  }
  // A long text is cut in the line so the position still fits the log buffer.
  if (tree == NULL) NLOG(NLOG_ERR, TAG, "Parse error in \"%.*s\" at position %i", LOGGED_TEXT, text, p.pos);
  return tree;
}

static float Statistic(const MetricsSourceAggregate* s, uint8_t function) {
  switch (function) {
    case METRICS_FUNCTION_DELTA: return s->delta;
    case METRICS_FUNCTION_LAST: return s->last;
    case METRICS_FUNCTION_FIRST: return s->first;
    case METRICS_FUNCTION_AVG: return s->avg;
    case METRICS_FUNCTION_MIN: return s->min;
    case METRICS_FUNCTION_MAX: return s->max;
    case METRICS_FUNCTION_SUM: return s->sum;
    case METRICS_FUNCTION_COUNT: return (float)s->count;
    default: return 0;
  }
}

float MetricsExpression_Evaluate(const MetricsExpression* e, const MetricsSourceAggregate* stats, int count) {
  if (e == NULL || stats == NULL) return 0;
  switch (e->kind) {
    case METRICS_EXPRESSION_CONSTANT: return e->value;
    case METRICS_EXPRESSION_FUNCTION:
      if (e->source < 0 || e->source >= count) return 0;
      return Statistic(&stats[e->source], e->function);
    case METRICS_EXPRESSION_NEGATE: return -MetricsExpression_Evaluate(e->left, stats, count);
    case METRICS_EXPRESSION_BINARY: {
      float a = MetricsExpression_Evaluate(e->left, stats, count);
      float b = MetricsExpression_Evaluate(e->right, stats, count);
      switch (e->op) {
        case '+': return a + b;
        case '-': return a - b;
        case '*': return a * b;
        case '/': return b == 0 ? 0 : a / b;
        default: return 0;
      }
    }
    default: return 0;
  }
}

int MetricsExpression_CanEvaluate(const MetricsExpression* e, const MetricsSourceAggregate* stats, int count) {
  if (e == NULL) return 0;
  switch (e->kind) {
    case METRICS_EXPRESSION_CONSTANT: return 1;
    case METRICS_EXPRESSION_FUNCTION: {
      if (stats == NULL || e->source < 0 || e->source >= count) return 0;
      const MetricsSourceAggregate* s = &stats[e->source];
      switch (e->function) {
        case METRICS_FUNCTION_DELTA: return s->deltaValid ? 1 : 0;
        case METRICS_FUNCTION_SUM:
        case METRICS_FUNCTION_COUNT: return 1;
        default: return s->hasValues ? 1 : 0;
      }
    }
    case METRICS_EXPRESSION_NEGATE: return MetricsExpression_CanEvaluate(e->left, stats, count);
    case METRICS_EXPRESSION_BINARY:
      return MetricsExpression_CanEvaluate(e->left, stats, count) &&
             MetricsExpression_CanEvaluate(e->right, stats, count);
    default: return 0;
  }
}

void MetricsExpression_CollectSources(const MetricsExpression* e, uint8_t* flags, int length) {
  if (e == NULL || flags == NULL) return;
  if (e->kind == METRICS_EXPRESSION_FUNCTION && e->source >= 0 && e->source < length) flags[e->source] = 1;
  MetricsExpression_CollectSources(e->left, flags, length);
  MetricsExpression_CollectSources(e->right, flags, length);
}

void MetricsExpression_Dispose(MetricsExpression* e) {
  if (e == NULL) return;
  MetricsExpression_Dispose(e->left);
  MetricsExpression_Dispose(e->right);
  WAllocator_Free(e);
}
