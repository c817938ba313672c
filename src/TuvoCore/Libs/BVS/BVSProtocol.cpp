#include "BVS/BVSProtocol.h"

#include <strings.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"
#include "sha1/sha1.h"

static const char* kTag = "BVS";

// ---- small helpers -------------------------------------------------------------

int BVSProtocol_IsUUID(const char* t) {
  if (t == NULL) return 0;
  for (int i = 0; i < 36; i++) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return 0;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return 0;
    }
  }
  return t[36] == 0;
}

int BVSProtocol_EqualsNoCase(const char* a, const char* b) {
  if (a == NULL || b == NULL) return 0;
  return strcasecmp(a, b) == 0;
}

char* BVSProtocol_StrdupBounded(const char* text, size_t max) {
  if (text == NULL) text = "";
  size_t n = strlen(text);
  if (n > max) {
    n = max;
    // Back to the first byte of the character that does not fit whole.
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
  }
  char* out = (char*)wAlloc(n + 1);
  if (out == NULL) return NULL;
  memcpy(out, text, n);
  out[n] = 0;
  return out;
}

int BVSProtocol_ControlHeat(int heat) { return heat < -3 ? 0 : heat; }

int BVSProtocol_IsSuccess(int32_t code) {
  return code == 200 || code == 201 || code == 202 || code == 204 || code == 299;
}

int BVSProtocol_CopyUUID(const json_t* value, char* out) {
  if (!json_is_string(value)) return -1;
  const char* s = json_string_value(value);
  size_t n = json_string_length(value);
  size_t a = 0;
  while (a < n && (s[a] == ' ' || s[a] == '\t')) a++;
  while (n > a && (s[n - 1] == ' ' || s[n - 1] == '\t')) n--;
  if (n - a != 36) return -2;
  char t[37];
  memcpy(t, s + a, 36);
  t[36] = 0;
  if (!BVSProtocol_IsUUID(t)) return -3;
  if (out != NULL) memcpy(out, t, 37);
  return 0;
}

int BVSProtocol_ReadEpochS(const json_t* value, uint64_t* out) {
  if (value == NULL) return -1;
  uint64_t v = 0;
  if (json_is_integer(value)) {
    json_int_t i = json_integer_value(value);
    if (i < 0) return -2;
    v = (uint64_t)i;
  } else if (json_is_string(value)) {
    size_t n = json_string_length(value);
    const char* s = json_string_value(value);
    if (n == 0 || n > 11) return -3;
    for (size_t i = 0; i < n; i++) {
      if (s[i] < '0' || s[i] > '9') return -4;
      v = v * 10 + (uint64_t)(s[i] - '0');
    }
  } else {
    return -5;
  }
  if (v > BVSPROTOCOL_MAX_EPOCH_S) return -6;
  if (out != NULL) *out = v;
  return 0;
}

// ---- request ---------------------------------------------------------------------

int BVSProtocol_Token(const char* clientKey, const char* clientId, const char* method, uint64_t timeS, char* out) {
  if (clientKey == NULL || clientId == NULL || method == NULL || out == NULL) return -1;
  size_t keyLength = strlen(clientKey);
  if (keyLength == 0 || keyLength > 256) return -2;
  char text[160];
  int n = snprintf(text, sizeof(text), "%llu%s%s", (unsigned long long)timeS, clientId, method);
  if (n < 0 || n > 148) return -3;
  uint8_t mac[SHA1_DIGEST_SIZE];
  if (TuvoCore_hmac_sha1(clientKey, keyLength, text, (size_t)n, mac, sizeof(mac)) != 0) return -3;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < SHA1_DIGEST_SIZE; i++) {
    out[2 * i] = kHex[mac[i] >> 4];
    out[2 * i + 1] = kHex[mac[i] & 15];
  }
  out[40] = 0;
  return 0;
}

json_t* BVSProtocol_BuildRequest(const char* method, const char* clientId, const char* clientKey, uint64_t timeS,
                                 json_t* payload) {
  char token[41];
  if (method == NULL || method[0] == 0 || strlen(method) >= 65 || !BVSProtocol_IsUUID(clientId) ||
      !BVSProtocol_IsUUID(clientKey) || timeS > BVSPROTOCOL_MAX_EPOCH_S ||
      BVSProtocol_Token(clientKey, clientId, method, timeS, token) != 0) {
    json_decref(payload);
    return NULL;
  }
  if (payload == NULL) payload = json_object();
  json_t* client = json_pack("{s:s,s:s,s:I,s:s}", "api", BVSPROTOCOL_API, "id", clientId, "time", (json_int_t)timeS,
                             "token", token);
  json_t* o = json_object();
  if (payload == NULL || client == NULL || o == NULL || json_object_set_new(o, "method", json_string(method)) != 0 ||
      json_object_set_new(o, "client", client) != 0) {
    if (o == NULL || json_object_get(o, "client") == NULL) json_decref(client);
    json_decref(payload);
    json_decref(o);
    return NULL;
  }
  if (json_object_set_new(o, "payload", payload) != 0) {
    json_decref(o);
    return NULL;
  }
  return o;
}

// ---- response --------------------------------------------------------------------

int BVSProtocol_ParseResponse(const char* text, int32_t* code, char** message, json_t** payload) {
  if (message != NULL) *message = NULL;
  if (payload != NULL) *payload = NULL;
  if (text == NULL || code == NULL) return -1;
  size_t n = strnlen(text, BVSPROTOCOL_MAX_RESPONSE + 1);
  if (n > BVSPROTOCOL_MAX_RESPONSE) return -2;
  json_t* root = json_loadb(text, n, 0, NULL);
  if (!json_is_object(root)) {
    json_decref(root);
    return -2;
  }
  json_t* status = json_object_get(root, "status");
  if (!json_is_object(status)) {
    json_decref(root);
    return -3;
  }
  json_t* c = json_object_get(status, "code");
  if (!json_is_integer(c) || json_integer_value(c) < 0 || json_integer_value(c) > 9999) {
    json_decref(root);
    return -4;
  }
  json_t* m = json_object_get(status, "msg");
  char* msg = NULL;
  if (message != NULL) {
    msg = BVSProtocol_StrdupBounded(json_is_string(m) ? json_string_value(m) : "", BVSPROTOCOL_MAX_MESSAGE);
    if (msg == NULL) {
      json_decref(root);
      return -1;
    }
  }
  json_t* p = json_object_get(root, "payload");
  *code = (int32_t)json_integer_value(c);
  if (message != NULL) *message = msg;
  if (payload != NULL && p != NULL && !json_is_null(p)) *payload = json_incref(p);
  json_decref(root);
  return 0;
}

// ---- bookings --------------------------------------------------------------------

void BVSProtocol_Booking_Dispose(BVSBooking* b) {
  if (b == NULL) return;
  wFree(b->title);
  wFree(b->signature);
  b->title = NULL;
  b->signature = NULL;
}

void BVSProtocol_BookingList_Dispose(BVSBookingList* list) {
  if (list == NULL) return;
  for (uint32_t i = 0; i < list->count; i++) BVSProtocol_Booking_Dispose(&list->items[i]);
  wFree(list->items);
  list->items = NULL;
  list->count = 0;
}

// Place after the last booking whose start is not later (equal starts keep their order).
static uint32_t PlaceOf(const BVSBookingList* l, uint64_t start) {
  uint32_t lo = 0, hi = l->count;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (l->items[mid].start <= start)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

static int HasId(const BVSBookingList* l, const char* id) {
  for (uint32_t i = 0; i < l->count; i++)
    if (strcasecmp(l->items[i].id, id) == 0) return 1;
  return 0;
}

static int32_t ResponseHeat(const json_t* v, int position) {
  if (json_is_integer(v)) {
    json_int_t h = json_integer_value(v);
    if (h < -1000 || h > 1000) {
      int32_t c = h < 0 ? -1000 : 1000;
      NLOG(NLOG_WRN, kTag, "booking #%d: heat out of range, clamped to %d", position, c);
      return c;
    }
    return (int32_t)h;
  }
  if (json_is_real(v)) {
    double d = json_real_value(v);
    if (std::isnan(d)) {
      NLOG(NLOG_WRN, kTag, "booking #%d: heat is not a number, using 0", position);
      return 0;
    }
    d += d < 0 ? -0.5 : 0.5;
    if (d < -1000.0 || d > 1000.0) {
      int32_t c = d < 0 ? -1000 : 1000;
      NLOG(NLOG_WRN, kTag, "booking #%d: heat out of range, clamped to %d", position, c);
      return c;
    }
    return (int32_t)d;  // toward zero
  }
  NLOG(NLOG_WRN, kTag, "booking #%d: heat missing or not a number, using 0", position);
  return 0;
}

// Inserts a checked booking at its place, dropping the latest when full: 0
// placed, 1 dropped, -3 no memory.
static int Insert(BVSBookingList* l, uint32_t capacity, BVSBooking* b, uint32_t* dropped) {
  uint32_t place = PlaceOf(l, b->start);
  if (l->count >= capacity) {
    if (place >= l->count) {
      (*dropped)++;
      BVSProtocol_Booking_Dispose(b);
      return 1;
    }
    BVSProtocol_Booking_Dispose(&l->items[l->count - 1]);
    l->count--;
    (*dropped)++;
  }
  memmove(&l->items[place + 1], &l->items[place], sizeof(BVSBooking) * (l->count - place));
  l->items[place] = *b;
  l->count++;
  return 0;
}

// Title and signature of an entry (a missing or non-string one is empty): 0 or -1 out of memory.
static int TakeTexts(const json_t* e, BVSBooking* b) {
  json_t* title = json_object_get(e, "title");
  json_t* sig = json_object_get(e, "signature");
  b->title = BVSProtocol_StrdupBounded(json_is_string(title) ? json_string_value(title) : "", BVSPROTOCOL_MAX_TITLE);
  b->signature = BVSProtocol_StrdupBounded(json_is_string(sig) ? json_string_value(sig) : "", BVSPROTOCOL_MAX_SIGNATURE);
  return b->title != NULL && b->signature != NULL ? 0 : -1;
}

static const char* MatchResource(const char* resource, const char* const* resources, uint32_t count) {
  for (uint32_t i = 0; i < count; i++)
    if (resources[i] != NULL && BVSProtocol_IsUUID(resources[i]) && strcasecmp(resources[i], resource) == 0)
      return resources[i];
  return NULL;
}

int BVSProtocol_ParseBookings(const json_t* payload, const char* const* resources, uint32_t count,
                              BVSBookingList* out) {
  if (out == NULL) return -1;
  out->items = NULL;
  out->count = 0;
  if (resources == NULL && count > 0) return -1;
  if (payload == NULL || json_is_null(payload)) return 0;
  if (!json_is_object(payload)) return -2;
  json_t* list = json_object_get(payload, "list");
  if (list == NULL || json_is_null(list)) return 0;
  if (!json_is_array(list)) return -2;
  size_t n = json_array_size(list);
  if (n == 0) return 0;
  uint32_t capacity = n < BVSPROTOCOL_MAX_BOOKINGS ? (uint32_t)n : BVSPROTOCOL_MAX_BOOKINGS;
  BVSBookingList l = {(BVSBooking*)wCalloc(capacity, sizeof(BVSBooking)), 0};
  if (l.items == NULL) return -3;
  uint32_t dropped = 0;
  for (size_t i = 0; i < n; i++) {
    json_t* e = json_array_get(list, i);
    if (!json_is_object(e)) continue;
    BVSBooking b;
    memset(&b, 0, sizeof(b));
    char resource[37];
    uint64_t s = 0, t = 0;
    if (BVSProtocol_CopyUUID(json_object_get(e, "id"), b.id) != 0 ||
        BVSProtocol_CopyUUID(json_object_get(e, "resource"), resource) != 0)
      continue;
    const char* matched = MatchResource(resource, resources, count);
    if (matched == NULL) continue;
    if (BVSProtocol_ReadEpochS(json_object_get(e, "start"), &s) != 0 ||
        BVSProtocol_ReadEpochS(json_object_get(e, "end"), &t) != 0 || s >= t)
      continue;
    if (HasId(&l, b.id)) continue;
    memcpy(b.resource, matched, 37);
    b.start = s * 1000;
    b.end = t * 1000;
    if (l.count >= capacity && PlaceOf(&l, b.start) >= l.count) {
      dropped++;
      continue;
    }
    uint64_t created = 0;
    if (BVSProtocol_ReadEpochS(json_object_get(e, "created"), &created) == 0) b.created = created * 1000;
    b.heat = ResponseHeat(json_object_get(e, "heat"), (int)i);
    if (b.heat < -3) NLOG(NLOG_WRN, kTag, "booking %s: unknown heat code %d, controlled as 0", b.id, b.heat);
    if (TakeTexts(e, &b) != 0) {
      BVSProtocol_Booking_Dispose(&b);
      BVSProtocol_BookingList_Dispose(&l);
      return -3;
    }
    Insert(&l, capacity, &b, &dropped);
  }
  if (dropped > 0)
    NLOG(NLOG_WRN, kTag, "booking cap %u reached: %u bookings with the latest starts dropped", BVSPROTOCOL_MAX_BOOKINGS,
         dropped);
  if (l.count == 0) {
    wFree(l.items);
    l.items = NULL;
  }
  *out = l;
  return 0;
}

// ---- fetchFrom -------------------------------------------------------------------

enum { AnchorNow, AnchorDay, AnchorWeek, AnchorMonth };

// 0 and the parts, or -1 when the text does not follow the grammar.
static int ParseExpression(const char* text, int* anchor, int* sign, uint64_t* amount, char* unit) {
  if (text == NULL) return -1;
  size_t n = strnlen(text, BVSPROTOCOL_MAX_FETCHFROM + 1);
  if (n == 0 || n > BVSPROTOCOL_MAX_FETCHFROM) return -1;
  static const char* const kAnchors[] = {"now", "day", "week", "month"};
  size_t at = 0;
  *anchor = -1;
  for (int i = 0; i < 4; i++) {
    size_t k = strlen(kAnchors[i]);
    if (strncmp(text, kAnchors[i], k) == 0) {
      *anchor = i;
      at = k;
      break;
    }
  }
  if (*anchor < 0) return -1;
  *sign = 0;
  *amount = 0;
  *unit = 0;
  if (at == n) return 0;
  if (text[at] != '+' && text[at] != '-') return -1;
  *sign = text[at] == '+' ? 1 : -1;
  at++;
  size_t digits = 0;
  while (at < n && text[at] >= '0' && text[at] <= '9') {
    *amount = *amount * 10 + (uint64_t)(text[at] - '0');
    at++;
    digits++;
  }
  if (digits < 1 || digits > 5 || at + 1 != n) return -1;
  char u = text[at];
  if (u != 'd' && u != 'h' && u != 'm' && u != 'w') return -1;
  *unit = u;
  return 0;
}

int BVSProtocol_ParseFetchFrom(const char* expression, uint64_t instant, uint64_t* start) {
  if (start == NULL) return -2;
  *start = instant;
  int anchor = 0, sign = 0;
  uint64_t amount = 0;
  char unit = 0;
  int result = 0;
  if (ParseExpression(expression, &anchor, &sign, &amount, &unit) != 0) {
    NLOG(NLOG_WRN, kTag, "fetchFrom \"%.32s\" is invalid, using \"day\"", expression != NULL ? expression : "(null)");
    anchor = AnchorDay;
    sign = 0;
    amount = 0;
    unit = 0;
    result = -1;
  }
  int64_t days = 0;
  uint64_t offsetMs = 0;
  if (sign != 0) {
    if (anchor != AnchorNow && (unit == 'd' || unit == 'w')) {
      days = (int64_t)amount * (unit == 'w' ? 7 : 1) * sign;
    } else {
      uint64_t scale = unit == 'd' ? 86400000ull : unit == 'h' ? 3600000ull : unit == 'm' ? 60000ull : 604800000ull;
      offsetMs = amount * scale;
    }
  }
  uint64_t base = instant;
  if (anchor != AnchorNow) {
    time_t t = (time_t)(instant / 1000);
    struct tm tm;
    if (localtime_r(&t, &tm) == NULL) {
      NLOG(NLOG_WRN, kTag, "fetchFrom: local time unavailable, window starts now");
      *start = instant;
      return -3;
    }
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    if (anchor == AnchorWeek) tm.tm_mday -= (tm.tm_wday + 6) % 7;
    if (anchor == AnchorMonth) tm.tm_mday = 1;
    tm.tm_mday += (int)days;
    tm.tm_isdst = -1;
    time_t m = mktime(&tm);
    if (m == (time_t)-1) {
      NLOG(NLOG_WRN, kTag, "fetchFrom: local time unavailable, window starts now");
      *start = instant;
      return -3;
    }
    base = m < 0 ? 0 : (uint64_t)m * 1000;
  }
  if (sign < 0 && offsetMs > 0) {
    base = base > offsetMs ? base - offsetMs : 0;
  } else if (sign > 0 && offsetMs > 0) {
    base = base > UINT64_MAX - offsetMs ? UINT64_MAX : base + offsetMs;
  }
  *start = base > instant ? instant : base;
  return result;
}

// ---- legacy folders ----------------------------------------------------------------

static int ReadMs(const json_t* v, uint64_t* out) {
  if (!json_is_integer(v) || json_integer_value(v) < 0) return -1;
  uint64_t x = (uint64_t)json_integer_value(v);
  if (x > BVSPROTOCOL_MAX_EPOCH_S * 1000) return -1;
  *out = x;
  return 0;
}

// The file as an object of version 1: 0; -1 missing; -2 unreadable or not version 1 (logged).
static int LoadFile(const char* id, const char* name, json_t** out) {
  *out = NULL;
  char path[72];
  int n = snprintf(path, sizeof(path), "%s/%s/%s", BVSSCHEDULE_ROOT, id, name);
  if (n < 0 || (size_t)n >= sizeof(path)) return -1;
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  json_t* root = S_ISREG(st.st_mode) ? json_load_file(path, 0, NULL) : NULL;
  json_t* version = json_object_get(root, "version");
  if (!json_is_object(root) || !json_is_integer(version) || json_integer_value(version) != 1) {
    NLOG(NLOG_WRN, kTag, "%s: not a version %d file, ignored", path, 1);
    json_decref(root);
    return -2;
  }
  *out = root;
  return 0;
}

static int LoadSettings(BVSLegacySchedule* s) {
  json_t* root = NULL;
  int r = LoadFile(s->id, "schedule.json", &root);
  if (r != 0) return r;
  int ok = 1;
  const char* id = json_string_value(json_object_get(root, "id"));
  if (id == NULL || strcmp(id, s->id) != 0) ok = 0;
  const char* customer = json_string_value(json_object_get(root, "customer"));
  // The customer is either empty or a uuid; a missing one is a bad file.
  if (!ok || customer == NULL) {
    ok = 0;
  } else if (customer[0] == 0) {
    s->customer[0] = 0;
  } else if (BVSProtocol_IsUUID(customer)) {
    memcpy(s->customer, customer, 37);
  } else {
    ok = 0;
  }
  json_t* resources = json_object_get(root, "resources");
  if (!json_is_array(resources) || json_array_size(resources) > BVSSCHEDULE_RESOURCES) ok = 0;
  size_t i;
  json_t* v;
  if (ok) {
    json_array_foreach(resources, i, v) {
      const char* t = json_string_value(v);
      if (!BVSProtocol_IsUUID(t)) {
        ok = 0;
        break;
      }
      memcpy(s->resourceIds[i], t, 37);
      s->resources[i] = s->resourceIds[i];
    }
    if (ok) s->resourceCount = (uint32_t)json_array_size(resources);
  }
  json_t* days = json_object_get(root, "daysAhead");
  if (!json_is_integer(days) || json_integer_value(days) < 1 || json_integer_value(days) > 365) ok = 0;
  if (ok) s->daysAhead = (int32_t)json_integer_value(days);
  json_decref(root);
  if (!ok) {
    s->resourceCount = 0;
    NLOG(NLOG_WRN, kTag, "%s/%s is invalid, ignored", s->id, "schedule.json");
    return -2;
  }
  return 0;
}

static void LoadBookings(BVSLegacySchedule* s) {
  json_t* root = NULL;
  if (LoadFile(s->id, "bookings.json", &root) != 0) return;
  json_t* list = json_object_get(root, "list");
  if (ReadMs(json_object_get(root, "synced"), &s->synced) != 0 || ReadMs(json_object_get(root, "from"), &s->from) != 0 ||
      ReadMs(json_object_get(root, "to"), &s->to) != 0 || !json_is_array(list)) {
    s->synced = s->from = s->to = 0;
    NLOG(NLOG_WRN, kTag, "%s/%s is invalid, ignored", s->id, "bookings.json");
    json_decref(root);
    return;
  }
  size_t n = json_array_size(list);
  uint32_t capacity = n < BVSPROTOCOL_MAX_BOOKINGS ? (uint32_t)n : BVSPROTOCOL_MAX_BOOKINGS;
  BVSBookingList l = {NULL, 0};
  if (capacity > 0) {
    l.items = (BVSBooking*)wCalloc(capacity, sizeof(BVSBooking));
    if (l.items == NULL) {
      json_decref(root);
      return;
    }
  }
  uint32_t invalid = 0, dropped = 0;
  for (size_t i = 0; i < n; i++) {
    json_t* e = json_array_get(list, i);
    BVSBooking b;
    memset(&b, 0, sizeof(b));
    char resource[37];
    const char* matched = NULL;
    uint64_t st = 0, en = 0;
    if (!json_is_object(e) || BVSProtocol_CopyUUID(json_object_get(e, "id"), b.id) != 0 ||
        BVSProtocol_CopyUUID(json_object_get(e, "resource"), resource) != 0 ||
        (matched = MatchResource(resource, s->resources, s->resourceCount)) == NULL ||
        ReadMs(json_object_get(e, "start"), &st) != 0 || ReadMs(json_object_get(e, "end"), &en) != 0 || st >= en ||
        HasId(&l, b.id)) {
      invalid++;
      continue;
    }
    memcpy(b.resource, matched, 37);
    b.start = st;
    b.end = en;
    if (l.count >= capacity && PlaceOf(&l, st) >= l.count) {
      dropped++;
      continue;
    }
    uint64_t created = 0;
    if (ReadMs(json_object_get(e, "created"), &created) == 0) b.created = created;
    json_t* heat = json_object_get(e, "heat");
    if (json_is_integer(heat)) {
      json_int_t h = json_integer_value(heat);
      b.heat = h < -1000 ? -1000 : h > 1000 ? 1000 : (int32_t)h;
    }
    if (TakeTexts(e, &b) != 0) {
      BVSProtocol_Booking_Dispose(&b);
      BVSProtocol_BookingList_Dispose(&l);
      json_decref(root);
      return;
    }
    Insert(&l, capacity, &b, &dropped);
  }
  json_decref(root);
  if (invalid > 0) NLOG(NLOG_WRN, kTag, "%s: %u stored bookings dropped by validation", s->id, invalid);
  if (dropped > 0)
    NLOG(NLOG_WRN, kTag, "%s: booking cap %u reached: %u stored bookings with the latest starts dropped", s->id,
         BVSPROTOCOL_MAX_BOOKINGS, dropped);
  if (l.count == 0) {
    wFree(l.items);
    l.items = NULL;
  }
  s->bookings = l;
  s->bookingsValid = 1;
}

static void LoadCustomer(BVSLegacySchedule* s) {
  json_t* root = NULL;
  if (LoadFile(s->id, "customer.json", &root) != 0) return;
  uint64_t fetched = 0;
  json_t* customer = json_object_get(root, "customer");
  json_t* resources = json_object_get(root, "resources");
  if (ReadMs(json_object_get(root, "fetched"), &fetched) != 0 || s->customer[0] == 0 ||
      !BVSProtocol_EqualsNoCase(json_string_value(json_object_get(customer, "id")), s->customer) ||
      !json_is_array(resources)) {
    NLOG(NLOG_WRN, kTag, "%s/%s is invalid or for another customer, ignored", s->id, "customer.json");
    json_decref(root);
    return;
  }
  const json_t* name = json_object_get(customer, "name");
  char* customerName = BVSProtocol_StrdupBounded(json_is_string(name) ? json_string_value(name) : "",
                                                  BVSPROTOCOL_MAX_NAME);
  if (customerName == NULL) {
    json_decref(root);
    return;
  }
  wFree(s->customerName);
  s->customerName = customerName;
  size_t taken = 0;
  for (size_t i = 0; i < json_array_size(resources) && taken < BVSSCHEDULE_RESOURCES; i++) {
    json_t* e = json_array_get(resources, i);
    json_t* rn = json_object_get(e, "name");
    const char* rid = json_string_value(json_object_get(e, "id"));
    if (!json_is_object(e) || !json_is_string(rn) || !BVSProtocol_IsUUID(rid)) continue;
    taken++;
    for (uint32_t k = 0; k < s->resourceCount; k++) {
      if (s->resourceNames[k][0] != 0 || strcasecmp(s->resources[k], rid) != 0) continue;
      char* copy = BVSProtocol_StrdupBounded(json_string_value(rn), BVSPROTOCOL_MAX_NAME);
      if (copy == NULL) continue;
      wFree(s->resourceNames[k]);
      s->resourceNames[k] = copy;
    }
  }
  s->fetched = fetched;
  json_decref(root);
}

void BVSSchedule_Dispose(BVSLegacySchedule* s) {
  if (s == NULL) return;
  BVSProtocol_BookingList_Dispose(&s->bookings);
  wFree(s->customerName);
  for (int i = 0; i < BVSSCHEDULE_RESOURCES; i++) wFree(s->resourceNames[i]);
  wFree(s);
}

int BVSSchedule_Read(const char* id, BVSLegacySchedule** out) {
  if (out != NULL) *out = NULL;
  if (out == NULL || !BVSProtocol_IsUUID(id)) return -1;
  BVSLegacySchedule* s = (BVSLegacySchedule*)wCalloc(1, sizeof(BVSLegacySchedule));
  if (s == NULL) return -2;
  memcpy(s->id, id, 37);
  s->customerName = BVSProtocol_StrdupBounded("", 0);
  int ok = s->customerName != NULL;
  for (int i = 0; i < BVSSCHEDULE_RESOURCES && ok; i++) ok = (s->resourceNames[i] = BVSProtocol_StrdupBounded("", 0)) != NULL;
  if (!ok) {
    BVSSchedule_Dispose(s);
    return -2;
  }
  if (LoadSettings(s) != 0) {
    BVSSchedule_Dispose(s);
    return -3;
  }
  LoadBookings(s);
  LoadCustomer(s);
  *out = s;
  return 0;
}

int BVSSchedule_IsSyncable(const BVSLegacySchedule* s) {
  return s != NULL && s->customer[0] != 0 && s->resourceCount > 0;
}

const char* BVSSchedule_ResourceName(const BVSLegacySchedule* s, const char* resource) {
  if (s == NULL || resource == NULL) return NULL;
  for (uint32_t i = 0; i < s->resourceCount; i++)
    if (strcasecmp(s->resources[i], resource) == 0) return s->resourceNames[i];
  return NULL;
}

int BVSSchedule_ParseResources(const char* text, char out[BVSSCHEDULE_RESOURCES][37]) {
  if (text == NULL) return 0;
  int count = 0;
  unsigned skipped = 0, over = 0;
  const char* p = text;
  while (*p != 0) {
    while (*p != 0 && strchr(",; \t\r\n", *p) != NULL) p++;
    if (*p == 0) break;
    const char* a = p;
    while (*p != 0 && strchr(",; \t\r\n", *p) == NULL) p++;
    size_t n = (size_t)(p - a);
    char t[37];
    if (n != 36) {
      skipped++;
      continue;
    }
    memcpy(t, a, 36);
    t[36] = 0;
    int repeat = !BVSProtocol_IsUUID(t);
    for (int i = 0; i < count && !repeat; i++) repeat = strcasecmp(out[i], t) == 0;
    if (repeat) {
      skipped++;
      continue;
    }
    if (count >= BVSSCHEDULE_RESOURCES) {
      over++;
      continue;
    }
    memcpy(out[count++], t, 37);
  }
  if (skipped > 0) NLOG(NLOG_WRN, kTag, "Resources: %u invalid or duplicate entries skipped", skipped);
  if (over > 0) NLOG(NLOG_WRN, kTag, "Resources: more than %u resources, %u skipped", BVSSCHEDULE_RESOURCES, over);
  return count;
}
