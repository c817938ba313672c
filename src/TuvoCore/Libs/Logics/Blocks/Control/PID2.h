#pragma once
// The PID core of the PIDRegulator block: a positional PID with a sample
// time, output limits with clamping anti-windup, an integration error limit,
// an offset and a bumpless manual set. The record reads its input and set
// point and writes its output through addresses held by the caller. Times are
// seconds.
#include <cstdint>

typedef struct PID2 {
  const double* input;
  double* output;
  const double* setpoint;
  double raw;  // the unclamped output of the last computation
  double P, I, D;
  double outMax, outMin;
  double integrErrLimit;
  double offset;
  double integral;
  double prevIntegralError;
  double prevError;
  double lastTime;  // 0: none yet
  double sampleTime;
  int32_t direction;  // 1 reverse acting
  uint8_t integrating;
} PID2;

// Sample time 1, limits 0 to 100, direct acting, empty integral, then
// PID2_tune(P, I, D) (refused values leave P 1, I 1200, D 1). Always 0.
int PID2_init(PID2* pid, const double* input, double* output, const double* setpoint, double P, double I, double D,
              double integrErrLimit, double offset);
// Takes all three, or nothing when P is not above 0 or I or D is negative
// (or any is not a number): a zero band would divide by zero.
void PID2_tune(PID2* pid, double P, double I, double D);
// Ignored when min >= max; else takes them and clamps the output into them.
void PID2_limits(PID2* pid, double min, double max);
void PID2_direction(PID2* pid, int32_t reverse);
// A sample time that is not above 0 counts as 1 s (it is a divisor).
void PID2_setsampletime(PID2* pid, double seconds);
// 0 and records now when no computation was made yet; 1 when a sample time passed, else 0.
int PID2_need_compute(PID2* pid, double now);
// One computation; a non-finite error changes nothing. Returns 1.
int PID2_compute(PID2* pid, double now);
// Bumpless set: the integral absorbs the difference so that the output is
// value (clamped); the next PID2_need_compute only records the time.
void PID2_setOutput(PID2* pid, double value);
