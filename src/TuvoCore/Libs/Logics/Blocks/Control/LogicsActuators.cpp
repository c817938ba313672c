// Equipment over time: IncreaseDecrease drives the two contacts of a
// three-point actuator (a valve or damper without position feedback) and
// estimates its position from the running time, after one full closing run
// at start; MultiStage cycles through up to eight timed stages with a pause
// between them. Nothing is stored.
#include <cmath>
#include <cstdio>

#include "Logics/Blocks/LogicsBlockKit.h"

namespace {

void freeContext(void* context) { WAllocator_Free(context); }

struct IncreaseDecrease {
  LogicBlock* block;
  LogicSlot Input;
  LogicSlot Disable;
  double Position;
  uint8_t Increase, Decrease;
  double Startup;
  double Time, Max, Min, Edges, DeadZone;
  double last;  // 0: none
  uint8_t moving;
  double startupEnd;  // 0 not begun, above 0 running, -1 done
};
const LogicsPin kIncDecInputs[] = {
    LOGICS_PIN(IncreaseDecrease, "DEC", "Input", Input),
    LOGICS_PIN(IncreaseDecrease, "BOOL", "Disable", Disable),
};
const LogicsPin kIncDecOutputs[] = {
    LOGICS_PIN(IncreaseDecrease, "DEC", "Position", Position),
    LOGICS_PIN(IncreaseDecrease, "BOOL", "Increase", Increase),
    LOGICS_PIN(IncreaseDecrease, "BOOL", "Decrease", Decrease),
    LOGICS_PIN(IncreaseDecrease, "DEC", "Startup", Startup),
};

#define MULTISTAGE_STAGES 8

struct MultiStage {
  LogicBlock* block;
  LogicSlot Enabled, Pause, NextStage, Inhibit, ForceStage;
  LogicSlot StageTimeIn[MULTISTAGE_STAGES];
  uint8_t Active;
  double CurrentStage;
  double TimeToNext;
  uint8_t Stage[MULTISTAGE_STAGES];
  double Delay;
  double times[MULTISTAGE_STAGES];
  int32_t index;  // 0 for Stage1, -1 no stage
  double stageEnd, pauseEnd, lastPass;  // 0: none
  uint8_t nextEdge;
};
const LogicsPin kMultiInputs[] = {
    LOGICS_PIN(MultiStage, "BOOL", "Enabled", Enabled),   LOGICS_PIN(MultiStage, "BOOL", "Pause", Pause),
    LOGICS_PIN(MultiStage, "BOOL", "NextStage", NextStage), LOGICS_PIN(MultiStage, "BOOL", "Inhibit", Inhibit),
    LOGICS_PIN(MultiStage, "DEC", "ForceStage", ForceStage),
};
const LogicsPin kMultiOutputs[] = {
    LOGICS_PIN(MultiStage, "BOOL", "Active", Active),
    LOGICS_PIN(MultiStage, "DEC", "CurrentStage", CurrentStage),
    LOGICS_PIN(MultiStage, "DEC", "TimeToNext", TimeToNext),
};

// The number 1 to 8 of "Stage%i" (suffix "" for outputs, "Time" for inputs); 0 otherwise.
int stageNumber(const char* name, const char* suffix) {
  if (strncmp(name, "Stage", 5) != 0) return 0;
  const char* p = name + 5;
  if (*p < '1' || *p > '8') return 0;
  int n = *p - '0';
  return strcmp(p + 1, suffix) == 0 ? n : 0;
}

}  // namespace

// --- IncreaseDecrease -----------------------------------------------------------------------------

LOGICS_PIN_OPS(IncreaseDecrease, kIncDecInputs, kIncDecOutputs)

int Logics_IncreaseDecrease_Initialize(LogicBlock* block, void** context) {
  IncreaseDecrease* a = LOGICS_NEW_CONTEXT(IncreaseDecrease, IncreaseDecrease, block);
  if (a == NULL) return -1;
  a->Time = 120;
  a->Max = 100;
  a->Edges = 0.2;
  a->DeadZone = 0.2;
  LogicBlock_GetConstant_WLDEC(block, "Time", &a->Time);
  LogicBlock_GetConstant_WLDEC(block, "Max", &a->Max);
  LogicBlock_GetConstant_WLDEC(block, "Min", &a->Min);
  LogicBlock_GetConstant_WLDEC(block, "Edges", &a->Edges);
  LogicBlock_GetConstant_WLDEC(block, "DeadZone", &a->DeadZone);
  if (a->Time == 0) a->Time = 120;
  if (a->DeadZone < 0) a->DeadZone = 0.2;
  *context = a;
  return 0;
}

void Logics_IncreaseDecrease_Work(void* context, double now, int32_t tick) {
  (void)tick;
  IncreaseDecrease* a = (IncreaseDecrease*)context;
  a->Increase = a->Decrease = 0;
  if (LogicsSlot_IsTrue(a->Disable)) {
    a->last = now;
    if (a->startupEnd > 0) a->startupEnd = 0;  // the closing run starts again in full
    return;
  }
  if (a->startupEnd == 0) {
    a->last = 0;
    a->Position = a->Min;
    a->startupEnd = now + a->Time;
    a->Startup = a->Time;
    return;
  }
  if (a->startupEnd > 0) {
    if (now < a->startupEnd) {
      a->Position = a->Min;
      a->last = 0;
      a->Decrease = 1;
      a->Startup = a->startupEnd - now;
      return;
    }
    a->Startup = 0;
    a->startupEnd = -1;
  }
  if (a->Input == NULL) return;
  if (a->last == 0) {
    a->last = now;
    return;
  }
  double target = *(const double*)a->Input;
  if (target < a->Min) target = a->Min;
  if (target > a->Max) target = a->Max;
  if (!a->moving && std::fabs(a->Position - target) > a->DeadZone) a->moving = 1;
  if (a->moving) {
    double step = (a->Max - a->Min) / a->Time * (now - a->last);
    if (a->Position < target) {
      a->Increase = 1;
      a->Position += step;
      if (a->Position >= target) {
        a->Position = target;
        a->moving = 0;
      }
    } else {
      a->Decrease = 1;
      a->Position -= step;
      if (a->Position <= target) {
        a->Position = target;
        a->moving = 0;
      }
    }
  }
  // Near either end the actuator is kept driven into its end stop, which
  // brings the estimate back in step with the real position.
  if (a->Min + a->Edges > target && a->Increase == 0)
    a->Decrease = 1;
  else if (a->Max - a->Edges < target && a->Decrease == 0)
    a->Increase = 1;
  a->last = now;
}

void Logics_IncreaseDecrease_Dispose(void* context) { freeContext(context); }

// --- MultiStage -----------------------------------------------------------------------------------

int Logics_MultiStage_GetInputPtr(void* context, const char* type, const char* name, LogicSlot** out) {
  if (LogicsPin_Find(kMultiInputs, LOGICS_PIN_COUNT(kMultiInputs), context, type, name, (void**)out)) return 1;
  if (context == NULL || type == NULL || name == NULL || strcmp(type, "DEC") != 0) return 0;
  int n = stageNumber(name, "Time");
  if (n == 0) return 0;
  *out = &((MultiStage*)context)->StageTimeIn[n - 1];
  return 1;
}

int Logics_MultiStage_GetOutputPtr(void* context, const char* type, const char* name, void** out) {
  if (LogicsPin_Find(kMultiOutputs, LOGICS_PIN_COUNT(kMultiOutputs), context, type, name, out)) return 1;
  if (context == NULL || type == NULL || name == NULL || strcmp(type, "BOOL") != 0) return 0;
  int n = stageNumber(name, "");
  if (n == 0) return 0;
  *out = &((MultiStage*)context)->Stage[n - 1];
  return 1;
}

int Logics_MultiStage_Initialize(LogicBlock* block, void** context) {
  MultiStage* m = LOGICS_NEW_CONTEXT(MultiStage, MultiStage, block);
  if (m == NULL) return -1;
  m->Delay = 1;
  LogicBlock_GetConstant_WLDEC(block, "Delay", &m->Delay);
  for (int i = 0; i < MULTISTAGE_STAGES; i++) {
    char key[16];
    snprintf(key, sizeof key, "Stage%iTime", i + 1);
    m->times[i] = 10;
    LogicBlock_GetConstant_WLDEC(block, key, &m->times[i]);
  }
  *context = m;
  return 0;
}

// The next stage whose time is not 0, after up to seven candidates a step
// without a stage; the stage end follows from the step's length.
static void advance(MultiStage* m, double now) {
  m->pauseEnd = 0;
  int started = m->stageEnd > 0;
  int candidate = 0;
  for (int k = 1; k <= MULTISTAGE_STAGES; k++) {
    candidate = started ? (m->index + 1) % MULTISTAGE_STAGES : 0;
    if (k == MULTISTAGE_STAGES) {
      m->index = -1;
      break;
    }
    m->index = candidate;
    if (m->times[candidate] != 0) break;
  }
  double length = m->times[candidate];
  if (!(length > 0)) length = 1.0;
  m->stageEnd = now + length;
}

void Logics_MultiStage_Work(void* context, double now, int32_t tick) {
  (void)tick;
  MultiStage* m = (MultiStage*)context;
  if (m->Enabled != NULL && *(const uint8_t*)m->Enabled == 0) {
    m->Active = 0;
    m->CurrentStage = m->TimeToNext = 0;
    memset(m->Stage, 0, sizeof m->Stage);
    m->stageEnd = m->pauseEnd = 0;
    m->index = 0;
    m->lastPass = now;
    return;
  }
  int inhibited = LogicsSlot_IsTrue(m->Inhibit);
  int frozen = LogicsSlot_IsTrue(m->Pause) || inhibited;
  // Frozen: the running times stand still.
  if (frozen && m->lastPass > 0) {
    double dt = now - m->lastPass;
    if (m->stageEnd > 0) m->stageEnd += dt;
    if (m->pauseEnd > 0) m->pauseEnd += dt;
  }
  m->lastPass = now;
  for (int i = 0; i < MULTISTAGE_STAGES; i++)
    if (m->StageTimeIn[i] != NULL) m->times[i] = *(const double*)m->StageTimeIn[i];
  if (m->ForceStage != NULL) {
    double v = *(const double*)m->ForceStage;
    if (v >= 1 && v <= MULTISTAGE_STAGES) {
      for (int i = 0; i < MULTISTAGE_STAGES; i++) m->Stage[i] = (double)(i + 1) == v;
      m->CurrentStage = v;
      m->TimeToNext = 0;
      return;
    }
  }
  if (m->NextStage != NULL) {
    if (*(const uint8_t*)m->NextStage == 1) {
      if (!m->nextEdge) {
        m->nextEdge = 1;
        m->stageEnd = now;
      }
    } else {
      m->nextEdge = 0;
    }
  }
  if (!frozen && now >= m->stageEnd) {
    if (m->stageEnd > 0 && m->Delay > 0 && m->pauseEnd == 0) {
      m->pauseEnd = now + m->Delay;
      memset(m->Stage, 0, sizeof m->Stage);
    } else if (m->stageEnd == 0 || m->Delay <= 0 || now >= m->pauseEnd) {
      advance(m, now);
    }
  }
  if (m->index < 0) {
    m->CurrentStage = 0;
    m->TimeToNext = 0;
  } else {
    m->CurrentStage = m->index + 1;
    m->TimeToNext = m->stageEnd - now + (m->Delay > 0 ? m->Delay : 0);
  }
  if (inhibited) {
    m->Active = 0;
    m->CurrentStage = 0;
    memset(m->Stage, 0, sizeof m->Stage);
    return;
  }
  if (m->pauseEnd == 0)
    for (int i = 0; i < MULTISTAGE_STAGES; i++) m->Stage[i] = i == m->index;
  m->Active = 1;
}

void Logics_MultiStage_Dispose(void* context) { freeContext(context); }
