#pragma once
// The metrics engine: every definition of the folder "metrics", the virtual
// device "Metrics" (model "metrics", id the hash uuid of "metrics-device") on
// which their live, trigger and deviation points live, the turn that works
// them all with one shared budget of 512 series reads (starting one metric
// later on each turn, so a metric catching up cannot starve the others), and
// the JSON methods "list", "get", "create", "update" and "delete".
//
// Without the device manager the engine still computes, without points.
// Single-threaded. Log tag: "Metrics".
#include <jansson.h>

#include <cstdint>

#include "LinkedList/LinkedList.h"
#include "Metrics/MetricsDefinition.h"

struct ComMessage;
struct VirtualDeviceModel;
struct VirtualDevice;

#define METRICS_MODEL "metrics"
#define METRICS_DEVICE_SEED "metrics-device"
#define METRICS_DEVICE_NAME "Metrics"
// Series reads per main-loop turn for all metrics together.
#define METRICS_TURN_BUDGET 512
#define METRICS_HISTORY_DEFAULT 100
#define METRICS_HISTORY_MAX 10000

typedef struct MetricsEngine {
  LinkedList definitions;  // MetricsDefinition*, load and creation order
  int32_t rotation;
  struct VirtualDeviceModel* model;
  struct VirtualDevice* device;
} MetricsEngine;

// Loads the folder and sets up the device: 0 and *out; -1 no out or memory;
// -3 the folder cannot be made.
int MetricsEngine_Initialize(MetricsEngine** out);
// One turn (monotonic now).
void MetricsEngine_Work(MetricsEngine* engine, uint64_t now);
// Finds or makes the points of a definition: 0; -1 missing argument; -2 no
// device; -3 empty names; -4 live, -5 trigger, -6 deviation point failed.
int MetricsEngine_EnsurePoint(MetricsEngine* engine, MetricsDefinition* definition);
// Destroys the definition's points on the device (when there is one) and
// forgets them.
void MetricsEngine_RemovePoint(MetricsEngine* engine, MetricsDefinition* definition);
// Flushes every output series.
void MetricsEngine_SyncAll(MetricsEngine* engine);
// Disposes every definition and frees the engine; the model keeps no context,
// so a later device operation of the model never reaches the freed engine.
void MetricsEngine_Dispose(MetricsEngine* engine);
// The metric with exactly that id text, or NULL.
MetricsDefinition* MetricsEngine_Find(MetricsEngine* engine, const char* id);
// A service message, its method taken from the body or else the message:
// 0 replied; -3 "Unknown method"; -2 no method; -1 no engine, message or
// reply slot (no reply).
int MetricsEngine_HandleMessage(MetricsEngine* engine, struct ComMessage* message, json_t* body, json_t** out);

// Model operations (context: the engine, NULL while none runs).
int MetricsEngine_DeviceCreate(struct VirtualDeviceModel* model, void* context, json_t* data,
                               struct VirtualDevice* device);
json_t* MetricsEngine_DeviceGet(void* context);
int MetricsEngine_DeviceDestroy(void* context, const char* deviceId);
