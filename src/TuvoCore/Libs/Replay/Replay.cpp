#include "Replay/Replay.h"

#include <cstdio>
#include <cstring>

#include "Buffer/Buffer.h"
#include "Communication/ComMessage.h"
#include "NLog/NLog.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TimeSeries/TimeSeries.h"
#include "TimeSeries/TimeSeriesMeta.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "TuvoCore.h"
#include "WAllocator/WAllocator.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviSession.h"
#include "vOvi/vOviTransport.h"

static const char* kTag = "Replay";

Replay* g_Replay = NULL;

const OwnerTrust_MethodLevel g_Replay_Methods[] = {
    {"Discover", 0},      {"List", 0},         {"SetInsights", 3}, {"ClearInsights", 3},
    {"SetVisual", 3},     {"ClearVisual", 3},  {"NewSession", 3},  {NULL, 0},
};

const char* const g_ReplayVisuals[5] = {"line", "step", "bars", "area", "points"};

// ---- position order ------------------------------------------------------------

void ReplaySession_StartOrder(ReplaySession* s, uint32_t slots) {
  s->slots = slots;
  s->stride = 0;
  s->position = 0;
  s->multiple = 1;
}

// Position 0, then T-1, then k * stride for odd k below T-1 with the stride
// halving from the largest power of two below T-1 down to 1: every position
// between the ends has exactly one such form, so each is examined once.
int ReplaySession_NextPosition(ReplaySession* s, uint32_t* out) {
  uint32_t last = s->slots > 0 ? s->slots - 1 : 0;
  if (s->slots == 0) return 0;
  if (s->position == 0) {
    s->position++;
    *out = 0;
    return 1;
  }
  if (s->position == 1 && last > 0) {
    s->position++;
    // In 64 bits: for T-1 above 2^31 the doubled stride passes 2^32.
    uint64_t stride = 1;
    while (stride * 2 < last) stride *= 2;
    s->stride = last > 1 ? (uint32_t)stride : 0;
    s->multiple = 1;
    *out = last;
    return 1;
  }
  while (s->stride > 0) {
    uint64_t p = (uint64_t)s->multiple * s->stride;
    if (p < last) {
      s->multiple += 2;
      s->position++;
      *out = (uint32_t)p;
      return 1;
    }
    s->stride /= 2;
    s->multiple = 1;
  }
  return 0;
}

// ---- viewer sessions -----------------------------------------------------------

const char* ReplaySession_GetID(const ReplaySession* s) { return s != NULL ? s->id.text : NULL; }

int ReplaySession_Initialize(const ComValue* viewer, ReplaySession** out) {
  if (out == NULL) return -1;
  *out = NULL;
  ReplaySession* s = (ReplaySession*)wCalloc(1, sizeof(ReplaySession));
  if (s == NULL) return -2;
  uuid_Generate(&s->id);
  if (viewer != NULL) s->viewer = *viewer;
  LinkedList_Initialize(&s->series);
  ComValue channel;
  memset(&channel, 0, sizeof(channel));
  ComValue_SetUUID(&channel, uuid_GetData(&s->id));
  vOviSession* core = g_TuvoCore.coreSession;
  int r = core != NULL ? vOviSession_Spawn(core, REPLAYSESSION_UTILIZER, NULL, &channel, &s->viewer, &s->session) : -2;
  if (r != 0 || s->session == NULL) {
    NLOG(NLOG_ERR, kTag, "vOviSession_Spawn failed: %i", r);
    LinkedList_Dispose(&s->series);
    wFree(s);
    return -3;
  }
  s->session->context = s;
  s->session->messageReceived = ReplaySession_BinaryReceived;
  s->session->jsonReceived = NULL;
  *out = s;
  return 0;
}

void ReplaySession_Dispose(ReplaySession* s) {
  if (s == NULL) return;
  ReplaySeries* e;
  while ((e = (ReplaySeries*)LinkedList_RemoveFirst(&s->series)) != NULL) {
    TimeSeriesRegistry_Release(e->id, 0);
    wFree(e->id);
    wFree(e);
  }
  LinkedList_Dispose(&s->series);
  if (s->session != NULL) TuvoCore_UnSpawnSession(s->session);
  wFree(s);
}

TimeSeries* ReplaySession_Load(ReplaySession* s, const char* uuidText) {
  if (s == NULL || uuidText == NULL) return NULL;
  TimeSeries* ts = NULL;
  int r = TimeSeriesRegistry_Acquire(uuidText, 0, &ts);
  if (r == 1) {
    TimeSeriesRegistry_Release(uuidText, 0);
    return NULL;
  }
  if (r != 0 || ts == NULL) {
    NLOG(NLOG_ERR, kTag, "ReplaySession: TimeSeriesRegistry_Acquire failed: %i", r);
    return NULL;
  }
  ReplaySeries* e = (ReplaySeries*)wCalloc(1, sizeof(ReplaySeries));
  size_t n = strlen(uuidText);
  if (e != NULL) e->id = (char*)wAlloc(n + 1);
  if (e == NULL || e->id == NULL || (memcpy(e->id, uuidText, n + 1), LinkedList_AddLast(&s->series, e)) != 0) {
    if (e != NULL) wFree(e->id);
    wFree(e);
    TimeSeriesRegistry_Release(uuidText, 0);
    return NULL;
  }
  e->series = ts;
  return ts;
}

static TimeSeries* Loaded(const ReplaySession* s, const uint8_t id[16]) {
  for (LinkedListNode* n = s->series.first; n != NULL; n = n->next) {
    ReplaySeries* e = (ReplaySeries*)n->item;
    if (memcmp(uuid_GetData(&e->series->id), id, 16) == 0) return e->series;
  }
  return NULL;
}

// A response to a request with the bytes given: the send result.
static int Respond(ReplaySession* s, ComMessage* request, const Buffer* body) {
  ComMessage* out = NULL;
  int r = vOviSession_CreateResponseMessage(s->session, -1, request, &out);
  if (r != 0 || out == NULL) return r != 0 ? r : -1;
  out->content = ComMessage_Content_RAW;
  if (Buffer_AddBuffer(&out->body, body->data, Buffer_GetWriteAddress(body)) != 0) {
    vOviSession_DestroyMessage(s->session, out);
    return -1;
  }
  return vOviSession_SendMessage(s->session, out, VOVISESSION_REPLY_TIMEOUT_MS, 1, NULL, NULL);
}

static void ReplyLoad(ReplaySession* s, ComMessage* m) {
  uint8_t id[16];
  if (Buffer_ReadBuffer(&m->body, id, 16) != 16) {
    NLOG(NLOG_ERR, kTag, "ReplaySession_BinaryReceived: Failed to read load ID");
    return;
  }
  char text[UUID_TEXT_SIZE];
  uuid_ToString(id, text);
  TimeSeries* ts = ReplaySession_Load(s, text);
  Buffer b;
  Buffer_Allocate(&b, 64, 1);
  Buffer_AddUInt8(&b, REPLAY_VERSION);
  if (ts == NULL) {
    Buffer_AddInt8(&b, -1);
  } else {
    Buffer_AddInt8(&b, 0);
    Buffer_AddUInt64(&b, ts->header.start);
    Buffer_AddUInt64(&b, TimeSeries_GetEndTime(ts));
    Buffer_AddUInt64(&b, ts->header.interval);
    Buffer_AddUInt8(&b, ts->header.type);
    Buffer_AddString(&b, ts->header.unit);
  }
  int r = Respond(s, m, &b);
  if (r != 0) NLOG(NLOG_ERR, kTag, "ReplaySession load response send failed: %i", r);
  Buffer_Free(&b);
}

static int8_t SetFrame(ReplaySession* s, ComMessage* m) {
  uint8_t id[16];
  uint64_t from = 0, to = 0;
  if (Buffer_ReadBuffer(&m->body, id, 16) != 16 || Buffer_ReadUInt64(&m->body, &from) != 0 ||
      Buffer_ReadUInt64(&m->body, &to) != 0)
    return -2;
  TimeSeries* ts = Loaded(s, id);
  if (to < from || ts == NULL || ts->header.interval == 0) return -3;
  // Counted in slots, not from the end time: the end of a window that reaches
  // the last instant would wrap, and with it the count.
  uint64_t interval = ts->header.interval;
  uint64_t first = from / interval, last = to / interval;
  if (last - first >= UINT32_MAX || last >= UINT64_MAX / interval) return -3;
  uint64_t slots = last - first + 1;
  if (slots < 2) return -3;
  s->active = ts;
  s->windowStart = first * interval;
  s->windowEnd = (last + 1) * interval;
  ReplaySession_StartOrder(s, (uint32_t)slots);
  s->nextFrame = 0;
  s->done = 0;
  s->streaming = 1;
  return 0;
}

int ReplaySession_BinaryReceived(void* context, ComMessage* m, uint64_t now) {
  ReplaySession* s = (ReplaySession*)context;
  if (s == NULL || m == NULL || m->method.type != ComValue_Type_STRING) return 0;
  const char* method = m->method.payload.text;
  if (strcmp(method, "Heartbeat") == 0) {
    s->expiry = now + REPLAY_EXPIRY_MS;
    if (m->type == ComMessage_Type_Request) {
      Buffer b;
      Buffer_Allocate(&b, 4, 1);
      Buffer_AddUInt8(&b, REPLAY_VERSION);
      int r = Respond(s, m, &b);
      if (r != 0) NLOG(NLOG_ERR, kTag, "ReplaySession Heartbeat send failed: %i", r);
      Buffer_Free(&b);
    }
    return 1;
  }
  uint8_t version = 0;
  if (strcmp(method, "load") == 0) {
    if (Buffer_ReadUInt8(&m->body, &version) != 0 || version != REPLAY_VERSION) return 1;
    ReplyLoad(s, m);
    return 1;
  }
  if (strcmp(method, "SetFrame") == 0) {
    int8_t code = Buffer_ReadUInt8(&m->body, &version) != 0 ? -2 : version != REPLAY_VERSION ? -1 : SetFrame(s, m);
    Buffer b;
    Buffer_Allocate(&b, 4, 1);
    Buffer_AddUInt8(&b, REPLAY_VERSION);
    Buffer_AddInt8(&b, code);
    int r = Respond(s, m, &b);
    if (r != 0) NLOG(NLOG_ERR, kTag, "ReplaySession SetFrame send failed: %i", r);
    Buffer_Free(&b);
    return 1;
  }
  return 0;
}

static int SendUnAck(ReplaySession* s, const char* method, const Buffer* body) {
  ComMessage* out = NULL;
  if (vOviSession_CreateMessage(s->session, &s->viewer, ComMessage_Type_UnAck, method, -1, &out) != 0 || out == NULL)
    return -1;
  out->content = ComMessage_Content_RAW;
  if (Buffer_AddBuffer(&out->body, body->data, Buffer_GetWriteAddress(body)) != 0) {
    vOviSession_DestroyMessage(s->session, out);
    return -1;
  }
  return vOviSession_SendMessage(s->session, out, 1000, 2, NULL, NULL);
}

// The largest frame body the viewer's link takes.
static uint32_t FrameLimit(ReplaySession* s) {
  ComMessage probe;
  memset(&probe, 0, sizeof(probe));
  probe.type = ComMessage_Type_UnAck;
  probe.dst = s->viewer;
  ComValue_SetString(&probe.method, "Frame", 0);
  int max = s->session->device != NULL ? vOviTransport_GetMaxSize(s->session->device->transport, &probe) : 500;
  return max > 12 ? (uint32_t)(max - 12) : 0;
}

static void SendFrame(ReplaySession* s) {
  Buffer b;
  if (Buffer_Allocate(&b, 512, 1) != 0) return;
  Buffer_AddUInt8(&b, REPLAY_VERSION);
  Buffer_AddUInt8(&b, 0);  // count, written below
  uint32_t limit = FrameLimit(s);
  uint32_t examined = 0, position = 0;
  uint64_t interval = s->active->header.interval;
  while (examined < REPLAY_FRAME_POSITIONS && Buffer_GetWriteAddress(&b) + 32 <= limit) {
    if (!ReplaySession_NextPosition(s, &position)) {
      s->done = 1;
      break;
    }
    examined++;
    uint64_t t = s->windowStart + (uint64_t)position * interval;
    ComValue v;
    memset(&v, 0, sizeof(v));
    if (TimeSeries_GetValue(s->active, &t, &v, 0) != 0) continue;
    Buffer_AddUInt64(&b, t);
    Buffer_AddComValue(&b, &v);
  }
  if (!s->done && s->position >= s->slots) s->done = 1;
  if (examined > 0) {
    b.data[1] = (uint8_t)examined;
    SendUnAck(s, "Frame", &b);
  }
  Buffer_Free(&b);
}

int ReplaySession_Work(ReplaySession* s, uint64_t now) {
  if (s == NULL) return 1;
  if (s->expiry == 0) s->expiry = now + REPLAY_EXPIRY_MS;
  if (now >= s->expiry) return 1;
  if (!s->streaming || s->nextFrame >= now) return 0;
  if (s->done) {
    Buffer b;
    Buffer_Allocate(&b, 4, 1);
    Buffer_AddUInt8(&b, REPLAY_VERSION);
    SendUnAck(s, "EndFrame", &b);
    Buffer_Free(&b);
    s->streaming = 0;
    return 0;
  }
  s->nextFrame = now + REPLAY_FRAME_MS;
  SendFrame(s);
  return 0;
}

// ---- the service -----------------------------------------------------------------

ReplaySession* Replay_NewSession(const ComValue* viewer) {
  if (g_Replay == NULL) return NULL;
  ReplaySession* s = NULL;
  int r = ReplaySession_Initialize(viewer, &s);
  if (r != 0 || s == NULL) {
    NLOG(NLOG_ERR, kTag, "Replay_NewSession: Failed to initialize replay session: %i", r);
    return NULL;
  }
  if (LinkedList_AddLast(&g_Replay->sessions, s) != 0) {
    ReplaySession_Dispose(s);
    return NULL;
  }
  return s;
}

void Replay_Work(StateMachineTask* task, uint64_t now) {
  Replay* r = (Replay*)task->context;
  if (r == NULL) return;
  for (LinkedListNode* n = r->sessions.first; n != NULL; n = n->next) {
    ReplaySession* s = (ReplaySession*)n->item;
    if (ReplaySession_Work(s, now) == 1) {
      LinkedList_Remove(&r->sessions, s);
      ReplaySession_Dispose(s);
      return;
    }
  }
}

typedef struct ListContext {
  json_t* items;
} ListContext;

static void ListOne(const char* uuidText, const char* name, const char* description, void* user) {
  ListContext* c = (ListContext*)user;
  if (name == NULL || name[0] == 0) return;
  TimeSeries ts;
  memset(&ts, 0, sizeof(ts));
  if (TimeSeries_Initialize(&ts, uuidText) == 0) {
    json_t* e = json_pack("{s:s,s:s,s:I,s:I,s:I,s:i,s:s}", "id", uuidText, "name", name, "start",
                          (json_int_t)ts.header.start, "end", (json_int_t)TimeSeries_GetEndTime(&ts), "interval",
                          (json_int_t)ts.header.interval, "type", (int)ts.header.type, "unit", ts.header.unit);
    if (e != NULL) {
      if (description != NULL && description[0] != 0) json_object_set_new(e, "description", json_string(description));
      double x = 0, y = 0;
      if (TimeSeriesMeta_GetInsights(uuidText, &x, &y) == 0)
        json_object_set_new(e, "insights", json_pack("{s:f,s:f}", "x", x, "y", y));
      char* visual = NULL;
      if (TimeSeriesMeta_GetVisual(uuidText, &visual) == 0 && visual != NULL)
        json_object_set_new(e, "visual", json_string(visual));
      WAllocator_Free(visual);
      json_array_append_new(c->items, e);
    }
  }
  TimeSeries_Dispose(&ts);
}

static int Fail(json_t** out, const char* text) {
  *out = json_string(text);
  return -1;
}

static int Ok(json_t** out) {
  *out = json_pack("{s:b}", "ok", 1);
  return 0;
}

static double Number(const json_t* body, const char* key) {
  json_t* v = json_object_get(body, key);
  return json_is_number(v) ? json_number_value(v) : 0.0;
}

int Replay_MessageReceived(void* context, ComMessage* message, json_t* body, json_t** out, uint64_t now) {
  (void)now;
  Replay* r = (Replay*)context;
  if (message == NULL || message->method.type != ComValue_Type_STRING) return -1;
  if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted) return -1;
  if (r == NULL || r != g_Replay) return -1;
  const char* method = message->method.payload.text;
  int gate = OwnerTrust_GateChannelMethod(message, method, g_Replay_Methods, "Replay");
  if (gate != 0) return gate;
  json_t* local = NULL;
  if (out == NULL) out = &local;
  int result = 0;
  const char* id = json_string_value(json_object_get(body, "id"));
  int needsId = strcmp(method, "SetInsights") == 0 || strcmp(method, "ClearInsights") == 0 ||
                strcmp(method, "SetVisual") == 0 || strcmp(method, "ClearVisual") == 0;
  if (strcmp(method, "Discover") == 0) {
    *out = json_pack("{s:s,s:i}", "name", "Replay", "version", 1);
  } else if (strcmp(method, "List") == 0) {
    ListContext c = {json_array()};
    TimeSeriesMeta_EnumerateAll(ListOne, &c);
    *out = json_pack("{s:o}", "items", c.items);
  } else if (needsId && (id == NULL || id[0] == 0)) {
    result = Fail(out, "Missing id");
  } else if (strcmp(method, "SetInsights") == 0) {
    result = TimeSeriesMeta_SetInsights(id, Number(body, "x"), Number(body, "y")) == 0
                 ? Ok(out)
                 : Fail(out, "Failed to store insights placement");
  } else if (strcmp(method, "ClearInsights") == 0) {
    result = TimeSeriesMeta_ClearInsights(id) >= 0 ? Ok(out) : Fail(out, "Failed to clear insights placement");
  } else if (strcmp(method, "SetVisual") == 0) {
    const char* visual = json_string_value(json_object_get(body, "visual"));
    int known = visual == NULL || visual[0] == 0;
    for (int i = 0; i < 5 && !known; i++) known = strcmp(visual, g_ReplayVisuals[i]) == 0;
    if (!known)
      result = Fail(out, "Unknown visual");
    else
      result = TimeSeriesMeta_SetVisual(id, visual) == 0 ? Ok(out) : Fail(out, "Failed to store visual");
  } else if (strcmp(method, "ClearVisual") == 0) {
    result = TimeSeriesMeta_ClearVisual(id) >= 0 ? Ok(out) : Fail(out, "Failed to clear visual");
  } else if (strcmp(method, "NewSession") == 0) {
    ReplaySession* s = Replay_NewSession(&message->src);
    if (s == NULL)
      result = Fail(out, "Failed to start replay session");
    else
      *out = json_pack("{s:s}", "id", ReplaySession_GetID(s));
  } else {
    result = Fail(out, "Unknown method");
  }
  json_decref(local);
  return result;
}

int Replay_Initialize(void) {
  if (g_Replay != NULL) return 1;
  Replay* r = (Replay*)wCalloc(1, sizeof(Replay));
  if (r == NULL) return -1;
  LinkedList_Initialize(&r->sessions);
  g_Replay = r;
  ComValue* channel = ComValue_QuickParse("STRING(Replay)");
  if (channel != NULL && TuvoCore_SpawnSession(channel, REPLAY_UTILIZER, &r->session) == 0 && r->session != NULL) {
    r->session->context = r;
    r->session->messageReceived = NULL;
    r->session->jsonReceived = Replay_MessageReceived;
  } else {
    r->session = NULL;
  }
  r->task = StateMachineWorker_CreateTask(r, Replay_Work, "Replay", NULL);
  return 0;
}

void Replay_Dispose(void) {
  Replay* r = g_Replay;
  if (r == NULL) return;
  ReplaySession* s;
  while ((s = (ReplaySession*)LinkedList_RemoveFirst(&r->sessions)) != NULL) ReplaySession_Dispose(s);
  LinkedList_Dispose(&r->sessions);
  if (r->session != NULL) TuvoCore_UnSpawnSession(r->session);
  if (r->task != NULL) StateMachineWorker_DeleteTask(r->task);
  g_Replay = NULL;
  wFree(r);
}
