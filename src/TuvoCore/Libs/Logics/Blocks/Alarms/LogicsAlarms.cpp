// Alarm blocks: Alarm (a dynamic alarm of the alarm store under the block's
// uuid, driven from its inputs), AnalogAlarm (a shifted reference with
// hysteresis and an activation delay) and MoldRisk (a risk rate integrated into
// a cumulative value with a trigger flag). All run on every pass.
#include <cmath>
#include <cstdio>

#include "Alarms/Alarms.h"
#include "Logics/Blocks/LogicsBlockKit.h"

namespace {

void freeContext(void* context) { WAllocator_Free(context); }

// --- Alarm ------------------------------------------------------------------------------------------

struct Alarm {
  LogicBlock* block;
  LogicSlot State;
  LogicSlot Sign;
  LogicSlot Block;
  LogicSlot DelayIn;
  uint8_t Active;
  uint8_t Signed;
  uint8_t Blocked;
  double Counter;
  double Delay;
  wString Title;
  wString Description;
  double DelayConstant;
  uint8_t lastSign;
  uint8_t lastBlock;
};

const LogicsPin kAlarmInputs[] = {
    LOGICS_PIN(Alarm, "BOOL", "State", State),
    LOGICS_PIN(Alarm, "BOOL", "Sign", Sign),
    LOGICS_PIN(Alarm, "BOOL", "Block", Block),
    LOGICS_PIN(Alarm, "DEC", "Delay", DelayIn),
};
const LogicsPin kAlarmOutputs[] = {
    LOGICS_PIN(Alarm, "BOOL", "Active", Active),   LOGICS_PIN(Alarm, "BOOL", "Signed", Signed),
    LOGICS_PIN(Alarm, "BOOL", "Blocked", Blocked), LOGICS_PIN(Alarm, "DEC", "Counter", Counter),
    LOGICS_PIN(Alarm, "DEC", "Delay", Delay),
};

// An alarm delay in ms as the store takes it: cut to a whole number within 32 bits.
uint32_t DelayMs(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  return (uint32_t)v;
}

// --- AnalogAlarm -----------------------------------------------------------------------------------

struct AnalogAlarm {
  LogicBlock* block;
  LogicSlot Input;
  LogicSlot ReferenceIn;
  LogicSlot ReferenceShiftIn;
  LogicSlot DifferentialIn;
  LogicSlot DelayTimeIn;
  LogicSlot Disable;
  uint8_t Status;
  double TimeToAlarm;
  uint32_t Type;
  double Reference;
  double ReferenceShift;
  double Differential;
  double DelayTime;
  double delayStart;
};

const LogicsPin kAnalogInputs[] = {
    LOGICS_PIN(AnalogAlarm, "DEC", "Input", Input),
    LOGICS_PIN(AnalogAlarm, "DEC", "Reference", ReferenceIn),
    LOGICS_PIN(AnalogAlarm, "DEC", "ReferenceShift", ReferenceShiftIn),
    LOGICS_PIN(AnalogAlarm, "DEC", "Differential", DifferentialIn),
    LOGICS_PIN(AnalogAlarm, "DEC", "DelayTime", DelayTimeIn),
    LOGICS_PIN(AnalogAlarm, "BOOL", "Disable", Disable),
};
const LogicsPin kAnalogOutputs[] = {
    LOGICS_PIN(AnalogAlarm, "BOOL", "Status", Status),
    LOGICS_PIN(AnalogAlarm, "DEC", "TimeToAlarm", TimeToAlarm),
};

// --- MoldRisk ------------------------------------------------------------------------------------

struct MoldRisk {
  LogicBlock* block;
  LogicSlot Temperature;
  LogicSlot Humidity;
  LogicSlot SpeedIn;
  LogicSlot TrigThresholdIn;
  LogicSlot TrigHysteresisIn;
  LogicSlot TempThresholdIn;
  LogicSlot HumidThresholdIn;
  LogicSlot Reset;
  uint8_t Trigger;
  double Risk;
  double Cumulative;
  double Speed;
  double TrigThreshold;
  double TrigHysteresis;
  double TempThreshold;
  double HumidThreshold;
  double accumulator;
  double last;  // seconds, 0 none
};

const LogicsPin kMoldInputs[] = {
    LOGICS_PIN(MoldRisk, "DEC", "Temperature", Temperature),
    LOGICS_PIN(MoldRisk, "DEC", "Humidity", Humidity),
    LOGICS_PIN(MoldRisk, "DEC", "Speed", SpeedIn),
    LOGICS_PIN(MoldRisk, "DEC", "TrigThreshold", TrigThresholdIn),
    LOGICS_PIN(MoldRisk, "DEC", "TrigHysteresis", TrigHysteresisIn),
    LOGICS_PIN(MoldRisk, "DEC", "TempThreshold", TempThresholdIn),
    LOGICS_PIN(MoldRisk, "DEC", "HumidThreshold", HumidThresholdIn),
    LOGICS_PIN(MoldRisk, "BOOL", "Reset", Reset),
};
const LogicsPin kMoldOutputs[] = {
    LOGICS_PIN(MoldRisk, "DEC", "Risk", Risk),
    LOGICS_PIN(MoldRisk, "DEC", "Cumulative", Cumulative),
};

}  // namespace

// --- Alarm ------------------------------------------------------------------------------------------

LOGICS_PIN_OPS(Alarm, kAlarmInputs, kAlarmOutputs)

int Logics_Alarm_Initialize(LogicBlock* block, void** context) {
  Alarm* a = LOGICS_NEW_CONTEXT(Alarm, Alarm, block);
  if (a == NULL) return -1;
  block->divider = 0;
  const char* title = "";
  const char* description = "";
  LogicBlock_GetConstant_STRING(block, "Title", &title);
  LogicBlock_GetConstant_STRING(block, "Description", &description);
  LogicBlock_GetConstant_WLDEC(block, "Delay", &a->DelayConstant);
  if (wString_Initialize(&a->Title, 32) != 0 || wString_Initialize(&a->Description, 32) != 0 ||
      wString_Set(&a->Title, title != NULL ? title : "") != 0 ||
      wString_Set(&a->Description, description != NULL ? description : "") != 0) {
    Logics_Alarm_Dispose(a);
    return -1;
  }
  json_t* definition = json_pack("{s:s,s:b,s:s,s:s,s:I}", "id", block->id_uuid.text, "dynamic", 1, "title",
                                 a->Title.text, "description", a->Description.text, "delay",
                                 (json_int_t)DelayMs(a->DelayConstant));
  if (definition != NULL) Alarms_CreateDefinition(definition);
  json_decref(definition);
  *context = a;
  return 0;
}

void Logics_Alarm_Work(void* context, double now, int32_t tick) {
  (void)tick;
  Alarm* a = (Alarm*)context;
  const char* id = a->block->id_uuid.text;
  if (a->DelayIn != NULL) Alarms_SetDelay(id, DelayMs(LogicsSlot_Dec(a->DelayIn, 0)));
  if (a->State != NULL) Alarms_SetState(id, LogicsSlot_Byte(a->State, 0) == 1);
  if (a->Sign != NULL) {
    uint8_t sign = LogicsSlot_Byte(a->Sign, 0) == 1;
    if (sign != a->lastSign) {
      a->lastSign = sign;
      if (sign)
        Alarms_Sign(id);
      else
        Alarms_Unsign(id);
    }
  }
  if (a->Block != NULL) {
    uint8_t blocked = LogicsSlot_Byte(a->Block, 0) == 1;
    if (blocked != a->lastBlock) {
      a->lastBlock = blocked;
      if (blocked)
        Alarms_Block(id);
      else
        Alarms_Unblock(id);
    }
  }
  uint8_t alarming = 0, isSigned = 0, blocked = 0;
  int32_t counter = 0;
  if (Alarms_GetStatus(id, &alarming, &isSigned, &blocked, &counter) != 0) alarming = isSigned = blocked = 0, counter = 0;
  a->Active = alarming;
  a->Signed = isSigned;
  a->Blocked = blocked;
  a->Counter = (double)counter;
  uint64_t remaining = 0;
  if (Alarms_GetRemainingDelay(id, (uint64_t)(now * 1000.0), &remaining) != 0) remaining = 0;
  a->Delay = (double)remaining;
}

void Logics_Alarm_Dispose(void* context) {
  Alarm* a = (Alarm*)context;
  if (a == NULL) return;
  Alarms_RemoveDefinition(a->block->id_uuid.text);
  wString_Dispose(&a->Title);
  wString_Dispose(&a->Description);
  freeContext(a);
}

// --- AnalogAlarm -----------------------------------------------------------------------------------

LOGICS_PIN_OPS(AnalogAlarm, kAnalogInputs, kAnalogOutputs)

int Logics_AnalogAlarm_Initialize(LogicBlock* block, void** context) {
  AnalogAlarm* a = LOGICS_NEW_CONTEXT(AnalogAlarm, AnalogAlarm, block);
  if (a == NULL) return -1;
  block->divider = 0;
  LogicBlock_GetConstant_ENUM(block, "Type", &a->Type);
  LogicBlock_GetConstant_WLDEC(block, "Reference", &a->Reference);
  LogicBlock_GetConstant_WLDEC(block, "ReferenceShift", &a->ReferenceShift);
  LogicBlock_GetConstant_WLDEC(block, "Differential", &a->Differential);
  LogicBlock_GetConstant_WLDEC(block, "DelayTime", &a->DelayTime);
  *context = a;
  return 0;
}

void Logics_AnalogAlarm_Work(void* context, double now, int32_t tick) {
  (void)tick;
  AnalogAlarm* a = (AnalogAlarm*)context;
  if (a->Input == NULL) return;
  if (LogicsSlot_IsTrue(a->Disable)) {
    a->Status = 0;
    a->TimeToAlarm = 0;
    a->delayStart = 0;
    return;
  }
  a->Reference = LogicsSlot_Dec(a->ReferenceIn, a->Reference);
  a->ReferenceShift = LogicsSlot_Dec(a->ReferenceShiftIn, a->ReferenceShift);
  a->Differential = LogicsSlot_Dec(a->DifferentialIn, a->Differential);
  a->DelayTime = LogicsSlot_Dec(a->DelayTimeIn, a->DelayTime);
  double x = LogicsSlot_Dec(a->Input, 0), r = a->Reference + a->ReferenceShift, d = a->Differential;
  if (a->Status) {
    int holds = (a->Type == 0 && x > r - d) || (a->Type == 1 && x < r + d);
    if (!holds) {
      a->Status = 0;
      a->TimeToAlarm = 0;
      a->delayStart = 0;
    }
    return;
  }
  int condition = (a->Type == 0 && x >= r) || (a->Type == 1 && x <= r);
  if (!condition) {
    a->TimeToAlarm = 0;
    a->delayStart = 0;
  } else if (a->delayStart == 0) {
    a->delayStart = now;
    a->TimeToAlarm = a->DelayTime;
  } else if (a->delayStart + a->DelayTime <= now) {
    a->Status = 1;
    a->TimeToAlarm = 0;
  } else {
    a->TimeToAlarm = a->delayStart + a->DelayTime - now;
  }
}

void Logics_AnalogAlarm_Dispose(void* context) { freeContext(context); }

// --- MoldRisk ------------------------------------------------------------------------------------

int Logics_MoldRisk_GetInputPtr(void* context, const char* type, const char* name, LogicSlot** out) {
  return LogicsPin_Find(kMoldInputs, LOGICS_PIN_COUNT(kMoldInputs), context, type, name, (void**)out);
}

// The trigger flag answers every BOOL name.
int Logics_MoldRisk_GetOutputPtr(void* context, const char* type, const char* name, void** out) {
  if (context != NULL && type != NULL && name != NULL && strcmp(type, "BOOL") == 0) {
    if (out != NULL) *out = &((MoldRisk*)context)->Trigger;
    return 1;
  }
  return LogicsPin_Find(kMoldOutputs, LOGICS_PIN_COUNT(kMoldOutputs), context, type, name, out);
}

// No risk model is defined for this block: the rate is 0.0 for every input.
double Logics_MoldRisk_CalculateRisk(void) { return 0.0; }

int Logics_MoldRisk_Initialize(LogicBlock* block, void** context) {
  MoldRisk* m = LOGICS_NEW_CONTEXT(MoldRisk, MoldRisk, block);
  if (m == NULL) return -1;
  block->divider = 0;
  m->Speed = 1.0;
  m->TempThreshold = 20.0;
  m->HumidThreshold = 60.0;
  LogicBlock_GetConstant_WLDEC(block, "Speed", &m->Speed);
  LogicBlock_GetConstant_WLDEC(block, "TrigThreshold", &m->TrigThreshold);
  LogicBlock_GetConstant_WLDEC(block, "TrigHysteresis", &m->TrigHysteresis);
  LogicBlock_GetConstant_WLDEC(block, "TempThreshold", &m->TempThreshold);
  LogicBlock_GetConstant_WLDEC(block, "HumidThreshold", &m->HumidThreshold);
  *context = m;
  return 0;
}

void Logics_MoldRisk_Work(void* context, double now, int32_t tick) {
  (void)tick;
  MoldRisk* m = (MoldRisk*)context;
  if (m->Temperature == NULL || m->Humidity == NULL || LogicsSlot_IsTrue(m->Reset)) {
    m->Trigger = 0;
    m->Risk = 0;
    m->Cumulative = 0;
    m->last = 0;
    return;
  }
  if (m->last == 0) {
    m->last = now;
    return;
  }
  m->Speed = LogicsSlot_Dec(m->SpeedIn, m->Speed);
  m->TrigThreshold = LogicsSlot_Dec(m->TrigThresholdIn, m->TrigThreshold);
  m->TrigHysteresis = LogicsSlot_Dec(m->TrigHysteresisIn, m->TrigHysteresis);
  m->TempThreshold = LogicsSlot_Dec(m->TempThresholdIn, m->TempThreshold);
  m->HumidThreshold = LogicsSlot_Dec(m->HumidThresholdIn, m->HumidThreshold);
  m->Risk = 0;
  m->accumulator = Logics_MoldRisk_CalculateRisk() * ((now - m->last) / 1000.0) * m->Speed + m->accumulator;
  if (m->accumulator > m->TrigThreshold)
    m->Trigger = 1;
  else if (m->accumulator < m->TrigThreshold - m->TrigHysteresis && m->Trigger)
    m->Trigger = 0;
  m->last = now;
  m->Cumulative = m->accumulator;
}

void Logics_MoldRisk_Dispose(void* context) { freeContext(context); }
