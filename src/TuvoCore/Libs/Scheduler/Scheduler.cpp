#include "Scheduler/Scheduler.h"

#include <cstdio>

#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"
#include "time/time.h"

static const char* const TAG = "Scheduler";

Scheduler* g_Scheduler;

int Scheduler_Initialize(void) {
  if (g_Scheduler != NULL) return 1;
  Scheduler* s = (Scheduler*)WAllocator_Calloc(sizeof(Scheduler));
  if (s == NULL) return -1;
  LinkedList_Initialize(&s->timers);
  s->task = StateMachineWorker_CreateTask(s, Scheduler_Work, "Scheduler", NULL);
  if (s->task == NULL) {
    WAllocator_Free(s);
    return -2;
  }
  g_Scheduler = s;
  return 0;
}

SchedulerTimer* Scheduler_New(void* context, SchedulerFunction function, uint64_t period, uint8_t flags) {
  if (g_Scheduler == NULL) return NULL;
  SchedulerTimer* t = (SchedulerTimer*)WAllocator_Calloc(sizeof(SchedulerTimer));
  if (t == NULL) return NULL;
  t->context = context;
  t->function = function;
  t->period = period;
  t->flags = flags;
  uint64_t now = (flags & SCHEDULER_FLAG_WALL) ? SystemTimeMS(NULL) : SystemMonotonicMS(NULL);
  t->next = (flags & SCHEDULER_FLAG_ALIGN) ? Scheduler_Align(now, period) : now + period;
  if (LinkedList_AddLast(&g_Scheduler->timers, t) != 0) {
    WAllocator_Free(t);
    return NULL;
  }
  return t;
}

int Scheduler_Remove(void* context) {
  if (g_Scheduler == NULL) return 1;
  for (LinkedListNode* n = g_Scheduler->timers.first; n != NULL; n = n->next) {
    SchedulerTimer* t = (SchedulerTimer*)n->item;
    if (t->context == context) {
      LinkedList_Remove(&g_Scheduler->timers, t);
      WAllocator_Free(t);
      return 0;
    }
  }
  return 1;
}

SchedulerTimer* Scheduler_Get(void* context) {
  if (g_Scheduler == NULL) return NULL;
  for (LinkedListNode* n = g_Scheduler->timers.first; n != NULL; n = n->next) {
    SchedulerTimer* t = (SchedulerTimer*)n->item;
    if (t->context == context) return t;
  }
  return NULL;
}

uint64_t Scheduler_Align(uint64_t now, uint64_t period) {
  static const uint64_t units[] = {1000ull, 60000ull, 3600000ull, 86400000ull, 604800000ull, 2592000000ull};
  // A period of 0 has no grid.
  if (period == 0 || period >= 0x100000000ull || period > 2592000000ull) return 0;
  uint64_t unit = units[5];
  for (uint64_t u : units) {
    if (u >= period) {
      unit = u;
      break;
    }
  }
  uint64_t r = now % unit;
  uint64_t candidate = (r / period + 1) * period;
  if (candidate > unit) candidate = unit;
  return now - r + candidate;
}

// The due time of a repeating, unaligned timer after it fired at t.
static uint64_t nextRepeat(const SchedulerTimer* timer, uint64_t t) {
  if ((timer->flags & SCHEDULER_FLAG_WALL) && t > timer->next && t - timer->next > SCHEDULER_WALL_REBASE_MS) {
    // The wall clock jumped (from 1970 to the present, say): catching up once
    // per pass would fire it for every missed period. Keep its phase and go on
    // from the next due time after now.
    if (timer->period == 0) return t;
    return timer->next + ((t - timer->next) / timer->period + 1) * timer->period;
  }
  // Counted from the old due time: a late timer is due again at once, once per
  // pass, until it has caught up.
  return timer->next + timer->period;
}

void Scheduler_Work(StateMachineTask* task, uint64_t now) {
  if (task == NULL || g_Scheduler == NULL || task->user != (void*)g_Scheduler) {
    NLOG(NLOG_ERR, TAG, "Scheduler_Work: Invalid StateMachineTask context!");
    return;
  }
  uint64_t wall = SystemTimeMS(NULL);
  LinkedListNode* node = g_Scheduler->timers.first;
  while (node != NULL) {
    SchedulerTimer* timer = (SchedulerTimer*)node->item;
    uint64_t t = (timer->flags & SCHEDULER_FLAG_WALL) ? wall : now;
    if (t < timer->next) {
      node = node->next;
      continue;
    }
    if (timer->flags & SCHEDULER_FLAG_REPEAT) {
      timer->next = (timer->flags & SCHEDULER_FLAG_ALIGN) ? Scheduler_Align(t, timer->period) : nextRepeat(timer, t);
    } else {
      timer->next = 0;
    }
    if (timer->function != NULL) timer->function(timer->context, now, wall, timer->next);
    if (timer->next == 0) {
      // At most one timer ends per pass; the ones after it wait for the next.
      LinkedList_Remove(&g_Scheduler->timers, timer);
      WAllocator_Free(timer);
      return;
    }
    // Read after the call, so that timers the function appended are reached.
    node = node->next;
  }
}

void Scheduler_Dispose(void) {
  Scheduler* s = g_Scheduler;
  if (s == NULL) return;
  if (s->task != NULL) StateMachineWorker_DeleteTask(s->task);
  while (s->timers.count > 0) WAllocator_Free(LinkedList_RemoveLast(&s->timers));
  LinkedList_Dispose(&s->timers);
  WAllocator_Free(s);
  g_Scheduler = NULL;
}

char* seconds_to_string(uint32_t seconds) {
  unsigned days = seconds / 86400;
  unsigned rest = seconds % 86400;
  unsigned hours = rest / 3600;
  unsigned minutes = rest % 3600 / 60;
  unsigned secs = rest % 60;
  if (days > 0)
    snprintf(g_TimeBuffer, sizeof g_TimeBuffer, "%ud %uh %um %us", days, hours, minutes, secs);
  else if (hours > 0)
    snprintf(g_TimeBuffer, sizeof g_TimeBuffer, "%uh %um %us", hours, minutes, secs);
  else if (minutes > 0)
    snprintf(g_TimeBuffer, sizeof g_TimeBuffer, "%um %us", minutes, secs);
  else
    snprintf(g_TimeBuffer, sizeof g_TimeBuffer, "%us", secs);
  return g_TimeBuffer;
}
