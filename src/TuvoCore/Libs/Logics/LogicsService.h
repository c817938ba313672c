#pragma once
// The service "Logics": the logic engine in the service framework, and the
// entry points through which the bundle loader adds and removes applications.
// Each registered application becomes a device of model "LOGIC" whose create
// loads it (Logics.h). Single-threaded. Log tag: "Logics".
#include <jansson.h>

#include <cstddef>

#include "Logics/Logics.h"

struct Service;

#define LOGICSSERVICE_UUID "b999e320-d113-4907-9ba5-3da944334b15"
#define LOGICSSERVICE_NAME "Logics"
#define LOGICSSERVICE_ICON "3132438"

typedef struct LogicsService {
  struct Service* service;
  Logics* module;  // NULL after Stop
} LogicsService;

extern LogicsService* g_LogicsService;

// 0; 1 already initialised; -1 no memory; -2 the service cannot be registered
// (logged); -3 the module cannot be created (logged).
int LogicsService_Initialize(void);
// Stops the module, unregisters the service and frees the record.
void LogicsService_Dispose(void);
// The service's operations: 0, -1 without a service record.
int LogicsService_Start(void* context);
int LogicsService_Stop(void* context);

// Device JSON {"id", "name", "data": document} to the device manager (the
// document's reference is shared). 0; -1 an argument is missing (or no
// module); -2 no memory; -3 the device JSON cannot be built; -4 the device
// manager refused (logged; 1 when the id exists already).
int LogicsService_RegisterLogic(const char* id, const char* name, json_t* document);
// Disposes the application (its points go first), then destroys its device,
// keeping its file. 0; -1 no id; -2 no device with that id; -3 the device
// cannot be destroyed (logged). An id that is not a uuid finds the device
// whose application document carries that "id".
int LogicsService_UnregisterLogic(const char* id);

// The device JSON of a registered application by the id it was registered
// with (borrowed), or NULL; the number of loaded applications.
json_t* LogicsService_FindLogic(const char* id);
size_t LogicsService_Count(void);
