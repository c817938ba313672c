#include "Metrics/MetricsService.h"

#include <cstring>

#include "Communication/ComMessage.h"
#include "Definitions/Definitions.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "Services/Services.h"
#include "WAllocator/WAllocator.h"

#define TAG "MetricsService"

MetricsService* g_MetricsService = NULL;

int MetricsService_Start(void* context) {
  MetricsService* record = (MetricsService*)context;
  if (record == NULL) return -1;
  if (record->engine != NULL) return 0;
  int r = MetricsEngine_Initialize(&record->engine);
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "MetricsService: MetricsEngine_Initialize failed: %i", r);
    record->engine = NULL;
    return -2;
  }
  return 0;
}

int MetricsService_Work(void* context, uint64_t now) {
  MetricsService* record = (MetricsService*)context;
  if (record != NULL) MetricsEngine_Work(record->engine, now);
  return 0;
}

int MetricsService_OnMessage(void* context, ComMessage* message, json_t* body, json_t** out, uint64_t now) {
  (void)now;
  MetricsService* record = (MetricsService*)context;
  if (record == NULL || record->engine == NULL || message == NULL) return -1;
  return MetricsEngine_HandleMessage(record->engine, message, body, out);
}

int MetricsService_Stop(void* context) {
  MetricsService* record = (MetricsService*)context;
  if (record == NULL) return -1;
  if (record->engine != NULL) {
    MetricsEngine_SyncAll(record->engine);
    MetricsEngine_Dispose(record->engine);
    record->engine = NULL;
  }
  return 0;
}

int MetricsService_Initialize(void) {
  if (g_MetricsService != NULL) return 0;
  MetricsService* record = (MetricsService*)WAllocator_Calloc(sizeof(MetricsService));
  if (record == NULL) return -1;
  Service* service = NULL;
  int r = Services_Register(METRICSSERVICE_UUID, "Metrics", "0000000", 0, &service);
  if (r != 0 || service == NULL) {
    NLOG(NLOG_ERR, TAG, "MetricsService: Services_Register failed: %i", r);
    WAllocator_Free(record);
    return -2;
  }
  record->service = service;
  service->context = record;
  service->Start = MetricsService_Start;
  service->OnMessage = MetricsService_OnMessage;
  service->methodInBody = 1;
  service->Work = MetricsService_Work;
  service->Stop = MetricsService_Stop;
  g_MetricsService = record;
  return 0;
}

void MetricsService_Dispose(void) {
  MetricsService* record = g_MetricsService;
  if (record == NULL) return;
  // The registry may have freed (and stopped) the service while it is torn down.
  Service* listed = NULL;
  if (record->service != NULL && Services_Get(METRICSSERVICE_UUID, &listed) == 0 && listed == record->service) {
    Service_Stop(record->service);
    listed->context = NULL;
    Services_Unregister(record->service);
  }
  MetricsService_Stop(record);
  g_MetricsService = NULL;
  WAllocator_Free(record);
}
