// The planner's state machine, one tick per logic tick: normal (0),
// optimizing heat-up (1) and early stop (2).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "OptimumStart/OptimumStart_Plan.h"

namespace {

constexpr double kUpcoming = 2592000.0;      // s; an occupancy beyond 30 days is not planned for
constexpr double kNewWindowMs = 1800000.0;   // a move of more than 30 min is another occupancy
constexpr double kNoPlanAge = 1e18;
constexpr double kReplanMin = 60.0;          // s; no search more often than once a minute
constexpr double kFarBeyond = 10800.0 + 7200.0;
constexpr uint64_t kRefreshMs = 900000;
constexpr double kPauseProbe = 1800.0;

double Clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

double RequiredFrom(const OptimumStart_PlanResult& plan) {
  if (std::isfinite(plan.predictedDuration)) return plan.predictedDuration;
  double d = plan.horizon - plan.plannedStart;
  return d > 0.0 ? d : NAN;
}

void CopyCommon(const OptimumStart_Plan* p, OptimumStart_PlanOutput* out) {
  out->committed = p->committed;
  out->mode = p->mode;
  out->optimizing = p->mode == 1;
  out->stopping = p->mode == 2;
  if (p->mode == 1) out->heatDemand = 100.0;
  if (p->mode == 2) out->heatDemand = 0.0;
  out->pauses = p->pauses;
  out->modeChanges = p->modeChanges;
  out->timeToEndAtEarlyStop = p->timeToEndAtEarlyStop;
  out->noWeather = p->noWeather;
}

}  // namespace

int OptimumStart_Plan_WorkState(OptimumStart_Plan* p, const OptimumStart_PlanState* st,
                                const OptimumStart_PlanInput* in, OptimumStart_PlanOutput* out) {
  if (!p || !st || !in || !out) return -1;
  const uint64_t now = in->now;
  const OptimumStart_PlanConfig& cfg = p->config;

  // 1. Defaults.
  std::memset(out, 0, sizeof(*out));
  out->modelReady = st->ready;
  out->heatDemand = std::isfinite(in->heatDemand) ? Clamp(in->heatDemand, 0.0, 100.0) : 0.0;
  out->timeToStart = NAN;
  out->heatupDuration = NAN;
  out->temperatureAtOccupancy = NAN;
  out->masonryTemperature = NAN;
  out->masonryTimeConstant = NAN;
  out->heatupRate = NAN;
  out->timeToStop = -1.0;
  out->requiredTime = NAN;

  // 2. Occupancy.
  const bool known = std::isfinite(in->timeToNext) && std::isfinite(in->timeToEnd);
  const bool occupied = known && in->timeToNext <= 0.0 && in->timeToEnd > 0.0;
  const bool upcoming = known && in->timeToNext > 0.0 && in->timeToNext < kUpcoming;
  out->occupancyUnknown = !known;
  out->occupied = occupied;
  out->occupancyUpcoming = upcoming;

  // 3. Usable inputs.
  const bool usable = std::isfinite(in->indoor) && std::isfinite(in->bookedSetpoint) && std::isfinite(st->T) &&
                      std::isfinite(st->S);
  if (!in->valid || !usable) {
    Plan_SetMode(p, 0, now);
    p->recordingArmed = 0;
    p->planValid = 0;
    p->requiredTime = NAN;
    p->committed = p->earlyStopActive = p->occupiedLastCall = p->stopTimeValid = 0;
    if (p->lastOptimize || p->lastEarlyStop) {
      p->outputSwitchTime = now;
      p->outputSwitched = 1;
    }
    p->lastOptimize = p->lastEarlyStop = 0;
    out->invalid = !usable || !in->valid;
    CopyCommon(p, out);
    return 0;
  }

  // 4. Bias and forecast.
  OptimumStart_Plan_UpdateBias(p, now, in->wallClock, in->outdoor, in->outdoorFromInput);
  if (!p->refreshed || now < p->refreshTime || now - p->refreshTime >= kRefreshMs)
    OptimumStart_Plan_RefreshForecast(p, now, in->wallClock, in->outdoor, in->outdoorFromInput, st);

  // 5. Switch permissions.
  const double minSwitchMs = cfg.MinSwitchTime * 1000.0;
  bool modeOk = !p->modeChanged || (double)(now - p->modeSince) >= minSwitchMs;
  const bool outOk = !p->outputSwitched || (double)(now - p->outputSwitchTime) >= minSwitchMs;
  bool both = modeOk && outOk;

  // 6. Target and floor.
  const double target = in->bookedSetpoint - 0.2;
  const double floor = std::isfinite(in->currentSetpoint) ? in->currentSetpoint : NAN;

  // 7. A new occupancy window.
  if (upcoming) {
    double start = (double)now + in->timeToNext * 1000.0;
    if (p->occupancyStart == 0.0 || std::fabs(start - p->occupancyStart) > kNewWindowMs) {
      p->occupancyStart = start;
      p->planValid = 0;
      p->timeToEndAtEarlyStop = 0.0;
      p->earlyStopDone = 0;
      p->pausesInWindow = 0;
      p->targetReached = 0;
      p->earlyStopActive = 0;
      if (p->mode != 1) p->committed = 0;
    }
  } else if (!occupied) {
    p->committed = 0;
  }

  // 8. Plan age.
  double planAge = p->planValid ? (double)(now - p->planTime) / 1000.0 : kNoPlanAge;

  // 9. The request for the coming occupancy.
  OptimumStart_PlanRequest req;
  req.deadline = in->timeToNext - cfg.ReadyBefore;
  req.occupancyStart = in->timeToNext;
  req.target = target;
  req.floor = floor;
  req.maxHeatup = cfg.MaxPreheatTime * 3600.0;
  req.margin = NAN;

  bool runNormal = p->mode == 0;
  if (p->mode == 1) {
    // 10. Optimizing.
    double elapsed = (double)(now - p->heatupStart) / 1000.0;
    if (in->indoor >= target) {
      if (both) {
        if (p->recordingArmed) OptimumStart_Plan_RecordHeatup(p, p->predictedHeatup, elapsed);
        p->recordingArmed = 0;
        p->targetReached = 1;
        Plan_SetMode(p, 0, now);
      }
    } else if (!upcoming) {
      if (both) {
        if (p->recordingArmed && occupied && p->predictedHeatup < elapsed)
          OptimumStart_Plan_RecordHeatup(p, p->predictedHeatup, elapsed);
        p->recordingArmed = 0;
        Plan_SetMode(p, 0, now);
      }
    } else if (planAge >= kReplanMin) {
      OptimumStart_PlanRequest r = req;
      r.floor = NAN;
      r.margin = 0.0;
      OptimumStart_PlanResult res;
      if (OptimumStart_Plan_LatestStart(p, st, in->wallClock, &r, &res) == 0) {
        p->plan = res;
        p->planValid = 1;
        p->planTime = now;
        planAge = 0.0;
      }
      // A pause: the room is warm enough that starting again in 30 minutes still makes it.
      double delay = std::max(req.deadline - p->marginAtHeatupStart, 1800.0);
      Plan_SimContext c = {p, st, in->wallClock};
      double reach, probe;
      Plan_Simulate(&c, kPauseProbe, delay, NAN, target, -1.0, &reach, &probe);
      if (std::isfinite(reach) && reach <= delay && both && p->pausesInWindow < cfg.MaxPauses) {
        p->pausesInWindow++;
        p->pauses++;
        p->learned.pauseCounter++;
        p->recordingArmed = 0;
        p->committed = 0;
        p->planValid = 0;
        Plan_SetMode(p, 0, now);
      }
    }
  } else if (p->mode == 2) {
    // 11. Early stop.
    if (!occupied) {
      if (both) Plan_SetMode(p, 0, now);
      modeOk = false;
      both = false;
      runNormal = true;
    } else if (in->indoor < in->bookedSetpoint - cfg.EarlyStopDrop - 0.3 && both) {
      Plan_SetMode(p, 0, now);
      p->earlyStopActive = 0;
      p->stopTimeValid = 0;
    }
  }

  if (runNormal) {
    // 12. Normal.
    if (upcoming) {
      if (req.deadline - req.maxHeatup - kFarBeyond > 0.0) {
        p->planValid = 0;
        out->timeToStart = req.deadline - req.maxHeatup;
      } else {
        bool need = !p->planValid || planAge >= p->replanInterval || p->plan.plannedStart <= planAge;
        if (need && planAge >= kReplanMin) {
          OptimumStart_PlanResult res;
          if (OptimumStart_Plan_LatestStart(p, st, in->wallClock, &req, &res) == 0) {
            p->plan = res;
            p->planValid = 1;
            p->planTime = now;
            planAge = 0.0;
            double m = res.latestStart - res.plannedStart;
            p->planMargin = m > 0.0 && !res.late ? m : 0.0;
            p->replanInterval = Clamp(res.plannedStart * 0.125, 60.0, 900.0);
          } else {
            p->planValid = 0;
            planAge = kNoPlanAge;
          }
        }
        double remaining = p->planValid ? p->plan.plannedStart - planAge : kNoPlanAge;
        bool due = remaining < 0.0;
        bool outOkHere = outOk;
        if (p->lastOptimize && remaining > 0.0 && remaining <= cfg.MinSwitchTime) {
          due = true;
          outOkHere = true;
        }
        if (p->targetReached) {
          p->committed = 1;
        } else if (p->planValid && due) {
          if (st->T < target && in->indoor < target) {
            if (modeOk && outOkHere) {
              Plan_SetMode(p, 1, now);
              p->committed = 1;
              p->marginAtHeatupStart = p->planMargin;
              p->heatupStart = now;
              p->predictedHeatup = p->plan.predictedDuration;
              p->requiredTime = RequiredFrom(p->plan);
              p->recordingArmed = !p->plan.late && planAge < 90.0 && remaining <= 0.0;
            }
          } else if (in->indoor >= target && outOkHere) {
            p->committed = 1;
          }
        }
      }
    } else if (occupied) {
      if (cfg.EarlyStopDrop > 0.0 && !p->earlyStopDone && in->timeToEnd <= 86400.0 && planAge >= kReplanMin) {
        // The plan timer is reused so this runs at most once a minute.
        p->planValid = 1;
        p->planTime = now;
        planAge = 0.0;
        p->plan.plannedStart = kNoPlanAge;
        const double limit = in->bookedSetpoint - cfg.EarlyStopDrop;
        const uint64_t t0 = in->wallClock;
        bool blocked = false;
        // Stopping now must not make the following occupancy start its heat-up
        // early. One beyond 30 days after this end is not planned for, as the
        // next one is not: the search simulates its whole horizon in 15-minute
        // steps on the logic task, and a time from an input has no bound.
        if (std::isfinite(in->timeToFollowing) && in->timeToFollowing > in->timeToEnd &&
            in->timeToFollowing - in->timeToEnd < kUpcoming) {
          OptimumStart_PlanState after = *st;
          if (OptimumStart_Plan_CoastFrom(p, st, t0, NAN, 0.0, in->timeToEnd, &after.T, &after.S) == 0) {
            OptimumStart_PlanRequest next = req;
            next.deadline = in->timeToFollowing - in->timeToEnd - cfg.ReadyBefore;
            next.occupancyStart = in->timeToFollowing - in->timeToEnd;
            OptimumStart_PlanResult res;
            uint64_t shifted = t0 ? t0 + (uint64_t)in->timeToEnd : 0;
            if (OptimumStart_Plan_LatestStart(p, &after, shifted, &next, &res) == 0 &&
                res.plannedStart <= cfg.MinSwitchTime)
              blocked = true;
          }
        }
        double Tend = OptimumStart_Plan_Coast(p, st, t0, NAN, 0.0, in->timeToEnd);
        p->stopTime = blocked ? -1.0
                              : OptimumStart_Plan_StopTime(p, st, t0, in->bookedSetpoint, in->timeToEnd, limit);
        p->stopTimeComputedAt = now;
        p->stopTimeValid = 1;
        if (!blocked && std::isfinite(Tend) && Tend >= limit && in->indoor >= limit && both) {
          Plan_SetMode(p, 2, now);
          p->earlyStopDone = 1;
          p->earlyStopActive = 1;
          p->timeToEndAtEarlyStop = in->timeToEnd;
        }
      }
    } else {
      out->lateness = 0.0;
      p->lateness = 0.0;
      p->requiredTime = NAN;
      p->earlyStopActive = 0;
      p->stopTimeValid = 0;
    }
  }

  // 13. Plan report.
  if (p->planValid) {
    const OptimumStart_PlanResult& plan = p->plan;
    out->timeToStart = p->mode == 1 ? 0.0 : std::max(plan.plannedStart - planAge, 0.0);
    out->heatupDuration = p->mode == 1 ? p->predictedHeatup : plan.predictedDuration;
    out->late = plan.late;
    if (plan.late) {
      double l = std::isnan(plan.reachTime) ? 1440.0 : (plan.reachTime - (req.deadline + planAge)) / 60.0;
      out->lateness = l > 0.0 ? l : 0.0;
    } else {
      out->lateness = 0.0;
    }
    p->lateness = out->lateness;
    out->temperatureAtOccupancy = plan.temperatureAtOccupancy;
    out->margin = p->mode == 1 ? p->marginAtHeatupStart : p->planMargin;
    if (p->mode != 1 && !p->committed) p->requiredTime = RequiredFrom(plan);
  } else {
    p->requiredTime = NAN;
  }

  // 14. Entering an occupancy.
  if (occupied && !p->occupiedLastCall) {
    p->reachedAtOccupancyStart = in->indoor >= in->bookedSetpoint - 1.0;
    p->bookedLateness = p->reachedAtOccupancyStart ? 0.0 : p->lateness;
  }
  p->occupiedLastCall = occupied;

  // 15. Outputs.
  uint8_t optimize = p->committed || occupied;
  uint8_t earlyStop = occupied && p->earlyStopActive;
  if (optimize != p->lastOptimize || earlyStop != p->lastEarlyStop) {
    p->outputSwitchTime = now;
    p->outputSwitched = 1;
  }
  p->lastOptimize = optimize;
  p->lastEarlyStop = earlyStop;
  out->Optimize = optimize;
  out->EarlyStop = earlyStop;
  if (occupied)
    out->willReach = p->reachedAtOccupancyStart;
  else
    out->willReach = !upcoming || !p->planValid ? 1 : !p->plan.late;
  if (occupied) out->bookedLateness = p->bookedLateness;
  if (upcoming || occupied) out->requiredTime = p->requiredTime;
  if (occupied && known && cfg.EarlyStopDrop > 0.0) {
    if (earlyStop)
      out->timeToStop = 0.0;
    else if (p->stopTimeValid && p->stopTime >= 0.0 && !p->earlyStopDone)
      out->timeToStop = std::max(p->stopTime - (double)(now - p->stopTimeComputedAt) / 1000.0, 0.0);
  }
  CopyCommon(p, out);
  return 0;
}

int OptimumStart_Plan_Work(OptimumStart_Plan* p, const OptimumStart_Model* model, const OptimumStart_PlanInput* in,
                           OptimumStart_PlanOutput* out) {
  if (!p || !model || !in || !out) return -1;
  OptimumStart_PlanState st;
  OptimumStart_Plan_StateFromModel(model, &st);
  if (!model->started) st.T = st.S = in->indoor;
  int rc = OptimumStart_Plan_WorkState(p, &st, in, out);
  out->masonryTemperature = st.S;
  OptimumStart_Diagnostics d;
  OptimumStart_Model_GetDiagnostics(model, &d);
  out->masonryTimeConstant = d.masonryTimeConstant;
  out->heatupRate = d.heatupRate;
  return rc;
}
