#pragma once
// The session "STRING(Progress)" (a child of the Core session) through which a
// client reads the progress table or has it streamed. Requests must arrive
// decrypted and pass the rights gate at read level:
//   "read", "load"  start streaming "update" messages to the sender;
//   "stop"          stop streaming;
//   "status"        the table with "streaming" and "count".
// While streaming, a changed table goes out within 250 ms and an unchanged one
// every 5000 ms; 30000 ms after the client's last request streaming stops.
// Log tag: "ProgressService".
#include <jansson.h>

#include <cstdint>

#include "Communication/ComValue.h"

struct ComMessage;
struct vOviSession;
struct StateMachineTask;

#define PROGRESS_UTILIZER "c6892dcd-2419-48af-8330-159d4a205a4c"
#define PROGRESS_CLIENT_IDLE_MS 30000
#define PROGRESS_PUMP_MS 250
#define PROGRESS_REPUSH_MS 5000
#define PROGRESS_SEND_TIMEOUT_MS 1000

extern struct vOviSession* g_Progress_Session;
extern struct StateMachineTask* g_Progress_Task;
extern uint8_t g_Progress_Streaming;
extern ComValue g_Progress_StreamDst;
extern uint64_t g_Progress_ClientSeen;
extern uint64_t g_Progress_NextPump;
extern uint32_t g_Progress_SentGeneration;
extern uint64_t g_Progress_LastPush;

// 0 started, 1 when the session exists already, -1 it could not be spawned.
int ProgressService_Start(void);
// Ends the task and the session and stops streaming.
void ProgressService_Dispose(void);
// The table's JSON form with "streaming" and "count" (a new reference).
json_t* ProgressService_StatusJSON(void);

// The session's JSON handler and the task's work (exposed for the tests).
int ProgressService_JSONMessageReceived(void* context, struct ComMessage* message, json_t* body, json_t** out,
                                        uint64_t now);
void ProgressService_TaskFunc(struct StateMachineTask* task, uint64_t now);
