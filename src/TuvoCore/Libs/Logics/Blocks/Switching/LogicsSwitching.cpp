// Switching and selection: ToggleSwitch and OnOff (their state survives a
// restart under "output"), DecimalSelector, StringSelector, BinaryAlarm,
// 16Bitstate and Hand0Auto.
#include <cmath>
#include <cstdio>

#include "Logics/Blocks/LogicsBlockKit.h"

namespace {

// The stored "output", false when absent or not a boolean.
uint8_t storedOutput(LogicBlock* block) {
  json_t* v = NULL;
  return LogicBlock_GetStorageValue(block, "output", &v) == 0 && json_is_true(v) ? 1 : 0;
}

void storeOutput(LogicBlock* block, uint8_t value) {
  LogicBlock_SetStorageValue(block, "output", json_boolean(value), 0);
}

// --- ToggleSwitch ---------------------------------------------------------------------------------

struct ToggleSwitch {
  LogicBlock* block;
  LogicSlot Input;
  uint8_t Output;
  double MinTime;
  uint8_t InvertInput;
  uint8_t InvertOutput;
  uint8_t armed;    // set after a toggle until the input falls
  double deadline;  // monotonic seconds, 0 none
  uint8_t state;    // the stored toggle state
};

const LogicsPin kToggleInputs[] = {LOGICS_PIN(ToggleSwitch, "BOOL", "Input", Input)};
const LogicsPin kToggleOutputs[] = {LOGICS_PIN(ToggleSwitch, "BOOL", "Output", Output)};

// --- OnOff ----------------------------------------------------------------------------------------

struct OnOff {
  LogicBlock* block;
  LogicSlot On;
  LogicSlot Off;
  LogicSlot Trigger;
  uint8_t Output;
  uint8_t edge;
};

const LogicsPin kOnOffInputs[] = {
    LOGICS_PIN(OnOff, "BOOL", "On", On),
    LOGICS_PIN(OnOff, "BOOL", "Off", Off),
    LOGICS_PIN(OnOff, "BOOL", "Trigger", Trigger),
};
const LogicsPin kOnOffOutputs[] = {LOGICS_PIN(OnOff, "BOOL", "Output", Output)};

// --- selectors ------------------------------------------------------------------------------------

struct DecimalSelector {
  LogicBlock* block;
  LogicSlot Select;
  LogicSlot Input1;
  LogicSlot Input2;
  double Output;
  double kept1;
  double kept2;
};

const LogicsPin kDecSelInputs[] = {
    LOGICS_PIN(DecimalSelector, "BOOL", "Select", Select),
    LOGICS_PIN(DecimalSelector, "DEC", "Input1", Input1),
    LOGICS_PIN(DecimalSelector, "DEC", "Input2", Input2),
};
const LogicsPin kDecSelOutputs[] = {LOGICS_PIN(DecimalSelector, "DEC", "Output", Output)};

struct StringSelector {
  LogicBlock* block;
  LogicSlot Select;
  LogicSlot Input1;
  LogicSlot Input2;
  wString Output;
  wString constant1;
  wString constant2;
};

const LogicsPin kStrSelInputs[] = {
    LOGICS_PIN(StringSelector, "BOOL", "Select", Select),
    LOGICS_PIN(StringSelector, "STRING", "Input1", Input1),
    LOGICS_PIN(StringSelector, "STRING", "Input2", Input2),
};
const LogicsPin kStrSelOutputs[] = {LOGICS_PIN(StringSelector, "STRING", "Output", Output)};

// --- BinaryAlarm ----------------------------------------------------------------------------------

struct BinaryAlarm {
  LogicBlock* block;
  LogicSlot Input;
  LogicSlot Reset;
  LogicSlot LatchTimeIn;
  LogicSlot LatchCountIn;
  uint8_t Status;
  uint8_t Latch;
  double LatchTimer;
  double LatchCounter;
  double LatchTime;
  double LatchCount;
  uint8_t previous;
  double windowStart;  // monotonic seconds, 0 none
};

const LogicsPin kAlarmInputs[] = {
    LOGICS_PIN(BinaryAlarm, "BOOL", "Input", Input),
    LOGICS_PIN(BinaryAlarm, "BOOL", "Reset", Reset),
    LOGICS_PIN(BinaryAlarm, "DEC", "LatchTime", LatchTimeIn),
    LOGICS_PIN(BinaryAlarm, "DEC", "LatchCount", LatchCountIn),
};
const LogicsPin kAlarmOutputs[] = {
    LOGICS_PIN(BinaryAlarm, "BOOL", "Status", Status),
    LOGICS_PIN(BinaryAlarm, "BOOL", "Latch", Latch),
    LOGICS_PIN(BinaryAlarm, "DEC", "LatchTimer", LatchTimer),
    LOGICS_PIN(BinaryAlarm, "DEC", "LatchCounter", LatchCounter),
};

// --- 16Bitstate -----------------------------------------------------------------------------------

struct SixteenBits {
  LogicBlock* block;
  LogicSlot Bit[16];
  wString Output;
  uint16_t last;
};

const LogicsPin kBitsOutputs[] = {LOGICS_PIN(SixteenBits, "STRING", "Output", Output)};
const char kNoBits[] = "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";

// --- Hand0Auto ------------------------------------------------------------------------------------

struct Hand0Auto {
  LogicBlock* block;
  LogicSlot HandInput;
  LogicSlot OffInput;
  LogicSlot AutoInput;
  LogicSlot HandOverride;
  LogicSlot OffOverride;
  LogicSlot AutoOverride;
  LogicSlot OverrideValue;
  uint8_t Hand;
  uint8_t Off;
  uint8_t Auto;
  uint8_t Overriden;
  double Value;
};

const LogicsPin kHandInputs[] = {
    LOGICS_PIN(Hand0Auto, "BOOL", "HandInput", HandInput),
    LOGICS_PIN(Hand0Auto, "BOOL", "OffInput", OffInput),
    LOGICS_PIN(Hand0Auto, "BOOL", "AutoInput", AutoInput),
    LOGICS_PIN(Hand0Auto, "BOOL", "HandOverride", HandOverride),
    LOGICS_PIN(Hand0Auto, "BOOL", "OffOverride", OffOverride),
    LOGICS_PIN(Hand0Auto, "BOOL", "AutoOverride", AutoOverride),
    LOGICS_PIN(Hand0Auto, "DEC", "OverrideValue", OverrideValue),
};
const LogicsPin kHandOutputs[] = {
    LOGICS_PIN(Hand0Auto, "BOOL", "Hand", Hand),
    LOGICS_PIN(Hand0Auto, "BOOL", "Off", Off),
    LOGICS_PIN(Hand0Auto, "BOOL", "Auto", Auto),
    LOGICS_PIN(Hand0Auto, "BOOL", "Overriden", Overriden),
    LOGICS_PIN(Hand0Auto, "DEC", "Value", Value),
};

void freeContext(void* context) { WAllocator_Free(context); }

}  // namespace

// --- ToggleSwitch ---------------------------------------------------------------------------------

LOGICS_PIN_OPS(ToggleSwitch, kToggleInputs, kToggleOutputs)

int Logics_ToggleSwitch_Initialize(LogicBlock* block, void** context) {
  ToggleSwitch* t = LOGICS_NEW_CONTEXT(ToggleSwitch, ToggleSwitch, block);
  if (t == NULL) return -1;
  t->MinTime = 0.1;
  LogicBlock_GetConstant_WLDEC(block, "MinTime", &t->MinTime);
  LogicBlock_GetConstant_BOOL(block, "InvertInput", &t->InvertInput);
  LogicBlock_GetConstant_BOOL(block, "InvertOutput", &t->InvertOutput);
  t->state = storedOutput(block);
  t->Output = t->InvertOutput ? !t->state : t->state;
  *context = t;
  return 0;
}

// A toggle needs the input true in two passes MinTime apart, then its fall.
void Logics_ToggleSwitch_Work(void* context, double now, int32_t tick) {
  ToggleSwitch* t = (ToggleSwitch*)context;
  if (t->Input != NULL) {
    uint8_t x = *(const uint8_t*)t->Input;
    if (t->InvertInput) x = x != 1 ? 1 : 0;
    if (!t->armed && x == 1) {
      if (t->deadline == 0) {
        t->deadline = now + t->MinTime;
      } else if (t->deadline <= now) {
        t->armed = 1;
        t->state = !t->state;
        t->deadline = 0;
        storeOutput(t->block, t->state);
      }
    } else if (!t->armed) {
      t->deadline = 0;
    } else if (x == 0) {
      t->armed = 0;
    }
  }
  t->Output = t->InvertOutput ? !t->state : t->state;
}

void Logics_ToggleSwitch_Dispose(void* context) { freeContext(context); }

// --- OnOff ----------------------------------------------------------------------------------------

LOGICS_PIN_OPS(OnOff, kOnOffInputs, kOnOffOutputs)

int Logics_OnOff_Initialize(LogicBlock* block, void** context) {
  OnOff* o = LOGICS_NEW_CONTEXT(OnOff, OnOff, block);
  if (o == NULL) return -1;
  o->Output = storedOutput(block);
  *context = o;
  return 0;
}

// On wins over Off, both over a Trigger edge.
void Logics_OnOff_Work(void* context, double now, int32_t tick) {
  OnOff* o = (OnOff*)context;
  if (LogicsSlot_IsTrue(o->On)) {
    o->Output = 1;
    storeOutput(o->block, 1);
  } else if (LogicsSlot_IsTrue(o->Off)) {
    o->Output = 0;
    storeOutput(o->block, 0);
  } else if (o->Trigger != NULL) {
    if (*(const uint8_t*)o->Trigger != 1) {
      o->edge = 0;
    } else if (!o->edge) {
      o->edge = 1;
      o->Output = !o->Output;
      storeOutput(o->block, o->Output);
    }
  }
}

void Logics_OnOff_Dispose(void* context) { freeContext(context); }

// --- DecimalSelector ------------------------------------------------------------------------------

LOGICS_PIN_OPS(DecimalSelector, kDecSelInputs, kDecSelOutputs)

int Logics_DecimalSelector_Initialize(LogicBlock* block, void** context) {
  DecimalSelector* s = LOGICS_NEW_CONTEXT(DecimalSelector, DecimalSelector, block);
  if (s == NULL) return -1;
  LogicBlock_GetConstant_WLDEC(block, "Input1", &s->kept1);
  LogicBlock_GetConstant_WLDEC(block, "Input2", &s->kept2);
  *context = s;
  return 0;
}

void Logics_DecimalSelector_Work(void* context, double now, int32_t tick) {
  DecimalSelector* s = (DecimalSelector*)context;
  if (s->Select == NULL) return;
  s->kept1 = LogicsSlot_Dec(s->Input1, s->kept1);
  s->kept2 = LogicsSlot_Dec(s->Input2, s->kept2);
  s->Output = *(const uint8_t*)s->Select != 0 ? s->kept2 : s->kept1;
}

void Logics_DecimalSelector_Dispose(void* context) { freeContext(context); }

// --- StringSelector -------------------------------------------------------------------------------

LOGICS_PIN_OPS(StringSelector, kStrSelInputs, kStrSelOutputs)

void Logics_StringSelector_Dispose(void* context) {
  StringSelector* s = (StringSelector*)context;
  wString_Dispose(&s->Output);
  wString_Dispose(&s->constant1);
  wString_Dispose(&s->constant2);
  freeContext(s);
}

int Logics_StringSelector_Initialize(LogicBlock* block, void** context) {
  StringSelector* s = LOGICS_NEW_CONTEXT(StringSelector, StringSelector, block);
  if (s == NULL) return -1;
  const char* c1 = "";
  const char* c2 = "";
  LogicBlock_GetConstant_STRING(block, "Input1", &c1);
  LogicBlock_GetConstant_STRING(block, "Input2", &c2);
  if (wString_Initialize(&s->Output, 16) != 0 || wString_Initialize(&s->constant1, 16) != 0 ||
      wString_Initialize(&s->constant2, 16) != 0 || wString_Set(&s->constant1, c1) != 0 ||
      wString_Set(&s->constant2, c2) != 0) {
    Logics_StringSelector_Dispose(s);
    return -1;
  }
  *context = s;
  return 0;
}

void Logics_StringSelector_Work(void* context, double now, int32_t tick) {
  StringSelector* s = (StringSelector*)context;
  if (s->Select == NULL) return;
  int second = *(const uint8_t*)s->Select == 1;
  const char* text = LogicsSlot_Text(second ? s->Input2 : s->Input1);
  if (text == NULL) text = second ? s->constant2.text : s->constant1.text;
  LogicsText_Update(&s->Output, text);
}

// --- BinaryAlarm ----------------------------------------------------------------------------------

LOGICS_PIN_OPS(BinaryAlarm, kAlarmInputs, kAlarmOutputs)

int Logics_BinaryAlarm_Initialize(LogicBlock* block, void** context) {
  BinaryAlarm* a = LOGICS_NEW_CONTEXT(BinaryAlarm, BinaryAlarm, block);
  if (a == NULL) return -1;
  LogicBlock_GetConstant_WLDEC(block, "LatchTime", &a->LatchTime);
  LogicBlock_GetConstant_WLDEC(block, "LatchCount", &a->LatchCount);
  *context = a;
  return 0;
}

// Counts rising edges of Input in windows of LatchTime seconds (without end
// at 0) and latches at LatchCount of them, until Reset.
void Logics_BinaryAlarm_Work(void* context, double now, int32_t tick) {
  BinaryAlarm* a = (BinaryAlarm*)context;
  if (LogicsSlot_IsTrue(a->Reset)) {
    a->Status = a->Latch = 0;
    a->LatchTimer = a->LatchCounter = 0;
    a->windowStart = 0;
    return;
  }
  if (a->Input == NULL) return;
  double T = LogicsSlot_Dec(a->LatchTimeIn, a->LatchTime);
  double N = LogicsSlot_Dec(a->LatchCountIn, a->LatchCount);
  if (a->Latch) {
    a->Status = 1;
    a->LatchTimer = T;
    a->LatchCounter = N + 1;
    return;
  }
  if (T > 0 && (a->windowStart == 0 || a->windowStart + T <= now)) {
    a->windowStart = now;
    a->LatchCounter = 0;
    a->LatchTimer = floor(T);
    return;
  }
  uint8_t x = *(const uint8_t*)a->Input;
  if (x != a->previous) {
    if (x == 1) {
      a->LatchCounter += 1;
      if (a->LatchCounter >= N) a->Latch = 1;
    }
    a->previous = x;
  }
  a->Status = a->Latch ? 1 : x;
  a->LatchTimer = T > 0 ? floor(a->windowStart + T - now) : 0;
}

void Logics_BinaryAlarm_Dispose(void* context) { freeContext(context); }

// --- 16Bitstate -----------------------------------------------------------------------------------

int Logics_16Bitstate_GetInputPtr(void* context, const char* type, const char* name, LogicSlot** out) {
  if (context == NULL || type == NULL || name == NULL || strcmp(type, "BOOL") != 0) return 0;
  if (strncmp(name, "Bit", 3) != 0) return 0;
  unsigned n = 0;
  char rest = 0;
  // Digits only: "Bit+3" or "Bit 3" are not pins.
  if (name[3] < '0' || name[3] > '9' || sscanf(name + 3, "%u%c", &n, &rest) != 1 || n < 1 || n > 16) return 0;
  if (out != NULL) *out = &((SixteenBits*)context)->Bit[n - 1];
  return 1;
}

int Logics_16Bitstate_GetOutputPtr(void* context, const char* type, const char* name, void** out) {
  return LogicsPin_Find(kBitsOutputs, LOGICS_PIN_COUNT(kBitsOutputs), context, type, name, out);
}

void Logics_16Bitstate_Dispose(void* context) {
  wString_Dispose(&((SixteenBits*)context)->Output);
  freeContext(context);
}

int Logics_16Bitstate_Initialize(LogicBlock* block, void** context) {
  SixteenBits* s = LOGICS_NEW_CONTEXT(SixteenBits, 16Bitstate, block);
  if (s == NULL) return -1;
  if (wString_Initialize(&s->Output, sizeof kNoBits) != 0 || wString_Set(&s->Output, kNoBits) != 0) {
    Logics_16Bitstate_Dispose(s);
    return -1;
  }
  *context = s;
  return 0;
}

void Logics_16Bitstate_Work(void* context, double now, int32_t tick) {
  SixteenBits* s = (SixteenBits*)context;
  uint16_t value = 0;
  for (int n = 0; n < 16; n++)
    if (LogicsSlot_IsTrue(s->Bit[n])) value |= (uint16_t)(1u << n);
  if (value == s->last) return;
  s->last = value;
  char text[sizeof kNoBits];
  for (int n = 0; n < 16; n++) {
    text[2 * n] = (value >> n) & 1 ? '1' : '0';
    text[2 * n + 1] = n < 15 ? ',' : 0;
  }
  wString_Set(&s->Output, text);
}

// --- Hand0Auto ------------------------------------------------------------------------------------

LOGICS_PIN_OPS(Hand0Auto, kHandInputs, kHandOutputs)

int Logics_Hand0Auto_Initialize(LogicBlock* block, void** context) {
  Hand0Auto* h = LOGICS_NEW_CONTEXT(Hand0Auto, Hand0Auto, block);
  if (h == NULL) return -1;
  *context = h;
  return 0;
}

// Value: 0 hand, 1 off, 2 auto. Overrides first, then the selector inputs,
// then the positions of unconnected selectors.
void Logics_Hand0Auto_Work(void* context, double now, int32_t tick) {
  Hand0Auto* h = (Hand0Auto*)context;
  h->Hand = h->Off = h->Auto = h->Overriden = 0;
  h->Value = 0;
  if (LogicsSlot_IsTrue(h->HandOverride)) {
    h->Hand = h->Overriden = 1;
    return;
  }
  if (LogicsSlot_IsTrue(h->OffOverride)) {
    h->Off = h->Overriden = 1;
    h->Value = 1;
    return;
  }
  if (LogicsSlot_IsTrue(h->AutoOverride)) {
    h->Auto = h->Overriden = 1;
    h->Value = 2;
    return;
  }
  if (h->OverrideValue != NULL) {
    // Truncated in double: no integer conversion of a NaN or a huge value.
    double n = trunc(*(const double*)h->OverrideValue);
    if (n >= 0) {
      if (n == 0)
        h->Hand = 1;
      else if (n == 1)
        h->Off = 1;
      else
        h->Auto = 1;
      h->Overriden = 1;
      h->Value = n;
      return;
    }
  }
  if (LogicsSlot_IsTrue(h->HandInput)) {
    h->Hand = 1;
    return;
  }
  if (LogicsSlot_IsTrue(h->OffInput)) {
    h->Off = 1;
    h->Value = 1;
    return;
  }
  if (LogicsSlot_IsTrue(h->AutoInput)) {
    h->Auto = 1;
    h->Value = 2;
    return;
  }
  if (h->HandInput == NULL) h->Hand = 1;
  if (h->OffInput == NULL) {
    h->Off = 1;
    h->Value = 1;
  }
  if (h->AutoInput == NULL) {
    h->Auto = 1;
    h->Value = 2;
  }
  if (!h->Hand && !h->Off) {
    h->Auto = 1;
    h->Value = 2;
  }
}

void Logics_Hand0Auto_Dispose(void* context) { freeContext(context); }
