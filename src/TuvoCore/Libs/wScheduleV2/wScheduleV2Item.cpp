#include "wScheduleV2/wScheduleV2Item.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "NLog/NLog.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"
#include "strlib/strlib.h"
#include "wScheduleV2/wScheduleV2.h"
#include "wScheduleV2/wScheduleV2Json.h"

static const char* kTag = "wScheduleV2Item";
static const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", "all"};
static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "okt", "nov", "dec"};
static const char* const kHolidays[] = {"ignore", "exclude", "include", "only"};
static const char* const kStates[] = {"Calculating", "Unactive", "Active", "Ended"};

// ---- date-time values ------------------------------------------------------------

void DateTime_SetEpoch(DateTime* v, int64_t seconds) {
  v->epoch = seconds;
  time_t t = (time_t)seconds;
  if (localtime_r(&t, &v->local) == NULL) memset(&v->local, 0, sizeof(v->local));
}

int DateTime_Set(DateTime* v, int year, int month, int day, int hour, int minute, int second) {
  struct tm tm = v->local;
  if (year >= 0) tm.tm_year = year - 1900;
  if (month >= 0) tm.tm_mon = month - 1;
  if (day >= 0) tm.tm_mday = day;
  if (hour >= 0) tm.tm_hour = hour;
  if (minute >= 0) tm.tm_min = minute;
  if (second >= 0) tm.tm_sec = second;
  tm.tm_isdst = -1;
  // -1 is also the instant one second before 1970 (local 00:59:59 on 1970-01-01
  // east of UTC, a window's time of day); only a failed mktime leaves the
  // weekday unset.
  tm.tm_wday = -1;
  time_t t = mktime(&tm);
  if (t == (time_t)-1 && tm.tm_wday == -1) return -1;
  DateTime_SetEpoch(v, (int64_t)t);
  return 0;
}

int DateTime_New(DateTime* v, int year, int month, int day, int hour, int minute, int second) {
  memset(v, 0, sizeof(*v));
  DateTime_SetEpoch(v, 0);
  return DateTime_Set(v, year, month, day, hour, minute, second);
}

void DateTime_AddDays(DateTime* v, int days) {
  struct tm tm = v->local;
  tm.tm_mday += days;
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  DateTime_SetEpoch(v, (int64_t)t);
}

int DateTime_Parse(DateTime* v, const char* text) {
  if (v == NULL || text == NULL) return -1;
  size_t n = strlen(text);
  unsigned y = 1970, mo = 1, d = 1, h = 0, mi = 0, s = 0;
  int used = -1;
  if (n == 19) {
    if (sscanf(text, "%u-%u-%u %u:%u:%u%n", &y, &mo, &d, &h, &mi, &s, &used) != 6) return -1;
  } else if (n == 16) {
    if (sscanf(text, "%u-%u-%u %u:%u%n", &y, &mo, &d, &h, &mi, &used) != 5) return -1;
  } else if (n == 10) {
    if (sscanf(text, "%u-%u-%u%n", &y, &mo, &d, &used) != 3) return -1;
  } else if (n == 8) {
    if (sscanf(text, "%u:%u:%u%n", &h, &mi, &s, &used) != 3) return -1;
  } else {
    return -1;
  }
  if (used != (int)n || y > 9999 || mo > 99 || d > 99 || h > 99 || mi > 99 || s > 99) return -1;
  DateTime parsed;
  if (DateTime_New(&parsed, (int)y, (int)mo, (int)d, (int)h, (int)mi, (int)s) != 0) return -1;
  // Out-of-range fields carry over ("9999-10-93" is 10000-01-01): a date that
  // ends up without a four-digit year could not be written back, and the
  // item holding it would not load again.
  long long year = (long long)parsed.local.tm_year + 1900;
  if (year < 0 || year > 9999) return -1;
  *v = parsed;
  return 0;
}

void DateTime_Format(const DateTime* v, int part, char* out) {
  // Four-digit years always: strftime's "%Y" writes 984 for 0984, a date the
  // reader refuses. A year that has no four-digit form gives an empty text.
  const struct tm* tm = &v->local;
  long long year = (long long)tm->tm_year + 1900;
  int n = 0;
  if (part == 2) {
    n = snprintf(out, 20, "%02d:%02d:%02d", tm->tm_hour, tm->tm_min, tm->tm_sec);
  } else if (year < 0 || year > 9999) {
    n = -1;
  } else if (part == 1) {
    n = snprintf(out, 20, "%04lld-%02d-%02d", year, tm->tm_mon + 1, tm->tm_mday);
  } else {
    n = snprintf(out, 20, "%04lld-%02d-%02d %02d:%02d:%02d", year, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour,
                 tm->tm_min, tm->tm_sec);
  }
  if (n < 0 || n >= 20) out[0] = 0;
}

// That local date at the window's time of day.
static int64_t AtTime(const DateTime* day, const DateTime* timeOfDay) {
  DateTime d = *day;
  if (DateTime_Set(&d, -1, -1, -1, timeOfDay->local.tm_hour, timeOfDay->local.tm_min, timeOfDay->local.tm_sec) != 0)
    return day->epoch;
  return d.epoch;
}

static void Midnight(DateTime* v) { DateTime_Set(v, -1, -1, -1, 0, 0, 0); }

// The local date of time 0: what an item without end date was written as before.
static int IsEpochDate(const DateTime* v) {
  DateTime zero;
  DateTime_SetEpoch(&zero, 0);
  Midnight(&zero);
  return v->epoch == zero.epoch;
}

// ---- helpers -----------------------------------------------------------------------

const char* wScheduleV2Item_StateStr(int32_t state) {
  return state >= 0 && state <= 3 ? kStates[state] : "unknown";
}

int wScheduleV2Item_DaysGetIntFromStr(const char* text) {
  for (int i = 0; text != NULL && i < 8; i++)
    if (strcmp(text, kDays[i]) == 0) return i;
  return -1;
}

int wScheduleV2Item_MonthGetIntFromStr(const char* text) {
  for (int i = 0; text != NULL && i < 12; i++)
    if (strcmp(text, kMonths[i]) == 0) return i + 1;
  return -1;
}

// "okt,1": 0 and the month and day, or -1.
static int ParseMonthDay(const char* text, uint8_t* month, uint8_t* day) {
  char name[4] = {0};
  unsigned d = 0;
  int used = -1;
  if (text == NULL || sscanf(text, "%3c,%u%n", name, &d, &used) != 2 || used != (int)strlen(text)) return -1;
  int m = wScheduleV2Item_MonthGetIntFromStr(name);
  if (m < 0 || d < 1 || d > 31) return -1;
  *month = (uint8_t)m;
  *day = (uint8_t)d;
  return 0;
}

static char* Dup(const char* text) {
  size_t n = strlen(text);
  char* c = (char*)wAlloc(n + 1);
  if (c != NULL) memcpy(c, text, n + 1);
  return c;
}

// Grows an array of records by one: the new record, or NULL.
static void* Grow(void** array, uint32_t* count, size_t size) {
  void* grown = wRealloc(*array, size * (*count + 1));
  if (grown == NULL) return NULL;
  *array = grown;
  char* slot = (char*)grown + size * (*count);
  memset(slot, 0, size);
  (*count)++;
  return slot;
}

int wScheduleV2_PutNumber(wString* text, double value) {
  double v = std::isfinite(value) ? value : 0.0;
  // Fifteen digits: the reader's own decimal arithmetic is a few units off in
  // the seventeenth, and the text must read back as itself.
  return wString_sprintf(text, std::fabs(v) < 1e18 ? "%2.4lf" : "%.15g", v) >= 0 ? 0 : -1;
}

int wScheduleV2_PutJSONString(wString* text, const char* value) {
  if (wString_Put(text, "\"") != 0) return -1;
  for (const unsigned char* p = (const unsigned char*)(value != NULL ? value : ""); *p != 0; p++) {
    int r;
    if (*p == '"' || *p == '\\') {
      char esc[3] = {'\\', (char)*p, 0};
      r = wString_Put(text, esc);
    } else if (*p < 0x20) {
      r = wString_sprintf(text, "\\u%04x", *p) < 0 ? -1 : 0;
    } else {
      r = wString_Append(text, p, 1);
    }
    if (r != 0) return -1;
  }
  return wString_Put(text, "\"");
}

// ---- reading -------------------------------------------------------------------------

static void FreeLists(wScheduleV2Item* it) {
  wFree(it->title);
  wFree(it->description);
  wFree(it->outputs);
  wFree(it->excludeRanges);
  wFree(it->excludeEvents);
  wFree(it->windows);
  wFree(it->months);
  it->title = it->description = NULL;
  it->outputs = NULL;
  it->excludeRanges = NULL;
  it->excludeEvents = NULL;
  it->windows = NULL;
  it->months = NULL;
  it->outputCount = it->excludeRangeCount = it->excludeEventCount = it->windowCount = it->monthCount = 0;
}

// A {"start","end"} pair of texts that both parse.
static int ReadPair(const json_value* e, wScheduleV2Range* out) {
  return DateTime_Parse(&out->start, wScheduleV2Json_String(wScheduleV2Json_Get(e, "start"))) == 0 &&
                 DateTime_Parse(&out->end, wScheduleV2Json_String(wScheduleV2Json_Get(e, "end"))) == 0
             ? 0
             : -1;
}

static int ReadWeek(wScheduleV2Item* it, const json_value* repeat, int* normalised) {
  const json_value* every = wScheduleV2Json_Get(repeat, "every");
  it->every = 1;
  if (every != NULL && every->type == json_integer && every->u.integer >= 1 && every->u.integer <= 255)
    it->every = (uint8_t)every->u.integer;
  const json_value* days = wScheduleV2Json_Get(repeat, "days");
  if (days == NULL || days->type != json_array) *normalised = 1;
  for (unsigned i = 0; i < wScheduleV2Json_Length(days); i++) {
    int d = wScheduleV2Item_DaysGetIntFromStr(wScheduleV2Json_String(wScheduleV2Json_At(days, i)));
    if (d < 0) {
      *normalised = 1;
      continue;
    }
    it->days |= (uint8_t)(1u << d);
  }
  const json_value* times = wScheduleV2Json_Get(repeat, "time");
  if (times == NULL || times->type != json_array) *normalised = 1;
  for (unsigned i = 0; i < wScheduleV2Json_Length(times); i++) {
    wScheduleV2Range w;
    if (ReadPair(wScheduleV2Json_At(times, i), &w) != 0) {
      *normalised = 1;
      continue;
    }
    wScheduleV2Range* slot = (wScheduleV2Range*)Grow((void**)&it->windows, &it->windowCount, sizeof(w));
    if (slot == NULL) return -1;
    *slot = w;
  }
  const json_value* range = wScheduleV2Json_Get(repeat, "range");
  if (range == NULL || range->type != json_array) *normalised = 1;
  for (unsigned i = 0; i < wScheduleV2Json_Length(range); i++) {
    const json_value* e = wScheduleV2Json_At(range, i);
    wScheduleV2MonthRange m;
    if (ParseMonthDay(wScheduleV2Json_String(wScheduleV2Json_Get(e, "start")), &m.startMonth, &m.startDay) != 0 ||
        ParseMonthDay(wScheduleV2Json_String(wScheduleV2Json_Get(e, "end")), &m.endMonth, &m.endDay) != 0) {
      *normalised = 1;
      continue;
    }
    wScheduleV2MonthRange* slot = (wScheduleV2MonthRange*)Grow((void**)&it->months, &it->monthCount, sizeof(m));
    if (slot == NULL) return -1;
    *slot = m;
  }
  return 0;
}

static int ReadExcludes(wScheduleV2Item* it, const json_value* excludes, int* normalised) {
  const json_value* ranges = wScheduleV2Json_Get(excludes, "range");
  const json_value* events = wScheduleV2Json_Get(excludes, "event");
  if (excludes == NULL || excludes->type != json_object || ranges == NULL || ranges->type != json_array ||
      events == NULL || events->type != json_array)
    *normalised = 1;
  for (unsigned i = 0; i < wScheduleV2Json_Length(ranges); i++) {
    wScheduleV2Range r;
    if (ReadPair(wScheduleV2Json_At(ranges, i), &r) != 0) {
      *normalised = 1;
      continue;
    }
    Midnight(&r.start);
    Midnight(&r.end);
    wScheduleV2Range* slot = (wScheduleV2Range*)Grow((void**)&it->excludeRanges, &it->excludeRangeCount, sizeof(r));
    if (slot == NULL) return -1;
    *slot = r;
  }
  for (unsigned i = 0; i < wScheduleV2Json_Length(events); i++) {
    const json_value* e = wScheduleV2Json_At(events, i);
    wScheduleV2ExcludeEvent x;
    memset(&x, 0, sizeof(x));
    if (DateTime_Parse(&x.start, wScheduleV2Json_String(wScheduleV2Json_Get(e, "start"))) != 0) {
      *normalised = 1;
      continue;
    }
    const char* move = wScheduleV2Json_String(wScheduleV2Json_Get(e, "move"));
    const char* end = wScheduleV2Json_String(wScheduleV2Json_Get(e, "end"));
    if (move != NULL && end != NULL && move[0] != 0 && end[0] != 0) {
      if (DateTime_Parse(&x.moveStart, move) != 0 || DateTime_Parse(&x.moveEnd, end) != 0) {
        *normalised = 1;
        continue;
      }
    }
    wScheduleV2ExcludeEvent* slot =
        (wScheduleV2ExcludeEvent*)Grow((void**)&it->excludeEvents, &it->excludeEventCount, sizeof(x));
    if (slot == NULL) return -1;
    *slot = x;
  }
  return 0;
}

int wScheduleV2Item_Read(wScheduleV2Item* it, const json_value* j) {
  if (it == NULL) return -1;
  FreeLists(it);
  int normalised = 0;
  uuid u;
  const char* text = wScheduleV2Json_String(wScheduleV2Json_Get(j, "uuid"));
  if (text != NULL && uuid_Validate(text) && uuid_Parse(&u, text) == 0) {
    uuid_Export(it->uuid, &u);
  } else {
    uuid_Generate(&u);
    uuid_Export(it->uuid, &u);
    normalised = 1;
  }
  uuid_ToString(it->uuid, it->uuidText);
  text = wScheduleV2Json_String(wScheduleV2Json_Get(j, "title"));
  if (text == NULL) normalised = 1;
  it->title = Dup(text != NULL ? text : "No title");
  text = wScheduleV2Json_String(wScheduleV2Json_Get(j, "description"));
  if (text == NULL) normalised = 1;
  it->description = Dup(text != NULL ? text : "");
  if (it->title == NULL || it->description == NULL) return -1;
  // "external" and "endDate" are written only when set: their absence is the written form.
  const json_value* ext = wScheduleV2Json_Get(j, "external");
  it->external = ext != NULL && ext->type == json_boolean && ext->u.boolean;
  if (ext != NULL && ext->type != json_boolean) normalised = 1;
  if (DateTime_Parse(&it->startDate, wScheduleV2Json_String(wScheduleV2Json_Get(j, "startDate"))) != 0) return -2;
  Midnight(&it->startDate);
  const json_value* endDate = wScheduleV2Json_Get(j, "endDate");
  memset(&it->endDate, 0, sizeof(it->endDate));
  if (endDate != NULL) {
    if (DateTime_Parse(&it->endDate, wScheduleV2Json_String(endDate)) != 0) {
      memset(&it->endDate, 0, sizeof(it->endDate));
      normalised = 1;
    } else {
      Midnight(&it->endDate);
      if (IsEpochDate(&it->endDate)) {
        // Written by older versions for "no end date": read as none, saved without it.
        memset(&it->endDate, 0, sizeof(it->endDate));
        normalised = 1;
      }
    }
  }
  it->holidays = 0;
  text = wScheduleV2Json_String(wScheduleV2Json_Get(j, "holidays"));
  int found = 0;
  for (int i = 0; text != NULL && i < 4; i++)
    if (strcmp(text, kHolidays[i]) == 0) {
      it->holidays = i;
      found = 1;
    }
  if (!found) normalised = 1;
  const json_value* priority = wScheduleV2Json_Get(j, "priority");
  // A priority beyond int is none (as absent), not its low 32 bits.
  int fits = priority != NULL && priority->type == json_integer && priority->u.integer >= INT32_MIN &&
             priority->u.integer <= INT32_MAX;
  it->priority = fits ? (int32_t)priority->u.integer : 0;
  if (!fits) normalised = 1;
  const json_value* outputs = wScheduleV2Json_Get(j, "outputs");
  if (outputs == NULL || outputs->type != json_array) normalised = 1;
  for (unsigned i = 0; i < wScheduleV2Json_Length(outputs); i++) {
    const char* name = wScheduleV2Json_String(wScheduleV2Json_At(outputs, i));
    if (name == NULL || name[0] == 0) {
      normalised = 1;
      continue;
    }
    // Cut on a whole character: the name is written back as JSON text. A
    // name of nothing but unfinished characters is left out like an empty one.
    size_t n = strWholeChars(name, strnlen(name, WSCHEDULEV2ITEM_NAME_MAX));
    if (n != strlen(name)) normalised = 1;
    if (n == 0) continue;
    char* slot = (char*)Grow((void**)&it->outputs, &it->outputCount, WSCHEDULEV2ITEM_NAME_MAX + 1);
    if (slot == NULL) return -1;
    memcpy(slot, name, n);
    slot[n] = 0;
  }
  const json_value* value = wScheduleV2Json_Get(j, "value");
  const json_value* enabled = wScheduleV2Json_Get(value, "enabled");
  const json_value* number = wScheduleV2Json_Get(value, "value");
  it->valueEnabled = 0;
  it->value = 0;
  if (enabled != NULL && enabled->type == json_boolean && number != NULL &&
      (number->type == json_double || number->type == json_integer)) {
    it->valueEnabled = enabled->u.boolean ? 1 : 0;
    it->value = number->type == json_double ? number->u.dbl : (double)number->u.integer;
  } else {
    normalised = 1;
  }
  if (ReadExcludes(it, wScheduleV2Json_Get(j, "excludes"), &normalised) != 0) return -1;
  const json_value* repeat = wScheduleV2Json_Get(j, "repeat");
  const char* type = wScheduleV2Json_String(wScheduleV2Json_Get(repeat, "type"));
  it->repeatType = wScheduleV2Repeat_None;
  it->hasOnce = 0;
  it->days = 0;
  it->every = 1;
  if (repeat == NULL || repeat->type != json_object) {
    normalised = 1;
  } else if (type != NULL && strcmp(type, "once") == 0) {
    it->repeatType = wScheduleV2Repeat_Once;
    it->hasOnce = ReadPair(wScheduleV2Json_Get(repeat, "time"), &it->once) == 0;
    if (!it->hasOnce) it->parseError = 1;
  } else if (type != NULL && strcmp(type, "week") == 0) {
    it->repeatType = wScheduleV2Repeat_Week;
    if (ReadWeek(it, repeat, &normalised) != 0) return -1;
  } else if (wScheduleV2Json_Get(repeat, "type") != NULL) {
    it->parseError = 1;
    normalised = 1;
  }
  return normalised;
}

int wScheduleV2Item_Initialize(wScheduleV2* schedule, const json_value* json, wScheduleV2Item** out) {
  if (out != NULL) *out = NULL;
  wScheduleV2Item* it = (wScheduleV2Item*)wCalloc(1, sizeof(wScheduleV2Item));
  if (it == NULL || out == NULL) {
    wFree(it);
    return -1;
  }
  it->schedule = schedule;
  int r = wScheduleV2Item_Read(it, json);
  if (r < 0) {
    wScheduleV2Item_Dispose(it);
    return r == -2 ? -2 : -1;
  }
  it->dirty = r == 1;
  it->state = wScheduleV2ItemState_Calculating;
  *out = it;
  return it->dirty ? 1 : 0;
}

void wScheduleV2Item_Dispose(wScheduleV2Item* it) {
  if (it == NULL) return;
  FreeLists(it);
  wFree(it);
}

// ---- writing ---------------------------------------------------------------------

static int PutDate(wString* t, const char* key, const DateTime* v, int part) {
  char text[20];
  DateTime_Format(v, part, text);
  return wString_sprintf(t, "\"%s\": \"%s\"", key, text) < 0 ? -1 : 0;
}

static int PutPair(wString* t, const wScheduleV2Range* r, int part) {
  return wString_Put(t, "{") == 0 && PutDate(t, "start", &r->start, part) == 0 && wString_Put(t, ", ") == 0 &&
                 PutDate(t, "end", &r->end, part) == 0 && wString_Put(t, "}") == 0
             ? 0
             : -1;
}

int wScheduleV2Item_Write(const wScheduleV2Item* it, wString* t) {
  int ok = wString_Put(t, "{\r\n\t\"uuid\": ") == 0 && wScheduleV2_PutJSONString(t, it->uuidText) == 0 &&
           wString_Put(t, ",\r\n\t\"title\": ") == 0 && wScheduleV2_PutJSONString(t, it->title) == 0 &&
           wString_Put(t, ",\r\n\t\"description\": ") == 0 && wScheduleV2_PutJSONString(t, it->description) == 0 &&
           (!it->external || wString_Put(t, ",\r\n\t\"external\": true") == 0) && wString_Put(t, ",\r\n\t") == 0 &&
           PutDate(t, "startDate", &it->startDate, 1) == 0;
  // No end date is written as none at all (the local date of time 0 is no date in most zones).
  if (ok && it->endDate.epoch != 0) ok = wString_Put(t, ",\r\n\t") == 0 && PutDate(t, "endDate", &it->endDate, 1) == 0;
  ok = ok && wString_sprintf(t, ",\r\n\t\"holidays\": \"%s\",\r\n\t\"priority\": %i,\r\n\t\"outputs\": [",
                             kHolidays[it->holidays >= 0 && it->holidays <= 3 ? it->holidays : 0], it->priority) >= 0;
  for (uint32_t i = 0; ok && i < it->outputCount; i++)
    ok = (i == 0 || wString_Put(t, ", ") == 0) && wScheduleV2_PutJSONString(t, it->outputs[i]) == 0;
  ok = ok &&
       wString_sprintf(t, "],\r\n\t\"value\": {\"enabled\": %s, \"value\": ", it->valueEnabled ? "true" : "false") >= 0 &&
       wScheduleV2_PutNumber(t, it->value) == 0 && wString_Put(t, "},\r\n\t\"excludes\": {\"range\": [") == 0;
  for (uint32_t i = 0; ok && i < it->excludeRangeCount; i++)
    ok = (i == 0 || wString_Put(t, ", ") == 0) && PutPair(t, &it->excludeRanges[i], 1) == 0;
  ok = ok && wString_Put(t, "], \"event\": [") == 0;
  for (uint32_t i = 0; ok && i < it->excludeEventCount; i++) {
    const wScheduleV2ExcludeEvent* e = &it->excludeEvents[i];
    ok = (i == 0 || wString_Put(t, ", ") == 0) && wString_Put(t, "{") == 0 && PutDate(t, "start", &e->start, 0) == 0;
    if (ok && e->moveStart.epoch != 0 && e->moveEnd.epoch != 0)
      ok = wString_Put(t, ", ") == 0 && PutDate(t, "move", &e->moveStart, 0) == 0 && wString_Put(t, ", ") == 0 &&
           PutDate(t, "end", &e->moveEnd, 0) == 0;
    ok = ok && wString_Put(t, "}") == 0;
  }
  ok = ok && wString_Put(t, "]},\r\n\t\"repeat\": {") == 0;
  if (ok && it->repeatType == wScheduleV2Repeat_Once && it->hasOnce) {
    ok = wString_Put(t, "\"type\": \"once\", \"time\": ") == 0 && PutPair(t, &it->once, 2) == 0;
  } else if (ok && it->repeatType == wScheduleV2Repeat_Week) {
    ok = wString_sprintf(t, "\"type\": \"week\", \"every\": %u, \"days\": [", it->every) >= 0;
    if (it->days & 0x80) {
      ok = ok && wString_Put(t, "\"all\"") == 0;
    } else {
      int first = 1;
      for (int d = 0; ok && d < 7; d++) {
        if (!(it->days & (1u << d))) continue;
        ok = wString_sprintf(t, "%s\"%s\"", first ? "" : ", ", kDays[d]) >= 0;
        first = 0;
      }
    }
    ok = ok && wString_Put(t, "], \"time\": [") == 0;
    for (uint32_t i = 0; ok && i < it->windowCount; i++)
      ok = (i == 0 || wString_Put(t, ", ") == 0) && PutPair(t, &it->windows[i], 2) == 0;
    ok = ok && wString_Put(t, "], \"range\": [") == 0;
    for (uint32_t i = 0; ok && i < it->monthCount; i++) {
      const wScheduleV2MonthRange* m = &it->months[i];
      ok = wString_sprintf(t, "%s{\"start\": \"%s,%u\", \"end\": \"%s,%u\"}", i == 0 ? "" : ", ",
                           kMonths[(m->startMonth - 1) % 12], m->startDay, kMonths[(m->endMonth - 1) % 12],
                           m->endDay) >= 0;
    }
    ok = ok && wString_Put(t, "]") == 0;
  }
  ok = ok && wString_Put(t, "}\r\n}") == 0;
  return ok ? 0 : -1;
}

// ---- occurrences -----------------------------------------------------------------

static int WeekDayAllowed(const wScheduleV2Item* it, const DateTime* d) {
  return (it->days & 0x80) || (it->days & (1u << d->local.tm_wday));
}

static int MonthAllowed(const wScheduleV2Item* it, const DateTime* d) {
  if (it->monthCount == 0) return 1;
  for (uint32_t i = 0; i < it->monthCount; i++) {
    const wScheduleV2MonthRange* m = &it->months[i];
    DateTime s = *d, e = *d;
    if (DateTime_Set(&s, -1, m->startMonth, m->startDay, 0, 0, 0) != 0 ||
        DateTime_Set(&e, -1, m->endMonth, m->endDay, 0, 0, 0) != 0)
      continue;
    if (s.epoch <= d->epoch && d->epoch < e.epoch) return 1;
  }
  return 0;
}

// The window of that date whose end lies after d with the earliest start time: 1 and the pair, else 0.
static int DayWindow(const wScheduleV2Item* it, const DateTime* d, int64_t* start, int64_t* end) {
  int found = 0;
  int bestSecond = 0;
  for (uint32_t i = 0; i < it->windowCount; i++) {
    const wScheduleV2Range* w = &it->windows[i];
    int64_t s = AtTime(d, &w->start), e = AtTime(d, &w->end);
    if (e <= s) {
      // A window that ends at or before its start runs past midnight.
      DateTime next = *d;
      DateTime_AddDays(&next, 1);
      e = AtTime(&next, &w->end);
    }
    if (e <= d->epoch) continue;
    int second = w->start.local.tm_hour * 3600 + w->start.local.tm_min * 60 + w->start.local.tm_sec;
    if (!found || second < bestSecond) {
      found = 1;
      bestSecond = second;
      *start = s;
      *end = e;
    }
  }
  return found;
}

static const wScheduleV2Range* RangeAt(const wScheduleV2Item* it, int64_t t) {
  for (uint32_t i = 0; i < it->excludeRangeCount; i++)
    if (it->excludeRanges[i].start.epoch <= t && t < it->excludeRanges[i].end.epoch) return &it->excludeRanges[i];
  return NULL;
}

static const wScheduleV2Range* NextRange(const wScheduleV2Item* it, int64_t t) {
  const wScheduleV2Range* best = NULL;
  for (uint32_t i = 0; i < it->excludeRangeCount; i++) {
    const wScheduleV2Range* r = &it->excludeRanges[i];
    if (r->end.epoch > t && (best == NULL || r->start.epoch < best->start.epoch)) best = r;
  }
  return best;
}

static const wScheduleV2Range* LastRange(const wScheduleV2Item* it, int64_t t) {
  const wScheduleV2Range* best = NULL;
  for (uint32_t i = 0; i < it->excludeRangeCount; i++) {
    const wScheduleV2Range* r = &it->excludeRanges[i];
    if (r->end.epoch < t && (best == NULL || r->end.epoch > best->end.epoch)) best = r;
  }
  return best;
}

static int EventAt(const wScheduleV2Item* it, int64_t t) {
  for (uint32_t i = 0; i < it->excludeEventCount; i++)
    if (it->excludeEvents[i].start.epoch == t) return (int)i;
  return -1;
}

static const wScheduleV2ExcludeEvent* FirstMoved(const wScheduleV2Item* it, int64_t t) {
  const wScheduleV2ExcludeEvent* best = NULL;
  for (uint32_t i = 0; i < it->excludeEventCount; i++) {
    const wScheduleV2ExcludeEvent* e = &it->excludeEvents[i];
    if (e->moveStart.epoch == 0 || e->moveEnd.epoch == 0 || e->moveEnd.epoch < t) continue;
    if (best == NULL || e->moveStart.epoch < best->moveStart.epoch) best = e;
  }
  return best;
}

static void Never(wScheduleV2Occurrence* out) {
  out->start = out->end = WSCHEDULEV2ITEM_NEVER;
  out->result = wScheduleV2Result_Over;
}

static void ProcessOnce(const wScheduleV2Item* it, int64_t t, wScheduleV2Occurrence* out) {
  int64_t start = AtTime(&it->startDate, &it->once.start);
  int64_t end = AtTime(it->endDate.epoch != 0 ? &it->endDate : &it->startDate, &it->once.end);
  if (t < start) {
    const wScheduleV2Range* r = NextRange(it, it->startDate.epoch);
    if (r != NULL && r->start.epoch > start && r->start.epoch < end) end = r->start.epoch;
    out->result = wScheduleV2Result_NotStarted;
  } else if (t < end) {
    const wScheduleV2Range* next = NextRange(it, t);
    if (next == NULL) {
      const wScheduleV2Range* last = LastRange(it, t);
      if (last != NULL && last->end.epoch > start) start = last->end.epoch;
      out->result = wScheduleV2Result_Running;
    } else if (next->start.epoch <= t) {
      const wScheduleV2Range* current = next;
      start = current->end.epoch;
      const wScheduleV2Range* following = NextRange(it, current->end.epoch);
      for (uint32_t guard = 0; following != NULL && following->start.epoch < current->end.epoch &&
                               guard < it->excludeRangeCount;
           guard++) {
        current = following;
        if (current->end.epoch > start) start = current->end.epoch;
        following = NextRange(it, current->end.epoch);
      }
      if (following != NULL && following->start.epoch < end) end = following->start.epoch;
      out->result = start < end ? wScheduleV2Result_NotStarted : wScheduleV2Result_Over;
    } else {
      if (next->start.epoch < end) end = next->start.epoch;
      const wScheduleV2Range* last = LastRange(it, t);
      if (last != NULL && last->end.epoch > start) start = last->end.epoch;
      out->result = wScheduleV2Result_Running;
    }
  } else {
    Never(out);
    return;
  }
  if (out->result == wScheduleV2Result_Over) {
    Never(out);
    return;
  }
  out->start = start;
  out->end = end;
}

static void DeleteEvent(wScheduleV2Item* it, int index) {
  memmove(&it->excludeEvents[index], &it->excludeEvents[index + 1],
          sizeof(wScheduleV2ExcludeEvent) * (it->excludeEventCount - (uint32_t)index - 1));
  it->excludeEventCount--;
  it->dirty = 1;
}

static void ProcessWeek(wScheduleV2Item* it, int64_t t, wScheduleV2Occurrence* out, int mode) {
  if (it->endDate.epoch != 0 && t >= it->endDate.epoch) {
    Never(out);
    return;
  }
  int64_t horizon = it->endDate.epoch != 0 ? it->endDate.epoch : t + (int64_t)WSCHEDULEV2ITEM_HORIZON_DAYS * 86400;
  int64_t wall = (int64_t)(SystemTimeMS(NULL) / 1000);
  DateTime cursor;
  // Nothing occurs before the item's start date.
  DateTime_SetEpoch(&cursor, t > it->startDate.epoch ? t : it->startDate.epoch);
  for (int step = 0; step < WSCHEDULEV2ITEM_WALK_DAYS && cursor.epoch < horizon; step++) {
    const wScheduleV2Range* r = RangeAt(it, cursor.epoch);
    if (r != NULL) {
      DateTime_SetEpoch(&cursor, r->end.epoch);
      Midnight(&cursor);
      continue;
    }
    if (!WeekDayAllowed(it, &cursor) || !MonthAllowed(it, &cursor)) {
      DateTime_AddDays(&cursor, 1);
      Midnight(&cursor);
      continue;
    }
    DateTime search = cursor;
    int64_t start = 0, end = 0;
    for (uint32_t k = 0; k <= it->windowCount && DayWindow(it, &search, &start, &end); k++) {
      int ev = EventAt(it, start);
      int excluded = ev >= 0;
      if (excluded) {
        const wScheduleV2ExcludeEvent* e = &it->excludeEvents[ev];
        int64_t excludedStart = e->start.epoch, movedStart = e->moveStart.epoch, movedEnd = e->moveEnd.epoch;
        if ((movedStart == 0 || movedEnd <= wall) && end <= wall) {
          DeleteEvent(it, ev);
        } else if (mode == 1 && end > t) {
          out->excludedStart = excludedStart;
          out->movedStart = movedStart;
          out->movedEnd = movedEnd;
        }
      }
      if (end <= t || (excluded && mode != 1)) {
        DateTime_SetEpoch(&search, end);
        if (search.local.tm_mday != cursor.local.tm_mday) break;  // past this date
        continue;
      }
      if (mode == 0) {
        const wScheduleV2ExcludeEvent* m = FirstMoved(it, t);
        if (m != NULL && m->moveStart.epoch < start && m->moveEnd.epoch > t) {
          start = m->moveStart.epoch;
          end = m->moveEnd.epoch;
        }
      }
      out->start = start;
      out->end = end;
      out->result = t < start ? wScheduleV2Result_NotStarted : wScheduleV2Result_Running;
      return;
    }
    DateTime_AddDays(&cursor, 1);
    Midnight(&cursor);
  }
  if (mode == 0) {
    // A move beyond every regular window still takes place.
    const wScheduleV2ExcludeEvent* m = FirstMoved(it, t);
    if (m != NULL && m->moveEnd.epoch > t) {
      out->start = m->moveStart.epoch;
      out->end = m->moveEnd.epoch;
      out->result = t < out->start ? wScheduleV2Result_NotStarted : wScheduleV2Result_Running;
      return;
    }
  }
  Never(out);
}

void wScheduleV2Item_Process(wScheduleV2Item* it, int64_t t, wScheduleV2Occurrence* out, int mode) {
  memset(out, 0, sizeof(*out));
  if (it == NULL) return;
  if (it->repeatType == wScheduleV2Repeat_Once && it->hasOnce)
    ProcessOnce(it, t, out);
  else if (it->repeatType == wScheduleV2Repeat_Week && it->windowCount > 0)
    ProcessWeek(it, t, out, mode);
}

// ---- state -----------------------------------------------------------------------

void wScheduleV2Item_SetEvent(wScheduleV2Item* it, int event) {
  if (it != NULL && it->schedule != NULL) wScheduleV2_WriteEvent(it->schedule, it, event);
}

void wScheduleV2Item_Work(wScheduleV2Item* it, int64_t now, uint64_t monotonic) {
  if (it == NULL) return;
  if (it->nextWork != 0 && monotonic < it->nextWork) return;
  it->nextWork = monotonic + 1000;
  int32_t old = it->state;
  if (it->state == wScheduleV2ItemState_Unactive || it->state == wScheduleV2ItemState_Active) {
    // A clock that went back finds windows before the one found for the later
    // time: kept, the item would wait for it as long as the step was.
    if (now < it->calculatedAt)
      it->state = wScheduleV2ItemState_Calculating;
    else if (now < it->currentEnd.epoch)
      it->state = now < it->currentStart.epoch ? wScheduleV2ItemState_Unactive : wScheduleV2ItemState_Active;
    else
      it->state = wScheduleV2ItemState_Calculating;
  }
  if (it->state == wScheduleV2ItemState_Calculating) {
    wScheduleV2Occurrence o;
    wScheduleV2Item_Process(it, now, &o, 0);
    it->calculatedAt = now;
    DateTime_SetEpoch(&it->currentStart, o.start);
    DateTime_SetEpoch(&it->currentEnd, o.end);
    it->state = o.result;
  }
  if (old == it->state) return;
  if (old == wScheduleV2ItemState_Unactive && it->state == wScheduleV2ItemState_Active)
    wScheduleV2Item_SetEvent(it, wScheduleV2Event_ItemActivated);
  else if (old == wScheduleV2ItemState_Active && it->state == wScheduleV2ItemState_Unactive)
    wScheduleV2Item_SetEvent(it, wScheduleV2Event_ItemUnactivated);
  else if (it->state == wScheduleV2ItemState_Ended)
    wScheduleV2Item_SetEvent(it, wScheduleV2Event_ItemEnded);
}

// ---- listing ---------------------------------------------------------------------

int wScheduleV2Item_GetEvents(wScheduleV2Item* it, const char* fromText, const char* toText, int pageSize, int page,
                              int mode, wString* out) {
  DateTime from, to;
  if (DateTime_Parse(&from, fromText) != 0) {
    NLOG(NLOG_ERR, kTag, "Failed to parse start date time: %s", fromText != NULL ? fromText : "(null)");
    return -1;
  }
  if (DateTime_Parse(&to, toText) != 0) {
    NLOG(NLOG_ERR, kTag, "Failed to parse end date time: %s", toText != NULL ? toText : "(null)");
    return -1;
  }
  if (!((it->repeatType == wScheduleV2Repeat_Once && it->hasOnce) ||
        (it->repeatType == wScheduleV2Repeat_Week && it->windowCount > 0)))
    return -1;
  int64_t a = from.epoch, b = to.epoch;
  if (it->repeatType == wScheduleV2Repeat_Week) {
    if (a < it->startDate.epoch) a = it->startDate.epoch;
    if (it->endDate.epoch != 0 && b > it->endDate.epoch) b = it->endDate.epoch;
  }
  if (wString_Put(out, "[") != 0) return -1;
  int64_t cursor = a;
  int index = 0, written = 0;
  for (int step = 0; step < WSCHEDULEV2ITEM_WALK_DAYS && cursor < b; step++) {
    if (pageSize > 0 && index >= (page + 1) * pageSize) break;
    wScheduleV2Occurrence o;
    wScheduleV2Item_Process(it, cursor, &o, mode);
    if (o.result == wScheduleV2Result_Over || o.result == wScheduleV2Result_None) break;
    if (o.start >= b) break;
    if (pageSize <= 0 || index >= page * pageSize) {
      DateTime s, e;
      DateTime_SetEpoch(&s, o.start);
      DateTime_SetEpoch(&e, o.end);
      char st[20], en[20];
      DateTime_Format(&s, 0, st);
      DateTime_Format(&e, 0, en);
      if (wString_sprintf(out, "%s{\"start\":\"%s\",\"end\":\"%s\"", written > 0 ? "," : "", st, en) < 0) return -1;
      if (mode == 1 && o.excludedStart != 0 && o.excludedStart == o.start) {
        if (o.movedStart != 0) {
          DateTime ms, me;
          DateTime_SetEpoch(&ms, o.movedStart);
          DateTime_SetEpoch(&me, o.movedEnd);
          DateTime_Format(&ms, 0, st);
          DateTime_Format(&me, 0, en);
          if (wString_sprintf(out, ",\"moved\":{\"start\":\"%s\",\"end\":\"%s\"}", st, en) < 0) return -1;
        } else if (wString_Put(out, ",\"excluded\":true") != 0) {
          return -1;
        }
      }
      if (wString_Put(out, "}") != 0) return -1;
      written++;
    }
    index++;
    if (o.end <= cursor) break;
    cursor = o.end;
  }
  return wString_Put(out, "]") == 0 ? 0 : -1;
}
