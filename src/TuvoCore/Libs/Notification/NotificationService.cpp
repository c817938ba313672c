#include "Notification/NotificationService.h"

#include <cstring>

#include "Communication/ComMessage.h"
#include "Definitions/Definitions.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "Services/Services.h"
#include "WAllocator/WAllocator.h"

#define TAG "NotificationService"

NotificationService* g_NotificationService = NULL;

int NotificationService_Start(void* context) {
  NotificationService* record = (NotificationService*)context;
  if (record == NULL) return -1;
  if (record->engine != NULL) return 0;
  int r = NotificationEngine_Initialize(&record->engine);
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "NotificationService: NotificationEngine_Initialize failed: %i", r);
    record->engine = NULL;
    return -2;
  }
  return 0;
}

int NotificationService_Work(void* context, uint64_t now) {
  NotificationService* record = (NotificationService*)context;
  if (record != NULL) NotificationEngine_Work(record->engine);
  return 0;
}

int NotificationService_Received(void* context, ComMessage* message, json_t* body, json_t** out, uint64_t now) {
  (void)now;
  NotificationService* record = (NotificationService*)context;
  if (record == NULL || record->engine == NULL || message == NULL) return -1;
  return NotificationEngine_HandleMessage(record->engine, message, body, out);
}

int NotificationService_Stop(void* context) {
  NotificationService* record = (NotificationService*)context;
  if (record == NULL) return -1;
  if (record->engine != NULL) {
    NotificationEngine_Dispose(record->engine);
    record->engine = NULL;
  }
  return 0;
}

int NotificationService_Initialize(void) {
  if (g_NotificationService != NULL) return 0;
  NotificationService* record = (NotificationService*)WAllocator_Calloc(sizeof(NotificationService));
  if (record == NULL) return -1;
  Service* service = NULL;
  int r = Services_Register(NOTIFICATIONSERVICE_UUID, "Notification", "0000000", 0, &service);
  if (r != 0 || service == NULL) {
    NLOG(NLOG_ERR, TAG, "NotificationService: Services_Register failed: %i", r);
    WAllocator_Free(record);
    return -2;
  }
  record->service = service;
  service->context = record;
  service->Start = NotificationService_Start;
  service->OnMessage = NotificationService_Received;
  service->methodInBody = 1;
  service->Work = NotificationService_Work;
  service->Stop = NotificationService_Stop;
  g_NotificationService = record;
  return 0;
}

void NotificationService_Dispose(void) {
  NotificationService* record = g_NotificationService;
  if (record == NULL) return;
  // The registry may have freed (and stopped) the service while it is torn down.
  Service* listed = NULL;
  if (record->service != NULL && Services_Get(NOTIFICATIONSERVICE_UUID, &listed) == 0 && listed == record->service) {
    Service_Stop(record->service);
    listed->context = NULL;
    Services_Unregister(record->service);
  }
  NotificationService_Stop(record);
  g_NotificationService = NULL;
  WAllocator_Free(record);
}
