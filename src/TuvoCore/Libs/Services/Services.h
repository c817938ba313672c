#pragma once
// The service framework: every application service is a Service record held by
// the one registry g_Services. Each service has its settings file
// "apps/<uuid>/config.json" {"version":1,"enabled":...,"app":{...}}, its own
// session on the core network (channel UUID(<uuid>)) with the built-in methods
// "read_config", "config_meta" and "write_config", a rights gate in front of
// every method, and a lifecycle: once a second the registry task "Services"
// starts every enabled service that is not running and stops every disabled
// one that runs; a running service has the task "Service/<name>" that calls its
// Work operation.
//
// The registry itself answers "Discover", "list", "enable" and "disable" on the
// session "STRING(Services)".
//
// Log tags: "Service" (record operations), "Services" (registry operations).
#include <jansson.h>

#include <cstdint>

#include "LinkedList/LinkedList.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "Uuid/Uuid.h"

struct ComMessage;
struct vOviSession;

#define SERVICE_NAME_MAX 64
#define SERVICE_ICON_MAX 16
#define SERVICE_WORK_SLEEP_MS 1000
#define SERVICES_PASS_MS 1000

#define SERVICE_SESSION_UTILIZER "2e52ee94-b3e4-409e-9985-c25f4537de63"
#define SERVICES_SESSION_UTILIZER "ad12608c-d1be-4e02-bdfc-3ba71151f3c6"
#define SERVICES_SESSION_CHANNEL "STRING(Services)"

typedef struct Service {
  struct uuid uuid;                 // names the settings folder, the session channel and the service in replies
  char name[SERVICE_NAME_MAX + 1];  // display name; sub-name of the service's task
  char icon[SERVICE_ICON_MAX + 1];
  json_t* config;                   // the whole settings document, owned
  struct vOviSession* session;      // NULL when no session could be spawned
  uint8_t enabled;                  // wanted state, mirrored in "enabled"
  uint8_t running;                  // 1 after a successful start until a successful stop
  uint8_t adminOnly;                // every method needs an owner-level authorisation
  const char* publicMethod;         // one method that passes without any rights check, or NULL
  // The body's "method", when it names one, is the request's method for the
  // gate and the handler: it travels signed with the body, the message's own
  // method field does not.
  uint8_t methodInBody;
  json_t* units;                    // answered by "config_meta", owned, or NULL
  void* context;                    // first argument of every operation
  int (*Start)(void* context);      // 0 = started
  // Takes one reference to app and returns one reference to the normalised app; NULL refuses.
  json_t* (*Configure)(void* context, json_t* app);
  // Every method that is not built in; the result is the reply code.
  int (*OnMessage)(void* context, struct ComMessage* message, json_t* body, json_t** out, uint64_t now);
  // Every turn of the service's task; 1 = suspend the task for 1000 ms.
  int (*Work)(void* context, uint64_t now);
  int (*Stop)(void* context);  // 0 = stopped
  StateMachineTask* task;      // exists while the service runs
  // Rights level 0..4 of a method; NULL = the default table.
  int (*Permission)(void* context, const char* method, json_t* body);
  // What "read_config" and "write_config" answer: takes one reference to a copy
  // of "app" and returns one (secrets left out); NULL = "app" as stored.
  json_t* (*PublicConfig)(void* context, json_t* app);
  // The document holds a change the file does not (its save failed): the next
  // save is owed even when a request changes nothing.
  uint8_t savePending;
} Service;

typedef struct Services {
  StateMachineTask* task;       // "Services"
  struct vOviSession* session;  // "STRING(Services)", NULL without a core session
  LinkedList list;              // Service*, registration order
  uint8_t disposing;
} Services;

extern Services* g_Services;

// --- registry ---------------------------------------------------------------
// 0, 1 exists already, -1 out of memory, -2 the task cannot be made.
int Services_InitializeGlobal(void);
// 0 and the record through out (may be NULL), -1 the record cannot be made.
int Services_Register(const char* uuidText, const char* name, const char* icon, uint8_t enabledDefault,
                      Service** out);
// Always 0; ignored while the registry is being disposed.
int Services_Unregister(Service* service);
// 0 and the record, 1 when no service has exactly that uuid text.
int Services_Get(const char* uuidText, Service** out);
LinkedList* Services_GetList(void);
void Services_DisposeGlobal(void);

// --- record -----------------------------------------------------------------
int Service_InitializePtr(const char* uuidText, const char* name, const char* icon, uint8_t enabledDefault,
                          Service** out);
// 0; -1 the uuid text does not parse; -2 the folder or the settings file could not be made.
int Service_Initialize(Service* service, const char* uuidText, const char* name, const char* icon,
                       uint8_t enabledDefault);
void Service_Dispose(Service* service);
void Service_DisposePtr(Service** service);
// 0 loaded with "enabled"; 1 loaded without a usable "enabled"; -1 missing or
// unparsable; -2 unknown version.
int Service_LoadConfig(Service* service);
// 0 or -2. recreate 1 (or no document held): a fresh document first.
int Service_SaveConfig(Service* service, int recreate);
// "app" with one reference added, or NULL.
json_t* Service_GetConfig(Service* service);
// Takes the reference of app (NULL = {}). 0 saved, 1 unchanged, -1 no Configure,
// -2 / -4 old / new settings not serialisable, -3 Configure refused, -5 not saved.
int Service_SetConfig(Service* service, json_t* app);
// Merges partial into a copy of "app" and sets it; does not take partial's reference.
int Service_UpdateConfig(Service* service, json_t* partial);
// Takes the reference; 0, -1 not an object (released).
int Service_SetConfigUnits(Service* service, json_t* units);
const char* Service_GetRightsString(Service* service);
int Service_SetRightsString(Service* service, const char* text);
int Service_ProtectRightsKey(Service* service, json_t* body, int isAdmin);
int Service_DefaultPermission(const char* method);
// 0 started, 1 already running, -1 Start failed, -2 task failed.
int Service_Start(Service* service);
// 0 stopped, 1 was not running, -1 Stop failed.
int Service_Stop(Service* service);
// Starts an enabled service that is not running, stops a disabled one that runs.
void Service_Work(Service* service);
// 0, -1 NULL, -2 save failed.
int Service_Enable(Service* service);
int Service_Disable(Service* service);

// --- handlers ---------------------------------------------------------------
// JSON handler of every service session (context: the Service).
int Service_MessageReceived(void* context, struct ComMessage* message, json_t* body, json_t** out, uint64_t now);
void Service_TaskFunc(StateMachineTask* task, uint64_t now);
void Services_Work(StateMachineTask* task, uint64_t now);
// JSON handler of "STRING(Services)" (context: the registry); "enable" and
// "disable" answer -403 unless the request arrived decrypted.
int Services_JSONMessageReceived(void* context, struct ComMessage* message, json_t* body, json_t** out,
                                 uint64_t now);
// 0 allowed, -403 refused.
int Services_Gate(struct ComMessage* message, int level, Service* service);
