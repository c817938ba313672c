// Temperature control: Thermostat (on/off with a hysteresis band) and
// PIDRegulator (the PID core with a dead zone, a manual pilot position and a
// damped, rate-limited output). Nothing is stored: both start from their
// defaults after a load.
#include <cmath>

#include "Logics/Blocks/Control/PID2.h"
#include "Logics/Blocks/LogicsBlockKit.h"

namespace {

void freeContext(void* context) { WAllocator_Free(context); }

struct Thermostat {
  LogicBlock* block;
  LogicSlot Temperature;
  LogicSlot SetPointIn;
  LogicSlot HysteresisIn;
  uint8_t Active;
  uint8_t Error;
  double SetPoint;
  double Hysteresis;
  uint8_t Cooling;
};
const LogicsPin kThermostatInputs[] = {
    LOGICS_PIN(Thermostat, "DEC", "Temperature", Temperature),
    LOGICS_PIN(Thermostat, "DEC", "SetPoint", SetPointIn),
    LOGICS_PIN(Thermostat, "DEC", "Hysteresis", HysteresisIn),
};
const LogicsPin kThermostatOutputs[] = {
    LOGICS_PIN(Thermostat, "BOOL", "Active", Active),
    LOGICS_PIN(Thermostat, "BOOL", "Error", Error),
};

struct PIDRegulator {
  LogicBlock* block;
  LogicSlot Temperature;
  LogicSlot SetPointIn;
  LogicSlot ProportionalIn;
  LogicSlot IntegralIn;
  LogicSlot DerivativeIn;
  LogicSlot LowLimitIn;
  LogicSlot HighLimitIn;
  LogicSlot Pilot;
  LogicSlot Position;
  double Output;
  double Undamped;
  double Raw;
  double Error;
  uint8_t IntegralActive;
  double SetPoint, Proportional, Integral, Derivative, LowLimit, HighLimit;
  double IntegrErrLimit, Offset, SampleTime, DeadZone, Damping;
  uint32_t Direction;
  PID2 pid;
  double input;   // the core's input
  double output;  // the core's output
  uint8_t computed;
  double damped;
  double lastDamping;  // 0: none
  double rate;         // output units per second
};
const LogicsPin kPidInputs[] = {
    LOGICS_PIN(PIDRegulator, "DEC", "Temperature", Temperature),
    LOGICS_PIN(PIDRegulator, "DEC", "SetPoint", SetPointIn),
    LOGICS_PIN(PIDRegulator, "DEC", "Proportional", ProportionalIn),
    LOGICS_PIN(PIDRegulator, "DEC", "Integral", IntegralIn),
    LOGICS_PIN(PIDRegulator, "DEC", "Derivative", DerivativeIn),
    LOGICS_PIN(PIDRegulator, "DEC", "LowLimit", LowLimitIn),
    LOGICS_PIN(PIDRegulator, "DEC", "HighLimit", HighLimitIn),
    LOGICS_PIN(PIDRegulator, "BOOL", "Pilot", Pilot),
    LOGICS_PIN(PIDRegulator, "DEC", "Position", Position),
};
const LogicsPin kPidOutputs[] = {
    LOGICS_PIN(PIDRegulator, "DEC", "Output", Output),
    LOGICS_PIN(PIDRegulator, "DEC", "Undamped", Undamped),
    LOGICS_PIN(PIDRegulator, "DEC", "Raw", Raw),
    LOGICS_PIN(PIDRegulator, "DEC", "Error", Error),
    LOGICS_PIN(PIDRegulator, "BOOL", "IntegralActive", IntegralActive),
};

}  // namespace

// --- Thermostat -----------------------------------------------------------------------------------

LOGICS_PIN_OPS(Thermostat, kThermostatInputs, kThermostatOutputs)

int Logics_Thermostat_Initialize(LogicBlock* block, void** context) {
  Thermostat* t = LOGICS_NEW_CONTEXT(Thermostat, Thermostat, block);
  if (t == NULL) return -1;
  t->SetPoint = 20.0;
  t->Hysteresis = 2.0;
  LogicBlock_GetConstant_WLDEC(block, "SetPoint", &t->SetPoint);
  LogicBlock_GetConstant_WLDEC(block, "Hysteresis", &t->Hysteresis);
  json_t* cooling = NULL;
  if (LogicBlock_GetConstant(block, "Cooling", &cooling) != 0 && json_is_boolean(cooling))
    t->Cooling = json_is_true(cooling) ? 1 : 0;
  *context = t;
  return 0;
}

void Logics_Thermostat_Work(void* context, double now, int32_t tick) {
  (void)now;
  (void)tick;
  Thermostat* t = (Thermostat*)context;
  if (t->Temperature == NULL) return;
  double v = *(const double*)t->Temperature;
  if (std::isnan(v)) {
    t->Active = 0;
    t->Error = 1;
    return;
  }
  t->Error = 0;
  if (t->SetPointIn != NULL) t->SetPoint = *(const double*)t->SetPointIn;
  if (t->HysteresisIn != NULL) t->Hysteresis = *(const double*)t->HysteresisIn;
  double sp = t->SetPoint, h = t->Hysteresis;
  if (!t->Cooling) {
    if (v <= sp - h)
      t->Active = 1;
    else if (v >= h + sp)
      t->Active = 0;
  } else {
    if (h + sp <= v)
      t->Active = 1;
    else if (sp - h >= v)
      t->Active = 0;
  }
}

void Logics_Thermostat_Dispose(void* context) { freeContext(context); }

// --- PIDRegulator ---------------------------------------------------------------------------------

LOGICS_PIN_OPS(PIDRegulator, kPidInputs, kPidOutputs)

int Logics_PIDRegulator_Initialize(LogicBlock* block, void** context) {
  PIDRegulator* r = LOGICS_NEW_CONTEXT(PIDRegulator, PIDRegulator, block);
  if (r == NULL) return -1;
  r->SetPoint = 20.0;
  r->Proportional = 1.0;
  r->Integral = 1200.0;
  r->Derivative = 1.0;
  r->HighLimit = 100.0;
  r->SampleTime = 1.0;
  r->Damping = 100.0;
  LogicBlock_GetConstant_WLDEC(block, "SetPoint", &r->SetPoint);
  LogicBlock_GetConstant_WLDEC(block, "Proportional", &r->Proportional);
  LogicBlock_GetConstant_WLDEC(block, "Integral", &r->Integral);
  LogicBlock_GetConstant_WLDEC(block, "Derivative", &r->Derivative);
  LogicBlock_GetConstant_WLDEC(block, "LowLimit", &r->LowLimit);
  LogicBlock_GetConstant_WLDEC(block, "HighLimit", &r->HighLimit);
  LogicBlock_GetConstant_WLDEC(block, "IntegrErrLimit", &r->IntegrErrLimit);
  LogicBlock_GetConstant_WLDEC(block, "Offset", &r->Offset);
  LogicBlock_GetConstant_WLDEC(block, "SampleTime", &r->SampleTime);
  LogicBlock_GetConstant_WLDEC(block, "DeadZone", &r->DeadZone);
  LogicBlock_GetConstant_WLDEC(block, "Damping", &r->Damping);
  LogicBlock_GetConstant_ENUM(block, "Direction", &r->Direction);
  if (r->Derivative <= 0) r->Derivative = 1.0;
  PID2_init(&r->pid, &r->input, &r->output, &r->SetPoint, r->Proportional, r->Integral, r->Derivative,
            r->IntegrErrLimit, r->Offset);
  PID2_direction(&r->pid, r->Direction == 1 ? 1 : 0);
  PID2_limits(&r->pid, r->LowLimit, r->HighLimit);
  PID2_setsampletime(&r->pid, r->SampleTime);
  double span = std::fabs(r->HighLimit - r->LowLimit);
  r->rate = (r->Damping > 0 && span != 0) ? span / r->Damping : 1.0;
  *context = r;
  return 0;
}

// A connected pin's value when it differs from the held one; 1 when taken.
static int takeChanged(LogicSlot slot, double* held) {
  if (slot == NULL) return 0;
  double v = *(const double*)slot;
  if (v == *held) return 0;
  *held = v;
  return 1;
}

void Logics_PIDRegulator_Work(void* context, double now, int32_t tick) {
  (void)tick;
  PIDRegulator* r = (PIDRegulator*)context;
  if (r->Temperature == NULL) {
    r->Output = 0;
    r->Error = 0;
  } else {
    double t = *(const double*)r->Temperature;
    r->input = t;
    if (r->SetPointIn != NULL) r->SetPoint = *(const double*)r->SetPointIn;
    int retune = takeChanged(r->ProportionalIn, &r->Proportional);
    retune |= takeChanged(r->IntegralIn, &r->Integral);
    if (r->DerivativeIn != NULL && *(const double*)r->DerivativeIn > 0) retune |= takeChanged(r->DerivativeIn, &r->Derivative);
    int limits = takeChanged(r->LowLimitIn, &r->LowLimit);
    limits |= takeChanged(r->HighLimitIn, &r->HighLimit);
    if (limits) {
      PID2_limits(&r->pid, r->LowLimit, r->HighLimit);
      retune = 1;
    }
    if (retune) PID2_tune(&r->pid, r->Proportional, r->Integral, r->Derivative);
    int piloted = r->Pilot != NULL && r->Position != NULL && *(const uint8_t*)r->Pilot == 1;
    if (piloted) PID2_setOutput(&r->pid, *(const double*)r->Position);
    if (!r->computed) {
      PID2_compute(&r->pid, now);
      r->computed = 1;
    } else if (std::fabs(t - r->SetPoint) > r->DeadZone && PID2_need_compute(&r->pid, now) == 1) {
      PID2_compute(&r->pid, now);
    }
    r->IntegralActive = r->pid.integrating;
    double z = r->output;
    r->Undamped = z;
    if (piloted) {
      r->Output = z;
      r->damped = z;
    } else if (r->Damping <= 0) {
      r->Output = z;
    } else {
      double dt = r->lastDamping > 0 ? now - r->lastDamping : 0;
      r->lastDamping = now;
      if (r->damped < r->LowLimit)
        r->damped = r->LowLimit;
      else if (r->damped > r->HighLimit)
        r->damped = r->HighLimit;
      if (z > r->damped)
        r->damped = std::fmin(z, r->damped + dt * r->rate);
      else if (z < r->damped)
        r->damped = std::fmax(z, r->damped - dt * r->rate);
      double hundredths = r->damped * 100.0;
      // Truncated toward zero to hundredths; out of the 32-bit range it stays as it is.
      r->Output = (hundredths > -2147483648.0 && hundredths < 2147483648.0) ? (double)(int32_t)hundredths / 100.0
                                                                            : r->damped;
    }
    r->Error = t - r->SetPoint;
  }
  if (std::isnan(r->Output)) r->Output = 0;
  if (std::isnan(r->Undamped)) r->Undamped = 0;
  r->Raw = r->pid.raw;
}

void Logics_PIDRegulator_Dispose(void* context) { freeContext(context); }
