#pragma once
// The logic engine: one application (a JSON graph of typed blocks, top-level
// or a page nested in an InlinePage block) and its blocks. Loading creates
// the blocks through the type registry (LogicRegistry.cpp, one table), wires
// every input entry to the output value it reads, and a pass runs the blocks
// in document order with the one-second tick. Each block may keep a small
// JSON state object in "storage/<block uuid>.json", written at most once per
// save interval unless the block asks for an immediate write.
//
// Pins are resolved to value addresses once, at wiring; a pass does no
// lookups. An input slot holds the address of the source value, or NULL while
// the pin is unconnected. Pin types: "BOOL" (uint8_t, 1 true), "DEC" (double),
// "STRING" (wString), "CARRIER_LINE", "NETWORK_LINE".
// Single-threaded. Log tag: "Logics".
#include <jansson.h>

#include <cstdint>

#include "LinkedList/LinkedList.h"
#include "Uuid/Uuid.h"
#include "wString/wString.h"

struct Logics;
struct VirtualDevice;
struct StateMachineTask;
typedef struct Logic Logic;
typedef struct LogicBlock LogicBlock;

#define LOGIC_VERSION 3
#define LOGIC_TICK_INTERVAL 1.0
// The least time between two ordinary state writes of one block: frequent
// state changes must not wear the storage card.
#define LOGIC_SAVE_INTERVAL 60.0
#define LOGIC_DEFAULT_NAME "NoName!"
#define LOGIC_UNSET_NAME "NotSetYet"

// An input slot: the address of the connected source value, NULL unconnected.
typedef const void* LogicSlot;

// The five operations of a block type (named Logics_<Name>_Initialize, ...).
// Initialize fills the block's four operation fields and its divider and
// returns 0, or -1 without memory (any nonzero result is a failure).
typedef int (*LogicBlock_InitializeFn)(LogicBlock* block, void** context);
// 1 and the address of the named output value when name and type match, else 0.
typedef int (*LogicBlock_GetOutputFn)(void* context, const char* type, const char* name, void** out);
// 1 and the address of the named input slot when name and type match, else 0.
typedef int (*LogicBlock_GetInputFn)(void* context, const char* type, const char* name, LogicSlot** out);
// now: application time in seconds (monotonic); tick: the tick number, -1 between ticks.
typedef void (*LogicBlock_WorkFn)(void* context, double now, int32_t tick);
typedef void (*LogicBlock_DisposeFn)(void* context);

struct LogicBlock {
  uint8_t dirty;    // the state object changed since the last write
  uint8_t saveNow;  // write the state on the next pass, whatever the interval
  Logic* owner;
  json_t* object;      // the element of "block" (borrowed from the document)
  json_t* input;       // its "input" array, or NULL
  json_t* constant;    // its "constant" object, or NULL
  json_t* persistent;  // its "persistent" object, or NULL
  json_t* state;       // the state object, loaded on first use, or NULL
  double nextSave;     // seconds
  uuid id_uuid;        // from "uuid" (all zeros when it does not parse)
  uint32_t id;
  uint32_t type;
  int32_t divider;  // 0 every pass, 1 tick passes only
  void* context;
  LogicBlock_GetOutputFn GetOutput;
  LogicBlock_GetInputFn GetInput;
  LogicBlock_WorkFn Work;
  LogicBlock_DisposeFn Dispose;
};

struct Logic {
  struct Logics* owner;
  struct VirtualDevice* device;  // the "LOGIC" device of a top-level application, NULL for a page
  Logic* parent;                 // the enclosing application of a page
  uuid id;                       // from "id" (top level); zeros for a page
  json_t* document;              // one reference
  int32_t tickCounter;
  double tickInterval;  // seconds
  double nextTick;      // seconds
  double saveInterval;  // seconds
  uint8_t enabled;
  wString name;
  char* fullName;  // kept once computed
  struct StateMachineTask* task;  // "Logic/<uuid>", top level only
  LinkedList blocks;              // LogicBlock*, document order
};

// One entry of the type registry.
typedef struct LogicBlockType {
  uint32_t type;
  const char* name;
  LogicBlock_InitializeFn initialize;
} LogicBlockType;

// The registry entry of a type, NULL when the type is not built (refused).
const LogicBlockType* LogicRegistry_Find(uint32_t type);

// --- applications ---------------------------------------------------------------------
// Builds, reads, populates and wires one application; without a parent it also
// gets its own worker task. 0; -1 no owner or no memory; -3 the document was
// refused (logged); -6 no task.
int Logic_Initialize(struct Logics* owner, struct VirtualDevice* device, json_t* document, Logic* parent,
                     const char* name, Logic** out);
// As Logic_Initialize; quiet 1 leaves a refused document unlogged (a caller
// that retries every pass logs only the first refusal of a series).
int Logic_InitializeEx(struct Logics* owner, struct VirtualDevice* device, json_t* document, Logic* parent,
                       const char* name, int quiet, Logic** out);
// 0; -1 no document; -2 "version" is not 3; -4 enabled without a "block" array.
int Logic_Read(Logic* logic);
// Creates the blocks that load, in array order; always 0.
int Logic_ReadBlocks(Logic* logic);
// Wires every block's input entries (again); always 0. Not quadratic: the
// source ids are looked up in a sorted index.
int Logic_ConnectBlocks(Logic* logic);
// The worker-task function of a top-level application (now: monotonic ms).
void Logic_TaskWork(struct StateMachineTask* task, uint64_t now);
// The tick of a pass at now seconds: the new tick number, or -1 between ticks.
int32_t Logic_NextTick(Logic* logic, double now);
// One pass over the blocks in list order.
void Logic_Work(Logic* logic, double now, int32_t tick);
// Disposes the blocks (their unwritten state is written first), the document
// reference, the task and the application.
void Logic_Dispose(Logic* logic);
// Its name (top level) or "<parent full name>/<name>" (page); kept once computed.
const char* Logic_GetFullName(Logic* logic);
LogicBlock* Logic_GetBlock(Logic* logic, uint32_t id);
LogicBlock* Logic_GetBlockByUUID(Logic* logic, const char* text);
// The context of the first block of that type whose constant "Name" equals name.
void* Logic_GetBlockByTypeAndName(Logic* logic, uint32_t type, const char* name);
// The state file as JSON (new reference), NULL when absent or unreadable.
json_t* Logic_GetBlockStorage(Logic* logic, const char* uuidText);
// Replaces the state file atomically (one-space indentation). 0, -1.
int Logic_SetBlockStorage(Logic* logic, const char* uuidText, json_t* json);

// --- blocks -----------------------------------------------------------------------------
// 0; -1 no memory; -2 "id", "type" or "uuid" missing, a type not built, or the
// type's Initialize failed.
int LogicBlock_Initialize(Logic* logic, json_t* object, LogicBlock** out);
// State flush (every pass), divider, Work.
void LogicBlock_Work(LogicBlock* block, double now, int32_t tick);
// 0 when the operation or the context is missing.
int LogicBlock_GetOutput(LogicBlock* block, const char* type, const char* name, void** out);
int LogicBlock_GetInput(LogicBlock* block, const char* type, const char* name, LogicSlot** out);
// Writes pending state now (used at disposal). 0 written or nothing to write, -1.
int LogicBlock_Flush(LogicBlock* block);
void LogicBlock_Dispose(LogicBlock* block);

// Constants: 2 from "persistent", 1 from "constant", 0 absent (value borrowed).
int LogicBlock_GetConstant(LogicBlock* block, const char* key, json_t** out);
// Typed lookups: the LogicBlock_GetConstant result with the value, or 0 and
// the caller's preset value untouched when absent or not convertible.
int LogicBlock_GetConstant_STRING(LogicBlock* block, const char* key, const char** out);
int LogicBlock_GetConstant_WLDEC(LogicBlock* block, const char* key, double* out);
int LogicBlock_GetConstant_BOOL(LogicBlock* block, const char* key, uint8_t* out);
int LogicBlock_GetConstant_ENUM(LogicBlock* block, const char* key, uint32_t* out);

// State. Get: 0 and the value (borrowed); -1 no state; -2 key absent.
int LogicBlock_GetStorageValue(LogicBlock* block, const char* key, json_t** out);
// Takes over the value's reference. 0, -1 the key cannot be set.
int LogicBlock_SetStorageValue(LogicBlock* block, const char* key, json_t* value, uint8_t saveNow);
// 0; -1 no state or key absent; -2 the value does not convert.
int LogicBlock_GetStorage_WLDEC(LogicBlock* block, const char* key, double* out);
int LogicBlock_GetStorage_Bool(LogicBlock* block, const char* key, uint8_t* out);
// 1 unchanged (same number stored), else the LogicBlock_SetStorageValue result.
int LogicBlock_SetStorage_WLDEC(LogicBlock* block, const char* key, double value, uint8_t saveNow);
