#include "Progress/ProgressService.h"

#include <cstring>

#include "Communication/ComMessage.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "Progress/Progress.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoCore.h"
#include "vOvi/vOviSession.h"

#define TAG "ProgressService"

vOviSession* g_Progress_Session;
StateMachineTask* g_Progress_Task;
uint8_t g_Progress_Streaming;
ComValue g_Progress_StreamDst;
uint64_t g_Progress_ClientSeen;
uint64_t g_Progress_NextPump;
uint32_t g_Progress_SentGeneration;
uint64_t g_Progress_LastPush;

json_t* ProgressService_StatusJSON(void) {
  json_t* status = Progress_ToJSON();
  if (status == NULL) return NULL;
  json_object_set_new(status, "streaming", json_boolean(g_Progress_Streaming));
  json_object_set_new(status, "count", json_integer(Progress_Count()));
  return status;
}

int ProgressService_JSONMessageReceived(void* context, ComMessage* message, json_t* body, json_t** out,
                                        uint64_t now) {
  if (message == NULL || out == NULL) return -1;
  if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted) return -1;
  if (message->type != ComMessage_Type_Request) return 0;
  if (message->method.type != ComValue_Type_STRING) return -1;
  if (OwnerTrust_AuthorizeMessageRoot(message, RIGHTS_PERMISSION_R, "Progress") != 1) return -403;
  const char* method = message->method.payload.text;
  g_Progress_ClientSeen = now;
  if (strcmp(method, "read") == 0 || strcmp(method, "load") == 0) {
    g_Progress_StreamDst = message->src;
    g_Progress_Streaming = 1;
    g_Progress_SentGeneration = Progress_Generation() - 1;
    g_Progress_NextPump = now;
  } else if (strcmp(method, "stop") == 0) {
    g_Progress_Streaming = 0;
  } else if (strcmp(method, "status") != 0) {
    *out = json_string("Unknown method");
    return -1;
  }
  *out = ProgressService_StatusJSON();
  return 0;
}

void ProgressService_TaskFunc(StateMachineTask* task, uint64_t now) {
  Progress_Work(now);
  if (g_Progress_Session == NULL || !g_Progress_Streaming) return;
  if (now > g_Progress_ClientSeen + PROGRESS_CLIENT_IDLE_MS) {
    g_Progress_Streaming = 0;
    return;
  }
  if (now < g_Progress_NextPump) return;
  g_Progress_NextPump = now + PROGRESS_PUMP_MS;
  uint32_t generation = Progress_Generation();
  if (generation == g_Progress_SentGeneration && now < g_Progress_LastPush + PROGRESS_REPUSH_MS) return;
  json_t* table = Progress_ToJSON();
  if (table == NULL) return;
  ComMessage* m = NULL;
  int rc = vOviSession_CreateJSONMessage(g_Progress_Session, &g_Progress_StreamDst, ComMessage_Type_UnAck, "update",
                                         table, &m);
  json_decref(table);
  if (rc != 0 || m == NULL) return;
  if (vOviSession_SendMessage(g_Progress_Session, m, PROGRESS_SEND_TIMEOUT_MS, 1, NULL, NULL) != 0) {
    vOviSession_DestroyMessage(g_Progress_Session, m);
    return;
  }
  g_Progress_SentGeneration = generation;
  g_Progress_LastPush = now;
}

int ProgressService_Start(void) {
  if (g_Progress_Session != NULL) return 1;
  Progress_InitializeGlobal();
  ComValue channel;
  ComValue_Clear(&channel);
  ComValue* parsed = ComValue_QuickParse("STRING(Progress)");
  if (parsed != NULL) channel = *parsed;
  vOviSession* session = NULL;
  int rc = TuvoCore_SpawnSession(&channel, PROGRESS_UTILIZER, &session);
  if (rc != 0 || session == NULL) {
    NLOG(NLOG_ERR, TAG, "ProgressService_Start: TuvoCore_SpawnSession failed: %i", rc != 0 ? rc : -1);
    return -1;
  }
  session->context = NULL;
  session->messageReceived = NULL;
  session->jsonReceived = ProgressService_JSONMessageReceived;
  g_Progress_Session = session;
  g_Progress_Task = StateMachineWorker_CreateTask(NULL, ProgressService_TaskFunc, "Progress", NULL);
  return 0;
}

void ProgressService_Dispose(void) {
  if (g_Progress_Task != NULL) StateMachineWorker_DeleteTask(g_Progress_Task);
  g_Progress_Task = NULL;
  if (g_Progress_Session != NULL) TuvoCore_UnSpawnSession(g_Progress_Session);
  g_Progress_Session = NULL;
  g_Progress_Streaming = 0;
  ComValue_Clear(&g_Progress_StreamDst);
}
