// The service registry: its list, its task that reconciles each service's
// running state with its wanted state, and the "STRING(Services)" handler.
#include <cstring>

#include "Communication/ComMessage.h"
#include "Communication/ComValue.h"
#include "Folder/Folder.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "Services/Services.h"
#include "TuvoCore.h"
#include "WAllocator/WAllocator.h"
#include "vOvi/vOviSession.h"

#define TAG "Services"

Services* g_Services = NULL;

int Services_InitializeGlobal(void) {
  if (g_Services != NULL) return 1;
  Services* registry = (Services*)WAllocator_Calloc(sizeof(Services));
  if (registry == NULL) return -1;
  Folder_CreateNoLink("apps");
  LinkedList_Initialize(&registry->list);
  registry->disposing = 0;
  registry->task = StateMachineWorker_CreateTask(registry, Services_Work, "Services", NULL);
  if (registry->task == NULL) {
    LinkedList_Dispose(&registry->list);
    WAllocator_Free(registry);
    return -2;
  }
  g_Services = registry;
  ComValue* channel = ComValue_QuickParse(SERVICES_SESSION_CHANNEL);
  if (channel == NULL || TuvoCore_SpawnSession(channel, SERVICES_SESSION_UTILIZER, &registry->session) != 0)
    registry->session = NULL;
  if (registry->session != NULL) {
    registry->session->context = registry;
    registry->session->messageReceived = NULL;
    registry->session->jsonReceived = Services_JSONMessageReceived;
  }
  return 0;
}

int Services_Register(const char* uuidText, const char* name, const char* icon, uint8_t enabledDefault,
                      Service** out) {
  if (out != NULL) *out = NULL;
  if (g_Services == NULL) {
    NLOG(NLOG_ERR, TAG, "{Services} Services_Register: Failed to initialize Service. Errorocode: %i", -3);
    return -1;
  }
  Service* service = NULL;
  int r = Service_InitializePtr(uuidText, name, icon, enabledDefault, &service);
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "{Services} Services_Register: Failed to initialize Service. Errorocode: %i", r);
    return -1;
  }
  if (LinkedList_AddLast(&g_Services->list, service) != 0) {
    NLOG(NLOG_ERR, TAG, "{Services} Services_Register: Failed to initialize Service. Errorocode: %i", -1);
    Service_DisposePtr(&service);
    return -1;
  }
  if (out != NULL) *out = service;
  return 0;
}

int Services_Unregister(Service* service) {
  // While the registry is torn down every record goes anyway, and the pointer
  // handed in may already be gone: it is not touched.
  if (g_Services == NULL || g_Services->disposing || service == NULL) return 0;
  if (LinkedList_Remove(&g_Services->list, service) != NULL) Service_DisposePtr(&service);
  return 0;
}

int Services_Get(const char* uuidText, Service** out) {
  if (out != NULL) *out = NULL;
  if (g_Services == NULL || uuidText == NULL) return 1;
  for (LinkedListNode* node = g_Services->list.first; node != NULL; node = node->next) {
    Service* service = (Service*)node->item;
    if (strcmp(service->uuid.text, uuidText) == 0) {
      if (out != NULL) *out = service;
      return 0;
    }
  }
  return 1;
}

LinkedList* Services_GetList(void) { return g_Services != NULL ? &g_Services->list : NULL; }

void Services_DisposeGlobal(void) {
  if (g_Services == NULL) return;
  g_Services->disposing = 1;
  // Last registered first: the services a Start registered go before the
  // service that registered them.
  Service* service;
  while ((service = (Service*)LinkedList_RemoveLast(&g_Services->list)) != NULL) Service_DisposePtr(&service);
  LinkedList_Dispose(&g_Services->list);
  if (g_Services->task != NULL) StateMachineWorker_DeleteTask(g_Services->task);
  if (g_Services->session != NULL) TuvoCore_UnSpawnSession(g_Services->session);
  WAllocator_Free(g_Services);
  g_Services = NULL;
}

void Services_Work(StateMachineTask* task, uint64_t now) {
  // By position: a Start or Stop may register or unregister services, so no
  // node is held across a call.
  if (g_Services != NULL) {
    for (int32_t i = 0; i < g_Services->list.count; i++) {
      Service* service = (Service*)LinkedList_Get(&g_Services->list, i);
      if (service != NULL) Service_Work(service);
      if (g_Services == NULL) break;
    }
  }
  StateMachineWorker_SuspendTask(task, SERVICES_PASS_MS);
}

int Services_Gate(ComMessage* message, int level, Service* service) {
  RightsChain chain;
  if (service != NULL) {
    OwnerTrust_RightsChain_Make(&chain, Service_GetRightsString(service), NULL, 'S', service->uuid.text, NULL);
  } else {
    OwnerTrust_RightsChain_Make(&chain, NULL, NULL, 'X', "Services", NULL);
  }
  OwnerTrust_RightsChain_Insert(&chain, OwnerTrust_Rights_GroupAcl(1));
  return OwnerTrust_AuthorizeMessageOp(message, level, &chain) == 1 ? 0 : -403;
}

static json_t* ListEntry(const Service* service) {
  return json_pack("{s:s,s:s,s:s,s:b}", "id", service->uuid.text, "name", service->name, "icon", service->icon,
                   "enabled", service->enabled ? 1 : 0);
}

static int SetServiceEnabled(ComMessage* message, json_t* body, json_t** out, int on) {
  const char* id = json_string_value(json_object_get(body, "id"));
  if (id == NULL) return -1;
  Service* service = NULL;
  if (Services_Get(id, &service) != 0) {
    int r = Services_Gate(message, RIGHTS_PERMISSION_C, NULL);
    return r != 0 ? r : -2;
  }
  int r = Services_Gate(message, RIGHTS_PERMISSION_C, service);
  if (r != 0) return r;
  if (service->adminOnly && OwnerTrust_AuthorizeMessage(message, 1) != 1) return -403;
  // Starting or stopping a service is taken only as it came through an
  // encrypted session: a clear request may have been read or changed on its way.
  if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted) {
    NLOG(NLOG_WRN, TAG, "{Services} \"%s\" refused: the request did not arrive decrypted", on ? "enable" : "disable");
    return -403;
  }
  r = on ? Service_Enable(service) : Service_Disable(service);
  if (r != 0) {
    if (on) {
      NLOG(NLOG_ERR, TAG, "{Services} Failed to enable service %s! Errorcode: %i", service->uuid.text, r);
    } else {
      NLOG(NLOG_ERR, TAG, "{Services} Failed to disable service %s! Errorcode: %i", service->uuid.text, r);
    }
    return -3;
  }
  if (out != NULL) *out = json_pack("{s:s,s:b}", "id", service->uuid.text, "enabled", service->enabled ? 1 : 0);
  return 0;
}

int Services_JSONMessageReceived(void* context, ComMessage* message, json_t* body, json_t** out, uint64_t now) {
  if (message == NULL || message->method.type != ComValue_Type_STRING || g_Services == NULL) return 0;
  const char* method = message->method.payload.text;
  if (strcmp(method, "Discover") == 0) {
    int r = Services_Gate(message, RIGHTS_PERMISSION_L, NULL);
    if (r != 0) return r;
    if (out != NULL) *out = json_object();
    return 0;
  }
  if (strcmp(method, "list") == 0) {
    int r = Services_Gate(message, RIGHTS_PERMISSION_L, NULL);
    if (r != 0) return r;
    json_t* list = json_array();
    if (list == NULL) return -1;
    for (LinkedListNode* node = g_Services->list.first; node != NULL; node = node->next)
      json_array_append_new(list, ListEntry((const Service*)node->item));
    if (out != NULL) {
      *out = list;
    } else {
      json_decref(list);
    }
    return 0;
  }
  if (strcmp(method, "enable") == 0) return SetServiceEnabled(message, body, out, 1);
  if (strcmp(method, "disable") == 0) return SetServiceEnabled(message, body, out, 0);
  return 0;
}
