#include "Alarms/AlarmDefinition.h"

#include <strings.h>

#include <cmath>
#include <cstring>

#include "JSON/JSON.h"
#include "Uuid/Uuid.h"
#include "VirtualDevice/VirtualManager.h"
#include "VirtualDevice/VirtualPoint.h"
#include "WAllocator/WAllocator.h"

static const char* const kOps[] = {">", "<", "==", "!=", ">=", "<="};

static char* Dup(const char* text) {
  if (text == NULL) text = "";
  size_t n = strlen(text);
  char* c = (char*)wAlloc(n + 1);
  if (c != NULL) memcpy(c, text, n + 1);
  return c;
}

static int OpFromText(const char* text) {
  for (int i = 0; i < 6; i++)
    if (strcmp(text, kOps[i]) == 0) return i;
  return AlarmOp_Equal;  // an unknown operator is stored (and written back) as "=="
}

// ---- condition tree --------------------------------------------------------------

void AlarmConditionGroup_Dispose(AlarmConditionGroup* g) {
  if (g == NULL) return;
  AlarmConditionNode* n;
  while ((n = (AlarmConditionNode*)LinkedList_RemoveFirst(&g->nodes)) != NULL) {
    if (n->kind == 1) {
      AlarmConditionGroup_Dispose((AlarmConditionGroup*)n->item);
    } else {
      AlarmConditionLeaf* leaf = (AlarmConditionLeaf*)n->item;
      if (leaf != NULL) wFree(leaf->point);
      wFree(leaf);
    }
    wFree(n);
  }
  LinkedList_Dispose(&g->nodes);
  wFree(g);
}

static int AddNode(AlarmConditionGroup* g, int kind, void* item) {
  AlarmConditionNode* n = (AlarmConditionNode*)wCalloc(1, sizeof(AlarmConditionNode));
  if (n == NULL) return -1;
  n->kind = kind;
  n->item = item;
  if (LinkedList_AddLast(&g->nodes, n) != 0) {
    wFree(n);
    return -1;
  }
  return 0;
}

int AlarmConditionGroup_Create(const json_t* json, AlarmConditionGroup** out) {
  if (out != NULL) *out = NULL;
  if (json == NULL || out == NULL) return -1;
  const char* logic = json_string_value(json_object_get(json, "logic"));
  if (logic == NULL) return -2;
  json_t* list = json_object_get(json, "conditions");
  if (!json_is_array(list)) return -3;
  AlarmConditionGroup* g = (AlarmConditionGroup*)wCalloc(1, sizeof(AlarmConditionGroup));
  if (g == NULL) return -4;
  LinkedList_Initialize(&g->nodes);
  g->logic = strcasecmp(logic, "AND") == 0 ? AlarmLogic_And : AlarmLogic_Or;
  size_t i;
  json_t* e;
  json_array_foreach(list, i, e) {
    if (!json_is_object(e)) continue;
    if (json_object_get(e, "logic") != NULL) {
      AlarmConditionGroup* child = NULL;
      if (AlarmConditionGroup_Create(e, &child) != 0) continue;
      if (AddNode(g, 1, child) != 0) {
        AlarmConditionGroup_Dispose(child);
        AlarmConditionGroup_Dispose(g);
        return -4;
      }
      continue;
    }
    const char* point = json_string_value(json_object_get(e, "point"));
    const char* op = json_string_value(json_object_get(e, "operator"));
    const char* value = json_string_value(json_object_get(e, "value"));
    ComValue v;
    if (point == NULL || op == NULL || value == NULL || ComValue_Parse(value, &v) < 0) continue;
    AlarmConditionLeaf* leaf = (AlarmConditionLeaf*)wCalloc(1, sizeof(AlarmConditionLeaf));
    if (leaf == NULL || (leaf->point = Dup(point)) == NULL || AddNode(g, 0, leaf) != 0) {
      if (leaf != NULL) wFree(leaf->point);
      wFree(leaf);
      AlarmConditionGroup_Dispose(g);
      return -4;
    }
    leaf->op = OpFromText(op);
    leaf->value = v;
  }
  *out = g;
  return 0;
}

int AlarmConditionLeaf_Evaluate(const AlarmConditionLeaf* leaf) {
  if (leaf == NULL) return 0;
  VirtualPoint* point = NULL;
  if (VirtualManager_GetPoint(leaf->point, &point) != 0 || point == NULL) return 0;
  ComValue a;
  memset(&a, 0, sizeof(a));
  if (VirtualPoint_PeekValue(point, &a) != 0) return 0;
  const ComValue* b = &leaf->value;
  if (a.type == ComValue_Type_STRING && b->type == ComValue_Type_STRING) {
    int equal = a.size == b->size && strcmp(a.payload.text, b->payload.text) == 0;
    if (leaf->op == AlarmOp_Equal) return equal;
    if (leaf->op == AlarmOp_NotEqual) return !equal;
    return 0;
  }
  if (a.type == ComValue_Type_BOOL && b->type == ComValue_Type_BOOL) {
    int equal = (a.payload.b == 1) == (b->payload.b == 1);
    if (leaf->op == AlarmOp_Equal) return equal;
    if (leaf->op == AlarmOp_NotEqual) return !equal;
    return 0;
  }
  double x = ComValue_ToDouble(&a), y = ComValue_ToDouble(b);
  switch (leaf->op) {
    case AlarmOp_Greater: return x > y;
    case AlarmOp_Less: return x < y;
    case AlarmOp_GreaterEqual: return x >= y;
    case AlarmOp_LessEqual: return x <= y;
    case AlarmOp_NotEqual: return fabs(x - y) >= ALARMDEFINITION_EQUAL_EPSILON;
    default: return fabs(x - y) < ALARMDEFINITION_EQUAL_EPSILON;
  }
}

static int NodeValue(const AlarmConditionNode* n) {
  return n->kind == 1 ? AlarmConditionGroup_Evaluate((const AlarmConditionGroup*)n->item)
                      : AlarmConditionLeaf_Evaluate((const AlarmConditionLeaf*)n->item);
}

int AlarmConditionGroup_Evaluate(const AlarmConditionGroup* g) {
  if (g == NULL || g->nodes.first == NULL) return 0;
  for (LinkedListNode* n = g->nodes.first; n != NULL; n = n->next) {
    int v = NodeValue((const AlarmConditionNode*)n->item);
    if (g->logic == AlarmLogic_And && v != 1) return 0;
    if (g->logic == AlarmLogic_Or && v == 1) return 1;
  }
  return g->logic == AlarmLogic_And ? 1 : 0;
}

json_t* AlarmConditionGroup_ToJSON(const AlarmConditionGroup* g) {
  if (g == NULL) return NULL;
  json_t* list = json_array();
  if (list == NULL) return NULL;
  for (LinkedListNode* n = g->nodes.first; n != NULL; n = n->next) {
    const AlarmConditionNode* node = (const AlarmConditionNode*)n->item;
    json_t* e;
    if (node->kind == 1) {
      e = AlarmConditionGroup_ToJSON((const AlarmConditionGroup*)node->item);
    } else {
      const AlarmConditionLeaf* leaf = (const AlarmConditionLeaf*)node->item;
      e = json_pack("{s:s,s:s,s:s}", "point", leaf->point, "operator",
                    kOps[leaf->op >= 0 && leaf->op <= 5 ? leaf->op : AlarmOp_Equal], "value",
                    ComValue_ToString(&leaf->value));
    }
    if (e == NULL || json_array_append_new(list, e) != 0) {
      json_decref(list);
      return NULL;
    }
  }
  return json_pack("{s:s,s:o}", "logic", g->logic == AlarmLogic_And ? "AND" : "OR", "conditions", list);
}

// ---- definition ------------------------------------------------------------------

static void TakeFields(AlarmDefinition* d, const json_t* j, int create) {
  json_t* v;
  if ((v = json_object_get(j, "priority")) != NULL && json_is_integer(v)) d->priority = (uint8_t)json_integer_value(v);
  if ((v = json_object_get(j, "aid")) != NULL && json_is_integer(v)) d->aid = (uint8_t)json_integer_value(v);
  // 32-bit fields: a number beyond them counts as absent, not as its low bits.
  if ((v = json_object_get(j, "delay")) != NULL && json_is_integer(v))
    d->delay = (uint32_t)JSON_getIntRange(j, "delay", 0, UINT32_MAX, d->delay, NULL);
  if ((v = json_object_get(j, "eval_interval")) != NULL && json_is_integer(v))
    d->evalInterval = (uint32_t)JSON_getIntRange(j, "eval_interval", 0, UINT32_MAX, d->evalInterval, NULL);
  if ((v = json_object_get(j, "state")) != NULL && json_is_boolean(v)) d->state = json_is_true(v);
  if ((v = json_object_get(j, "alarming")) != NULL && json_is_boolean(v)) d->alarming = json_is_true(v);
  if ((v = json_object_get(j, "signed")) != NULL && json_is_boolean(v)) d->isSigned = json_is_true(v);
  if ((v = json_object_get(j, "blocked")) != NULL && json_is_boolean(v)) d->blocked = json_is_true(v);
  if ((v = json_object_get(j, "counter")) != NULL && json_is_integer(v))
    d->counter = (uint32_t)JSON_getIntRange(j, "counter", 0, UINT32_MAX, d->counter, NULL);
  if (create && (v = json_object_get(j, "dynamic")) != NULL && json_is_boolean(v)) d->dynamic = json_is_true(v);
}

int AlarmDefinition_Create(const json_t* json, AlarmDefinition** out) {
  if (out != NULL) *out = NULL;
  if (json == NULL || out == NULL) return -1;
  AlarmDefinition* d = (AlarmDefinition*)wCalloc(1, sizeof(AlarmDefinition));
  if (d == NULL) return -2;
  const char* id = json_string_value(json_object_get(json, "id"));
  char fresh[37];
  if (id == NULL) {
    uuid u;
    uuid_Generate(&u);
    uuid_ToString(uuid_GetData(&u), fresh);
    id = fresh;
  }
  d->id = Dup(id);
  if (d->id == NULL) {
    wFree(d);
    return -3;
  }
  d->title = Dup(json_string_value(json_object_get(json, "title")));
  d->description = Dup(json_string_value(json_object_get(json, "description")));
  if (d->title == NULL || d->description == NULL) {
    AlarmDefinition_Dispose(d);
    return -2;
  }
  d->evalInterval = ALARMDEFINITION_EVAL_DEFAULT;
  TakeFields(d, json, 1);
  json_t* conditions = json_object_get(json, "conditions");
  if (json_is_object(conditions)) AlarmConditionGroup_Create(conditions, &d->conditions);
  *out = d;
  return 0;
}

void AlarmDefinition_Dispose(AlarmDefinition* d) {
  if (d == NULL) return;
  wFree(d->id);
  wFree(d->file);
  wFree(d->title);
  wFree(d->description);
  AlarmConditionGroup_Dispose(d->conditions);
  wFree(d);
}

void AlarmDefinition_Evaluate(AlarmDefinition* d, uint64_t now) {
  if (d == NULL) return;
  if (!d->dynamic && d->conditions != NULL) d->state = (uint8_t)AlarmConditionGroup_Evaluate(d->conditions);
  if (d->alarming && d->isSigned) {
    if (!d->state) {
      d->alarming = 0;
      d->isSigned = 0;
      d->delayRunning = 0;
      d->dirty = 1;
    }
  } else if (d->alarming) {
    if (!d->state) d->delayRunning = 0;
  } else if (d->state) {
    if (d->blocked) {
      d->delayRunning = 0;
    } else if (!d->delayRunning) {
      d->delayStart = now;
      d->delayRunning = 1;
    } else if (now >= d->delayStart + d->delay) {
      d->alarming = 1;
      d->delayRunning = 0;
      d->counter++;
      d->dirty = 1;
    }
  } else {
    d->delayRunning = 0;
  }
  d->nextEval = now + d->evalInterval;
}

void AlarmDefinition_SetState(AlarmDefinition* d, uint8_t value) {
  if (d != NULL) d->state = value ? 1 : 0;
}

int AlarmDefinition_Sign(AlarmDefinition* d) {
  if (d == NULL) return -1;
  if (!d->alarming) return -2;
  d->isSigned = 1;
  d->counter = 0;
  d->dirty = 1;
  return 0;
}

int AlarmDefinition_Unsign(AlarmDefinition* d) {
  if (d == NULL) return -1;
  d->isSigned = 0;
  d->dirty = 1;
  return 0;
}

int AlarmDefinition_Block(AlarmDefinition* d) {
  if (d == NULL) return -1;
  d->blocked = 1;
  d->dirty = 1;
  return 0;
}

int AlarmDefinition_Unblock(AlarmDefinition* d) {
  if (d == NULL) return -1;
  d->blocked = 0;
  d->dirty = 1;
  return 0;
}

void AlarmDefinition_SetDelay(AlarmDefinition* d, uint32_t ms) {
  if (d != NULL) d->delay = ms;
}

int AlarmDefinition_UpdateFromJSON(AlarmDefinition* d, const json_t* json) {
  if (d == NULL || json == NULL) return -1;
  if (d->dynamic) return -2;
  const char* title = json_string_value(json_object_get(json, "title"));
  const char* description = json_string_value(json_object_get(json, "description"));
  if (title != NULL) {
    char* c = Dup(title);
    if (c != NULL) {
      wFree(d->title);
      d->title = c;
    }
  }
  if (description != NULL) {
    char* c = Dup(description);
    if (c != NULL) {
      wFree(d->description);
      d->description = c;
    }
  }
  TakeFields(d, json, 0);
  json_t* conditions = json_object_get(json, "conditions");
  if (json_is_object(conditions)) {
    AlarmConditionGroup_Dispose(d->conditions);
    d->conditions = NULL;
    AlarmConditionGroup_Create(conditions, &d->conditions);
  }
  d->dirty = 1;
  return 0;
}

const char* AlarmDefinition_GetID(const AlarmDefinition* d) { return d != NULL ? d->id : NULL; }
int AlarmDefinition_IsDynamic(const AlarmDefinition* d) { return d != NULL && d->dynamic; }
uint64_t AlarmDefinition_GetNextEvalTime(const AlarmDefinition* d) { return d != NULL ? d->nextEval : 0; }
int AlarmDefinition_IsDirty(const AlarmDefinition* d) { return d != NULL && d->dirty; }
void AlarmDefinition_ClearDirty(AlarmDefinition* d) {
  if (d != NULL) d->dirty = 0;
}
int AlarmDefinition_IsAlarming(const AlarmDefinition* d) { return d != NULL && d->alarming; }
int AlarmDefinition_IsSigned(const AlarmDefinition* d) { return d != NULL && d->isSigned; }
int AlarmDefinition_IsBlocked(const AlarmDefinition* d) { return d != NULL && d->blocked; }
uint32_t AlarmDefinition_GetCounter(const AlarmDefinition* d) { return d != NULL ? d->counter : 0; }

uint64_t AlarmDefinition_GetRemainingDelay(const AlarmDefinition* d, uint64_t now) {
  if (d == NULL || !d->delayRunning || now >= d->delayStart + d->delay) return 0;
  return d->delayStart + d->delay - now;
}

json_t* AlarmDefinition_ToJSON(const AlarmDefinition* d) {
  if (d == NULL) return NULL;
  json_t* o = json_pack("{s:s s:b s:i s:i s:s s:s s:I s:I s:b s:b s:b s:b s:I}", "id", d->id, "dynamic", d->dynamic,
                        "priority", (int)d->priority, "aid", (int)d->aid, "title", d->title, "description",
                        d->description, "delay", (json_int_t)d->delay, "eval_interval", (json_int_t)d->evalInterval,
                        "state", d->state, "alarming", d->alarming, "signed", d->isSigned, "blocked", d->blocked,
                        "counter", (json_int_t)d->counter);
  if (o != NULL && d->conditions != NULL) {
    json_t* tree = AlarmConditionGroup_ToJSON(d->conditions);
    if (tree == NULL || json_object_set_new(o, "conditions", tree) != 0) {
      json_decref(o);
      return NULL;
    }
  }
  return o;
}

json_t* AlarmDefinition_ToListJSON(const AlarmDefinition* d) {
  if (d == NULL) return NULL;
  return json_pack("{s:s s:i s:i s:s s:b s:b s:b s:i}", "id", d->id, "priority", (int)d->priority, "aid", (int)d->aid,
                   "title", d->title, "alarming", d->alarming, "signed", d->isSigned, "blocked", d->blocked, "counter",
                   (int32_t)d->counter);
}
