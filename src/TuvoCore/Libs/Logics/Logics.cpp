#include "Logics/Logics.h"

#include <cstring>

#include "Communication/ComMessage.h"
#include "Folder/Folder.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoCore.h"
#include "VirtualDevice/VirtualDevice.h"
#include "VirtualDevice/VirtualManager.h"
#include "WAllocator/WAllocator.h"
#include "vOvi/Client/CloudClient.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviSession.h"

#define TAG "Logics"

static const OwnerTrust_MethodLevel s_Methods[] = {
    {"Commit", RIGHTS_PERMISSION_C},
    {NULL, 0},
};

static void endSession(Logics* module) {
  if (module->session == NULL) return;
  vOviSession* session = module->session;
  module->session = NULL;
  session->context = NULL;
  session->jsonReceived = NULL;
  session->messageReceived = NULL;
  TuvoCore_UnSpawnSession(session);
}

int Logics_Initialize(Logics** out) {
  if (out != NULL) *out = NULL;
  Logics* module = (Logics*)WAllocator_Calloc(sizeof(Logics));
  if (module == NULL) return -1;
  LinkedList_Initialize(&module->applications);
  if (wString_Initialize(&module->folder, 16) != 0 || wString_Set(&module->folder, LOGICS_FOLDER) != 0) {
    wString_Dispose(&module->folder);
    WAllocator_Free(module);
    return -1;
  }
  if (Folder_CreateNoLink(module->folder.text) < 0) {
    wString_Dispose(&module->folder);
    WAllocator_Free(module);
    return -4;
  }
  if (g_CloudNetwork != NULL && g_CloudNetwork->device != NULL) {
    ComValue channel;
    ComValue_Clear(&channel);
    ComValue_Parse(LOGICS_SESSION_CHANNEL, &channel);
    vOviSession* session = NULL;
    if (TuvoCore_SpawnSession(&channel, LOGICS_SESSION_UTILIZER, &session) != 0 || session == NULL) {
      NLOG(NLOG_ERR, TAG, "Failed to initialize session for Logics!");
      Logics_Dispose(module);
      return -5;
    }
    session->context = module;
    session->messageReceived = NULL;
    session->jsonReceived = Logics_JSONMessageReceived;
    module->session = session;
  }
  module->task = StateMachineWorker_CreateTask(module, Logics_Work, "Logics", "Logics");
  if (module->task == NULL) {
    Logics_Dispose(module);
    return -6;
  }
  // Last, once nothing else can fail: the model never holds a released module.
  VirtualDeviceModel* model = VirtualManager_RegisterModel(module, LOGICS_MODEL_TYPE, LOGICS_MODEL_ID,
                                                           LOGICS_MODEL_DESCRIPTION);
  if (model != NULL) {
    model->noFiles = 1;
    model->create = Logics_CreateHandle;
    model->getHandle = Logics_GetHandle;
    model->destroy = Logics_DestroyHandle;
    module->model = model;
  }
  if (out != NULL) *out = module;
  return 0;
}

int Logics_Dispose(Logics* module) {
  if (module == NULL) return 0;
  // The model goes first: nothing reaches this module through it any more.
  // Its devices stay with the manager (their applications are disposed here).
  if (module->model != NULL && VirtualManager_GetModel(LOGICS_MODEL_ID) == module->model)
    VirtualManager_UnregisterModel(module->model);
  module->model = NULL;
  if (module->task != NULL) StateMachineWorker_DeleteTask(module->task);
  module->task = NULL;
  while (module->applications.count > 0) Logic_Dispose((Logic*)LinkedList_RemoveFirst(&module->applications));
  endSession(module);
  LinkedList_Dispose(&module->applications);
  wString_Dispose(&module->folder);
  WAllocator_Free(module);
  return 0;
}

int Logics_LoadApplication(Logics* module, VirtualDevice* device, json_t* document, Logic** out) {
  if (out != NULL) *out = NULL;
  if (module == NULL) return -1;
  Logic* logic = NULL;
  if (Logic_Initialize(module, device, document, NULL, NULL, &logic) != 0) return -1;
  if (LinkedList_AddLast(&module->applications, logic) != 0) {
    Logic_Dispose(logic);
    return -1;
  }
  if (out != NULL) *out = logic;
  return 0;
}

int Logics_CreateHandle(VirtualDeviceModel* model, void* module, json_t* data, VirtualDevice* device) {
  (void)model;
  return Logics_LoadApplication((Logics*)module, device, data, NULL) == 0 ? 0 : -1;
}

json_t* Logics_GetHandle(void* module) {
  (void)module;
  return json_pack("{s:i}", "version", LOGICS_HANDLE_VERSION);
}

int Logics_DestroyHandle(void* context, const char* deviceId) {
  Logics* module = (Logics*)context;
  Logic* logic = Logics_GetApplication(module, deviceId);
  if (logic == NULL) return 1;
  LinkedList_Remove(&module->applications, logic);
  Logic_Dispose(logic);
  return 0;
}

Logic* Logics_GetApplication(Logics* module, const char* uuidText) {
  if (module == NULL || uuidText == NULL) return NULL;
  for (LinkedListNode* n = module->applications.first; n != NULL; n = n->next)
    if (strcmp(((Logic*)n->item)->id.text, uuidText) == 0) return (Logic*)n->item;
  return NULL;
}

int Logics_RemoveApplication(Logics* module, Logic* logic) {
  if (module != NULL && logic != NULL) LinkedList_Remove(&module->applications, logic);
  return 0;
}

int Logics_JSONMessageReceived(void* context, ComMessage* message, json_t* body, json_t** out, uint64_t now) {
  (void)now;
  Logics* module = (Logics*)context;
  if (out != NULL) *out = NULL;
  if (message == NULL || message->method.type != ComValue_Type_STRING) return 0;
  const char* method = message->method.payload.text;
  // A clear request may have been read or changed on its way: refused as the gate refuses.
  if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted) {
    NLOG(NLOG_WRN, TAG, "Logics: \"%s\" refused: the request did not arrive decrypted", method);
    return -403;
  }
  int gate = OwnerTrust_GateChannelMethod(message, method, s_Methods, "Logics");
  if (gate != 0) return gate;
  if (strcmp(method, "Commit") != 0) return 0;

  json_t* version = json_object_get(body, "version");
  const char* id = json_string_value(json_object_get(body, "uuid"));
  int code;
  const char* text;
  if (!json_is_integer(version) || json_integer_value(version) != 1) {
    code = -1;
    text = "Unknown request version!";
  } else if (id == NULL) {
    code = -2;
    text = "No uuid in request!";
  } else if (Logics_GetApplication(module, id) == NULL) {
    code = -3;
    text = "Failed to find app!";
  } else {
    // New data is committed through the device manager; this commits nothing.
    code = -4;
    text = "Failed to commit .save file!";
  }
  if (out != NULL) *out = json_string(text);
  return code;
}

void Logics_Work(StateMachineTask* task, uint64_t now) {
  (void)task;
  (void)now;
}
