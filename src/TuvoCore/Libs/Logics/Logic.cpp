#include "Logics/Logic.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "File/File.h"
#include "Folder/Folder.h"
#include "JSON/JSON_Number.h"
#include "JSON/jansson_extend.h"
#include "Logics/Logics.h"
#include "NLog/NLog.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "VirtualDevice/VirtualDevice.h"
#include "WAllocator/WAllocator.h"

#define TAG "Logics"
#define STATE_PATH_MAX 256

// --- small JSON conversions ----------------------------------------------------------------

// A whole-text number of a JSON string; 1 and the value, else 0.
static int numericText(const json_t* json, double* out) {
  const char* text = json_string_value(json);
  if (text == NULL || text[0] == 0) return 0;
  char* end = NULL;
  double d = strtod(text, &end);
  if (end == text || *end != 0 || !std::isfinite(d)) return 0;
  *out = d;
  return 1;
}

static int unsignedOf(const json_t* json, uint32_t* out) {
  if (!json_is_integer(json)) return 0;
  json_int_t v = json_integer_value(json);
  if (v < 0 || v > (json_int_t)UINT32_MAX) return 0;
  *out = (uint32_t)v;
  return 1;
}

// --- applications ----------------------------------------------------------------------------

int Logic_Read(Logic* logic) {
  if (logic == NULL || logic->document == NULL) return -1;
  json_t* doc = logic->document;
  json_t* version = json_object_get(doc, "version");
  long v = 0;
  double d = 0;
  if (json_is_integer(version)) {
    v = (long)json_integer_value(version);
  } else if (json_is_real(version)) {
    // Saturated: a cast of a real beyond long is undefined.
    v = JSON_DoubleToInt32(json_real_value(version));
  } else if (numericText(version, &d)) {
    v = JSON_DoubleToInt32(d);
  }
  if (v != LOGIC_VERSION) return -2;

  if (logic->parent != NULL) {
    logic->tickInterval = logic->parent->tickInterval;
    logic->saveInterval = logic->parent->saveInterval;
    uuid_Clear(&logic->id);
  } else {
    const char* id = json_string_value(json_object_get(doc, "id"));
    if (id != NULL && uuid_Parse(&logic->id, id) == 0) {
      // canonical text made by the parse
    } else if (logic->device != NULL) {
      // A non-uuid id: the application takes its device's generated uuid, so
      // the model's destroy finds it by the device's id.
      uuid_Copy(&logic->id, &logic->device->id);
    } else {
      uuid_Generate(&logic->id);
    }
  }
  json_t* enabled = json_object_get(doc, "enabled");
  logic->enabled = json_is_false(enabled) ? 0 : 1;
  const char* name = json_string_value(json_object_get(doc, "name"));
  wString_Set(&logic->name, name != NULL ? name : LOGIC_DEFAULT_NAME);
  if (logic->enabled && !json_is_array(json_object_get(doc, "block"))) return -4;
  return 0;
}

int Logic_ReadBlocks(Logic* logic) {
  json_t* blocks = json_object_get(logic->document, "block");
  size_t i;
  json_t* object;
  json_array_foreach(blocks, i, object) {
    LogicBlock* block = NULL;
    if (LogicBlock_Initialize(logic, object, &block) != 0) continue;
    if (LinkedList_AddLast(&logic->blocks, block) != 0) LogicBlock_Dispose(block);
  }
  return 0;
}

namespace {
struct IndexEntry {
  uint32_t id;
  uint32_t order;
  LogicBlock* block;
};
int compareEntries(const void* a, const void* b) {
  const IndexEntry* x = (const IndexEntry*)a;
  const IndexEntry* y = (const IndexEntry*)b;
  if (x->id != y->id) return x->id < y->id ? -1 : 1;
  return x->order < y->order ? -1 : (x->order > y->order ? 1 : 0);
}
// The first block in list order with that id.
LogicBlock* findIndexed(const IndexEntry* index, uint32_t count, uint32_t id) {
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (index[mid].id < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < count && index[lo].id == id ? index[lo].block : NULL;
}
}  // namespace

static void connectBlock(Logic* logic, LogicBlock* target, const IndexEntry* index, uint32_t count) {
  size_t i;
  json_t* entry;
  json_array_foreach(target->input, i, entry) {
    const char* type = json_string_value(json_object_get(entry, "type"));
    const char* name = json_string_value(json_object_get(entry, "name"));
    const char* output = json_string_value(json_object_get(entry, "output"));
    uint32_t sourceId = 0;
    if (type == NULL || name == NULL || output == NULL || !unsignedOf(json_object_get(entry, "block"), &sourceId))
      continue;
    LogicBlock* source = index != NULL ? findIndexed(index, count, sourceId) : Logic_GetBlock(logic, sourceId);
    if (source == NULL) continue;
    LogicSlot* slot = NULL;
    if (LogicBlock_GetInput(target, type, name, &slot) != 1 || slot == NULL) {
      NLOG(NLOG_ERR, TAG,
           "Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetInput returned False)",
           output, sourceId, name, target->id);
      continue;
    }
    void* address = NULL;
    if (LogicBlock_GetOutput(source, type, output, &address) == 1) {
      *slot = address;
    } else {
      NLOG(NLOG_ERR, TAG,
           "Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetOutput returned False)",
           output, sourceId, name, target->id);
      *slot = NULL;
    }
  }
}

int Logic_ConnectBlocks(Logic* logic) {
  if (logic == NULL) return 0;
  uint32_t count = (uint32_t)logic->blocks.count;
  // Without memory for the index the lookups walk the list (slow, still right).
  IndexEntry* index = count > 0 ? (IndexEntry*)WAllocator_Alloc(sizeof(IndexEntry) * count) : NULL;
  if (index != NULL) {
    uint32_t i = 0;
    for (LinkedListNode* n = logic->blocks.first; n != NULL; n = n->next, i++) {
      LogicBlock* b = (LogicBlock*)n->item;
      index[i] = {b->id, i, b};
    }
    qsort(index, count, sizeof(IndexEntry), compareEntries);
  }
  for (LinkedListNode* n = logic->blocks.first; n != NULL; n = n->next) {
    LogicBlock* b = (LogicBlock*)n->item;
    if (json_array_size(b->input) > 0) connectBlock(logic, b, index, count);
  }
  WAllocator_Free(index);
  return 0;
}

int Logic_InitializeEx(Logics* owner, VirtualDevice* device, json_t* document, Logic* parent, const char* name,
                       int quiet, Logic** out) {
  if (out != NULL) *out = NULL;
  if (owner == NULL) return -1;
  Logic* logic = (Logic*)WAllocator_Calloc(sizeof(Logic));
  if (logic == NULL) return -1;
  logic->owner = owner;
  logic->device = device;
  logic->parent = parent;
  logic->document = json_incref(document);
  logic->tickInterval = LOGIC_TICK_INTERVAL;
  logic->saveInterval = LOGIC_SAVE_INTERVAL;
  LinkedList_Initialize(&logic->blocks);
  if (wString_Initialize(&logic->name, 16) != 0 || wString_Set(&logic->name, name != NULL ? name : LOGIC_UNSET_NAME) != 0) {
    Logic_Dispose(logic);
    return -1;
  }
  int rc = Logic_Read(logic);
  if (rc < 0) {
    if (!quiet) NLOG(NLOG_ERR, TAG, "Failed to read Logics application! Errorcode: %i", rc);
    Logic_Dispose(logic);
    return -3;
  }
  Logic_ReadBlocks(logic);
  Logic_ConnectBlocks(logic);
  if (parent == NULL) {
    logic->task = StateMachineWorker_CreateTask(logic, Logic_TaskWork, "Logic", logic->id.text);
    if (logic->task == NULL) {
      Logic_Dispose(logic);
      return -6;
    }
  }
  if (out != NULL) *out = logic;
  return 0;
}

int Logic_Initialize(Logics* owner, VirtualDevice* device, json_t* document, Logic* parent, const char* name,
                     Logic** out) {
  return Logic_InitializeEx(owner, device, document, parent, name, 0, out);
}

int32_t Logic_NextTick(Logic* logic, double now) {
  if (logic->nextTick > now) return -1;
  // Counted from this pass, not from the previous tick.
  logic->nextTick = now + logic->tickInterval;
  logic->tickCounter++;
  return logic->tickCounter;
}

void Logic_TaskWork(StateMachineTask* task, uint64_t now) {
  Logic* logic = task != NULL ? (Logic*)task->context : NULL;
  if (logic == NULL) return;
  double seconds = (double)now / 1000.0;
  Logic_Work(logic, seconds, Logic_NextTick(logic, seconds));
}

void Logic_Work(Logic* logic, double now, int32_t tick) {
  if (logic == NULL) return;
  for (LinkedListNode* n = logic->blocks.first; n != NULL; n = n->next) LogicBlock_Work((LogicBlock*)n->item, now, tick);
}

void Logic_Dispose(Logic* logic) {
  if (logic == NULL) return;
  while (logic->blocks.count > 0) LogicBlock_Dispose((LogicBlock*)LinkedList_RemoveFirst(&logic->blocks));
  LinkedList_Dispose(&logic->blocks);
  if (logic->document != NULL) json_decref(logic->document);
  if (logic->task != NULL) StateMachineWorker_DeleteTask(logic->task);
  wString_Dispose(&logic->name);
  WAllocator_Free(logic->fullName);
  WAllocator_Free(logic);
}

const char* Logic_GetFullName(Logic* logic) {
  if (logic == NULL) return NULL;
  if (logic->fullName != NULL) return logic->fullName;
  const char* own = logic->name.text != NULL ? logic->name.text : "";
  if (logic->parent == NULL) {
    size_t n = strlen(own) + 1;
    logic->fullName = (char*)WAllocator_Alloc(n);
    if (logic->fullName != NULL) memcpy(logic->fullName, own, n);
  } else {
    const char* up = Logic_GetFullName(logic->parent);
    if (up == NULL) up = "";
    size_t n = strlen(up) + 1 + strlen(own) + 1;
    logic->fullName = (char*)WAllocator_Alloc(n);
    if (logic->fullName != NULL) snprintf(logic->fullName, n, "%s/%s", up, own);
  }
  return logic->fullName;
}

LogicBlock* Logic_GetBlock(Logic* logic, uint32_t id) {
  if (logic == NULL) return NULL;
  for (LinkedListNode* n = logic->blocks.first; n != NULL; n = n->next)
    if (((LogicBlock*)n->item)->id == id) return (LogicBlock*)n->item;
  return NULL;
}

LogicBlock* Logic_GetBlockByUUID(Logic* logic, const char* text) {
  if (logic == NULL || text == NULL) return NULL;
  for (LinkedListNode* n = logic->blocks.first; n != NULL; n = n->next)
    if (strcmp(((LogicBlock*)n->item)->id_uuid.text, text) == 0) return (LogicBlock*)n->item;
  return NULL;
}

void* Logic_GetBlockByTypeAndName(Logic* logic, uint32_t type, const char* name) {
  if (logic == NULL || name == NULL) return NULL;
  for (LinkedListNode* n = logic->blocks.first; n != NULL; n = n->next) {
    LogicBlock* b = (LogicBlock*)n->item;
    if (b->type != type) continue;
    json_t* value = NULL;
    LogicBlock_GetConstant(b, "Name", &value);
    const char* text = json_string_value(value);
    if (text != NULL && strcmp(text, name) == 0) return b->context;
  }
  return NULL;
}

static const char* stateFolder(const Logic* logic) {
  return logic->owner->folder.text != NULL ? logic->owner->folder.text : LOGICS_FOLDER;
}

static int statePath(Logic* logic, const char* uuidText, char* out, size_t size) {
  if (logic == NULL || logic->owner == NULL || uuidText == NULL) return -1;
  const char* folder = stateFolder(logic);
  int n = snprintf(out, size, "%s/%s.json", folder, uuidText);
  return n > 0 && (size_t)n < size ? 0 : -1;
}

json_t* Logic_GetBlockStorage(Logic* logic, const char* uuidText) {
  char path[STATE_PATH_MAX];
  if (statePath(logic, uuidText, path, sizeof path) != 0 || !File_Exist(path)) return NULL;
  // A block's state comes only from the state folder itself, as it is saved:
  // not through a link in its place nor at the file's name.
  if (Folder_CheckNoLink(stateFolder(logic)) != 0) return NULL;
  json_error_t error;
  json_t* json = jansson_load_regular(path, 0, &error);
  if (json != NULL && !json_is_object(json)) {
    json_decref(json);
    return NULL;
  }
  return json;
}

int Logic_SetBlockStorage(Logic* logic, const char* uuidText, json_t* json) {
  char path[STATE_PATH_MAX];
  if (json == NULL || statePath(logic, uuidText, path, sizeof path) != 0) return -1;
  // Never written through a link in place of the state folder.
  if (Folder_CreateNoLink(stateFolder(logic)) < 0) return -1;
  char* text = json_dumps(json, JSON_INDENT(1));
  if (text == NULL) return -1;
  // Replaced atomically: a power cut leaves the old state or the new one.
  int rc = File_WriteAtomic(path, text, (int64_t)strlen(text));
  jansson_FreeText(text);
  return rc == 0 ? 0 : -1;
}

// --- blocks ------------------------------------------------------------------------------------

int LogicBlock_Initialize(Logic* logic, json_t* object, LogicBlock** out) {
  if (out != NULL) *out = NULL;
  LogicBlock* block = (LogicBlock*)WAllocator_Calloc(sizeof(LogicBlock));
  if (block == NULL) return -1;
  block->owner = logic;
  block->object = object;
  json_t* input = json_object_get(object, "input");
  json_t* constant = json_object_get(object, "constant");
  json_t* persistent = json_object_get(object, "persistent");
  block->input = json_is_array(input) ? input : NULL;
  block->constant = json_is_object(constant) ? constant : NULL;
  block->persistent = json_is_object(persistent) ? persistent : NULL;
  const char* uuidText = json_string_value(json_object_get(object, "uuid"));
  const LogicBlockType* entry = NULL;
  int ok = unsignedOf(json_object_get(object, "id"), &block->id) &&
           unsignedOf(json_object_get(object, "type"), &block->type) && uuidText != NULL &&
           (entry = LogicRegistry_Find(block->type)) != NULL;
  if (ok && uuid_Parse(&block->id_uuid, uuidText) != 0) uuid_Clear(&block->id_uuid);
  if (ok) {
    void* context = NULL;
    ok = entry->initialize(block, &context) == 0;
    block->context = context;
  }
  if (!ok) {
    LogicBlock_Dispose(block);
    return -2;
  }
  if (out != NULL) *out = block;
  return 0;
}

// Writes the state object; clears the flags on success. 0, -1.
static int writeState(LogicBlock* block) {
  if (Logic_SetBlockStorage(block->owner, block->id_uuid.text, block->state) != 0) return -1;
  block->dirty = 0;
  block->saveNow = 0;
  return 0;
}

void LogicBlock_Work(LogicBlock* block, double now, int32_t tick) {
  if (block->state != NULL && (block->saveNow || (block->dirty && block->nextSave <= now))) {
    block->nextSave = now + block->owner->saveInterval;
    writeState(block);  // a failure keeps both flags: save-now retries next pass
  }
  if (block->divider > 0 && (tick < 0 || tick % block->divider != 0)) return;
  if (block->Work != NULL && block->context != NULL) block->Work(block->context, now, tick);
}

int LogicBlock_GetOutput(LogicBlock* block, const char* type, const char* name, void** out) {
  if (block == NULL || block->GetOutput == NULL || block->context == NULL || type == NULL || name == NULL) return 0;
  return block->GetOutput(block->context, type, name, out);
}

int LogicBlock_GetInput(LogicBlock* block, const char* type, const char* name, LogicSlot** out) {
  if (block == NULL || block->GetInput == NULL || block->context == NULL || type == NULL || name == NULL) return 0;
  return block->GetInput(block->context, type, name, out);
}

int LogicBlock_Flush(LogicBlock* block) {
  if (block == NULL || block->state == NULL || !(block->dirty || block->saveNow)) return 0;
  return writeState(block);
}

void LogicBlock_Dispose(LogicBlock* block) {
  if (block == NULL) return;
  if (block->Dispose != NULL && block->context != NULL) block->Dispose(block->context);
  block->context = NULL;
  // Unwritten state is written now: a reload (data commit, bundle update, page
  // switched off and on) must not go back to state up to a save interval old.
  LogicBlock_Flush(block);
  if (block->state != NULL) json_decref(block->state);
  WAllocator_Free(block);
}

// --- constants ---------------------------------------------------------------------------------

int LogicBlock_GetConstant(LogicBlock* block, const char* key, json_t** out) {
  if (out != NULL) *out = NULL;
  if (block == NULL || key == NULL) return 0;
  json_t* v = block->persistent != NULL ? json_object_get(block->persistent, key) : NULL;
  if (v != NULL) {
    if (out != NULL) *out = v;
    return 2;
  }
  v = block->constant != NULL ? json_object_get(block->constant, key) : NULL;
  if (v != NULL) {
    if (out != NULL) *out = v;
    return 1;
  }
  return 0;
}

int LogicBlock_GetConstant_STRING(LogicBlock* block, const char* key, const char** out) {
  json_t* v = NULL;
  int rc = LogicBlock_GetConstant(block, key, &v);
  if (rc == 0 || !json_is_string(v)) return 0;
  if (out != NULL) *out = json_string_value(v);
  return rc;
}

int LogicBlock_GetConstant_WLDEC(LogicBlock* block, const char* key, double* out) {
  json_t* v = NULL;
  int rc = LogicBlock_GetConstant(block, key, &v);
  double d = 0;
  if (rc == 0) return 0;
  if (json_is_number(v))
    d = json_number_value(v);
  else if (!numericText(v, &d))
    return 0;
  if (out != NULL) *out = d;
  return rc;
}

int LogicBlock_GetConstant_BOOL(LogicBlock* block, const char* key, uint8_t* out) {
  json_t* v = NULL;
  int rc = LogicBlock_GetConstant(block, key, &v);
  uint8_t b = 0;
  if (rc == 0) return 0;
  if (json_is_boolean(v))
    b = json_is_true(v) ? 1 : 0;
  else if (json_is_integer(v))
    b = json_integer_value(v) > 0 ? 1 : 0;
  else if (json_is_real(v))
    b = json_real_value(v) > 0 ? 1 : 0;
  else
    return 0;
  if (out != NULL) *out = b;
  return rc;
}

int LogicBlock_GetConstant_ENUM(LogicBlock* block, const char* key, uint32_t* out) {
  json_t* v = NULL;
  int rc = LogicBlock_GetConstant(block, key, &v);
  uint32_t n = 0;
  if (rc == 0) return 0;
  if (json_is_real(v)) {
    double d = json_real_value(v);
    if (!(d >= 0 && d < 4294967296.0)) return 0;
    n = (uint32_t)d;
  } else if (!unsignedOf(v, &n)) {
    return 0;
  }
  if (out != NULL) *out = n;
  return rc;
}

// --- state -------------------------------------------------------------------------------------

// Loads the state file when none is held yet (tried again while there is none).
static json_t* loadState(LogicBlock* block) {
  if (block->state == NULL) block->state = Logic_GetBlockStorage(block->owner, block->id_uuid.text);
  return block->state;
}

int LogicBlock_GetStorageValue(LogicBlock* block, const char* key, json_t** out) {
  if (out != NULL) *out = NULL;
  if (block == NULL || loadState(block) == NULL) return -1;
  json_t* v = json_object_get(block->state, key);
  if (v == NULL) return -2;
  if (out != NULL) *out = v;
  return 0;
}

int LogicBlock_SetStorageValue(LogicBlock* block, const char* key, json_t* value, uint8_t saveNow) {
  if (block == NULL || key == NULL || value == NULL) {
    if (value != NULL) json_decref(value);
    return -1;
  }
  if (loadState(block) == NULL) block->state = json_object();
  if (block->state == NULL || json_object_set_new(block->state, key, value) != 0) return -1;
  block->dirty = 1;
  block->saveNow = saveNow;
  return 0;
}

int LogicBlock_GetStorage_WLDEC(LogicBlock* block, const char* key, double* out) {
  json_t* v = NULL;
  if (LogicBlock_GetStorageValue(block, key, &v) != 0) return -1;
  double d = 0;
  if (json_is_number(v))
    d = json_number_value(v);
  else if (!numericText(v, &d))
    return -2;
  if (out != NULL) *out = d;
  return 0;
}

int LogicBlock_GetStorage_Bool(LogicBlock* block, const char* key, uint8_t* out) {
  json_t* v = NULL;
  if (LogicBlock_GetStorageValue(block, key, &v) != 0) return -1;
  uint8_t b;
  if (json_is_boolean(v))
    b = json_is_true(v) ? 1 : 0;
  else if (json_is_number(v))
    b = json_number_value(v) > 0 ? 1 : 0;
  else
    return -2;
  if (out != NULL) *out = b;
  return 0;
}

int LogicBlock_SetStorage_WLDEC(LogicBlock* block, const char* key, double value, uint8_t saveNow) {
  if (block != NULL && block->state != NULL) {
    json_t* v = json_object_get(block->state, key);
    if (json_is_number(v) && json_number_value(v) == value) return 1;
  }
  return LogicBlock_SetStorageValue(block, key, json_real(value), saveNow);
}
