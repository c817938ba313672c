#include "Notification/NotificationDefinition.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Auth/Auth_Client.h"
#include "CalendarInterval/CalendarInterval.h"
#include "File/File.h"
#include "Folder/Folder.h"
#include "JSON/jansson_extend.h"
#include "NLog/NLog.h"
#include "Report/ReportDefinition.h"
#include "VirtualDevice/VirtualPoint.h"
#include "WAllocator/WAllocator.h"
#include "strlib/strlib.h"
#include "portability/portability.h"

#define TAG "NotificationDefinition"

static char* CopyText(const char* text) {
  if (text == NULL) return NULL;
  size_t n = strlen(text) + 1;
  char* copy = (char*)WAllocator_Alloc(n);
  if (copy != NULL) memcpy(copy, text, n);
  return copy;
}

static const char* DisplayName(const NotificationDefinition* d) {
  return d->name != NULL && d->name[0] != 0 ? d->name : d->id.text;
}

static void FreeParts(NotificationDefinition* d) {
  WAllocator_Free(d->name);
  WAllocator_Free(d->reportId);
  WAllocator_Free(d->title);
  WAllocator_Free(d->message);
  WAllocator_Free(d->recipients);
  d->name = d->reportId = d->title = d->message = NULL;
  d->recipients = NULL;
  d->recipientCount = 0;
}

static int Fail(NotificationDefinition* d, int code) {
  FreeParts(d);
  memset(d, 0, sizeof *d);
  return code;
}

int NotificationDefinition_Initialize(NotificationDefinition* d, json_t* json) {
  if (d == NULL || json == NULL) return -1;
  memset(d, 0, sizeof *d);
  if (!json_is_object(json)) return -1;
  d->json = json;
  const char* idText = json_string_value(json_object_get(json, "id"));
  if (idText == NULL) {
    NLOG(NLOG_ERR, TAG, "NotificationDefinition: Missing 'id' field");
    return Fail(d, -2);
  }
  if (!uuid_Validate(idText) || uuid_Parse(&d->id, idText) != 0) {
    NLOG(NLOG_ERR, TAG, "NotificationDefinition: Invalid id '%s'", idText);
    return Fail(d, -3);
  }
  const char* name = json_string_value(json_object_get(json, "name"));
  d->name = CopyText(name != NULL ? name : NOTIFICATION_NO_NAME);
  if (d->name == NULL) return Fail(d, -1);
  json_t* enabled = json_object_get(json, "enabled");
  d->enabled = json_is_boolean(enabled) ? (uint8_t)json_is_true(enabled) : 1;
  const char* report = json_string_value(json_object_get(json, "report"));
  if (report != NULL && report[0] != 0) {
    // The id names a folder below the report outputs: only a uuid may.
    if (uuid_Validate(report)) {
      d->reportId = CopyText(report);
      if (d->reportId == NULL) return Fail(d, -1);
    } else {
      NLOG(NLOG_WRN, TAG, "NotificationDefinition '%s': report is not a uuid — no report attached", DisplayName(d));
    }
  }
  json_t* interval = json_object_get(json, "interval");
  if (interval == NULL) {
    d->intervalKind = CALENDAR_INTERVAL_MONTHLY;
    d->intervalLength = 0;
  } else if (CalendarInterval_Parse(interval, &d->intervalKind, &d->intervalLength) != 0) {
    NLOG(NLOG_ERR, TAG, "NotificationDefinition '%s': Failed to parse interval", DisplayName(d));
    return Fail(d, -4);
  }
  if (d->intervalKind == CALENDAR_INTERVAL_FIXED && d->intervalLength == 0) return Fail(d, -5);
  json_t* offset = json_object_get(json, "scheduleOffsetMs");
  d->scheduleOffset = json_is_integer(offset) && json_integer_value(offset) > 0 ? (uint64_t)json_integer_value(offset) : 0;
  const char* title = json_string_value(json_object_get(json, "title"));
  const char* message = json_string_value(json_object_get(json, "message"));
  d->title = CopyText(title != NULL ? title : NOTIFICATION_DEFAULT_TITLE);
  d->message = CopyText(message != NULL ? message : "");
  if (d->title == NULL || d->message == NULL) return Fail(d, -1);
  json_t* recipients = json_object_get(json, "recipients");
  size_t n = json_array_size(recipients);
  if (n > 0) {
    d->recipients = (uuid*)WAllocator_Calloc(sizeof(uuid) * n);
    if (d->recipients == NULL) return Fail(d, -6);
  }
  for (size_t i = 0; i < n; i++) {
    const char* r = json_string_value(json_array_get(recipients, i));
    if (r == NULL || r[0] == 0) continue;
    if (!uuid_Validate(r) || uuid_Parse(&d->recipients[d->recipientCount], r) != 0) {
      NLOG(NLOG_WRN, TAG, "NotificationDefinition '%s': skipping invalid recipient '%s'", DisplayName(d), r);
      continue;
    }
    d->recipientCount++;
  }
  if (d->recipientCount == 0) NLOG(NLOG_WRN, TAG, "NotificationDefinition '%s': no valid recipients", DisplayName(d));
  return 0;
}

int NotificationDefinition_InitializePtr(json_t* json, NotificationDefinition** out) {
  if (out == NULL) return -1;
  *out = NULL;
  NotificationDefinition* d = (NotificationDefinition*)WAllocator_Calloc(sizeof(NotificationDefinition));
  if (d == NULL) return -1;
  int r = NotificationDefinition_Initialize(d, json);
  if (r != 0) {
    WAllocator_Free(d);
    return r;
  }
  *out = d;
  return 0;
}

int NotificationDefinition_Save(NotificationDefinition* d) {
  if (d == NULL || d->json == NULL) return -1;
  char path[256];
  snprintf(path, sizeof path, "%s/%s.json", NOTIFICATIONS_FOLDER, d->id.text);
  char* text = Folder_CreateNoLink(NOTIFICATIONS_FOLDER) >= 0 ? json_dumps(d->json, JSON_INDENT(2)) : NULL;
  int r = text != NULL ? File_WriteAtomicTmp(path, text, (int64_t)strlen(text)) : -1;
  free(text);
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "NotificationDefinition_Save: Failed to write %s", path);
    return -3;
  }
  return 0;
}

void NotificationDefinition_Dispose(NotificationDefinition* d) {
  if (d == NULL) return;
  FreeParts(d);
  json_decref(d->json);
  memset(d, 0, sizeof *d);
}

void NotificationDefinition_DisposePtr(NotificationDefinition** d) {
  if (d == NULL || *d == NULL) return;
  NotificationDefinition_Dispose(*d);
  WAllocator_Free(*d);
  *d = NULL;
}

// --- points and JSON ----------------------------------------------------------

static char* PointName(const NotificationDefinition* d, const char* leaf, char* buffer, int size) {
  if (buffer == NULL || size <= 0) return buffer;
  buffer[0] = 0;
  if (d != NULL) snprintf(buffer, (size_t)size, "notifications/%s/%s", DisplayName(d), leaf);
  return buffer;
}

char* NotificationDefinition_TriggerPointName(const NotificationDefinition* d, char* buffer, int size) {
  return PointName(d, "trigger", buffer, size);
}
char* NotificationDefinition_LastSentPointName(const NotificationDefinition* d, char* buffer, int size) {
  return PointName(d, "lastSent", buffer, size);
}
char* NotificationDefinition_LastStatusPointName(const NotificationDefinition* d, char* buffer, int size) {
  return PointName(d, "lastStatus", buffer, size);
}

void NotificationDefinition_PublishStatus(NotificationDefinition* d) {
  if (d == NULL) return;
  ComValue v;
  memset(&v, 0, sizeof v);
  if (d->lastSentPoint != NULL && d->lastSent != 0) {
    ComValue_SetUInt64(&v, d->lastSent);
    VirtualPoint_SetValue(d->lastSentPoint, &v);
  }
  if (d->lastStatusPoint != NULL) {
    ComValue_SetInt32(&v, d->lastStatus);
    VirtualPoint_SetValue(d->lastStatusPoint, &v);
  }
}

static json_t* IntervalJSON(const NotificationDefinition* d) {
  if (d->intervalKind == CALENDAR_INTERVAL_FIXED) return json_integer((json_int_t)d->intervalLength);
  return json_string(CalendarInterval_TypeName(d->intervalKind));
}

json_t* NotificationDefinition_ToSummaryJSON(NotificationDefinition* d) {
  if (d == NULL) return NULL;
  return json_pack("{s:s, s:s, s:b, s:o, s:i, s:I, s:i}", "id", d->id.text, "name", d->name != NULL ? d->name : "",
                   "enabled", d->enabled, "interval", IntervalJSON(d), "recipients", d->recipientCount, "lastSent",
                   (json_int_t)d->lastSent, "lastStatus", d->lastStatus);
}

json_t* NotificationDefinition_ToDetailsJSON(NotificationDefinition* d) {
  if (d == NULL) return NULL;
  return json_pack("{s:O, s:I, s:i}", "definition", d->json, "lastSent", (json_int_t)d->lastSent, "lastStatus",
                   d->lastStatus);
}

// --- schedule -----------------------------------------------------------------

static void Trigger(NotificationDefinition* d, uint64_t wall) {
  VirtualPoint* p = d->triggerPoint;
  if (p == NULL) return;
  int on = ComValue_ToBool(&p->written);
  if (on) {
    int rising = !d->triggerSeen || !d->triggerPrevious;
    int spaced =
        d->lastTrigger == 0 || wall < d->lastTrigger || wall - d->lastTrigger >= NOTIFICATION_TRIGGER_SPACING_MS;
    if (rising && spaced) {
      d->lastTrigger = wall;
      NotificationDefinition_Send(d);
    }
    if (!VirtualPoint_IsConnected(p, NULL)) {
      ComValue_SetBool(&p->written, 0);
      on = 0;
    }
  }
  d->triggerPrevious = (uint8_t)on;
  d->triggerSeen = 1;
}

static uint64_t Next(const NotificationDefinition* d, uint64_t t) {
  return CalendarInterval_NextBoundary(d->intervalKind, d->intervalLength, t);
}

static uint64_t AddOffset(const NotificationDefinition* d, uint64_t t) {
  return d->scheduleOffset > UINT64_MAX - t ? UINT64_MAX : t + d->scheduleOffset;
}

// 1 when the clock went back so far that the next send lies more than a
// period beyond the end of the wall clock's period: waiting for it would keep
// the notification silent that long. A step back of less than a period keeps
// the schedule, so a period already sent is not sent again. Periods are
// counted as sends see them, shifted by the offset (the boundary of the period
// holding wall - offset is the one whose send comes next), as forward.
// The first boundary whose send (at it plus the offset) is still ahead of
// wall: the end of the period holding wall - offset, where one send after
// another places it.
static uint64_t BoundaryAfter(const NotificationDefinition* d, uint64_t wall) {
  uint64_t behind = wall > d->scheduleOffset ? wall - d->scheduleOffset : 0;
  return Next(d, CalendarInterval_AlignStart(d->intervalKind, d->intervalLength, behind));
}

static int ClockWentBack(const NotificationDefinition* d, uint64_t wall) {
  if (wall >= d->lastWall) return 0;
  uint64_t base = d->scheduleOffset <= d->nextSend ? d->nextSend - d->scheduleOffset : d->nextSend;
  return base > Next(d, BoundaryAfter(d, wall));
}

void NotificationDefinition_Work(NotificationDefinition* d) {
  if (d == NULL || !d->enabled || !g_SystemTimeMS_IsSet) return;
  uint64_t wall = SystemTimeMS(NULL);
  if (!d->scheduled) {
    // Scheduled afresh: the next boundary plus offset, nothing sent now.
    uint64_t start = CalendarInterval_AlignStart(d->intervalKind, d->intervalLength, wall);
    d->nextSend = AddOffset(d, start);
    if (wall >= d->nextSend) d->nextSend = AddOffset(d, Next(d, start));
    d->scheduled = 1;
    d->lastWall = wall;
    return;
  }
  if (ClockWentBack(d, wall)) {
    // Placed where the sends themselves would have placed it, offset
    // included, so the send due at the next boundary plus offset still comes.
    d->nextSend = AddOffset(d, BoundaryAfter(d, wall));
    d->lastWall = wall;
    return;
  }
  d->lastWall = wall;
  Trigger(d, wall);
  if (wall >= d->nextSend) {
    NotificationDefinition_Send(d);
    uint64_t base = d->scheduleOffset <= d->nextSend ? d->nextSend - d->scheduleOffset : d->nextSend;
    d->nextSend = AddOffset(d, Next(d, base));
  }
}

// --- texts --------------------------------------------------------------------

// Copies text into out (at most max characters) with every token replaced by
// value, left to right, inserted text not scanned again.
static void Replace(const char* text, const char* token, const char* value, char* out, size_t max) {
  size_t n = 0, t = strlen(token), v = strlen(value);
  for (const char* p = text; *p != 0 && n < max;) {
    if (strncmp(p, token, t) == 0) {
      for (size_t k = 0; k < v && n < max; k++) out[n++] = value[k];
      p += t;
    } else {
      out[n++] = *p++;
    }
  }
  // A text cut at max ends on a whole character: the mail request is JSON,
  // whose writer refuses a split one.
  if (n >= max) n = strWholeChars(out, n);
  out[n] = 0;
}

int NotificationReport_AppendEscaped(wString* text, const char* value) {
  if (text == NULL || value == NULL) return -1;
  const char* run = value;
  for (const char* p = value;; p++) {
    const char* entity = NULL;
    switch (*p) {
      case '"': entity = "&quot;"; break;
      case '&': entity = "&amp;"; break;
      case '\'': entity = "&#39;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      default: break;
    }
    if (entity == NULL && *p != 0) continue;
    if (p > run) wString_Append(text, run, (uint32_t)(p - run));
    if (*p == 0) break;
    wString_Put(text, entity);
    run = p + 1;
  }
  return 0;
}

// A text of a stored file, cut to the room on a whole character.
static void CopyWhole(char* out, size_t size, const char* text) {
  size_t length = text != NULL ? strWholeChars(text, strnlen(text, size - 1)) : 0;
  memcpy(out, text != NULL ? text : "", length);
  out[length] = 0;
}

// A time of the output: a text as it is (31 characters), an integer as UTC minutes.
static void TimeText(const json_t* v, char* out, size_t size) {
  out[0] = 0;
  if (json_is_string(v)) {
    CopyWhole(out, size < 32 ? size : 32, json_string_value(v));
  } else if (json_is_integer(v)) {
    unsigned long long ms = (unsigned long long)json_integer_value(v);
    time_t s = (time_t)(ms / 1000);
    struct tm tm;
    if (gmtime_r(&s, &tm) == NULL || strftime(out, size, "%Y-%m-%d %H:%M", &tm) == 0) snprintf(out, size, "%llu", ms);
  }
}

static const char* const kPalette[6] = {"#2563eb", "#0891b2", "#16a34a", "#d97706", "#7c3aed", "#db2777"};

static int IsOpen(const json_t* row) {
  const char* state = json_string_value(json_object_get(row, "state"));
  return state != NULL && strcmp(state, "open") == 0;
}

int NotificationReport_RenderHtmlTable(const json_t* output, wString* text) {
  if (output == NULL || text == NULL) return -1;
  const json_t* columns = json_object_get(output, "columns");
  const json_t* rows = json_object_get(output, "rows");
  size_t nc = json_array_size(columns), nr = json_array_size(rows);
  double scale[NOTIFICATION_SCALED_COLUMNS];
  for (size_t c = 0; c < NOTIFICATION_SCALED_COLUMNS; c++) {
    double largest = 0;
    for (size_t r = 0; r < nr && c < nc; r++) {
      const json_t* row = json_array_get(rows, r);
      if (IsOpen(row)) continue;
      const json_t* v = json_array_get(json_object_get(row, "values"), c);
      if (json_is_number(v) && std::fabs(json_number_value(v)) > largest) largest = std::fabs(json_number_value(v));
    }
    scale[c] = largest > 0 ? largest : 1.0;
  }
  const char* name = json_string_value(json_object_get(output, "name"));
  char generated[64];
  TimeText(json_object_get(output, "generated"), generated, sizeof generated);
  wString_Put(text, "<div style=\"font-family:Arial,Helvetica,sans-serif;color:#222222\">");
  wString_Put(text, "<h2 style=\"margin:0 0 4px 0;font-size:18px\">");
  NotificationReport_AppendEscaped(text, name != NULL ? name : "Report");
  wString_Put(text, "</h2>");
  // The time texts are a stored file's as much as the name: escaped alike.
  wString_Put(text, "<div style=\"font-size:12px;color:#666666;margin-bottom:10px\">Genererad: ");
  NotificationReport_AppendEscaped(text, generated);
  wString_Put(text, "</div>");
  wString_sprintf(text,
                  "<table cellspacing=\"0\" cellpadding=\"6\" style=\"border-collapse:collapse;font-size:13px;"
                  "table-layout:fixed;width:%dpx\">",
                  (int)(180 * nc + 170));
  wString_Put(text, "<thead><tr style=\"background:#f0f0f0\">");
  wString_sprintf(text, "<th style=\"border:1px solid #dddddd;text-align:left;width:%dpx\">Period</th>", 170);
  for (size_t c = 0; c < nc; c++) {
    const json_t* col = json_array_get(columns, c);
    const char* label = json_string_value(json_object_get(col, "label"));
    const char* unit = json_string_value(json_object_get(col, "unit"));
    wString_sprintf(text, "<th style=\"border:1px solid #dddddd;text-align:left;width:%dpx\">", 180);
    if (label != NULL) NotificationReport_AppendEscaped(text, label);
    if (unit != NULL && unit[0] != 0) {
      wString_Put(text, " (");
      NotificationReport_AppendEscaped(text, unit);
      wString_Put(text, ")");
    }
    wString_Put(text, "</th>");
  }
  wString_Put(text, "</tr></thead><tbody>");
  for (size_t r = 0; r < nr; r++) {
    const json_t* row = json_array_get(rows, r);
    if (IsOpen(row)) continue;
    char start[64];
    TimeText(json_object_get(json_object_get(row, "period"), "start"), start, sizeof start);
    wString_sprintf(text, "<tr style=\"background:%s\">", (r % 2) == 1 ? "#fafafa" : "#ffffff");
    wString_Put(text, "<td style=\"border:1px solid #eeeeee;white-space:nowrap\">");
    NotificationReport_AppendEscaped(text, start);
    wString_Put(text, "</td>");
    const json_t* values = json_object_get(row, "values");
    for (size_t c = 0; c < nc; c++) {
      wString_Put(text, "<td style=\"border:1px solid #eeeeee;white-space:nowrap\">");
      const json_t* v = json_array_get(values, c);
      if (json_is_number(v)) {
        double x = json_number_value(v);
        double s = c < NOTIFICATION_SCALED_COLUMNS ? scale[c] : 1.0;
        double w = std::fabs(x) / s * 160.0;
        int width = w < 2147483647.0 ? (int)w : 2147483647;
        if (width <= 0 && x != 0) width = 1;
        char number[48];
        snprintf(number, sizeof number, "%g", x);
        wString_sprintf(text, "<span style=\"display:block;margin-bottom:3px\">%s</span>", number);
        wString_sprintf(text,
                        "<span style=\"display:block;background:%s;height:9px;width:%ipx;border-radius:2px\"></span>",
                        x < 0 ? "#dc2626" : kPalette[c % 6], width);
      } else {
        wString_Put(text, "&mdash;");
      }
      wString_Put(text, "</td>");
    }
    wString_Put(text, "</tr>");
  }
  wString_Put(text, "</tbody></table></div>");
  return 0;
}

// --- sending ------------------------------------------------------------------

int NotificationDefinition_Build(NotificationDefinition* d, wString* subject, wString* body) {
  if (d == NULL || subject == NULL || body == NULL) return -1;
  json_t* output = NULL;
  if (d->reportId != NULL) {
    char path[REPORT_PATH_MAX];
    int rc = ReportDefinition_LatestOutputPathForId(d->reportId, path, sizeof path);
    if (rc == 0) {
      output = ReportDefinition_LoadOutput(d->reportId, path);
      if (output == NULL) rc = -5;
    }
    if (output == NULL)
      NLOG(NLOG_WRN, TAG, "NotificationDefinition '%s': no generated output for report '%s' (rc=%d)", DisplayName(d),
           d->reportId, rc);
  }
  char reportName[NOTIFICATION_REPORT_NAME_MAX + 1] = "", generated[NOTIFICATION_GENERATED_MAX + 1] = "";
  if (output != NULL) {
    // The report's own name and the file's "generated", of any length: cut
    // on a whole character.
    CopyWhole(reportName, sizeof reportName, json_string_value(json_object_get(output, "name")));
    json_t* g = json_object_get(output, "generated");
    if (json_is_string(g))
      CopyWhole(generated, sizeof generated, json_string_value(g));
    else if (json_is_integer(g))
      snprintf(generated, sizeof generated, "%llu", (unsigned long long)json_integer_value(g));
  }
  char* first = (char*)WAllocator_Alloc(NOTIFICATION_MESSAGE_MAX + 1);
  char* second = (char*)WAllocator_Alloc(NOTIFICATION_MESSAGE_MAX + 1);
  if (first == NULL || second == NULL || wString_Initialize(subject, 64) != 0) {
    WAllocator_Free(first);
    WAllocator_Free(second);
    json_decref(output);
    return -1;
  }
  if (wString_Initialize(body, NOTIFICATION_BODY_INITIAL) != 0) {
    wString_Dispose(subject);
    WAllocator_Free(first);
    WAllocator_Free(second);
    json_decref(output);
    return -1;
  }
  Replace(d->title != NULL ? d->title : NOTIFICATION_DEFAULT_TITLE, "{report}", reportName, first,
          NOTIFICATION_SUBJECT_MAX);
  Replace(first, "{generated}", generated, second, NOTIFICATION_SUBJECT_MAX);
  wString_Put(subject, second);
  Replace(d->message != NULL ? d->message : "", "{report}", reportName, first, NOTIFICATION_MESSAGE_FIRST_MAX);
  Replace(first, "{generated}", generated, second, NOTIFICATION_MESSAGE_MAX);
  if (second[0] != 0) {
    // Escaped whole: the substituted report name is as untrusted as the text around it.
    wString_Put(body, "<p style=\"font-family:Arial,Helvetica,sans-serif\">");
    NotificationReport_AppendEscaped(body, second);
    wString_Put(body, "</p>");
  }
  if (output != NULL) NotificationReport_RenderHtmlTable(output, body);
  WAllocator_Free(first);
  WAllocator_Free(second);
  json_decref(output);
  return 0;
}

int NotificationDefinition_Send(NotificationDefinition* d) {
  if (d == NULL) return -1;
  wString subject, body;
  int built = NotificationDefinition_Build(d, &subject, &body);
  uint64_t sentAt = SystemTimeMS(NULL);
  int status = 0;
  if (g_AuthClient == NULL) {
    NLOG(NLOG_WRN, TAG, "NotificationDefinition '%s': no Auth client — cannot send", DisplayName(d));
    status = -1;
  } else if (d->recipientCount == 0) {
    NLOG(NLOG_WRN, TAG, "NotificationDefinition '%s': no recipients — nothing to send", DisplayName(d));
    status = -2;
  } else if (built != 0) {
    status = -3;
  } else {
    for (int i = 0; i < d->recipientCount; i++) {
      int r = Auth_Client_SendNotificationEx(g_AuthClient, d->recipients[i].data, subject.text, body.text, NULL, 0);
      if (r != 0) {
        NLOG(NLOG_ERR, TAG, "NotificationDefinition '%s': send to '%s' failed (%i)", DisplayName(d),
             d->recipients[i].text, r);
        status = -3;
      }
    }
  }
  if (built == 0) {
    wString_Dispose(&subject);
    wString_Dispose(&body);
  }
  d->lastSent = sentAt;
  d->lastStatus = status;
  NotificationDefinition_PublishStatus(d);
  return status;
}
