#pragma once
// The alarm store: owns every alarm definition, loads "alarms/<id>.alarm" at
// start (dynamic ones only come back when their logic block creates them),
// evaluates each when it is due from the task "Alarms" (100 ms tick), writes
// changed definitions at most every 5000 ms (each file replaced atomically,
// through a scratch name that does not end in ".alarm"; a stored definition
// goes back into the file it came from, even when its "id" is not the file's
// name), serves the session "STRING(ALARMS)" and the dynamic-alarm interface
// of the Alarm logic block. A save that fails stays pending. Nothing is saved,
// removed or loaded while a link stands in place of "alarms".
// Ids name files: an empty id, ".", "..", one with "/" or one too long for a
// file name is refused. Every operation answers -1 while there is no store.
#include <jansson.h>

#include <cstdint>

#include "Alarms/AlarmDefinition.h"
#include "LinkedList/LinkedList.h"
#include "OwnerTrust/OwnerTrust.h"

#define ALARMS_FOLDER "alarms"
#define ALARMS_TICK_MS 100
#define ALARMS_SAVE_MS 5000
#define ALARMS_ID_MAX 249  // the id plus ".alarm" fits a 255-byte file name

struct vOviSession;
struct StateMachineTask;
struct ComMessage;

typedef struct Alarms {
  struct vOviSession* session;
  struct StateMachineTask* task;
  LinkedList definitions;  // AlarmDefinition*
  LinkedList owed;         // removed dynamic AlarmDefinition* whose last changes are not in their file yet
  uint8_t dirty;
  uint64_t nextSave;
  uint64_t nextTick;
} Alarms;

extern Alarms* g_Alarms;
extern const OwnerTrust_MethodLevel g_Alarms_Methods[];

// 0; 1 exists; -1 no memory.
int Alarms_Initialize(void);
// Saves what is dirty, frees everything and ends the session.
void Alarms_Dispose(void);
// 1 when the id can name a file in "alarms".
int Alarms_IsValidID(const char* id);
AlarmDefinition* Alarms_FindDefinition(const char* id);
// 0; -2 NULL; -3 no "id" string (or one that cannot name a file); -4 present (or "<id>.alarm" is
// the file of a loaded definition with another id); -5 not built.
int Alarms_CreateDefinition(const json_t* json);
// 0; -2 NULL id; -3 unknown; -4 not dynamic. Unsaved changes are written first;
// when that fails they stay owed to the file (retried with each batch, or
// taken back when the block creates its alarm again).
int Alarms_RemoveDefinition(const char* id);
// 0; -2 NULL id; -3 unknown.
int Alarms_SetState(const char* id, uint8_t value);
// 0; -2 unknown id (or, for Sign, not alarming).
int Alarms_Sign(const char* id);
int Alarms_Unsign(const char* id);
int Alarms_Block(const char* id);
int Alarms_Unblock(const char* id);
int Alarms_SetDelay(const char* id, uint32_t ms);
int Alarms_GetStatus(const char* id, uint8_t* alarming, uint8_t* isSigned, uint8_t* blocked, int32_t* counter);
int Alarms_GetRemainingDelay(const char* id, uint64_t now, uint64_t* out);
// Writes every dirty definition; one whose write fails stays dirty. The count of failures.
int Alarms_SaveDirtyDefinitions(void);
void Alarms_TaskFunc(struct StateMachineTask* task, uint64_t now);
// Session handler: -403 for a request that did not arrive decrypted or that the gate refuses.
int Alarms_JSONMessageReceived(void* context, struct ComMessage* message, json_t* body, json_t** out, uint64_t now);
