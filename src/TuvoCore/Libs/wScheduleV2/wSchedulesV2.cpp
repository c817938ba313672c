#include "wScheduleV2/wSchedulesV2.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Args/Args.h"
#include "Communication/ComMessage.h"
#include "Communication/ComValue.h"
#include "Folder/Folder.h"
#include "JSON/jansson_extend.h"
#include "JSON/JSON.h"
#include "NLog/NLog.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoCore.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"
#include "vOvi/vOviSession.h"

static const char* kTag = "wSchedulesV2";

wSchedulesV2* g_wSchedulesV2 = NULL;

const OwnerTrust_MethodLevel g_wSchedulesV2_Methods[] = {
    {"discover", 0}, {"list", 0},  {"read", 1},   {"item.events", 1},
    {"create", 3},   {"write", 3}, {"delete", 4}, {NULL, 0},
};

// ---- collection ------------------------------------------------------------------

static void Work(StateMachineTask* task, uint64_t now) {
  wSchedulesV2* c = (wSchedulesV2*)task->context;
  if (c == NULL) return;
  for (LinkedListNode* n = c->schedules.first; n != NULL; n = n->next) wScheduleV2_Work((wScheduleV2*)n->item, now);
}

int wSchedulesV2_Initialize(wSchedulesV2** out) {
  if (out != NULL) *out = NULL;
  wSchedulesV2* c = (wSchedulesV2*)wCalloc(1, sizeof(wSchedulesV2));
  if (c == NULL || out == NULL) {
    wFree(c);
    return -1;
  }
  LinkedList_Initialize(&c->schedules);
  c->task = StateMachineWorker_CreateTask(c, Work, "wSchedulesV2", NULL);
  if (c->task == NULL) {
    wFree(c);
    return -2;
  }
  if (Folder_CreateNoLink(WSCHEDULEV2_FOLDER) < 0) {
    StateMachineWorker_DeleteTask(c->task);
    wFree(c);
    return -3;
  }
  ComValue* channel = ComValue_QuickParse(WSCHEDULESV2_CHANNEL);
  int r = channel != NULL ? TuvoCore_SpawnSession(channel, WSCHEDULESV2_UTILIZER, &c->session) : -1;
  if (r != 0 || c->session == NULL) {
    NLOG(NLOG_ERR, kTag, "wSchedulesV2_Initialize: TuvoCore_SpawnSession failed: %i", r);
    StateMachineWorker_DeleteTask(c->task);
    wFree(c);
    return -4;
  }
  c->session->context = c;
  c->session->messageReceived = NULL;
  c->session->jsonReceived = wSchedulesV2_JSON_Received;
  const char* cap = Args_Read("schedule-events-max");
  if (cap != NULL) {
    // strtoul takes "-1" as its largest value; beyond 32 bits the default stays (0).
    char* end = NULL;
    unsigned long long bytes = cap[0] != '-' ? strtoull(cap, &end, 10) : 0;
    wScheduleV2_SetEventLogMax(bytes <= UINT32_MAX ? (uint32_t)bytes : 0);
  }
  *out = c;
  return 0;
}

int wSchedulesV2_InitializeGlobal(void) {
  if (g_wSchedulesV2 != NULL) return 1;
  return wSchedulesV2_Initialize(&g_wSchedulesV2);
}

int wSchedulesV2_GetSchedule(wSchedulesV2* c, const char* uuidText, wScheduleV2** out) {
  if (out != NULL) *out = NULL;
  if (c == NULL || uuidText == NULL) return 1;
  for (LinkedListNode* n = c->schedules.first; n != NULL; n = n->next) {
    wScheduleV2* s = (wScheduleV2*)n->item;
    if (strcasecmp(s->uuidText, uuidText) == 0) {
      if (out != NULL) *out = s;
      return 0;
    }
  }
  return 1;
}

static int Open(wSchedulesV2* c, const char* uuidText, const char* name,
                const char outputs[WSCHEDULEV2_OUTPUTS][WSCHEDULEV2ITEM_NAME_MAX + 1], wScheduleV2** out) {
  if (out != NULL) *out = NULL;
  if (c == NULL || out == NULL) return -1;
  if (wSchedulesV2_GetSchedule(c, uuidText, out) == 0) return 1;
  wScheduleV2* s = NULL;
  if (wScheduleV2_Initialize(c, uuidText, name, outputs, &s) != 0 || s == NULL) return -1;
  if (LinkedList_AddLast(&c->schedules, s) != 0) {
    wScheduleV2_Dispose(s);
    return -1;
  }
  *out = s;
  return 0;
}

int wSchedulesV2_OpenOrCreate(wSchedulesV2* c, const char* uuidText, const char* name,
                              const char outputs[WSCHEDULEV2_OUTPUTS][WSCHEDULEV2ITEM_NAME_MAX + 1],
                              wScheduleV2** out) {
  int r = Open(c, uuidText, name, outputs, out);
  if (r == 0) (*out)->held = 1;
  return r;
}

void wSchedulesV2_RemoveSchedule(wSchedulesV2* c, wScheduleV2* s) {
  if (c == NULL || s == NULL) return;
  if (LinkedList_Remove(&c->schedules, s) == NULL) return;
  wScheduleV2_Dispose(s);
}

void wSchedulesV2_Dispose(wSchedulesV2* c) {
  if (c == NULL) return;
  if (c->session != NULL) TuvoCore_UnSpawnSession(c->session);
  if (c->task != NULL) StateMachineWorker_DeleteTask(c->task);
  wScheduleV2* s;
  while ((s = (wScheduleV2*)LinkedList_RemoveFirst(&c->schedules)) != NULL) wScheduleV2_Dispose(s);
  LinkedList_Dispose(&c->schedules);
  wFree(c);
}

void wSchedulesV2_DisposeGlobal(void) {
  wSchedulesV2_Dispose(g_wSchedulesV2);
  g_wSchedulesV2 = NULL;
}

// ---- session ---------------------------------------------------------------------

static int Fail(json_t** out, int code, const char* text) {
  if (out != NULL) *out = json_string(text);
  return code;
}

// The text as a jansson value (NULL when it does not parse).
static json_t* FromText(const wString* t) { return json_loadb(t->data, t->length, 0, NULL); }

static wScheduleV2* Find(wSchedulesV2* c, json_t* body, json_t** out, int* code) {
  const char* id = json_string_value(json_object_get(body, "uuid"));
  if (id == NULL) {
    *code = Fail(out, -1, "Missing uuid");
    return NULL;
  }
  wScheduleV2* s = NULL;
  if (wSchedulesV2_GetSchedule(c, id, &s) != 0) {
    *code = Fail(out, -2, "Schedule not found");
    return NULL;
  }
  return s;
}

static int Read(wSchedulesV2* c, json_t* body, json_t** out) {
  int code = 0;
  wScheduleV2* s = Find(c, body, out, &code);
  if (s == NULL) return code;
  json_t* items = json_object_get(body, "items");
  wString t;
  json_t* data = NULL;
  if (wString_Initialize(&t, 4096) == 0) {
    if (wScheduleV2_GetData(s, items == NULL || json_is_true(items), &t) == 0) data = FromText(&t);
    wString_Dispose(&t);
  }
  if (data == NULL) return Fail(out, -3, "Failed to read schedule");
  *out = data;
  return 0;
}

static int ItemEvents(wSchedulesV2* c, json_t* body, json_t** out) {
  int code = 0;
  wScheduleV2* s = Find(c, body, out, &code);
  if (s == NULL) return code;
  const char* from = json_string_value(json_object_get(body, "from"));
  const char* to = json_string_value(json_object_get(body, "to"));
  if (from == NULL || to == NULL) return Fail(out, -3, "Missing from/to");
  json_t* max = json_object_get(body, "max");
  // A "max" beyond int gets the default, not its low 32 bits (2^32 would list without a limit).
  int pageSize = json_is_integer(max) ? (int)JSON_getIntRange(body, "max", INT32_MIN, INT32_MAX,
                                                              WSCHEDULESV2_EVENTS_DEFAULT_MAX, NULL)
                                      : WSCHEDULESV2_EVENTS_DEFAULT_MAX;
  const char* only = json_string_value(json_object_get(body, "item"));
  json_t* list = json_array();
  if (list == NULL) return -1;
  for (LinkedListNode* n = s->items.first; n != NULL; n = n->next) {
    wScheduleV2Item* it = (wScheduleV2Item*)n->item;
    if (only != NULL && strcasecmp(only, it->uuidText) != 0) continue;
    wString t;
    if (wString_Initialize(&t, 1024) != 0) continue;
    json_t* events = wScheduleV2Item_GetEvents(it, from, to, pageSize, 0, 0, &t) == 0 ? FromText(&t) : NULL;
    wString_Dispose(&t);
    if (events == NULL) continue;
    json_array_append_new(list, json_pack("{s:s,s:s,s:o}", "uuid", it->uuidText, "title", it->title, "events", events));
  }
  *out = list;
  return 0;
}

static int Create(wSchedulesV2* c, json_t* body, json_t** out) {
  const char* id = json_string_value(json_object_get(body, "uuid"));
  char fresh[37];
  if (id == NULL || !uuid_Validate(id)) {
    uuid u;
    uuid_Generate(&u);
    uuid_ToString(uuid_GetData(&u), fresh);
    id = fresh;
  }
  const char* name = json_string_value(json_object_get(body, "name"));
  char outputs[WSCHEDULEV2_OUTPUTS][WSCHEDULEV2ITEM_NAME_MAX + 1];
  memset(outputs, 0, sizeof(outputs));
  json_t* list = json_object_get(body, "outputs");
  for (size_t i = 0; i < WSCHEDULEV2_OUTPUTS && i < json_array_size(list); i++) {
    const char* o = json_string_value(json_array_get(list, i));
    if (o != NULL) snprintf(outputs[i], sizeof(outputs[i]), "%s", o);
  }
  wScheduleV2* s = NULL;
  // The session's own open holds nothing: only a block's does.
  if (Open(c, id, name != NULL ? name : "Unnamed", outputs, &s) < 0 || s == NULL || wScheduleV2_Save(s) != 0)
    return Fail(out, -1, "Failed to create schedule");
  *out = json_pack("{s:s,s:s}", "uuid", s->uuidText, "name", s->name);
  return 0;
}

static int Write(wSchedulesV2* c, json_t* body, json_t** out) {
  int code = 0;
  wScheduleV2* s = Find(c, body, out, &code);
  if (s == NULL) return code;
  // The body goes through the schedules' own parser, as a file would.
  char* text = json_dumps(body, JSON_COMPACT);
  int r = text != NULL ? wScheduleV2_ApplyWrite(s, text) : -3;
  jansson_FreeText(text);
  if (r != 0) return Fail(out, -3, "Failed to write schedule");
  *out = json_object();
  return 0;
}

static int Delete(wSchedulesV2* c, json_t* body, json_t** out) {
  int code = 0;
  wScheduleV2* s = Find(c, body, out, &code);
  if (s == NULL) return code;
  // A block still holds it: freeing it would leave the block on a freed record.
  if (s->held) return Fail(out, -3, "Schedule in use");
  wSchedulesV2_RemoveSchedule(c, s);
  *out = json_object();
  return 0;
}

int wSchedulesV2_JSON_Received(void* context, ComMessage* message, json_t* body, json_t** out, uint64_t now) {
  (void)now;
  wSchedulesV2* c = (wSchedulesV2*)context;
  if (c == NULL || message == NULL || message->method.type != ComValue_Type_STRING) return 0;
  const char* method = message->method.payload.text;
  // A clear request may have been read or changed on its way: refused as the gate refuses.
  if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted) {
    NLOG(NLOG_WRN, kTag, "wSchedulesV2: \"%s\" refused: the request did not arrive decrypted", method);
    return -403;
  }
  int gate = OwnerTrust_GateChannelMethod(message, method, g_wSchedulesV2_Methods, "wSchedulesV2");
  if (gate != 0) return gate;
  if (strcmp(method, "discover") == 0) {
    if (out != NULL) *out = json_pack("{s:s,s:i}", "name", "wSchedulesV2", "version", 2);
    return 0;
  }
  if (strcmp(method, "list") == 0) {
    json_t* a = json_array();
    for (LinkedListNode* n = c->schedules.first; a != NULL && n != NULL; n = n->next) {
      wScheduleV2* s = (wScheduleV2*)n->item;
      json_array_append_new(a, json_pack("{s:s,s:s}", "uuid", s->uuidText, "name", s->name));
    }
    if (out != NULL)
      *out = a;
    else
      json_decref(a);
    return 0;
  }
  json_t* local = NULL;
  if (out == NULL) out = &local;
  int r = 0;
  if (strcmp(method, "read") == 0)
    r = Read(c, body, out);
  else if (strcmp(method, "item.events") == 0)
    r = ItemEvents(c, body, out);
  else if (strcmp(method, "create") == 0)
    r = Create(c, body, out);
  else if (strcmp(method, "write") == 0)
    r = Write(c, body, out);
  else if (strcmp(method, "delete") == 0)
    r = Delete(c, body, out);
  json_decref(local);
  return r;
}
