#pragma once
// The cooperative main loop. One pass (StateMachineWorker_Work) runs every
// priority task, then one normal task in rotation, then the throttle sleep that
// holds the loop near a target number of cycles per second (a cycle = every
// normal task has had one turn). Work functions must return quickly; they wait
// by suspending themselves and end by marking themselves deleted.
//
// Descriptors: an owner that reads a socket on every turn asks
// StateMachineWorker_ReadReady first. While descriptors are watched the
// throttle sleep is one ppoll over all of them, so an idle socket costs its
// owner no read at all; the pass keeps its full sleep either way.
#include <cstdint>

#include "LinkedList/LinkedList.h"
#include "wString/wString.h"

#define STATEMACHINEWORKER_SUSPENDED_FOREVER 0xFFFFFFFFFFFFFFFFull
// How long past its length a wait on the wall clock lasts at most, on the
// monotonic clock, when the wall clock was stepped back meanwhile.
#define STATEMACHINEWORKER_WALL_SLACK_MS 1000ull
// The sockets the controller keeps open at once (cloud link, DNS, NTP, HTTP
// transfers, console) fit with room to spare; beyond it a read is never skipped.
#define STATEMACHINEWORKER_WATCH_MAX 16
// Normal tasks whose turns can be taken without a look at them; with more,
// every turn looks.
#define STATEMACHINEWORKER_TURNS_MAX 64
// While every watched descriptor is idle, a sleep polls them when this many
// milliseconds or this many passes have gone since the last poll (the passes
// for a clock that stands, as a test's may).
#define STATEMACHINEWORKER_QUIET_POLL_MS 4
#define STATEMACHINEWORKER_QUIET_POLL_PASSES 8
// After a poll found a descriptor ready, this many sleeps poll in any case.
#define STATEMACHINEWORKER_BUSY_POLL_PASSES 64

struct StateMachineTask;
// now: monotonic time of the pass in ms.
typedef void (*StateMachineTaskWork)(struct StateMachineTask* task, uint64_t now);
typedef void (*StateMachineWorkerIdle)(uint64_t now);

typedef struct StateMachineTask {
  void* context;               // owner's context
  void* user;                  // same owner context
  uint8_t deleted;             // 1 = free when the worker next reaches the task
  uint8_t reserved;
  StateMachineTaskWork work;
  uint64_t suspendedUntil;     // monotonic ms; 0 none; all bits set = until resumed
  uint64_t suspendedUntilWall; // wall ms; 0 none
  int32_t ticks;               // process-clock time used in the current statistics second
  wString name;                // "name" or "name/sub"; empty for priority tasks
  uint32_t id;
  float act;                   // share of the last second, percent
  float maxShown;
  float maxRunning;
  float avgShown;
  float actSum;
  uint32_t samples;
} StateMachineTask;

typedef struct StateMachineWorker {
  LinkedList tasks;            // normal tasks, creation order
  LinkedList prioTasks;        // priority tasks, creation order
  LinkedListNode* cursor;      // next normal task; NULL = start a new cycle
  uint8_t statsOn[2];          // [0] collect, [1] print; switched together
  uint32_t passes;
  uint32_t cycles;
  uint32_t cyclesPerSecond;
  uint32_t passesPerSecond;
  uint32_t avgSeconds;
  uint32_t avgSum;
  uint32_t avgPassesPerSecond; // 0 = not yet known
  int32_t ticks;
  uint32_t nextStatsSecond;    // monotonic seconds
  wString report;              // statistics text
  uint8_t disposed;
  uint32_t nextId;
  StateMachineWorkerIdle idleFunc;
  uint8_t throttleOn;
  int32_t target;              // cycles per second
  uint64_t period;             // ms
  int32_t tolerance;           // cycles per second
  int32_t step;                // microseconds
  uint64_t nextEvaluation;     // monotonic ms
  uint32_t cyclesCounted;
  uint32_t sleepMicros;
  // Watched descriptors, [0, watchCount). known: the last poll's answer for
  // the descriptor is in ready (readable, hung up or failed); a ready answer
  // holds until the owner has used it once, an idle one until the next poll.
  struct {
    int32_t fd;
    uint8_t known;
    uint8_t ready;
  } watch[STATEMACHINEWORKER_WATCH_MAX];
  uint32_t watchCount;
  uint64_t watchPolledAt;      // monotonic ms of the last poll's answers
  uint32_t watchQuietPasses;   // sleeps since the last poll
  uint32_t watchBusyPasses;    // sleeps that still poll because one was found ready
  uint64_t passClock;          // the pass's time while the pass runs on the worker's own clock, else 0
  // Turns without a look at the task. While `idle` holds, turns[i] is what
  // the last turn at list index i saw once its task had run: the node, and
  // the task's deadlines (until 0: look at it again). A turn whose task is not
  // yet due is then a comparison of that entry; the task's node and record
  // are not touched. `idle` is set at the end of a cycle whose every turn
  // looked at its task with no change that the turns could not see (a task
  // resumed, deleted, created or suspended by another one), which clears it
  // at once, as does a task leaving the list.
  uint32_t pos;                // list index of the cursor's task
  uint8_t idle;
  uint8_t cycleIdle;           // this cycle has seen every task, with no change unseen
  StateMachineTask* visiting;  // the task whose turn it is, while it runs
  struct {
    LinkedListNode* node;
    uint64_t until;
    uint64_t wall;
  } turns[STATEMACHINEWORKER_TURNS_MAX];
} StateMachineWorker;

extern StateMachineWorker g_StateMachineWorker;

// Clocks and sleep the worker uses. A NULL member (or a NULL record) means the
// system's own: SystemMonotonicMS, SystemTimeMS, clock() and usleep. Tests
// drive the worker with their own clocks through this.
typedef struct StateMachineWorkerClock {
  uint64_t (*monotonicMS)(void);
  uint64_t (*wallMS)(void);
  int64_t (*processTicks)(void);  // process-clock units, as clock()
  void (*sleep)(uint32_t micros);
} StateMachineWorkerClock;
void StateMachineWorker_SetClock(const StateMachineWorkerClock* clock);
// Monotonic ms now, on the worker's clock: for work done outside a task's pass
// (a request handler) that must agree with the now its tasks are given.
uint64_t StateMachineWorker_MonotonicMS(void);

// 0, or the failure of creating the statistics text.
int StateMachineWorker_Initialize(void);
// sub may be NULL or empty. The task, NULL without memory.
StateMachineTask* StateMachineWorker_CreateTask(void* owner, StateMachineTaskWork work, const char* name,
                                                const char* sub);
StateMachineTask* StateMachineWorker_CreatePrio(void* owner, StateMachineTaskWork work);
// ms > 0: until monotonic now + ms; ms == 0: until resumed.
void StateMachineWorker_SuspendTask(StateMachineTask* task, uint64_t ms);
// Until the wall clock is strictly past wallMs (or resumed); if the wall clock
// is stepped back meanwhile, at most the wait's length (plus 1000 ms) on the
// monotonic clock.
void StateMachineWorker_SuspendTaskUntil(StateMachineTask* task, uint64_t wallMs);
void StateMachineWorker_ResumeTask(StateMachineTask* task);
// Marks the task deleted; safe from inside any task, its own included.
void StateMachineWorker_DeleteTask(StateMachineTask* task);
void StateMachineWorker_Abort(StateMachineTask* task);
// One pass. now: monotonic ms, or NULL to read the clock. Returns the time used,
// 0 after dispose.
uint64_t StateMachineWorker_Work(uint64_t* now);
// on 0: throttle off. Otherwise target cycles/s, tolerance cycles/s, step in
// microseconds, period in ms; the sleep starts at 100 microseconds.
void StateMachineWorker_SetThrottle(uint8_t on, int32_t target, int32_t tolerance, int32_t step,
                                    uint64_t period);
void StateMachineWorker_SetIdleFunc(StateMachineWorkerIdle idle);
// 1 when a read of fd may find something; 0 only when the last poll of the
// throttle sleep found nothing waiting on fd and is fresh (at most
// STATEMACHINEWORKER_QUIET_POLL_MS old). An idle descriptor is polled
// again within that time, so data arriving on an idle one is read a few
// milliseconds later at most; once one was ready, every sleep polls for a
// while. A ready answer is given once: the next ask says 1 until the next
// poll. The first ask watches fd; unwatch it before closing it. A descriptor
// found closed leaves the watch by itself.
int StateMachineWorker_ReadReady(int fd);
void StateMachineWorker_Unwatch(int fd);
void StateMachineWorker_EnableStats(void);
void StateMachineWorker_DisableStats(void);
void StateMachineWorker_ToggleStats(void);
void StateMachineWorker_Dispose(void);
