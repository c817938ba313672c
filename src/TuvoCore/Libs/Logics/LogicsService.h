#pragma once
// The logic engine's service as other modules call it. Until the engine itself
// lives here, registration keeps each application (id, name, wrapped document)
// in memory so bundles can hand their ".logic" files over and withdraw them.
#include <jansson.h>

#include <cstddef>

// 0; -1 no memory (result ignored by the controller).
int LogicsService_Initialize(void);
// Drops every registered application and the module; nothing when absent.
void LogicsService_Dispose(void);

// Wraps the document as {"id", "name", "data": document} (own reference taken).
// 0; -1 a missing argument, -2 no memory, -3 the wrapper cannot be built,
// -4 an application with that id already exists.
int LogicsService_RegisterLogic(const char* id, const char* name, json_t* document);
// 0; -1 no id, -2 no application with that id.
int LogicsService_UnregisterLogic(const char* id);

// The wrapper {"id", "name", "data"} of a registered application (borrowed), or NULL.
json_t* LogicsService_FindLogic(const char* id);
size_t LogicsService_Count(void);
