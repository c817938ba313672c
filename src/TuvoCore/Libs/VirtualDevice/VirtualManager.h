#pragma once
// The device manager (one instance, g_VirtualManager): the registry of device
// models and of every virtual device. Owners register a model and fill its
// operations; its stored devices are loaded from "virtual/<uuid>.<model id>"
// 1000 ms after the registration, and owners create further devices at any
// time. The manager's task "VirtualManager" runs every device and point on
// each of its turns, resolves point addresses ("<device uuid>.<point name>")
// to local points or hands them to the peer exchange (RemotePoints), keeps the
// hashes by which clients notice changes, and gates client requests by rights.
//
// It owns two sessions: "STRING(VirtualDevice)" spawned from the Core session
// (the client protocol) and, on the cloud network's device, the session to
// peer controllers. Both are removed before the manager is freed, so no
// message reaches a handler of a manager that is gone.
// Single-threaded. Log tag: "VirtualManager".
#include <jansson.h>

#include <cstdint>

#include "Communication/ComValue.h"
#include "LinkedList/LinkedList.h"
#include "Uuid/Uuid.h"
#include "VirtualDevice/VirtualDevice.h"
#include "VirtualDevice/VirtualPoint.h"

struct ComMessage;
struct vOviSession;
struct StateMachineTask;
struct RightsChain;

#define VIRTUALMANAGER_UTILIZER "7374f867-4d7e-4414-8ac9-11c5ff4b213c"
#define VIRTUALMANAGER_CHANNEL "STRING(VirtualDevice)"
#define VIRTUALMANAGER_PEER_UTILIZER "0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b"
#define VIRTUALMANAGER_PEER_CHANNEL "UI8(0)"
#define VIRTUALMANAGER_LOAD_DELAY_MS 1000
// A client heartbeat keeps fast point updates for this long.
#define VIRTUALMANAGER_HEARTBEAT_MS 30000
// Pushes to clients flow only this long after their last request.
#define VIRTUALMANAGER_PUSH_WINDOW_MS 15000
#define VIRTUALMANAGER_QUEUE_SIZE 256
// A key is a PointDestination (NUL included); one that does not fit is not
// queued. The value slot holds the longest "TYPE(value)" text: a BUFFER of
// 129 bytes in hex, 266 characters.
#define VIRTUALMANAGER_QUEUE_KEY 128
#define VIRTUALMANAGER_QUEUE_VALUE 272
// At most this many pushes wait for the session layer, one per spacing.
#define VIRTUALMANAGER_IN_FLIGHT 4
#define VIRTUALMANAGER_PUSH_SPACING_MS 10

typedef struct VirtualDeviceModel VirtualDeviceModel;

// Every operation is optional; an empty one makes the matching client method
// answer that the model has none, and a model without create is never loaded.
struct VirtualDeviceModel {
  void* context;
  char* type;         // "device" or "process"
  char* id;           // also the device-file extension
  char* description;  // the model's "name" for clients
  uint8_t noFiles;    // 1: never loaded from files, "data" left out of them
  int (*create)(VirtualDeviceModel* model, void* context, json_t* data, VirtualDevice* device);
  json_t* (*getHandle)(void* context);
  int (*destroy)(void* context, const char* deviceId);
  int (*reset)(void* context, const char* deviceId);
  json_t* (*resetStatus)(void* context);
  void (*scan)(void* context, json_t* request, json_t* devices, uint8_t* done);
  int (*sensorInstall)(void* context, const char* name, json_t* curve);
  int (*sensorDelete)(void* context, const char* name);
  json_t* (*firmwareStatus)(void* context);
  int (*firmwareStart)(void* context, const char* deviceId, json_t* request);
  // A "data" key that holds a credential (static text, or NULL): left out of
  // "get" replies, kept by a "set" that does not carry it, and the model's
  // device and ".save" files are written owner-only.
  const char* secretKey;
};

typedef struct VirtualManagerUpdate {
  char key[VIRTUALMANAGER_QUEUE_KEY];      // PointDestination
  char value[VIRTUALMANAGER_QUEUE_VALUE];  // "TYPE(value)"
  uint8_t set;                            // push as "point" "set" instead of "value"
} VirtualManagerUpdate;

typedef struct VirtualManager {
  char* folder;  // "virtual"
  struct vOviSession* peerSession;
  struct vOviSession* coreSession;
  struct StateMachineTask* task;
  LinkedList models;   // VirtualDeviceModel*, registration order
  LinkedList devices;  // VirtualDevice*, creation order
  uint64_t heartbeat;    // monotonic ms of the last client heartbeat, 0 = none live
  uint64_t lastRequest;  // monotonic ms, 0 = none
  uint32_t hash;
  uint8_t hashInvalid;
  VirtualManagerUpdate queue[VIRTUALMANAGER_QUEUE_SIZE];
  uint32_t head, tail, count, inFlight;
  uint64_t lastSend;
  uint8_t longTextLogged;  // a refused over-long key or value was logged
} VirtualManager;

extern VirtualManager* g_VirtualManager;

// 0; 1 already initialised; -1 no memory or the peer session failed; -2 the
// core session failed; -3 no memory for the folder text; -4 the folder cannot
// be created.
int VirtualManager_Initialize(void);
// Disposes every device (files kept, no destroy called) and model, ends the
// sessions and the task.
void VirtualManager_Dispose(void);

// The new model (texts copied), NULL without memory or manager; its stored
// devices load 1000 ms later.
VirtualDeviceModel* VirtualManager_RegisterModel(void* context, const char* type, const char* id,
                                                 const char* description);
// Cancels a pending load, removes and frees the model; its devices stay.
void VirtualManager_UnregisterModel(VirtualDeviceModel* model);
// Exact, case-sensitive id; NULL when none.
VirtualDeviceModel* VirtualManager_GetModel(const char* id);

// The device keeps a reference of json. 0 created; 1 a device with that id
// (or, without a valid "id", that "name") exists (returned); -1 model not
// registered; -2 neither a valid "id" nor a non-empty "name"; -3 the device
// cannot be initialised.
int VirtualManager_CreateDevice(const char* modelId, json_t* json, VirtualDevice** out);
// delete 1 removes the device file first (-2 when that fails, nothing
// destroyed). 0, -1 no handle. The model's destroy is the caller's to call.
int VirtualManager_DestroyDevice(VirtualDevice** device, int deleteFile);
// 0 found (first in list order), 1 not found.
int VirtualManager_GetDeviceByID(const char* id, VirtualDevice** out);
int VirtualManager_GetDeviceByName(const char* name, VirtualDevice** out);
// 0; -1 bad text; -3 no such local device; -2 no such point.
int VirtualManager_GetPoint(const char* destination, VirtualPoint** out);
// label names the caller in the log. 0; -1 no text; -4 no "."; -5 no leading uuid.
int VirtualManager_ParseDestination(const char* label, const char* text, uuid* device, const char** pointName);

// Routing of values. Transmit: 0; -2 bad destination; -3 the local point
// rejected the value; -4 no such local point; -5 the peer exchange refused.
int VirtualManager_TransmitPoint(VirtualPoint* source, const char* destination, const ComValue* value);
// 0 and the value; -1 no output; -2 bad destination or no such local point;
// a remote source: the peer cache's result (-100 no fresh value).
int VirtualManager_ReceivePoint(const char* destination, ComValue* out);

// {"done": every model's search finished, "devices": what the models found}.
json_t* VirtualManager_Scan(json_t* request);
void VirtualManager_LoadDevices(VirtualDeviceModel* model);
// 0; -1 unreadable; -2 not created; -4 model without create; -5 no "data".
int VirtualManager_LoadDevice(VirtualDeviceModel* model, const char* id);
// The load timer's function (context: the model).
void VirtualManager_LoadDevicesSchduler(void* context, uint64_t monotonicNow, uint64_t wallNow, uint64_t next);

// CRC-32 over the device list ("id", "type", "model", "name"), cached.
uint32_t VirtualManager_GetHash(void);
void VirtualManager_InvalidateHash(void);
// CRC-32 run across every device's point hash as "%x"; 0 without devices.
uint32_t VirtualManager_GetCombinedPointsHash(void);

void VirtualManager_Work(uint64_t now);
void VirtualManager_TaskWork(struct StateMachineTask* task, uint64_t now);

// Client pushes. PointUpdate queues "<device>.<point>" with the value's text
// and pumps: 0, -2 queue full, -1 no manager. EnqueueUpdate coalesces by key:
// 0, -1 missing text, -2 full, -3 the key or value text does not fit (never
// cut; logged once). The queue is dropped while no client request came within
// 15 s; at most 4 pushes are in flight, 10 ms apart.
int VirtualManager_PointUpdate(VirtualPoint* point, const ComValue* value);
int VirtualManager_EnqueueUpdate(const char* key, const char* valueText, int set);
int VirtualManager_PumpUpdates(void);
int VirtualManager_PointUpdateCallback(void* context, int event, struct ComMessage* message, void* response,
                                       uint64_t now);
// The handler of "STRING(VirtualDevice)". What writes, configures, links or
// removes answers -403 unless the request arrived decrypted.
int VirtualManager_JSON_Received(void* context, struct ComMessage* message, json_t* body, json_t** out,
                                 uint64_t now);

// Gates: 0 allowed, -403 refused. Levels index "LRWCD".
// The chain: object ACL, parent ACL, group "devices", root (each when set).
void VirtualManager_Chain(struct RightsChain* chain, const char* objectAcl, const char* parentAcl, char kind,
                          const char* name, const char* subName);
int VirtualManager_GateRoot(const struct ComMessage* message, int level);
// A local device: its ACL; otherwise the root gate.
int VirtualManager_GateDevice(const struct ComMessage* message, const char* id, int level);
// A point of a local device: point ACL, device ACL; otherwise the root gate.
int VirtualManager_GateEndpoint(const struct ComMessage* message, const char* destination, int level);
// 1 when the signer may list the device (no denial log), else 0.
int VirtualManager_MayList(const struct ComMessage* message, VirtualDevice* device);
