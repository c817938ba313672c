#include "Spotprice/Spotprice.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Communication/ComMessage.h"
#include "Communication/ComValue.h"
#include "HTTP/SimpleHTTPClient.h"
#include "JSON/JSON_Number.h"
#include "NLog/NLog.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TimeSeries/TimeSeries.h"
#include "TimeSeries/TimeSeriesMeta.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "TuvoBuildConfig.h"
#include "TuvoCore.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"
#include "time/time.h"

#define TAG "Spotprice"
#define DAY_MS 86400000ull

Spotprice* g_Spotprice = NULL;

static char s_Server[SPOTPRICE_SERVER_SIZE] = TUVO_SPOTPRICE_SERVER;

int Spotprice_SetServer(const char* base) {
  // An absent option reads as an empty text: it means the built-in address too.
  if (base == NULL || base[0] == 0) base = TUVO_SPOTPRICE_SERVER;
  size_t n = strlen(base);
  if (n >= sizeof s_Server || (strncmp(base, "http://", 7) != 0 && strncmp(base, "https://", 8) != 0)) {
    NLOG(NLOG_ERR, TAG, "Spotprice_SetServer: refused server address");
    return -1;
  }
  memcpy(s_Server, base, n + 1);
  while (n > 0 && s_Server[n - 1] == '/') s_Server[--n] = 0;
  return 0;
}

const char* Spotprice_GetServer(void) { return s_Server; }

int Spotprice_ClockValid(uint64_t wallMs) { return wallMs >= SPOTPRICE_CLOCK_MIN && wallMs <= SPOTPRICE_CLOCK_MAX; }

// ---------------------------------------------------------------------------
// Local calendar

static struct tm LocalTm(uint64_t ms) {
  time_t t = (time_t)(ms / 1000);
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  localtime_r(&t, &tm);
  return tm;
}

// The local wall time of tm (its fields normalised by mktime); isdst -1 lets
// the zone decide, which picks the instant that exists.
static uint64_t FromLocal(struct tm tm, int isdst) {
  tm.tm_isdst = isdst;
  time_t t = mktime(&tm);
  return t < 0 ? 0 : (uint64_t)t * 1000;
}

uint64_t Spotprice_LocalMidnight(uint64_t ms) {
  struct tm tm = LocalTm(ms);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return FromLocal(tm, -1);
}

uint64_t Spotprice_LocalAddDays(uint64_t midnight, int days) {
  struct tm tm = LocalTm(midnight);
  tm.tm_mday += days;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return FromLocal(tm, -1);
}

static uint64_t LocalAt(uint64_t midnight, int days, int hour, int minute) {
  struct tm tm = LocalTm(midnight);
  tm.tm_mday += days;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  return FromLocal(tm, -1);
}

uint64_t Spotprice_LocalHourStart(uint64_t ms) {
  // Offsets of whole quarters: the local hour starts where the UTC quarter
  // grid says, so the repeated hour of the autumn change keeps both halves.
  struct tm tm = LocalTm(ms);
  uint64_t back = (uint64_t)tm.tm_min * 60000 + (uint64_t)tm.tm_sec * 1000 + ms % 1000;
  return ms - back;
}

static void SetTime(DateTimeMS* dt, uint64_t epoch) {
  if (DateTimeMS_SetEpoch(dt, epoch) != 0) {
    memset(dt, 0, sizeof *dt);
    dt->epoch = epoch;
  }
}

// ---------------------------------------------------------------------------
// Series

static void SetMeta(void) {
  // The source is named by the server's host.
  const char* host = strstr(s_Server, "://");
  host = host != NULL ? host + 3 : s_Server;
  char description[SPOTPRICE_SERVER_SIZE + 64];
  snprintf(description, sizeof description, "Day-ahead spotpriser från %s", host);
  TimeSeriesMeta_Set(SPOTPRICE_SERIES_UUID, SPOTPRICE_META_NAME, description);
}

static uint64_t RingStart(uint64_t wall) { return (wall / DAY_MS) * DAY_MS - SPOTPRICE_HISTORY_DAYS * DAY_MS; }

static int FormatNew(Spotprice* store, TimeSeries* ts, uint64_t wall) {
  if (!Spotprice_ClockValid(wall)) {
    // An empty file left behind would only stand for a series that is not there.
    TimeSeries_Delete(ts);
    TimeSeriesRegistry_Release(SPOTPRICE_SERIES_UUID, TIMESERIESREGISTRY_WRITER);
    return -5;
  }
  int r = TimeSeries_Create(ts, 0, SPOTPRICE_INTERVAL_MS, ComValue_Type_FLOAT);
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "Failed to create CDB on disk. Errorcode: %i", r);
    TimeSeriesRegistry_Release(SPOTPRICE_SERIES_UUID, TIMESERIESREGISTRY_WRITER);
    return -2;
  }
  r = TimeSeries_SetCircular(ts, SPOTPRICE_RING_LENGTH, RingStart(wall));
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "TimeSeries_SetCircular: %i", r);
    TimeSeriesRegistry_Release(SPOTPRICE_SERIES_UUID, TIMESERIESREGISTRY_WRITER);
    return -4;
  }
  TimeSeries_SetUnit(ts, SPOTPRICE_UNIT);
  TimeSeries_WriteHeader(ts);
  SetMeta();
  store->series = ts;
  return 0;
}

int Spotprice_CreateDatabase(Spotprice* store) {
  if (store == NULL) return -1;
  uint64_t wall = SystemTimeMS(NULL);
  TimeSeries* ts = NULL;
  int r = TimeSeriesRegistry_Acquire(SPOTPRICE_SERIES_UUID, TIMESERIESREGISTRY_WRITER, &ts);
  if (r == 1) return FormatNew(store, ts, wall);
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "Failed to initiate CDB. Errorcode: %i", r);
    return -1;
  }
  // A series of another type takes no price either: it is remade like one of
  // another interval.
  if (ts->header.interval == SPOTPRICE_INTERVAL_MS && ts->header.type == ComValue_Type_FLOAT) {
    if (ts->header.ringLength != SPOTPRICE_RING_LENGTH) {
      if (!Spotprice_ClockValid(wall)) {
        TimeSeriesRegistry_Release(SPOTPRICE_SERIES_UUID, TIMESERIESREGISTRY_WRITER);
        return -5;
      }
      NLOG(NLOG_WRN, TAG,
           "CDB ring mismatch. Expected %llu intervals, got %llu! Reformatting as a %i-day ring (stored prices are "
           "cleared).",
           (unsigned long long)SPOTPRICE_RING_LENGTH, (unsigned long long)ts->header.ringLength, SPOTPRICE_DAYS);
      int c = TimeSeries_SetCircular(ts, SPOTPRICE_RING_LENGTH, RingStart(wall));
      if (c != 0) {
        NLOG(NLOG_ERR, TAG, "TimeSeries_SetCircular: %i", c);
        TimeSeriesRegistry_Release(SPOTPRICE_SERIES_UUID, TIMESERIESREGISTRY_WRITER);
        return -4;
      }
    }
    SetMeta();
    store->series = ts;
    return 1;
  }
  NLOG(NLOG_WRN, TAG, "CDB interval mismatch. Expected %llu, got %llu! Resetting database!",
       (unsigned long long)SPOTPRICE_INTERVAL_MS, (unsigned long long)ts->header.interval);
  TimeSeries_Delete(ts);
  TimeSeriesRegistry_Release(SPOTPRICE_SERIES_UUID, TIMESERIESREGISTRY_WRITER);
  ts = NULL;
  r = TimeSeriesRegistry_Acquire(SPOTPRICE_SERIES_UUID, TIMESERIESREGISTRY_WRITER, &ts);
  if (r != 1) {
    NLOG(NLOG_ERR, TAG, "Failed to re-initiate empty CDB. Errorcode: %i", r);
    if (r == 0) TimeSeriesRegistry_Release(SPOTPRICE_SERIES_UUID, TIMESERIESREGISTRY_WRITER);
    return -3;
  }
  return FormatNew(store, ts, wall);
}

// One slot's price: 1 found.
static int SlotPrice(TimeSeries* ts, uint64_t t, float* out) {
  ComValue v;
  uint64_t at = t;
  if (TimeSeries_GetValue(ts, &at, &v, 0) != 0 || v.type != ComValue_Type_FLOAT) return 0;
  *out = v.payload.f;
  return 1;
}

// ---------------------------------------------------------------------------
// Requests

static int ConfigArea(void) {
  json_t* config = NULL;
  TuvoCore_ReadConfig(&config);
  int area = SPOTPRICE_DEFAULT_AREA;
  json_t* v = json_object_get(config, "area");
  // A number beyond int is no area (its low bits could make one).
  if (json_is_integer(v))
    area = json_integer_value(v) >= INT32_MIN && json_integer_value(v) <= INT32_MAX ? (int)json_integer_value(v) : -1;
  else if (json_is_real(v))
    area = JSON_DoubleToInt32(json_real_value(v));
  else if (v != NULL)
    area = -1;
  json_decref(config);
  return area;
}

int Spotprice_RequestDay(Spotprice* store, uint64_t day, void (*completion)(void*, int, SimpleHTTPClient*),
                         SimpleHTTPClient** out) {
  if (out != NULL) *out = NULL;
  int area = store != NULL && store->area >= 1 && store->area <= 4 ? store->area : ConfigArea();
  if (area < 1 || area > 4) {
    NLOG(NLOG_ERR, TAG, "Spotprice: Invalid area (%i)", area);
    return -1;
  }
  struct tm tm = LocalTm(day);
  SimpleHTTPClient_Config request;
  memset(&request, 0, sizeof request);
  int n = snprintf(request.url, sizeof request.url, "%s/api/v1/prices/%i/%02d-%02d_SE%i.json", s_Server,
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, area);
  if (n < 0 || (size_t)n >= sizeof request.url) return -2;
  request.user = store;
  request.callback = completion;
  request.timeout = SPOTPRICE_TIMEOUT_MS;
  SimpleHTTPClient* client = NULL;
  if (SimpleHTTPClient_GETEx(&request, &client) != 0) return -2;
  if (out != NULL) *out = client;
  return 0;
}

// A polling request, tracked so that disposal can abort it.
static int PollDay(Spotprice* store, uint64_t day) {
  SimpleHTTPClient* client = NULL;
  int r = Spotprice_RequestDay(store, day, Spotprice_Callback, &client);
  if (r == 0 && client != NULL && LinkedList_AddLast(&store->pollRequests, client) != 0) {
    // Untracked it could outlive the store: it is dropped instead.
    SimpleHTTPClient_Abort(client);
    return -2;
  }
  return r;
}

static int Digits(const char* s, int n, int* out) {
  int v = 0;
  for (int i = 0; i < n; i++) {
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return 1;
}

int Spotprice_ParseTime(const char* text, uint64_t* out) {
  if (text == NULL || out == NULL) return -1;
  int year, month, day, hour, minute, second;
  if (strlen(text) < 19 || !Digits(text, 4, &year) || text[4] != '-' || !Digits(text + 5, 2, &month) ||
      text[7] != '-' || !Digits(text + 8, 2, &day) || text[10] != 'T' || !Digits(text + 11, 2, &hour) ||
      text[13] != ':' || !Digits(text + 14, 2, &minute) || text[16] != ':' || !Digits(text + 17, 2, &second))
    return -1;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return -1;
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const char* zone = text + 19;
  if (*zone == '.')  // fractions of a second carry nothing for a quarter
    while (*++zone >= '0' && *zone <= '9') {
    }
  int offset = 0;
  int hasOffset = 0;
  int oh, om;
  if (zone[0] == 'Z' && zone[1] == 0) {
    hasOffset = 1;
  } else if ((zone[0] == '+' || zone[0] == '-') && Digits(zone + 1, 2, &oh) &&
             ((zone[3] == ':' && Digits(zone + 4, 2, &om) && zone[6] == 0) ||
              (Digits(zone + 3, 2, &om) && zone[5] == 0))) {
    hasOffset = 1;
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  if (hasOffset) {
    // The instant the text names: on the autumn change day 02:00+02:00 and
    // 02:00+01:00 are an hour apart.
    int64_t t = my_timegm(&tm) - offset;
    *out = t < 0 ? 0 : (uint64_t)t * 1000;
    return t < 0 ? 1 : 0;
  }
  tm.tm_isdst = -1;
  time_t local = mktime(&tm);
  *out = local < 0 ? 0 : (uint64_t)local * 1000;
  return local < 0 ? 1 : 0;
}

int Spotprice_TakePrices(Spotprice* store, const char* body, size_t length) {
  json_t* doc = body != NULL ? json_loadb(body, length, 0, NULL) : NULL;
  if (doc == NULL) {
    NLOG(NLOG_ERR, TAG, "Spotprice_Callback: Failed to parse JSON response.");
    return -1;
  }
  int stored = 0;
  const uint64_t wall = SystemTimeMS(NULL);
  size_t count = json_array_size(doc);
  for (size_t i = 0; i < count; i++) {
    json_t* e = json_array_get(doc, i);
    json_t* price = json_object_get(e, "SEK_per_kWh");
    if (!json_is_number(price)) continue;
    const char* start = json_string_value(json_object_get(e, "time_start"));
    uint64_t t = 0;
    int parsed = Spotprice_ParseTime(start, &t);
    if (parsed < 0) {
      NLOG(NLOG_ERR, TAG, "Failed to parse time \"%s\"", start != NULL ? start : "");
      continue;
    }
    if (store->series == NULL) continue;
    // Before the ring's start (0 included, which the series reads as "now"):
    // dropped without a line, as the series would drop it.
    if (parsed == 1 || t == 0 || t < store->series->header.start) continue;
    if (t > wall + SPOTPRICE_FUTURE_LIMIT_MS) {
      NLOG(NLOG_ERR, TAG, "Spotprice_Callback: Failed to insert value into TimeSeries. Errorcode: %i", -3);
      continue;
    }
    // Past the float range the price would be stored as an infinity.
    float ore = 0.0f;
    if (JSON_DoubleToFloat(json_number_value(price) * 100.0, &ore) != 0) {
      NLOG(NLOG_ERR, TAG, "Spotprice_Callback: price %.17g outside the float range", json_number_value(price));
      continue;
    }
    ComValue v;
    memset(&v, 0, sizeof v);
    ComValue_SetFloat(&v, ore, 1);
    uint64_t at = t;
    int r = TimeSeries_SetValue(store->series, &at, &v, 1);
    if (r >= 0) {
      stored++;
    } else if (!(r == -3 && t < store->series->header.start)) {
      NLOG(NLOG_ERR, TAG, "Spotprice_Callback: Failed to insert value into TimeSeries. Errorcode: %i", r);
    }
  }
  json_decref(doc);
  TimeSeries_Sync(store->series);
  return stored;
}

static void Complete(Spotprice* store, int event, SimpleHTTPClient* client) {
  int ok = event == SimpleHTTPClient_Event_Done && client != NULL && client->httpStatus >= 200 &&
           client->httpStatus < 300;
  if (!ok) {
    NLOG(NLOG_ERR, TAG, "Spotprice_Callback: Error fetching spotprice! Errorcode: %i",
         client != NULL ? SimpleHTTPClient_GetCode(client) : -1);
    return;
  }
  size_t length = client->response.unread > 0 ? client->response.unread - 1 : 0;
  Spotprice_TakePrices(store, (const char*)client->response.readPtr, length);
}

void Spotprice_Callback(void* user, int event, SimpleHTTPClient* client) {
  if (event == SimpleHTTPClient_Event_Progress) return;
  Spotprice* store = (Spotprice*)user;
  if (store == NULL || store != g_Spotprice) return;
  LinkedList_Remove(&store->pollRequests, client);
  Complete(store, event, client);
}

void Spotprice_BackfillCallback(void* user, int event, SimpleHTTPClient* client) {
  if (event == SimpleHTTPClient_Event_Progress) return;
  Spotprice* store = (Spotprice*)user;
  if (store == NULL || store != g_Spotprice) return;
  if (store->backfillRequest == client) store->backfillRequest = NULL;
  Complete(store, event, client);
}

// ---------------------------------------------------------------------------
// Statistics

static void ClearStats(SpotpriceSpanStats* s) {
  s->min = SPOTPRICE_NO_MIN;
  s->max = SPOTPRICE_NO_MAX;
  s->mid = 0;
  s->avg = NAN;
  SetTime(&s->minTime, 0);
  SetTime(&s->maxTime, 0);
}

int Spotprice_SpanWalk(Spotprice* store, uint64_t from, uint64_t to, SpotpriceSpanStats* out) {
  float min = SPOTPRICE_NO_MIN, max = SPOTPRICE_NO_MAX;
  uint64_t minAt = 0, maxAt = 0;
  double sum = 0;
  int count = 0;
  if (store != NULL && store->series != NULL) {
    // Only the series' own slots can hold a price: a span from a block's inputs
    // may reach from the epoch to the last instant, which the walk would take
    // for ever to cross (and past the last instant its step would wrap). Whole
    // steps are skipped, so the slots examined stay those of the span.
    uint64_t first = store->series->header.start, end = TimeSeries_GetEndTime(store->series);
    if (from < first) from += (first - from + SPOTPRICE_INTERVAL_MS - 1) / SPOTPRICE_INTERVAL_MS * SPOTPRICE_INTERVAL_MS;
    if (to > end) to = end;
    for (uint64_t t = from; t < to; t = to - t > SPOTPRICE_INTERVAL_MS ? t + SPOTPRICE_INTERVAL_MS : to) {
      float p;
      if (!SlotPrice(store->series, t, &p)) continue;
      sum += p;
      count++;
      uint64_t slot = t - t % SPOTPRICE_INTERVAL_MS;
      if (p < min) {
        min = p;
        minAt = slot;
      }
      if (p > max) {
        max = p;
        maxAt = slot;
      }
    }
  }
  out->min = min;
  out->max = max;
  // The texts of the two times are made once, not at every new extreme.
  SetTime(&out->minTime, minAt);
  SetTime(&out->maxTime, maxAt);
  if (count > 0) {
    out->mid = min + 0.5f * (max - min);
    out->avg = (float)(sum / count);
  } else {
    out->mid = 0;
    out->avg = NAN;
  }
  return count;
}

void Spotprice_Update(Spotprice* store) {
  if (store == NULL) return;
  if (store->series == NULL) {
    Spotprice_CreateDatabase(store);
    return;
  }
  uint64_t wall = SystemTimeMS(NULL);
  if (!Spotprice_ClockValid(wall)) {
    NLOG(NLOG_WRN, TAG, "Spotprice_Update: wall-clock not yet valid (epoch %llu ms); deferring update until time sync",
         (unsigned long long)wall);
    return;
  }
  float p;
  if (SlotPrice(store->series, wall, &p)) store->currentPrice = p;
  uint64_t today = Spotprice_LocalMidnight(wall);
  Spotprice_SpanWalk(store, today, Spotprice_LocalAddDays(today, 1), &store->today);
  Spotprice_SpanWalk(store, Spotprice_LocalHourStart(wall), Spotprice_LocalAddDays(today, 2), &store->forward);
  struct tm tm = LocalTm(wall);
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  Spotprice_SpanWalk(store, FromLocal(tm, -1), wall, &store->month);
}

// ---------------------------------------------------------------------------
// Polling and update

static void Poll(Spotprice* store, uint64_t wall) {
  if (!Spotprice_ClockValid(wall)) {
    StateMachineWorker_SuspendTask(store->pollingTask, 10000);
    return;
  }
  uint64_t today = Spotprice_LocalMidnight(wall);
  PollDay(store, today);
  uint64_t next = LocalAt(today, 0, SPOTPRICE_POLL_HOUR, SPOTPRICE_POLL_MINUTE);
  if (wall >= next) {
    PollDay(store, Spotprice_LocalAddDays(today, 1));
    next = LocalAt(today, 1, SPOTPRICE_POLL_HOUR, SPOTPRICE_POLL_MINUTE);
  }
  // Woken once the wall clock is past the time (not before it).
  StateMachineWorker_SuspendTaskUntil(store->pollingTask, next - 1);
}

void Spotprice_Work(StateMachineTask* task, uint64_t now) {
  (void)now;
  Spotprice* store = (Spotprice*)task->context;
  if (store == NULL) return;
  uint64_t wall = SystemTimeMS(NULL);
  if (task == store->updateTask) {
    Spotprice_Update(store);
    StateMachineWorker_SuspendTaskUntil(task, (wall / 60000) * 60000 + 60000 - 1);
    int area = ConfigArea();
    if (area == store->area) return;
    int previous = store->area;
    store->area = area;
    NLOG(NLOG_WRN, TAG, "Spotprice: Change in area-code detected! Forcing a poll...");
    if (previous != 0) Spotprice_BackfillRestart(store, 1);
  }
  Poll(store, wall);
}

// ---------------------------------------------------------------------------
// Backfill

static int CountDay(Spotprice* store, uint64_t day) {
  uint64_t end = Spotprice_LocalAddDays(day, 1);
  int count = 0;
  float p;
  for (uint64_t t = day; t < end; t += SPOTPRICE_INTERVAL_MS)
    if (SlotPrice(store->series, t, &p)) count++;
  return count;
}

int Spotprice_BackfillNextDay(Spotprice* store, uint64_t now, int force, uint64_t* cursor, uint64_t* day) {
  uint64_t today = Spotprice_LocalMidnight(now);
  uint64_t seriesStart = store->series != NULL ? store->series->header.start : today;
  uint64_t first = Spotprice_LocalMidnight(seriesStart);
  if (first < seriesStart) first = Spotprice_LocalAddDays(first, 1);
  uint64_t d = *cursor > first ? *cursor : first;
  for (int i = 0; i < SPOTPRICE_BACKFILL_STEP_DAYS; i++) {
    if (d >= today) {
      *cursor = 0;
      return 1;
    }
    if (!force && store->series != NULL && CountDay(store, d) >= SPOTPRICE_COMPLETE_DAY) {
      d = Spotprice_LocalAddDays(d, 1);
      continue;
    }
    *day = d;
    *cursor = Spotprice_LocalAddDays(d, 1);
    return 0;
  }
  *cursor = d;
  return 2;
}

void Spotprice_BackfillRestart(Spotprice* store, int force) {
  if (store == NULL) return;
  store->backfillCursor = 0;
  if (force == 1) store->backfillForce = 1;
  StateMachineWorker_ResumeTask(store->backfillTask);
}

void Spotprice_BackfillTask(StateMachineTask* task, uint64_t now) {
  (void)now;
  Spotprice* store = (Spotprice*)task->context;
  if (store == NULL) return;
  if (store->backfillRequest != NULL) {
    StateMachineWorker_SuspendTask(task, 1000);
    return;
  }
  uint64_t wall = SystemTimeMS(NULL);
  if (store->series == NULL || !Spotprice_ClockValid(wall) || !g_TuvoCore.timeZoneApplied) {
    StateMachineWorker_SuspendTask(task, 10000);
    return;
  }
  uint64_t day = 0;
  int r = Spotprice_BackfillNextDay(store, wall, store->backfillForce, &store->backfillCursor, &day);
  if (r == 0) {
    SimpleHTTPClient* client = NULL;
    if (Spotprice_RequestDay(store, day, Spotprice_BackfillCallback, &client) == 0) store->backfillRequest = client;
    StateMachineWorker_SuspendTask(task, 5000);
  } else if (r == 1) {
    store->backfillForce = 0;
    uint64_t today = Spotprice_LocalMidnight(wall);
    StateMachineWorker_SuspendTaskUntil(task, LocalAt(today, 1, 0, 30) - 1);
  } else {
    StateMachineWorker_SuspendTask(task, 100);
  }
}

// ---------------------------------------------------------------------------
// Lifecycle

int Spotprice_Initialize(Spotprice* store) {
  if (store == NULL) return -1;
  memset(store, 0, sizeof *store);
  LinkedList_Initialize(&store->users);
  LinkedList_Initialize(&store->pollRequests);
  ClearStats(&store->today);
  ClearStats(&store->forward);
  ClearStats(&store->month);
  Spotprice_CreateDatabase(store);
  Spotprice_Update(store);
  store->pollingTask = StateMachineWorker_CreateTask(store, Spotprice_Work, "Spotprice", "Polling");
  store->updateTask = StateMachineWorker_CreateTask(store, Spotprice_Work, "Spotprice", "Update");
  store->backfillTask = StateMachineWorker_CreateTask(store, Spotprice_BackfillTask, "Spotprice", "Backfill");
  if (store->pollingTask == NULL || store->updateTask == NULL || store->backfillTask == NULL) {
    Spotprice_Dispose(store);
    return -2;
  }
  StateMachineWorker_SuspendTask(store->pollingTask, 10000);
  StateMachineWorker_SuspendTask(store->updateTask, 10000);
  StateMachineWorker_SuspendTask(store->backfillTask, 30000);
  return 0;
}

int Spotprice_InitializePtr(Spotprice** out) {
  if (out == NULL) return -1;
  *out = NULL;
  Spotprice* store = (Spotprice*)WAllocator_Alloc(sizeof(Spotprice));
  if (store == NULL) return -1;
  int r = Spotprice_Initialize(store);
  if (r != 0) {
    WAllocator_Free(store);
    return r;
  }
  *out = store;
  return 0;
}

void Spotprice_Dispose(Spotprice* store) {
  if (store == NULL) return;
  StateMachineTask* tasks[3] = {store->pollingTask, store->updateTask, store->backfillTask};
  for (StateMachineTask* t : tasks)
    if (t != NULL) {
      t->context = NULL;
      StateMachineWorker_DeleteTask(t);
    }
  store->pollingTask = store->updateTask = store->backfillTask = NULL;
  if (store->backfillRequest != NULL) SimpleHTTPClient_Abort(store->backfillRequest);
  store->backfillRequest = NULL;
  SimpleHTTPClient* client;
  while ((client = (SimpleHTTPClient*)LinkedList_RemoveFirst(&store->pollRequests)) != NULL)
    SimpleHTTPClient_Abort(client);
  LinkedList_Dispose(&store->pollRequests);
  if (store->series != NULL) {
    TimeSeries_Sync(store->series);
    TimeSeriesRegistry_Release(SPOTPRICE_SERIES_UUID, TIMESERIESREGISTRY_WRITER);
    store->series = NULL;
  }
  LinkedList_Dispose(&store->users);
}

int Spotprice_InitializeGlobal(void* user) {
  if (user == NULL) return -1;
  if (g_Spotprice == NULL) {
    Spotprice* store = NULL;
    if (Spotprice_InitializePtr(&store) != 0) return -2;
    g_Spotprice = store;
  }
  if (LinkedList_AddLast(&g_Spotprice->users, user) != 0) {
    if (g_Spotprice->users.count == 0) Spotprice_DisposeGlobal(NULL);
    return -2;
  }
  return 0;
}

void Spotprice_DisposeGlobal(void* user) {
  Spotprice* store = g_Spotprice;
  if (store == NULL) return;
  if (user != NULL) {
    if (LinkedList_IndexOf(&store->users, user) < 0) return;
    LinkedList_Remove(&store->users, user);
  }
  if (store->users.count > 0) return;
  g_Spotprice = NULL;
  Spotprice_Dispose(store);
  WAllocator_Free(store);
}

// ---------------------------------------------------------------------------
// Operations for the logic blocks

int SpotpriceServer_GetValue(Spotprice* store, const DateTimeMS* time, float* out) {
  if (store == NULL || store->series == NULL) return -2;
  uint64_t t = time != NULL ? time->epoch : SystemTimeMS(NULL);
  float p;
  if (!SlotPrice(store->series, t, &p)) return -1;
  if (out != NULL) *out = p;
  return 0;
}

int SpotpriceServer_Getvalues(Spotprice* store, const DateTimeMS* time, SpotpriceValue* items, int count) {
  if (store == NULL || store->series == NULL) return -1;
  if (items == NULL || count <= 0) return 0;
  uint64_t t = Spotprice_LocalHourStart(time != NULL ? time->epoch : SystemTimeMS(NULL));
  for (int i = 0; i < count; i++, t += SPOTPRICE_INTERVAL_MS) {
    SpotpriceValue* item = &items[i];
    float p;
    uint8_t keep = item->flags & (uint8_t)~(SPOTPRICE_VALUE_PRESENT | SPOTPRICE_VALUE_RESERVED);
    if (SlotPrice(store->series, t, &p)) {
      item->price = p;
      item->flags = keep | SPOTPRICE_VALUE_PRESENT;
    } else {
      item->price = 0;
      item->flags = keep;
    }
    SetTime(&item->time, t);
  }
  return 0;
}

static int s_SortKey = 0;
static int s_SortOrder = 0;

static int CompareValues(const void* pa, const void* pb) {
  const SpotpriceValue* a = (const SpotpriceValue*)pa;
  const SpotpriceValue* b = (const SpotpriceValue*)pb;
  int c;
  if (s_SortKey == 0) {
    int ha = (a->flags & SPOTPRICE_VALUE_PRESENT) != 0, hb = (b->flags & SPOTPRICE_VALUE_PRESENT) != 0;
    // Empty slots go last in either order.
    if (ha != hb) return ha ? -1 : 1;
    if (!ha) return 0;
    c = a->price < b->price ? -1 : a->price > b->price ? 1 : 0;
  } else {
    c = a->time.epoch < b->time.epoch ? -1 : a->time.epoch > b->time.epoch ? 1 : 0;
  }
  return s_SortOrder == 0 ? c : -c;
}

void SpotpriceServer_Sortvalues(SpotpriceValue* items, int count, int key, int order) {
  if (items == NULL || count <= 1) return;
  s_SortKey = key;
  s_SortOrder = order;
  qsort(items, (size_t)count, sizeof(SpotpriceValue), CompareValues);
}

int SpotpriceServer_GetSpanStats(Spotprice* store, const DateTimeMS* from, const DateTimeMS* to,
                                 SpotpriceSpanStats* out) {
  if (store == NULL || store->series == NULL || out == NULL) return -1;
  uint64_t start = from != NULL ? from->epoch : Spotprice_LocalHourStart(SystemTimeMS(NULL));
  uint64_t end = to != NULL ? to->epoch : Spotprice_LocalHourStart(start);
  return Spotprice_SpanWalk(store, start, end, out) > 0 ? 0 : -1;
}

int SpotpriceServer_Poll(Spotprice* store, const DateTimeMS* day) {
  if (store == NULL) return -2;
  uint64_t t = day != NULL ? day->epoch : SystemTimeMS(NULL);
  return PollDay(store, Spotprice_LocalMidnight(t));
}

int Spotprice_JSONMessageReceived(void* context, ComMessage* message, json_t* body, json_t** out) {
  (void)context;
  (void)body;
  if (message == NULL || message->method.type != ComValue_Type_STRING) return 0;
  if (strcmp(message->method.payload.text, "Discover") == 0) {
    if (out != NULL) *out = json_pack("{s:i}", "version", 1);
  } else {
    NLOG(NLOG_DBG, TAG, "Spotprice: method \"%s\"", message->method.payload.text);
  }
  return 0;
}
