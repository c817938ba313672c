#pragma once
// The notification engine: every definition of the folder "notifications",
// the virtual device "Notifications" (model "notifications", id the hash uuid
// of "notifications-device") with a trigger, last-sent and last-status point
// per notification, the step that runs each one's schedule, and the JSON
// methods "list", "get", "create", "update" and "delete". Without the device
// manager it works without points. Single-threaded. Log tag: "NotificationEngine".
#include <jansson.h>

#include <cstdint>

#include "LinkedList/LinkedList.h"
#include "Notification/NotificationDefinition.h"

struct ComMessage;
struct VirtualDeviceModel;
struct VirtualDevice;

#define NOTIFICATIONS_MODEL "notifications"
#define NOTIFICATIONS_DEVICE_SEED "notifications-device"
#define NOTIFICATIONS_DEVICE_NAME "Notifications"

typedef struct NotificationEngine {
  LinkedList definitions;  // NotificationDefinition*, load and creation order
  struct VirtualDeviceModel* model;
  struct VirtualDevice* device;
} NotificationEngine;

// 0 and *out; -1 no out; -2 no memory; -3 the folder cannot be made.
int NotificationEngine_Initialize(NotificationEngine** out);
// Disposes every definition; the model keeps no context. Points and device stay.
void NotificationEngine_Dispose(NotificationEngine* engine);
void NotificationEngine_Work(NotificationEngine* engine);
// 0; -1 NULL; -2 no device; -3 empty names; -4 trigger, -5 last-sent, -6 last-status point failed.
int NotificationEngine_EnsurePoint(NotificationEngine* engine, NotificationDefinition* definition);
void NotificationEngine_RemovePoint(NotificationEngine* engine, NotificationDefinition* definition);
NotificationDefinition* NotificationEngine_Find(NotificationEngine* engine, const char* id);
// 0 replied (also with an error object); -1 NULL; -2 no method; -3 unknown method.
int NotificationEngine_HandleMessage(NotificationEngine* engine, struct ComMessage* message, json_t* body, json_t** out);

int NotificationEngine_DeviceCreate(struct VirtualDeviceModel* model, void* context, json_t* data,
                                    struct VirtualDevice* device);
json_t* NotificationEngine_DeviceGet(void* context);
int NotificationEngine_DeviceDestroy(void* context, const char* deviceId);
