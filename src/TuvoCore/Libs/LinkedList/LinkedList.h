#pragma once
// Doubly linked list of item pointers. The list never owns its items: it frees
// only its own nodes. `last` is kept only from two items on (NULL with 0 or 1),
// so code that needs the tail goes through LinkedList_GetLast/GetLastNode.
// Users may walk first -> next directly; fetch `next` before removing an item.
#include <cstdint>

typedef struct LinkedListNode {
  void* item;
  struct LinkedListNode* prev;  // NULL on the first node
  struct LinkedListNode* next;  // NULL on the last node
} LinkedListNode;

typedef struct LinkedList {
  LinkedListNode* first;  // NULL when empty
  LinkedListNode* last;   // only while count >= 2, else NULL
  int32_t count;
  uint8_t changed;        // set by every insertion and removal; cleared by Initialize/Dispose
} LinkedList;

int LinkedList_Initialize(LinkedList* list);
// An unlinked node holding item, NULL without memory.
LinkedListNode* LinkedList_Create(void* item);

// Insertions: 0, -1 without memory (list unchanged).
int LinkedList_AddFirst(LinkedList* list, void* item);
int LinkedList_AddLast(LinkedList* list, void* item);
// -2 when index > count; index 0 = AddFirst, index count = AddLast.
int LinkedList_Add(LinkedList* list, void* item, int32_t index);
// node must belong to list.
int LinkedList_InsertBefore(LinkedList* list, LinkedListNode* node, void* item);

// Index of the first node holding item, -1 when absent.
int32_t LinkedList_IndexOf(const LinkedList* list, const void* item);
void* LinkedList_GetFirst(const LinkedList* list);
LinkedListNode* LinkedList_GetFirstNode(const LinkedList* list);
void* LinkedList_GetLast(const LinkedList* list);
LinkedListNode* LinkedList_GetLastNode(const LinkedList* list);
// NULL for an index outside the list.
void* LinkedList_Get(const LinkedList* list, int32_t index);

// Removals answer the removed item, NULL when empty / absent / out of range.
void* LinkedList_RemoveFirst(LinkedList* list);
void* LinkedList_RemoveLast(LinkedList* list);
void* LinkedList_RemoveAt(LinkedList* list, int32_t index);
void* LinkedList_Remove(LinkedList* list, const void* item);

// 0 moved (or already in place for MoveToEnd), 1 not in the list,
// -1 without memory (list unchanged).
int LinkedList_MoveToStart(LinkedList* list, void* item);
int LinkedList_MoveToEnd(LinkedList* list, void* item);

// Frees every node (never the items).
void LinkedList_Clear(LinkedList* list);
void LinkedList_Dispose(LinkedList* list);
