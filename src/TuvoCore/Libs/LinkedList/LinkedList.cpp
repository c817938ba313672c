#include "LinkedList/LinkedList.h"

#include <cstddef>

#include "WAllocator/WAllocator.h"

int LinkedList_Initialize(LinkedList* list) {
  list->first = NULL;
  list->last = NULL;
  list->count = 0;
  list->changed = 0;
  return 0;
}

LinkedListNode* LinkedList_Create(void* item) {
  LinkedListNode* node = (LinkedListNode*)WAllocator_Alloc(sizeof(LinkedListNode));
  if (node == NULL) return NULL;
  node->item = item;
  node->prev = NULL;
  node->next = NULL;
  return node;
}

// Front insertion of a ready node. `last` comes into being when the list grows
// from one to two items; with two or more it stays where it is.
static void LinkFirst(LinkedList* list, LinkedListNode* node) {
  LinkedListNode* old = list->first;
  node->prev = NULL;
  node->next = old;
  if (old != NULL) {
    old->prev = node;
    if (list->last == NULL) list->last = old;
  }
  list->first = node;
  list->count++;
  list->changed = 1;
}

static void LinkLast(LinkedList* list, LinkedListNode* node) {
  node->next = NULL;
  if (list->first == NULL) {
    node->prev = NULL;
    list->first = node;
  } else {
    LinkedListNode* tail = list->last != NULL ? list->last : list->first;
    tail->next = node;
    node->prev = tail;
    list->last = node;
  }
  list->count++;
  list->changed = 1;
}

// Takes the node out and frees it; returns its item.
static void* Unlink(LinkedList* list, LinkedListNode* node) {
  void* item = node->item;
  if (node->prev != NULL) node->prev->next = node->next;
  else list->first = node->next;
  if (node->next != NULL) node->next->prev = node->prev;
  if (list->last == node) list->last = node->prev;
  WAllocator_Free(node);
  list->count--;
  list->changed = 1;
  if (list->count < 2) list->last = NULL;
  return item;
}

static LinkedListNode* NodeAt(const LinkedList* list, int32_t index) {
  LinkedListNode* node = list->first;
  for (int32_t i = 0; i < index && node != NULL; i++) node = node->next;
  return node;
}

static LinkedListNode* FindNode(const LinkedList* list, const void* item) {
  LinkedListNode* node = list->first;
  for (int32_t i = 0; i < list->count && node != NULL; i++, node = node->next)
    if (node->item == item) return node;
  return NULL;
}

int LinkedList_AddFirst(LinkedList* list, void* item) {
  LinkedListNode* node = LinkedList_Create(item);
  if (node == NULL) return -1;
  LinkFirst(list, node);
  return 0;
}

int LinkedList_AddLast(LinkedList* list, void* item) {
  LinkedListNode* node = LinkedList_Create(item);
  if (node == NULL) return -1;
  LinkLast(list, node);
  return 0;
}

int LinkedList_Add(LinkedList* list, void* item, int32_t index) {
  if (index < 0 || index > list->count) return -2;
  if (index == 0) return LinkedList_AddFirst(list, item);
  if (index == list->count) return LinkedList_AddLast(list, item);
  return LinkedList_InsertBefore(list, NodeAt(list, index), item);
}

int LinkedList_InsertBefore(LinkedList* list, LinkedListNode* node, void* item) {
  if (node == NULL) return -2;
  LinkedListNode* fresh = LinkedList_Create(item);
  if (fresh == NULL) return -1;
  if (node->prev == NULL) {
    LinkFirst(list, fresh);
    return 0;
  }
  fresh->prev = node->prev;
  fresh->next = node;
  node->prev->next = fresh;
  node->prev = fresh;
  list->count++;
  list->changed = 1;
  return 0;
}

int32_t LinkedList_IndexOf(const LinkedList* list, const void* item) {
  LinkedListNode* node = list->first;
  for (int32_t i = 0; i < list->count && node != NULL; i++, node = node->next)
    if (node->item == item) return i;
  return -1;
}

void* LinkedList_GetFirst(const LinkedList* list) {
  return list->count > 0 && list->first != NULL ? list->first->item : NULL;
}

LinkedListNode* LinkedList_GetFirstNode(const LinkedList* list) { return list->count > 0 ? list->first : NULL; }

LinkedListNode* LinkedList_GetLastNode(const LinkedList* list) {
  if (list->count <= 0) return NULL;
  if (list->count == 1) return list->first;
  return list->last;
}

void* LinkedList_GetLast(const LinkedList* list) {
  LinkedListNode* node = LinkedList_GetLastNode(list);
  return node != NULL ? node->item : NULL;
}

void* LinkedList_Get(const LinkedList* list, int32_t index) {
  if (index < 0 || index >= list->count) return NULL;
  if (index == 0) return LinkedList_GetFirst(list);
  if (index == list->count - 1) return LinkedList_GetLast(list);
  LinkedListNode* node = NodeAt(list, index);
  return node != NULL ? node->item : NULL;
}

void* LinkedList_RemoveFirst(LinkedList* list) {
  if (list->count <= 0 || list->first == NULL) return NULL;
  return Unlink(list, list->first);
}

void* LinkedList_RemoveLast(LinkedList* list) {
  if (list->count <= 1) return LinkedList_RemoveFirst(list);
  return Unlink(list, list->last);
}

void* LinkedList_RemoveAt(LinkedList* list, int32_t index) {
  if (index < 0 || index >= list->count) return NULL;
  if (index == 0) return LinkedList_RemoveFirst(list);
  if (index == list->count - 1) return LinkedList_RemoveLast(list);
  LinkedListNode* node = NodeAt(list, index);
  return node != NULL ? Unlink(list, node) : NULL;
}

void* LinkedList_Remove(LinkedList* list, const void* item) {
  LinkedListNode* node = FindNode(list, item);
  return node != NULL ? Unlink(list, node) : NULL;
}

int LinkedList_MoveToStart(LinkedList* list, void* item) {
  LinkedListNode* node = FindNode(list, item);
  if (node == NULL) return 1;
  // The new node is taken before the old one goes, so a failed allocation
  // leaves the item where it was instead of dropping it from the list.
  LinkedListNode* fresh = LinkedList_Create(item);
  if (fresh == NULL) return -1;
  Unlink(list, node);
  LinkFirst(list, fresh);
  return 0;
}

int LinkedList_MoveToEnd(LinkedList* list, void* item) {
  LinkedListNode* node = FindNode(list, item);
  if (node == NULL) return 1;
  if (node == LinkedList_GetLastNode(list)) return 0;
  LinkedListNode* fresh = LinkedList_Create(item);
  if (fresh == NULL) return -1;
  Unlink(list, node);
  LinkLast(list, fresh);
  return 0;
}

void LinkedList_Clear(LinkedList* list) {
  while (list->count > 0 && list->first != NULL) LinkedList_RemoveFirst(list);
}

void LinkedList_Dispose(LinkedList* list) {
  LinkedList_Clear(list);
  LinkedList_Initialize(list);
}
