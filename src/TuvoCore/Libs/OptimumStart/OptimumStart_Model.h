#pragma once
// The learned building model of the optimum-start planner: a two-node thermal
// model (room air and masonry) whose five rates, optional wind and sun
// coefficients and a heat-gain bias are estimated by the Kalman filter from the
// measured indoor temperature. A new model starts from installer parameters;
// the learned state lives in one model file per logic block ("POS/%s.pos"),
// little-endian, written atomically with a CRC-32.
// The record is fixed-size and owned by the caller; the only allocation is the
// file image during save and load. A filter step (at most one per 60 s) costs
// 2n + 1 integrations plus an update; calls between steps only add up demand.
#include <cstddef>
#include <cstdint>

#include "Predict/Predict_EKF.h"

#define OPTIMUMSTART_PATH_MAX 128
#define OPTIMUMSTART_FILE_MIN 60     // header 56 + CRC 4
#define OPTIMUMSTART_FILE_MAX 4096   // a model of 10 states with its planner block needs 1236
#define OPTIMUMSTART_STEP_LIMIT 60.0  // s, sub-step limit of a normal step
#define OPTIMUMSTART_GAP_LIMIT 900.0  // s, sub-step limit across a gap
#define OPTIMUMSTART_READY_LEARNING 259200.0  // s (72 h) of learning before the planner trusts the rates

// Step flags.
enum {
  OPTIMUMSTART_FILTER_STEP = 0x1,
  OPTIMUMSTART_UPDATED = 0x2,
  OPTIMUMSTART_LEARNING = 0x4,
  OPTIMUMSTART_INTEGRATED = 0x8,
  OPTIMUMSTART_FIRST = 0x10,
  OPTIMUMSTART_CONTROLLED = 0x20,
  OPTIMUMSTART_NO_INDOOR = 0x40,
  OPTIMUMSTART_OUTDOOR_HELD = 0x80,
  OPTIMUMSTART_GAP = 0x100,
  OPTIMUMSTART_OUTLIER = 0x200,
  OPTIMUMSTART_REANCHORED = 0x400,
  OPTIMUMSTART_WEATHER_STALE = 0x800,
  OPTIMUMSTART_OUTDOOR_STALE = 0x1000,
  OPTIMUMSTART_TIMES_UNKNOWN = 0x2000,
  OPTIMUMSTART_DEMAND_BAD = 0x4000,
  OPTIMUMSTART_LIMITED = 0x8000,
  OPTIMUMSTART_RESTORED = 0x10000,
  OPTIMUMSTART_COLD_START = 0x20000,
  OPTIMUMSTART_RELEARN = 0x40000,
};

typedef struct OptimumStart_Installer {
  double InstalledPower;  // kW, 0 = unknown
  double HeatupRate;      // K/h
  int32_t BuildingType;   // 0..3
} OptimumStart_Installer;

// A client's own block kept in the model file (the planner's learned data).
typedef struct OptimumStartExtension {
  void* context;
  int32_t (*size)(void* context);  // bytes, negative = nothing
  int (*write)(void* context, uint8_t* destination, int32_t length);
  int (*read)(void* context, const uint8_t* source, int32_t length);
} OptimumStartExtension;

typedef struct OptimumStart_Snapshot {
  uint8_t valid;
  uint64_t time;  // monotonic ms
  double x[10];
  double P[100];  // row stride n
} OptimumStart_Snapshot;

typedef struct OptimumStart_ModelInput {
  uint64_t now;        // monotonic ms
  uint64_t wallClock;  // UTC s, 0 unknown
  double indoor;       // °C
  double outdoor;      // °C
  uint8_t outdoorFresh;
  double wind;   // m/s, NaN unknown
  double solar;  // 0..1, NaN unknown
  uint8_t weatherFresh;
  double heatDemand;  // % 0..100
  double timeToNext;  // s
  double timeToEnd;   // s
} OptimumStart_ModelInput;

typedef struct OptimumStart_Rates {
  double r0, r1, r2, r3, r4, cw, cs, b;
} OptimumStart_Rates;

typedef struct OptimumStart_Diagnostics {
  double airHeatCapacity;
  double airTimeConstant;      // h
  double masonryTimeConstant;  // h
  double heatupRate;           // K/h at full demand, 10 K above outdoor
  double fullDemandLift;       // K
  double windCoefficient100;
  double learningHours;
  uint32_t updates, outliers, fullDemandRuns, gaps, limitedUpdates, boundHitUpdates, relearns, restores, coldStarts;
  uint8_t ready;
} OptimumStart_Diagnostics;

typedef struct OptimumStart_Building {
  const char* name;
  double c[8];
} OptimumStart_Building;

extern const OptimumStart_Building g_OptimumStart_Buildings[4];

typedef struct OptimumStart_Model {
  Predict_EKF filter;
  uint8_t termMask;
  int32_t windIndex, sunIndex, biasIndex;
  OptimumStart_Installer installer;
  char path[OPTIMUMSTART_PATH_MAX];
  OptimumStartExtension extension;
  // Everything from here on is run-time state that a cold start clears.
  uint8_t started;
  uint64_t lastStepTime;
  uint64_t lastCallTime;
  double lastHeatDemand;
  double demandIntegral;
  double lastIndoor;
  uint64_t lastIndoorTime;
  double lastOutdoor;
  double lastWind, lastSolar;
  uint64_t lastOutdoorTime;
  uint8_t occupiedSinceStep;
  uint64_t controlledUntil;
  int32_t consecutiveOutliers;
  double fullDemandRunTime;
  uint8_t fullDemandRunCounted;
  int32_t subSteps;
  OptimumStart_Snapshot good, latest;
  double windowTime;
  int32_t windowSteps, windowOutliers;
  uint8_t windowDisturbed;
  int32_t consecutiveRejections;
  uint64_t lastRecoveryTime;  // kept across cold starts
  double misfitMean, misfitMeanSquare, misfitDuration;
  uint32_t limitedUpdates, boundHitUpdates, relearns, restores, coldStarts;  // restores, cold starts kept
  uint8_t demandWarningLogged;
  uint64_t lastWallClock;
  uint64_t fileWallClock;
  double learningTime;
  uint32_t updates, outliers, fullDemandRuns, gaps;
  uint8_t dirty;
  uint8_t loaded;
  uint8_t saveClockStarted;
  uint64_t lastSaveTime;
  int32_t lastStepResult;
} OptimumStart_Model;

// -1 missing model/installer or path over 127 characters; 1 the model file was
// adopted, 0 cold start.
int OptimumStart_Model_InitializeEx(OptimumStart_Model* model, const OptimumStart_Installer* installer,
                                    uint8_t termMask, const char* path, const OptimumStartExtension* extension);
int OptimumStart_Model_Initialize(OptimumStart_Model* model, const OptimumStart_Installer* installer,
                                  uint8_t termMask, const char* path);
// Removes the model file and its scratch copy, cold-starts: 0, -1.
int OptimumStart_Model_Reset(OptimumStart_Model* model);
// Saves when dirty; frees nothing.
void OptimumStart_Model_Dispose(OptimumStart_Model* model);
void OptimumStart_Model_MarkDirty(OptimumStart_Model* model);
// One tick: the step flags, -1 missing argument, or a negative filter error
// for the first and second failed prediction or update in a row.
int OptimumStart_Model_Step(OptimumStart_Model* model, const OptimumStart_ModelInput* input);
void OptimumStart_Model_GetState(const OptimumStart_Model* model, double* air, double* masonry);
// 1 after 72 h of learning and one 30-minute run at demand >= 90 %.
int OptimumStart_Model_IsReady(const OptimumStart_Model* model);
// 16 doubles: the eight rates, then the standard deviations of states 2..6, cw, cs, b.
void OptimumStart_Model_GetParams(const OptimumStart_Model* model, double* out);
void OptimumStart_Model_GetDiagnostics(const OptimumStart_Model* model, OptimumStart_Diagnostics* out);
// The learned rates (exp of the log states).
void OptimumStart_Model_GetRates(const OptimumStart_Model* model, OptimumStart_Rates* out);
// Writes "POS/%s.pos": 0, -1 missing argument, size <= 0, too short, or an id
// that is empty, ".", ".." or holds a slash.
int OptimumStart_Model_PathForBlock(char* buffer, int size, const char* blockId);
// Saves now: 0 (also without a path), -2 no memory, -3 write failed, -4 state out of bounds.
int OptimumStart_Model_Save(OptimumStart_Model* model);

// Cold start from the installer parameters (indices, bounds, x, P, Q, R, run-time fields).
void OptimumStart_Model_ColdStart(OptimumStart_Model* model);
// Loads the model file at the path: 1 adopted, 0 cold start (every discard logged).
int OptimumStart_Model_Load(OptimumStart_Model* model);
// P(1,1) += min(0.05 x hours, 9); with parameters P(i,i) += seconds x Q(i) for i >= 2.
void OptimumStart_Model_InflateForTime(OptimumStart_Model* model, double seconds, int withParameters);

// Installer defaults.
const OptimumStart_Building* OptimumStart_Defaults_Building(int index);
// 0 usable, -1 not usable (defaults of "Stone" / 1.0 K/h filled in).
int OptimumStart_Defaults_Rates(const OptimumStart_Installer* installer, OptimumStart_Rates* out);
// Air temperature after `hours` at unit gain from zero (RK4, one step a minute).
double OptimumStart_Defaults_StepResponse(const OptimumStart_Rates* rates, double hours);
double OptimumStart_Defaults_RateFromReference(double reference, double value);

// Sub-steps for an interval: N, or -1 (non-finite, negative, over 4096).
int OptimumStart_SubStepCount(const OptimumStart_Rates* rates, double wind, double seconds, double limit);
// Heun's method over `seconds` in n sub-steps; u and solar as fractions.
void OptimumStart_Integrate(const OptimumStart_Rates* rates, double* air, double* masonry, double u, double outdoor,
                            double wind, double solar, double seconds, int n);
// Advances two temperatures outside the filter (demand in %): 0 or -1.
int OptimumStart_Propagate(const OptimumStart_Rates* rates, double* air, double* masonry, double demand,
                           double outdoor, double wind, double solar, double seconds);

// Filter callbacks (context = the model).
void OptimumStart_Model_Transition(void* context, const double* x, const void* input, double dt, double* xOut);
void OptimumStart_Model_Measure(void* context, const double* x, double* zOut);
