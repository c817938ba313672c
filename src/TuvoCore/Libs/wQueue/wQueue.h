#pragma once
// First-in first-out queue of non-NULL item pointers (NULL from Queue_Pop
// means empty). The queue frees only its own nodes, never the items.
// `tail` is meaningful only while `head` is set: it is left stale after the
// last pop and overwritten by the next enqueue.
#include <cstdint>

typedef struct QueueNode {
  void* item;
  struct QueueNode* next;
} QueueNode;

typedef struct Queue {
  QueueNode* head;  // oldest; NULL when empty
  QueueNode* tail;  // newest; only valid while head != NULL
  int32_t count;
} Queue;

void Queue_Init(Queue* q);
// The new node, NULL without memory (queue unchanged).
QueueNode* Queue_Enqueue(Queue* q, void* item);
void* Queue_Pop(Queue* q);
void* Queue_Peek(const Queue* q);
// Pops every node (items untouched), then zeroes the fields.
void Queue_Clear(Queue* q);
// Nothing: the owner pops and releases its items first.
void Queue_Dispose(Queue* q);
