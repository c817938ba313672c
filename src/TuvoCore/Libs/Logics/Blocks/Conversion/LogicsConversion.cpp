// Conversion, memory and text: SecondsToString, Converter, TimeToString,
// Memory (its value survives a restart under "value") and StringConcat.
// SecondsToString, TimeToString and StringConcat run on tick passes only.
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "Logics/Blocks/LogicsBlockKit.h"
#include "portability/portability.h"

// A joined text is cut here: a concatenation fed back into itself must not
// grow without end.
#define LOGICS_TEXT_LIMIT 1023

namespace {

void freeContext(void* context) { WAllocator_Free(context); }

// --- SecondsToString ------------------------------------------------------------------------------

struct SecondsToString {
  LogicBlock* block;
  LogicSlot Input;
  wString Output;
};

const LogicsPin kSecondsInputs[] = {LOGICS_PIN(SecondsToString, "DEC", "Input", Input)};
const LogicsPin kSecondsOutputs[] = {LOGICS_PIN(SecondsToString, "STRING", "Output", Output)};

// --- Converter ------------------------------------------------------------------------------------

struct Converter {
  LogicBlock* block;
  LogicSlot BooleanIn;
  LogicSlot DecimalIn;
  LogicSlot StringIn;
  uint8_t Boolean;
  double Decimal;
  wString String;
  uint8_t hasValue;
};

const LogicsPin kConverterInputs[] = {
    LOGICS_PIN(Converter, "BOOL", "Boolean", BooleanIn),
    LOGICS_PIN(Converter, "DEC", "Decimal", DecimalIn),
    LOGICS_PIN(Converter, "STRING", "String", StringIn),
};
const LogicsPin kConverterOutputs[] = {
    LOGICS_PIN(Converter, "BOOL", "Boolean", Boolean),
    LOGICS_PIN(Converter, "DEC", "Decimal", Decimal),
    LOGICS_PIN(Converter, "STRING", "String", String),
};

// --- TimeToString ---------------------------------------------------------------------------------

struct TimeToString {
  LogicBlock* block;
  LogicSlot Time;
  LogicSlot Format;
  LogicSlot UTCIn;
  wString String;
  wString format;
  uint8_t UTC;
};

const LogicsPin kTimeInputs[] = {
    LOGICS_PIN(TimeToString, "DEC", "Time", Time),
    LOGICS_PIN(TimeToString, "STRING", "Format", Format),
    LOGICS_PIN(TimeToString, "BOOL", "UTC", UTCIn),
};
const LogicsPin kTimeOutputs[] = {LOGICS_PIN(TimeToString, "STRING", "String", String)};

// --- Memory ---------------------------------------------------------------------------------------

struct Memory {
  LogicBlock* block;
  LogicSlot ValueIn;
  LogicSlot Store;
  double Value;
};

const LogicsPin kMemoryInputs[] = {
    LOGICS_PIN(Memory, "DEC", "Value", ValueIn),
    LOGICS_PIN(Memory, "BOOL", "Store", Store),
};
const LogicsPin kMemoryOutputs[] = {LOGICS_PIN(Memory, "DEC", "Value", Value)};

// --- StringConcat ---------------------------------------------------------------------------------

struct StringConcat {
  LogicBlock* block;
  LogicSlot Input1;
  LogicSlot Input2;
  wString Output;
  wString constant1;
  wString constant2;
};

const LogicsPin kConcatInputs[] = {
    LOGICS_PIN(StringConcat, "STRING", "Input1", Input1),
    LOGICS_PIN(StringConcat, "STRING", "Input2", Input2),
};
const LogicsPin kConcatOutputs[] = {LOGICS_PIN(StringConcat, "STRING", "Output", Output)};

// A text constant into an initialised string ("" when absent). 0, -1.
int initConstant(LogicBlock* block, const char* key, wString* out) {
  const char* text = "";
  LogicBlock_GetConstant_STRING(block, key, &text);
  if (wString_Initialize(out, 16) != 0) return -1;
  return wString_Set(out, text);
}

inline int isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// --- SecondsToString ------------------------------------------------------------------------------

LOGICS_PIN_OPS(SecondsToString, kSecondsInputs, kSecondsOutputs)

void Logics_SecondsToString_Dispose(void* context) {
  wString_Dispose(&((SecondsToString*)context)->Output);
  freeContext(context);
}

int Logics_SecondsToString_Initialize(LogicBlock* block, void** context) {
  SecondsToString* s = LOGICS_NEW_CONTEXT(SecondsToString, SecondsToString, block);
  if (s == NULL) return -1;
  if (wString_Initialize(&s->Output, 24) != 0) {
    Logics_SecondsToString_Dispose(s);
    return -1;
  }
  block->divider = 1;
  *context = s;
  return 0;
}

void Logics_SecondsToString_Work(void* context, double now, int32_t tick) {
  SecondsToString* c = (SecondsToString*)context;
  if (c->Input == NULL) return;
  double v = *(const double*)c->Input;
  // A negative or non-finite count is 0 s and a huge one the largest count:
  // converting either to an unsigned count is undefined.
  uint32_t s = 0;
  if (!std::isfinite(v) || v <= 0)
    s = 0;
  else if (v >= (double)UINT32_MAX)
    s = UINT32_MAX;
  else
    s = (uint32_t)v;
  uint32_t d = s / 86400;
  s %= 86400;
  uint32_t h = s / 3600;
  s %= 3600;
  uint32_t m = s / 60;
  s %= 60;
  char text[48];
  if (d != 0)
    snprintf(text, sizeof text, "%ud %uh %um %us", d, h, m, s);
  else if (h != 0)
    snprintf(text, sizeof text, "%uh %um %us", h, m, s);
  else if (m != 0)
    snprintf(text, sizeof text, "%um %us", m, s);
  else
    snprintf(text, sizeof text, "%us", s);
  LogicsText_Update(&c->Output, text);
}

// --- Converter ------------------------------------------------------------------------------------

LOGICS_PIN_OPS(Converter, kConverterInputs, kConverterOutputs)

void Logics_Converter_Dispose(void* context) {
  wString_Dispose(&((Converter*)context)->String);
  freeContext(context);
}

int Logics_Converter_Initialize(LogicBlock* block, void** context) {
  Converter* c = LOGICS_NEW_CONTEXT(Converter, Converter, block);
  if (c == NULL) return -1;
  if (wString_Initialize(&c->String, 16) != 0) {
    Logics_Converter_Dispose(c);
    return -1;
  }
  *context = c;
  return 0;
}

static int isTrueWord(const char* t) { return strcmp(t, "True") == 0 || strcmp(t, "true") == 0 || strcmp(t, "TRUE") == 0; }

// The first connected input in the order Boolean, Decimal, String is converted
// into the other two kinds, when it changed.
void Logics_Converter_Work(void* context, double now, int32_t tick) {
  Converter* c = (Converter*)context;
  if (c->BooleanIn != NULL) {
    uint8_t b = *(const uint8_t*)c->BooleanIn;
    if (c->hasValue && b == c->Boolean) return;
    c->hasValue = 1;
    c->Boolean = b;
    c->Decimal = b == 1 ? 1.0 : 0.0;
    wString_Set(&c->String, b == 1 ? "true" : "false");
  } else if (c->DecimalIn != NULL) {
    double v = *(const double*)c->DecimalIn;
    if (c->hasValue && v == c->Decimal) return;
    c->hasValue = 1;
    c->Boolean = v >= 1.0 ? 1 : 0;
    c->Decimal = v;
    char text[512];  // "%2.4lf" of the largest double fits
    snprintf(text, sizeof text, "%2.4lf", v);
    wString_Set(&c->String, text);
  } else if (c->StringIn != NULL) {
    const char* t = LogicsSlot_Text(c->StringIn);
    if (c->hasValue && strcmp(t, c->String.text) == 0) return;
    c->hasValue = 1;
    int word = isTrueWord(t);
    c->Boolean = word ? 1 : 0;
    double v = 0;
    c->Decimal = sscanf(t, "%lf", &v) == 1 ? v : (word ? 1.0 : 0.0);
    wString_Set(&c->String, t);
  }
}

// --- TimeToString ---------------------------------------------------------------------------------

LOGICS_PIN_OPS(TimeToString, kTimeInputs, kTimeOutputs)

void Logics_TimeToString_Dispose(void* context) {
  TimeToString* t = (TimeToString*)context;
  wString_Dispose(&t->String);
  wString_Dispose(&t->format);
  freeContext(t);
}

int Logics_TimeToString_Initialize(LogicBlock* block, void** context) {
  TimeToString* t = LOGICS_NEW_CONTEXT(TimeToString, TimeToString, block);
  if (t == NULL) return -1;
  json_t* v = NULL;
  const char* format = "";
  if (LogicBlock_GetConstant(block, "Format", &v) != 0 && json_is_string(v)) format = json_string_value(v);
  LogicBlock_GetConstant_BOOL(block, "UTC", &t->UTC);
  if (wString_Initialize(&t->String, 32) != 0 || wString_Initialize(&t->format, 16) != 0 ||
      wString_Set(&t->format, format) != 0) {
    Logics_TimeToString_Dispose(t);
    return -1;
  }
  block->divider = 1;
  *context = t;
  return 0;
}

void Logics_TimeToString_Work(void* context, double now, int32_t tick) {
  TimeToString* t = (TimeToString*)context;
  time_t when = (time_t)SystemTime();
  if (t->Time != NULL) {
    // Whole seconds as a signed 32-bit count, clamped (no undefined conversion).
    double v = trunc(*(const double*)t->Time);
    if (std::isnan(v))
      v = 0;
    else if (v < (double)INT32_MIN)
      v = (double)INT32_MIN;
    else if (v > (double)INT32_MAX)
      v = (double)INT32_MAX;
    when = (time_t)(int32_t)v;
  }
  const char* format = LogicsSlot_Text(t->Format);
  if (format != NULL) LogicsText_Update(&t->format, format);
  if (t->UTCIn != NULL) t->UTC = *(const uint8_t*)t->UTCIn;
  struct tm parts;
  if ((t->UTC == 1 ? gmtime_r(&when, &parts) : localtime_r(&when, &parts)) == NULL) return;
  char text[LOGICS_TEXT_LIMIT + 1];
  size_t n = strftime(text, sizeof text, t->format.text, &parts);
  // Nothing written for a format that is not empty: it did not fit (or gives
  // nothing); the previous text stays.
  if (n == 0 && t->format.length != 0) return;
  text[n] = 0;
  LogicsText_Update(&t->String, text);
}

// --- Memory ---------------------------------------------------------------------------------------

LOGICS_PIN_OPS(Memory, kMemoryInputs, kMemoryOutputs)

int Logics_Memory_Initialize(LogicBlock* block, void** context) {
  Memory* m = LOGICS_NEW_CONTEXT(Memory, Memory, block);
  if (m == NULL) return -1;
  double stored = 0;
  if (LogicBlock_GetStorage_WLDEC(block, "value", &stored) == 0) m->Value = stored;
  *context = m;
  return 0;
}

// A sample-and-hold: follows Value unless Store is connected and 0.
void Logics_Memory_Work(void* context, double now, int32_t tick) {
  Memory* m = (Memory*)context;
  if (m->ValueIn == NULL || (m->Store != NULL && *(const uint8_t*)m->Store == 0)) return;
  double v = *(const double*)m->ValueIn;
  if (v == m->Value) return;
  m->Value = v;
  LogicBlock_SetStorage_WLDEC(m->block, "value", v, 0);  // a non-finite value is not stored
}

void Logics_Memory_Dispose(void* context) { freeContext(context); }

// --- StringConcat ---------------------------------------------------------------------------------

LOGICS_PIN_OPS(StringConcat, kConcatInputs, kConcatOutputs)

void Logics_StringConcat_Dispose(void* context) {
  StringConcat* s = (StringConcat*)context;
  wString_Dispose(&s->Output);
  wString_Dispose(&s->constant1);
  wString_Dispose(&s->constant2);
  freeContext(s);
}

int Logics_StringConcat_Initialize(LogicBlock* block, void** context) {
  StringConcat* s = LOGICS_NEW_CONTEXT(StringConcat, StringConcat, block);
  if (s == NULL) return -1;
  if (wString_Initialize(&s->Output, 32) != 0 || initConstant(block, "Input1", &s->constant1) != 0 ||
      initConstant(block, "Input2", &s->constant2) != 0) {
    Logics_StringConcat_Dispose(s);
    return -1;
  }
  block->divider = 1;
  *context = s;
  return 0;
}

// Joined in a buffer of its own: either input may be this block's Output
// (fed back), and the text is cut at LOGICS_TEXT_LIMIT bytes on a UTF-8
// character boundary.
void Logics_StringConcat_Work(void* context, double now, int32_t tick) {
  StringConcat* s = (StringConcat*)context;
  const char* a = LogicsSlot_Text(s->Input1);
  const char* b = LogicsSlot_Text(s->Input2);
  if (a == NULL) a = s->constant1.text;
  if (b == NULL) b = s->constant2.text;
  size_t la = strlen(a), lb = strlen(b);
  char text[LOGICS_TEXT_LIMIT + 1];
  size_t cut = la + lb;
  if (cut > LOGICS_TEXT_LIMIT) {
    cut = LOGICS_TEXT_LIMIT;
    // Back off while the first byte left out continues a character.
    while (cut > 0 && isContinuation((unsigned char)(cut < la ? a[cut] : b[cut - la]))) cut--;
  }
  size_t na = la < cut ? la : cut;
  memcpy(text, a, na);
  memcpy(text + na, b, cut - na);
  text[cut] = 0;
  LogicsText_Update(&s->Output, text);
}
