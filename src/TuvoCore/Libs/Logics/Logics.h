#pragma once
// The Logics module: the one host of every top-level logic application. Each
// application is the "data" of a virtual device of model "LOGIC" (type
// "process", no device files for its data), so the device manager's create
// loads it and its destroy disposes it; the module keeps the storage folder
// of block state files, the list of loaded applications, the session "Logics"
// on the cloud link and an idle worker task.
// Single-threaded. Log tag: "Logics".
#include <jansson.h>

#include <cstdint>

#include "LinkedList/LinkedList.h"
#include "Logics/Logic.h"
#include "wString/wString.h"

struct ComMessage;
struct vOviSession;
struct StateMachineTask;
struct VirtualDevice;
struct VirtualDeviceModel;

#define LOGICS_FOLDER "storage"
#define LOGICS_MODEL_ID "LOGIC"
#define LOGICS_MODEL_TYPE "process"
#define LOGICS_MODEL_DESCRIPTION "Logic application"
#define LOGICS_HANDLE_VERSION 6
#define LOGICS_SESSION_CHANNEL "STRING(Logics)"
#define LOGICS_SESSION_UTILIZER "f2ded3eb-ff9f-47fb-8fc4-ef01bf704fff"

typedef struct Logics {
  wString folder;               // "storage", under the storage root
  struct vOviSession* session;  // NULL without a cloud-network device at start
  struct StateMachineTask* task;
  LinkedList applications;  // Logic*, creation order
  struct VirtualDeviceModel* model;  // "LOGIC", NULL without a device manager
} Logics;

// 0; -1 no memory; -4 the storage folder cannot be created; -5 the session
// cannot be opened (logged); -6 no task. The model is registered last, once
// nothing else can fail, so it never holds a released module.
int Logics_Initialize(Logics** out);
// Unregisters the model, deletes the task, disposes every application, ends
// the session and frees the module. Always 0.
int Logics_Dispose(Logics* module);

// The model's operations: create (0 loaded, -1 refused), getHandle
// ({"version": 6}), destroy (0 disposed, 1 no application has that uuid).
int Logics_CreateHandle(struct VirtualDeviceModel* model, void* module, json_t* data, struct VirtualDevice* device);
json_t* Logics_GetHandle(void* module);
int Logics_DestroyHandle(void* module, const char* deviceId);

// 0, -1 refused.
int Logics_LoadApplication(Logics* module, struct VirtualDevice* device, json_t* document, Logic** out);
Logic* Logics_GetApplication(Logics* module, const char* uuidText);
// Unlinks without disposing. Always 0.
int Logics_RemoveApplication(Logics* module, Logic* logic);

// The JSON handler of the session "Logics": "Commit" answers -1..-4 with a
// text and commits nothing (data is committed through the device manager).
int Logics_JSONMessageReceived(void* module, struct ComMessage* message, json_t* body, json_t** out, uint64_t now);
void Logics_Work(struct StateMachineTask* task, uint64_t now);
