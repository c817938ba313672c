// Timers and pulses: Timer (seven modes), Pulser, PWM, measured against the
// application's monotonic time, and MinOnMinOff, whose hold follows the wall
// clock so that its stored deadline ("currentOutput", "nextTime") stays valid
// across a restart.
#include <cmath>

#include "Logics/Blocks/LogicsBlockKit.h"
#include "portability/portability.h"

namespace {

void freeContext(void* context) { WAllocator_Free(context); }

struct Timer {
  LogicBlock* block;
  LogicSlot Enabled;
  LogicSlot Reset;
  LogicSlot Toggle;
  LogicSlot TimeIn;
  uint8_t Active;
  double remaining;  // the "Time" output
  uint32_t Type;
  double Time;
  uint8_t running;
  uint8_t resetLatch;
  uint8_t retrigger;
  uint8_t toggleEdge;
  double start;
};

const LogicsPin kTimerInputs[] = {
    LOGICS_PIN(Timer, "BOOL", "Enabled", Enabled),
    LOGICS_PIN(Timer, "BOOL", "Reset", Reset),
    LOGICS_PIN(Timer, "BOOL", "Toggle", Toggle),
    LOGICS_PIN(Timer, "DEC", "Time", TimeIn),
};
const LogicsPin kTimerOutputs[] = {
    LOGICS_PIN(Timer, "BOOL", "Active", Active),
    LOGICS_PIN(Timer, "DEC", "Time", remaining),
};

struct Pulser {
  LogicBlock* block;
  LogicSlot Enabled;
  LogicSlot Reset;
  LogicSlot OnPeriodIn;
  LogicSlot OffPeriodIn;
  uint8_t State;
  double TimeToOn;
  double TimeToOff;
  double OnPeriod;
  double OffPeriod;
  uint8_t started;
  double next;
  uint8_t resetEdge;
};

const LogicsPin kPulserInputs[] = {
    LOGICS_PIN(Pulser, "BOOL", "Enabled", Enabled),
    LOGICS_PIN(Pulser, "BOOL", "Reset", Reset),
    LOGICS_PIN(Pulser, "DEC", "OnPeriod", OnPeriodIn),
    LOGICS_PIN(Pulser, "DEC", "OffPeriod", OffPeriodIn),
};
const LogicsPin kPulserOutputs[] = {
    LOGICS_PIN(Pulser, "BOOL", "State", State),
    LOGICS_PIN(Pulser, "DEC", "TimeToOn", TimeToOn),
    LOGICS_PIN(Pulser, "DEC", "TimeToOff", TimeToOff),
};

struct PWM {
  LogicBlock* block;
  LogicSlot Duty;
  LogicSlot IntervalIn;
  uint8_t Output;
  double TimeToNext;
  double Interval;
  double MinWidth;
  uint8_t StartMode;
  double periodStart;  // -1 not modulating
};

const LogicsPin kPwmInputs[] = {
    LOGICS_PIN(PWM, "DEC", "Duty", Duty),
    LOGICS_PIN(PWM, "DEC", "Interval", IntervalIn),
};
const LogicsPin kPwmOutputs[] = {
    LOGICS_PIN(PWM, "BOOL", "Output", Output),
    LOGICS_PIN(PWM, "DEC", "TimeToNext", TimeToNext),
};

struct MinOnMinOff {
  LogicBlock* block;
  LogicSlot Input;
  LogicSlot MinOnIn;
  LogicSlot MinOffIn;
  uint8_t Output;
  uint8_t Blocked;
  double remaining;  // the "Time" output
  double MinOn;
  double MinOff;
  uint8_t started;
  double nextChange;  // wall-clock seconds, 0 none
};

const LogicsPin kMinInputs[] = {
    LOGICS_PIN(MinOnMinOff, "BOOL", "Input", Input),
    LOGICS_PIN(MinOnMinOff, "DEC", "MinOn", MinOnIn),
    LOGICS_PIN(MinOnMinOff, "DEC", "MinOff", MinOffIn),
};
const LogicsPin kMinOutputs[] = {
    LOGICS_PIN(MinOnMinOff, "BOOL", "Output", Output),
    LOGICS_PIN(MinOnMinOff, "BOOL", "Blocked", Blocked),
    LOGICS_PIN(MinOnMinOff, "DEC", "Time", remaining),
};

// A period below 1 ms (or not a number) counts as 1 ms.
inline double period(double v) { return v >= 0.001 ? v : 0.001; }

}  // namespace

// --- Timer ----------------------------------------------------------------------------------------

LOGICS_PIN_OPS(Timer, kTimerInputs, kTimerOutputs)

int Logics_Timer_Initialize(LogicBlock* block, void** context) {
  Timer* t = LOGICS_NEW_CONTEXT(Timer, Timer, block);
  if (t == NULL) return -1;
  t->Type = 1;
  t->Time = 1;
  LogicBlock_GetConstant_ENUM(block, "Type", &t->Type);
  LogicBlock_GetConstant_WLDEC(block, "Time", &t->Time);
  *context = t;
  return 0;
}

static void stop(Timer* t) {
  t->Active = 0;
  t->remaining = 0;
  t->running = t->resetLatch = t->retrigger = 0;
  t->start = 0;
}

// A pulse of Time seconds, restarted by new input edges.
void Logics_Timer_Internal_Work_RetrigPulse(Timer* t, double now, uint8_t x) {
  double T = t->Time;
  int reset = t->Reset != NULL;
  if (t->running) {
    if (reset && *(const uint8_t*)t->Reset == 1) {
      t->Active = 0;
      t->remaining = T;
      t->start = 0;
      t->running = 0;
      t->resetLatch = 1;
    } else if (now > t->start + T) {
      t->Active = 0;
      t->remaining = 0;
      t->start = 0;
      if (x == 0) t->running = 0;  // a new pulse needs the input to fall first
    } else {
      if (x == 1 && !t->retrigger) {
        t->start = now;
        t->Active = 1;
        t->resetLatch = 0;
        t->retrigger = 1;
      } else if (x != 1) {
        t->retrigger = 0;
      }
      t->remaining = T - (now - t->start);
    }
  } else if (t->resetLatch && reset) {
    if (*(const uint8_t*)t->Reset == 1 || x == 1) return;
    t->Active = 0;
    t->remaining = T;
    t->resetLatch = 0;
  } else if (x == 1 && !t->resetLatch) {
    t->start = now;
    t->Active = 1;
    t->remaining = T;
    t->running = 1;
  } else {
    t->Active = 0;
    t->remaining = T;
    t->resetLatch = 0;
  }
}

// Active Time seconds after the input came on; latching keeps the delay
// running once it started (type 3).
void Logics_Timer_Internal_Work_OnDelay(Timer* t, double now, uint8_t x, int latching) {
  double T = t->Time;
  if (!t->running) {
    if (x == 1) {
      t->start = now;
      t->running = 1;
    }
    t->Active = 0;
    t->remaining = T;
  } else if (LogicsSlot_IsTrue(t->Reset)) {
    t->Active = 0;
    t->remaining = T;
    t->start = 0;
    t->running = 0;
  } else if (x == 1 || latching) {
    if (now > t->start + T) {
      t->Active = 1;
      t->remaining = 0;
    } else {
      t->remaining = T - (now - t->start);
    }
  } else {
    t->start = 0;
    t->Active = 0;
    t->remaining = 0;
    t->running = 0;
  }
}

// Active with the input and Time seconds after it went off.
void Logics_Timer_Internal_Work_OffDelay(Timer* t, double now, uint8_t x) {
  double T = t->Time;
  if (LogicsSlot_IsTrue(t->Reset)) {
    t->Active = 0;
    t->remaining = T;
    t->start = 0;
    t->running = 0;
  } else if (x == 1) {
    t->start = now;
    t->Active = 1;
    t->remaining = T;
    t->running = 1;
  } else if (t->running) {
    if (now < t->start + T) {
      t->remaining = T - (now - t->start);
      t->Active = 1;
    } else {
      t->Active = 0;
      t->remaining = 0;
    }
  } else {
    t->Active = 0;
    t->remaining = T;
  }
}

// Active with the input, but at least Time seconds once on.
void Logics_Timer_Internal_Work_MinOn(Timer* t, double now, uint8_t x) {
  double T = t->Time;
  if (!t->running) {
    if (x == 1) {
      t->start = now;
      t->running = 1;
    }
    t->Active = x == 1;
    t->remaining = T;
  } else if (now >= t->start + T) {
    t->remaining = 0;
    if (x != 1) {
      t->Active = 0;
      t->running = 0;
    }
  } else {
    t->remaining = T - (now - t->start);
  }
}

// Active with the input, but off at least Time seconds once off.
void Logics_Timer_Internal_Work_MinOff(Timer* t, double now, uint8_t x) {
  double T = t->Time;
  if (!t->running) {
    if (x == 1) {
      t->start = 0;
      t->running = 1;
    }
    t->Active = x == 1;
    t->remaining = T;
  } else if (t->start == 0) {
    if (x == 1) {
      t->Active = 1;
    } else {
      t->start = now;
      t->Active = 0;
    }
    t->remaining = T;
  } else if (now < t->start + T) {
    t->Active = 0;
    t->remaining = T - (now - t->start);
  } else {
    t->Active = x == 1;
    t->remaining = T;
    t->start = 0;
    if (x != 1) t->running = 0;
  }
}

// Active with the input, but at most Time seconds per activation.
void Logics_Timer_Internal_Work_MaxOn(Timer* t, double now, uint8_t x) {
  double T = t->Time;
  if (!t->running) {
    if (x == 1) {
      t->start = now;
      t->Active = 1;
      t->remaining = T;
      t->running = 1;
    } else {
      t->Active = 0;
    }
  } else if (x == 1) {
    if (now < t->start + T) {
      t->remaining = T - (now - t->start);
    } else {
      t->Active = 0;
      t->remaining = 0;
    }
  } else {
    t->Active = 0;
    t->remaining = 0;
    t->running = 0;
  }
}

void Logics_Timer_Work(void* context, double now, int32_t tick) {
  Timer* t = (Timer*)context;
  uint8_t x = LogicsSlot_Byte(t->Enabled, 1);
  if (t->TimeIn != NULL) t->Time = *(const double*)t->TimeIn;  // the last value received stays
  if (t->Toggle != NULL) {
    if (*(const uint8_t*)t->Toggle != 1) {
      t->toggleEdge = 0;
    } else if (!t->toggleEdge) {
      t->toggleEdge = 1;
      if (t->Active == 1) {
        stop(t);
        return;
      }
      x = 1;
    }
  }
  switch (t->Type) {
    case 1: Logics_Timer_Internal_Work_RetrigPulse(t, now, x); break;
    case 2: Logics_Timer_Internal_Work_OnDelay(t, now, x, 0); break;
    case 3: Logics_Timer_Internal_Work_OnDelay(t, now, x, 1); break;
    case 4: Logics_Timer_Internal_Work_OffDelay(t, now, x); break;
    case 5: Logics_Timer_Internal_Work_MinOn(t, now, x); break;
    case 6: Logics_Timer_Internal_Work_MinOff(t, now, x); break;
    case 7: Logics_Timer_Internal_Work_MaxOn(t, now, x); break;
    default: break;
  }
}

void Logics_Timer_Dispose(void* context) { freeContext(context); }

// --- Pulser ---------------------------------------------------------------------------------------

LOGICS_PIN_OPS(Pulser, kPulserInputs, kPulserOutputs)

int Logics_Pulser_Initialize(LogicBlock* block, void** context) {
  Pulser* p = LOGICS_NEW_CONTEXT(Pulser, Pulser, block);
  if (p == NULL) return -1;
  p->OnPeriod = p->OffPeriod = 1;
  LogicBlock_GetConstant_WLDEC(block, "OnPeriod", &p->OnPeriod);
  LogicBlock_GetConstant_WLDEC(block, "OffPeriod", &p->OffPeriod);
  p->OnPeriod = period(p->OnPeriod);
  p->OffPeriod = period(p->OffPeriod);
  *context = p;
  return 0;
}

// The next switch time advances from the previous one, not from now: the
// train does not drift with the pass timing.
void Logics_Pulser_Work(void* context, double now, int32_t tick) {
  Pulser* p = (Pulser*)context;
  if (p->Enabled != NULL && *(const uint8_t*)p->Enabled != 1) {
    p->State = 0;
    p->TimeToOn = p->TimeToOff = 0;
    p->started = 0;
    p->next = 0;
    p->resetEdge = 0;
    return;
  }
  if (p->Reset != NULL) {
    if (*(const uint8_t*)p->Reset != 1) {
      p->resetEdge = 0;
    } else if (!p->resetEdge) {
      p->resetEdge = 1;
      p->State = 0;
      p->started = 0;
      p->next = 0;
    }
  }
  if (p->OffPeriodIn != NULL) p->OffPeriod = period(*(const double*)p->OffPeriodIn);
  if (p->OnPeriodIn != NULL) p->OnPeriod = period(*(const double*)p->OnPeriodIn);
  double base = p->next != 0 ? p->next : now;
  if (p->State == 1) {
    if (!p->started || now >= p->next) {
      p->State = 0;
      p->started = 1;
      p->TimeToOff = 0;
      p->TimeToOn = p->OffPeriod;
      p->next = p->OffPeriod + base;
      return;
    }
    p->TimeToOn = 0;
    p->TimeToOff = p->next - now;
    if (p->TimeToOff > p->OnPeriod) {  // the period was shortened
      p->TimeToOff = p->OnPeriod;
      p->next = now + p->OnPeriod;
    }
  } else {
    if (!p->started || now >= p->next) {
      p->State = 1;
      p->started = 1;
      p->TimeToOn = 0;
      p->TimeToOff = p->OnPeriod;
      p->next = p->OnPeriod + base;
      return;
    }
    p->TimeToOff = 0;
    p->TimeToOn = p->next - now;
    if (p->TimeToOn > p->OffPeriod) {
      p->TimeToOn = p->OffPeriod;
      p->next = now + p->OffPeriod;
    }
  }
}

void Logics_Pulser_Dispose(void* context) { freeContext(context); }

// --- PWM ------------------------------------------------------------------------------------------

LOGICS_PIN_OPS(PWM, kPwmInputs, kPwmOutputs)

int Logics_PWM_Initialize(LogicBlock* block, void** context) {
  PWM* p = LOGICS_NEW_CONTEXT(PWM, PWM, block);
  if (p == NULL) return -1;
  p->Interval = 240;
  p->MinWidth = 1;
  LogicBlock_GetConstant_WLDEC(block, "Interval", &p->Interval);
  LogicBlock_GetConstant_WLDEC(block, "MinWidth", &p->MinWidth);
  LogicBlock_GetConstant_BOOL(block, "StartMode", &p->StartMode);
  p->periodStart = -1;
  *context = p;
  return 0;
}

void Logics_PWM_Work(void* context, double now, int32_t tick) {
  PWM* p = (PWM*)context;
  if (p->Duty == NULL) return;
  double P = LogicsSlot_Dec(p->IntervalIn, p->Interval);
  double D = *(const double*)p->Duty;
  if (D <= 0 || D >= 100) {
    p->Output = D >= 100 ? 1 : 0;
    p->TimeToNext = 0;
    p->periodStart = -1;
    return;
  }
  double M = p->MinWidth;
  double on = D / 100 * P, off = P - on;
  if (on < M) {
    on = M;
    off = P - M;
  } else if (off < M) {
    on = P - M;
    off = M;
  }
  // An interval below twice the minimum width would leave one phase shorter
  // than it: the period grows instead.
  if (on < M) on = M;
  if (off < M) off = M;
  if (p->periodStart < 0) {
    p->periodStart = now;
    p->Output = p->StartMode;
  }
  double end = p->periodStart + (p->Output == 1 ? on : off);
  p->TimeToNext = end - now;
  if (end <= now) {
    p->periodStart = now;
    p->Output = p->Output == 1 ? 0 : 1;
  }
  if (p->TimeToNext < 0) p->TimeToNext = 0;
}

void Logics_PWM_Dispose(void* context) { freeContext(context); }

// --- MinOnMinOff ----------------------------------------------------------------------------------

LOGICS_PIN_OPS(MinOnMinOff, kMinInputs, kMinOutputs)

int Logics_MinOnMinOff_Initialize(LogicBlock* block, void** context) {
  MinOnMinOff* m = LOGICS_NEW_CONTEXT(MinOnMinOff, MinOnMinOff, block);
  if (m == NULL) return -1;
  m->MinOn = m->MinOff = 60;
  LogicBlock_GetConstant_WLDEC(block, "MinOn", &m->MinOn);
  LogicBlock_GetConstant_WLDEC(block, "MinOff", &m->MinOff);
  json_t* v = NULL;
  m->Output = LogicBlock_GetStorageValue(block, "currentOutput", &v) == 0 && json_is_true(v) ? 1 : 0;
  double next = 0;
  if (LogicBlock_GetStorage_WLDEC(block, "nextTime", &next) == 0 && std::isfinite(next)) m->nextChange = next;
  *context = m;
  return 0;
}

static void storeHold(MinOnMinOff* m) {
  LogicBlock_SetStorageValue(m->block, "currentOutput", json_boolean(m->Output), 0);
  LogicBlock_SetStorage_WLDEC(m->block, "nextTime", m->nextChange, 1);
}

// Every change of Output is followed by MinOn (after on) or MinOff (after
// off) seconds without another; a change that waited is taken in the pass
// after the one that ends the hold.
void Logics_MinOnMinOff_Work(void* context, double now, int32_t tick) {
  MinOnMinOff* m = (MinOnMinOff*)context;
  if (m->Input == NULL) {
    m->Output = 0;
    m->remaining = 0;
    return;
  }
  if (!m->started) {
    m->started = 1;
    return;
  }
  double on = LogicsSlot_Dec(m->MinOnIn, m->MinOn);
  double off = LogicsSlot_Dec(m->MinOffIn, m->MinOff);
  double t = (double)SystemTimeMS(NULL) / 1000.0;
  uint8_t x = *(const uint8_t*)m->Input == 1 ? 1 : 0;
  // A clock that went back leaves the end of the hold far ahead: a hold never
  // lasts longer than its own length from now.
  double hold = m->Output == 1 ? on : off;
  if (m->nextChange != 0 && m->nextChange > t + hold) m->nextChange = t + hold;
  if (m->nextChange != 0) {
    if (m->nextChange <= t) {
      m->nextChange = 0;
      storeHold(m);
    }
  } else if (x != m->Output) {
    m->Output = x;
    m->nextChange = t + (x == 1 ? on : off);
    storeHold(m);
  }
  if (m->nextChange > t) {
    m->Blocked = 1;
    m->remaining = m->nextChange - t;
  } else {
    m->Blocked = 0;
    m->remaining = 0;
  }
}

void Logics_MinOnMinOff_Dispose(void* context) { freeContext(context); }
