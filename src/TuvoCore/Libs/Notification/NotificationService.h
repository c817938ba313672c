#pragma once
// The service "Notification" (off until enabled): registers the notification engine with
// the service framework, which starts it when the service is enabled, works it
// on every turn of the service's task and routes the service's messages to it.
// Stopping disposes of the engine; the device "Notifications" and its points stay.
//
// Rights: the framework's default levels by method name ("list" 0, "get" 1,
// "create" and "update" 3, "delete" 4). A method named only in the body is
// gated again here at its own level, since the framework, seeing no method on
// the message, checked only level 3. Log tag: "NotificationService".
#include <jansson.h>

#include <cstdint>

#include "Notification/NotificationEngine.h"

struct Service;
struct ComMessage;

#define NOTIFICATIONSERVICE_UUID "6eb71068-c92a-44ee-84c8-47803afdd9ab"

typedef struct NotificationService {
  struct Service* service;
  NotificationEngine* engine;  // NULL while stopped
} NotificationService;

extern NotificationService* g_NotificationService;

// 0 (also when it exists); -1 no memory; -2 registration failed (logged).
int NotificationService_Initialize(void);
// Stop, unregister, free the record.
void NotificationService_Dispose(void);

// Operations (context: the record). Start: 0; -1 no record; -2 the engine failed.
int NotificationService_Start(void* context);
// Always 0.
int NotificationService_Work(void* context, uint64_t now);
// The engine's reply code; -1 while stopped; -403 refused.
int NotificationService_Received(void* context, struct ComMessage* message, json_t* body, json_t** out, uint64_t now);
// 0, -1 no record.
int NotificationService_Stop(void* context);
