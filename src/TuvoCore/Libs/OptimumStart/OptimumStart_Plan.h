#pragma once
// The optimum-start planner: when heating must start so a room reaches its
// booked setpoint before an occupancy, whether a heat-up may pause, and when
// heating may stop before the occupancy ends. It predicts with an exact
// propagation of the two-node building model over constant-input intervals,
// keeps an hourly outdoor forecast with a learned bias, and learns its safety
// margin from past heat-ups. Its learned data travels in the model file as
// the "POSP" block. One latest-start search costs about log2 of the 900 s grid
// plus four simulations of at most horizon / 900 exact steps each.
#include <cstdint>

#include "OptimumStart/OptimumStart_Model.h"
#include "OptimumStart/OptimumStart_Sun.h"

#define OPTIMUMSTART_FORECAST_HOURS 100
#define OPTIMUMSTART_POSP_SIZE 288
#define OPTIMUMSTART_ERRORS 20

typedef int (*OptimumStart_ForecastFn)(void* context, uint64_t time, OptimumStart_ForecastSample* sample);

typedef struct OptimumStart_PlanConfig {
  double ReadyBefore;     // s
  uint8_t LearnedMargin;
  double Confidence;      // fraction
  double MinSwitchTime;   // s
  double MaxPreheatTime;  // h
  double EarlyStopDrop;   // K, 0 disables the early stop
  int32_t MaxPauses;
  uint8_t UseForecast;
  uint8_t termMask;  // bit 0 wind, bit 1 sun
  OptimumStart_ForecastFn forecast;
  void* forecastContext;
} OptimumStart_PlanConfig;

typedef struct OptimumStart_PlanLearned {
  float hourlyBias[24];    // K, by UTC hour
  float hourlyWeight[24];  // s of samples, at most 25200
  float errors[OPTIMUMSTART_ERRORS];  // relative heat-up errors, a ring
  uint8_t errorCount;
  uint8_t ringPosition;
  uint32_t pauseCounter;
} OptimumStart_PlanLearned;

typedef struct OptimumStart_PlanResult {
  double latestStart;  // s from now
  double plannedStart;
  double predictedDuration;
  double reachTime;  // NaN when never reached
  double temperatureAtOccupancy;
  double horizon;
  uint8_t late;
} OptimumStart_PlanResult;

typedef struct OptimumStart_PlanState {
  OptimumStart_Rates rates;
  double T, S;
  double lastOutdoor, lastWind, lastSolar;
  uint8_t ready;
} OptimumStart_PlanState;

typedef struct OptimumStart_PlanRequest {
  double deadline;
  double occupancyStart;
  double target;
  double floor;  // NaN none
  double maxHeatup;
  double margin;  // NaN = learned
} OptimumStart_PlanRequest;

typedef struct OptimumStart_Plan {
  OptimumStart_PlanConfig config;
  OptimumStart_PlanLearned learned;
  // state machine
  int32_t mode;
  uint8_t modeChanged;
  uint64_t modeSince;
  uint8_t planValid;
  uint64_t planTime;
  double replanInterval;
  OptimumStart_PlanResult plan;
  double planMargin;
  double marginAtHeatupStart;
  double occupancyStart;  // monotonic ms
  uint8_t earlyStopDone, pausesInWindow, targetReached, committed;
  double timeToEndAtEarlyStop;
  int32_t pauses, modeChanges;
  uint8_t lastOptimize, lastEarlyStop;
  uint8_t outputSwitched;
  uint64_t outputSwitchTime;
  uint8_t earlyStopActive, occupiedLastCall, reachedAtOccupancyStart;
  double bookedLateness, lateness;  // min
  double requiredTime;
  uint8_t stopTimeValid;
  uint64_t stopTimeComputedAt;
  double stopTime;
  uint8_t recordingArmed;
  uint64_t heatupStart;
  double predictedHeatup;
  // bias learning
  uint8_t samplingStarted;
  uint64_t lastSampleTime;
  double currentBias;
  uint64_t currentBiasTime;
  // forecast
  uint8_t refreshed;
  uint64_t refreshTime;
  uint64_t baseTime;
  int32_t count;
  float fcOutdoor[OPTIMUMSTART_FORECAST_HOURS];
  float fcWind[OPTIMUMSTART_FORECAST_HOURS];
  float fcSolar[OPTIMUMSTART_FORECAST_HOURS];
  double outdoorNow, windNow, solarNow;
  uint8_t noWeather;
} OptimumStart_Plan;

// Inputs and outputs of one tick of the state machine.
typedef struct OptimumStart_PlanInput {
  uint64_t now;        // monotonic ms
  uint64_t wallClock;  // UTC s, 0 unknown
  double indoor;
  double outdoor;  // NaN unless from the block's input
  uint8_t outdoorFromInput;
  double bookedSetpoint;
  double currentSetpoint;
  double timeToNext, timeToEnd;  // s
  double heatDemand;             // %
  uint8_t valid;
  double timeToFollowing;  // s, NaN not connected
} OptimumStart_PlanInput;

typedef struct OptimumStart_PlanOutput {
  double heatDemand;
  int32_t mode;
  uint8_t optimizing, stopping, committed, late, modelReady, invalid, noWeather;
  double timeToStart;
  double heatupDuration;
  double lateness;  // min
  double temperatureAtOccupancy;
  double margin;
  double timeToEndAtEarlyStop;
  double masonryTemperature;
  double masonryTimeConstant;
  double heatupRate;
  int32_t pauses, modeChanges;
  uint8_t Optimize, EarlyStop, willReach, occupied, occupancyUnknown, occupancyUpcoming;
  double timeToStop;
  double requiredTime;
  double bookedLateness;
} OptimumStart_PlanOutput;

typedef struct OptimumStart_WeatherSample {
  double outdoor, wind, solar;
} OptimumStart_WeatherSample;

void OptimumStart_Plan_DefaultConfig(OptimumStart_PlanConfig* config);
// 0, -1 without a planner.
int OptimumStart_Plan_Initialize(OptimumStart_Plan* planner, const OptimumStart_PlanConfig* config);
void OptimumStart_Plan_ResetLearned(OptimumStart_Plan* planner);
void OptimumStart_Plan_Extension(OptimumStart_Plan* planner, OptimumStartExtension* out);
int32_t Plan_ExtSize(void* planner);
// 0, -1 missing planner or length not 288.
int Plan_ExtWrite(void* planner, uint8_t* destination, int32_t length);
// 0, -1 (nothing taken) for any failed check.
int Plan_ExtRead(void* planner, const uint8_t* source, int32_t length);
void OptimumStart_Plan_StateFromModel(const OptimumStart_Model* model, OptimumStart_PlanState* out);

// What a simulation runs on: forecast times count from t0 (UTC s, 0 unknown).
typedef struct Plan_SimContext {
  const OptimumStart_Plan* planner;
  const OptimumStart_PlanState* state;
  uint64_t t0;
} Plan_SimContext;

// T at the horizon (NaN on failure), heating from heatStart on; reach and the
// temperature at the probe time are NaN when not met.
double Plan_Simulate(const Plan_SimContext* context, double heatStart, double horizon, double floor, double target,
                     double probe, double* reach, double* probeTemperature);

// Exact propagation over constant inputs: 0 or -1.
int OptimumStart_Plan_Step(const OptimumStart_Rates* rates, double* T, double* S, double u, double outdoor,
                           double wind, double solar, double seconds);
int OptimumStart_Plan_WeatherAt(const OptimumStart_Plan* planner, uint64_t t0, double offset,
                                OptimumStart_WeatherSample* out);
// 1 and the values when the table has something for the time, else 0.
int Plan_TableAt(const OptimumStart_Plan* planner, double time, double* temperature, double* wind, double* solar);
void OptimumStart_Plan_RefreshForecast(OptimumStart_Plan* planner, uint64_t now, uint64_t wallClock, double outdoor,
                                       uint8_t outdoorFromInput, const OptimumStart_PlanState* state);
void OptimumStart_Plan_UpdateBias(OptimumStart_Plan* planner, uint64_t now, uint64_t wallClock, double outdoor,
                                  uint8_t outdoorFromInput);
// T and S at the horizon with heating off: 0 or -1.
int OptimumStart_Plan_CoastFrom(const OptimumStart_Plan* planner, const OptimumStart_PlanState* state, uint64_t t0,
                                double floor, double holdUntil, double horizon, double* T, double* S);
double OptimumStart_Plan_Coast(const OptimumStart_Plan* planner, const OptimumStart_PlanState* state, uint64_t t0,
                               double floor, double holdUntil, double horizon);
// 0 or -1.
int OptimumStart_Plan_LatestStart(const OptimumStart_Plan* planner, const OptimumStart_PlanState* state, uint64_t t0,
                                  const OptimumStart_PlanRequest* request, OptimumStart_PlanResult* out);
// Seconds after which heating may stop, 0, or -1.0.
double OptimumStart_Plan_StopTime(const OptimumStart_Plan* planner, const OptimumStart_PlanState* state, uint64_t t0,
                                  double floor, double duration, double limit);
double OptimumStart_Plan_Margin(const OptimumStart_Plan* planner, int ready, double duration);
void OptimumStart_Plan_RecordHeatup(OptimumStart_Plan* planner, double predicted, double actual);
void Plan_SetMode(OptimumStart_Plan* planner, int mode, uint64_t now);
void Plan_Put32(uint8_t* p, uint32_t v);
uint32_t Plan_Get32(const uint8_t* p);

// One tick: 0, -1 missing argument.
int OptimumStart_Plan_Work(OptimumStart_Plan* planner, const OptimumStart_Model* model,
                           const OptimumStart_PlanInput* input, OptimumStart_PlanOutput* output);
int OptimumStart_Plan_WorkState(OptimumStart_Plan* planner, const OptimumStart_PlanState* state,
                                const OptimumStart_PlanInput* input, OptimumStart_PlanOutput* output);
