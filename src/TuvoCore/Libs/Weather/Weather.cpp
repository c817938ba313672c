#include "Weather/Weather.h"

#include <jansson.h>

#include <cstdarg>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "HTTP/SimpleHTTPClient.h"
#include "JSON/JSON_Number.h"
#include "NLog/NLog.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoBuildConfig.h"
#include "TuvoCore.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"
#include "random/random.h"

#define TAG "Weather"

Weather* g_Weather = NULL;

const char* const Weather_TypeVariable[WEATHER_VARIABLES] = {
    "temperature_2m", "apparent_temperature", "relative_humidity_2m", "pressure_msl", "rain", "snowfall",
    "wind_speed_10m", "wind_direction_10m",   "visibility",           "cloud_cover",  "uv_index",
};

static const char* const kProbability = "precipitation_probability";

static char s_Server[WEATHER_SERVER_SIZE] = TUVO_WEATHER_SERVER;

int Weather_SetServer(const char* base) {
  // An absent option reads as an empty text: it means the built-in address too.
  if (base == NULL || base[0] == 0) base = TUVO_WEATHER_SERVER;
  size_t n = strlen(base);
  if (n >= sizeof s_Server || (strncmp(base, "http://", 7) != 0 && strncmp(base, "https://", 8) != 0)) {
    NLOG(NLOG_ERR, TAG, "Weather_SetServer: refused server address");
    return -1;
  }
  memcpy(s_Server, base, n + 1);
  while (n > 0 && s_Server[n - 1] == '/') s_Server[--n] = 0;
  return 0;
}

const char* Weather_GetServer(void) { return s_Server; }

// ---------------------------------------------------------------------------
// Users

int Weather_InitializeGlobal(void* user) {
  if (user == NULL) return -1;
  if (g_Weather == NULL) {
    Weather* w = (Weather*)WAllocator_Calloc(sizeof(Weather));
    if (w == NULL) return -2;
    LinkedList_Initialize(&w->users);
    w->interval = WEATHER_DEFAULT_INTERVAL;
    w->task = StateMachineWorker_CreateTask(w, Weather_Work, "Weather", "Polling");
    if (w->task == NULL) {
      WAllocator_Free(w);
      return -2;
    }
    // Spread the first request of many controllers started together.
    uint64_t seconds = (uint64_t)getRandomFloat(30.0f, 90.0f);
    StateMachineWorker_SuspendTask(w->task, seconds * 1000);
    g_Weather = w;
  }
  if (LinkedList_AddLast(&g_Weather->users, user) != 0) {
    if (g_Weather->users.count == 0) Weather_DisposeGlobal(NULL);
    return -2;
  }
  return 0;
}

static void FreeStore(void) {
  Weather* w = g_Weather;
  g_Weather = NULL;
  if (w->request != NULL) SimpleHTTPClient_Abort(w->request);
  if (w->task != NULL) StateMachineWorker_DeleteTask(w->task);
  LinkedList_Dispose(&w->users);
  WAllocator_Free(w);
}

void Weather_DisposeGlobal(void* user) {
  if (g_Weather == NULL) return;
  if (user != NULL) {
    if (LinkedList_IndexOf(&g_Weather->users, user) < 0) return;
    LinkedList_Remove(&g_Weather->users, user);
  }
  if (g_Weather->users.count == 0) FreeStore();
}

// ---------------------------------------------------------------------------
// Polling

static int RegionUsable(const char* region) {
  if (region == NULL || region[0] == 0) return 0;
  size_t n = strnlen(region, WEATHER_REGION_MAX);
  if (n >= WEATHER_REGION_MAX) return 0;
  for (size_t i = 0; i < n; i++) {
    char c = region[i];
    int ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
             c == '+' || c == '/' || c == '-';
    if (!ok) return 0;
  }
  return 1;
}

int Weather_TimezoneParameter(const char* region, char* out, size_t size) {
  if (out == NULL || size == 0) return -1;
  if (!RegionUsable(region)) region = "auto";
  size_t o = 0;
  for (const char* p = region; *p != 0; p++) {
    // '+' in a query is a space ("Etc/GMT+1" would arrive as "Etc/GMT 1").
    const char* piece = *p == '+' ? "%2B" : NULL;
    size_t n = piece != NULL ? 3 : 1;
    if (o + n >= size) {
      out[0] = 0;
      return -1;
    }
    if (piece != NULL)
      memcpy(out + o, piece, 3);
    else
      out[o] = *p;
    o += n;
  }
  out[o] = 0;
  return 0;
}

// A coordinate from a number or a numeric text; 0 when missing or unusable.
static double Coordinate(json_t* location, const char* key) {
  json_t* v = json_object_get(location, key);
  if (json_is_number(v)) return json_number_value(v);
  if (json_is_string(v)) {
    const char* s = json_string_value(v);
    char* end = NULL;
    double d = strtod(s, &end);
    if (end != s && std::isfinite(d)) return d;
  }
  return 0.0;
}

static void AppendVariables(char* out, size_t size) {
  size_t o = strlen(out);
  for (int i = 0; i < WEATHER_VARIABLES; i++) {
    int n = snprintf(out + o, size - o, "%s,", Weather_TypeVariable[i]);
    if (n < 0 || (size_t)n >= size - o) return;
    o += (size_t)n;
  }
  snprintf(out + o, size - o, "%s", kProbability);
}

static void SetError(Weather* w) { w->error = 1; }

// One line per failure episode: logged unless it is the failure already
// logged since the last good response.
__attribute__((format(printf, 2, 3))) static void Failure(Weather* w, const char* format, ...) {
  char text[sizeof w->failure];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (strcmp(text, w->failure) == 0) return;
  snprintf(w->failure, sizeof w->failure, "%s", text);
  NLOG(NLOG_ERR, TAG, "%s", text);
}

void Weather_Work(StateMachineTask* task, uint64_t now) {
  (void)now;
  Weather* w = (Weather*)task->context;
  if (w == NULL || w != g_Weather) return;
  if (w->inFlight) {
    StateMachineWorker_SuspendTask(task, 5000);
    return;
  }
  uint64_t wall = SystemTimeMS(NULL);
  if (wall < WEATHER_CLOCK_MIN || wall > WEATHER_CLOCK_MAX) {
    if (++w->badClockCount >= WEATHER_BAD_CLOCK_LIMIT) SetError(w);
    StateMachineWorker_SuspendTask(task, 60000);
    return;
  }
  w->badClockCount = 0;
  json_t* config = NULL;
  TuvoCore_ReadConfig(&config);
  if (config == NULL) {
    Failure(w, "Weather_Work: Failed to read config");
    StateMachineWorker_SuspendTask(task, 60000);
    return;
  }
  json_t* location = json_object_get(config, "location");
  double lat = Coordinate(location, "lat");
  double lon = Coordinate(location, "lon");
  const char* region = json_string_value(json_object_get(json_object_get(config, "timezone"), "region"));
  char zone[WEATHER_REGION_MAX * 3 + 1];
  Weather_TimezoneParameter(region, zone, sizeof zone);
  json_decref(config);
  if (lat == 0.0 || lon == 0.0) {
    Failure(w, "Weather_Work: No valid location (lat/lon) in config");
    SetError(w);
    StateMachineWorker_SuspendTask(task, 60000);
    return;
  }

  SimpleHTTPClient_Config request;
  memset(&request, 0, sizeof request);
  char variables[320] = "";
  AppendVariables(variables, sizeof variables);
  int n = snprintf(request.url, sizeof request.url,
                   "%s/v1/forecast?latitude=%.4f&longitude=%.4f&current=%s&hourly=%s&forecast_days=3"
                   "&timezone=%s&timeformat=unixtime&wind_speed_unit=ms",
                   s_Server, lat, lon, variables, variables, zone);
  SimpleHTTPClient* client = NULL;
  int r = -1;
  if (n > 0 && (size_t)n < sizeof request.url) {
    request.user = w;
    request.callback = Weather_Callback;
    request.timeout = WEATHER_TIMEOUT_MS;
    r = SimpleHTTPClient_GETEx(&request, &client);
  }
  if (r != 0) {
    Failure(w, "Weather_Work: SimpleHTTPClient_GET failed");
    SetError(w);
    StateMachineWorker_SuspendTask(task, 60000);
    return;
  }
  w->request = client;
  w->inFlight = 1;
  // The completion normally re-times the task earlier.
  StateMachineWorker_SuspendTask(task, (uint64_t)w->interval * 1000 + 60000);
}

// ---------------------------------------------------------------------------
// Response

// A value the store's float holds: finite and within its range.
static int FloatRange(double d, float* out) {
  if (!std::isfinite(d) || std::fabs(d) > (double)FLT_MAX) return 0;
  *out = (float)d;
  return 1;
}

// A number or a numeric text.
static int NumberOrText(json_t* v, float* out) {
  if (json_is_number(v)) return FloatRange(json_number_value(v), out);
  if (json_is_string(v)) {
    const char* s = json_string_value(v);
    char* end = NULL;
    double d = strtod(s, &end);
    if (end != s && *end == 0) return FloatRange(d, out);
  }
  return 0;
}

// An instant in UTC seconds; 0 when it is not a number or lies beyond any
// plausible forecast, so the slot and day arithmetic stays in range.
static uint64_t Seconds(json_t* v) {
  if (json_is_integer(v)) {
    json_int_t i = json_integer_value(v);
    return i > 0 && (uint64_t)i <= WEATHER_TIME_MAX ? (uint64_t)i : 0;
  }
  if (json_is_real(v)) {
    double d = json_real_value(v);
    return d > 0 && d <= (double)WEATHER_TIME_MAX ? (uint64_t)d : 0;
  }
  return 0;
}

static void TakeSeries(json_t* current, json_t* hourly, const char* key, int count, float* currentValue,
                       uint8_t* currentValid, float* values, uint8_t* valid) {
  *currentValid = (uint8_t)NumberOrText(json_object_get(current, key), currentValue);
  if (!*currentValid) *currentValue = 0;
  json_t* array = json_object_get(hourly, key);
  for (int i = 0; i < count; i++) {
    json_t* e = json_array_get(array, (size_t)i);
    if (json_is_number(e) && FloatRange(json_number_value(e), &values[i])) {
      valid[i] = 1;
    } else {
      values[i] = 0;
      valid[i] = 0;
    }
  }
  for (int i = count; i < WEATHER_HOURS; i++) {
    values[i] = 0;
    valid[i] = 0;
  }
}

int Weather_Parse(Weather* w, const char* body, size_t length) {
  json_t* doc = body != NULL ? json_loadb(body, length, 0, NULL) : NULL;
  if (doc == NULL) return -1;
  json_t* current = json_object_get(doc, "current");
  json_t* hourly = json_object_get(doc, "hourly");
  int r = 0;
  json_t* times = json_object_get(hourly, "time");
  if (!json_is_object(current) || !json_is_object(hourly)) {
    Failure(w, "Weather_Parse: Response is missing 'current'/'hourly'");
    r = -2;
  } else if (Seconds(json_object_get(current, "time")) == 0) {
    Failure(w, "Weather_Parse: Response is missing 'current/time'");
    r = -3;
  } else if (!json_is_array(times) || json_array_size(times) == 0) {
    Failure(w, "Weather_Parse: Response is missing 'hourly/time'");
    r = -4;
  }
  if (r != 0) {
    json_decref(doc);
    return r;
  }
  json_t* iv = json_object_get(current, "interval");
  // Clamped before it is converted: a huge number has no integer form.
  double interval = json_is_number(iv) ? json_number_value(iv) : WEATHER_DEFAULT_INTERVAL;
  if (!(interval >= 60)) interval = 60;
  if (interval > 3600) interval = 3600;
  w->interval = (int64_t)interval;
  size_t count = json_array_size(times);
  if (count > WEATHER_HOURS) count = WEATHER_HOURS;
  w->hourCount = (int32_t)count;
  for (size_t i = 0; i < WEATHER_HOURS; i++) w->hourTimes[i] = i < count ? Seconds(json_array_get(times, i)) : 0;
  json_t* offset = json_object_get(doc, "utc_offset_seconds");
  w->utcOffset = 0;
  if (json_is_integer(offset)) {
    json_int_t o = json_integer_value(offset);
    if (o >= -WEATHER_UTC_OFFSET_MAX && o <= WEATHER_UTC_OFFSET_MAX)
      w->utcOffset = (int64_t)o;
    else
      NLOG(NLOG_ERR, TAG, "Weather_Parse: 'utc_offset_seconds' %lld is out of range, 0 is used", (long long)o);
  }
  for (int v = 0; v < WEATHER_VARIABLES; v++)
    TakeSeries(current, hourly, Weather_TypeVariable[v], w->hourCount, &w->current[v], &w->currentValid[v],
               w->hourly[v], w->hourlyValid[v]);
  TakeSeries(current, hourly, kProbability, w->hourCount, &w->currentProbability, &w->currentProbabilityValid,
             w->hourlyProbability, w->hourlyProbabilityValid);
  w->time = Seconds(json_object_get(current, "time"));
  w->error = 0;
  json_decref(doc);
  return 0;
}

void Weather_Callback(void* user, int event, SimpleHTTPClient* client) {
  if (event == SimpleHTTPClient_Event_Progress) return;
  Weather* w = (Weather*)user;
  // An answer for a store that is gone (or was replaced) touches nothing.
  if (w == NULL || w != g_Weather) return;
  if (w->request == client) w->request = NULL;
  w->inFlight = 0;
  int ok = event == SimpleHTTPClient_Event_Done && client != NULL && client->httpStatus >= 200 &&
           client->httpStatus < 300;
  if (!ok) {
    Failure(w, "Weather_Callback: Fetch failed: %s",
         client != NULL ? SimpleHTTPClient_GetErrorString(client) : "no client");
    SetError(w);
    StateMachineWorker_SuspendTask(w->task, 60000);
    return;
  }
  const char* body = (const char*)client->response.readPtr;
  size_t length = client->response.unread > 0 ? client->response.unread - 1 : 0;
  if (Weather_Parse(w, body, length) != 0) {
    SetError(w);
    StateMachineWorker_SuspendTask(w->task, 60000);
    return;
  }
  w->failure[0] = 0;
  uint64_t now = SystemTimeMS(NULL) / 1000;
  uint64_t due = w->time + (uint64_t)w->interval + 15;
  uint64_t latest = now + 2 * (uint64_t)w->interval;
  if (latest < due) due = latest;
  StateMachineWorker_SuspendTask(w->task, now + 60 < due ? (due - now) * 1000 : 60000);
}

// ---------------------------------------------------------------------------
// Lookups

static int HourIndex(const Weather* w, uint64_t t) {
  for (int i = 0; i < w->hourCount; i++) {
    uint64_t start = w->hourTimes[i];
    if (start == 0) continue;
    uint64_t end = start + 3600;
    if (i + 1 < w->hourCount && w->hourTimes[i + 1] > start) end = w->hourTimes[i + 1];
    if (t >= start && t < end) return i;
  }
  return -1;
}

int Weather_HourIndex(uint64_t t) { return g_Weather != NULL ? HourIndex(g_Weather, t) : -1; }

// floor((t + utcOffset) / 86400) for any t: the day of t in UTC moved by at
// most one day, so nothing overflows.
static int64_t LocalDay(const Weather* w, uint64_t t) {
  int64_t day = (int64_t)(t / 86400);
  int64_t rest = (int64_t)(t % 86400) + w->utcOffset;
  return day + (rest >= 0 ? rest / 86400 : -((-rest + 86399) / 86400));
}

static int Fresh(const Weather* w, uint64_t now) {
  return w->time != 0 && now <= w->time + 2 * (uint64_t)w->interval + 60;
}

// One lookup over a current value and its hourly array.
static int Lookup(const Weather* w, int mode, uint64_t time, float currentValue, uint8_t currentValid,
                  const float* values, const uint8_t* valid, float* out) {
  uint64_t now = SystemTimeMS(NULL) / 1000;
  float result = 0;
  if (mode == Weather_Mode_Hour) {
    int slot = time != 0 ? HourIndex(w, time) : -1;
    if (time == 0 || slot == HourIndex(w, now)) {
      if (!currentValid) return -3;
      result = currentValue;
    } else {
      if (slot < 0) return -4;
      if (!valid[slot]) return -3;
      result = values[slot];
    }
  } else {
    if (w->hourCount == 0) return -3;
    if (time != 0 && HourIndex(w, time) < 0) return -4;
    int64_t day = LocalDay(w, time != 0 ? time : now);
    int count = 0;
    double sum = 0;
    float best = 0;
    for (int i = 0; i < w->hourCount; i++) {
      if (w->hourTimes[i] == 0 || !valid[i] || LocalDay(w, w->hourTimes[i]) != day) continue;
      float v = values[i];
      if (count == 0 || (mode == Weather_Mode_DayMax && v > best) || (mode == Weather_Mode_DayMin && v < best))
        best = v;
      sum += v;
      count++;
    }
    if (count == 0) return -3;
    if (mode == Weather_Mode_DayMean)
      result = (float)(sum / count);
    else if (mode == Weather_Mode_DaySum)
      result = (float)std::fmax(-(double)FLT_MAX, std::fmin(sum, (double)FLT_MAX));  // a float holds it
    else
      result = best;
  }
  if (out != NULL) *out = result;
  return Fresh(w, now) ? 0 : 1;
}

int Weather_GetValueAt(int variable, int mode, uint64_t time, float* out) {
  Weather* w = g_Weather;
  if (w == NULL) return -1;
  if (variable < 0 || variable >= WEATHER_VARIABLES || mode < 0 || mode > Weather_Mode_DaySum) return -2;
  return Lookup(w, mode, time, w->current[variable], w->currentValid[variable], w->hourly[variable],
                w->hourlyValid[variable], out);
}

int Weather_GetValue(int variable, int mode, float* out) { return Weather_GetValueAt(variable, mode, 0, out); }

int Weather_GetProbabilityAt(int mode, uint64_t time, float* out) {
  Weather* w = g_Weather;
  if (w == NULL) return -1;
  if (mode < 0 || mode > Weather_Mode_DaySum) return -2;
  // A sum of percentages means nothing: the day's highest chance is served.
  if (mode == Weather_Mode_DaySum) mode = Weather_Mode_DayMax;
  return Lookup(w, mode, time, w->currentProbability, w->currentProbabilityValid, w->hourlyProbability,
                w->hourlyProbabilityValid, out);
}

int Weather_GetProbability(int mode, float* out) { return Weather_GetProbabilityAt(mode, 0, out); }

uint64_t Weather_GetTime(void) { return g_Weather != NULL ? g_Weather->time : 0; }

int64_t Weather_GetInterval(void) { return g_Weather != NULL ? g_Weather->interval : WEATHER_DEFAULT_INTERVAL; }

int Weather_IsFresh(void) { return g_Weather != NULL && Fresh(g_Weather, SystemTimeMS(NULL) / 1000) ? 1 : 0; }

int Weather_HasError(void) { return g_Weather != NULL ? g_Weather->error : 0; }
