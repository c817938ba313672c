#pragma once
// The weather forecast: one shared, reference-counted store in memory, filled
// by the polling task "Weather/Polling" from the forecast API (base address a
// setting) for the configured "location" {"lat", "lon"}: the current values
// and up to 75 hourly values of eleven variables and of the precipitation
// probability. Users (the service "Weather", logic blocks, the optimum-start
// forecast provider) register any non-NULL pointer; the store lives while at
// least one is registered. Readers get a value by variable, time and mode and
// a freshness verdict; old data is kept, never cleared, and a failure only
// raises the error flag until the next good response.
//
// Single-threaded: all calls come from the main loop. Log tag: "Weather".
#include <cstddef>
#include <cstdint>

#include "LinkedList/LinkedList.h"

struct StateMachineTask;
struct SimpleHTTPClient;

#define WEATHER_VARIABLES 11
// forecast_days 3 gives 72 hours; a few more slots cover a response that
// starts at the previous hour.
#define WEATHER_HOURS 75
#define WEATHER_DEFAULT_INTERVAL 900
#define WEATHER_TIMEOUT_MS 15000
// A region of this length or more goes as "auto".
#define WEATHER_REGION_MAX 64
// Plausible wall clock (ms, inclusive): 2020-11-02 to 2100-02-19.
#define WEATHER_CLOCK_MIN 1604294967296ull
#define WEATHER_CLOCK_MAX 4106739767296ull
// The latest instant a response may name (UTC seconds): a week beyond the
// latest plausible clock, as the forecast reaches three days ahead. Later ones
// read as not a number.
#define WEATHER_TIME_MAX (WEATHER_CLOCK_MAX / 1000 + 7 * 86400)
// Real zones lie within 18 hours of UTC; a response's offset beyond that is
// refused (logged, 0 used).
#define WEATHER_UTC_OFFSET_MAX (18 * 3600)
// Consecutive polls with an implausible clock before the error flag is set.
#define WEATHER_BAD_CLOCK_LIMIT 10
#define WEATHER_SERVER_SIZE 256

typedef enum WeatherVariable {
  Weather_Temperature = 0,
  Weather_ApparentTemperature = 1,
  Weather_RelativeHumidity = 2,
  Weather_PressureMsl = 3,
  Weather_Rain = 4,
  Weather_Snowfall = 5,
  Weather_WindSpeed = 6,
  Weather_WindDirection = 7,
  Weather_Visibility = 8,
  Weather_CloudCover = 9,
  Weather_UvIndex = 10,
} WeatherVariable;

typedef enum WeatherMode {
  Weather_Mode_Hour = 0,
  Weather_Mode_DayMax = 1,
  Weather_Mode_DayMean = 2,
  Weather_Mode_DayMin = 3,
  Weather_Mode_DaySum = 4,
} WeatherMode;

// The API's keys, by WeatherVariable.
extern const char* const Weather_TypeVariable[WEATHER_VARIABLES];

typedef struct Weather {
  LinkedList users;
  struct StateMachineTask* task;  // "Weather/Polling"
  float current[WEATHER_VARIABLES];
  uint8_t currentValid[WEATHER_VARIABLES];
  float currentProbability;
  uint8_t currentProbabilityValid;
  uint64_t hourTimes[WEATHER_HOURS];  // UTC seconds; 0 when not a number
  float hourly[WEATHER_VARIABLES][WEATHER_HOURS];
  uint8_t hourlyValid[WEATHER_VARIABLES][WEATHER_HOURS];
  float hourlyProbability[WEATHER_HOURS];
  uint8_t hourlyProbabilityValid[WEATHER_HOURS];
  int32_t hourCount;
  int64_t utcOffset;  // seconds
  uint64_t time;      // "current"/"time"; 0 until a response was taken
  int64_t interval;   // seconds, 60 to 3600
  uint8_t error;
  uint8_t inFlight;
  int32_t badClockCount;
  // The failure last logged since the last good response: a poll that fails
  // the same way again a minute later adds no line.
  char failure[128];
  // The request in flight, aborted when the store goes so that no answer
  // reaches freed memory.
  struct SimpleHTTPClient* request;
} Weather;

extern Weather* g_Weather;

// 0; -1 NULL user; -2 the store or its task cannot be created. A pointer
// registered twice needs two releases.
int Weather_InitializeGlobal(void* user);
// Removes one registration; the last one deletes the task, aborts a request in
// flight and frees the store. Nothing for NULL or without store.
void Weather_DisposeGlobal(void* user);

// time: UTC seconds, 0 = now; out may be NULL. 0 found and fresh; 1 found, not
// fresh; -1 no store; -2 variable over 10 or mode over 4; -3 no value; -4 the
// time lies outside the forecast's hourly slots.
int Weather_GetValueAt(int variable, int mode, uint64_t time, float* out);
int Weather_GetValue(int variable, int mode, float* out);
// Precipitation probability (percent), results as above; mode 4 gives the day
// maximum.
int Weather_GetProbabilityAt(int mode, uint64_t time, float* out);
int Weather_GetProbability(int mode, float* out);
// "current"/"time", 0 without store or data.
uint64_t Weather_GetTime(void);
// Seconds, 900 without store.
int64_t Weather_GetInterval(void);
// 1 data held and now <= time + 2 x interval + 60, else 0.
int Weather_IsFresh(void);
// The error flag, 0 without store.
int Weather_HasError(void);

// Base address of the forecast API ("https://host[:port]"); NULL or
// an empty text restores the built-in one. 0, -1 too long or not http(s), logged,
// the address in use kept.
int Weather_SetServer(const char* base);
const char* Weather_GetServer(void);

// Internal, visible for tests.
// First slot covering t (UTC seconds), -1 when none does.
int Weather_HourIndex(uint64_t t);
// The query's "timezone": the region when usable, else "auto"; '+' as "%2B".
// 0, -1 out too small.
int Weather_TimezoneParameter(const char* region, char* out, size_t size);
void Weather_Work(struct StateMachineTask* task, uint64_t now);
void Weather_Callback(void* user, int event, struct SimpleHTTPClient* client);
// Takes a response body into the store: 0 taken; -1 not JSON; -2 "current" or
// "hourly" missing; -3 "current/time" missing or 0; -4 "hourly/time" missing
// or empty. On failure the held data is unchanged.
int Weather_Parse(Weather* store, const char* body, size_t length);
