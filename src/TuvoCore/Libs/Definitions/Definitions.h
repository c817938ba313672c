#pragma once
// What the engines of metrics, reports and notifications share: the folder of
// JSON definition files each one loads at start, and the one virtual device
// of its own model on which it publishes the points of its definitions.
// Log lines carry the caller's tag and prefix ("ReportEngine: ...").
#include <jansson.h>

#include "VirtualDevice/VirtualManager.h"

#include "LinkedList/LinkedList.h"

struct ComMessage;

// Takes over json in every case; 0 kept, else the code to log.
typedef int (*Definitions_Take)(void* context, json_t* json);

// Every "<folder>/<name>.json" that is not a folder, loaded and handed to take
// in folder order. A folder that cannot be opened, a file that is not JSON and
// a refused definition are logged at ERR ("<prefix>: Failed to open folder
// '%s'", "... Failed to load %s — %s", "... Failed to parse %s (err=%i)").
void Definitions_LoadFolder(const char* folder, const char* tag, const char* prefix, Definitions_Take take,
                            void* context);
// The device's point of that name, or a new one from json (taken over either
// way): 1 made, 0 found, -1 failed (logged "Failed to create point '%s' (%i)").
int Definitions_MakePoint(VirtualDevice* device, const char* name, json_t* json, VirtualPoint** out, const char* tag);
// Takes or registers the model (engine as its context, the three operations
// set) and takes or creates its device {"id": hash uuid of seed, "name",
// "model", "data": {}, "values": {}}: 0 with both; -1 no manager or a step
// failed (logged with the prefix).
int Definitions_SetUpDevice(void* engine, const char* modelId, const char* description, const char* seed,
                            const char* name,
                            int (*create)(VirtualDeviceModel* model, void* context, json_t* data, VirtualDevice* device),
                            json_t* (*getHandle)(void* context), int (*destroy)(void* context, const char* deviceId),
                            VirtualDeviceModel** model, VirtualDevice** device, const char* tag, const char* prefix);
// Clears the model's context when it still is engine, so that no later
// operation of the model reaches an engine that is gone.
void Definitions_ReleaseModel(VirtualDeviceModel* model, const char* modelId, void* engine);

// One kind of definition (reports, notifications) as the JSON methods see it.
typedef struct DefinitionsKind {
  const char* folder;  // "reports": files "<folder>/<id>.json"
  const char* noun;    // "Report" ("Report not found")
  const char* lower;   // "report" ("A report with this id already exists")
  // Reads json (taken over on success): 0 and *out, else the read result.
  int (*read)(json_t* json, void** out);
  const char* (*idText)(const void* definition);
  json_t* (*json)(const void* definition);  // borrowed
  int (*save)(void* definition);            // 0 saved
  void (*dispose)(void* definition);        // frees the record
  json_t* (*summary)(void* definition);
  json_t* (*details)(void* definition);
  void (*triggerName)(const void* definition, char* buffer, int size);
  void (*ensurePoints)(void* engine, void* definition);
  void (*removePoints)(void* engine, void* definition);
  void (*deleteExtras)(void* definition);  // NULL: nothing beyond the file and points
} DefinitionsKind;

// The definition whose id text is exactly id, or NULL.
void* Definitions_Find(const DefinitionsKind* kind, LinkedList* definitions, const char* id);
// "list", "get", "create", "update", "delete" over the engine's list, the method
// taken from the body or else the message: 0 replied (also with an error
// object); -1 NULL arguments; -2 "Missing 'method'"; -3 "Unknown method".
int Definitions_HandleMessage(const DefinitionsKind* kind, void* engine, LinkedList* definitions,
                              struct ComMessage* message, json_t* body, json_t** out);
