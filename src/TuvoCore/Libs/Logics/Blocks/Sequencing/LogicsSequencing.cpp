// Light levels and equipment stages: Dimmer (push buttons and set commands,
// ramps at a set speed), BinarySequencer (a demand in percent as a bit
// combination of up to four weighted stages) and Sequencer (up to six stages
// with their own thresholds, minimum times and delays between switches).
// Nothing is stored: after a load they start from their defaults.
#include <cmath>
#include <cstdio>

#include "Logics/Blocks/LogicsBlockKit.h"

namespace {

void freeContext(void* context) { WAllocator_Free(context); }

struct Dimmer {
  LogicBlock* block;
  LogicSlot Push, Toogle, Up, Down, SetMax, SetMin, SetLast, SetOff, SetInput, HoldInput, TempInput;
  LogicSlot Input, MaxValueIn, MinValueIn, SpeedIn;
  double Output;
  uint8_t Active, AtMax, AtMin;
  double DelayOut;
  double max, min, off, speed, delay;  // effective in this pass
  double MaxValue, MinValue, Speed, Delay, OffValue;
  int32_t direction;  // 1 downward
  double pressDeadline, secondDeadline, limitDeadline, lastFade;
  double lastLevel;
  uint8_t toggleEdge, upEdge, downEdge, setInputEdge, tempActive;
};
const LogicsPin kDimmerInputs[] = {
    LOGICS_PIN(Dimmer, "BOOL", "Push", Push),         LOGICS_PIN(Dimmer, "BOOL", "Toogle", Toogle),
    LOGICS_PIN(Dimmer, "BOOL", "Up", Up),             LOGICS_PIN(Dimmer, "BOOL", "Down", Down),
    LOGICS_PIN(Dimmer, "BOOL", "SetMax", SetMax),     LOGICS_PIN(Dimmer, "BOOL", "SetMin", SetMin),
    LOGICS_PIN(Dimmer, "BOOL", "SetLast", SetLast),   LOGICS_PIN(Dimmer, "BOOL", "SetOff", SetOff),
    LOGICS_PIN(Dimmer, "BOOL", "SetInput", SetInput), LOGICS_PIN(Dimmer, "BOOL", "HoldInput", HoldInput),
    LOGICS_PIN(Dimmer, "BOOL", "TempInput", TempInput), LOGICS_PIN(Dimmer, "DEC", "Input", Input),
    LOGICS_PIN(Dimmer, "DEC", "MaxValue", MaxValueIn), LOGICS_PIN(Dimmer, "DEC", "MinValue", MinValueIn),
    LOGICS_PIN(Dimmer, "DEC", "Speed", SpeedIn),
};
const LogicsPin kDimmerOutputs[] = {
    LOGICS_PIN(Dimmer, "DEC", "Output", Output), LOGICS_PIN(Dimmer, "BOOL", "Active", Active),
    LOGICS_PIN(Dimmer, "BOOL", "AtMax", AtMax),  LOGICS_PIN(Dimmer, "BOOL", "AtMin", AtMin),
    LOGICS_PIN(Dimmer, "DEC", "Delay", DelayOut),
};

struct BinarySequencer {
  LogicBlock* block;
  LogicSlot Input;
  LogicSlot Disable;
  LogicSlot StageNumberIn;
  uint8_t Stage[4];
  double Effective;
  double Remaining;
  double StageNumber;
  uint32_t Type;
};
const LogicsPin kBinaryInputs[] = {
    LOGICS_PIN(BinarySequencer, "DEC", "Input", Input),
    LOGICS_PIN(BinarySequencer, "BOOL", "Disable", Disable),
    LOGICS_PIN(BinarySequencer, "DEC", "StageNumber", StageNumberIn),
};
const LogicsPin kBinaryOutputs[] = {
    LOGICS_PIN(BinarySequencer, "BOOL", "Stage1", Stage[0]), LOGICS_PIN(BinarySequencer, "BOOL", "Stage2", Stage[1]),
    LOGICS_PIN(BinarySequencer, "BOOL", "Stage3", Stage[2]), LOGICS_PIN(BinarySequencer, "BOOL", "Stage4", Stage[3]),
    LOGICS_PIN(BinarySequencer, "DEC", "Effective", Effective),
    LOGICS_PIN(BinarySequencer, "DEC", "Remaining", Remaining),
};

#define SEQUENCER_STAGES 6

struct Sequencer {
  LogicBlock* block;
  LogicSlot Enable;
  LogicSlot Input;
  uint8_t Enabled;
  uint8_t Stage[SEQUENCER_STAGES];
  double StageCount;
  double MinOn, MinOff, StageDelayOn, StageDelayOff;
  double on[SEQUENCER_STAGES];
  double off[SEQUENCER_STAGES];
  double nextOn, nextOff;  // shared by all stages
  uint8_t mode[SEQUENCER_STAGES];
  double holdUntil[SEQUENCER_STAGES];
};
const LogicsPin kSequencerInputs[] = {
    LOGICS_PIN(Sequencer, "BOOL", "Enable", Enable),
    LOGICS_PIN(Sequencer, "DEC", "Input", Input),
};

}  // namespace

// --- Dimmer ---------------------------------------------------------------------------------------

LOGICS_PIN_OPS(Dimmer, kDimmerInputs, kDimmerOutputs)

int Logics_Dimmer_Initialize(LogicBlock* block, void** context) {
  Dimmer* d = LOGICS_NEW_CONTEXT(Dimmer, Dimmer, block);
  if (d == NULL) return -1;
  d->MaxValue = 100;
  d->MinValue = 10;
  d->Speed = 5;
  d->Delay = 1;
  LogicBlock_GetConstant_WLDEC(block, "MaxValue", &d->MaxValue);
  LogicBlock_GetConstant_WLDEC(block, "MinValue", &d->MinValue);
  LogicBlock_GetConstant_WLDEC(block, "OffValue", &d->OffValue);
  LogicBlock_GetConstant_WLDEC(block, "Speed", &d->Speed);
  LogicBlock_GetConstant_WLDEC(block, "Delay", &d->Delay);
  if (d->Delay < 0) d->Delay = 0;
  d->direction = 1;
  *context = d;
  return 0;
}

// A ramp: Speed is the seconds of a sweep from min to max; the first pass of
// a ramp only takes the time.
void Logics_Dimmer_Fade(Dimmer* d, double now, int up) {
  if (d->lastFade > 0) {
    double step = (d->max - d->min) / d->speed * (now - d->lastFade);
    d->Output = up ? d->Output + step : d->Output - step;
  }
  d->lastFade = now;
}

static void toggle(Dimmer* d) {
  if (d->Output > d->off) {
    d->lastLevel = d->Output;
    d->Output = d->off;
  } else {
    d->Output = d->lastLevel;
  }
}

// 1 on the pass a pin becomes 1; any other value clears the edge.
static int risingEdge(LogicSlot slot, uint8_t* edge) {
  if (*(const uint8_t*)slot == 1) {
    if (*edge) return 0;
    *edge = 1;
    return 1;
  }
  *edge = 0;
  return 0;
}

// One button: a short press toggles half a delay after release unless a
// second press follows (which reverses the ramp); a long press ramps, with a
// pause of one delay at each end before the ramp turns.
void Logics_Dimmer_WorkPush(Dimmer* d, double now) {
  double delay = d->delay;
  if (*(const uint8_t*)d->Push == 1) {
    if (d->secondDeadline > 0) {
      d->secondDeadline = 0;
      d->direction = d->direction == 1 ? 0 : 1;
    }
    if (d->pressDeadline == 0) {
      d->pressDeadline = now + delay;
      d->limitDeadline = 0;
      d->lastFade = 0;
      return;
    }
    if (d->pressDeadline > now) {
      d->DelayOut = d->pressDeadline - now;
      return;
    }
    d->DelayOut = 0;
    if (d->direction == 1 && d->min < d->Output) {
      Logics_Dimmer_Fade(d, now, 0);
      d->limitDeadline = 0;
      return;
    }
    if (d->direction != 1 && d->max > d->Output) {
      Logics_Dimmer_Fade(d, now, 1);
      d->limitDeadline = 0;
      return;
    }
    if (d->limitDeadline == 0) d->limitDeadline = now + delay;
    if (d->limitDeadline > now) {
      d->DelayOut = d->limitDeadline - now;
    } else {
      d->lastFade = 0;
      d->direction = d->direction == 1 ? 0 : 1;
    }
    return;
  }
  if (d->secondDeadline == 0) {
    if (d->pressDeadline > 0 && d->pressDeadline > now) d->secondDeadline = now + delay * 0.5;
    d->DelayOut = 0;
    d->pressDeadline = 0;
  } else if (d->secondDeadline > now) {
    d->DelayOut = d->secondDeadline - now;
    d->pressDeadline = 0;
  } else {
    d->secondDeadline = 0;
    toggle(d);
    d->pressDeadline = 0;
  }
}

void Logics_Dimmer_WorkToggle(Dimmer* d) {
  if (risingEdge(d->Toogle, &d->toggleEdge)) toggle(d);
}

void Logics_Dimmer_WorkUp(Dimmer* d, double now) {
  if (*(const uint8_t*)d->Up != 1) {
    d->upEdge = 0;
    return;
  }
  if (!d->upEdge) {
    d->upEdge = 1;
    d->lastFade = 0;
  }
  Logics_Dimmer_Fade(d, now, 1);
}

void Logics_Dimmer_WorkDown(Dimmer* d, double now) {
  if (*(const uint8_t*)d->Down != 1) {
    d->downEdge = 0;
    return;
  }
  if (!d->downEdge) {
    d->downEdge = 1;
    d->lastFade = 0;
  }
  Logics_Dimmer_Fade(d, now, 0);
}

void Logics_Dimmer_WorkSetMax(Dimmer* d) {
  if (*(const uint8_t*)d->SetMax == 1) d->Output = d->max;
}
void Logics_Dimmer_WorkSetMin(Dimmer* d) {
  if (*(const uint8_t*)d->SetMin == 1) d->Output = d->min;
}
void Logics_Dimmer_WorkSetLast(Dimmer* d) {
  if (*(const uint8_t*)d->SetLast == 1) d->Output = d->lastLevel;
}
void Logics_Dimmer_WorkSetOff(Dimmer* d) {
  if (*(const uint8_t*)d->SetOff == 1) d->Output = d->off;
}
void Logics_Dimmer_WorkSetInput(Dimmer* d) {
  if (d->Input != NULL && risingEdge(d->SetInput, &d->setInputEdge)) d->Output = *(const double*)d->Input;
}
void Logics_Dimmer_WorkHoldInput(Dimmer* d) {
  if (d->Input != NULL && *(const uint8_t*)d->HoldInput == 1) d->Output = *(const double*)d->Input;
}

// A temporary level: taken on the rising edge, the previous one back on release.
void Logics_Dimmer_WorkTempInput(Dimmer* d) {
  if (d->Input == NULL) return;
  if (*(const uint8_t*)d->TempInput == 1) {
    if (d->tempActive) return;
    d->tempActive = 1;
    d->lastLevel = d->Output;
    d->Output = *(const double*)d->Input;
  } else if (d->tempActive) {
    d->tempActive = 0;
    d->Output = d->lastLevel;
  }
}

void Logics_Dimmer_Work(void* context, double now, int32_t tick) {
  (void)tick;
  Dimmer* d = (Dimmer*)context;
  d->max = d->MaxValue;
  d->min = d->MinValue;
  d->off = d->OffValue;
  d->speed = d->Speed;
  d->delay = d->Delay;
  if (d->MinValue > d->lastLevel) d->lastLevel = d->MinValue;
  if (d->MaxValueIn != NULL) d->max = *(const double*)d->MaxValueIn;
  if (d->MinValueIn != NULL) d->min = *(const double*)d->MinValueIn;
  if (d->SpeedIn != NULL) d->speed = *(const double*)d->SpeedIn;
  if (d->off > d->min) d->min = d->off;
  if (d->max < d->min) d->max = d->min;
  if (d->Push != NULL) Logics_Dimmer_WorkPush(d, now);
  if (d->Toogle != NULL) Logics_Dimmer_WorkToggle(d);
  if (d->Up != NULL) Logics_Dimmer_WorkUp(d, now);
  if (d->Down != NULL) Logics_Dimmer_WorkDown(d, now);
  if (d->SetMax != NULL) Logics_Dimmer_WorkSetMax(d);
  if (d->SetMin != NULL) Logics_Dimmer_WorkSetMin(d);
  if (d->SetLast != NULL) Logics_Dimmer_WorkSetLast(d);
  if (d->SetOff != NULL) Logics_Dimmer_WorkSetOff(d);
  if (d->SetInput != NULL) Logics_Dimmer_WorkSetInput(d);
  if (d->HoldInput != NULL) Logics_Dimmer_WorkHoldInput(d);
  if (d->TempInput != NULL) Logics_Dimmer_WorkTempInput(d);
  if (std::isnan(d->Output)) d->Output = 0;
  // The Output is the off value or within min to max.
  if (d->Output > d->max)
    d->Output = d->max;
  else if (d->Output < d->off)
    d->Output = d->off;
  else if (d->Output != d->off && d->Output < d->min)
    d->Output = d->min;
  d->AtMax = d->Output == d->max;
  d->AtMin = d->Output == d->min;
  d->Active = d->Output != d->off;
}

void Logics_Dimmer_Dispose(void* context) { freeContext(context); }

// --- BinarySequencer ------------------------------------------------------------------------------

LOGICS_PIN_OPS(BinarySequencer, kBinaryInputs, kBinaryOutputs)

int Logics_BinarySequencer_Initialize(LogicBlock* block, void** context) {
  BinarySequencer* b = LOGICS_NEW_CONTEXT(BinarySequencer, BinarySequencer, block);
  if (b == NULL) return -1;
  LogicBlock_GetConstant_WLDEC(block, "StageNumber", &b->StageNumber);
  LogicBlock_GetConstant_ENUM(block, "Type", &b->Type);
  *context = b;
  return 0;
}

static void clearStages(BinarySequencer* b) {
  memset(b->Stage, 0, sizeof b->Stage);
  b->Effective = b->Remaining = 0;
}

// Type 1 rounds the demand up to the next combination, any other type down.
void Logics_BinarySequencer_Work(void* context, double now, int32_t tick) {
  (void)now;
  (void)tick;
  BinarySequencer* b = (BinarySequencer*)context;
  if (LogicsSlot_IsTrue(b->Disable)) {
    clearStages(b);
    return;
  }
  if (b->Input == NULL) return;
  double n = LogicsSlot_Dec(b->StageNumberIn, b->StageNumber);
  if (n <= 1) {
    clearStages(b);
    return;
  }
  if (n > 4) n = 4;
  double x = *(const double*)b->Input;
  if (x >= 100) {
    b->Stage[0] = 1;
    if (n > 1) b->Stage[1] = 1;
    if (n > 2) b->Stage[2] = 1;
    if (n > 3) b->Stage[3] = 1;
    b->Effective = 100;
    b->Remaining = 0;
    return;
  }
  double p = std::pow(2.0, n), limit, width;
  if (b->Type == 1) {
    limit = p - 1;
    width = 100 / limit;
  } else {
    width = 100 / p;
    limit = p + 1;
  }
  uint8_t c = 0;
  for (int i = 0; i < limit; i++) {
    if (i != 0 || b->Type == 1) c++;
    if (i * width <= x && x < (i + 1) * width) break;
  }
  for (int bit = 0; bit < 4; bit++) b->Stage[bit] = (c >> bit) & 1;
  if (b->Type == 1) {
    b->Effective = c * width;
    b->Remaining = b->Effective - x;
  } else {
    b->Effective = c * 100 / (p - 1);
    b->Remaining = x - b->Effective;
  }
}

void Logics_BinarySequencer_Dispose(void* context) { freeContext(context); }

// --- Sequencer ------------------------------------------------------------------------------------

int Logics_Sequencer_GetInputPtr(void* context, const char* type, const char* name, LogicSlot** out) {
  return LogicsPin_Find(kSequencerInputs, LOGICS_PIN_COUNT(kSequencerInputs), context, type, name, (void**)out);
}

int Logics_Sequencer_GetOutputPtr(void* context, const char* type, const char* name, void** out) {
  Sequencer* s = (Sequencer*)context;
  if (s == NULL || type == NULL || name == NULL) return 0;
  if (strcmp(type, "BOOL") == 0) {
    if (strcmp(name, "Enabled") == 0) {
      *out = &s->Enabled;
      return 1;
    }
    for (int i = 0; i < SEQUENCER_STAGES; i++) {
      char pin[16];
      snprintf(pin, sizeof pin, "Stage%i", i + 1);
      if (strcmp(name, pin) == 0) {
        *out = &s->Stage[i];
        return 1;
      }
    }
  } else if (strcmp(type, "DEC") == 0 && strcmp(name, "StageCount") == 0) {
    *out = &s->StageCount;
    return 1;
  }
  return 0;
}

// 1 on at Input >= ON, off below OFF; 2 on below ON, off at Input >= OFF;
// 0 (equal thresholds) never used.
uint8_t Logics_Sequencer_GetMode(double on, double off) {
  if (on > off) return 1;
  if (on < off) return 2;
  return 0;
}

int Logics_Sequencer_Initialize(LogicBlock* block, void** context) {
  Sequencer* s = LOGICS_NEW_CONTEXT(Sequencer, Sequencer, block);
  if (s == NULL) return -1;
  s->MinOn = s->MinOff = 1;
  s->StageDelayOn = 2;
  s->StageDelayOff = 1;
  LogicBlock_GetConstant_WLDEC(block, "MinOn", &s->MinOn);
  LogicBlock_GetConstant_WLDEC(block, "MinOff", &s->MinOff);
  LogicBlock_GetConstant_WLDEC(block, "StageDelayOn", &s->StageDelayOn);
  LogicBlock_GetConstant_WLDEC(block, "StageDelayOff", &s->StageDelayOff);
  for (int i = 0; i < SEQUENCER_STAGES; i++) {
    char key[16];
    snprintf(key, sizeof key, "Stage%i_ON", i + 1);
    LogicBlock_GetConstant_WLDEC(block, key, &s->on[i]);
    snprintf(key, sizeof key, "Stage%i_OFF", i + 1);
    LogicBlock_GetConstant_WLDEC(block, key, &s->off[i]);
    s->mode[i] = Logics_Sequencer_GetMode(s->on[i], s->off[i]);
  }
  *context = s;
  return 0;
}

// One stage: a stage that just switched holds for MinOn or MinOff; the
// shared next times let one stage on per StageDelayOn and one off per
// StageDelayOff.
void Logics_Sequencer_SetState(Sequencer* s, int i, double x, double now) {
  if (s->holdUntil[i] > 0) {
    if (s->holdUntil[i] <= now) s->holdUntil[i] = 0;
    return;
  }
  int onCondition = s->mode[i] == 1 ? x >= s->on[i] : x < s->on[i];
  int offCondition = s->mode[i] == 1 ? x < s->off[i] : x >= s->off[i];
  if (!s->Stage[i] && onCondition) {
    if (s->nextOn <= now) {
      s->Stage[i] = 1;
      s->holdUntil[i] = now + s->MinOn;
      s->nextOn = now + s->StageDelayOn;
    }
  } else if (s->Stage[i] && offCondition) {
    if (s->nextOff <= now) {
      s->Stage[i] = 0;
      s->holdUntil[i] = now + s->MinOff;
      s->nextOff = now + s->StageDelayOff;
    }
  }
}

void Logics_Sequencer_Work(void* context, double now, int32_t tick) {
  (void)tick;
  Sequencer* s = (Sequencer*)context;
  if (s->Input != NULL && (s->Enable == NULL || *(const uint8_t*)s->Enable != 0)) {
    s->Enabled = 1;
    s->StageCount = 0;
    double x = *(const double*)s->Input;
    for (int i = 0; i < SEQUENCER_STAGES; i++) {
      if (s->mode[i] == 0) continue;
      Logics_Sequencer_SetState(s, i, x, now);
      if (s->Stage[i]) s->StageCount++;
    }
  } else if (s->Enabled == 1) {
    memset(s->Stage, 0, sizeof s->Stage);
    for (double& h : s->holdUntil) h = 0;
    s->Enabled = 0;
    s->StageCount = 0;
  }
}

void Logics_Sequencer_Dispose(void* context) { freeContext(context); }
