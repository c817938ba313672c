#pragma once
// Event publication from one owner object to any number of listeners, with a
// combined answer: the most negative callback result when any was negative,
// else the largest, 0 when no callback ran.
//
// A callback may unhook any registration (its own or another) and may dispose
// the hooks while an event is being delivered.
#include <cstdint>

#include "LinkedList/LinkedList.h"

#define EVENTHOOKS_ALL_EVENTS 0x7fffffff

struct EventHooks;
struct EventHookEntry;
typedef int32_t (*EventHookCallback)(struct EventHooks* hooks, int32_t event, struct EventHookEntry* entry,
                                     void* argument);

typedef struct EventHookEntry {
  int32_t event;  // EVENTHOOKS_ALL_EVENTS = every event
  void* context;  // the listener's own context
  EventHookCallback callback;
} EventHookEntry;

struct EventHooksFire;  // an event delivery in progress (internal)

typedef struct EventHooks {
  LinkedList entries;  // EventHookEntry*, registration order
  void* owner;
  struct EventHooksFire* firing;  // innermost delivery running on these hooks, NULL when idle
} EventHooks;

int EventHooks_Initialize(EventHooks* hooks, void* owner);
// The new registration (the listener's handle for Unhook), NULL without memory.
EventHookEntry* EventHooks_HookEvent(EventHooks* hooks, int32_t event, void* context, EventHookCallback callback);
EventHookEntry* EventHooks_Hook(EventHooks* hooks, void* context, EventHookCallback callback);
// 0; an entry that is not registered here is left alone (still 0).
int EventHooks_Unhook(EventHooks* hooks, EventHookEntry* entry);
int32_t EventHooks_NewEvent(EventHooks* hooks, int32_t event, void* argument);
// Frees every entry without calling it.
void EventHooks_Dispose(EventHooks* hooks);
