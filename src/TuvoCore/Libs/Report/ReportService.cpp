#include "Report/ReportService.h"

#include <cstring>

#include "Communication/ComMessage.h"
#include "Definitions/Definitions.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "Services/Services.h"
#include "WAllocator/WAllocator.h"

#define TAG "ReportService"

ReportService* g_ReportService = NULL;

int ReportService_Start(void* context) {
  ReportService* record = (ReportService*)context;
  if (record == NULL) return -1;
  if (record->engine != NULL) return 0;
  int r = ReportEngine_Initialize(&record->engine);
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "ReportService: ReportEngine_Initialize failed: %i", r);
    record->engine = NULL;
    return -2;
  }
  return 0;
}

int ReportService_Work(void* context, uint64_t now) {
  ReportService* record = (ReportService*)context;
  if (record != NULL) ReportEngine_Work(record->engine, now);
  return 0;
}

int ReportService_Received(void* context, ComMessage* message, json_t* body, json_t** out, uint64_t now) {
  (void)now;
  ReportService* record = (ReportService*)context;
  if (record == NULL || record->engine == NULL || message == NULL) return -1;
  return ReportEngine_HandleMessage(record->engine, message, body, out);
}

int ReportService_Stop(void* context) {
  ReportService* record = (ReportService*)context;
  if (record == NULL) return -1;
  if (record->engine != NULL) {
    ReportEngine_Dispose(record->engine);
    record->engine = NULL;
  }
  return 0;
}

int ReportService_Initialize(void) {
  if (g_ReportService != NULL) return 0;
  ReportService* record = (ReportService*)WAllocator_Calloc(sizeof(ReportService));
  if (record == NULL) return -1;
  Service* service = NULL;
  int r = Services_Register(REPORTSERVICE_UUID, "Report", "0000000", 0, &service);
  if (r != 0 || service == NULL) {
    NLOG(NLOG_ERR, TAG, "ReportService: Services_Register failed: %i", r);
    WAllocator_Free(record);
    return -2;
  }
  record->service = service;
  service->context = record;
  service->Start = ReportService_Start;
  service->OnMessage = ReportService_Received;
  service->methodInBody = 1;
  service->Work = ReportService_Work;
  service->Stop = ReportService_Stop;
  g_ReportService = record;
  return 0;
}

void ReportService_Dispose(void) {
  ReportService* record = g_ReportService;
  if (record == NULL) return;
  // The registry may have freed (and stopped) the service while it is torn down.
  Service* listed = NULL;
  if (record->service != NULL && Services_Get(REPORTSERVICE_UUID, &listed) == 0 && listed == record->service) {
    Service_Stop(record->service);
    listed->context = NULL;
    Services_Unregister(record->service);
  }
  ReportService_Stop(record);
  g_ReportService = NULL;
  WAllocator_Free(record);
}
