// Math and analog blocks without memory: Math, If, Span, Min, Max, Dewpoint,
// Constant, AnalogScaler (a piecewise-linear curve) and Average. Outputs are
// computed from the inputs of the pass alone; nothing is stored.
#include <cmath>
#include <cstdio>

#include "Logics/Blocks/LogicsBlockKit.h"

namespace {

void freeContext(void* context) { WAllocator_Free(context); }

struct Math {
  LogicBlock* block;
  LogicSlot Input1In;
  LogicSlot Input2In;
  double Output;
  uint8_t Error;
  uint32_t Type;
  double Input1;
  double Input2;
};
const LogicsPin kMathInputs[] = {
    LOGICS_PIN(Math, "DEC", "Input1", Input1In),
    LOGICS_PIN(Math, "DEC", "Input2", Input2In),
};
const LogicsPin kMathOutputs[] = {
    LOGICS_PIN(Math, "DEC", "Output", Output),
    LOGICS_PIN(Math, "BOOL", "Error", Error),
};

struct If {
  LogicBlock* block;
  LogicSlot Input1In;
  LogicSlot Input2In;
  uint8_t Output;
  uint32_t Type;
  double Input1;
  double Input2;
};
const LogicsPin kIfInputs[] = {
    LOGICS_PIN(If, "DEC", "Input1", Input1In),
    LOGICS_PIN(If, "DEC", "Input2", Input2In),
};
const LogicsPin kIfOutputs[] = {
    LOGICS_PIN(If, "BOOL", "Output", Output),
};

struct Span {
  LogicBlock* block;
  LogicSlot Input;
  LogicSlot X1In, X2In, Y1In, Y2In;
  double Output;
  double X1, X2, Y1, Y2;
  uint8_t Y1Clamp, Y2Clamp;
};
const LogicsPin kSpanInputs[] = {
    LOGICS_PIN(Span, "DEC", "Input", Input), LOGICS_PIN(Span, "DEC", "X1", X1In),
    LOGICS_PIN(Span, "DEC", "X2", X2In),     LOGICS_PIN(Span, "DEC", "Y1", Y1In),
    LOGICS_PIN(Span, "DEC", "Y2", Y2In),
};
const LogicsPin kSpanOutputs[] = {
    LOGICS_PIN(Span, "DEC", "Output", Output),
};

// Min and Max share one record.
struct MinMax {
  LogicBlock* block;
  LogicSlot Input1In;
  LogicSlot Input2In;
  double Output;
  uint8_t Selected;
  double Input1, Input2, Factor1, Factor2;
};
const LogicsPin kMinMaxInputs[] = {
    LOGICS_PIN(MinMax, "DEC", "Input1", Input1In),
    LOGICS_PIN(MinMax, "DEC", "Input2", Input2In),
};
const LogicsPin kMinMaxOutputs[] = {
    LOGICS_PIN(MinMax, "DEC", "Output", Output),
    LOGICS_PIN(MinMax, "BOOL", "Selected", Selected),
};

struct Dewpoint {
  LogicBlock* block;
  LogicSlot Temperature;
  LogicSlot Humidity;
  double Output;
};
const LogicsPin kDewInputs[] = {
    LOGICS_PIN(Dewpoint, "DEC", "Temperature", Temperature),
    LOGICS_PIN(Dewpoint, "DEC", "Humidity", Humidity),
};
const LogicsPin kDewOutputs[] = {
    LOGICS_PIN(Dewpoint, "DEC", "Output", Output),
};

struct Constant {
  LogicBlock* block;
  uint8_t Boolean;
  double Decimal;
  wString String;
};
const LogicsPin kConstantOutputs[] = {
    LOGICS_PIN(Constant, "BOOL", "Boolean", Boolean),
    LOGICS_PIN(Constant, "DEC", "Decimal", Decimal),
    LOGICS_PIN(Constant, "STRING", "String", String),
};

struct CurvePoint {
  double x, y;
};

struct AnalogScaler {
  LogicBlock* block;
  LogicSlot Input;
  double Output;
  uint8_t Error;
  uint8_t SaturatedHigh;
  uint8_t SaturatedLow;
  uint8_t curveError;
  wString curve;
  CurvePoint* points;  // ascending x, no two equal
  uint32_t count;
  uint32_t capacity;
};
const LogicsPin kScalerInputs[] = {
    LOGICS_PIN(AnalogScaler, "DEC", "Input", Input),
};
const LogicsPin kScalerOutputs[] = {
    LOGICS_PIN(AnalogScaler, "DEC", "Output", Output),
    LOGICS_PIN(AnalogScaler, "BOOL", "Error", Error),
    LOGICS_PIN(AnalogScaler, "BOOL", "SaturatedHigh", SaturatedHigh),
    LOGICS_PIN(AnalogScaler, "BOOL", "SaturatedLow", SaturatedLow),
};

struct Average {
  LogicBlock* block;
  LogicSlot Input1In;
  LogicSlot Input2In;
  LogicSlot PercentIn;
  double Output;
  double Input1, Input2;
  double weight;
};
const LogicsPin kAverageInputs[] = {
    LOGICS_PIN(Average, "DEC", "Input1", Input1In),
    LOGICS_PIN(Average, "DEC", "Input2", Input2In),
    LOGICS_PIN(Average, "DEC", "Percent", PercentIn),
};
const LogicsPin kAverageOutputs[] = {
    LOGICS_PIN(Average, "DEC", "Output", Output),
};

// Copies a connected pin's value over the held one.
inline void take(LogicSlot slot, double* held) {
  if (slot != NULL) *held = *(const double*)slot;
}

}  // namespace

// --- Math -----------------------------------------------------------------------------------------

LOGICS_PIN_OPS(Math, kMathInputs, kMathOutputs)

int Logics_Math_Initialize(LogicBlock* block, void** context) {
  Math* m = LOGICS_NEW_CONTEXT(Math, Math, block);
  if (m == NULL) return -1;
  LogicBlock_GetConstant_ENUM(block, "Type", &m->Type);
  LogicBlock_GetConstant_WLDEC(block, "Input1", &m->Input1);
  LogicBlock_GetConstant_WLDEC(block, "Input2", &m->Input2);
  *context = m;
  return 0;
}

void Logics_Math_Work(void* context, double now, int32_t tick) {
  (void)now;
  (void)tick;
  Math* m = (Math*)context;
  take(m->Input1In, &m->Input1);
  take(m->Input2In, &m->Input2);
  double a = m->Input1, b = m->Input2;
  switch (m->Type) {
    case 0: m->Output = a + b; break;
    case 1: m->Output = a - b; break;
    case 2: m->Output = a * b; break;
    case 3: m->Output = (a != 0 && b != 0) ? a / b : 0; break;
    case 4: m->Output = (a != 0 && b != 0) ? std::fmod(a, b) : 0; break;
    case 5: m->Output = std::fabs(a); break;
    case 6: m->Output = std::floor(a); break;
    case 7: m->Output = std::ceil(a); break;
    case 8: m->Output = std::sin(a); break;
    case 9: m->Output = std::cos(a); break;
    default: break;  // Output keeps its value
  }
  m->Error = std::isnan(m->Output) ? 1 : 0;
}

void Logics_Math_Dispose(void* context) { freeContext(context); }

// --- If -------------------------------------------------------------------------------------------

LOGICS_PIN_OPS(If, kIfInputs, kIfOutputs)

int Logics_If_Initialize(LogicBlock* block, void** context) {
  If* f = LOGICS_NEW_CONTEXT(If, If, block);
  if (f == NULL) return -1;
  LogicBlock_GetConstant_ENUM(block, "Type", &f->Type);
  LogicBlock_GetConstant_WLDEC(block, "Input1", &f->Input1);
  LogicBlock_GetConstant_WLDEC(block, "Input2", &f->Input2);
  *context = f;
  return 0;
}

void Logics_If_Work(void* context, double now, int32_t tick) {
  (void)now;
  (void)tick;
  If* f = (If*)context;
  take(f->Input1In, &f->Input1);
  take(f->Input2In, &f->Input2);
  double a = f->Input1, b = f->Input2;
  switch (f->Type) {
    case 0: f->Output = a == b; break;
    case 1: f->Output = a > b; break;
    case 2: f->Output = a < b; break;
    case 3: f->Output = a >= b; break;
    case 4: f->Output = a <= b; break;
    default: break;
  }
}

void Logics_If_Dispose(void* context) { freeContext(context); }

// --- Span -----------------------------------------------------------------------------------------

LOGICS_PIN_OPS(Span, kSpanInputs, kSpanOutputs)

int Logics_Span_Initialize(LogicBlock* block, void** context) {
  Span* s = LOGICS_NEW_CONTEXT(Span, Span, block);
  if (s == NULL) return -1;
  s->Y1Clamp = s->Y2Clamp = 1;
  LogicBlock_GetConstant_WLDEC(block, "X1", &s->X1);
  LogicBlock_GetConstant_WLDEC(block, "X2", &s->X2);
  LogicBlock_GetConstant_WLDEC(block, "Y1", &s->Y1);
  LogicBlock_GetConstant_WLDEC(block, "Y2", &s->Y2);
  LogicBlock_GetConstant_BOOL(block, "Y1Clamp", &s->Y1Clamp);
  LogicBlock_GetConstant_BOOL(block, "Y2Clamp", &s->Y2Clamp);
  *context = s;
  return 0;
}

// Linear between (X1, Y1) and (X2, Y2); outside, the clamped side's Y or the
// input itself (no extrapolation).
void Logics_Span_Work(void* context, double now, int32_t tick) {
  (void)now;
  (void)tick;
  Span* s = (Span*)context;
  if (s->Input == NULL) return;
  take(s->X1In, &s->X1);
  take(s->X2In, &s->X2);
  take(s->Y1In, &s->Y1);
  take(s->Y2In, &s->Y2);
  double v = *(const double*)s->Input;
  if (v < s->X1)
    s->Output = s->Y1Clamp ? s->Y1 : v;
  else if (v > s->X2)
    s->Output = s->Y2Clamp ? s->Y2 : v;
  else if (s->X2 - s->X1 == 0)
    s->Output = s->Y1Clamp ? s->Y1 : v;
  else
    s->Output = s->Y1 + (s->Y2 - s->Y1) * (v - s->X1) / (s->X2 - s->X1);
}

void Logics_Span_Dispose(void* context) { freeContext(context); }

// --- Min and Max ----------------------------------------------------------------------------------

static MinMax* newMinMax(LogicBlock* block, LogicBlock_WorkFn work, LogicBlock_DisposeFn dispose) {
  MinMax* m = LogicsBlock_NewContext<MinMax>(block, Logics_Min_GetInputPtr, Logics_Min_GetOutputPtr, work, dispose);
  if (m == NULL) return NULL;
  m->Input1 = m->Input2 = m->Factor1 = m->Factor2 = 1.0;
  LogicBlock_GetConstant_WLDEC(block, "Input1", &m->Input1);
  LogicBlock_GetConstant_WLDEC(block, "Input2", &m->Input2);
  LogicBlock_GetConstant_WLDEC(block, "Factor1", &m->Factor1);
  LogicBlock_GetConstant_WLDEC(block, "Factor2", &m->Factor2);
  return m;
}

LOGICS_PIN_OPS(Min, kMinMaxInputs, kMinMaxOutputs)
LOGICS_PIN_OPS(Max, kMinMaxInputs, kMinMaxOutputs)

int Logics_Min_Initialize(LogicBlock* block, void** context) {
  MinMax* m = newMinMax(block, Logics_Min_Work, Logics_Min_Dispose);
  if (m == NULL) return -1;
  *context = m;
  return 0;
}

int Logics_Max_Initialize(LogicBlock* block, void** context) {
  MinMax* m = newMinMax(block, Logics_Max_Work, Logics_Max_Dispose);
  if (m == NULL) return -1;
  *context = m;
  return 0;
}

// On a tie both take B (Selected true).
void Logics_Min_Work(void* context, double now, int32_t tick) {
  (void)now;
  (void)tick;
  MinMax* m = (MinMax*)context;
  double a = m->Factor1 * LogicsSlot_Dec(m->Input1In, m->Input1);
  double b = m->Factor2 * LogicsSlot_Dec(m->Input2In, m->Input2);
  m->Selected = a < b ? 0 : 1;
  m->Output = a < b ? a : b;
}

void Logics_Max_Work(void* context, double now, int32_t tick) {
  (void)now;
  (void)tick;
  MinMax* m = (MinMax*)context;
  double a = m->Factor1 * LogicsSlot_Dec(m->Input1In, m->Input1);
  double b = m->Factor2 * LogicsSlot_Dec(m->Input2In, m->Input2);
  m->Selected = a > b ? 0 : 1;
  m->Output = a > b ? a : b;
}

void Logics_Min_Dispose(void* context) { freeContext(context); }
void Logics_Max_Dispose(void* context) { freeContext(context); }

// --- Dewpoint -------------------------------------------------------------------------------------

LOGICS_PIN_OPS(Dewpoint, kDewInputs, kDewOutputs)

int Logics_Dewpoint_Initialize(LogicBlock* block, void** context) {
  Dewpoint* d = LOGICS_NEW_CONTEXT(Dewpoint, Dewpoint, block);
  if (d == NULL) return -1;
  *context = d;
  return 0;
}

// Magnus formula; its constants are single-precision values, so that the
// figures match the ones the panels and apps show.
void Logics_Dewpoint_Work(void* context, double now, int32_t tick) {
  (void)now;
  (void)tick;
  Dewpoint* d = (Dewpoint*)context;
  if (d->Temperature == NULL || d->Humidity == NULL) return;
  double t = *(const double*)d->Temperature, h = *(const double*)d->Humidity;
  if (h <= 0) {
    d->Output = 0;
    return;
  }
  const double a = (double)17.625f, b = (double)243.04f;
  double l = std::log(h / 100.0);
  double g = a * t / (t + b);
  d->Output = b * (l + g) / (a - l - g);
}

void Logics_Dewpoint_Dispose(void* context) { freeContext(context); }

// --- Constant -------------------------------------------------------------------------------------

int Logics_Constant_GetInputPtr(void* context, const char* type, const char* name, LogicSlot** out) {
  (void)context;
  (void)type;
  (void)name;
  (void)out;
  return 0;
}

int Logics_Constant_GetOutputPtr(void* context, const char* type, const char* name, void** out) {
  return LogicsPin_Find(kConstantOutputs, LOGICS_PIN_COUNT(kConstantOutputs), context, type, name, out);
}

int Logics_Constant_Initialize(LogicBlock* block, void** context) {
  Constant* c = LOGICS_NEW_CONTEXT(Constant, Constant, block);
  if (c == NULL) return -1;
  block->Work = NULL;  // the outputs never change
  const char* text = "";
  LogicBlock_GetConstant_STRING(block, "Value", &text);
  if (wString_Initialize(&c->String, 8) != 0 || wString_Set(&c->String, text) != 0) {
    Logics_Constant_Dispose(c);
    return -1;
  }
  c->Boolean = (strcmp(text, "true") == 0 || strcmp(text, "True") == 0 || strcmp(text, "TRUE") == 0) ? 1 : 0;
  double d = 0;
  if (sscanf(text, "%lf", &d) == 1) c->Decimal = d;
  *context = c;
  return 0;
}

void Logics_Constant_Work(void* context, double now, int32_t tick) {
  (void)context;
  (void)now;
  (void)tick;
}

void Logics_Constant_Dispose(void* context) {
  Constant* c = (Constant*)context;
  wString_Dispose(&c->String);
  freeContext(c);
}

// --- AnalogScaler ---------------------------------------------------------------------------------

LOGICS_PIN_OPS(AnalogScaler, kScalerInputs, kScalerOutputs)

int Logics_AnalogScaler_AddPoint(AnalogScaler* s, double x, double y) {
  uint32_t at = 0;
  while (at < s->count && s->points[at].x <= x) {
    if (s->points[at].x == x) return 1;
    at++;
  }
  if (s->count == s->capacity) {
    uint32_t grown = s->capacity != 0 ? s->capacity * 2 : 4;
    void* p = s->points;
    if (WAllocator_Realloc(&p, s->capacity * sizeof(CurvePoint), grown * sizeof(CurvePoint)) != 0) return -1;
    s->points = (CurvePoint*)p;
    s->capacity = grown;
  }
  memmove(&s->points[at + 1], &s->points[at], (s->count - at) * sizeof(CurvePoint));
  s->points[at] = CurvePoint{x, y};
  s->count++;
  return 0;
}

void Logics_AnalogScaler_Clear(AnalogScaler* s) {
  WAllocator_Free(s->points);
  s->points = NULL;
  s->count = s->capacity = 0;
}

// Reads "x>y;x>y;..." (empty pieces skipped). 0 usable, -1 not.
int Logics_AnalogScaler_Parse(AnalogScaler* s, const char* text) {
  if (text == NULL || text[0] == 0) return -1;
  int rc = 0;
  const char* p = text;
  while (*p != 0) {
    const char* end = strchr(p, ';');
    size_t n = end != NULL ? (size_t)(end - p) : strlen(p);
    if (n > 0) {
      char piece[128];
      double x = 0, y = 0;
      if (n >= sizeof piece || (memcpy(piece, p, n), piece[n] = 0, sscanf(piece, "%lf>%lf", &x, &y) != 2) ||
          Logics_AnalogScaler_AddPoint(s, x, y) != 0)
        rc = -1;
    }
    if (end == NULL) break;
    p = end + 1;
  }
  return rc;
}

// The last point with x < v and the first with x >= v (NULL where none).
void Logics_AnalogScaler_GetPoints(const AnalogScaler* s, double v, const CurvePoint** lower,
                                   const CurvePoint** upper) {
  *lower = *upper = NULL;
  for (uint32_t i = 0; i < s->count; i++) {
    if (s->points[i].x < v) {
      *lower = &s->points[i];
    } else {
      *upper = &s->points[i];
      break;
    }
  }
}

int Logics_AnalogScaler_Initialize(LogicBlock* block, void** context) {
  AnalogScaler* s = LOGICS_NEW_CONTEXT(AnalogScaler, AnalogScaler, block);
  if (s == NULL) return -1;
  const char* text = "";
  LogicBlock_GetConstant_STRING(block, "Curve", &text);
  if (wString_Initialize(&s->curve, 8) != 0 || wString_Set(&s->curve, text) != 0) {
    Logics_AnalogScaler_Dispose(s);
    return -1;
  }
  if (Logics_AnalogScaler_Parse(s, s->curve.text) != 0) s->curveError = 1;
  *context = s;
  return 0;
}

void Logics_AnalogScaler_Work(void* context, double now, int32_t tick) {
  (void)now;
  (void)tick;
  AnalogScaler* s = (AnalogScaler*)context;
  if (s->Input == NULL) return;
  if (s->curveError) {
    s->Error = 1;
    return;
  }
  s->Error = s->SaturatedHigh = s->SaturatedLow = 0;
  double v = *(const double*)s->Input;
  const CurvePoint *lo, *hi;
  Logics_AnalogScaler_GetPoints(s, v, &lo, &hi);
  if (lo == NULL && hi == NULL) {
    s->Error = 1;
  } else if (lo == NULL) {
    s->Output = hi->y;
    s->SaturatedLow = v != hi->x;
  } else if (hi == NULL) {
    s->Output = lo->y;
    s->SaturatedHigh = 1;
  } else {
    double d = hi->x - lo->x;
    if (d == 0)
      s->Error = 1;
    else
      s->Output = lo->y + (hi->y - lo->y) * ((v - lo->x) / d);
  }
}

void Logics_AnalogScaler_Dispose(void* context) {
  AnalogScaler* s = (AnalogScaler*)context;
  Logics_AnalogScaler_Clear(s);
  wString_Dispose(&s->curve);
  freeContext(s);
}

// --- Average --------------------------------------------------------------------------------------

LOGICS_PIN_OPS(Average, kAverageInputs, kAverageOutputs)

int Logics_Average_Initialize(LogicBlock* block, void** context) {
  Average* a = LOGICS_NEW_CONTEXT(Average, Average, block);
  if (a == NULL) return -1;
  a->Input1 = a->Input2 = 1.0;
  LogicBlock_GetConstant_WLDEC(block, "Input1", &a->Input1);
  LogicBlock_GetConstant_WLDEC(block, "Input2", &a->Input2);
  double percent = 50;
  LogicBlock_GetConstant_WLDEC(block, "Percent", &percent);
  a->weight = percent / 100.0;
  *context = a;
  return 0;
}

// A weighted mean; Percent outside 0 to 100 extrapolates on purpose.
void Logics_Average_Work(void* context, double now, int32_t tick) {
  (void)now;
  (void)tick;
  Average* a = (Average*)context;
  take(a->Input1In, &a->Input1);
  take(a->Input2In, &a->Input2);
  if (a->PercentIn != NULL) a->weight = *(const double*)a->PercentIn / 100.0;
  a->Output = a->weight * a->Input1 + (1 - a->weight) * a->Input2;
}

void Logics_Average_Dispose(void* context) { freeContext(context); }
