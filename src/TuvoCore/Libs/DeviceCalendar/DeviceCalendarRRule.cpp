#include "DeviceCalendar/DeviceCalendarRRule.h"

#include <time.h>

#include <cassert>
#include <climits>
#include <cstring>

#include "DeviceCalendar/DeviceCalendarIcs.h"
#include "WAllocator/WAllocator.h"

const char* const g_DeviceCalendarRRule_Days[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

// ---- calendar arithmetic ---------------------------------------------------

static int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

static int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }

// Era-of-400-years conversion, exact for the whole signed range we use.
int64_t DeviceCalendarRRule_DayNumber(int64_t year, int32_t month, int32_t day) {
  int64_t y = year - (month <= 2 ? 1 : 0);
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t mp = (month + 9) % 12;
  int64_t doy = (153 * mp + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void DeviceCalendarRRule_CivilFromDays(int64_t days, int64_t* year, int32_t* month, int32_t* day) {
  int64_t z = days + 719468;
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int32_t d = (int32_t)(doy - (153 * mp + 2) / 5 + 1);
  int32_t m = (int32_t)(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (m <= 2 ? 1 : 0);
  *month = m;
  *day = d;
}

static int Weekday(int64_t dayNumber) { return (int)FloorMod(dayNumber + 4, 7); }

// Day number of (year, month index, day) with carries in both directions.
static int64_t DayOf(int64_t year, int64_t monthIndex, int64_t day) {
  year += FloorDiv(monthIndex, 12);
  int32_t month = (int32_t)FloorMod(monthIndex, 12);
  return DeviceCalendarRRule_DayNumber(year, month + 1, 1) + day - 1;
}

// Days in the month of index month (0..11, carried into the year beyond that):
// 28 to 31, so a day bit 1u << n of it always fits in 32 bits. The calendar
// repeats every 400 years, so any year gives the length without overflow.
static int32_t MonthLength(int64_t year, int32_t month) {
  int64_t y = FloorMod(year, 400) + FloorDiv(month, 12);
  int32_t m = (int32_t)FloorMod(month, 12);
  int32_t n = (int32_t)(DayOf(y, m + 1, 1) - DayOf(y, m, 1));
  assert(n >= 28 && n <= 31);
  return n;
}

// Local offset in seconds at t seconds: local time read back as UTC, minus t.
static int64_t OffsetAt(int64_t t) {
  if (t < (int64_t)LLONG_MIN / 2 || t > (int64_t)LLONG_MAX / 2) return 0;
  time_t tt = (time_t)t;
  if ((int64_t)tt != t) return 0;
  struct tm tm;
  if (localtime_r(&tt, &tm) == NULL) return 0;
  int64_t days = DeviceCalendarRRule_DayNumber((int64_t)tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  int64_t local = days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  return local - t;
}

int64_t DeviceCalendarRRule_LocalOffset(uint64_t ms) { return OffsetAt(FloorDiv((int64_t)ms, 1000)) * 1000; }

void DeviceCalendarRRule_LocalParts(uint64_t ms, DeviceCalendarLocalParts* parts) {
  if (parts == NULL) return;
  int64_t seconds = FloorDiv((int64_t)ms, 1000);
  int64_t local = seconds + OffsetAt(seconds);
  int64_t days = FloorDiv(local, 86400);
  int64_t rest = local - days * 86400;
  int32_t month = 0;
  DeviceCalendarRRule_CivilFromDays(days, &parts->year, &month, &parts->day);
  parts->month = month - 1;
  parts->hour = (int32_t)(rest / 3600);
  parts->minute = (int32_t)(rest / 60 % 60);
  parts->second = (int32_t)(rest % 60);
  parts->weekday = Weekday(days);
}

static int64_t WallSeconds(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second) {
  return DayOf(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// Wall seconds L (read as UTC) to the instant, first instant of an ambiguous
// time, gap times moved forward by the gap.
static int64_t LocalToInstant(int64_t L) {
  int64_t a = OffsetAt(L - 86400);
  int64_t b = OffsetAt(L + 86400);
  if (a == b) return L - a;
  int64_t m = a > b ? a : b;
  int64_t s = a > b ? b : a;
  if (OffsetAt(L - m) == m) return L - m;
  if (OffsetAt(L - s) == s) return L - s;
  return L - a;
}

uint64_t DeviceCalendarRRule_UtcInstant(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                        int64_t second) {
  return (uint64_t)(WallSeconds(year, month, day, hour, minute, second) * 1000);
}

uint64_t DeviceCalendarRRule_LocalInstant(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                          int64_t second) {
  return (uint64_t)(LocalToInstant(WallSeconds(year, month, day, hour, minute, second)) * 1000);
}

uint64_t DeviceCalendarRRule_ZonedInstant(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                          int64_t second) {
  int64_t L = WallSeconds(year, month, day, hour, minute, second);
  int64_t o = OffsetAt(L);
  int64_t c = L - o;
  int64_t oc = OffsetAt(c);
  if (oc != o) c = L - oc;
  return (uint64_t)(c * 1000);
}

// ---- parsing ---------------------------------------------------------------

static int IsDigit(char c) { return c >= '0' && c <= '9'; }

// An optional sign and digits up to the first non-digit; at least 1; clamped.
static int ParseCountLike(const char* v, int n, uint64_t max, uint64_t* out) {
  int i = 0;
  int negative = 0;
  if (i < n && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  if (i >= n || !IsDigit(v[i])) return -1;
  uint64_t value = 0;
  while (i < n && IsDigit(v[i])) {
    if (value <= max) value = value * 10 + (uint64_t)(v[i] - '0');
    i++;
  }
  if (negative || value < 1) return -1;
  *out = value > max ? max : value;
  return 0;
}

// A signed member of one to three digits within 1..max.
static int ParseMember(const char* v, int n, int allowMinus, int max, int* out) {
  int i = 0;
  int sign = 1;
  if (i < n && (v[i] == '+' || v[i] == '-')) {
    if (v[i] == '-') {
      if (!allowMinus) return -1;
      sign = -1;
    }
    i++;
  }
  int digits = n - i;
  if (digits < 1 || digits > 3) return -1;
  int value = 0;
  for (; i < n; i++) {
    if (!IsDigit(v[i])) return -1;
    value = value * 10 + (v[i] - '0');
  }
  if (value < 1 || value > max) return -1;
  *out = sign * value;
  return 0;
}

static int WeekdayIndex(const char* v, int n) {
  for (int d = 0; d < 7; d++)
    if (DeviceCalendarIcs_UpperEquals(v, n, g_DeviceCalendarRRule_Days[d])) return d;
  return -1;
}

typedef int (*MemberFn)(DeviceCalendarRRule* rule, const char* v, int n);

static int EachMember(DeviceCalendarRRule* rule, const char* v, int n, MemberFn fn) {
  int from = 0;
  for (int i = 0; i <= n; i++) {
    if (i < n && v[i] != ',') continue;
    const char* m = v + from;
    int mn = i - from;
    DeviceCalendarIcs_Trim(&m, &mn);
    if (fn(rule, m, mn) != 0) return -1;
    from = i + 1;
  }
  return 0;
}

static int MonthDayMember(DeviceCalendarRRule* rule, const char* v, int n) {
  int d = 0;
  if (ParseMember(v, n, 1, 31, &d) != 0) return -1;
  if (d > 0) {
    rule->monthDays |= 1u << d;
  } else {
    rule->monthDaysFromEnd |= 1u << -d;
  }
  return 0;
}

static int MonthMember(DeviceCalendarRRule* rule, const char* v, int n) {
  int m = 0;
  if (ParseMember(v, n, 0, 12, &m) != 0) return -1;
  if (rule->monthCounts[m - 1] < DEVICECALENDAR_RRULE_MAX_MEMBERS) rule->monthCounts[m - 1]++;
  return 0;
}

static int PositionMember(DeviceCalendarRRule* rule, const char* v, int n) {
  int p = 0;
  if (ParseMember(v, n, 1, 366, &p) != 0) return -1;
  uint8_t* set = p > 0 ? rule->positions : rule->positionsFromEnd;
  if (p < 0) p = -p;
  set[p / 8] |= (uint8_t)(1u << (p % 8));
  return 0;
}

static int DayMember(DeviceCalendarRRule* rule, const char* v, int n) {
  if (n < 2) return -1;
  int wd = WeekdayIndex(v + n - 2, 2);
  if (wd < 0) return -1;
  int ordinal = 0;
  int k = n - 2;
  if (k > 0) {
    int i = 0;
    int sign = 1;
    if (v[i] == '+' || v[i] == '-') sign = v[i++] == '-' ? -1 : 1;
    if (i >= k) return -1;
    int value = 0;
    for (; i < k; i++) {
      if (!IsDigit(v[i])) return -1;
      if (value < 6) value = value * 10 + (v[i] - '0');
    }
    if (value > 6) value = 6;
    ordinal = sign * value;
  }
  if (rule->weekdayCounts[wd] < DEVICECALENDAR_RRULE_MAX_MEMBERS) rule->weekdayCounts[wd]++;
  rule->weekdayOrdinals[wd] |= (uint16_t)(1u << (6 + ordinal));
  rule->weekdayEntries++;
  return 0;
}

static int ParseParts(DeviceCalendarRRule* rule, const char* text, int length, int* hasCount) {
  int from = 0;
  for (int i = 0; i <= length; i++) {
    if (i < length && text[i] != ';') continue;
    const char* part = text + from;
    int pn = i - from;
    from = i + 1;
    int eq = -1;
    for (int j = 0; j < pn; j++)
      if (part[j] == '=') {
        eq = j;
        break;
      }
    if (eq < 0) continue;
    const char* name = part;
    int nn = eq;
    const char* v = part + eq + 1;
    int vn = pn - eq - 1;
    DeviceCalendarIcs_Trim(&name, &nn);
    DeviceCalendarIcs_Trim(&v, &vn);
    if (DeviceCalendarIcs_UpperEquals(name, nn, "FREQ")) {
      static const char* const kFreq[] = {"DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
      rule->frequency = 0;
      for (int f = 0; f < 4; f++)
        if (DeviceCalendarIcs_UpperEquals(v, vn, kFreq[f])) rule->frequency = f + 1;
    } else if (DeviceCalendarIcs_UpperEquals(name, nn, "WKST")) {
      int wd = WeekdayIndex(v, vn);
      if (wd < 0) return -1;
      rule->weekStart = (uint8_t)wd;
    } else if (DeviceCalendarIcs_UpperEquals(name, nn, "INTERVAL")) {
      if (ParseCountLike(v, vn, DEVICECALENDAR_RRULE_MAX_INTERVAL, &rule->interval) != 0) return -1;
    } else if (DeviceCalendarIcs_UpperEquals(name, nn, "COUNT")) {
      if (ParseCountLike(v, vn, DEVICECALENDAR_RRULE_MAX_COUNT, &rule->count) != 0) return -1;
      *hasCount = 1;
    } else if (DeviceCalendarIcs_UpperEquals(name, nn, "UNTIL")) {
      if (DeviceCalendarIcs_ParseStamp(v, vn, 0, NULL, 0, NULL, &rule->until, NULL) != 0) return -1;
      rule->hasUntil = 1;
    } else if (DeviceCalendarIcs_UpperEquals(name, nn, "BYMONTHDAY")) {
      rule->monthDays = rule->monthDaysFromEnd = 0;
      rule->hasMonthDays = 1;
      if (EachMember(rule, v, vn, MonthDayMember) != 0) return -1;
    } else if (DeviceCalendarIcs_UpperEquals(name, nn, "BYMONTH")) {
      memset(rule->monthCounts, 0, sizeof(rule->monthCounts));
      rule->hasMonths = 1;
      if (EachMember(rule, v, vn, MonthMember) != 0) return -1;
    } else if (DeviceCalendarIcs_UpperEquals(name, nn, "BYSETPOS")) {
      memset(rule->positions, 0, sizeof(rule->positions));
      memset(rule->positionsFromEnd, 0, sizeof(rule->positionsFromEnd));
      rule->hasPositions = 1;
      if (EachMember(rule, v, vn, PositionMember) != 0) return -1;
    } else if (DeviceCalendarIcs_UpperEquals(name, nn, "BYDAY")) {
      if (EachMember(rule, v, vn, DayMember) != 0) return -1;
    } else {
      return -1;  // BYHOUR, BYWEEKNO, ... are outside the subset
    }
  }
  return 0;
}

int DeviceCalendarRRule_Parse(DeviceCalendarRRule* rule, const char* text, int length) {
  if (rule == NULL) return -2;
  memset(rule, 0, sizeof(*rule));
  if (text == NULL || length <= 0) return -1;
  DeviceCalendarIcs_Trim(&text, &length);
  if (length <= 0) return -1;
  rule->interval = 1;
  rule->weekStart = 1;
  int hasCount = 0;
  int r = ParseParts(rule, text, length, &hasCount);
  if (r != 0 || rule->frequency == 0 || (hasCount && rule->hasUntil)) {
    memset(rule, 0, sizeof(*rule));
    return -1;
  }
  return 0;
}

// ---- walking ---------------------------------------------------------------

uint32_t DeviceCalendarRRule_MonthDays(const DeviceCalendarRRule* rule, int64_t year, int32_t month, int32_t startDay) {
  int32_t L = MonthLength(year, month);
  uint32_t M = 0;
  if (rule->hasMonthDays) {
    for (int d = 1; d <= 31; d++) {
      if (d <= L && (rule->monthDays & (1u << d))) M |= 1u << d;
      if (rule->monthDaysFromEnd & (1u << d)) {
        int x = L - d + 1;
        if (x < 1) x = 1;
        M |= 1u << x;
      }
    }
  }
  if (rule->weekdayEntries == 0) {
    if (rule->hasMonthDays) return M;
    return startDay <= L ? (1u << startDay) : 0;
  }
  int firstWeekday = Weekday(DayOf(year, month, 1));
  uint32_t B = 0;
  for (int wd = 0; wd < 7; wd++) {
    uint16_t ord = rule->weekdayOrdinals[wd];
    if (ord == 0) continue;
    int first = ((wd - firstWeekday + 7) % 7) + 1;
    int days[5];
    int n = 0;
    for (int d = first; d <= L; d += 7) days[n++] = d;
    if (ord & (1u << 6))
      for (int i = 0; i < n; i++) B |= 1u << days[i];
    for (int k = 1; k <= 5; k++) {
      if ((ord & (1u << (6 + k))) && k <= n) B |= 1u << days[k - 1];
      if ((ord & (1u << (6 - k))) && k <= n) B |= 1u << days[n - k];
    }
  }
  return rule->hasMonthDays ? (B & M) : B;
}

typedef struct Candidate {
  uint64_t instant;
  uint32_t weight;
  uint8_t selected;
} Candidate;

typedef struct Walk {
  const DeviceCalendarRRule* rule;
  uint64_t dtstart;
  int64_t offset0;  // DTSTART's UTC offset in seconds, for approximated instants
  int64_t near[3][2];  // day ranges where instants are converted exactly
  int32_t hour, minute, second;
  uint64_t emitted;
  uint64_t last;
  int hasLast;
  DeviceCalendarRRule_InstantFn callback;
  void* context;
  Candidate* candidates;
  int count;
} Walk;

static int PassesLimits(const DeviceCalendarRRule* rule, int64_t year, int32_t month, int32_t day) {
  if (rule->hasMonths && rule->monthCounts[month] == 0) return 0;
  if (rule->hasMonthDays) {
    int32_t L = MonthLength(year, month);
    int fromEnd = L - day + 1;
    if (!(rule->monthDays & (1u << day)) && !(fromEnd >= 1 && fromEnd <= 31 && (rule->monthDaysFromEnd & (1u << fromEnd))))
      return 0;
  }
  return 1;
}

static void Add(Walk* w, uint64_t instant, uint32_t weight) {
  if (w->count >= DEVICECALENDAR_RRULE_CANDIDATES) return;
  Candidate* c = &w->candidates[w->count++];
  c->instant = instant;
  c->weight = weight;
  c->selected = 0;
}

static uint64_t* s_Budget = NULL;

void DeviceCalendarRRule_SetBudget(uint64_t* remaining) { s_Budget = remaining; }

static int IsNear(const Walk* w, int64_t day) {
  for (int i = 0; i < 3; i++)
    if (day >= w->near[i][0] && day <= w->near[i][1]) return 1;
  return 0;
}

// Far from every edge only the day order matters, so the three local-time
// conversions of an exact instant are saved there.
static uint64_t WallAt(const Walk* w, int64_t dayNumber, int64_t seconds) {
  int64_t L = dayNumber * 86400 + seconds;
  if (!IsNear(w, dayNumber)) return (uint64_t)((L - w->offset0) * 1000);
  return (uint64_t)(LocalToInstant(L) * 1000);
}

static uint64_t AtDay(const Walk* w, int64_t dayNumber) {
  return WallAt(w, dayNumber, w->hour * 3600 + w->minute * 60 + w->second);
}

static uint64_t Midnight(const Walk* w, int64_t dayNumber) { return WallAt(w, dayNumber, 0); }

// 1 when the walk ends.
static int Emit(Walk* w, uint64_t instant) {
  if (instant < w->dtstart) return 0;
  if (w->hasLast && instant <= w->last) return 0;
  if (w->rule->hasUntil && instant > w->rule->until) return 1;
  if (w->rule->count != 0 && w->emitted >= w->rule->count) return 1;
  w->last = instant;
  w->hasLast = 1;
  w->emitted++;
  return w->callback(w->context, instant) != 0 ? 1 : 0;
}

static int BitSet(const uint8_t* set, int p) { return (set[p / 8] >> (p % 8)) & 1; }

static void SortAndMerge(Walk* w) {
  Candidate* c = w->candidates;
  // Insertion sort: stable, and the generators give nearly sorted input.
  for (int i = 1; i < w->count; i++) {
    Candidate x = c[i];
    int j = i - 1;
    while (j >= 0 && c[j].instant > x.instant) {
      c[j + 1] = c[j];
      j--;
    }
    c[j + 1] = x;
  }
  int out = 0;
  for (int i = 0; i < w->count; i++) {
    if (out > 0 && c[out - 1].instant == c[i].instant) {
      c[out - 1].weight += c[i].weight;
    } else {
      c[out++] = c[i];
    }
  }
  w->count = out;
}

static void SelectPositions(Walk* w) {
  const DeviceCalendarRRule* rule = w->rule;
  if (!rule->hasPositions) {
    for (int i = 0; i < w->count; i++) w->candidates[i].selected = 1;
    return;
  }
  uint32_t prefix[DEVICECALENDAR_RRULE_CANDIDATES + 1];
  prefix[0] = 0;
  for (int i = 0; i < w->count; i++) prefix[i + 1] = prefix[i] + w->candidates[i].weight;
  uint32_t total = prefix[w->count];
  for (int p = 1; p <= 366; p++) {
    uint32_t at[2];
    int n = 0;
    if (BitSet(rule->positions, p) && (uint32_t)p <= total) at[n++] = (uint32_t)p - 1;
    if (BitSet(rule->positionsFromEnd, p) && (uint32_t)p <= total) at[n++] = total - (uint32_t)p;
    for (int k = 0; k < n; k++) {
      // The candidate i with prefix[i] <= position < prefix[i + 1].
      int lo = 0, hi = w->count - 1;
      while (lo < hi) {
        int mid = (lo + hi + 1) / 2;
        if (prefix[mid] <= at[k]) {
          lo = mid;
        } else {
          hi = mid - 1;
        }
      }
      w->candidates[lo].selected = 1;
    }
  }
}

// Candidates of period k; 1 when a candidate lies past year 9999 (the walk ends).
static int Generate(Walk* w, const DeviceCalendarLocalParts* s0, int64_t day0, int64_t week0, int64_t step,
                    uint64_t* periodStart) {
  const DeviceCalendarRRule* rule = w->rule;
  w->count = 0;
  switch (rule->frequency) {
    case DeviceCalendarRRule_Daily: {
      int64_t day = day0 + step;
      int64_t y;
      int32_t m, d;
      DeviceCalendarRRule_CivilFromDays(day, &y, &m, &d);
      if (y > 9999) return 1;
      *periodStart = AtDay(w, day);
      if ((rule->weekdayEntries == 0 || rule->weekdayCounts[Weekday(day)] != 0) && PassesLimits(rule, y, m - 1, d))
        Add(w, *periodStart, 1);
      return 0;
    }
    case DeviceCalendarRRule_Weekly: {
      int64_t week = week0 + 7 * step;
      int64_t wy;
      int32_t wm, wdd;
      DeviceCalendarRRule_CivilFromDays(week, &wy, &wm, &wdd);
      if (wy > 9999) return 1;
      *periodStart = Midnight(w, week);
      for (int wd = 0; wd < 7; wd++) {
        uint32_t weight;
        if (rule->weekdayEntries == 0) {
          if (wd != s0->weekday) continue;
          weight = 1;
        } else {
          if (rule->weekdayCounts[wd] == 0) continue;
          weight = rule->weekdayCounts[wd];
        }
        int64_t day = week + ((wd - rule->weekStart + 7) % 7);
        int64_t y;
        int32_t m, d;
        DeviceCalendarRRule_CivilFromDays(day, &y, &m, &d);
        if (y > 9999) return 1;
        if (PassesLimits(rule, y, m - 1, d)) Add(w, AtDay(w, day), weight);
      }
      return 0;
    }
    case DeviceCalendarRRule_Monthly: {
      int64_t index = (int64_t)s0->month + step;
      int64_t year = s0->year + FloorDiv(index, 12);
      int32_t month = (int32_t)FloorMod(index, 12);
      if (year > 9999) return 1;
      int64_t first = DayOf(year, month, 1);
      *periodStart = Midnight(w, first);
      if (rule->hasMonths && rule->monthCounts[month] == 0) return 0;
      uint32_t days = DeviceCalendarRRule_MonthDays(rule, year, month, s0->day);
      for (int d = 1; d <= 31; d++)
        if (days & (1u << d)) Add(w, AtDay(w, first + d - 1), 1);
      return 0;
    }
    case DeviceCalendarRRule_Yearly: {
      int64_t year = s0->year + step;
      if (year > 9999) return 1;
      *periodStart = Midnight(w, DayOf(year, 0, 1));
      for (int32_t month = 0; month < 12; month++) {
        uint32_t weight;
        if (rule->hasMonths) {
          weight = rule->monthCounts[month];
        } else if (rule->hasMonthDays) {
          weight = 1;
        } else {
          weight = month == s0->month ? 1 : 0;
        }
        if (weight == 0) continue;
        int64_t first = DayOf(year, month, 1);
        uint32_t days = DeviceCalendarRRule_MonthDays(rule, year, month, s0->day);
        for (int d = 1; d <= 31; d++)
          if (days & (1u << d)) Add(w, AtDay(w, first + d - 1), weight);
      }
      return 0;
    }
    default:
      return 1;
  }
}

static int64_t LocalDay(uint64_t ms) {
  DeviceCalendarLocalParts p;
  DeviceCalendarRRule_LocalParts(ms, &p);
  return DayOf(p.year, p.month, p.day);
}

int DeviceCalendarRRule_Walk(const DeviceCalendarRRule* rule, uint64_t dtstart, uint64_t windowEnd,
                             DeviceCalendarRRule_InstantFn callback, void* context) {
  return DeviceCalendarRRule_WalkWindow(rule, dtstart, 0, windowEnd, callback, context);
}

int DeviceCalendarRRule_WalkWindow(const DeviceCalendarRRule* rule, uint64_t dtstart, uint64_t windowStart,
                                   uint64_t windowEnd, DeviceCalendarRRule_InstantFn callback, void* context) {
  if (callback == NULL) return -2;
  if (rule == NULL || rule->frequency == 0) {
    callback(context, dtstart);
    return 0;
  }
  Walk w;
  memset(&w, 0, sizeof(w));
  w.rule = rule;
  w.dtstart = dtstart;
  w.callback = callback;
  w.context = context;
  DeviceCalendarLocalParts s0;
  DeviceCalendarRRule_LocalParts(dtstart, &s0);
  w.hour = s0.hour;
  w.minute = s0.minute;
  w.second = s0.second;
  w.offset0 = OffsetAt(FloorDiv((int64_t)dtstart, 1000));
  int64_t startDay = DayOf(s0.year, s0.month, s0.day);
  int64_t untilDay = rule->hasUntil ? LocalDay(rule->until) : startDay;
  uint64_t from = windowStart < dtstart ? dtstart : windowStart;
  w.near[0][0] = startDay - 2, w.near[0][1] = startDay + 2;
  w.near[1][0] = untilDay - 2, w.near[1][1] = untilDay + 2;
  w.near[2][0] = LocalDay(from < DEVICECALENDAR_TIME_END ? from : DEVICECALENDAR_TIME_END) - 2;
  w.near[2][1] = LocalDay(windowEnd < DEVICECALENDAR_TIME_END ? windowEnd : DEVICECALENDAR_TIME_END) + 2;
  if (Emit(&w, dtstart)) return 0;
  w.candidates = (Candidate*)wAlloc(sizeof(Candidate) * DEVICECALENDAR_RRULE_CANDIDATES);
  if (w.candidates == NULL) return -3;
  int64_t day0 = DayOf(s0.year, s0.month, s0.day);
  int64_t week0 = day0 - ((s0.weekday - rule->weekStart + 7) % 7);
  for (uint64_t k = 0; k < DEVICECALENDAR_RRULE_MAX_PERIODS; k++) {
    int64_t step = (int64_t)(k * rule->interval);
    uint64_t periodStart = 0;
    if (Generate(&w, &s0, day0, week0, step, &periodStart)) break;
    if (s_Budget != NULL) {
      uint64_t cost = 1 + (uint64_t)w.count;
      if (*s_Budget < cost) {
        *s_Budget = 0;
        wFree(w.candidates);
        return -4;
      }
      *s_Budget -= cost;
    }
    SortAndMerge(&w);
    SelectPositions(&w);
    int ended = 0;
    for (int i = 0; i < w.count && !ended; i++)
      if (w.candidates[i].selected) ended = Emit(&w, w.candidates[i].instant);
    if (ended) break;
    if (rule->count != 0 && w.emitted >= rule->count) break;
    if (rule->hasUntil && rule->until < periodStart) break;
    if (windowEnd < periodStart) break;
  }
  wFree(w.candidates);
  return 0;
}

// ---- expansion -------------------------------------------------------------

typedef struct Expansion {
  const DeviceCalendarIcsEvent* event;
  const DeviceCalendarIcsEvent* const* overrides;
  int overrideCount;
  uint64_t windowStart;
  uint64_t windowEnd;
  DeviceCalendarRRule_OccurrenceFn consumer;
  void* context;
  uint32_t slots;
  int stopped;
} Expansion;

static int Overrides(const DeviceCalendarIcsEvent* event, const DeviceCalendarIcsEvent* o) {
  return o != NULL && o->isOverride && strcmp(o->uid, event->uid) == 0;
}

static int IsExdate(const DeviceCalendarIcsEvent* event, uint64_t instant) {
  int lo = 0, hi = event->exdateCount - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    if (event->exdates[mid] == instant) return 1;
    if (event->exdates[mid] < instant) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return 0;
}

static int Deliver(Expansion* x, const DeviceCalendarOccurrence* o) {
  if ((int64_t)o->start < 0 || (int64_t)o->end < 0) return 0;
  if (o->recurring && (int64_t)o->recurrenceId < 0) return 0;
  if (x->consumer(x->context, o) != 0) {
    x->stopped = 1;
    return 1;
  }
  return 0;
}

static int OnSlot(void* context, uint64_t i) {
  Expansion* x = (Expansion*)context;
  if (i >= x->windowEnd) return 1;
  if (i < x->windowStart) return 0;
  if (++x->slots > DEVICECALENDAR_RRULE_MAX_SLOTS) return 1;
  const DeviceCalendarIcsEvent* e = x->event;
  if (IsExdate(e, i)) return 0;
  for (int k = 0; k < x->overrideCount; k++)
    if (Overrides(e, x->overrides[k]) && x->overrides[k]->recurrenceId == i) return 0;
  DeviceCalendarOccurrence o;
  memset(&o, 0, sizeof(o));
  o.start = i;
  o.end = i + (e->end - e->start);
  o.recurring = 1;
  o.recurrenceId = i;
  o.allDay = e->allDay;
  o.event = e;
  return Deliver(x, &o);
}

static int Overlaps(uint64_t start, uint64_t end, uint64_t windowStart, uint64_t windowEnd) {
  uint64_t last = end > start + 1 ? end : start + 1;
  return start < windowEnd && last > windowStart;
}

int DeviceCalendarRRule_Expand(const DeviceCalendarIcsEvent* event, const DeviceCalendarIcsEvent* const* overrides,
                               int overrideCount, uint64_t windowStart, uint64_t windowEnd,
                               DeviceCalendarRRule_OccurrenceFn consumer, void* context) {
  if (event == NULL || consumer == NULL || (overrides == NULL && overrideCount != 0) || overrideCount < 0) return -2;
  if (event->isOverride) return -1;
  if (windowStart > DEVICECALENDAR_TIME_END) windowStart = DEVICECALENDAR_TIME_END;
  if (windowEnd > DEVICECALENDAR_TIME_END) windowEnd = DEVICECALENDAR_TIME_END;
  if (windowStart >= windowEnd) return 0;
  Expansion x;
  memset(&x, 0, sizeof(x));
  x.event = event;
  x.overrides = overrides;
  x.overrideCount = overrideCount;
  x.windowStart = windowStart;
  x.windowEnd = windowEnd;
  x.consumer = consumer;
  x.context = context;
  if (!event->hasRule) {
    if (Overlaps(event->start, event->end, windowStart, windowEnd)) {
      DeviceCalendarOccurrence o;
      memset(&o, 0, sizeof(o));
      o.start = event->start;
      o.end = event->end;
      o.allDay = event->allDay;
      o.event = event;
      Deliver(&x, &o);
    }
    return 0;
  }
  int r = DeviceCalendarRRule_WalkWindow(event->ruleValid ? &event->rule : NULL, event->start, windowStart, windowEnd,
                                         OnSlot, &x);
  if (r != 0) return r;
  if (x.stopped) return 0;
  for (int k = 0; k < overrideCount; k++) {
    const DeviceCalendarIcsEvent* o = overrides[k];
    if (!Overrides(event, o)) continue;
    int later = 0;
    for (int j = k + 1; j < overrideCount && !later; j++)
      later = Overrides(event, overrides[j]) && overrides[j]->recurrenceId == o->recurrenceId;
    if (later || IsExdate(event, o->recurrenceId)) continue;
    if (!Overlaps(o->start, o->end, windowStart, windowEnd)) continue;
    DeviceCalendarOccurrence occ;
    memset(&occ, 0, sizeof(occ));
    occ.start = o->start;
    occ.end = o->end;
    occ.recurring = 1;
    occ.recurrenceId = o->recurrenceId;
    occ.override = 1;
    occ.allDay = o->allDay;
    occ.event = o;
    if (Deliver(&x, &occ)) break;
  }
  return 0;
}
