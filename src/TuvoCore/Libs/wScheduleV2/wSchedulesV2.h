#pragma once
// The program's collection of open week schedules: made on first use by the
// AdvancedSchedule block, with the task "wSchedulesV2" that steps every
// schedule and the session "STRING(wSchedulesV2)" through which clients list,
// read, create, write and delete schedules and list their items' occurrences.
// A schedule a block opened is held: the session cannot delete it under the
// block. Log tag "wSchedulesV2".
#include <jansson.h>

#include <cstdint>

#include "LinkedList/LinkedList.h"
#include "OwnerTrust/OwnerTrust.h"
#include "wScheduleV2/wScheduleV2.h"

#define WSCHEDULESV2_CHANNEL "STRING(wSchedulesV2)"
#define WSCHEDULESV2_UTILIZER "4d2a3cb9-55cb-4fd2-9f6e-3af8d6d0fde1"
#define WSCHEDULESV2_EVENTS_DEFAULT_MAX 200

struct StateMachineTask;
struct vOviSession;
struct ComMessage;

typedef struct wSchedulesV2 {
  LinkedList schedules;  // wScheduleV2*
  struct StateMachineTask* task;
  struct vOviSession* session;
} wSchedulesV2;

extern wSchedulesV2* g_wSchedulesV2;
// The rights level of each session method (unlisted ones need 3).
extern const OwnerTrust_MethodLevel g_wSchedulesV2_Methods[];

// 1 exists; else wSchedulesV2_Initialize's result.
int wSchedulesV2_InitializeGlobal(void);
// 0; -1 out of memory; -2 no task; -3 no folder; -4 no session (all undone).
int wSchedulesV2_Initialize(wSchedulesV2** out);
// 0 found, 1 not.
int wSchedulesV2_GetSchedule(wSchedulesV2* collection, const char* uuidText, wScheduleV2** out);
// For a block: 1 and the schedule already open (not held for this caller); 0
// opened or created and held; -1 failed.
int wSchedulesV2_OpenOrCreate(wSchedulesV2* collection, const char* uuidText, const char* name,
                              const char outputs[WSCHEDULEV2_OUTPUTS][WSCHEDULEV2ITEM_NAME_MAX + 1],
                              wScheduleV2** out);
// Unlinks and frees the schedule (its files stay); ends a block's hold.
void wSchedulesV2_RemoveSchedule(wSchedulesV2* collection, wScheduleV2* schedule);
void wSchedulesV2_Dispose(wSchedulesV2* collection);
void wSchedulesV2_DisposeGlobal(void);
// Session handler: -403 for a request that did not arrive decrypted or that the gate refuses.
int wSchedulesV2_JSON_Received(void* context, struct ComMessage* message, json_t* body, json_t** out, uint64_t now);
