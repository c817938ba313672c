#include "EventHooks/EventHooks.h"

#include <cstddef>

#include "WAllocator/WAllocator.h"

// One delivery in progress, kept on the stack of EventHooks_NewEvent. Callbacks
// may unhook other entries or dispose the hooks (and their owner) while a
// delivery runs; Unhook moves every pending `next` off a node it frees, and
// Dispose flags every delivery so that none touches the hooks again.
struct EventHooksFire {
  LinkedListNode* next;
  uint8_t aborted;
  struct EventHooksFire* outer;
};

int EventHooks_Initialize(EventHooks* hooks, void* owner) {
  LinkedList_Initialize(&hooks->entries);
  hooks->owner = owner;
  hooks->firing = NULL;
  return 0;
}

EventHookEntry* EventHooks_HookEvent(EventHooks* hooks, int32_t event, void* context, EventHookCallback callback) {
  EventHookEntry* entry = (EventHookEntry*)WAllocator_Alloc(sizeof(EventHookEntry));
  if (entry == NULL) return NULL;
  entry->event = event;
  entry->context = context;
  entry->callback = callback;
  if (LinkedList_AddLast(&hooks->entries, entry) != 0) {
    WAllocator_Free(entry);
    return NULL;
  }
  return entry;
}

EventHookEntry* EventHooks_Hook(EventHooks* hooks, void* context, EventHookCallback callback) {
  return EventHooks_HookEvent(hooks, EVENTHOOKS_ALL_EVENTS, context, callback);
}

int EventHooks_Unhook(EventHooks* hooks, EventHookEntry* entry) {
  if (entry == NULL) return 0;
  LinkedListNode* node = hooks->entries.first;
  while (node != NULL && node->item != entry) node = node->next;
  if (node == NULL) return 0;
  for (struct EventHooksFire* f = hooks->firing; f != NULL; f = f->outer)
    if (f->next == node) f->next = node->next;
  LinkedList_Remove(&hooks->entries, entry);
  WAllocator_Free(entry);
  return 0;
}

int32_t EventHooks_NewEvent(EventHooks* hooks, int32_t event, void* argument) {
  int32_t result = 0;
  struct EventHooksFire fire;
  fire.next = hooks->entries.first;
  fire.aborted = 0;
  fire.outer = hooks->firing;
  hooks->firing = &fire;
  while (fire.next != NULL) {
    LinkedListNode* node = fire.next;
    fire.next = node->next;
    EventHookEntry* entry = (EventHookEntry*)node->item;
    if (entry->event != EVENTHOOKS_ALL_EVENTS && entry->event != event) continue;
    int32_t r = entry->callback(hooks, event, entry, argument);
    if (r < 0) {
      if (r < result) result = r;
    } else if (result >= 0 && result < r) {
      result = r;
    }
    // The hooks (and perhaps their owner) are gone: touch nothing of them.
    if (fire.aborted) return result;
  }
  hooks->firing = fire.outer;
  return result;
}

void EventHooks_Dispose(EventHooks* hooks) {
  for (struct EventHooksFire* f = hooks->firing; f != NULL; f = f->outer) {
    f->aborted = 1;
    f->next = NULL;
  }
  hooks->firing = NULL;
  while (hooks->entries.count > 0) WAllocator_Free(LinkedList_RemoveFirst(&hooks->entries));
  LinkedList_Dispose(&hooks->entries);
}
