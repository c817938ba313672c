#pragma once
// One alarm: a condition over point values (an AND/OR tree of leaves "point
// operator value") or, for a dynamic alarm, a state set by its logic block; an
// activation delay; and its life raised -> signed (acknowledged) -> cleared,
// with a block switch and an activation counter. Times are monotonic ms and
// never stored. Leaves read points with VirtualPoint_PeekValue: an alarm
// watches a value, it never takes over a write meant for the point's device.
#include <jansson.h>

#include <cstdint>

#include "Communication/ComValue.h"
#include "LinkedList/LinkedList.h"

#define ALARMDEFINITION_EVAL_DEFAULT 1000
#define ALARMDEFINITION_EQUAL_EPSILON 0.0001

enum { AlarmOp_Greater = 0, AlarmOp_Less = 1, AlarmOp_Equal = 2, AlarmOp_NotEqual = 3, AlarmOp_GreaterEqual = 4,
       AlarmOp_LessEqual = 5 };
enum { AlarmLogic_And = 0, AlarmLogic_Or = 1 };

typedef struct AlarmConditionLeaf {
  char* point;  // "<device uuid>.<point name>"
  int32_t op;
  ComValue value;
} AlarmConditionLeaf;

typedef struct AlarmConditionGroup {
  int32_t logic;
  LinkedList nodes;  // AlarmConditionNode*
} AlarmConditionGroup;

typedef struct AlarmConditionNode {
  int32_t kind;  // 0 leaf, 1 group
  void* item;
} AlarmConditionNode;

typedef struct AlarmDefinition {
  char* id;
  uint8_t dynamic;
  uint8_t priority;
  uint16_t aid;
  char* title;
  char* description;
  uint32_t delay;
  uint32_t evalInterval;
  uint8_t state;
  uint8_t alarming;
  uint8_t isSigned;
  uint8_t blocked;
  uint32_t counter;
  AlarmConditionGroup* conditions;
  uint64_t nextEval;
  uint64_t delayStart;
  uint8_t delayRunning;
  uint8_t dirty;
  char* file;  // set by the store: the name of the file it came from when that is not "<id>.alarm"
} AlarmDefinition;

// 0; -1 NULL argument; -2 no memory; -3 the id copy failed.
int AlarmDefinition_Create(const json_t* json, AlarmDefinition** out);
void AlarmDefinition_Dispose(AlarmDefinition* definition);
void AlarmDefinition_Evaluate(AlarmDefinition* definition, uint64_t now);
void AlarmDefinition_SetState(AlarmDefinition* definition, uint8_t value);
// 0; -2 not alarming; -1 NULL.
int AlarmDefinition_Sign(AlarmDefinition* definition);
int AlarmDefinition_Unsign(AlarmDefinition* definition);
int AlarmDefinition_Block(AlarmDefinition* definition);
int AlarmDefinition_Unblock(AlarmDefinition* definition);
void AlarmDefinition_SetDelay(AlarmDefinition* definition, uint32_t ms);
// 0; -1 NULL; -2 dynamic (nothing changes).
int AlarmDefinition_UpdateFromJSON(AlarmDefinition* definition, const json_t* json);
const char* AlarmDefinition_GetID(const AlarmDefinition* definition);
int AlarmDefinition_IsDynamic(const AlarmDefinition* definition);
uint64_t AlarmDefinition_GetNextEvalTime(const AlarmDefinition* definition);
int AlarmDefinition_IsDirty(const AlarmDefinition* definition);
void AlarmDefinition_ClearDirty(AlarmDefinition* definition);
int AlarmDefinition_IsAlarming(const AlarmDefinition* definition);
int AlarmDefinition_IsSigned(const AlarmDefinition* definition);
int AlarmDefinition_IsBlocked(const AlarmDefinition* definition);
uint32_t AlarmDefinition_GetCounter(const AlarmDefinition* definition);
uint64_t AlarmDefinition_GetRemainingDelay(const AlarmDefinition* definition, uint64_t now);
json_t* AlarmDefinition_ToJSON(const AlarmDefinition* definition);
json_t* AlarmDefinition_ToListJSON(const AlarmDefinition* definition);

// 0; -1 NULL; -2 no "logic" string; -3 "conditions" not an array; -4 no memory.
int AlarmConditionGroup_Create(const json_t* json, AlarmConditionGroup** out);
int AlarmConditionGroup_Evaluate(const AlarmConditionGroup* group);
int AlarmConditionLeaf_Evaluate(const AlarmConditionLeaf* leaf);
json_t* AlarmConditionGroup_ToJSON(const AlarmConditionGroup* group);
void AlarmConditionGroup_Dispose(AlarmConditionGroup* group);
