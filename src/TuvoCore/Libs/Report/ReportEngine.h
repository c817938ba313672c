#pragma once
// The report engine: every definition of the folder "reports", the virtual
// device "Reports" (model "reports", id the hash uuid of "reports-device")
// with a trigger and a last-generated point per report, the turn that walks
// them all with one shared budget of 512 series reads (starting one report
// later on each turn), and the JSON methods "list", "get", "create",
// "update" and "delete".
//
// One turn does at most one period decision or one budgeted generation step
// per report; a caught-up report costs a few comparisons and acts at most
// once a second. After a clock step either way a report's next boundary is
// placed from the wall clock in one step, never walked there period by period. Without the device manager the engine works without points.
// Single-threaded. Log tag: "ReportEngine".
#include <jansson.h>

#include <cstdint>

#include "LinkedList/LinkedList.h"
#include "Report/ReportDefinition.h"

struct ComMessage;
struct VirtualDeviceModel;
struct VirtualDevice;

#define REPORTS_MODEL "reports"
#define REPORTS_DEVICE_SEED "reports-device"
#define REPORTS_DEVICE_NAME "Reports"
// Series reads per main-loop turn for all reports together.
#define REPORTS_TURN_BUDGET 512

typedef struct ReportEngine {
  LinkedList definitions;  // ReportDefinition*, load and creation order
  int32_t rotation;
  struct VirtualDeviceModel* model;
  struct VirtualDevice* device;
} ReportEngine;

// 0 and *out; -1 no out; -2 no memory; -3 the folder cannot be made.
int ReportEngine_Initialize(ReportEngine** out);
// Disposes every definition; the model keeps no context, so its operations
// never reach the freed engine. Points and device stay.
void ReportEngine_Dispose(ReportEngine* engine);
// One turn (monotonic now).
void ReportEngine_Work(ReportEngine* engine, uint64_t now);
// 0; -1 NULL; -2 no device; -3 empty names; -4 trigger, -5 last-generated point failed.
int ReportEngine_EnsurePoint(ReportEngine* engine, ReportDefinition* definition);
void ReportEngine_RemovePoint(ReportEngine* engine, ReportDefinition* definition);
ReportDefinition* ReportEngine_Find(ReportEngine* engine, const char* id);
// 0 replied (also with an error object); -1 NULL; -2 no method; -3 unknown method.
int ReportEngine_HandleMessage(ReportEngine* engine, struct ComMessage* message, json_t* body, json_t** out);

// Model operations (context: the engine, NULL while none runs).
int ReportEngine_DeviceCreate(struct VirtualDeviceModel* model, void* context, json_t* data,
                              struct VirtualDevice* device);
json_t* ReportEngine_DeviceGet(void* context);
int ReportEngine_DeviceDestroy(void* context, const char* deviceId);
