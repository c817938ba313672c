#include "DeviceCalendar/DeviceCalendarIcs.h"

#include <cstdio>
#include <cstring>

#include "WAllocator/WAllocator.h"

// ---- text primitives -------------------------------------------------------

// Length of the white-space character at p (n bytes left), or 0.
static int SpaceAt(const unsigned char* p, int n) {
  if (n <= 0) return 0;
  if (p[0] == ' ' || (p[0] >= 0x09 && p[0] <= 0x0D)) return 1;
  if (n >= 2 && p[0] == 0xC2 && p[1] == 0xA0) return 2;
  if (n < 3) return 0;
  if (p[0] == 0xE1 && p[1] == 0x9A && p[2] == 0x80) return 3;
  if (p[0] == 0xE2 && p[1] == 0x80 && ((p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF))
    return 3;
  if (p[0] == 0xE2 && p[1] == 0x81 && p[2] == 0x9F) return 3;
  if (p[0] == 0xE3 && p[1] == 0x80 && p[2] == 0x80) return 3;
  if (p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) return 3;
  return 0;
}

void DeviceCalendarIcs_Trim(const char** text, int* length) {
  if (text == NULL || length == NULL || *text == NULL) return;
  const unsigned char* p = (const unsigned char*)*text;
  int n = *length;
  for (int k; n > 0 && (k = SpaceAt(p, n)) > 0;) {
    p += k;
    n -= k;
  }
  for (;;) {
    int cut = 0;
    for (int k = 1; k <= 3 && k <= n && cut == 0; k++)
      if (SpaceAt(p + n - k, k) == k) cut = k;
    if (cut == 0) break;
    n -= cut;
  }
  *text = (const char*)p;
  *length = n;
}

// Upper-case form of the sequence at p: its byte length and the letters it
// folds to, or 0 when it never matches an ASCII word.
static int FoldAt(const unsigned char* p, int n, const char** folded, char* one) {
  if (p[0] < 0x80) {
    one[0] = (char)((p[0] >= 'a' && p[0] <= 'z') ? p[0] - 32 : p[0]);
    one[1] = 0;
    *folded = one;
    return 1;
  }
  if (n >= 2 && p[0] == 0xC4 && p[1] == 0xB1) return *folded = "I", 2;
  if (n >= 2 && p[0] == 0xC5 && p[1] == 0xBF) return *folded = "S", 2;
  if (n >= 2 && p[0] == 0xC3 && p[1] == 0x9F) return *folded = "SS", 2;
  if (n >= 3 && p[0] == 0xEF && p[1] == 0xAC && p[2] >= 0x80 && p[2] <= 0x86) {
    static const char* const kLigatures[] = {"FF", "FI", "FL", "FFI", "FFL", "ST", "ST"};
    *folded = kLigatures[p[2] - 0x80];
    return 3;
  }
  return 0;
}

static int FoldMatch(const char* text, int length, const char* word, int prefix) {
  if (text == NULL || word == NULL || length < 0) return 0;
  const unsigned char* p = (const unsigned char*)text;
  size_t w = 0;
  size_t wn = strlen(word);
  int i = 0;
  while (i < length) {
    if (prefix && w == wn) return 1;
    const char* folded;
    char one[2];
    int k = FoldAt(p + i, length - i, &folded, one);
    if (k == 0) return 0;
    size_t fn = strlen(folded);
    if (w + fn > wn || memcmp(word + w, folded, fn) != 0) return 0;
    w += fn;
    i += k;
  }
  return w == wn;
}

int DeviceCalendarIcs_UpperEquals(const char* text, int length, const char* word) {
  return FoldMatch(text, length, word, 0);
}

int DeviceCalendarIcs_UpperStarts(const char* text, int length, const char* word) {
  return FoldMatch(text, length, word, 1);
}

static char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 32) : c; }

int DeviceCalendarIcs_EqualsIgnoreCase(const char* text, int length, const char* word) {
  if (text == NULL || word == NULL || length < 0) return 0;
  if ((size_t)length != strlen(word)) return 0;
  for (int i = 0; i < length; i++)
    if (AsciiUpper(text[i]) != AsciiUpper(word[i])) return 0;
  return 1;
}

// Cut of n bytes of text at most limit long, moved back to a sequence start.
static int CutUtf8(const char* text, int n, int limit) {
  if (n <= limit) return n;
  int cut = limit;
  while (cut > 0 && ((unsigned char)text[cut] & 0xC0) == 0x80) cut--;
  return cut;
}

// Copies at most size - 1 bytes (whole sequences); 1 when cut.
static int CopyBounded(char* out, int size, const char* text, int n) {
  int k = CutUtf8(text, n, size - 1);
  memcpy(out, text, (size_t)k);
  out[k] = 0;
  return k < n;
}

// ---- time values -----------------------------------------------------------

static int Digits(const char* p, int n, int64_t* out) {
  int64_t v = 0;
  for (int i = 0; i < n; i++) {
    if (p[i] < '0' || p[i] > '9') return -1;
    v = v * 10 + (p[i] - '0');
  }
  *out = v;
  return 0;
}

int DeviceCalendarIcs_ParseStamp(const char* text, int length, int dateOnly, const char* tzid, int tzidLength,
                                 const char* region, uint64_t* ms, int* foreignZone) {
  if (foreignZone != NULL) *foreignZone = 0;
  if (text == NULL || ms == NULL) return -1;
  DeviceCalendarIcs_Trim(&text, &length);
  if (length != 8 && length != 15 && length != 16) return -1;
  int64_t year, month, day, hour = 0, minute = 0, second = 0;
  if (Digits(text, 4, &year) || Digits(text + 4, 2, &month) || Digits(text + 6, 2, &day)) return -1;
  if (length >= 15) {
    if (text[8] != 'T') return -1;
    if (Digits(text + 9, 2, &hour) || Digits(text + 11, 2, &minute) || Digits(text + 13, 2, &second)) return -1;
    if (length == 16 && text[15] != 'Z') return -1;
  }
  if (year < 100) year += 1900;
  if (dateOnly || length == 8) {
    *ms = DeviceCalendarRRule_LocalInstant(year, month - 1, day, 0, 0, 0);
    return 0;
  }
  if (length == 16) {
    *ms = DeviceCalendarRRule_UtcInstant(year, month - 1, day, hour, minute, second);
    return 0;
  }
  if (tzid != NULL && tzidLength > 0) {
    if (region != NULL && region[0] != 0 && DeviceCalendarIcs_EqualsIgnoreCase(tzid, tzidLength, region)) {
      *ms = DeviceCalendarRRule_ZonedInstant(year, month - 1, day, hour, minute, second);
      return 0;
    }
    if (foreignZone != NULL) *foreignZone = 1;
  }
  *ms = DeviceCalendarRRule_LocalInstant(year, month - 1, day, hour, minute, second);
  return 0;
}

void DeviceCalendarIcs_FormatUtc(uint64_t ms, char out[17]) {
  int64_t seconds = (int64_t)(ms / 1000);
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  int64_t year;
  int32_t month, day;
  DeviceCalendarRRule_CivilFromDays(days, &year, &month, &day);
  snprintf(out, 17, "%04u%02u%02uT%02u%02u%02uZ", (unsigned)(year % 10000), (unsigned)month, (unsigned)day,
           (unsigned)(rest / 3600), (unsigned)(rest / 60 % 60), (unsigned)(rest % 60));
}

// ---- reading ---------------------------------------------------------------

typedef struct Span {
  const char* p;
  int n;
} Span;

typedef struct Property {
  int present;
  Span params;
  Span value;
} Property;

enum { P_UID, P_DTSTART, P_DTEND, P_DURATION, P_RECURRENCE_ID, P_SUMMARY, P_RRULE, P_HEAT, P_SOURCE, P_COUNT };
static const char* const kNames[P_COUNT] = {"UID",   "DTSTART", "DTEND",       "DURATION",     "RECURRENCE-ID",
                                            "SUMMARY", "RRULE", "X-TUVO-HEAT", "X-TUVO-SOURCE"};

static int HasValueDate(Span params) {
  static const char kWord[] = "VALUE=DATE";
  const int wn = (int)sizeof(kWord) - 1;
  for (int i = 0; i + wn <= params.n; i++) {
    if (!DeviceCalendarIcs_EqualsIgnoreCase(params.p + i, wn, kWord)) continue;
    if (i + wn < params.n && params.p[i + wn] == '-') continue;
    return 1;
  }
  return 0;
}

static Span TzidOf(Span params) {
  static const char kWord[] = ";TZID=";
  const int wn = (int)sizeof(kWord) - 1;
  Span out = {NULL, 0};
  for (int i = 0; i + wn <= params.n; i++) {
    if (!DeviceCalendarIcs_EqualsIgnoreCase(params.p + i, wn, kWord)) continue;
    const char* v = params.p + i + wn;
    int left = params.n - i - wn;
    if (left > 0 && v[0] == '"') {
      int k = 1;
      while (k < left && v[k] != '"') k++;
      out.p = v + 1;
      out.n = k - 1;
    } else {
      int k = 0;
      while (k < left && v[k] != ';' && v[k] != ':') k++;
      out.p = v;
      out.n = k;
    }
    return out;
  }
  return out;
}

static int Stamp(const Property* prop, const char* region, uint64_t* ms, int* foreign) {
  Span tz = TzidOf(prop->params);
  return DeviceCalendarIcs_ParseStamp(prop->value.p, prop->value.n, HasValueDate(prop->params), tz.p, tz.n, region,
                                      ms, foreign);
}

// Duration in ms; 0 read, -1 unreadable or negative. *days: whole days only.
static int ParseDuration(const char* v, int n, uint64_t* ms, int* wholeDays, uint64_t* days) {
  DeviceCalendarIcs_Trim(&v, &n);
  int i = 0;
  if (i < n && (v[i] == '+' || v[i] == '-')) {
    if (v[i] == '-') return -1;
    i++;
  }
  if (i >= n || AsciiUpper(v[i]) != 'P') return -1;
  i++;
  const uint64_t kCap = 1000000000000ull;  // any larger number is capped later anyway
  uint64_t part[5] = {0, 0, 0, 0, 0};      // W D H M S
  const char letters[5] = {'W', 'D', 'H', 'M', 'S'};
  int next = 0;
  int any = 0;
  int timePart = 0;
  while (i < n) {
    if (AsciiUpper(v[i]) == 'T') {
      if (timePart) return -1;
      timePart = 1;
      if (next < 2) next = 2;
      i++;
      continue;
    }
    if (v[i] < '0' || v[i] > '9') return -1;
    uint64_t value = 0;
    while (i < n && v[i] >= '0' && v[i] <= '9') {
      if (value < kCap) value = value * 10 + (uint64_t)(v[i] - '0');
      i++;
    }
    if (i >= n) return -1;
    char letter = AsciiUpper(v[i++]);
    int slot = -1;
    for (int k = next; k < 5; k++)
      if (letters[k] == letter) slot = k;
    if (slot < 0 || (slot >= 2) != (timePart != 0)) return -1;
    part[slot] = value > kCap ? kCap : value;
    next = slot + 1;
    any = 1;
  }
  if (!any) return -1;
  unsigned __int128 d = (unsigned __int128)part[0] * 7 + part[1];
  unsigned __int128 total = (((d * 24 + part[2]) * 60 + part[3]) * 60000) + (unsigned __int128)part[4] * 1000;
  const uint64_t kMax = 8640000000000000000ull;
  *days = d > 4000000 ? 4000000 : (uint64_t)d;
  *wholeDays = part[2] == 0 && part[3] == 0 && part[4] == 0;
  *ms = total > kMax ? kMax : (uint64_t)total;
  return 0;
}

static void AddExdate(DeviceCalendarIcsEvent* e, uint64_t v) {
  int n = e->exdateCount;
  if (n == DEVICECALENDAR_ICS_MAX_EXDATES) {
    e->warnings |= DEVICECALENDAR_ICS_W_EXDATES_DROPPED;
    if (v <= e->exdates[0]) return;
    memmove(e->exdates, e->exdates + 1, sizeof(uint64_t) * (size_t)(n - 1));
    n--;
  }
  int at = n;
  while (at > 0 && e->exdates[at - 1] > v) at--;
  memmove(e->exdates + at + 1, e->exdates + at, sizeof(uint64_t) * (size_t)(n - at));
  e->exdates[at] = v;
  e->exdateCount = n + 1;
}

static void ReadExdates(DeviceCalendarIcsEvent* e, const Property* prop, const char* region) {
  Span tz = TzidOf(prop->params);
  int date = HasValueDate(prop->params);
  const char* v = prop->value.p;
  int n = prop->value.n;
  int from = 0;
  for (int i = 0; i <= n; i++) {
    if (i < n && v[i] != ',') continue;
    uint64_t ms = 0;
    int foreign = 0;
    if (DeviceCalendarIcs_ParseStamp(v + from, i - from, date, tz.p, tz.n, region, &ms, &foreign) == 0) {
      if (foreign) e->warnings |= DEVICECALENDAR_ICS_W_FOREIGN_TZID;
      AddExdate(e, ms);
    }
    from = i + 1;
  }
}

static void ReadHeat(DeviceCalendarIcsEvent* e, Span s) {
  const char* v = s.p;
  int n = s.n;
  DeviceCalendarIcs_Trim(&v, &n);
  int i = 0;
  int negative = 0;
  if (i < n && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  int digits = 0;
  int64_t whole = 0;
  while (i < n && v[i] >= '0' && v[i] <= '9') {
    if (whole <= 100000) whole = whole * 10 + (v[i] - '0');
    i++;
    digits++;
  }
  int firstFraction = -1;
  if (digits > 0 && i < n && v[i] == '.') {
    i++;
    int fraction = 0;
    while (i < n && v[i] >= '0' && v[i] <= '9') {
      if (fraction++ == 0) firstFraction = v[i] - '0';
      i++;
    }
    if (fraction == 0) digits = 0;
  }
  if (digits == 0 || i != n) {
    e->warnings |= DEVICECALENDAR_ICS_W_HEAT_INVALID;
    e->heat = 0;
    return;
  }
  if (firstFraction >= 5) whole++;
  if (whole > 1000) {
    whole = 1000;
    e->warnings |= DEVICECALENDAR_ICS_W_HEAT_CLAMPED;
  }
  e->heat = (int32_t)(negative ? -whole : whole);
}

static void ReadSummary(DeviceCalendarIcsEvent* e, Span s) {
  int out = 0;
  const int limit = (int)sizeof(e->summary) - 1;
  int cut = 0;
  for (int i = 0; i < s.n; i++) {
    char c = s.p[i];
    if (c == '\\' && i + 1 < s.n) {
      c = s.p[++i];
      if (c == 'n' || c == 'N') c = '\n';
    } else if (c == '\\') {
      continue;
    }
    if (out == limit) {
      cut = 1;
      break;
    }
    e->summary[out++] = c;
  }
  if (cut) {
    // Moves back to the start of the sequence the limit split (when it did).
    int k = out;
    while (k > 0 && ((unsigned char)e->summary[k - 1] & 0xC0) == 0x80) k--;
    if (k > 0 && ((unsigned char)e->summary[k - 1] & 0x80)) {
      unsigned char lead = (unsigned char)e->summary[k - 1];
      int need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (out - (k - 1) < need) out = k - 1;
    }
    e->warnings |= DEVICECALENDAR_ICS_W_SUMMARY_CUT;
  }
  e->summary[out] = 0;
}

// Collects the properties of the first VEVENT; 0, or -4 without a complete one.
static int Collect(char* buf, int n, Property* props, DeviceCalendarIcsEvent* e, const char* region) {
  int inEvent = 0;
  int depth = 0;
  int pos = 0;
  while (pos < n) {
    int end = pos;
    while (end < n && buf[end] != '\n') end++;
    const char* line = buf + pos;
    int ln = end - pos;
    pos = end + 1;
    DeviceCalendarIcs_Trim(&line, &ln);
    if (ln == 0) continue;
    if (!inEvent) {
      if (DeviceCalendarIcs_UpperEquals(line, ln, "BEGIN:VEVENT")) inEvent = 1;
      continue;
    }
    if (depth > 0) {
      if (DeviceCalendarIcs_UpperStarts(line, ln, "BEGIN:")) depth++;
      if (DeviceCalendarIcs_UpperStarts(line, ln, "END:")) depth--;
      continue;
    }
    if (DeviceCalendarIcs_UpperEquals(line, ln, "END:VEVENT")) return 0;
    if (DeviceCalendarIcs_UpperStarts(line, ln, "BEGIN:")) {
      depth = 1;
      continue;
    }
    int colon = -1;
    int quoted = 0;
    for (int i = 0; i < ln; i++) {
      if (line[i] == '"') quoted = !quoted;
      if (line[i] == ':' && !quoted) {
        colon = i;
        break;
      }
    }
    if (colon < 0) continue;
    int nameEnd = colon;
    for (int i = 0; i < colon; i++)
      if (line[i] == ';') {
        nameEnd = i;
        break;
      }
    Property p;
    p.present = 1;
    p.params.p = line + nameEnd;
    p.params.n = colon - nameEnd;
    p.value.p = line + colon + 1;
    p.value.n = ln - colon - 1;
    if (DeviceCalendarIcs_UpperEquals(line, nameEnd, "EXDATE")) {
      ReadExdates(e, &p, region);
      continue;
    }
    for (int k = 0; k < P_COUNT; k++)
      if (DeviceCalendarIcs_UpperEquals(line, nameEnd, kNames[k])) props[k] = p;
  }
  return -4;
}

// Unfolded copy with LF line ends; its length.
static int Unfold(const char* text, int length, char* out) {
  int o = 0;
  for (int i = 0; i < length; i++) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < length && text[i + 1] == '\n') i++;
      if (i + 1 < length && (text[i + 1] == ' ' || text[i + 1] == '\t')) {
        i++;
        continue;
      }
      out[o++] = '\n';
      continue;
    }
    out[o++] = c;
  }
  out[o] = 0;
  return o;
}

static int ParseInto(DeviceCalendarIcsEvent* e, char* buf, int n, const char* defaultUid, const char* region) {
  Property props[P_COUNT];
  memset(props, 0, sizeof(props));
  int r = Collect(buf, n, props, e, region);
  if (r != 0) return r;

  const Property* start = &props[P_DTSTART];
  int foreign = 0;
  if (!start->present || Stamp(start, region, &e->start, &foreign) != 0) return -5;
  e->allDay = (uint8_t)HasValueDate(start->params);
  Span tz = TzidOf(start->params);
  const char* sv = start->value.p;
  int sn = start->value.n;
  DeviceCalendarIcs_Trim(&sv, &sn);
  if (e->allDay) {
    e->startZoneKind = DeviceCalendarIcs_ZoneDate;
  } else if (sn == 16) {
    e->startZoneKind = DeviceCalendarIcs_ZoneUtc;
  } else if (tz.n > 0) {
    int own = region != NULL && region[0] != 0 && DeviceCalendarIcs_EqualsIgnoreCase(tz.p, tz.n, region);
    e->startZoneKind = own ? DeviceCalendarIcs_ZoneRegion : DeviceCalendarIcs_ZoneForeign;
  } else {
    e->startZoneKind = DeviceCalendarIcs_ZoneFloating;
  }
  if (tz.n > 0) CopyBounded(e->tzid, (int)sizeof(e->tzid), tz.p, tz.n);
  if (foreign) e->warnings |= DEVICECALENDAR_ICS_W_FOREIGN_TZID;

  int haveEnd = 0;
  if (props[P_DTEND].present) {
    int f = 0;
    if (Stamp(&props[P_DTEND], region, &e->end, &f) == 0) {
      haveEnd = 1;
      if (f) e->warnings |= DEVICECALENDAR_ICS_W_FOREIGN_TZID;
    }
  }
  if (!haveEnd && props[P_DURATION].present) {
    uint64_t ms = 0, days = 0;
    int whole = 0;
    if (ParseDuration(props[P_DURATION].value.p, props[P_DURATION].value.n, &ms, &whole, &days) == 0) {
      if (e->allDay && whole) {
        DeviceCalendarLocalParts lp;
        DeviceCalendarRRule_LocalParts(e->start, &lp);
        e->end = DeviceCalendarRRule_LocalInstant(lp.year, lp.month, lp.day + (int64_t)days, 0, 0, 0);
      } else {
        e->end = e->start + ms;
      }
      haveEnd = 1;
    }
  }
  if (!haveEnd || e->end < e->start) e->end = e->start + (e->allDay ? 86400000ull : 3600000ull);

  if (props[P_RECURRENCE_ID].present) {
    int f = 0;
    if (Stamp(&props[P_RECURRENCE_ID], region, &e->recurrenceId, &f) == 0) {
      e->isOverride = 1;
      if (f) e->warnings |= DEVICECALENDAR_ICS_W_FOREIGN_TZID;
    }
  }

  if (!e->isOverride && props[P_RRULE].present) {
    const char* rv = props[P_RRULE].value.p;
    int rn = props[P_RRULE].value.n;
    DeviceCalendarIcs_Trim(&rv, &rn);
    if (rn > 0) {
      e->hasRule = 1;
      if (CopyBounded(e->ruleText, (int)sizeof(e->ruleText), rv, rn)) e->warnings |= DEVICECALENDAR_ICS_W_RULE_TEXT_CUT;
      if (DeviceCalendarRRule_Parse(&e->rule, rv, rn) == 0) {
        e->ruleValid = 1;
      } else {
        e->warnings |= DEVICECALENDAR_ICS_W_RULE_UNSUPPORTED;
      }
    }
  }
  if (!e->hasRule) {
    e->exdateCount = 0;
    memset(e->exdates, 0, sizeof(e->exdates));
    e->warnings &= ~DEVICECALENDAR_ICS_W_EXDATES_DROPPED;
  }

  Span uid = props[P_UID].value;
  if (!props[P_UID].present || uid.n == 0) {
    e->warnings |= DEVICECALENDAR_ICS_W_NO_UID;
    uid.p = defaultUid != NULL ? defaultUid : "";
    uid.n = (int)strlen(uid.p);
  }
  if (uid.n > 255 || memchr(uid.p, 0, (size_t)uid.n) != NULL) return -6;
  memcpy(e->uid, uid.p, (size_t)uid.n);
  e->uid[uid.n] = 0;

  if (props[P_SUMMARY].present) ReadSummary(e, props[P_SUMMARY].value);
  if (props[P_HEAT].present) ReadHeat(e, props[P_HEAT].value);
  if (props[P_SOURCE].present) {
    const char* v = props[P_SOURCE].value.p;
    int vn = props[P_SOURCE].value.n;
    DeviceCalendarIcs_Trim(&v, &vn);
    e->fromBookingSystem = DeviceCalendarIcs_EqualsIgnoreCase(v, vn, "BAS");
  }
  return 0;
}

int DeviceCalendarIcs_Parse(DeviceCalendarIcsEvent* event, const char* text, int length, const char* defaultUid,
                            const char* region) {
  if (event == NULL) return -1;
  memset(event, 0, sizeof(*event));
  if (text == NULL || length < 0) return -1;
  if (length > DEVICECALENDAR_ICS_MAX_TEXT) return -2;
  char* buf = (char*)wAlloc((size_t)length + 1);
  if (buf == NULL) return -3;
  int n = Unfold(text, length, buf);
  int r = ParseInto(event, buf, n, defaultUid, region);
  wFree(buf);
  if (r != 0) memset(event, 0, sizeof(*event));
  return r;
}

// ---- writing ---------------------------------------------------------------

typedef struct Writer {
  char* buf;
  int capacity;
  int pos;
  int column;
  int full;
} Writer;

static void Unit(Writer* w, const char* bytes, int n) {
  if (w->full) return;
  if (w->column + n > 75) {
    if (w->pos + 3 + 1 > w->capacity) {
      w->full = 1;
      return;
    }
    memcpy(w->buf + w->pos, "\r\n ", 3);
    w->pos += 3;
    w->column = 1;
  }
  if (w->pos + n + 1 > w->capacity) {
    w->full = 1;
    return;
  }
  memcpy(w->buf + w->pos, bytes, (size_t)n);
  w->pos += n;
  w->column += n;
}

static void EndLine(Writer* w) {
  if (w->full) return;
  if (w->pos + 2 + 1 > w->capacity) {
    w->full = 1;
    return;
  }
  memcpy(w->buf + w->pos, "\r\n", 2);
  w->pos += 2;
  w->column = 0;
}

static void Text(Writer* w, const char* text, int escape) {
  const unsigned char* p = (const unsigned char*)text;
  size_t n = strlen(text);
  for (size_t i = 0; i < n && !w->full;) {
    unsigned char c = p[i];
    if (escape && (c == '\r' || c == '\n')) {
      i += (c == '\r' && i + 1 < n && p[i + 1] == '\n') ? 2 : 1;
      Unit(w, "\\n", 2);
      continue;
    }
    if (escape && (c == ',' || c == ';' || c == '\\')) {
      char pair[2] = {'\\', (char)c};
      Unit(w, pair, 2);
      i++;
      continue;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      i++;
      continue;
    }
    size_t k = 1;
    if (c >= 0xC0)
      while (k < 4 && i + k < n && (p[i + k] & 0xC0) == 0x80) k++;
    Unit(w, (const char*)p + i, (int)k);
    i += k;
  }
}

static void Line(Writer* w, const char* name, const char* value, int escape) {
  Text(w, name, 0);
  Unit(w, ":", 1);
  Text(w, value, escape);
  EndLine(w);
}

static int ValidUid(const char* uid) {
  if (uid == NULL) return 0;
  size_t n = strlen(uid);
  if (n < 1 || n > 255 || uid[0] == ' ' || uid[n - 1] == ' ') return 0;
  for (size_t i = 0; i < n; i++)
    if ((unsigned char)uid[i] < 0x20 || uid[i] == 0x7F) return 0;
  return 1;
}

static int ValidPropertyName(const char* name) {
  if (name == NULL) return 0;
  size_t n = strlen(name);
  if (n < 1 || n > 64) return 0;
  for (size_t i = 0; i < n; i++) {
    char c = name[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return 0;
  }
  return 1;
}

int DeviceCalendarIcs_Write(const DeviceCalendarIcsOutEvent* event, char* buffer, int capacity, int* length) {
  if (length != NULL) *length = 0;
  if (event == NULL || buffer == NULL || capacity <= 0) return -1;
  if (!ValidUid(event->uid) || event->start >= event->end || event->end >= DEVICECALENDAR_TIME_END ||
      event->stamp >= DEVICECALENDAR_TIME_END || event->propertyCount < 0 ||
      (event->propertyCount > 0 && event->properties == NULL))
    return -1;
  for (int i = 0; i < event->propertyCount; i++)
    if (!ValidPropertyName(event->properties[i].name) || event->properties[i].value == NULL) return -1;

  Writer w = {buffer, capacity, 0, 0, 0};
  char stamp[17];
  Line(&w, "BEGIN", "VCALENDAR", 0);
  Line(&w, "VERSION", "2.0", 0);
  Line(&w, "PRODID", DEVICECALENDAR_ICS_PRODID, 0);
  Line(&w, "CALSCALE", "GREGORIAN", 0);
  Line(&w, "BEGIN", "VEVENT", 0);
  Line(&w, "UID", event->uid, 0);
  DeviceCalendarIcs_FormatUtc(event->stamp, stamp);
  Line(&w, "DTSTAMP", stamp, 0);
  DeviceCalendarIcs_FormatUtc(event->start, stamp);
  Line(&w, "DTSTART", stamp, 0);
  DeviceCalendarIcs_FormatUtc(event->end, stamp);
  Line(&w, "DTEND", stamp, 0);
  if (event->summary != NULL) Line(&w, "SUMMARY", event->summary, 1);
  if (event->fromBookingSystem == 1) Line(&w, "X-TUVO-SOURCE", "BAS", 0);
  char heat[16];
  snprintf(heat, sizeof(heat), "%d", (int)event->heat);
  Line(&w, "X-TUVO-HEAT", heat, 0);
  for (int i = 0; i < event->propertyCount; i++)
    Line(&w, event->properties[i].name, event->properties[i].value, 1);
  Line(&w, "END", "VEVENT", 0);
  Line(&w, "END", "VCALENDAR", 0);
  if (w.full) {
    buffer[0] = 0;
    return -2;
  }
  buffer[w.pos] = 0;
  if (length != NULL) *length = w.pos;
  return 0;
}

// ---- colours ---------------------------------------------------------------

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int DeviceCalendarColor_Hue(const char* uuid) {
  if (uuid == NULL) return -1;
  for (int i = 0; i < 36; i++) {
    if (uuid[i] == 0) return -1;
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (uuid[i] != '-') return -1;
    } else if (HexValue(uuid[i]) < 0) {
      return -1;
    }
  }
  if (uuid[36] != 0) return -1;
  int v = (HexValue(uuid[0]) << 12) | (HexValue(uuid[1]) << 8) | (HexValue(uuid[2]) << 4) | HexValue(uuid[3]);
  return v % 360;
}

int DeviceCalendarColor_FromUUID(const char* uuid, char out[8]) {
  if (out == NULL) return -1;
  out[0] = 0;
  int hue = DeviceCalendarColor_Hue(uuid);
  if (hue < 0) return -1;
  int m = hue % 120 - 60;
  int x = (60 - (m < 0 ? -m : m)) * 149 / 60;
  int rgb[6][3] = {{149, x, 0}, {x, 149, 0}, {0, 149, x}, {0, x, 149}, {x, 0, 149}, {149, 0, x}};
  const int* c = rgb[hue / 60];
  snprintf(out, 8, "#%02x%02x%02x", c[0] + 40, c[1] + 40, c[2] + 40);
  return 0;
}
