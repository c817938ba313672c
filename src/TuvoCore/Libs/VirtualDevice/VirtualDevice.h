#pragma once
// One device of a registered model and its device file. The device JSON is at
// once the model's configuration ("data"), the device's identity ("id",
// "name", "type", "model") and the content of its file "virtual/<uuid>.<model
// id>": the values and settings of its points ("values"), their stored
// connections ("connections", "<point>><destination>"), "bindings" and
// "rights". Any other key a creator put there is kept and saved.
//
// Device files and the uncommitted data "virtual/<uuid>.save" are written with
// one-space indentation and replaced atomically through "<file>.tmp" (a power
// cut leaves either the old or the new file); a missing file with a complete
// scratch copy is promoted when it is read.
//
// Saving: levels 3 to 5 (client writes, connections, settings, rights) at the
// next step, levels 1 and 2 (produced and received values) at most every
// 600 s; a failed save keeps the dirty levels and is retried.
// Single-threaded. Log tag: "VirtualDevice".
#include <jansson.h>

#include <cstdint>

#include "Communication/ComValue.h"
#include "LinkedList/LinkedList.h"
#include "Uuid/Uuid.h"
#include "VirtualDevice/VirtualPoint.h"

struct VirtualDeviceModel;

#define VIRTUALDEVICE_FOLDER "virtual"
#define VIRTUALDEVICE_SAVE_EXTENSION "save"
#define VIRTUALDEVICE_SLOW_SAVE_MS 600000
// Longest path of a device file or its ".save" (folder, uuid, model id).
#define VIRTUALDEVICE_PATH_MAX 256

typedef struct VirtualDevice {
  struct VirtualDeviceModel* model;
  json_t* json;       // one reference, shared with the creator
  uuid id;            // from "id"
  json_t* bindings;   // one reference, or NULL
  uint32_t dirty;     // the device's own level
  uint64_t lastSave;  // monotonic ms; 0 until the first step
  LinkedList points;  // VirtualPoint*, creation order
  uint32_t pointHash;
  uint8_t hashInvalid;
  void* handle;  // the model's per-device data
  uint8_t saveFailing;  // the last periodic save failed (logged once)
} VirtualDevice;

// Loads the device file into the JSON (or writes it when there is none), then
// runs the model's create. 0; -2 the file could neither be read nor written;
// -3 the model's create failed. Takes its own reference of json.
int VirtualDevice_Initialize(VirtualDevice* device, struct VirtualDeviceModel* model, json_t* json);
// 0; -1 no memory; -2 initialisation failed (logged).
int VirtualDevice_InitializePtr(struct VirtualDeviceModel* model, json_t* json, VirtualDevice** out);
// Frees points, bindings and the JSON reference; no file is touched and the
// model's destroy is not called.
void VirtualDevice_Dispose(VirtualDevice* device);
void VirtualDevice_DisposePtr(VirtualDevice** device);

// "virtual/<uuid>.<model id>" into out. 0, -1 it does not fit or no model.
int VirtualDevice_GetPath(const VirtualDevice* device, char* out, int size);
// Merges "connections", "values", "bindings", "rights" of the file. 0, 1 the
// file is missing or not JSON.
int VirtualDevice_LoadFile(VirtualDevice* device);
// 0; -1 level outside 1..5; -2 no JSON; -3 not written (dirty levels kept).
int VirtualDevice_SaveFile(VirtualDevice* device, int level);
// Every point's step, then the save when due.
void VirtualDevice_Work(VirtualDevice* device, uint64_t now);

// Takes over one reference of json; restores the saved value and settings and
// re-applies stored connections. 0; -1 no "name"; -2 the point cannot be made.
int VirtualDevice_CreatePoint(VirtualDevice* device, json_t* json, VirtualPoint** out);
// Unlinks and disposes the point (the file is not rewritten). 0, -1.
int VirtualDevice_DestroyPoint(VirtualDevice* device, VirtualPoint** point);
// 0 and the point named so, 1 none. In a stored connection entry
// ("<point>>...") only the part before the first '>' is compared.
int VirtualDevice_GetPoint(VirtualDevice* device, const char* name, VirtualPoint** out);
// -1 no such point, else the result of VirtualPoint_Connect / _Disconnect.
int VirtualDevice_ConnectPoint(VirtualDevice* device, const char* pointName, const char* destination);
int VirtualDevice_DisconnectPoint(VirtualDevice* device, const char* pointName, const char* destination);
// Applies the JSON's "connections" to the points that exist; the number newly stored.
int VirtualDevice_ConnectPoints(VirtualDevice* device);

// The routes of a point to the device manager.
int VirtualDevice_TransmitPoint(VirtualPoint* point, const char* destination, const ComValue* value);
int VirtualDevice_ReceivePoint(VirtualPoint* point, const char* destination, ComValue* out);
int VirtualDevice_PointUpdate(VirtualPoint* point, const ComValue* value);

// The pending ".save" data with "commited": false, else a copy of "data" with
// "commited": true; NULL without data.
json_t* VirtualDevice_GetData(VirtualDevice* device);
// Writes data to ".save". 0, -1.
int VirtualDevice_SetData(VirtualDevice* device, const json_t* data);
// Applies ".save" through the model (destroy, create, save; rolled back on
// failure). 0; -1 no ".save"; -2 unreadable (deleted); -3 destroy failed
// (".save" kept); -4 create failed (old data running); -5 save failed (rolled back).
int VirtualDevice_CommitData(VirtualDevice* device);
// Removes the device file (a pending ".save" stays). 0, -1.
int VirtualDevice_Delete(VirtualDevice* device);

// The "rights" string, or NULL when absent or empty.
const char* VirtualDevice_GetRightsString(VirtualDevice* device);
// Sets or (NULL, empty) removes "rights" and saves at once. -1 no device or
// JSON, -2 not set, else the save result.
int VirtualDevice_SetRightsString(VirtualDevice* device, const char* text);
void VirtualDevice_StripRightsKey(json_t* json);
json_t* VirtualDevice_GetBindings(VirtualDevice* device);
// Keeps a reference of bindings and saves at once: the save result; -1 no device.
int VirtualDevice_SetBindings(VirtualDevice* device, json_t* bindings);

// CRC-32 of the point descriptors (compact, sorted keys), cached.
uint32_t VirtualDevice_GetHash(VirtualDevice* device);
void VirtualDevice_InvalidateHash(VirtualDevice* device);
