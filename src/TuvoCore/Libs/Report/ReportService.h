#pragma once
// The service "Report" (off until enabled): registers the report engine with
// the service framework, which starts it when the service is enabled, works it
// on every turn of the service's task and routes the service's messages to it.
// Stopping disposes of the engine; the device "Reports" and its points stay.
//
// Rights: the framework's default levels by method name ("list" 0, "get" 1,
// "create" and "update" 3, "delete" 4). A method named only in the body is
// gated again here at its own level, since the framework, seeing no method on
// the message, checked only level 3. Log tag: "ReportService".
#include <jansson.h>

#include <cstdint>

#include "Report/ReportEngine.h"

struct Service;
struct ComMessage;

#define REPORTSERVICE_UUID "ae9796d5-a4dd-40d0-aa40-31c2339b97f4"

typedef struct ReportService {
  struct Service* service;
  ReportEngine* engine;  // NULL while stopped
} ReportService;

extern ReportService* g_ReportService;

// 0 (also when it exists); -1 no memory; -2 registration failed (logged).
int ReportService_Initialize(void);
// Stop, unregister, free the record.
void ReportService_Dispose(void);

// Operations (context: the record). Start: 0; -1 no record; -2 the engine failed.
int ReportService_Start(void* context);
// Always 0.
int ReportService_Work(void* context, uint64_t now);
// The engine's reply code; -1 while stopped; -403 refused.
int ReportService_Received(void* context, struct ComMessage* message, json_t* body, json_t** out, uint64_t now);
// 0, -1 no record.
int ReportService_Stop(void* context);
