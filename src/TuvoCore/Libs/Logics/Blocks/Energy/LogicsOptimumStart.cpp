// PredictiveOptimumStart: feeds every measurement to the learned building
// model, asks the optimum-start planner when the heating must start for the
// next occupancy and when it may stop early, and shows the decision as
// outputs and a one-line status. One model and one planner per block; the
// model file "POS/<block uuid>.pos" keeps what both learned. Tick passes only.
// Log tag: "PredictiveOptimumStart".
#include <cmath>
#include <cstdio>

#include "JSON/JSON.h"
#include "Logics/Blocks/LogicsBlockKit.h"
#include "NLog/NLog.h"
#include "OptimumStart/OptimumStart_Model.h"
#include "OptimumStart/OptimumStart_Plan.h"
#include "OptimumStart/OptimumStart_Sun.h"
#include "TuvoCore.h"
#include "Weather/Weather.h"
#include "portability/portability.h"

#define TAG "PredictiveOptimumStart"
#define POS_STATUS_MAX 96

namespace {

struct Pos {
  LogicBlock* block;
  LogicSlot TimeToNext, TimeToEnd, BookedSetpoint, IndoorTemp, HeatDemand;
  LogicSlot OutdoorTemp, CurrentSetpoint, HeatPower, TimeToFollowing, Reset;
  uint8_t Optimize, EarlyStop, WillReach, ModelReady;
  double TimeToStart, TimeToStop, RequiredTime, Lateness, MasonryTemp;
  wString Status;
  double HeatupRate, InstalledPower, ReadyBefore, Confidence, MaxPauses, EarlyStopDrop, MinSwitchTime,
      MaxPreheatTime;
  uint32_t BuildingType;
  uint8_t LearnedMargin, UseForecast, UseWind, UseSun;
  OptimumStart_Model* model;
  OptimumStart_Plan* planner;
  double location[2];  // latitude, longitude; NaN until configured
  uint8_t weather;     // registered as a weather user
  uint8_t resetLatch;
  double lastSetpoint;
  OptimumStart_PlanOutput out;
  char status[POS_STATUS_MAX];
};
const LogicsPin kPosInputs[] = {
    LOGICS_PIN(Pos, "DEC", "TimeToNext", TimeToNext),
    LOGICS_PIN(Pos, "DEC", "TimeToEnd", TimeToEnd),
    LOGICS_PIN(Pos, "DEC", "BookedSetpoint", BookedSetpoint),
    LOGICS_PIN(Pos, "DEC", "IndoorTemp", IndoorTemp),
    LOGICS_PIN(Pos, "DEC", "HeatDemand", HeatDemand),
    LOGICS_PIN(Pos, "DEC", "OutdoorTemp", OutdoorTemp),
    LOGICS_PIN(Pos, "DEC", "CurrentSetpoint", CurrentSetpoint),
    LOGICS_PIN(Pos, "DEC", "HeatPower", HeatPower),
    LOGICS_PIN(Pos, "DEC", "TimeToFollowing", TimeToFollowing),
    LOGICS_PIN(Pos, "BOOL", "Reset", Reset),
};
const LogicsPin kPosOutputs[] = {
    LOGICS_PIN(Pos, "BOOL", "Optimize", Optimize),       LOGICS_PIN(Pos, "BOOL", "EarlyStop", EarlyStop),
    LOGICS_PIN(Pos, "BOOL", "WillReach", WillReach),     LOGICS_PIN(Pos, "BOOL", "ModelReady", ModelReady),
    LOGICS_PIN(Pos, "DEC", "TimeToStart", TimeToStart),  LOGICS_PIN(Pos, "DEC", "TimeToStop", TimeToStop),
    LOGICS_PIN(Pos, "DEC", "RequiredTime", RequiredTime), LOGICS_PIN(Pos, "DEC", "Lateness", Lateness),
    LOGICS_PIN(Pos, "DEC", "MasonryTemp", MasonryTemp),  LOGICS_PIN(Pos, "STRING", "Status", Status),
};

// A connected pin's finite value, else NaN.
double finite(LogicSlot slot) {
  if (slot == NULL) return NAN;
  double v = *(const double*)slot;
  return std::isfinite(v) ? v : NAN;
}
double orMinus1(double v) { return std::isfinite(v) ? v : -1.0; }

}  // namespace

LOGICS_PIN_OPS(PredictiveOptimumStart, kPosInputs, kPosOutputs)

// "%d min" or "%d h %d min", minutes rounded up, at most 99999.
void Logics_PredictiveOptimumStart_Duration(double seconds, char* out, size_t size) {
  long m = seconds > 0 ? (long)std::fmin(std::ceil(seconds / 60.0), 99999.0) : 0;
  if (m < 60)
    snprintf(out, size, "%ld min", m);
  else
    snprintf(out, size, "%ld h %ld min", m / 60, m % 60);
}

// Sets Status only when the text changed.
void Logics_PredictiveOptimumStart_SetStatus(void* context, const char* text) {
  Pos* p = (Pos*)context;
  if (strncmp(p->status, text, POS_STATUS_MAX - 1) == 0) return;
  snprintf(p->status, sizeof p->status, "%s", text);
  wString_Set(&p->Status, p->status);
}

// The planner's decisions as outputs and the status line (one output record).
void Logics_PredictiveOptimumStart_TakeOutput(void* context, const OptimumStart_PlanOutput* o, double indoor) {
  Pos* p = (Pos*)context;
  p->Optimize = o->Optimize ? 1 : 0;
  p->EarlyStop = o->EarlyStop ? 1 : 0;
  p->WillReach = o->willReach ? 1 : 0;
  p->ModelReady = o->modelReady ? 1 : 0;
  int startKnown = o->occupancyUpcoming != 0;
  if (p->Optimize)
    p->TimeToStart = 0;
  else
    p->TimeToStart = startKnown && std::isfinite(o->timeToStart) ? o->timeToStart : -1.0;
  p->TimeToStop = orMinus1(o->timeToStop);
  p->RequiredTime = orMinus1(o->requiredTime);
  if (o->occupied)
    p->Lateness = o->bookedLateness * 60;
  else if (p->WillReach)
    p->Lateness = 0;
  else
    p->Lateness = std::isfinite(o->lateness) ? o->lateness * 60 : 0;
  p->MasonryTemp = std::isfinite(o->masonryTemperature) ? o->masonryTemperature : indoor;
  char a[32], b[32], text[POS_STATUS_MAX];
  if (o->occupancyUnknown) {
    snprintf(text, sizeof text, "Occupancy unknown");
  } else if (o->occupied) {
    snprintf(text, sizeof text, p->EarlyStop ? "Early stop" : "Booked");
  } else if (p->Optimize) {
    Logics_PredictiveOptimumStart_Duration(p->Lateness, a, sizeof a);
    if (p->WillReach)
      snprintf(text, sizeof text, "Optimizing");
    else
      snprintf(text, sizeof text, "Late by %s", a);
  } else if (startKnown && p->TimeToStart >= 0) {
    Logics_PredictiveOptimumStart_Duration(p->TimeToStart, a, sizeof a);
    Logics_PredictiveOptimumStart_Duration(p->Lateness, b, sizeof b);
    if (p->WillReach && p->ModelReady)
      snprintf(text, sizeof text, "Start in %s", a);
    else if (p->WillReach)
      snprintf(text, sizeof text, "Learning, start in %s", a);
    else
      snprintf(text, sizeof text, "Start in %s, late by %s", a, b);
  } else {
    snprintf(text, sizeof text, p->ModelReady ? "No booking" : "Learning");
  }
  Logics_PredictiveOptimumStart_SetStatus(p, text);
}

int Logics_PredictiveOptimumStart_Initialize(LogicBlock* block, void** context) {
  Pos* p = LOGICS_NEW_CONTEXT(Pos, PredictiveOptimumStart, block);
  if (p == NULL) return -1;
  block->divider = 1;
  p->HeatupRate = 0.4;
  p->ReadyBefore = 3600.0;
  p->Confidence = 90.0;
  p->MinSwitchTime = 900.0;
  p->MaxPreheatTime = 172800.0;
  p->LearnedMargin = p->UseForecast = p->UseWind = 1;
  LogicBlock_GetConstant_WLDEC(block, "HeatupRate", &p->HeatupRate);
  LogicBlock_GetConstant_ENUM(block, "BuildingType", &p->BuildingType);
  if (p->BuildingType > 3) p->BuildingType = 0;
  LogicBlock_GetConstant_WLDEC(block, "InstalledPower", &p->InstalledPower);
  LogicBlock_GetConstant_WLDEC(block, "ReadyBefore", &p->ReadyBefore);
  LogicBlock_GetConstant_BOOL(block, "LearnedMargin", &p->LearnedMargin);
  LogicBlock_GetConstant_WLDEC(block, "Confidence", &p->Confidence);
  LogicBlock_GetConstant_WLDEC(block, "MaxPauses", &p->MaxPauses);
  LogicBlock_GetConstant_WLDEC(block, "EarlyStopDrop", &p->EarlyStopDrop);
  LogicBlock_GetConstant_WLDEC(block, "MinSwitchTime", &p->MinSwitchTime);
  LogicBlock_GetConstant_WLDEC(block, "MaxPreheatTime", &p->MaxPreheatTime);
  LogicBlock_GetConstant_BOOL(block, "UseForecast", &p->UseForecast);
  LogicBlock_GetConstant_BOOL(block, "UseWind", &p->UseWind);
  LogicBlock_GetConstant_BOOL(block, "UseSun", &p->UseSun);
  p->TimeToStart = p->TimeToStop = p->RequiredTime = -1.0;
  p->lastSetpoint = NAN;
  p->location[0] = p->location[1] = NAN;
  if (wString_Initialize(&p->Status, 16) != 0) {
    WAllocator_Free(p);
    return -1;
  }
  Logics_PredictiveOptimumStart_SetStatus(p, "Starting");
  if (p->UseSun) {
    json_t* config = NULL;
    TuvoCore_ReadConfig(&config);
    double lat = JSON_getDouble(config, "location/lat", 0, NULL), lon = JSON_getDouble(config, "location/lon", 0, NULL);
    if (config != NULL) json_decref(config);
    if (lat != 0 && lon != 0) {
      p->location[0] = lat;
      p->location[1] = lon;
    }
    if (!std::isfinite(p->location[0])) NLOG(NLOG_WRN, TAG, "UseSun: no location in the configuration, no solar gain");
  }
  p->model = (OptimumStart_Model*)WAllocator_Calloc(sizeof(OptimumStart_Model));
  p->planner = (OptimumStart_Plan*)WAllocator_Calloc(sizeof(OptimumStart_Plan));
  if (p->model == NULL || p->planner == NULL) {
    NLOG(NLOG_ERR, TAG, "out of memory (%u B)", (unsigned)(sizeof(OptimumStart_Model) + sizeof(OptimumStart_Plan)));
    WAllocator_Free(p->model);
    WAllocator_Free(p->planner);
    wString_Dispose(&p->Status);
    WAllocator_Free(p);
    return -1;
  }
  uint8_t terms = (uint8_t)((p->UseWind ? 1 : 0) | (p->UseSun ? 2 : 0));
  OptimumStart_PlanConfig config;
  OptimumStart_Plan_DefaultConfig(&config);
  config.ReadyBefore = p->ReadyBefore;
  config.LearnedMargin = p->LearnedMargin;
  config.Confidence = p->Confidence / 100.0;
  config.MinSwitchTime = p->MinSwitchTime;
  config.MaxPreheatTime = p->MaxPreheatTime / 3600.0;
  config.EarlyStopDrop = p->EarlyStopDrop;
  double pauses = std::isfinite(p->MaxPauses) ? std::floor(p->MaxPauses + 0.5) : 0;
  config.MaxPauses = (int32_t)(pauses < 0 ? 0 : pauses > 255 ? 255 : pauses);
  config.UseForecast = p->UseForecast;
  config.termMask = terms;
  config.forecast = OptimumStart_WeatherForecast;
  config.forecastContext = p->location;
  OptimumStart_Plan_Initialize(p->planner, &config);
  OptimumStart_Installer installer = {p->InstalledPower, p->HeatupRate, (int32_t)p->BuildingType};
  if (!(std::isfinite(p->HeatupRate) && p->HeatupRate > 0))
    NLOG(NLOG_WRN, TAG, "HeatupRate %.3f is not usable, %.1f C/h is used", p->HeatupRate, 1.0);
  char path[OPTIMUMSTART_PATH_MAX];
  int havePath = OptimumStart_Model_PathForBlock(path, sizeof path, block->id_uuid.text) == 0;
  OptimumStartExtension extension;
  OptimumStart_Plan_Extension(p->planner, &extension);
  OptimumStart_Model_InitializeEx(p->model, &installer, terms, havePath ? path : NULL, &extension);
  if (p->UseForecast || p->UseWind || p->UseSun) {
    int rc = Weather_InitializeGlobal(p);
    if (rc == 0)
      p->weather = 1;
    else
      NLOG(NLOG_WRN, TAG, "Weather_InitializeGlobal: %i, planning without weather", rc);
  }
  memset(&p->out, 0, sizeof p->out);
  *context = p;
  return 0;
}

// A forecast value now, NaN when the lookup fails; *fresh (optional) 1 for a fresh one.
static double forecastNow(int variable, int* fresh) {
  float v = 0;
  int r = Weather_GetValue(variable, 0, &v);
  if (fresh != NULL) *fresh = r == 0;
  return r >= 0 ? (double)v : NAN;
}

void Logics_PredictiveOptimumStart_WorkAt(void* context, uint64_t mono, uint64_t wall) {
  Pos* p = (Pos*)context;
  int reset = LogicsSlot_IsTrue(p->Reset);
  if (reset && !p->resetLatch) {
    OptimumStart_Model_Reset(p->model);
    OptimumStart_Plan_ResetLearned(p->planner);
  }
  p->resetLatch = reset ? 1 : 0;

  const char* missing = NULL;
  if (p->TimeToNext == NULL) missing = "TimeToNext";
  else if (p->TimeToEnd == NULL) missing = "TimeToEnd";
  else if (!std::isfinite(finite(p->BookedSetpoint))) missing = "BookedSetpoint";
  else if (!std::isfinite(finite(p->IndoorTemp))) missing = "IndoorTemp";
  else if (!std::isfinite(finite(p->HeatDemand))) missing = "HeatDemand";
  if (missing != NULL) {
    OptimumStart_PlanInput in = {mono, wall, NAN, NAN, 0, NAN, NAN, NAN, NAN, 0, 0, NAN};
    OptimumStart_Plan_Work(p->planner, p->model, &in, &p->out);
    p->Optimize = p->EarlyStop = p->WillReach = p->ModelReady = 0;
    p->TimeToStart = p->TimeToStop = p->RequiredTime = -1.0;
    p->Lateness = 0;
    double masonry = NAN;
    OptimumStart_Model_GetState(p->model, NULL, &masonry);
    if (OptimumStart_Model_IsReady(p->model) && std::isfinite(masonry)) p->MasonryTemp = masonry;
    char text[POS_STATUS_MAX];
    snprintf(text, sizeof text, "Missing input: %s", missing);
    Logics_PredictiveOptimumStart_SetStatus(p, text);
    return;
  }
  double indoor = *(const double*)p->IndoorTemp;
  double demand = *(const double*)p->HeatDemand;
  double power = finite(p->HeatPower);
  if (std::isfinite(power) && p->InstalledPower > 0) demand = std::fmax(0, std::fmin(100, power / p->InstalledPower * 100));
  double outdoor = finite(p->OutdoorTemp);
  int fromPin = std::isfinite(outdoor), trusted = fromPin;
  if (!fromPin && p->weather) {
    int fresh = 0;
    outdoor = forecastNow(0, &fresh);
    trusted = fresh && Weather_IsFresh() == 1;
  }
  uint8_t weatherFresh = (!p->UseWind && !p->UseSun) ? 1 : (p->weather && Weather_IsFresh() == 1);
  double wind = p->UseWind && p->weather ? forecastNow(6, NULL) : NAN;
  double solar = NAN;
  if (p->UseSun && p->weather && wall != 0) {
    double cloud = forecastNow(9, NULL);
    if (std::isfinite(cloud))
      solar = OptimumStart_SolarProxy(cloud / 100.0, OptimumStart_SunElevation(p->location[0], p->location[1], wall));
  }
  double toNext = *(const double*)p->TimeToNext, toEnd = *(const double*)p->TimeToEnd;
  OptimumStart_ModelInput step = {mono, wall, indoor, outdoor, (uint8_t)(trusted ? 1 : 0), wind, solar, weatherFresh,
                                  demand, toNext, toEnd};
  OptimumStart_Model_Step(p->model, &step);

  double current;
  if (p->CurrentSetpoint != NULL && !p->Optimize) {
    current = *(const double*)p->CurrentSetpoint;
    if (std::isfinite(current)) p->lastSetpoint = current;
  } else if (p->CurrentSetpoint != NULL) {
    current = p->lastSetpoint;
  } else {
    current = p->Optimize ? NAN : indoor;
  }
  OptimumStart_PlanInput in = {mono,   wall,  indoor, fromPin ? outdoor : NAN, (uint8_t)fromPin,
                               *(const double*)p->BookedSetpoint, current, toNext, toEnd, demand, 1,
                               p->TimeToFollowing != NULL ? *(const double*)p->TimeToFollowing : NAN};
  OptimumStart_Plan_Work(p->planner, p->model, &in, &p->out);
  Logics_PredictiveOptimumStart_TakeOutput(p, &p->out, indoor);
}

void Logics_PredictiveOptimumStart_Work(void* context, double now, int32_t tick) {
  uint64_t wall = g_SystemTimeMS_IsSet == 1 ? SystemTime() : 0;
  uint64_t mono = now > 0 && now < 1.8e16 ? (uint64_t)(now * 1000.0) : 0;
  Logics_PredictiveOptimumStart_WorkAt(context, mono, wall);
}

const OptimumStart_PlanOutput* Logics_PredictiveOptimumStart_LastOutput(void* context) { return &((Pos*)context)->out; }
const OptimumStart_Model* Logics_PredictiveOptimumStart_Model(void* context) { return ((Pos*)context)->model; }

void Logics_PredictiveOptimumStart_Dispose(void* context) {
  Pos* p = (Pos*)context;
  if (p->weather) Weather_DisposeGlobal(p);
  OptimumStart_Model_Dispose(p->model);
  WAllocator_Free(p->model);
  WAllocator_Free(p->planner);
  wString_Dispose(&p->Status);
  WAllocator_Free(p);
}
