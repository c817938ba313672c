#pragma once
// Timers fired from the worker task "Scheduler": once after a delay or
// repeatedly with a period, on the monotonic or the wall clock, optionally
// aligned to a grid of seconds, minutes, hours, days, weeks or 30 days.
//
// A timer function may create timers (they are appended and may fire in the
// same pass when already due); it must not remove timers.
#include <cstdint>

#include "LinkedList/LinkedList.h"
#include "StateMachineWorker/StateMachineWorker.h"

#define SCHEDULER_FLAG_WALL 0x01    // count on the wall clock (else monotonic)
#define SCHEDULER_FLAG_REPEAT 0x02  // fire every period (else once)
#define SCHEDULER_FLAG_ALIGN 0x04   // due on the period grid (repeating timers)

// A wall-clock repeating timer further behind than this (the clock was
// stepped, typically from 1970 to the present) is re-based instead of
// catching up period by period.
#define SCHEDULER_WALL_REBASE_MS 86400000ull

// monotonicNow and wallNow: the clocks of the pass; next: the timer's next due
// time on its own clock, 0 when it will not fire again.
typedef void (*SchedulerFunction)(void* context, uint64_t monotonicNow, uint64_t wallNow, uint64_t next);

typedef struct SchedulerTimer {
  void* context;              // passed to the function; key of Scheduler_Remove / Scheduler_Get
  SchedulerFunction function;
  uint64_t period;            // delay of a one-shot timer, period of a repeating one (ms)
  uint64_t next;              // next due time on the timer's clock; 0 once a one-shot has fired
  uint8_t flags;              // SCHEDULER_FLAG_*
} SchedulerTimer;

typedef struct Scheduler {
  StateMachineTask* task;
  LinkedList timers;          // creation order
} Scheduler;

extern Scheduler* g_Scheduler;

// 0, 1 when the module exists already, -1 without memory, -2 when the task
// cannot be created.
int Scheduler_Initialize(void);
// First due: now on the timer's clock + period, or Scheduler_Align(now, period)
// with SCHEDULER_FLAG_ALIGN. NULL without memory or without the module.
SchedulerTimer* Scheduler_New(void* context, SchedulerFunction function, uint64_t period, uint8_t flags);
// Removes and frees the first timer with that context: 0, or 1 when there is none.
int Scheduler_Remove(void* context);
SchedulerTimer* Scheduler_Get(void* context);
// The next multiple of period after now, counted from the start of the current
// unit (the first of second, minute, hour, day, week, 30 days not below the
// period), or the start of the next unit. 0 for a period of 0, of 2^32 ms or
// more, or above 30 days.
uint64_t Scheduler_Align(uint64_t now, uint64_t period);
void Scheduler_Work(StateMachineTask* task, uint64_t now);
void Scheduler_Dispose(void);
// A duration ("%id %ih %im %is" from the largest non-zero unit) in g_TimeBuffer.
char* seconds_to_string(uint32_t seconds);
