#include "Spotprice/SpotpriceService.h"

#include <cmath>
#include <cstring>

#include "Communication/ComValue.h"
#include "NLog/NLog.h"
#include "Services/Services.h"
#include "Spotprice/Spotprice.h"
#include "Uuid/Uuid.h"
#include "VirtualDevice/VirtualManager.h"
#include "WAllocator/WAllocator.h"

#define TAG "SpotpriceService"

SpotpriceService* g_SpotpriceService = NULL;

const char* const SpotpriceService_PointNames[SPOTPRICESERVICE_POINTS] = {
    "now",         "today_min",   "today_max", "today_avg", "forward_min", "forward_max",
    "forward_avg", "month_min",   "month_max", "month_avg", "area",
};

static void ForgetDevice(SpotpriceService* record) {
  record->device = NULL;
  for (int i = 0; i < SPOTPRICESERVICE_POINTS; i++) record->points[i] = NULL;
}

void SpotpriceService_BuildPoints(SpotpriceService* record) {
  if (record == NULL || record->device == NULL) return;
  for (int i = 0; i < SPOTPRICESERVICE_POINTS; i++) {
    const char* name = SpotpriceService_PointNames[i];
    VirtualPoint* point = NULL;
    if (VirtualDevice_GetPoint(record->device, name, &point) == 0 && point != NULL) {
      record->points[i] = point;
      continue;
    }
    record->points[i] = NULL;
    int area = i == SpotpricePoint_Area;
    json_t* json = json_pack("{s:s,s:i,s:i,s:s,s:s}", "name", name, "direction", 1, "type",
                             area ? ComValue_Type_UI8 : ComValue_Type_FLOAT, "value",
                             area ? "UI8(0)" : "FLOAT(0.00)", "unit", area ? "" : SPOTPRICE_UNIT);
    if (json == NULL) {
      NLOG(NLOG_ERR, TAG, "SpotpriceService: jansson_pack failed for point '%s'", name);
      continue;
    }
    int r = VirtualDevice_CreatePoint(record->device, json, &point);
    if (r != 0 || point == NULL) {
      NLOG(NLOG_ERR, TAG, "SpotpriceService: Failed to create point '%s' (%i)", name, r);
      continue;
    }
    record->points[i] = point;
  }
}

int SpotpriceService_DeviceCreate(VirtualDeviceModel* model, void* context, json_t* data, VirtualDevice* device) {
  (void)model;
  (void)data;
  SpotpriceService* record = (SpotpriceService*)context;
  if (record == NULL || device == NULL) return -1;
  record->device = device;
  SpotpriceService_BuildPoints(record);
  return 0;
}

json_t* SpotpriceService_DeviceGet(void* context) {
  (void)context;
  return json_pack("{s:s}", "description", "Spot price (öre/kWh)");
}

int SpotpriceService_DeviceDestroy(void* context, const char* deviceId) {
  (void)deviceId;
  SpotpriceService* record = (SpotpriceService*)context;
  if (record != NULL) ForgetDevice(record);
  return 0;
}

static int SetUpDevice(SpotpriceService* record) {
  if (g_VirtualManager == NULL) return -1;
  VirtualDeviceModel* model = VirtualManager_GetModel(SPOTPRICESERVICE_MODEL);
  if (model == NULL) {
    model = VirtualManager_RegisterModel(record, "device", SPOTPRICESERVICE_MODEL, "Spotprice");
    if (model == NULL) {
      NLOG(NLOG_ERR, TAG, "SpotpriceService: VirtualManager_RegisterModel failed");
      return -1;
    }
  }
  model->context = record;
  model->create = SpotpriceService_DeviceCreate;
  model->getHandle = SpotpriceService_DeviceGet;
  model->destroy = SpotpriceService_DeviceDestroy;
  record->model = model;
  uuid id;
  uuid_GenerateHash(&id, SPOTPRICESERVICE_DEVICE_SEED);
  VirtualDevice* device = NULL;
  if (VirtualManager_GetDeviceByID(id.text, &device) != 0 || device == NULL) {
    json_t* json = json_pack("{s:s,s:s,s:s,s:{},s:{}}", "id", id.text, "name", "Spotprice", "model",
                             SPOTPRICESERVICE_MODEL, "data", "values");
    if (json == NULL) {
      NLOG(NLOG_ERR, TAG, "SpotpriceService: Failed to build device JSON");
      return -1;
    }
    int r = VirtualManager_CreateDevice(SPOTPRICESERVICE_MODEL, json, &device);
    json_decref(json);
    if ((r != 0 && r != 1) || device == NULL) {
      NLOG(NLOG_ERR, TAG, "SpotpriceService: VirtualManager_CreateDevice failed (%i)", r);
      return -1;
    }
  }
  record->device = device;
  SpotpriceService_BuildPoints(record);
  return 0;
}

int SpotpriceService_Start(void* context) {
  SpotpriceService* record = (SpotpriceService*)context;
  if (record == NULL) return -1;
  int r = Spotprice_InitializeGlobal(record);
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "SpotpriceService: Spotprice_InitializeGlobal failed: %i", r);
    return -2;
  }
  if (SetUpDevice(record) != 0) NLOG(NLOG_ERR, TAG, "SpotpriceService: Failed to set up VirtualDevice");
  record->nextPublish = 0;
  return 0;
}

static void PublishFloat(VirtualPoint* point, float value) {
  if (point == NULL || !std::isfinite(value) || value < -SPOTPRICESERVICE_PRICE_LIMIT ||
      value > SPOTPRICESERVICE_PRICE_LIMIT)
    return;
  ComValue v;
  memset(&v, 0, sizeof v);
  ComValue_SetFloat(&v, value, 1);
  VirtualPoint_SetValue(point, &v);
}

int SpotpriceService_Work(void* context, uint64_t now) {
  SpotpriceService* record = (SpotpriceService*)context;
  Spotprice* store = g_Spotprice;
  if (record == NULL || store == NULL || now < record->nextPublish) return 0;
  record->nextPublish = now + SPOTPRICESERVICE_PUBLISH_MS;
  if (record->device != NULL && record->points[SpotpricePoint_Now] == NULL) SpotpriceService_BuildPoints(record);
  const float values[SpotpricePoint_Area] = {
      store->currentPrice, store->today.min,   store->today.max,   store->today.avg, store->forward.min,
      store->forward.max,  store->forward.avg, store->month.min,   store->month.max, store->month.avg,
  };
  for (int i = 0; i < SpotpricePoint_Area; i++) PublishFloat(record->points[i], values[i]);
  if (record->points[SpotpricePoint_Area] != NULL && store->area >= 0 && store->area < 256) {
    ComValue v;
    memset(&v, 0, sizeof v);
    ComValue_SetUInt8(&v, (uint8_t)store->area);
    VirtualPoint_SetValue(record->points[SpotpricePoint_Area], &v);
  }
  return 0;
}

int SpotpriceService_Stop(void* context) {
  SpotpriceService* record = (SpotpriceService*)context;
  if (record == NULL) return -1;
  Spotprice_DisposeGlobal(record);
  ForgetDevice(record);
  return 0;
}

int SpotpriceService_Initialize(void) {
  if (g_SpotpriceService != NULL) return 0;
  SpotpriceService* record = (SpotpriceService*)WAllocator_Calloc(sizeof(SpotpriceService));
  if (record == NULL) return -1;
  Service* service = NULL;
  int r = Services_Register(SPOTPRICESERVICE_UUID, "Spotprice", "0000000", 0, &service);
  if (r != 0 || service == NULL) {
    NLOG(NLOG_ERR, TAG, "SpotpriceService: Services_Register failed: %i", r);
    WAllocator_Free(record);
    return -2;
  }
  record->service = service;
  service->context = record;
  service->Start = SpotpriceService_Start;
  service->Work = SpotpriceService_Work;
  service->Stop = SpotpriceService_Stop;
  g_SpotpriceService = record;
  return 0;
}

void SpotpriceService_Dispose(void) {
  SpotpriceService* record = g_SpotpriceService;
  if (record == NULL) return;
  // The registry may have freed (and stopped) the record while it is torn down.
  Service* listed = NULL;
  if (record->service != NULL && Services_Get(SPOTPRICESERVICE_UUID, &listed) == 0 && listed == record->service) {
    Service_Stop(record->service);
    Services_Unregister(record->service);
  }
  SpotpriceService_Stop(record);
  // The model outlives the record only without its context.
  if (record->model != NULL && g_VirtualManager != NULL && VirtualManager_GetModel(SPOTPRICESERVICE_MODEL) == record->model) {
    record->model->context = NULL;
    record->model->create = NULL;
    record->model->destroy = NULL;
  }
  g_SpotpriceService = NULL;
  WAllocator_Free(record);
}
