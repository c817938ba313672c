#pragma once
// The service "Spotprice": while enabled it holds one user registration of the
// shared spot-price store and publishes the current price and the statistics
// as produced points of the device "Spotprice" (model "spotprice", id the hash
// uuid of "spotprice-device"), refreshed every 30000 ms. Unset statistics are
// never published: the points keep their last values. Stopping releases the
// store (a logic block may keep it alive) and leaves the model, device and
// points in place. Log tag: "SpotpriceService".
#include <jansson.h>

#include <cstdint>

struct Service;
struct VirtualDeviceModel;
struct VirtualDevice;
struct VirtualPoint;

#define SPOTPRICESERVICE_UUID "562a23a1-c255-4bc3-9736-7579831030db"
#define SPOTPRICESERVICE_MODEL "spotprice"
#define SPOTPRICESERVICE_DEVICE_SEED "spotprice-device"
#define SPOTPRICESERVICE_PUBLISH_MS 30000
#define SPOTPRICESERVICE_POINTS 11
// Published prices lie within this; the unset statistics (±9999999, NaN) do not.
#define SPOTPRICESERVICE_PRICE_LIMIT 9000000.0f

enum {
  SpotpricePoint_Now = 0,
  SpotpricePoint_TodayMin,
  SpotpricePoint_TodayMax,
  SpotpricePoint_TodayAvg,
  SpotpricePoint_ForwardMin,
  SpotpricePoint_ForwardMax,
  SpotpricePoint_ForwardAvg,
  SpotpricePoint_MonthMin,
  SpotpricePoint_MonthMax,
  SpotpricePoint_MonthAvg,
  SpotpricePoint_Area,
};

typedef struct SpotpriceService {
  struct Service* service;
  struct VirtualDeviceModel* model;
  struct VirtualDevice* device;
  uint64_t nextPublish;  // monotonic ms
  struct VirtualPoint* points[SPOTPRICESERVICE_POINTS];
} SpotpriceService;

extern SpotpriceService* g_SpotpriceService;
// Point names, in the order of the handles.
extern const char* const SpotpriceService_PointNames[SPOTPRICESERVICE_POINTS];

// 0; -1 no memory; -2 registration failed (logged, the record freed).
int SpotpriceService_Initialize(void);
// Stop, unregister, free the record.
void SpotpriceService_Dispose(void);

// Operations (context: the record).
// 0 (also when only the device failed); -1 no record; -2 the store failed.
int SpotpriceService_Start(void* context);
// Publishes when due; always 0.
int SpotpriceService_Work(void* context, uint64_t now);
// 0, -1 no record.
int SpotpriceService_Stop(void* context);

// Model operations (context: the record).
int SpotpriceService_DeviceCreate(struct VirtualDeviceModel* model, void* context, json_t* data,
                                  struct VirtualDevice* device);
json_t* SpotpriceService_DeviceGet(void* context);
int SpotpriceService_DeviceDestroy(void* context, const char* deviceId);
// Finds or creates the eleven points; a failure leaves that handle empty.
void SpotpriceService_BuildPoints(SpotpriceService* record);
