#pragma once
// Devices and their typed points as the rest of the controller sees them: the
// device manager g_VirtualManager with its list of loaded devices and the
// session "STRING(VirtualDevice)" spawned from the Core session, each device's
// JSON ("id", "name", "type", "model", "data", "values", "connections",
// "bindings", "rights") and its points with their settings.
//
// Present form: the manager holds no models and loads no device files yet, so
// lookups find nothing; the rights accessors already work on the records and
// store a device's JSON in its file "virtual/<uuid>.<model>".
// Log tag: "VirtualDevice".
#include <jansson.h>

#include <cstdint>

#include "LinkedList/LinkedList.h"
#include "Uuid/Uuid.h"

struct vOviSession;
struct StateMachineTask;

#define VIRTUALMANAGER_UTILIZER "7374f867-4d7e-4414-8ac9-11c5ff4b213c"
#define VIRTUALMANAGER_CHANNEL "STRING(VirtualDevice)"
#define VIRTUALDEVICE_FOLDER "virtual"
#define VIRTUALPOINT_NAME_MAX 64

typedef struct VirtualDevice VirtualDevice;

typedef struct VirtualPoint {
  VirtualDevice* device;
  char name[VIRTUALPOINT_NAME_MAX + 1];
  json_t* settings;  // owned; holds "rights"
  uint8_t changed;
} VirtualPoint;

struct VirtualDevice {
  uuid id;
  json_t* json;       // owned
  LinkedList points;  // VirtualPoint*
};

typedef struct VirtualManager {
  LinkedList devices;  // VirtualDevice*
  LinkedList models;
  struct vOviSession* session;
  struct StateMachineTask* task;
} VirtualManager;

extern VirtualManager* g_VirtualManager;

// 0, 1 when it exists already, -1 no memory, -2 the session cannot be spawned.
int VirtualManager_Initialize(void);
void VirtualManager_Dispose(void);
// Exact uuid text. 0 and the device, 1 when there is none.
int VirtualManager_GetDeviceByID(const char* id, VirtualDevice** out);

// A name containing ">" is compared only up to that character. 0 and the point, 1 none.
int VirtualDevice_GetPoint(VirtualDevice* device, const char* name, VirtualPoint** out);
// The "rights" text, or NULL when absent or empty.
const char* VirtualDevice_GetRightsString(VirtualDevice* device);
// Sets "rights" (an empty text removes it) and saves the device file. 0, -1 no
// device or no JSON, -2 the member cannot be set, else the save's result.
int VirtualDevice_SetRightsString(VirtualDevice* device, const char* text);
const char* VirtualPoint_GetRightsString(VirtualPoint* point);
// 0, -1 no point, -2 the member cannot be set, -3 no memory, else the save's result.
int VirtualPoint_SetRightsString(VirtualPoint* point, const char* text);
// Writes the device's JSON to "virtual/<uuid>.<model>": 0, -1 no device or
// JSON, -2 not serialisable, -3 not written.
int VirtualDevice_Save(VirtualDevice* device);
