#include "wQueue/wQueue.h"

#include <cstddef>

#include "WAllocator/WAllocator.h"

void Queue_Init(Queue* q) {
  q->head = NULL;
  q->tail = NULL;
  q->count = 0;
}

QueueNode* Queue_Enqueue(Queue* q, void* item) {
  QueueNode* node = (QueueNode*)WAllocator_Alloc(sizeof(QueueNode));
  if (node == NULL) return NULL;
  node->item = item;
  node->next = NULL;
  // tail is stale once the queue has been emptied; head decides.
  if (q->head == NULL) q->head = node;
  else q->tail->next = node;
  q->tail = node;
  q->count++;
  return node;
}

void* Queue_Pop(Queue* q) {
  QueueNode* node = q->head;
  if (node == NULL) return NULL;
  void* item = node->item;
  q->head = node->next;
  q->count--;
  WAllocator_Free(node);
  return item;
}

void* Queue_Peek(const Queue* q) { return q->head != NULL ? q->head->item : NULL; }

void Queue_Clear(Queue* q) {
  while (q->head != NULL) Queue_Pop(q);
  Queue_Init(q);
}

void Queue_Dispose(Queue* q) { (void)q; }
