#include "OptimumStart/OptimumStart_Plan.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double kGrid = 900.0;          // s, the candidate starts and the longest simulation step
constexpr double kBiasLimit = 10.0;      // K; a larger forecast error is a broken sensor, not weather
constexpr double kBiasWeightMax = 25200.0;
constexpr double kBiasDecay = 10800.0;   // s, how fast the current bias fades into the forecast
constexpr double kAfterOccupancy = 86400.0;

double Clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

typedef Plan_SimContext SimContext;

void PutFloat(uint8_t* p, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  Plan_Put32(p, bits);
}
float GetFloat(const uint8_t* p) {
  uint32_t bits = Plan_Get32(p);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

int Plan_Advance(const SimContext* c, double offset, double seconds, double u, double* T, double* S) {
  OptimumStart_WeatherSample w;
  // Without a sample there is no step: unset weather would give a wrong heat-up time.
  if (OptimumStart_Plan_WeatherAt(c->planner, c->t0, offset + seconds / 2.0, &w) != 0) return -1;
  return OptimumStart_Plan_Step(&c->state->rates, T, S, u, w.outdoor, w.wind, w.solar, seconds);
}

}  // namespace

double Plan_Simulate(const SimContext* c, double heatStart, double horizon, double floor, double target,
                     double probe, double* reach, double* probeTemperature) {
  if (c == NULL || c->state == NULL || reach == NULL || probeTemperature == NULL) return NAN;
  if (heatStart < 0.0) heatStart = 0.0;
  double T = c->state->T, S = c->state->S;
  *reach = NAN;
  *probeTemperature = NAN;
  if (heatStart == 0.0 && T >= target) *reach = 0.0;
  if (probe <= 0.0) *probeTemperature = T;
  double t = 0.0;
  while (t < horizon) {
    double step = std::min(kGrid, horizon - t);
    if (t < heatStart && t + step > heatStart) step = heatStart - t;
    if (probe > t && t + step > probe) step = probe - t;
    bool heating = t >= heatStart;
    double before = T;
    if (Plan_Advance(c, t, step, heating ? 1.0 : 0.0, &T, &S) != 0) return NAN;
    // Before the heat-up the ordinary control holds the floor.
    if (!heating && std::isfinite(floor) && T < floor) T = floor;
    if (heating && std::isnan(*reach) && T >= target) {
      double frac = T > before ? Clamp((target - before) / (T - before), 0.0, 1.0) : 1.0;
      *reach = t + step * frac;
    }
    t += step;
    if (t == probe) *probeTemperature = T;
  }
  return T;
}

namespace {

double SimulateEnd(const SimContext* c, double heatStart, double horizon, const OptimumStart_PlanRequest* r) {
  double reach, probe;
  return Plan_Simulate(c, heatStart, horizon, r->floor, r->target, -1.0, &reach, &probe);
}

}  // namespace

void Plan_Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

uint32_t Plan_Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= (uint32_t)p[i] << (8 * i);
  return v;
}

void OptimumStart_Plan_DefaultConfig(OptimumStart_PlanConfig* c) {
  if (!c) return;
  std::memset(c, 0, sizeof(*c));
  c->ReadyBefore = 3600.0;
  c->LearnedMargin = 1;
  c->Confidence = 0.9;
  c->MinSwitchTime = 900.0;
  c->MaxPreheatTime = 48.0;
  c->EarlyStopDrop = 0.0;
  c->MaxPauses = 0;
  c->UseForecast = 1;
  c->termMask = 0;
}

int OptimumStart_Plan_Initialize(OptimumStart_Plan* p, const OptimumStart_PlanConfig* config) {
  if (!p) return -1;
  std::memset(p, 0, sizeof(*p));
  if (config)
    p->config = *config;
  else
    OptimumStart_Plan_DefaultConfig(&p->config);
  OptimumStart_PlanConfig* c = &p->config;
  if (!std::isfinite(c->ReadyBefore) || c->ReadyBefore < 0.0) c->ReadyBefore = 3600.0;
  c->Confidence = std::isfinite(c->Confidence) ? Clamp(c->Confidence, 0.5, 0.99) : 0.9;
  if (!std::isfinite(c->MinSwitchTime) || c->MinSwitchTime < 0.0) c->MinSwitchTime = 900.0;
  c->MaxPreheatTime = std::isfinite(c->MaxPreheatTime) ? Clamp(c->MaxPreheatTime, 1.0, 72.0) : 48.0;
  if (!std::isfinite(c->EarlyStopDrop) || c->EarlyStopDrop < 0.0) c->EarlyStopDrop = 0.0;
  c->MaxPauses = std::clamp(c->MaxPauses, 0, 255);
  c->termMask &= 3;
  p->mode = 0;
  p->replanInterval = 60.0;
  p->outdoorNow = NAN;
  p->windNow = 0.0;
  p->solarNow = 0.0;
  p->requiredTime = NAN;
  p->stopTime = -1.0;
  return 0;
}

void OptimumStart_Plan_ResetLearned(OptimumStart_Plan* p) {
  if (p) std::memset(&p->learned, 0, sizeof(p->learned));
}

int32_t Plan_ExtSize(void*) { return OPTIMUMSTART_POSP_SIZE; }

int Plan_ExtWrite(void* planner, uint8_t* d, int32_t length) {
  auto* p = static_cast<OptimumStart_Plan*>(planner);
  if (!p || !d || length != OPTIMUMSTART_POSP_SIZE) return -1;
  std::memset(d, 0, OPTIMUMSTART_POSP_SIZE);
  std::memcpy(d, "POSP", 4);
  d[4] = 1;
  for (int i = 0; i < 24; i++) {
    PutFloat(d + 8 + 4 * i, p->learned.hourlyBias[i]);
    PutFloat(d + 104 + 4 * i, p->learned.hourlyWeight[i]);
  }
  for (int i = 0; i < OPTIMUMSTART_ERRORS; i++) PutFloat(d + 200 + 4 * i, p->learned.errors[i]);
  d[280] = p->learned.errorCount;
  d[281] = p->learned.ringPosition;
  Plan_Put32(d + 284, p->learned.pauseCounter);
  return 0;
}

int Plan_ExtRead(void* planner, const uint8_t* s, int32_t length) {
  auto* p = static_cast<OptimumStart_Plan*>(planner);
  if (!p || !s || length != OPTIMUMSTART_POSP_SIZE) return -1;
  if (std::memcmp(s, "POSP", 4) != 0 || s[4] != 1 || s[5] != 0) return -1;
  if (s[280] > OPTIMUMSTART_ERRORS || s[281] > OPTIMUMSTART_ERRORS - 1) return -1;
  OptimumStart_PlanLearned l;
  std::memset(&l, 0, sizeof l);
  for (int i = 0; i < 24; i++) {
    l.hourlyBias[i] = GetFloat(s + 8 + 4 * i);
    l.hourlyWeight[i] = GetFloat(s + 104 + 4 * i);
    if (!std::isfinite(l.hourlyBias[i]) || std::fabs(l.hourlyBias[i]) > kBiasLimit) return -1;
    if (!std::isfinite(l.hourlyWeight[i]) || l.hourlyWeight[i] < 0.0f) return -1;
  }
  for (int i = 0; i < OPTIMUMSTART_ERRORS; i++) {
    l.errors[i] = GetFloat(s + 200 + 4 * i);
    if (!std::isfinite(l.errors[i])) return -1;
  }
  l.errorCount = s[280];
  l.ringPosition = s[281];
  l.pauseCounter = Plan_Get32(s + 284);
  p->learned = l;
  return 0;
}

void OptimumStart_Plan_Extension(OptimumStart_Plan* p, OptimumStartExtension* out) {
  if (!out) return;
  out->context = p;
  out->size = Plan_ExtSize;
  out->write = Plan_ExtWrite;
  out->read = Plan_ExtRead;
}

void OptimumStart_Plan_StateFromModel(const OptimumStart_Model* model, OptimumStart_PlanState* out) {
  if (!model || !out) return;
  out->ready = (uint8_t)OptimumStart_Model_IsReady(model);
  // Until the model has learned enough, the installer's rates are the better guess.
  if (out->ready)
    OptimumStart_Model_GetRates(model, &out->rates);
  else
    OptimumStart_Defaults_Rates(&model->installer, &out->rates);
  OptimumStart_Model_GetState(model, &out->T, &out->S);
  out->lastOutdoor = model->lastOutdoor;
  out->lastWind = model->lastWind;
  out->lastSolar = model->lastSolar;
}

int OptimumStart_Plan_Step(const OptimumStart_Rates* r, double* T, double* S, double u, double outdoor, double wind,
                           double solar, double seconds) {
  if (!r || !T || !S || !std::isfinite(*T) || !std::isfinite(*S) || !std::isfinite(outdoor) || !(seconds >= 0.0))
    return -1;
  if (seconds == 0.0) return 0;
  u = std::isfinite(u) ? Clamp(u, 0.0, 1.0) : 0.0;
  solar = std::isfinite(solar) ? Clamp(solar, 0.0, 1.0) : 0.0;
  if (!std::isfinite(wind) || wind <= 0.0) wind = 0.0;
  double f = std::max(1.0 + r->cw * wind, 0.1);
  double al = r->r0, be = r->r0 + r->r1 * f, ga = r->r2, de = r->r2 + r->r3;
  double g = r->r4 * u + r->r1 * f * outdoor + r->cs * solar + r->b;
  double q = r->r3 * outdoor;
  double h = seconds / 3600.0;
  double J = be * de - al * ga;
  if (!(J > 0.0)) return -1;
  double Ts = (de * g + al * q) / J, Ss = (ga * g + be * q) / J;
  double tau = -(be + de);
  double R = std::sqrt(std::max(4.0 * al * ga + (de - be) * (de - be), 0.0));
  double p11, p12, p21, p22;
  if (R <= 1e-9 * std::fabs(tau)) {
    double lam = tau / 2.0, e = std::exp(lam * h);
    p11 = (1.0 + (-be - lam) * h) * e;
    p12 = al * h * e;
    p21 = ga * h * e;
    p22 = (1.0 + (-de - lam) * h) * e;
  } else {
    // lambda2 from the product J rather than (tau + R) / 2, which cancels badly.
    double l1 = (tau - R) / 2.0, l2 = J / l1;
    double e1 = std::exp(l1 * h), e2 = std::exp(l2 * h);
    double a = (l2 * e1 - l1 * e2) / (l2 - l1), c = (e2 - e1) / (l2 - l1);
    p11 = a - be * c;
    p12 = al * c;
    p21 = ga * c;
    p22 = a - de * c;
  }
  double dT = *T - Ts, dS = *S - Ss;
  double nT = Ts + p11 * dT + p12 * dS, nS = Ss + p21 * dT + p22 * dS;
  if (!std::isfinite(nT) || !std::isfinite(nS)) return -1;
  *T = nT;
  *S = nS;
  return 0;
}

int Plan_TableAt(const OptimumStart_Plan* p, double time, double* temperature, double* wind, double* solar) {
  if (!p || p->baseTime == 0 || p->count <= 0) return 0;
  double x = (time - (double)p->baseTime) / 3600.0;
  if (x < 0.0) x = 0.0;
  int last = p->count - 1;
  if (x < last) {
    int i = (int)std::floor(x);
    double f = x - i;
    *temperature = p->fcOutdoor[i] + (p->fcOutdoor[i + 1] - p->fcOutdoor[i]) * f;
    *wind = p->fcWind[i] + (p->fcWind[i + 1] - p->fcWind[i]) * f;
    *solar = p->fcSolar[i] + (p->fcSolar[i + 1] - p->fcSolar[i]) * f;
  } else {
    *temperature = p->fcOutdoor[last];
    *wind = p->fcWind[last];
    *solar = p->fcSolar[last];
  }
  return 1;
}

int OptimumStart_Plan_WeatherAt(const OptimumStart_Plan* p, uint64_t t0, double offset,
                                OptimumStart_WeatherSample* out) {
  if (!p || !out) return -1;
  out->outdoor = out->wind = out->solar = NAN;
  if (t0 != 0) {
    double t = (double)t0 + offset;
    if (Plan_TableAt(p, t, &out->outdoor, &out->wind, &out->solar)) {
      long long hour = (long long)std::floor(t / 3600.0) % 24;
      if (hour < 0) hour += 24;
      if (p->learned.hourlyWeight[hour] >= 3600.0f) out->outdoor += p->learned.hourlyBias[hour];
      if (p->currentBiasTime != 0 && (double)p->currentBiasTime <= t)
        out->outdoor += p->currentBias * std::exp(-(t - (double)p->currentBiasTime) / kBiasDecay);
    }
  }
  if (std::isnan(out->outdoor)) out->outdoor = std::isnan(p->outdoorNow) ? 0.0 : p->outdoorNow;
  if (!std::isfinite(out->wind) || out->wind < 0.0) out->wind = p->windNow;
  if (!std::isfinite(out->solar)) out->solar = p->solarNow;
  if (!(p->config.termMask & 1)) out->wind = 0.0;
  if (!(p->config.termMask & 2)) out->solar = 0.0;
  return 0;
}

void OptimumStart_Plan_RefreshForecast(OptimumStart_Plan* p, uint64_t now, uint64_t wall, double outdoor,
                                       uint8_t fromInput, const OptimumStart_PlanState* state) {
  if (!p) return;
  if (fromInput && std::isfinite(outdoor))
    p->outdoorNow = outdoor;
  else
    p->outdoorNow = state ? state->lastOutdoor : NAN;
  p->windNow = state && std::isfinite(state->lastWind) && state->lastWind >= 0.0 ? state->lastWind : 0.0;
  p->solarNow = 0.0;
  p->count = 0;
  p->baseTime = 0;
  if (p->config.UseForecast && p->config.forecast && wall != 0) {
    uint64_t base = wall - wall % 3600;
    p->baseTime = base;
    for (int i = 0; i < OPTIMUMSTART_FORECAST_HOURS; i++) {
      OptimumStart_ForecastSample s = {NAN, NAN, NAN};
      int rc = p->config.forecast(p->config.forecastContext, base + 3600ull * i, &s);
      // The table is float: a value past the float range would turn into an
      // infinity there, and inf - inf between two hours into NaN. Such a value
      // ends the table as a missing one does.
      float outdoorF = (float)s.outdoor;
      if (rc < 0 || !std::isfinite(s.outdoor) || !std::isfinite(outdoorF)) break;
      float windF = (float)s.wind;
      p->fcOutdoor[i] = outdoorF;
      p->fcWind[i] = std::isfinite(windF) && windF >= 0.0f ? windF : (float)p->windNow;
      p->fcSolar[i] = (float)(std::isfinite(s.solar) ? Clamp(s.solar, 0.0, 1.0) : 0.0);
      p->count = i + 1;
    }
  }
  p->currentBias = 0.0;
  p->currentBiasTime = 0;
  double t = 0.0, w, s;
  // A table based at hour 0 of 1970 (a clock just set to its start) reads as
  // no forecast and leaves t unset.
  if (fromInput && std::isfinite(outdoor) && wall != 0 && p->count > 0 &&
      wall <= p->baseTime + 3600ull * (uint64_t)p->count && Plan_TableAt(p, (double)wall, &t, &w, &s)) {
    int hour = (int)((wall / 3600) % 24);
    if (p->learned.hourlyWeight[hour] >= 3600.0f) t += p->learned.hourlyBias[hour];
    double e = outdoor - t;
    if (std::fabs(e) <= kBiasLimit) {
      p->currentBias = e;
      p->currentBiasTime = wall;
    }
  }
  p->noWeather = p->count == 0 && !std::isfinite(p->outdoorNow);
  p->refreshed = 1;
  p->refreshTime = now;
}

void OptimumStart_Plan_UpdateBias(OptimumStart_Plan* p, uint64_t now, uint64_t wall, double outdoor,
                                  uint8_t fromInput) {
  if (!p || !fromInput || !std::isfinite(outdoor) || wall == 0) return;
  double dt = 60.0;
  if (p->samplingStarted) {
    if (now < p->lastSampleTime + 60000) return;
    dt = std::min((double)(now - p->lastSampleTime) / 1000.0, 900.0);
  }
  p->samplingStarted = 1;
  p->lastSampleTime = now;
  if (p->count <= 0 || wall > p->baseTime + 3600ull * (uint64_t)p->count) return;
  double t = 0.0, w, s;
  if (!Plan_TableAt(p, (double)wall, &t, &w, &s)) return;
  double e = outdoor - t;
  // Written so that a NaN error is never learned: it would be saved and make
  // the next load discard everything learned.
  if (!(std::fabs(e) <= kBiasLimit)) return;
  int hour = (int)((wall / 3600) % 24);
  double weight = std::min((double)p->learned.hourlyWeight[hour] + dt, kBiasWeightMax);
  p->learned.hourlyBias[hour] = (float)(p->learned.hourlyBias[hour] + (e - p->learned.hourlyBias[hour]) * dt / weight);
  p->learned.hourlyWeight[hour] = (float)weight;
}

int OptimumStart_Plan_CoastFrom(const OptimumStart_Plan* p, const OptimumStart_PlanState* state, uint64_t t0,
                                double floor, double holdUntil, double horizon, double* T, double* S) {
  if (!p || !state || !T || !S || !(horizon >= 0.0) || !std::isfinite(state->T) || !std::isfinite(state->S))
    return -1;
  SimContext c = {p, state, t0};
  double t = 0.0, x = state->T, y = state->S;
  bool hold = std::isfinite(floor) && holdUntil > 0.0;
  while (t < horizon) {
    double step = std::min(kGrid, horizon - t);
    if (hold && t < holdUntil && t + step > holdUntil) step = holdUntil - t;
    if (Plan_Advance(&c, t, step, 0.0, &x, &y) != 0) return -1;
    t += step;
    if (hold && t <= holdUntil && x < floor) x = floor;
  }
  *T = x;
  *S = y;
  return 0;
}

double OptimumStart_Plan_Coast(const OptimumStart_Plan* p, const OptimumStart_PlanState* state, uint64_t t0,
                               double floor, double holdUntil, double horizon) {
  double T, S;
  return OptimumStart_Plan_CoastFrom(p, state, t0, floor, holdUntil, horizon, &T, &S) == 0 ? T : NAN;
}

double OptimumStart_Plan_Margin(const OptimumStart_Plan* p, int ready, double duration) {
  if (!p || !p->config.LearnedMargin) return 0.0;
  if (!ready) return 3600.0;
  int n = p->learned.errorCount;
  if (n < 5 || !std::isfinite(duration)) return 1800.0;
  float sorted[OPTIMUMSTART_ERRORS];
  std::memcpy(sorted, p->learned.errors, sizeof(float) * n);
  std::sort(sorted, sorted + n);
  double pos = (n - 1) * p->config.Confidence;
  int i = (int)std::floor(pos);
  double q = i >= n - 1 ? sorted[n - 1] : sorted[i] + (sorted[i + 1] - sorted[i]) * (pos - i);
  return Clamp(q * std::max(duration, 0.0), 0.0, 10800.0);
}

void OptimumStart_Plan_RecordHeatup(OptimumStart_Plan* p, double predicted, double actual) {
  if (!p || !std::isfinite(predicted) || predicted < 1800.0 || !std::isfinite(actual) || actual < 0.0) return;
  double e = Clamp((actual - predicted) / predicted, -1.0, 3.0);
  p->learned.errors[p->learned.ringPosition] = (float)e;
  p->learned.ringPosition = (uint8_t)((p->learned.ringPosition + 1) % OPTIMUMSTART_ERRORS);
  if (p->learned.errorCount < OPTIMUMSTART_ERRORS) p->learned.errorCount++;
}

int OptimumStart_Plan_LatestStart(const OptimumStart_Plan* p, const OptimumStart_PlanState* state, uint64_t t0,
                                  const OptimumStart_PlanRequest* r, OptimumStart_PlanResult* out) {
  if (!p || !state || !r || !out || !std::isfinite(state->T) || !std::isfinite(state->S)) return -1;
  if (!std::isfinite(r->deadline) || !std::isfinite(r->target) || !(r->maxHeatup > 0.0)) return -1;
  SimContext c = {p, state, t0};
  const double deadline = std::max(r->deadline, 0.0);
  const double earliest = std::max(deadline - r->maxHeatup, 0.0);
  auto at = [deadline](long k) { return std::min(k * kGrid, deadline); };
  long kHi = (long)std::ceil(deadline / kGrid);
  long kLo = std::min((long)std::ceil(earliest / kGrid - 1e-9), kHi);

  double latest;
  double Tlo = SimulateEnd(&c, at(kLo), deadline, r);
  if (std::isnan(Tlo)) return -1;
  bool reachable = Tlo >= r->target;
  if (!reachable) {
    latest = -1.0;
  } else {
    double Tnone = SimulateEnd(&c, deadline, deadline, r);
    if (std::isnan(Tnone)) return -1;
    if (Tnone >= r->target) {
      latest = deadline;
    } else {
      double Thi = Tnone;
      while (kHi - kLo >= 2) {
        long mid = (kLo + kHi) / 2;
        double Tm = SimulateEnd(&c, at(mid), deadline, r);
        if (std::isnan(Tm)) return -1;
        if (Tm >= r->target) {
          kLo = mid;
          Tlo = Tm;
        } else {
          kHi = mid;
          Thi = Tm;
        }
      }
      double phi = std::isfinite(Thi) && Tlo > Thi ? Clamp((Tlo - r->target) / (Tlo - Thi), 0.0, 1.0) : 0.0;
      latest = at(kLo) + (at(kHi) - at(kLo)) * phi;
    }
  }

  const double horizon = std::max(r->occupancyStart, deadline) + kAfterOccupancy;
  double m;
  if (std::isfinite(r->margin)) {
    m = std::max(r->margin, 0.0);
  } else if (reachable) {
    double reach, probe;
    if (std::isnan(Plan_Simulate(&c, latest, horizon, r->floor, r->target, -1.0, &reach, &probe))) return -1;
    double d = std::isnan(reach) ? NAN : std::max(reach - latest, 0.0);
    m = OptimumStart_Plan_Margin(p, state->ready, d);
  } else {
    m = 0.0;
  }
  double planned = latest - m;
  if (planned < 0.0)
    planned = 0.0;
  else if (planned < earliest)
    planned = earliest;

  double reach, probeT;
  if (std::isnan(Plan_Simulate(&c, planned, horizon, r->floor, r->target, r->occupancyStart, &reach, &probeT)))
    return -1;
  if (!reachable) latest = std::isnan(reach) ? earliest - kAfterOccupancy : earliest - (reach - deadline);
  out->latestStart = latest;
  out->plannedStart = planned;
  out->predictedDuration = std::isnan(reach) ? NAN : reach - planned;
  out->reachTime = reach;
  out->temperatureAtOccupancy = !std::isnan(reach) && reach <= r->occupancyStart ? r->target : probeT;
  out->horizon = horizon;
  out->late = std::isnan(reach) || (latest < 0.0 && reach > deadline + kGrid);
  return 0;
}

double OptimumStart_Plan_StopTime(const OptimumStart_Plan* p, const OptimumStart_PlanState* state, uint64_t t0,
                                  double floor, double duration, double limit) {
  if (!std::isfinite(limit) || !(duration > 0.0)) return -1.0;
  double T, S;
  if (OptimumStart_Plan_CoastFrom(p, state, t0, floor, 0.0, duration, &T, &S) != 0) return -1.0;
  if (T >= limit) return 0.0;
  double lo = 0.0, hi = duration;
  for (int round = 0; round < 24 && hi - lo > 30.0; round++) {
    double h = 0.5 * (lo + hi);
    if (OptimumStart_Plan_CoastFrom(p, state, t0, floor, h, duration, &T, &S) != 0) return -1.0;
    if (T < limit)
      lo = h;
    else
      hi = h;
  }
  return hi < duration - 30.0 ? hi : -1.0;
}

void Plan_SetMode(OptimumStart_Plan* p, int mode, uint64_t now) {
  if (!p || p->mode == mode) return;
  p->mode = mode;
  p->modeChanged = 1;
  p->modeSince = now;
  p->modeChanges++;
}
