#include "OptimumStart/OptimumStart_Model.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "NLog/NLog.h"

#define TAG "OptimumStart"

namespace {

// Bounds and largest step per update of the seven fixed states.
const double kLower[7] = {-60.0, -60.0, -4.605170185988091, -6.907755278982137, -11.512925464970229,
                          -13.815510557964274, -2.995732273553991};
const double kUpper[7] = {80.0, 80.0, 2.995732273553991, 1.6094379124341003, 0.0, 0.0, 4.0943445622221};
const double kMaxStep[7] = {0.0, 0.0, 0.05, 0.05, 0.05, 0.05, 0.05};

constexpr double kTempMin = -40.0, kTempMax = 60.0;
constexpr double kJumpPerMinute = 5.0;     // K; a sensor cannot honestly move faster
constexpr double kOutlierGate = 4.0;       // standard deviations
constexpr uint64_t kControlledMs = 1800000;  // 30 min after an occupied call the room is still controlled
constexpr double kWindow = 43200.0;        // s, one snapshot window
constexpr uint64_t kRecentRecoveryMs = 86400000;
constexpr uint64_t kSaveEveryMs = 3600000;

struct PredictInput {
  double u, outdoor, wind, solar;
};

double Clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }
bool Usable(double t) { return std::isfinite(t) && t >= kTempMin && t <= kTempMax; }

void RatesFromX(const OptimumStart_Model* m, const double* x, OptimumStart_Rates* r) {
  r->r0 = std::exp(x[2]);
  r->r1 = std::exp(x[3]);
  r->r2 = std::exp(x[4]);
  r->r3 = std::exp(x[5]);
  r->r4 = std::exp(x[6]);
  r->cw = m->windIndex >= 0 ? x[m->windIndex] : 0.0;
  r->cs = m->sunIndex >= 0 ? x[m->sunIndex] : 0.0;
  r->b = x[m->biasIndex];
}

void Slopes(const OptimumStart_Rates* r, double T, double S, double u, double To, double f, double s, double* dT,
            double* dS) {
  *dT = r->r0 * (S - T) + r->r1 * f * (To - T) + r->r4 * u + r->cs * s + r->b;
  *dS = r->r2 * (T - S) + r->r3 * (To - S);
}

double WindFactor(const OptimumStart_Rates* r, double wind) {
  double f = 1.0 + r->cw * wind;
  return f < 0.1 ? 0.1 : f;
}

void TakeSnapshot(OptimumStart_Model* m, OptimumStart_Snapshot* s, uint64_t now) {
  const int n = m->filter.n;
  s->valid = 1;
  s->time = now;
  std::memcpy(s->x, m->filter.x, sizeof(double) * n);
  std::memcpy(s->P, m->filter.P, sizeof(double) * n * n);
}

void ResetWindow(OptimumStart_Model* m) {
  m->windowTime = 0.0;
  m->windowSteps = 0;
  m->windowOutliers = 0;
  m->windowDisturbed = 0;
}

void ResetMisfit(OptimumStart_Model* m) {
  m->misfitMean = 0.0;
  m->misfitMeanSquare = 1.0;
  m->misfitDuration = 0.0;
}

int Recover(OptimumStart_Model* m, uint64_t now, const char* reason) {
  bool recent = m->lastRecoveryTime != 0 && now - m->lastRecoveryTime < kRecentRecoveryMs;
  m->lastRecoveryTime = now ? now : 1;
  if (!m->good.valid || recent) {
    uint32_t colds = m->coldStarts + 1;
    OptimumStart_Model_ColdStart(m);
    m->coldStarts = colds;
    m->dirty = 1;
    NLOG_ERROR(TAG, "Filter %s and %s: cold start from installer parameters", reason,
               recent ? "recovered less than a day ago" : "no good state to restore");
    return OPTIMUMSTART_COLD_START;
  }
  const int n = m->filter.n;
  std::memcpy(m->filter.x, m->good.x, sizeof(double) * n);
  std::memcpy(m->filter.P, m->good.P, sizeof(double) * n * n);
  double age = now > m->good.time ? (double)(now - m->good.time) / 1000.0 : 0.0;
  OptimumStart_Model_InflateForTime(m, age, 1);
  if (std::isfinite(m->lastIndoor)) Predict_EKF_ResetElement(&m->filter, 0, m->lastIndoor, m->filter.R[0]);
  ResetMisfit(m);
  m->good.valid = 0;
  m->latest.valid = 0;
  ResetWindow(m);
  m->consecutiveRejections = 0;
  TakeSnapshot(m, &m->good, now);
  m->consecutiveOutliers = 0;
  m->fullDemandRunTime = 0.0;
  m->fullDemandRunCounted = 0;
  m->restores++;
  m->dirty = 1;
  NLOG_WARN(TAG, "Filter %s: restored the last good state (%.1f h old)", reason, age / 3600.0);
  return OPTIMUMSTART_RESTORED;
}

// Three rejections in a row mean the filter is stuck: recover. Below that the
// step reports the filter's error and is retried on the next one.
int Rejected(OptimumStart_Model* m, uint64_t now, const char* what, int error) {
  m->windowDisturbed = 1;
  m->consecutiveRejections++;
  if (m->consecutiveRejections >= 3) return Recover(m, now, "rejected steps");
  NLOG_WARN(TAG, "%s rejected (%i)", what, error);
  return error;
}

void Window(OptimumStart_Model* m, uint64_t now, double dt, bool bad, bool disturbed) {
  m->windowTime += dt;
  m->windowSteps++;
  if (bad) m->windowOutliers++;
  if (disturbed) m->windowDisturbed = 1;
  if (m->windowTime < kWindow) return;
  bool inBounds = Predict_EKF_InBounds(&m->filter) == 1;
  if (m->windowDisturbed) {
    if (inBounds)
      TakeSnapshot(m, &m->latest, now);
    else
      m->latest.valid = 0;
  } else if (inBounds) {
    // The good snapshot is always at least one clean window old.
    if (m->latest.valid && m->windowOutliers <= 0.1 * m->windowSteps) m->good = m->latest;
    TakeSnapshot(m, &m->latest, now);
  } else {
    m->latest.valid = 0;
  }
  ResetWindow(m);
}

void SaveIfDue(OptimumStart_Model* m, uint64_t now) {
  if (!m->path[0] || !m->dirty || now - m->lastSaveTime < kSaveEveryMs) return;
  OptimumStart_Model_Save(m);
  m->lastSaveTime = now;
}

int PredictOver(OptimumStart_Model* m, const PredictInput* in, double dt, double limit) {
  OptimumStart_Rates r;
  RatesFromX(m, m->filter.x, &r);
  int n = OptimumStart_SubStepCount(&r, in->wind, dt, limit);
  if (n < 0) return -4;
  m->subSteps = n;  // every Jacobian evaluation must use the same count
  return Predict_EKF_Predict(&m->filter, in, dt);
}

}  // namespace

const OptimumStart_Building g_OptimumStart_Buildings[4] = {
    {"Stone", {6.88, 0.0894, 0.122, 0.168, 0.0816, 0.301, 0.5, 0.37}},
    {"Brick", {10.0, 0.0435, 0.152, 0.298, 0.0852, 0.14, 1.07, 0.35}},
    {"Wood", {19.2, 0.46, 0.495, 1.65, 0.0791, 0.301, 0.5, 1.1}},
    {"Modern", {19.2, 0.46, 0.495, 1.65, 0.0791, 0.301, 0.5, 0.53}},
};

const OptimumStart_Building* OptimumStart_Defaults_Building(int index) {
  if (index < 0 || index > 3) return nullptr;
  return &g_OptimumStart_Buildings[index];
}

double OptimumStart_Defaults_RateFromReference(double reference, double value) {
  if (std::isfinite(reference) && std::isfinite(value) && reference > 0.0 && value > 0.0) return value / reference;
  return NAN;
}

double OptimumStart_Defaults_StepResponse(const OptimumStart_Rates* r, double hours) {
  if (!r || !std::isfinite(hours) || hours < 0.0) return NAN;
  int steps = (int)std::ceil(hours * 60.0);
  if (steps < 1) steps = 1;
  double h = hours / steps;
  double T = 0.0, S = 0.0;
  auto f = [r](double t, double s, double* dt, double* ds) {
    *dt = r->r0 * (s - t) - r->r1 * t + 1.0;
    *ds = r->r2 * (t - s) - r->r3 * s;
  };
  for (int i = 0; i < steps; i++) {
    double k1t, k1s, k2t, k2s, k3t, k3s, k4t, k4s;
    f(T, S, &k1t, &k1s);
    f(T + 0.5 * h * k1t, S + 0.5 * h * k1s, &k2t, &k2s);
    f(T + 0.5 * h * k2t, S + 0.5 * h * k2s, &k3t, &k3s);
    f(T + h * k3t, S + h * k3s, &k4t, &k4s);
    T += h / 6.0 * (k1t + 2 * k2t + 2 * k3t + k4t);
    S += h / 6.0 * (k1s + 2 * k2s + 2 * k3s + k4s);
  }
  return T;
}

int OptimumStart_Defaults_Rates(const OptimumStart_Installer* installer, OptimumStart_Rates* out) {
  if (!out) return -1;
  bool usable = installer != nullptr;
  double v = installer ? installer->HeatupRate : 1.0;
  if (!std::isfinite(v) || v <= 0.0) {
    v = 1.0;
    usable = false;
  }
  const OptimumStart_Building* row = installer ? OptimumStart_Defaults_Building(installer->BuildingType) : nullptr;
  if (!row) {
    row = &g_OptimumStart_Buildings[0];
    usable = false;
  }
  const double* c = row->c;
  double th = Clamp(10.0 / v, 0.25, 240.0);
  double k = 1.0 / std::fmax(0.25 * th, c[0]);
  out->r1 = c[1] * k;
  out->r0 = k - out->r1;
  out->r2 = (1.0 - c[1]) / c[0] * c[2];
  out->r3 = c[3] * out->r2;
  out->r4 = 1.0;
  out->r4 = 10.0 / OptimumStart_Defaults_StepResponse(out, th);
  out->cw = c[4];
  out->cs = c[5];
  out->b = 0.0;
  return usable ? 0 : -1;
}

int OptimumStart_SubStepCount(const OptimumStart_Rates* r, double wind, double seconds, double limit) {
  if (!r) return -1;
  double f = WindFactor(r, std::isfinite(wind) && wind > 0.0 ? wind : 0.0);
  double sum = r->r0 + r->r1 * f + r->r2 + r->r3;
  if (!std::isfinite(sum) || !std::isfinite(seconds) || seconds < 0.0) return -1;
  double a = std::ceil(seconds / limit);
  double b = std::ceil(2.0 * (seconds / 3600.0) * sum);
  double n = a > b ? a : b;
  if (!(n <= 4096.0)) return -1;
  return n < 1.0 ? 1 : (int)n;
}

void OptimumStart_Integrate(const OptimumStart_Rates* r, double* air, double* masonry, double u, double outdoor,
                            double wind, double solar, double seconds, int n) {
  if (n < 1) n = 1;
  double f = WindFactor(r, wind);
  double h = seconds / n / 3600.0;
  double T = *air, S = *masonry;
  for (int i = 0; i < n; i++) {
    double dT0, dS0, dT1, dS1;
    Slopes(r, T, S, u, outdoor, f, solar, &dT0, &dS0);
    Slopes(r, T + h * dT0, S + h * dS0, u, outdoor, f, solar, &dT1, &dS1);
    T += 0.5 * h * (dT0 + dT1);
    S += 0.5 * h * (dS0 + dS1);
  }
  *air = T;
  *masonry = S;
}

int OptimumStart_Propagate(const OptimumStart_Rates* r, double* air, double* masonry, double demand, double outdoor,
                           double wind, double solar, double seconds) {
  if (!r || !air || !masonry || !std::isfinite(*air) || !std::isfinite(*masonry) || !std::isfinite(outdoor) ||
      !std::isfinite(seconds) || seconds < 0.0)
    return -1;
  double u = std::isfinite(demand) ? Clamp(demand / 100.0, 0.0, 1.0) : 0.0;
  double w = std::isfinite(wind) && wind >= 0.0 ? wind : 0.0;
  double s = std::isfinite(solar) ? Clamp(solar, 0.0, 1.0) : 0.0;
  int n = OptimumStart_SubStepCount(r, w, seconds, OPTIMUMSTART_STEP_LIMIT);
  if (n < 0) return -1;
  OptimumStart_Integrate(r, air, masonry, u, outdoor, w, s, seconds, n);
  return 0;
}

void OptimumStart_Model_Transition(void* context, const double* x, const void* input, double dt, double* xOut) {
  const OptimumStart_Model* m = static_cast<const OptimumStart_Model*>(context);
  const PredictInput* in = static_cast<const PredictInput*>(input);
  std::memcpy(xOut, x, sizeof(double) * m->filter.n);
  OptimumStart_Rates r;
  RatesFromX(m, x, &r);
  OptimumStart_Integrate(&r, &xOut[0], &xOut[1], in->u, in->outdoor, in->wind, in->solar, dt, m->subSteps);
}

void OptimumStart_Model_Measure(void*, const double* x, double* zOut) { zOut[0] = x[0]; }

void OptimumStart_Model_InflateForTime(OptimumStart_Model* m, double seconds, int withParameters) {
  if (!m || !(seconds > 0.0)) return;
  const int n = m->filter.n;
  m->filter.P[1 * n + 1] += std::fmin(0.05 * seconds / 3600.0, 9.0);
  if (withParameters)
    for (int i = 2; i < n; i++) m->filter.P[i * n + i] += seconds * m->filter.Q[i];
}

void OptimumStart_Model_ColdStart(OptimumStart_Model* m) {
  m->termMask &= 3;
  m->windIndex = (m->termMask & 1) ? 7 : -1;
  m->sunIndex = (m->termMask & 2) ? 7 + (m->termMask & 1) : -1;
  m->biasIndex = 7 + (m->termMask & 1) + ((m->termMask >> 1) & 1);
  const int n = m->biasIndex + 1;
  Predict_EKF_Initialize(&m->filter, n, 1, OptimumStart_Model_Transition, OptimumStart_Model_Measure, m);
  for (int i = 0; i < 7; i++) {
    m->filter.lower[i] = kLower[i];
    m->filter.upper[i] = kUpper[i];
    m->filter.maxStep[i] = kMaxStep[i];
  }
  auto extra = [m](int i, double lo, double hi, double step) {
    if (i < 0) return;
    m->filter.lower[i] = lo;
    m->filter.upper[i] = hi;
    m->filter.maxStep[i] = step;
  };
  extra(m->windIndex, -0.02, 0.5, 0.005);
  extra(m->sunIndex, -1.0, 30.0, 0.1);
  extra(m->biasIndex, -3.0, 3.0, 0.02);

  OptimumStart_Rates r;
  if (OptimumStart_Defaults_Rates(&m->installer, &r) != 0)
    NLOG_WARN(TAG, "Installer parameters not usable, starting from Stone / %.1f C/h", 1.0);
  double* x = m->filter.x;
  x[0] = x[1] = 10.0;
  const double rates[5] = {r.r0, r.r1, r.r2, r.r3, r.r4};
  for (int k = 0; k < 5; k++) x[k + 2] = Clamp(std::log(rates[k]), kLower[k + 2], kUpper[k + 2]);
  if (m->windIndex >= 0) x[m->windIndex] = Clamp(r.cw, -0.02, 0.5);
  if (m->sunIndex >= 0) x[m->sunIndex] = Clamp(r.cs, -1.0, 30.0);
  x[m->biasIndex] = Clamp(r.b, -3.0, 3.0);

  const OptimumStart_Building* row = OptimumStart_Defaults_Building(m->installer.BuildingType);
  double sigma = row && std::isfinite(row->c[6]) && row->c[6] > 0.0 ? row->c[6] : 1.1;
  double* P = m->filter.P;
  double* Q = m->filter.Q;
  P[0] = 0.0225;
  P[1 * n + 1] = 9.0;
  Q[0] = 1e-6;
  Q[1] = 1e-9;
  for (int i = 2; i <= 5; i++) P[i * n + i] = sigma * sigma;
  P[6 * n + 6] = 1.21;
  for (int i = 2; i <= 6; i++) Q[i] = 1e-11;
  if (m->windIndex >= 0) {
    P[m->windIndex * n + m->windIndex] = 0.0025;
    Q[m->windIndex] = 1e-14;
  }
  if (m->sunIndex >= 0) {
    P[m->sunIndex * n + m->sunIndex] = 1.0;
    Q[m->sunIndex] = 1e-11;
  }
  P[m->biasIndex * n + m->biasIndex] = 0.09;
  Q[m->biasIndex] = 1e-11;
  m->filter.R[0] = 0.0225;

  uint64_t lastRecovery = m->lastRecoveryTime;
  uint32_t restores = m->restores, colds = m->coldStarts;
  size_t from = offsetof(OptimumStart_Model, started);
  std::memset(reinterpret_cast<uint8_t*>(m) + from, 0, sizeof(OptimumStart_Model) - from);
  m->lastRecoveryTime = lastRecovery;
  m->restores = restores;
  m->coldStarts = colds;
  m->lastIndoor = NAN;
  m->lastOutdoor = NAN;
  m->subSteps = 1;
  ResetMisfit(m);
}

int OptimumStart_Model_InitializeEx(OptimumStart_Model* model, const OptimumStart_Installer* installer,
                                    uint8_t termMask, const char* path, const OptimumStartExtension* extension) {
  if (!model || !installer || (path && std::strlen(path) > OPTIMUMSTART_PATH_MAX - 1)) return -1;
  std::memset(model, 0, sizeof(*model));
  model->installer = *installer;
  model->termMask = termMask & 3;
  if (extension) model->extension = *extension;
  if (path) std::snprintf(model->path, sizeof model->path, "%s", path);
  OptimumStart_Model_ColdStart(model);
  if (!model->path[0]) return 0;
  return OptimumStart_Model_Load(model);
}

int OptimumStart_Model_Initialize(OptimumStart_Model* model, const OptimumStart_Installer* installer,
                                  uint8_t termMask, const char* path) {
  return OptimumStart_Model_InitializeEx(model, installer, termMask, path, nullptr);
}

void OptimumStart_Model_MarkDirty(OptimumStart_Model* model) {
  if (model) model->dirty = 1;
}

void OptimumStart_Model_Dispose(OptimumStart_Model* model) {
  if (model && model->dirty) OptimumStart_Model_Save(model);
}

void OptimumStart_Model_GetState(const OptimumStart_Model* model, double* air, double* masonry) {
  if (!model) return;
  if (air) *air = model->filter.x[0];
  if (masonry) *masonry = model->filter.x[1];
}

int OptimumStart_Model_IsReady(const OptimumStart_Model* model) {
  if (!model) return 0;
  return model->learningTime >= OPTIMUMSTART_READY_LEARNING && model->fullDemandRuns >= 1 ? 1 : 0;
}

void OptimumStart_Model_GetRates(const OptimumStart_Model* model, OptimumStart_Rates* out) {
  if (!model || !out) return;
  RatesFromX(model, model->filter.x, out);
}

void OptimumStart_Model_GetParams(const OptimumStart_Model* model, double* out) {
  if (!model || !out) return;
  OptimumStart_Rates r;
  RatesFromX(model, model->filter.x, &r);
  const double v[8] = {r.r0, r.r1, r.r2, r.r3, r.r4, r.cw, r.cs, r.b};
  std::memcpy(out, v, sizeof v);
  const int n = model->filter.n;
  auto sd = [&](int i) { return i < 0 ? 0.0 : std::sqrt(model->filter.P[i * n + i]); };
  for (int i = 2; i <= 6; i++) out[8 + i - 2] = sd(i);
  out[13] = sd(model->windIndex);
  out[14] = sd(model->sunIndex);
  out[15] = sd(model->biasIndex);
}

void OptimumStart_Model_GetDiagnostics(const OptimumStart_Model* model, OptimumStart_Diagnostics* out) {
  if (!model || !out) return;
  OptimumStart_Rates r;
  RatesFromX(model, model->filter.x, &r);
  double power = model->installer.InstalledPower;
  out->airHeatCapacity = std::isfinite(power) && power > 0.0 ? power / r.r4 : NAN;
  out->airTimeConstant = 1.0 / (r.r0 + r.r1);
  out->masonryTimeConstant = 1.0 / (r.r2 + r.r3);
  out->heatupRate = r.r4 - 10.0 * r.r1 + r.b;
  out->fullDemandLift = (r.r4 + r.b) / (r.r0 * r.r3 / (r.r2 + r.r3) + r.r1);
  out->windCoefficient100 = r.cw * 100.0;
  out->learningHours = model->learningTime / 3600.0;
  out->updates = model->updates;
  out->outliers = model->outliers;
  out->fullDemandRuns = model->fullDemandRuns;
  out->gaps = model->gaps;
  out->limitedUpdates = model->limitedUpdates;
  out->boundHitUpdates = model->boundHitUpdates;
  out->relearns = model->relearns;
  out->restores = model->restores;
  out->coldStarts = model->coldStarts;
  out->ready = (uint8_t)OptimumStart_Model_IsReady(model);
}

int OptimumStart_Model_PathForBlock(char* buffer, int size, const char* blockId) {
  if (!buffer || !blockId || size <= 0) return -1;
  // The id names one file inside "POS": nothing that walks out of it.
  if (!blockId[0] || std::strchr(blockId, '/') || std::strchr(blockId, '\\') || std::strcmp(blockId, ".") == 0 ||
      std::strcmp(blockId, "..") == 0) {
    buffer[0] = 0;
    return -1;
  }
  int n = std::snprintf(buffer, (size_t)size, "POS/%s.pos", blockId);
  if (n < 0 || n >= size) {
    buffer[0] = 0;
    return -1;
  }
  return 0;
}

int OptimumStart_Model_Step(OptimumStart_Model* m, const OptimumStart_ModelInput* in) {
  if (!m || !in) return -1;
  int flags = 0;
  const uint64_t now = in->now;
  m->filter.context = m;
  if (in->wallClock != 0) m->lastWallClock = in->wallClock;

  bool known = !std::isnan(in->timeToNext) && !std::isnan(in->timeToEnd);
  if (!known) flags |= OPTIMUMSTART_TIMES_UNKNOWN;
  bool occupied = !known || (in->timeToNext <= 0.0 && in->timeToEnd > 0.0);

  double u;
  if (std::isfinite(in->heatDemand) && in->heatDemand >= 0.0 && in->heatDemand <= 100.0) {
    u = in->heatDemand / 100.0;
  } else {
    flags |= OPTIMUMSTART_DEMAND_BAD;
    if (!m->demandWarningLogged) {
      m->demandWarningLogged = 1;
      NLOG_WARN(TAG, "Heat demand %.3f is not a percentage 0..100 (clamped, NaN holds the previous)", in->heatDemand);
    }
    u = std::isfinite(in->heatDemand) ? Clamp(in->heatDemand / 100.0, 0.0, 1.0) : m->lastHeatDemand;
  }

  bool indoorOk = Usable(in->indoor);
  bool outdoorOk = Usable(in->outdoor);
  if (outdoorOk && m->started && std::isfinite(m->lastOutdoor)) {
    double minutes = (double)(now - m->lastOutdoorTime) / 60000.0;
    if (std::fabs(in->outdoor - m->lastOutdoor) > kJumpPerMinute * minutes) outdoorOk = false;
  }

  if (!m->started) {
    if (!indoorOk) return m->lastStepResult = flags | OPTIMUMSTART_NO_INDOOR;
    // First step: the model starts from this measurement.
    Predict_EKF_ResetElement(&m->filter, 0, in->indoor, m->filter.R[0]);
    if (!m->loaded) {
      m->filter.x[1] = in->indoor;
    } else if (m->fileWallClock != 0 && in->wallClock != 0 && m->fileWallClock <= in->wallClock) {
      OptimumStart_Model_InflateForTime(m, (double)(in->wallClock - m->fileWallClock), 1);
    }
    m->started = 1;
    m->lastStepTime = m->lastCallTime = m->lastIndoorTime = m->lastOutdoorTime = now;
    m->lastHeatDemand = u;
    m->lastIndoor = in->indoor;
    m->lastOutdoor = outdoorOk ? in->outdoor : NAN;
    m->lastWind = std::isfinite(in->wind) && in->wind >= 0.0 ? in->wind : 0.0;
    m->lastSolar = std::isfinite(in->solar) ? Clamp(in->solar, 0.0, 1.0) : 0.0;
    m->occupiedSinceStep = occupied;
    if (occupied) m->controlledUntil = now + kControlledMs;
    if (m->loaded && Predict_EKF_InBounds(&m->filter)) TakeSnapshot(m, &m->good, now);
    m->saveClockStarted = 1;
    m->lastSaveTime = now;
    return m->lastStepResult = flags | OPTIMUMSTART_FIRST;
  }

  if (!Predict_EKF_InBounds(&m->filter)) return m->lastStepResult = flags | Recover(m, now, "state not usable");

  if (now <= m->lastCallTime) {
    m->lastHeatDemand = u;
    return m->lastStepResult = flags | OPTIMUMSTART_INTEGRATED;
  }
  m->demandIntegral += m->lastHeatDemand * (double)(now - m->lastCallTime) / 1000.0;
  m->lastHeatDemand = u;
  m->lastCallTime = now;
  if (occupied) {
    m->controlledUntil = now + kControlledMs;
    m->occupiedSinceStep = 1;
  }

  double dt = (double)(now - m->lastStepTime) / 1000.0;
  if (dt < 60.0) return m->lastStepResult = flags | OPTIMUMSTART_INTEGRATED;

  bool controlled = m->occupiedSinceStep || now < m->controlledUntil;
  flags |= OPTIMUMSTART_FILTER_STEP;
  if (controlled) flags |= OPTIMUMSTART_CONTROLLED;
  bool learning = !controlled;

  double outdoor = in->outdoor;
  if (!outdoorOk) {
    flags |= OPTIMUMSTART_OUTDOOR_HELD;
    if (std::isnan(m->lastOutdoor)) {
      m->lastStepTime = now;
      m->demandIntegral = 0.0;
      return m->lastStepResult = flags;
    }
    outdoor = m->lastOutdoor;
    learning = false;
  } else if (std::isnan(m->lastOutdoor)) {
    m->lastOutdoor = outdoor;
  }
  double wind = std::isfinite(in->wind) && in->wind >= 0.0 ? in->wind : m->lastWind;
  double solar = std::isfinite(in->solar) ? Clamp(in->solar, 0.0, 1.0) : m->lastSolar;
  PredictInput pin;
  pin.u = Clamp(m->demandIntegral / dt, 0.0, 1.0);
  pin.outdoor = 0.5 * (m->lastOutdoor + outdoor);
  pin.wind = 0.5 * (m->lastWind + wind);
  pin.solar = 0.5 * (m->lastSolar + solar);
  const int n = m->filter.n;

  auto keepLast = [&] {
    m->lastStepTime = now;
    m->demandIntegral = 0.0;
    m->occupiedSinceStep = 0;
    if (outdoorOk) {
      m->lastOutdoor = outdoor;
      m->lastOutdoorTime = now;
    }
    m->lastWind = wind;
    m->lastSolar = solar;
  };

  if (dt > 3600.0) {
    // A gap: bridge it, trust the parameters less the longer nothing was learned.
    flags |= OPTIMUMSTART_GAP;
    m->gaps++;
    bool predicted = false;
    if (dt <= 604800.0 && outdoorOk && std::isfinite(m->lastOutdoor)) {
      for (int i = 0; i < n; i++) m->filter.frozen[i] = 0;
      predicted = PredictOver(m, &pin, dt, OPTIMUMSTART_GAP_LIMIT) == 0;
    }
    OptimumStart_Model_InflateForTime(m, dt, predicted ? 0 : 1);
    if (indoorOk) {
      Predict_EKF_ResetElement(&m->filter, 0, in->indoor, m->filter.R[0]);
      m->lastIndoor = in->indoor;
      m->lastIndoorTime = now;
    } else {
      m->filter.P[0] += 1.0;
    }
    keepLast();
    m->consecutiveOutliers = 0;
    m->fullDemandRunTime = 0.0;
    m->fullDemandRunCounted = 0;
    m->dirty = 1;
    if (!Predict_EKF_InBounds(&m->filter)) return m->lastStepResult = flags | Recover(m, now, "left the bounds in a gap");
    SaveIfDue(m, now);
    return m->lastStepResult = flags;
  }

  if (!in->outdoorFresh) {
    flags |= OPTIMUMSTART_OUTDOOR_STALE;
    learning = false;
  }
  if (!in->weatherFresh && (m->windIndex >= 0 || m->sunIndex >= 0)) {
    flags |= OPTIMUMSTART_WEATHER_STALE;
    learning = false;
  }
  m->filter.frozen[0] = 0;
  m->filter.frozen[1] = controlled ? 1 : 0;
  for (int i = 2; i < n; i++) m->filter.frozen[i] = learning ? 0 : 1;

  int rc = PredictOver(m, &pin, dt, OPTIMUMSTART_STEP_LIMIT);
  // While the room is controlled the thermostat, not the model, holds the air.
  if (rc == 0 && controlled) m->filter.P[0] += dt * 0.0001;
  keepLast();
  if (rc != 0) {
    int r = Rejected(m, now, "Predict", rc);
    return m->lastStepResult = r < 0 ? r : (flags | r);
  }
  m->dirty = 1;
  if (!Predict_EKF_InBounds(&m->filter)) return m->lastStepResult = flags | Recover(m, now, "left the bounds");

  if (!indoorOk || std::fabs(in->indoor - m->lastIndoor) > kJumpPerMinute * (double)(now - m->lastIndoorTime) / 60000.0) {
    m->consecutiveRejections = 0;
    SaveIfDue(m, now);
    return m->lastStepResult = flags | OPTIMUMSTART_NO_INDOOR;
  }
  m->lastIndoor = in->indoor;
  m->lastIndoorTime = now;
  double z = in->indoor;
  int irc = Predict_EKF_Innovate(&m->filter, &z);

  if (learning && irc == 0 && m->filter.innovationVariance[0] > 0.0) {
    double r = Clamp(m->filter.innovation[0] / std::sqrt(m->filter.innovationVariance[0]), -5.0, 5.0);
    double a = 1.0 - std::exp(-dt / 21600.0);
    m->misfitMean += a * (r - m->misfitMean);
    m->misfitMeanSquare += a * (r * r - m->misfitMeanSquare);
    if (m->misfitMeanSquare > 6.0 || std::fabs(m->misfitMean) > 0.8)
      m->misfitDuration += dt;
    else
      m->misfitDuration = 0.0;
    if (m->misfitDuration >= 172800.0) {
      for (int i = 2; i < n; i++) {
        double s = i == m->windIndex ? 0.02 : i == m->sunIndex ? 0.3 : i == m->biasIndex ? 0.1 : 0.3;
        if (m->filter.P[i * n + i] < s * s) m->filter.P[i * n + i] = s * s;
      }
      m->filter.P[1 * n + 1] += 0.25;
      m->relearns++;
      ResetMisfit(m);
      NLOG_WARN(TAG, "Persistent misfit for %.0f h: parameter variances raised to relearn", 48.0);
      flags |= OPTIMUMSTART_RELEARN;
    }
  }

  if (irc == 0 && Predict_EKF_IsOutlier(&m->filter, kOutlierGate)) {
    m->fullDemandRunTime = 0.0;
    m->fullDemandRunCounted = 0;
    m->outliers++;
    m->consecutiveOutliers++;
    m->consecutiveRejections = 0;
    flags |= OPTIMUMSTART_OUTLIER;
    if (m->consecutiveOutliers >= 4) {
      // Four in a row is not noise: the room really is elsewhere.
      Predict_EKF_ResetElement(&m->filter, 0, z, m->filter.R[0]);
      flags |= OPTIMUMSTART_REANCHORED;
      m->consecutiveOutliers = 0;
    }
    Window(m, now, dt, true, false);
    SaveIfDue(m, now);
    return m->lastStepResult = flags;
  }

  m->consecutiveOutliers = 0;
  rc = Predict_EKF_Update(&m->filter, &z);
  if (rc != 0) {
    int r = Rejected(m, now, "Update", rc);
    return m->lastStepResult = r < 0 ? r : (flags | r);
  }
  m->updates++;
  m->consecutiveRejections = 0;
  if (m->filter.lastStepScale < 1.0 || m->filter.limitedCount > 0) {
    m->limitedUpdates++;
    if (m->filter.limitedCount > 0) m->boundHitUpdates++;
    flags |= OPTIMUMSTART_LIMITED | OPTIMUMSTART_UPDATED;
  } else {
    flags |= OPTIMUMSTART_UPDATED;
  }
  if (!Predict_EKF_InBounds(&m->filter)) return m->lastStepResult = flags | Recover(m, now, "left the bounds");
  if (learning) {
    m->learningTime += dt;
    flags |= OPTIMUMSTART_LEARNING;
    if (pin.u >= 0.9) {
      m->fullDemandRunTime += dt;
      if (m->fullDemandRunTime >= 1800.0 && !m->fullDemandRunCounted) {
        m->fullDemandRuns++;
        m->fullDemandRunCounted = 1;
      }
    } else {
      m->fullDemandRunTime = 0.0;
      m->fullDemandRunCounted = 0;
    }
  } else {
    m->fullDemandRunTime = 0.0;
    m->fullDemandRunCounted = 0;
  }
  Window(m, now, dt, false, m->filter.limitedCount > 0);
  SaveIfDue(m, now);
  return m->lastStepResult = flags;
}
