// QJTBokning (608): asks a booking server over HTTP for the next booking of
// one schedule ("getNext") and turns it into booking flags, times, a setpoint
// and texts, on tick passes. The request's body is built by the JSON library
// and the URL is refused when it would hold spaces or control characters, so
// the constants cannot change what is sent. A request still in flight at
// disposal is aborted: its completion never reaches the freed block.
#include <cstdio>

#include "HTTP/SimpleHTTPClient.h"
#include "JSON/JSON.h"
#include "JSON/jansson_extend.h"
#include "Logics/Blocks/LogicsBlockKit.h"
#include "NLog/NLog.h"
#include "portability/portability.h"
#include "time/time.h"

#define QJT_NO_BOOKING 0xFFFFFFFFu
#define QJT_TIMEOUT_MS 20000
#define QJT_URL_MAX 1023

namespace {

const char* kTag = "QJTBokning";

struct QJTBokning {
  LogicBlock* block;
  LogicSlot SetpHigh, SetpLow, SetpClean, Setpoint[5], SetpMax;
  uint8_t HasBooking;
  uint8_t Active;
  double TimeToStart;
  double TimeToEnd;
  wString NextTitle;
  double NextSetpoint;
  wString InfoText;
  char address[256];
  uint32_t port;
  char url[512];
  uint32_t interval;
  char uuid[128];
  wString title;  // of the last reply
  uint32_t start;
  uint32_t end;
  int32_t heat;
  uint8_t inFlight;
  uint32_t nextPoll;  // monotonic seconds
  SimpleHTTPClient* client;
  char* body;
  uint32_t bodyLength;
  uint32_t bodySent;
};

const LogicsPin kInputs[] = {
    LOGICS_PIN(QJTBokning, "DEC", "SetpHigh", SetpHigh),     LOGICS_PIN(QJTBokning, "DEC", "SetpLow", SetpLow),
    LOGICS_PIN(QJTBokning, "DEC", "SetpClean", SetpClean),   LOGICS_PIN(QJTBokning, "DEC", "Setpoint1", Setpoint[0]),
    LOGICS_PIN(QJTBokning, "DEC", "Setpoint2", Setpoint[1]), LOGICS_PIN(QJTBokning, "DEC", "Setpoint3", Setpoint[2]),
    LOGICS_PIN(QJTBokning, "DEC", "Setpoint4", Setpoint[3]), LOGICS_PIN(QJTBokning, "DEC", "Setpoint5", Setpoint[4]),
    LOGICS_PIN(QJTBokning, "DEC", "SetpMax", SetpMax),
};
const LogicsPin kOutputs[] = {
    LOGICS_PIN(QJTBokning, "BOOL", "HasBooking", HasBooking),
    LOGICS_PIN(QJTBokning, "BOOL", "Active", Active),
    LOGICS_PIN(QJTBokning, "DEC", "TimeToStart", TimeToStart),
    LOGICS_PIN(QJTBokning, "DEC", "TimeToEnd", TimeToEnd),
    LOGICS_PIN(QJTBokning, "STRING", "NextTitle", NextTitle),
    LOGICS_PIN(QJTBokning, "DEC", "NextSetpoint", NextSetpoint),
    LOGICS_PIN(QJTBokning, "STRING", "InfoText", InfoText),
};

double HeatSetpoint(const QJTBokning* q) {
  double high = LogicsSlot_Dec(q->SetpHigh, 0);
  int h = q->heat;
  if (h < -8 || h == -2 || h == 0) return high;
  if (h <= -4) return LogicsSlot_Dec(q->Setpoint[-4 - h], high);  // -4 -> Setpoint1 ... -8 -> Setpoint5
  if (h == -3) return LogicsSlot_Dec(q->SetpClean, high);
  if (h == -1) return LogicsSlot_Dec(q->SetpLow, high);
  double v = (double)(float)h;
  if (q->SetpMax != NULL && LogicsSlot_Dec(q->SetpMax, 0) < v) v = LogicsSlot_Dec(q->SetpMax, 0);
  return v;
}

void Info(QJTBokning* q, const char* prefix, uint32_t seconds) {
  wString text;
  if (wString_Initialize(&text, 32) != 0) return;
  wString_Set(&text, prefix);
  time_PrintFromSeconds(&text, seconds);
  LogicsText_Update(&q->InfoText, text.text);
  wString_Dispose(&text);
}

// 1 when the text may stand in a request line: no spaces or control characters.
int Clean(const char* text) {
  for (const unsigned char* p = (const unsigned char*)text; *p != 0; p++)
    if (*p <= ' ' || *p == 127) return 0;
  return 1;
}

int32_t Send(void* user, SimpleHTTPClient* client, uint8_t* buffer, uint32_t capacity) {
  QJTBokning* q = (QJTBokning*)user;
  if (q == NULL || q->client != client || q->body == NULL) return -1;
  uint32_t n = q->bodyLength - q->bodySent;
  if (n > capacity) n = capacity;
  memcpy(buffer, q->body + q->bodySent, n);
  q->bodySent += n;
  return (int32_t)n;
}

void Completed(void* user, int event, SimpleHTTPClient* client) {
  QJTBokning* q = (QJTBokning*)user;
  if (q == NULL || q->client != client || event == SimpleHTTPClient_Event_Progress) return;
  q->client = NULL;  // the client frees itself after this call
  Logics_QJTBokning_PostStatus(q, event == SimpleHTTPClient_Event_Done ? 0 : 1, client);
}

void Poll(QJTBokning* q) {
  uint32_t m = SystemMonotonic();
  if (m < q->nextPoll) return;
  if (q->inFlight) {
    q->nextPoll = m + 10;
    return;
  }
  q->nextPoll = m + q->interval;
  if (q->uuid[0] == 0) {
    NLOG(NLOG_WRN, kTag, "Warning! No Schedule-UUID set for Logics_QJTBokning!");
    return;
  }
  SimpleHTTPClient_Config* config = (SimpleHTTPClient_Config*)WAllocator_Calloc(sizeof(SimpleHTTPClient_Config));
  json_t* body = json_pack("{s:s,s:s}", "method", "getNext", "uuid", q->uuid);
  char* text = body != NULL ? json_dumps(body, JSON_COMPACT) : NULL;
  json_decref(body);
  if (config == NULL || text == NULL) {
    NLOG(NLOG_WRN, kTag, "Warning! Out of memory. Could not allocate data for POST-string for Logics_QJTBokning_Work!");
    WAllocator_Free(config);
    jansson_FreeText(text);
    return;
  }
  const char* separator = q->url[0] != 0 && q->url[0] == '/' ? "" : "/";
  int n = snprintf(config->url, sizeof(config->url), "http://%s:%u%s%s", q->address, q->port, separator, q->url);
  if (n < 0 || n > QJT_URL_MAX || !Clean(q->address) || !Clean(q->url)) {
    NLOG(NLOG_WRN, kTag, "Logics_QJTBokning: Address or URL is not a valid request URL, nothing sent");
    WAllocator_Free(config);
    jansson_FreeText(text);
    return;
  }
  size_t length = strlen(text);
  WAllocator_Free(q->body);
  q->body = (char*)WAllocator_Alloc(length + 1);
  if (q->body != NULL) memcpy(q->body, text, length + 1);
  jansson_FreeText(text);
  q->bodyLength = (uint32_t)length;
  q->bodySent = 0;
  config->user = q;
  config->callback = Completed;
  config->timeout = QJT_TIMEOUT_MS;
  config->sendCallback = Send;
  SimpleHTTPClient* client = NULL;
  int r = q->body != NULL && SimpleHTTPClient_Config_AddHeader(config, "Content-Type", "application/json") == 0
              ? SimpleHTTPClient_STREAM(config, "POST", q->bodyLength, &client)
              : -1;
  SimpleHTTPClient_Config_FreeHeaders(config);
  WAllocator_Free(config);
  if (r != 0 || client == NULL) {
    q->nextPoll = m + 10;
    return;
  }
  q->client = client;
  q->inFlight = 1;
}

}  // namespace

LOGICS_PIN_OPS(QJTBokning, kInputs, kOutputs)

int Logics_QJTBokning_Initialize(LogicBlock* block, void** context) {
  QJTBokning* q = LOGICS_NEW_CONTEXT(QJTBokning, QJTBokning, block);
  if (q == NULL) return -1;
  block->divider = 1;
  if (wString_Initialize(&q->NextTitle, 32) != 0 || wString_Initialize(&q->InfoText, 32) != 0 ||
      wString_Initialize(&q->title, 32) != 0 || wString_Set(&q->NextTitle, "") != 0 ||
      wString_Set(&q->InfoText, "") != 0 || wString_Set(&q->title, "") != 0) {
    Logics_QJTBokning_Dispose(q);
    return -1;
  }
  const char* text = "";
  if (LogicBlock_GetConstant_STRING(block, "Address", &text) > 0 && text != NULL)
    snprintf(q->address, sizeof(q->address), "%s", text);
  text = "";
  if (LogicBlock_GetConstant_STRING(block, "URL", &text) > 0 && text != NULL) snprintf(q->url, sizeof(q->url), "%s", text);
  text = "";
  if (LogicBlock_GetConstant_STRING(block, "UUID", &text) > 0 && text != NULL)
    snprintf(q->uuid, sizeof(q->uuid), "%s", text);
  double port = 80, interval = 300;
  LogicBlock_GetConstant_WLDEC(block, "Port", &port);
  LogicBlock_GetConstant_WLDEC(block, "UpdateInterval", &interval);
  q->port = port > 0 && port < 65536 ? (uint32_t)port : 80;
  q->interval = interval >= 1 && interval < 4294967295.0 ? (uint32_t)interval : 300;
  q->start = q->end = QJT_NO_BOOKING;
  q->TimeToStart = q->TimeToEnd = 4294967295.0;
  q->nextPoll = SystemMonotonic() + 2;
  *context = q;
  return 0;
}

void Logics_QJTBokning_PostStatus(void* context, int status, SimpleHTTPClient* client) {
  QJTBokning* q = (QJTBokning*)context;
  if (q == NULL) return;
  if (status == 1) {
    q->inFlight = 0;
    return;
  }
  if (status != 0) return;
  q->inFlight = 0;
  if (client == NULL || client->response.unread <= 1) return;
  json_error_t error;
  json_t* reply = json_loadb((const char*)client->response.readPtr, client->response.unread - 1, 0, &error);
  if (reply == NULL) {
    NLOG(NLOG_ERR, kTag, "JSON error: %s", error.text);
    return;
  }
  int found = 0;
  int success = JSON_getInt(reply, "success", 0, &found);
  // Beyond int is neither answer: its low 32 bits could read as success.
  if (found == 0 && json_is_integer(json_object_get(reply, "success")) &&
      (json_integer_value(json_object_get(reply, "success")) < INT32_MIN ||
       json_integer_value(json_object_get(reply, "success")) > INT32_MAX))
    success = -1;
  if (found != 0) {
    json_decref(reply);
    return;
  }
  if (success == 0) {
    const char* title = json_string_value(json_object_get(reply, "title"));
    if (title != NULL) LogicsText_Update(&q->title, title);
    json_t* start = json_object_get(reply, "start");
    json_t* end = json_object_get(reply, "end");
    // Instants beyond 32 bits are none (their low bits would be another booking's).
    if (json_is_integer(start) && json_is_integer(end) && json_integer_value(start) >= 0 &&
        json_integer_value(end) >= 0 && json_integer_value(start) <= UINT32_MAX && json_integer_value(end) <= UINT32_MAX) {
      q->start = (uint32_t)json_integer_value(start);
      q->end = (uint32_t)json_integer_value(end);
      // The no-booking placeholder counts as no title: a booking without one is "Extern bokning".
      if (q->title.text == NULL || q->title.text[0] == 0 || strcmp(q->title.text, "Ingen bokning") == 0)
        wString_Set(&q->title, "Extern bokning");
    }
    json_t* heat = json_object_get(reply, "heat");
    q->heat = json_is_integer(heat) ? (int32_t)JSON_getIntRange(reply, "heat", INT32_MIN, INT32_MAX, 0, NULL) : 0;
  } else if (success == 1) {
    q->start = q->end = QJT_NO_BOOKING;
    LogicsText_Update(&q->title, "Ingen bokning");
  } else {
    NLOG(NLOG_ERR, kTag, "Logics_QJTBokning: Failed to fetch data. Server responded with error: %i", success);
  }
  json_decref(reply);
}

void Logics_QJTBokning_Work(void* context, double now, int32_t tick) {
  (void)now;
  (void)tick;
  QJTBokning* q = (QJTBokning*)context;
  uint32_t t = SystemTime();
  if (q->start == QJT_NO_BOOKING || q->end == QJT_NO_BOOKING) {
    q->HasBooking = q->Active = 0;
    q->TimeToStart = q->TimeToEnd = 4294967295.0;
    if (strcmp(q->NextTitle.text != NULL ? q->NextTitle.text : "", "Ingen bokning") != 0)
      LogicsText_Update(&q->title, "Ingen bokning");
  } else if (q->start < t) {
    if (q->end < t) {
      q->HasBooking = q->Active = 0;
      q->TimeToStart = q->TimeToEnd = 4294967295.0;
      if (q->SetpHigh != NULL) q->NextSetpoint = LogicsSlot_Dec(q->SetpHigh, 0);
      LogicsText_Update(&q->InfoText, "");
    } else {
      q->HasBooking = q->Active = 1;
      q->TimeToStart = 0;
      q->TimeToEnd = (double)(q->end - t);
      LogicsText_Update(&q->NextTitle, q->title.text);
      Info(q, "Avslutas om ", q->end - t);
    }
  } else {
    q->HasBooking = 1;
    q->Active = 0;
    q->TimeToStart = (double)(q->start - t);
    q->TimeToEnd = (double)(q->end - t);
    LogicsText_Update(&q->NextTitle, q->title.text);
    Info(q, "Bokad om: ", q->start - t);
    if (q->SetpHigh != NULL) q->NextSetpoint = HeatSetpoint(q);
  }
  Poll(q);
}

void Logics_QJTBokning_Dispose(void* context) {
  QJTBokning* q = (QJTBokning*)context;
  if (q == NULL) return;
  if (q->client != NULL) SimpleHTTPClient_Abort(q->client);  // no completion follows
  q->client = NULL;
  WAllocator_Free(q->body);
  wString_Dispose(&q->NextTitle);
  wString_Dispose(&q->InfoText);
  wString_Dispose(&q->title);
  WAllocator_Free(q);
}
