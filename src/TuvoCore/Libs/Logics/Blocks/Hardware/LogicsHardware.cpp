// The I/O board's inputs and outputs as blocks: DigitalInput, AnalogInput
// (with the sensor-type conversions), DigitalOutput, AnalogOutput, RGB (the
// front's colour LEDs) and InternalDigtalOutput (the switched 5 V output).
// Each block finds its I/O on the board object g_Hardware, owns it while the
// application runs (an owned output follows the block, not its point) and
// releases it at disposal. Without a board they report Error (RGB stays
// silent) and search again on every pass.
//
// The board object can go (its service stopped) while a block holds an I/O:
// a block only uses its I/O while it is still on the same board's list.
#include <cmath>

#include "Hardware/Hardware.h"
#include "Hardware/SensorCurve.h"
#include "Logics/Blocks/LogicsBlockKit.h"
#include "hex/hex.h"
#include "portability/portability.h"

// SensorType to the measurement type written into the analog input's settings.
const uint8_t Logics_AIN_STYPE_TO_MTYPE[LOGICS_AIN_STYPES] = {0, 1, 2, 1, 1, 0, 0, 1, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

namespace {

void freeContext(void* context) { WAllocator_Free(context); }

// What every block keeps of its I/O.
struct HeldIO {
  Hardware* board;
  Peripheral* io;
  void* settings;
};

struct DigitalIn {
  LogicBlock* block;
  uint8_t Output;
  uint8_t Overriden;
  uint8_t Error;
  uint32_t Channel;
  HeldIO held;
};
const LogicsPin kDigitalInputOutputs[] = {
    LOGICS_PIN(DigitalIn, "BOOL", "Output", Output),
    LOGICS_PIN(DigitalIn, "BOOL", "Overriden", Overriden),
    LOGICS_PIN(DigitalIn, "BOOL", "Error", Error),
};

struct AnalogIn {
  LogicBlock* block;
  double Output;
  double Raw;
  uint8_t Overriden;
  uint8_t Error;
  uint32_t Channel;
  uint32_t SensorType;
  HeldIO held;
};
const LogicsPin kAnalogInputOutputs[] = {
    LOGICS_PIN(AnalogIn, "DEC", "Output", Output),
    LOGICS_PIN(AnalogIn, "DEC", "Raw", Raw),
    LOGICS_PIN(AnalogIn, "BOOL", "Overriden", Overriden),
    LOGICS_PIN(AnalogIn, "BOOL", "Error", Error),
};

// DigitalOutput, AnalogOutput and InternalDigtalOutput.
struct Out {
  LogicBlock* block;
  LogicSlot Input;
  uint8_t FeedbackBool;
  double FeedbackDec;
  uint8_t Overriden;
  uint8_t Error;
  uint32_t Channel;
  HeldIO held;
};
const LogicsPin kDigitalOutInputs[] = {LOGICS_PIN(Out, "BOOL", "Input", Input)};
const LogicsPin kDigitalOutOutputs[] = {
    LOGICS_PIN(Out, "BOOL", "Feedback", FeedbackBool),
    LOGICS_PIN(Out, "BOOL", "Overriden", Overriden),
    LOGICS_PIN(Out, "BOOL", "Error", Error),
};
const LogicsPin kAnalogOutInputs[] = {LOGICS_PIN(Out, "DEC", "Input", Input)};
const LogicsPin kAnalogOutOutputs[] = {
    LOGICS_PIN(Out, "DEC", "Feedback", FeedbackDec),
    LOGICS_PIN(Out, "BOOL", "Overriden", Overriden),
    LOGICS_PIN(Out, "BOOL", "Error", Error),
};

#define RGB_LEDS 4

struct RGB {
  LogicBlock* block;
  LogicSlot Activate;
  LogicSlot EffectIn;
  LogicSlot SpeedIn;
  LogicSlot BrightnessIn;
  LogicSlot ColorIn[RGB_LEDS];
  uint32_t Channel;
  uint32_t Effect;
  double Speed;
  double Brightness;
  wString Color[RGB_LEDS];
  HeldIO held;
};
const LogicsPin kRgbInputs[] = {
    LOGICS_PIN(RGB, "BOOL", "Activate", Activate),          LOGICS_PIN(RGB, "DEC", "Effect", EffectIn),
    LOGICS_PIN(RGB, "DEC", "Speed", SpeedIn),               LOGICS_PIN(RGB, "DEC", "Brightness", BrightnessIn),
    LOGICS_PIN(RGB, "STRING", "Color_LED1", ColorIn[0]),   LOGICS_PIN(RGB, "STRING", "Color_LED2", ColorIn[1]),
    LOGICS_PIN(RGB, "STRING", "Color_LED3", ColorIn[2]),   LOGICS_PIN(RGB, "STRING", "Color_LED4", ColorIn[3]),
};

// 1 while the held I/O is still on the current board's list (no pointer to a
// freed I/O is followed).
int stillHeld(HeldIO* h) {
  if (h->io == NULL) return 0;
  if (g_Hardware != NULL && g_Hardware == h->board)
    for (LinkedListNode* n = g_Hardware->peripherals.first; n != NULL; n = n->next)
      if (n->item == h->io) return 1;
  h->io = NULL;  // its board went: nothing to release
  h->settings = NULL;
  h->board = NULL;
  return 0;
}

// Owns a found I/O: 0 held, -1 none found, -2 another owner holds it.
int take(HeldIO* h, Peripheral* found, void* owner) {
  if (found == NULL) return -1;
  void* settings = NULL;
  int rc = Peripheral_TakeOwnership(found, &settings, owner);
  if (rc < 0) return -2;
  h->board = g_Hardware;
  h->io = found;
  if (rc == 0) h->settings = settings;
  return 0;
}

void release(HeldIO* h, void* owner) {
  if (stillHeld(h)) Peripheral_ReleaseOwnership(h->io, &h->settings, owner);
  h->io = NULL;
}

// Channel's low byte is the I/O's id within its type.
int takeByChannel(HeldIO* h, uint8_t type, uint32_t channel, uint8_t direction, void* owner) {
  return take(h, Hardware_SearchPeripheral(g_Hardware, type, (uint8_t)(channel & 0xFF), direction), owner);
}

uint32_t unsignedOf(double v) { return v >= 0 && v < 4294967296.0 ? (uint32_t)v : 0; }

}  // namespace

// --- DigitalInput ---------------------------------------------------------------------------------

int Logics_DigitalInput_GetInputPtr(void* context, const char* type, const char* name, LogicSlot** out) { return 0; }
int Logics_DigitalInput_GetOutputPtr(void* context, const char* type, const char* name, void** out) {
  return LogicsPin_Find(kDigitalInputOutputs, LOGICS_PIN_COUNT(kDigitalInputOutputs), context, type, name, out);
}

int Logics_DigitalInput_Initialize(LogicBlock* block, void** context) {
  DigitalIn* d = LOGICS_NEW_CONTEXT(DigitalIn, DigitalInput, block);
  if (d == NULL) return -1;
  LogicBlock_GetConstant_ENUM(block, "Channel", &d->Channel);
  *context = d;
  return 0;
}

void Logics_DigitalInput_Work(void* context, double now, int32_t tick) {
  DigitalIn* d = (DigitalIn*)context;
  d->Overriden = 0;
  stillHeld(&d->held);
  if (g_Hardware == NULL) {
    d->Output = 0;
    d->Error = 1;
    return;
  }
  if (d->held.io == NULL) {
    int rc = takeByChannel(&d->held, PERIPHERAL_TYPE_DIGITAL_INPUT, d->Channel, PERIPHERAL_DIRECTION_MRSW, d);
    if (rc != 0) {
      if (rc == -1) d->Output = 0;
      d->Error = 1;
      return;
    }
  }
  const ComValue* v = &d->held.io->remoteValue;
  if (v->type == ComValue_Type_BOOL) {
    d->Output = v->payload.b == 1 ? 1 : 0;
    d->Error = 0;
  } else {
    d->Output = 0;
    d->Error = 1;
  }
}

void Logics_DigitalInput_Dispose(void* context) {
  DigitalIn* d = (DigitalIn*)context;
  release(&d->held, d);
  freeContext(d);
}

// --- AnalogInput ----------------------------------------------------------------------------------

int Logics_AnalogInput_GetInputPtr(void* context, const char* type, const char* name, LogicSlot** out) { return 0; }
int Logics_AnalogInput_GetOutputPtr(void* context, const char* type, const char* name, void** out) {
  return LogicsPin_Find(kAnalogInputOutputs, LOGICS_PIN_COUNT(kAnalogInputOutputs), context, type, name, out);
}

int Logics_AnalogInput_Initialize(LogicBlock* block, void** context) {
  AnalogIn* a = LOGICS_NEW_CONTEXT(AnalogIn, AnalogInput, block);
  if (a == NULL) return -1;
  LogicBlock_GetConstant_ENUM(block, "Channel", &a->Channel);
  LogicBlock_GetConstant_ENUM(block, "SensorType", &a->SensorType);
  if (a->SensorType >= LOGICS_AIN_STYPES) a->SensorType = 0;
  *context = a;
  return 0;
}

// Output from Raw by sensor type; curves and scalings in single precision,
// as the board's own figures are.
static double convert(uint32_t sensorType, double raw) {
  const char* curveName = sensorType == 3 ? "PT1000" : sensorType == 7 ? "NI1000LG" : NULL;
  if (curveName != NULL) {
    SensorCurve* curve = SensorCurve_GetByName(curveName);
    return curve != NULL ? (double)SensorCurve_Lookup(curve, (float)raw) : (double)(float)raw;
  }
  if (sensorType == 5) return (double)((float)raw * 50.0f / 10.0f + 0.0f);
  if (sensorType == 6) return (double)((float)raw * 100.0f / 10.0f + 0.0f);
  return raw;
}

void Logics_AnalogInput_Work(void* context, double now, int32_t tick) {
  AnalogIn* a = (AnalogIn*)context;
  a->Overriden = 0;
  stillHeld(&a->held);
  if (g_Hardware == NULL) {
    a->Output = a->Raw = 0;
    a->Error = 1;
    return;
  }
  if (a->held.io == NULL) {
    int rc = takeByChannel(&a->held, PERIPHERAL_TYPE_ANALOG_INPUT, a->Channel, PERIPHERAL_DIRECTION_MRSW, a);
    if (rc != 0) {
      if (rc == -1) a->Output = a->Raw = 0;
      a->Error = 1;
      return;
    }
    if (a->held.settings == NULL) {
      a->Output = a->Raw = 0;
      a->Error = 1;
      return;
    }
  }
  Peripheral* io = a->held.io;
  Peripheral_AnalogInput* settings = (Peripheral_AnalogInput*)a->held.settings;
  uint8_t measurement = Logics_AIN_STYPE_TO_MTYPE[a->SensorType];
  if (settings != NULL && settings->measurement != measurement) {
    // Once per change of SensorType against the I/O's stored setting: the
    // board gets the new measurement with its next settings exchange.
    settings->measurement = measurement;
    io->saveTime = SystemTimeMS(NULL);
    Peripheral_Save(io);
    io->syncState = PERIPHERAL_SYNC_NEEDED;
  }
  if (ComValue_IsNumber(&io->remoteValue)) {
    a->Raw = ComValue_ToDouble(&io->remoteValue);
    a->Output = convert(a->SensorType, a->Raw);
    a->Error = 0;
  } else {
    a->Output = a->Raw = 0;
    a->Error = 1;
  }
}

void Logics_AnalogInput_Dispose(void* context) {
  AnalogIn* a = (AnalogIn*)context;
  release(&a->held, a);
  freeContext(a);
}

// --- DigitalOutput, AnalogOutput, InternalDigtalOutput --------------------------------------------

static Out* newOut(LogicBlock* block, LogicBlock_GetInputFn in, LogicBlock_GetOutputFn out, LogicBlock_WorkFn work,
                   LogicBlock_DisposeFn dispose, uint32_t channel) {
  Out* o = LogicsBlock_NewContext<Out>(block, in, out, work, dispose);
  if (o == NULL) return NULL;
  o->Channel = channel;
  LogicBlock_GetConstant_ENUM(block, "Channel", &o->Channel);
  return o;
}

static void disposeOut(void* context) {
  Out* o = (Out*)context;
  release(&o->held, o);
  freeContext(o);
}

// Sends the wanted value and reads the reported one back as Feedback.
static void driveOut(Out* o, const ComValue* wanted, int analog) {
  Peripheral* io = o->held.io;
  Peripheral_SetValue(io, wanted);
  const ComValue* v = &io->remoteValue;
  if (!analog && v->type == ComValue_Type_BOOL) {
    o->FeedbackBool = v->payload.b == 1 ? 1 : 0;
    o->Error = 0;
  } else if (analog && v->type == ComValue_Type_FLOAT) {
    o->FeedbackDec = (double)v->payload.f;
    o->Error = 0;
  } else {
    o->FeedbackBool = 0;
    o->FeedbackDec = 0;
    o->Error = 1;
  }
}

int Logics_DigitalOutput_GetInputPtr(void* context, const char* type, const char* name, LogicSlot** out) {
  return LogicsPin_Find(kDigitalOutInputs, 1, context, type, name, (void**)out);
}
int Logics_DigitalOutput_GetOutputPtr(void* context, const char* type, const char* name, void** out) {
  return LogicsPin_Find(kDigitalOutOutputs, LOGICS_PIN_COUNT(kDigitalOutOutputs), context, type, name, out);
}
int Logics_DigitalOutput_Initialize(LogicBlock* block, void** context) {
  Out* o = newOut(block, Logics_DigitalOutput_GetInputPtr, Logics_DigitalOutput_GetOutputPtr, Logics_DigitalOutput_Work,
                  Logics_DigitalOutput_Dispose, 0);
  if (o == NULL) return -1;
  *context = o;
  return 0;
}
void Logics_DigitalOutput_Work(void* context, double now, int32_t tick) {
  Out* o = (Out*)context;
  o->Overriden = 0;
  stillHeld(&o->held);
  if (g_Hardware == NULL) {
    o->Error = 1;
    return;
  }
  if (o->held.io == NULL &&
      takeByChannel(&o->held, PERIPHERAL_TYPE_DIGITAL_OUTPUT, o->Channel, PERIPHERAL_DIRECTION_MWSR, o) != 0) {
    o->FeedbackBool = 0;
    o->Error = 1;
    return;
  }
  ComValue wanted;
  ComValue_Clear(&wanted);
  ComValue_SetBool(&wanted, LogicsSlot_Byte(o->Input, 0) == 1);
  driveOut(o, &wanted, 0);
}
void Logics_DigitalOutput_Dispose(void* context) { disposeOut(context); }

int Logics_AnalogOutput_GetInputPtr(void* context, const char* type, const char* name, LogicSlot** out) {
  return LogicsPin_Find(kAnalogOutInputs, 1, context, type, name, (void**)out);
}
int Logics_AnalogOutput_GetOutputPtr(void* context, const char* type, const char* name, void** out) {
  return LogicsPin_Find(kAnalogOutOutputs, LOGICS_PIN_COUNT(kAnalogOutOutputs), context, type, name, out);
}
int Logics_AnalogOutput_Initialize(LogicBlock* block, void** context) {
  Out* o = newOut(block, Logics_AnalogOutput_GetInputPtr, Logics_AnalogOutput_GetOutputPtr, Logics_AnalogOutput_Work,
                  Logics_AnalogOutput_Dispose, 0);
  if (o == NULL) return -1;
  *context = o;
  return 0;
}
void Logics_AnalogOutput_Work(void* context, double now, int32_t tick) {
  Out* o = (Out*)context;
  o->Overriden = 0;
  stillHeld(&o->held);
  if (g_Hardware == NULL) {
    o->Error = 1;
    return;
  }
  if (o->held.io == NULL &&
      takeByChannel(&o->held, PERIPHERAL_TYPE_ANALOG_OUTPUT, o->Channel, PERIPHERAL_DIRECTION_MWSR, o) != 0) {
    o->FeedbackDec = 0;
    o->Error = 1;
    return;
  }
  ComValue wanted;
  ComValue_Clear(&wanted);
  ComValue_SetFloat(&wanted, (float)LogicsSlot_Dec(o->Input, 0), 1);
  driveOut(o, &wanted, 1);
}
void Logics_AnalogOutput_Dispose(void* context) { disposeOut(context); }

#define LOGICS_A5V_NAME "INT/A5V_OUT_ENABLE"

int Logics_InternalDigtalOutput_GetInputPtr(void* context, const char* type, const char* name, LogicSlot** out) {
  return LogicsPin_Find(kDigitalOutInputs, 1, context, type, name, (void**)out);
}
int Logics_InternalDigtalOutput_GetOutputPtr(void* context, const char* type, const char* name, void** out) {
  return LogicsPin_Find(kDigitalOutOutputs, LOGICS_PIN_COUNT(kDigitalOutOutputs), context, type, name, out);
}
int Logics_InternalDigtalOutput_Initialize(LogicBlock* block, void** context) {
  Out* o = newOut(block, Logics_InternalDigtalOutput_GetInputPtr, Logics_InternalDigtalOutput_GetOutputPtr,
                  Logics_InternalDigtalOutput_Work, Logics_InternalDigtalOutput_Dispose, 1);
  if (o == NULL) return -1;
  *context = o;
  return 0;
}
void Logics_InternalDigtalOutput_Work(void* context, double now, int32_t tick) {
  Out* o = (Out*)context;
  o->Overriden = 0;
  stillHeld(&o->held);
  if (g_Hardware == NULL) {
    o->FeedbackBool = 0;
    o->Error = 1;
    return;
  }
  if (o->held.io == NULL) {
    int rc = o->Channel == 1 ? take(&o->held, Hardware_SearchPeripheralByName(g_Hardware, LOGICS_A5V_NAME), o) : -1;
    if (rc == -2) return;  // another owner: nothing changes on this pass
    if (rc != 0) {
      o->FeedbackBool = 0;
      o->Error = 1;
      return;
    }
  }
  ComValue wanted;
  ComValue_Clear(&wanted);
  ComValue_SetBool(&wanted, LogicsSlot_Byte(o->Input, 0) == 1);
  driveOut(o, &wanted, 0);
}
void Logics_InternalDigtalOutput_Dispose(void* context) { disposeOut(context); }

// --- RGB ------------------------------------------------------------------------------------------

int Logics_RGB_GetInputPtr(void* context, const char* type, const char* name, LogicSlot** out) {
  return LogicsPin_Find(kRgbInputs, LOGICS_PIN_COUNT(kRgbInputs), context, type, name, (void**)out);
}
int Logics_RGB_GetOutputPtr(void* context, const char* type, const char* name, void** out) { return 0; }

int Logics_RGB_Initialize(LogicBlock* block, void** context) {
  RGB* r = LOGICS_NEW_CONTEXT(RGB, RGB, block);
  if (r == NULL) return -1;
  r->Effect = 1;
  r->Speed = 1.0;
  r->Brightness = 100.0;
  LogicBlock_GetConstant_ENUM(block, "Channel", &r->Channel);
  LogicBlock_GetConstant_ENUM(block, "Effect", &r->Effect);
  LogicBlock_GetConstant_WLDEC(block, "Speed", &r->Speed);
  LogicBlock_GetConstant_WLDEC(block, "Brightness", &r->Brightness);
  for (int i = 0; i < RGB_LEDS; i++) {
    char key[16];
    snprintf(key, sizeof key, "Color_LED%d", i + 1);
    const char* text = "";
    LogicBlock_GetConstant_STRING(block, key, &text);
    if (wString_Initialize(&r->Color[i], 8) != 0 || wString_Set(&r->Color[i], text) != 0) {
      Logics_RGB_Dispose(r);
      return -1;
    }
  }
  *context = r;
  return 0;
}

// "#RRGGBB" (at least 7 characters) from the input text when connected, else
// the constant; anything else is black. Always 3.
int Logics_RGB_SetColor(uint8_t out[3], const wString* input, const wString* constant) {
  out[0] = out[1] = out[2] = 0;
  const wString* source = input != NULL ? input : constant;
  const char* text = source != NULL && source->text != NULL ? source->text : "";
  if (strlen(text) >= 7 && text[0] == '#') {
    for (int i = 0; i < 3; i++) {
      int hi = hex_digit(text[1 + 2 * i]), lo = hex_digit(text[2 + 2 * i]);
      if (hi < 0 || lo < 0) break;  // pairs after a bad digit stay 0
      out[i] = (uint8_t)(hi * 16 + lo);
    }
  }
  return 3;
}

// A value that is not a number counts as the lower end.
static double clampTo(double v, double hi) {
  if (!(v > 0)) return 0;
  return v > hi ? hi : v;
}

void Logics_RGB_Work(void* context, double now, int32_t tick) {
  RGB* r = (RGB*)context;
  stillHeld(&r->held);
  if (g_Hardware == NULL) return;
  if (r->held.io == NULL) {
    const char* name = r->Channel == 0 ? "INT/Logo" : r->Channel == 1 ? "INT/Knob" : NULL;
    if (name == NULL || take(&r->held, Hardware_SearchPeripheralByName(g_Hardware, name), r) != 0) return;
  }
  int active = r->Activate == NULL || *(const uint8_t*)r->Activate != 0;
  if (r->EffectIn != NULL) r->Effect = unsignedOf(*(const double*)r->EffectIn);
  if (r->SpeedIn != NULL) r->Speed = *(const double*)r->SpeedIn;
  r->Speed = clampTo(r->Speed, 60);
  if (r->BrightnessIn != NULL) r->Brightness = *(const double*)r->BrightnessIn;
  r->Brightness = clampTo(r->Brightness, 100);
  uint8_t bytes[16] = {0};
  if (active) {
    bytes[0] = (uint8_t)(r->Effect & 0xFF);
    uint16_t ms = (uint16_t)(r->Speed * 1000);
    bytes[1] = (uint8_t)(ms >> 8);
    bytes[2] = (uint8_t)(ms & 0xFF);
    bytes[3] = (uint8_t)(r->Brightness / 100 * 255);
    for (int i = 0; i < RGB_LEDS; i++) {
      const wString* in = r->ColorIn[i] != NULL ? (const wString*)r->ColorIn[i] : NULL;
      Logics_RGB_SetColor(&bytes[4 + 3 * i], in, &r->Color[i]);
    }
  }
  ComValue v;
  ComValue_Clear(&v);
  ComValue_SetBuffer(&v, bytes, sizeof bytes);
  Peripheral_SetValue(r->held.io, &v);
}

void Logics_RGB_Dispose(void* context) {
  RGB* r = (RGB*)context;
  release(&r->held, r);
  for (wString& c : r->Color) wString_Dispose(&c);
  freeContext(r);
}
