#include "NLog/NLog_Sink_VOvi.h"

#include <cstring>

#include "Communication/ComMessage.h"
#include "Communication/ComValue.h"
#include "NLog/NLog_Ring.h"
#include "NLog/NLog_Sink_RamRing.h"
#include "OwnerTrust/OwnerTrust.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoCore.h"
#include "vOvi/vOviSession.h"

#define TAG "NLogVOvi"

NLogSink g_NLog_Sink_VOvi = {"vovi", NLOG_TRC, NLog_Sink_VOvi_Write, NULL, NULL};

static uint8_t s_Data[NLOG_VOVI_RING_SIZE];
static NLogRing s_Ring = {s_Data, NLOG_VOVI_RING_SIZE, 0, 0, 0, 0, 0};
static char s_Line[NLOG_SINK_LINE_SIZE];  // the write path's line
static char s_Send[NLOG_SINK_LINE_SIZE];  // the stream's copy of one entry

static uint32_t s_Base;        // sequence number of the oldest entry held
static uint32_t s_SendSeq;     // next entry to stream
static uint32_t s_SendOffset;  // its offset in the ring
static uint8_t s_Streaming;
static ComValue s_Destination;
static uint64_t s_LastRequest;
static uint64_t s_NextPump;
static uint32_t s_Failures;
static vOviSession* s_Session;
static StateMachineTask* s_Task;

static const OwnerTrust_MethodLevel s_Methods[] = {
    {"read", RIGHTS_PERMISSION_R}, {"load", RIGHTS_PERMISSION_R},  {"status", RIGHTS_PERMISSION_R},
    {"stop", RIGHTS_PERMISSION_R}, {"clear", RIGHTS_PERMISSION_D}, {NULL, 0},
};

static void clearStream(void) {
  s_Streaming = 0;
  s_Failures = 0;
  ComValue_Clear(&s_Destination);
}

void NLog_Sink_VOvi_Initialize(int minLevel) {
  g_NLog_Sink_VOvi.minLevel = minLevel;
  NLogRing_Initialize(&s_Ring, s_Data, sizeof s_Data);
  s_Base = 0;
  s_SendSeq = 0;
  s_SendOffset = 0;
  s_LastRequest = 0;
  s_NextPump = 0;
  clearStream();
  NLog_AddSink(&g_NLog_Sink_VOvi);
}

uint32_t NLog_Sink_VOvi_Count(void) { return s_Ring.count; }
uint32_t NLog_Sink_VOvi_DroppedCount(void) { return s_Ring.dropped; }

// The entry to send next was evicted: continue at the oldest one held (the
// client sees the gap as a jump in "seq").
static void resync(void) {
  if ((uint32_t)(s_SendSeq - s_Base) > s_Ring.count) {
    s_SendSeq = s_Base;
    s_SendOffset = s_Ring.tail;
  }
}

void NLog_Sink_VOvi_Write(NLogSink* sink, const NLogRecord* record) {
  if (record == NULL) return;
  const char* text;
  uint32_t n;
  if (record->tag == NULL && record->message != NULL) {
    // Already a formatted line (a replayed ring entry).
    n = record->messageLength != 0 ? record->messageLength : (uint32_t)strlen(record->message);
    if (n > NLOG_SINK_LINE_SIZE - 1) n = NLOG_SINK_LINE_SIZE - 1;
    text = record->message;
  } else {
    int k = NLog_FormatLine(record, s_Line, sizeof s_Line);
    if (k < 0) return;
    n = (uint32_t)k;
    text = s_Line;
  }
  NLogRingAppend what;
  if (NLogRing_Append(&s_Ring, record->level, text, n, &what) != 0) return;
  if (what.reset) {
    s_Base += what.discarded;
    s_SendSeq = s_Base;
    s_SendOffset = 0;
  }
  s_Base += what.evicted;
  resync();
}

void NLog_Sink_VOvi_Clear(void) {
  s_Base += s_Ring.count;
  s_Ring.count = 0;
  s_Ring.used = 0;
  s_Ring.tail = s_Ring.head;
  s_SendSeq = s_Base;
  s_SendOffset = s_Ring.head;
}

json_t* NLog_Sink_VOvi_Status(void) {
  int level = NLog_GetGlobalLevel();
  if (level < NLog_GetCompileLevel()) level = NLog_GetCompileLevel();
  return json_pack("{s:I s:I s:I s:I s:b s:i s:i}", "count", (json_int_t)s_Ring.count, "dropped",
                   (json_int_t)s_Ring.dropped, "first", (json_int_t)s_Base, "next",
                   (json_int_t)(uint32_t)(s_Base + s_Ring.count), "streaming", (int)s_Streaming, "level", level,
                   "compileLevel", NLog_GetCompileLevel());
}

// --- UTF-8 ------------------------------------------------------------------------------

// Length of the well-formed sequence starting at p (at most n bytes), 0 when none.
static uint32_t sequenceAt(const uint8_t* p, uint32_t n) {
  uint8_t c = p[0];
  if (c < 0x80) return 1;
  uint32_t len;
  uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (n < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (uint32_t k = 2; k < len; k++)
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  return len;
}

void NLog_Sink_VOvi_MakeUtf8(char* text, uint32_t length) {
  if (text == NULL) return;
  uint8_t* p = (uint8_t*)text;
  uint32_t i = 0;
  while (i < length) {
    uint32_t k = sequenceAt(p + i, length - i);
    if (k == 0) {
      p[i] = '?';
      k = 1;
    }
    i += k;
  }
}

// --- the stream ---------------------------------------------------------------------------

// Sends the entry at the send cursor. 1 go on with the next, 0 end this pass.
static int sendOne(void) {
  uint32_t distance = (s_SendOffset + s_Ring.size - s_Ring.tail) % s_Ring.size;
  uint32_t remaining = s_SendSeq == s_Base ? s_Ring.used : s_Ring.used - distance;
  int level = 0;
  uint32_t length = 0;
  uint32_t entry = NLogRing_Read(&s_Ring, s_SendOffset, remaining, &level, &length, s_Send, sizeof s_Send);
  if (entry == 0) {
    // Not a whole entry at the cursor: start again at the oldest one.
    s_SendSeq = s_Base;
    s_SendOffset = s_Ring.tail;
    return 0;
  }
  uint32_t n = length < sizeof s_Send - 1 ? length : (uint32_t)sizeof s_Send - 1;
  NLog_Sink_VOvi_MakeUtf8(s_Send, n);
  uint32_t seq = s_SendSeq;
  int more = 1;
  json_t* body = json_pack("{s:I s:i s:s#}", "seq", (json_int_t)seq, "level", level, "line", s_Send, (size_t)n);
  if (body == NULL) {
    s_Ring.dropped++;
  } else {
    ComMessage* m = NULL;
    int rc = vOviSession_CreateJSONMessage(s_Session, &s_Destination, ComMessage_Type_UnAck, "line", body, &m);
    json_decref(body);
    if (rc != 0 || m == NULL) return 0;
    if (vOviSession_SendMessage(s_Session, m, NLOG_VOVI_SEND_TIMEOUT_MS, 1, NULL, NULL) != 0) {
      vOviSession_DestroyMessage(s_Session, m);
      if (++s_Failures < NLOG_VOVI_MAX_SEND_FAILURES) return 0;
      // Ten failures in a row: give this entry up and end the pass.
      s_Failures = 0;
      s_Ring.dropped++;
      more = 0;
    } else {
      s_Failures = 0;
    }
  }
  if (s_SendSeq == seq) {
    s_SendSeq++;
    s_SendOffset = (s_SendOffset + entry) % s_Ring.size;
  }
  return more;
}

void NLog_Sink_VOvi_Pump(uint64_t now) {
  if (s_Session == NULL || !s_Streaming) return;
  if (now > s_LastRequest + NLOG_VOVI_IDLE_MS) {
    s_Streaming = 0;
    return;
  }
  if (now < s_NextPump) return;
  s_NextPump = now + NLOG_VOVI_PUMP_MS;
  for (int i = 0; i < NLOG_VOVI_LINES_PER_PUMP; i++) {
    resync();
    if (s_SendSeq == (uint32_t)(s_Base + s_Ring.count)) return;
    if (!sendOne()) return;
  }
}

static void streamTask(StateMachineTask* task, uint64_t now) { NLog_Sink_VOvi_Pump(now); }

// --- requests -------------------------------------------------------------------------------

static int setLevel(ComMessage* message, json_t* value, json_t** out) {
  if (OwnerTrust_AuthorizeMessageRoot(message, RIGHTS_PERMISSION_C, "NLog") != 1) return -403;
  int level = -1;
  if (json_is_string(value)) {
    if (NLog_LevelFromString(json_string_value(value), &level) != 0) level = -1;
  } else if (json_is_integer(value)) {
    json_int_t v = json_integer_value(value);
    level = v >= 0 && v <= 100 ? (int)v : -1;
  }
  if (level < NLog_GetCompileLevel() || level > NLOG_FTL) {
    *out = json_string("Invalid log level, or below the level this firmware was compiled with");
    return -1;
  }
  if (TuvoCore_SetLogLevel(level) != 0) {
    *out = json_string("Could not save the log level to config.json");
    return -1;
  }
  *out = NLog_Sink_VOvi_Status();
  return 0;
}

int NLog_Sink_VOvi_Request(void* context, ComMessage* message, json_t* body, json_t** out, uint64_t now) {
  if (message == NULL || out == NULL) return -1;
  // The log may tell more than a stranger should see: decrypted requests only.
  if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted) return -1;
  if (message->type != ComMessage_Type_Request) return 0;
  if (message->method.type != ComValue_Type_STRING) return -1;
  const char* method = message->method.payload.text;
  s_LastRequest = now;
  json_t* level = json_is_object(body) ? json_object_get(body, "level") : NULL;
  int isLevel = strcmp(method, "level") == 0;
  if (isLevel && level != NULL) return setLevel(message, level, out);
  if (isLevel) {
    if (OwnerTrust_AuthorizeMessageRoot(message, RIGHTS_PERMISSION_R, "NLog") != 1) return -403;
    *out = NLog_Sink_VOvi_Status();
    return 0;
  }
  int gate = OwnerTrust_GateChannelMethod(message, method, s_Methods, "NLog");
  if (gate != 0) return gate;
  if (strcmp(method, "read") == 0 || strcmp(method, "load") == 0) {
    s_Destination = message->src;
    s_SendSeq = s_Base;
    s_SendOffset = s_Ring.tail;
    s_Streaming = 1;
    s_Failures = 0;
    s_NextPump = 0;
  } else if (strcmp(method, "stop") == 0) {
    s_Streaming = 0;
  } else if (strcmp(method, "clear") == 0) {
    NLog_Sink_VOvi_Clear();
  } else if (strcmp(method, "status") != 0) {
    *out = json_string("Unknown method");
    return -1;
  }
  *out = NLog_Sink_VOvi_Status();
  return 0;
}

int NLog_Sink_VOvi_Start(void) {
  if (s_Session != NULL) return 1;
  ComValue channel;
  ComValue_Clear(&channel);
  ComValue* parsed = ComValue_QuickParse("STRING(NLog)");  // logs its own failure
  if (parsed != NULL) channel = *parsed;
  vOviSession* session = NULL;
  int rc = TuvoCore_SpawnSession(&channel, NLOG_VOVI_UTILIZER, &session);
  if (rc != 0 || session == NULL) {
    s_Session = NULL;
    NLOG(NLOG_ERR, TAG, "NLog_Sink_VOvi_Start: TuvoCore_SpawnSession failed: %i", rc);
    return -1;
  }
  session->context = NULL;
  session->messageReceived = NULL;
  session->jsonReceived = NLog_Sink_VOvi_Request;
  s_Session = session;
  s_Task = StateMachineWorker_CreateTask(NULL, streamTask, "NLogVOvi", NULL);
  return 0;
}

void NLog_Sink_VOvi_Dispose(void) {
  if (s_Task != NULL) StateMachineWorker_DeleteTask(s_Task);
  s_Task = NULL;
  if (s_Session != NULL) TuvoCore_UnSpawnSession(s_Session);
  s_Session = NULL;
  clearStream();
}
