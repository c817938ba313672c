// PID core; see PID2.h.
#include "PID2.h"

#include <cmath>

int PID2_init(PID2* pid, const double* input, double* output, const double* setpoint, double P, double I, double D,
              double integrErrLimit, double offset) {
  pid->input = input;
  pid->output = output;
  pid->setpoint = setpoint;
  pid->raw = 0;
  pid->sampleTime = 1.0;
  pid->outMax = 100.0;
  pid->outMin = 0;
  pid->direction = 0;
  pid->integral = pid->prevIntegralError = pid->prevError = 0;
  pid->integrErrLimit = integrErrLimit;
  pid->offset = offset;
  if (*output > pid->outMax)
    *output = pid->outMax;
  else if (*output < pid->outMin)
    *output = pid->outMin;
  pid->P = 1.0;
  pid->I = 1200.0;
  pid->D = 1.0;
  PID2_tune(pid, P, I, D);
  pid->lastTime = 0;
  pid->integrating = 0;
  return 0;
}

void PID2_tune(PID2* pid, double P, double I, double D) {
  if (!(P > 0) || !(I >= 0) || !(D >= 0) || !std::isfinite(P) || !std::isfinite(I) || !std::isfinite(D)) return;
  pid->P = P;
  pid->I = I;
  pid->D = D;
}

void PID2_limits(PID2* pid, double min, double max) {
  if (!(min < max)) return;
  pid->outMin = min;
  pid->outMax = max;
  if (*pid->output > max)
    *pid->output = max;
  else if (*pid->output < min)
    *pid->output = min;
}

void PID2_direction(PID2* pid, int32_t reverse) { pid->direction = reverse; }

void PID2_setsampletime(PID2* pid, double seconds) { pid->sampleTime = seconds > 0 && std::isfinite(seconds) ? seconds : 1.0; }

int PID2_need_compute(PID2* pid, double now) {
  if (pid->lastTime == 0) {
    pid->lastTime = now;
    return 0;
  }
  return now - pid->lastTime >= pid->sampleTime ? 1 : 0;
}

static double errorOf(const PID2* pid) {
  double e = *pid->setpoint - *pid->input;
  return pid->direction == 1 ? -e : e;
}

int PID2_compute(PID2* pid, double now) {
  double e = errorOf(pid);
  if (!std::isfinite(e)) return 1;  // a missing measurement must not poison the integral
  double k = (pid->outMax - pid->outMin) / pid->P;
  double pp = k * e;
  double held = pid->integral;
  double ic = held + pid->sampleTime * e;
  double dp = (e - pid->prevError) / pid->sampleTime * pid->D;
  double out = ((pp + ic) + dp) + pid->offset;
  pid->raw = out;
  pid->integrating = 0;
  if (out > pid->outMax) {
    pid->integral = ic - (out - pid->outMax);
    out = pid->outMax;
    pid->raw = pid->outMax;
  } else if (out < pid->outMin) {
    pid->integral = ic + (pid->outMin - out);
    out = pid->outMin;
    pid->raw = pid->outMin;
  } else {
    pid->integral = ic;
    if (pid->I > 0) {
      if (std::fabs(e) >= pid->integrErrLimit) {
        if (e != 0) {
          // Trapezoidal integration from the sum held before this computation.
          pid->integral = held + (e + pid->prevIntegralError) * (k / pid->I) * 0.5;
          out = ((pp + pid->integral) + dp) + pid->offset;
          pid->integrating = 1;
        }
        pid->prevIntegralError = e;
      } else {
        pid->prevIntegralError = 0;
      }
    }
  }
  *pid->output = out;
  pid->lastTime = now;
  pid->prevError = e;
  return 1;
}

void PID2_setOutput(PID2* pid, double value) {
  if (value < pid->outMin)
    value = pid->outMin;
  else if (value > pid->outMax)
    value = pid->outMax;
  double e = errorOf(pid);
  double k = (pid->outMax - pid->outMin) / pid->P;
  double pp = k * e;
  double dp = (e - pid->prevError) / pid->sampleTime * pid->D;
  double sum = pid->integral - ((((pp + pid->integral) + dp) + pid->offset) - value);
  if (!std::isfinite(sum)) return;  // no measurement: keep the core as it is
  pid->integral = sum;
  pid->lastTime = 0;
  *pid->output = ((pp + pid->integral) + dp) + pid->offset;
}
