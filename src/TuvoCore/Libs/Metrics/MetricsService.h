#pragma once
// The service "Metrics": registers the metrics engine with the service
// framework, which starts it when the service is enabled, works it on every
// turn of the service's task and routes the service's messages to it.
// Stopping flushes every output series and disposes of the engine; the device
// "Metrics" and its points stay in the device manager.
//
// Rights: the framework's default levels by method name ("list" 0, "get" 1,
// "create" and "update" 3, "delete" 4). A method named only in the body is
// gated again here at its own level, since the framework, seeing no method on
// the message, checked only level 3. Log tag: "MetricsService".
#include <jansson.h>

#include <cstdint>

#include "Metrics/MetricsEngine.h"

struct Service;
struct ComMessage;

#define METRICSSERVICE_UUID "d6e86843-9806-4f5d-8dca-a9db067be64d"

typedef struct MetricsService {
  struct Service* service;
  MetricsEngine* engine;  // NULL while stopped
} MetricsService;

extern MetricsService* g_MetricsService;

// 0; -1 no memory; -2 registration failed (logged).
int MetricsService_Initialize(void);
// Stop, unregister, free the record.
void MetricsService_Dispose(void);

// Operations (context: the record).
// 0; -1 no record; -2 the engine failed.
int MetricsService_Start(void* context);
// Always 0.
int MetricsService_Work(void* context, uint64_t now);
// The engine's reply code; -1 while stopped; -403 refused.
int MetricsService_OnMessage(void* context, struct ComMessage* message, json_t* body, json_t** out, uint64_t now);
// 0, -1 no record.
int MetricsService_Stop(void* context);
