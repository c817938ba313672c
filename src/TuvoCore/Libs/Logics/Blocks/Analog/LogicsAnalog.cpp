// Analog blocks with state: PulseCounter (rising edges), InstantaneousCounter
// (a rate integrated over time), Damper (a rate-limited follower),
// AnalogFilter (smoothing after a start-up hold) and SineWave. The two
// counters and the filter keep their Output under "output" in the block's
// state file so that a restart goes on from it.
#include <cmath>

#include "Logics/Blocks/LogicsBlockKit.h"

namespace {

void freeContext(void* context) { WAllocator_Free(context); }

struct PulseCounter {
  LogicBlock* block;
  LogicSlot Input;
  LogicSlot Reset;
  double Output;
  double Factor;
  double AutoResetAt;
  uint8_t last;
};
const LogicsPin kPulseInputs[] = {
    LOGICS_PIN(PulseCounter, "BOOL", "Input", Input),
    LOGICS_PIN(PulseCounter, "BOOL", "Reset", Reset),
};
const LogicsPin kPulseOutputs[] = {
    LOGICS_PIN(PulseCounter, "DEC", "Output", Output),
};

struct InstantaneousCounter {
  LogicBlock* block;
  LogicSlot Enable;
  LogicSlot Value;
  LogicSlot FactorIn;
  LogicSlot Reset;
  double Output;
  double Timeframe;
  double Factor;
  double last;
};
const LogicsPin kInstInputs[] = {
    LOGICS_PIN(InstantaneousCounter, "BOOL", "Enable", Enable),
    LOGICS_PIN(InstantaneousCounter, "DEC", "Value", Value),
    LOGICS_PIN(InstantaneousCounter, "DEC", "Factor", FactorIn),
    LOGICS_PIN(InstantaneousCounter, "BOOL", "Reset", Reset),
};
const LogicsPin kInstOutputs[] = {
    LOGICS_PIN(InstantaneousCounter, "DEC", "Output", Output),
};

struct Damper {
  LogicBlock* block;
  LogicSlot Input;
  LogicSlot Set;
  LogicSlot Pause;
  LogicSlot SpanIn;
  LogicSlot TimeIn;
  double Output;
  double Span;
  double Time;
  double rate;
  double last;
};
const LogicsPin kDamperInputs[] = {
    LOGICS_PIN(Damper, "DEC", "Input", Input),  LOGICS_PIN(Damper, "BOOL", "Set", Set),
    LOGICS_PIN(Damper, "BOOL", "Pause", Pause), LOGICS_PIN(Damper, "DEC", "Span", SpanIn),
    LOGICS_PIN(Damper, "DEC", "Time", TimeIn),
};
const LogicsPin kDamperOutputs[] = {
    LOGICS_PIN(Damper, "DEC", "Output", Output),
};

struct AnalogFilter {
  LogicBlock* block;
  LogicSlot Input;
  LogicSlot Bypass;
  LogicSlot LevelIn;
  LogicSlot ThresholdIn;
  LogicSlot AggressionIn;
  double Output;
  double Strength;
  double StartupTime;
  double Level;
  double Threshold;
  double Aggression;
  double holdEnd;
  double last;
};
const LogicsPin kFilterInputs[] = {
    LOGICS_PIN(AnalogFilter, "DEC", "Input", Input),
    LOGICS_PIN(AnalogFilter, "BOOL", "Bypass", Bypass),
    LOGICS_PIN(AnalogFilter, "DEC", "Level", LevelIn),
    LOGICS_PIN(AnalogFilter, "DEC", "Threshold", ThresholdIn),
    LOGICS_PIN(AnalogFilter, "DEC", "Aggression", AggressionIn),
};
const LogicsPin kFilterOutputs[] = {
    LOGICS_PIN(AnalogFilter, "DEC", "Output", Output),
    LOGICS_PIN(AnalogFilter, "DEC", "Strength", Strength),
};

struct SineWave {
  LogicBlock* block;
  LogicSlot Enable;
  LogicSlot Sync;
  LogicSlot Pause;
  LogicSlot FrequencyIn;
  LogicSlot AmplitudeIn;
  LogicSlot OffsetIn;
  double Output;
  double Phase;
  double Frequency;
  double Amplitude;
  double Offset;
  double last;
  uint8_t syncLatch;
};
const LogicsPin kSineInputs[] = {
    LOGICS_PIN(SineWave, "BOOL", "Enable", Enable),         LOGICS_PIN(SineWave, "BOOL", "Sync", Sync),
    LOGICS_PIN(SineWave, "BOOL", "Pause", Pause),           LOGICS_PIN(SineWave, "DEC", "Frequency", FrequencyIn),
    LOGICS_PIN(SineWave, "DEC", "Amplitude", AmplitudeIn), LOGICS_PIN(SineWave, "DEC", "Offset", OffsetIn),
};
const LogicsPin kSineOutputs[] = {
    LOGICS_PIN(SineWave, "DEC", "Output", Output),
    LOGICS_PIN(SineWave, "DEC", "Phase", Phase),
};

inline void take(LogicSlot slot, double* held) {
  if (slot != NULL) *held = *(const double*)slot;
}

// The stored "output", when it converts to a number.
inline void restoreOutput(LogicBlock* block, double* output) {
  double stored = 0;
  if (LogicBlock_GetStorage_WLDEC(block, "output", &stored) == 0) *output = stored;
}

}  // namespace

// The counter's own store: 1 when the stored number already equals value.
static int storeOutput(LogicBlock* block, double value) { return LogicBlock_SetStorage_WLDEC(block, "output", value, 0); }

// --- PulseCounter ---------------------------------------------------------------------------------

LOGICS_PIN_OPS(PulseCounter, kPulseInputs, kPulseOutputs)

int Logics_PulseCounter_Initialize(LogicBlock* block, void** context) {
  PulseCounter* p = LOGICS_NEW_CONTEXT(PulseCounter, PulseCounter, block);
  if (p == NULL) return -1;
  p->Factor = 1.0;
  LogicBlock_GetConstant_WLDEC(block, "Factor", &p->Factor);
  LogicBlock_GetConstant_WLDEC(block, "AutoResetAt", &p->AutoResetAt);
  restoreOutput(block, &p->Output);
  *context = p;
  return 0;
}

// Counts rising edges; the last input byte starts at 0, so an input that is
// already true after a load counts once. A held Reset freezes that byte.
void Logics_PulseCounter_Work(void* context, double now, int32_t tick) {
  (void)now;
  (void)tick;
  PulseCounter* p = (PulseCounter*)context;
  if (p->Input == NULL) return;
  if (LogicsSlot_IsTrue(p->Reset)) {
    if (p->Output != 0) {
      p->Output = 0;
      storeOutput(p->block, 0);
    }
    return;
  }
  uint8_t b = *(const uint8_t*)p->Input;
  if (b == p->last) return;
  p->last = b;
  if (b != 1) return;
  p->Output += p->Factor;
  if (p->AutoResetAt > 0 && p->Output >= p->AutoResetAt) p->Output = 0;
  storeOutput(p->block, p->Output);
}

void Logics_PulseCounter_Dispose(void* context) { freeContext(context); }

// --- InstantaneousCounter -------------------------------------------------------------------------

LOGICS_PIN_OPS(InstantaneousCounter, kInstInputs, kInstOutputs)

#define LOGICS_INSTANT_TIMEFRAME 3600.0

int Logics_InstantaneousCounter_Initialize(LogicBlock* block, void** context) {
  InstantaneousCounter* c = LOGICS_NEW_CONTEXT(InstantaneousCounter, InstantaneousCounter, block);
  if (c == NULL) return -1;
  c->Timeframe = LOGICS_INSTANT_TIMEFRAME;
  c->Factor = 1.0;
  LogicBlock_GetConstant_WLDEC(block, "Timeframe", &c->Timeframe);
  // The count divides by it: a zero or negative frame would make it infinite.
  if (!(c->Timeframe > 0)) c->Timeframe = LOGICS_INSTANT_TIMEFRAME;
  LogicBlock_GetConstant_WLDEC(block, "Factor", &c->Factor);
  restoreOutput(block, &c->Output);
  *context = c;
  return 0;
}

// Output += elapsed / Timeframe × Value × Factor (kW in, kWh out with 3600).
void Logics_InstantaneousCounter_Work(void* context, double now, int32_t tick) {
  InstantaneousCounter* c = (InstantaneousCounter*)context;
  if (c->Value == NULL) return;
  if (c->last <= 0) {
    c->last = now;
    return;
  }
  take(c->FactorIn, &c->Factor);
  if (c->Enable == NULL || *(const uint8_t*)c->Enable == 1)
    c->Output = c->Output + (now - c->last) / c->Timeframe * *(const double*)c->Value * c->Factor;
  c->last = now;
  if (LogicsSlot_IsTrue(c->Reset)) c->Output = 0;
  if (tick >= 0) storeOutput(c->block, c->Output);
}

void Logics_InstantaneousCounter_Dispose(void* context) { freeContext(context); }

// --- Damper ---------------------------------------------------------------------------------------

LOGICS_PIN_OPS(Damper, kDamperInputs, kDamperOutputs)

int Logics_Damper_Initialize(LogicBlock* block, void** context) {
  Damper* d = LOGICS_NEW_CONTEXT(Damper, Damper, block);
  if (d == NULL) return -1;
  d->Span = d->Time = 1.0;
  LogicBlock_GetConstant_WLDEC(block, "Span", &d->Span);
  LogicBlock_GetConstant_WLDEC(block, "Time", &d->Time);
  d->rate = d->Span / d->Time;
  *context = d;
  return 0;
}

// Moves Output toward Input by at most Span per Time seconds; a paused time
// is not caught up afterwards.
void Logics_Damper_Work(void* context, double now, int32_t tick) {
  (void)tick;
  Damper* d = (Damper*)context;
  if (d->last == 0) {
    d->last = now;
    return;
  }
  if (d->Input != NULL) {
    double in = *(const double*)d->Input;
    if (LogicsSlot_IsTrue(d->Set)) {
      d->Output = in;
    } else if (LogicsSlot_IsTrue(d->Pause)) {
      d->last = now;
    } else {
      uint8_t due = 0;
      if (d->SpanIn != NULL && *(const double*)d->SpanIn != d->Span) {
        d->Span = *(const double*)d->SpanIn;
        due = 1;
      }
      if (d->TimeIn != NULL && *(const double*)d->TimeIn != d->Time) {
        d->Time = *(const double*)d->TimeIn;
        due = 1;
      }
      if (d->Span == 0 || d->Time == 0) {
        d->Output = in;
      } else {
        if (due) d->rate = d->Span / d->Time;
        double step = (now - d->last) * d->rate;
        if (d->Output < in) {
          d->Output += step;
          if (d->Output > in) d->Output = in;
        } else {
          d->Output -= step;
          if (d->Output < in) d->Output = in;
        }
        d->last = now;
      }
    }
  }
  if (std::isnan(d->Output)) d->Output = 0;
}

void Logics_Damper_Dispose(void* context) { freeContext(context); }

// --- AnalogFilter ---------------------------------------------------------------------------------

LOGICS_PIN_OPS(AnalogFilter, kFilterInputs, kFilterOutputs)

int Logics_AnalogFilter_Initialize(LogicBlock* block, void** context) {
  AnalogFilter* f = LOGICS_NEW_CONTEXT(AnalogFilter, AnalogFilter, block);
  if (f == NULL) return -1;
  f->StartupTime = f->Level = f->Threshold = f->Aggression = 10.0;
  LogicBlock_GetConstant_WLDEC(block, "StartupTime", &f->StartupTime);
  LogicBlock_GetConstant_WLDEC(block, "Level", &f->Level);
  LogicBlock_GetConstant_WLDEC(block, "Threshold", &f->Threshold);
  LogicBlock_GetConstant_WLDEC(block, "Aggression", &f->Aggression);
  restoreOutput(block, &f->Output);
  *context = f;
  return 0;
}

// One step of 1 / (Strength + 1) of the difference per pass; small changes
// (below Threshold) are smoothed harder by Aggression.
void Logics_AnalogFilter_Work(void* context, double now, int32_t tick) {
  AnalogFilter* f = (AnalogFilter*)context;
  if (f->Input == NULL) return;
  take(f->LevelIn, &f->Level);
  take(f->ThresholdIn, &f->Threshold);
  take(f->AggressionIn, &f->Aggression);
  if (f->holdEnd == 0) {
    f->holdEnd = now + f->StartupTime;
    return;
  }
  if (f->holdEnd > now) return;
  if (f->last == 0) f->last = now;
  double in = *(const double*)f->Input;
  if (LogicsSlot_IsTrue(f->Bypass)) {
    f->Output = in;
  } else {
    double dt = (now - f->last) / 1000.0;
    double diff = in - f->Output;
    double k = f->Level + (f->Threshold > std::fabs(diff) ? f->Aggression : 0);
    f->Strength = (dt + 1.0) * k;
    f->Output = f->Output + diff / (f->Strength + 1.0);
  }
  f->last = now;
  if (tick >= 0) storeOutput(f->block, f->Output);
}

void Logics_AnalogFilter_Dispose(void* context) { freeContext(context); }

// --- SineWave -------------------------------------------------------------------------------------

// One sample: the phase (degrees) advances by frequency × elapsed and wraps at 360.
double generate_sine_wave(double amplitude, double frequency, double offset, double elapsed, double* phase) {
  *phase = std::fmod(*phase + frequency * 360.0 * elapsed, 360.0);
  return amplitude * std::sin(*phase * M_PI / 180.0) + offset;
}

LOGICS_PIN_OPS(SineWave, kSineInputs, kSineOutputs)

int Logics_SineWave_Initialize(LogicBlock* block, void** context) {
  SineWave* s = LOGICS_NEW_CONTEXT(SineWave, SineWave, block);
  if (s == NULL) return -1;
  s->Frequency = s->Amplitude = s->Offset = 1.0;
  LogicBlock_GetConstant_WLDEC(block, "Frequency", &s->Frequency);
  LogicBlock_GetConstant_WLDEC(block, "Amplitude", &s->Amplitude);
  LogicBlock_GetConstant_WLDEC(block, "Offset", &s->Offset);
  *context = s;
  return 0;
}

void Logics_SineWave_Work(void* context, double now, int32_t tick) {
  (void)tick;
  SineWave* s = (SineWave*)context;
  if (s->Enable != NULL && *(const uint8_t*)s->Enable == 0) {
    s->Output = s->Phase = 0;
    return;
  }
  if (s->Sync != NULL) {
    uint8_t sync = *(const uint8_t*)s->Sync;
    if (s->syncLatch) {
      if (sync == 0) s->syncLatch = 0;
    } else if (sync == 1) {
      s->last = now;
      s->Phase = 0;
      s->syncLatch = 1;
    }
  }
  if (LogicsSlot_IsTrue(s->Pause)) {
    s->last = now;
    return;
  }
  take(s->FrequencyIn, &s->Frequency);
  take(s->AmplitudeIn, &s->Amplitude);
  take(s->OffsetIn, &s->Offset);
  if (s->last == 0) {
    s->last = std::floor(now);
    return;
  }
  s->Output = generate_sine_wave(s->Amplitude, s->Frequency, s->Offset, now - s->last, &s->Phase);
  s->last = now;
}

void Logics_SineWave_Dispose(void* context) { freeContext(context); }
