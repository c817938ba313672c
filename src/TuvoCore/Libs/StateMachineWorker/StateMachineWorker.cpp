#include "StateMachineWorker/StateMachineWorker.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "WAllocator/WAllocator.h"
#include "Watchdog/Watchdog.h"
#include "portability/portability.h"

StateMachineWorker g_StateMachineWorker;

static StateMachineWorkerClock s_Clock;

static uint64_t MonotonicMS(void) {
  return s_Clock.monotonicMS != NULL ? s_Clock.monotonicMS() : SystemMonotonicMS(NULL);
}
static uint64_t WallMS(void) { return s_Clock.wallMS != NULL ? s_Clock.wallMS() : SystemTimeMS(NULL); }
static int64_t ProcessTicks(void) {
  return s_Clock.processTicks != NULL ? s_Clock.processTicks() : (int64_t)clock();
}
static void SleepMicros(uint32_t micros) {
  if (s_Clock.sleep != NULL) s_Clock.sleep(micros);
  else usleep(micros);
}
static uint32_t MonotonicSeconds(void) { return (uint32_t)(MonotonicMS() / 1000u); }

// --- watched descriptors ------------------------------------------------------

static int WatchIndex(const StateMachineWorker* w, int fd) {
  for (uint32_t i = 0; i < w->watchCount; i++)
    if (w->watch[i].fd == fd) return (int)i;
  return -1;
}

static void WatchRemoveAt(StateMachineWorker* w, uint32_t i) {
  w->watchCount--;
  w->watch[i] = w->watch[w->watchCount];
}

int StateMachineWorker_ReadReady(int fd) {
  StateMachineWorker* w = &g_StateMachineWorker;
  if (fd < 0 || w->disposed) return 1;
  int i = WatchIndex(w, fd);
  if (i < 0) {
    if (w->watchCount < STATEMACHINEWORKER_WATCH_MAX) {
      w->watch[w->watchCount].fd = fd;
      w->watch[w->watchCount].known = 0;
      w->watch[w->watchCount].ready = 0;
      w->watchCount++;
    }
    return 1;
  }
  if (!w->watch[i].known) return 1;
  if (w->watch[i].ready) {
    // The owner reads now; what is left after it is known at the next poll.
    w->watch[i].known = 0;
    return 1;
  }
  // Nothing was waiting. That holds until the next poll, which an idle
  // descriptor gets within STATEMACHINEWORKER_QUIET_POLL_MS; an older answer
  // (a caller that works the loop by hand, a long task) is not trusted. Inside
  // a pass on the worker's own clock the pass's time will do: it was read
  // right after the sleep.
  uint64_t now = w->passClock != 0 ? w->passClock : MonotonicMS();
  if (now - w->watchPolledAt > STATEMACHINEWORKER_QUIET_POLL_MS) {
    w->watch[i].known = 0;
    return 1;
  }
  return 0;
}

void StateMachineWorker_Unwatch(int fd) {
  StateMachineWorker* w = &g_StateMachineWorker;
  int i = WatchIndex(w, fd);
  if (i >= 0) WatchRemoveAt(w, (uint32_t)i);
}

// The throttle sleep. Without watched descriptors it is the plain sleep. With
// them it is one ppoll over all of them for the same time, which both sleeps
// and answers StateMachineWorker_ReadReady for the following passes. A
// descriptor that becomes ready ends the poll early; the rest of the time is
// still slept, so the pass rate stays what the throttle chose and a descriptor
// nobody reads yet cannot make the loop spin.
//
// A poll costs the kernel more than the plain sleep (about half the idle
// loop's own cost beyond its wake-up), so while every descriptor is idle only
// every few milliseconds' sleep polls; the others keep the earlier answer.
// Any descriptor not known idle (new, just read, interrupted) is polled at the
// next sleep, and after a poll finds one ready every sleep polls for a while,
// so a busy link is read exactly as often as before. clockNow: the pass's time
// when it is the worker's own clock reading, else 0 (a caller's time cannot be
// compared with the time of the last poll).
static uint8_t PollDue(StateMachineWorker* w, uint64_t clockNow) {
  if (w->watchBusyPasses > 0) {
    w->watchBusyPasses--;
    return 1;
  }
  if (++w->watchQuietPasses >= STATEMACHINEWORKER_QUIET_POLL_PASSES) return 1;
  for (uint32_t i = 0; i < w->watchCount; i++)
    if (!w->watch[i].known) return 1;
  if (clockNow == 0) clockNow = MonotonicMS();
  return clockNow - w->watchPolledAt >= STATEMACHINEWORKER_QUIET_POLL_MS;
}

static void SleepAndPoll(StateMachineWorker* w, uint32_t micros, uint8_t sleep, uint64_t clockNow) {
  if (w->watchCount == 0 || !PollDue(w, clockNow)) {
    if (sleep) SleepMicros(micros);
    return;
  }
  w->watchQuietPasses = 0;
  struct pollfd p[STATEMACHINEWORKER_WATCH_MAX];
  uint32_t n = w->watchCount;
  for (uint32_t i = 0; i < n; i++) {
    p[i].fd = w->watch[i].fd;
    p[i].events = POLLIN;
    p[i].revents = 0;
  }
  int r;
  if (!sleep || micros == 0 || s_Clock.sleep != NULL) {
    // A test's own sleep, the yield of an unthrottled loop, or no sleep at all
    // (an idle function is set): the poll only looks.
    if (sleep) SleepMicros(micros);
    r = poll(p, n, 0);
  } else {
    struct timespec ts;
    ts.tv_sec = micros / 1000000u;
    ts.tv_nsec = (long)(micros % 1000000u) * 1000;
    // The system call itself, not the C library's ppoll: the kernel leaves
    // the time not slept in ts (the library hides it behind a copy), so an
    // idle pass reads no clock around its sleep.
    r = (int)syscall(SYS_ppoll, p, (nfds_t)n, &ts, NULL, (size_t)(_NSIG / 8));
    if (r > 0) {
      int64_t left = (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
      if (left > 0) usleep((useconds_t)left);
    }
  }
  if (r < 0) {
    // Interrupted (a signal): no answer this time, every owner reads.
    for (uint32_t i = 0; i < n; i++) w->watch[i].known = 0;
    return;
  }
  w->watchPolledAt = MonotonicMS();
  // Backwards: removing an entry moves the last one, already done, into its place.
  for (uint32_t i = n; i-- > 0;) {
    if (p[i].revents & POLLNVAL) {
      WatchRemoveAt(w, i);
      continue;
    }
    w->watch[i].known = 1;
    w->watch[i].ready = p[i].revents != 0;
    if (w->watch[i].ready) w->watchBusyPasses = STATEMACHINEWORKER_BUSY_POLL_PASSES;
  }
}

static void RunShell(const char* command) {
  int r = system(command);
  (void)r;
}

void StateMachineWorker_SetClock(const StateMachineWorkerClock* clock) {
  if (clock == NULL) memset(&s_Clock, 0, sizeof(s_Clock));
  else s_Clock = *clock;
}

uint64_t StateMachineWorker_MonotonicMS(void) { return MonotonicMS(); }

int StateMachineWorker_Initialize(void) {
  StateMachineWorker* w = &g_StateMachineWorker;
  memset(w, 0, sizeof(*w));
  LinkedList_Initialize(&w->tasks);
  LinkedList_Initialize(&w->prioTasks);
  w->nextStatsSecond = MonotonicSeconds() + 1;
  return wString_Initialize(&w->report, 1024);
}

// A change to a task that idle turns would not see: they stop at once, and the
// cycle under way cannot vouch for the tasks any more. The task whose turn it
// is needs none of this, as its turn looks at it once its work returns.
static void TaskChanged(StateMachineWorker* w, const StateMachineTask* task) {
  if (task == w->visiting) return;
  w->idle = 0;
  w->cycleIdle = 0;
}

static void FreeTask(StateMachineTask* task) {
  wString_Dispose(&task->name);
  WAllocator_Free(task);
}

static StateMachineTask* NewTask(void* owner, StateMachineTaskWork work, uint32_t nameCapacity) {
  StateMachineTask* task = (StateMachineTask*)WAllocator_Calloc(sizeof(StateMachineTask));
  if (task == NULL) return NULL;
  if (wString_Initialize(&task->name, nameCapacity) != 0) {
    WAllocator_Free(task);
    return NULL;
  }
  task->context = owner;
  task->user = owner;
  task->work = work;
  return task;
}

StateMachineTask* StateMachineWorker_CreateTask(void* owner, StateMachineTaskWork work, const char* name,
                                                const char* sub) {
  StateMachineWorker* w = &g_StateMachineWorker;
  if (name == NULL) name = "";
  StateMachineTask* task = NewTask(owner, work, (uint32_t)strlen(name) + 4);
  if (task == NULL) return NULL;
  int rc = wString_Put(&task->name, name);
  if (rc == 0 && sub != NULL && sub[0] != '\0') {
    rc = wString_Put(&task->name, "/");
    if (rc == 0) rc = wString_Put(&task->name, sub);
  }
  if (rc != 0 || LinkedList_AddLast(&w->tasks, task) != 0) {
    FreeTask(task);
    return NULL;
  }
  task->id = w->nextId++;
  TaskChanged(w, task);
  return task;
}

StateMachineTask* StateMachineWorker_CreatePrio(void* owner, StateMachineTaskWork work) {
  StateMachineWorker* w = &g_StateMachineWorker;
  StateMachineTask* task = NewTask(owner, work, 4);
  if (task == NULL) return NULL;
  if (LinkedList_AddLast(&w->prioTasks, task) != 0) {
    FreeTask(task);
    return NULL;
  }
  task->id = w->nextId++;
  return task;
}

void StateMachineWorker_SuspendTask(StateMachineTask* task, uint64_t ms) {
  if (task == NULL) return;
  task->suspendedUntil = ms > 0 ? MonotonicMS() + ms : STATEMACHINEWORKER_SUSPENDED_FOREVER;
  TaskChanged(&g_StateMachineWorker, task);
}

void StateMachineWorker_SuspendTaskUntil(StateMachineTask* task, uint64_t wallMs) {
  if (task == NULL) return;
  task->suspendedUntilWall = wallMs;
  // The wall deadline is also held as a monotonic one of the same length (and a
  // little more, so that the wall clock decides while it runs steadily): a
  // clock stepped back by a year would otherwise keep the task asleep for that
  // year. Woken early, the task looks at the clock and waits again.
  uint64_t wall = WallMS();
  uint64_t length = wallMs > wall ? wallMs - wall : 0;
  uint64_t mono = MonotonicMS();
  uint64_t slack = STATEMACHINEWORKER_WALL_SLACK_MS;
  task->suspendedUntil = length < STATEMACHINEWORKER_SUSPENDED_FOREVER - mono - slack ? mono + length + slack
                                                                                      : STATEMACHINEWORKER_SUSPENDED_FOREVER;
  TaskChanged(&g_StateMachineWorker, task);
}

void StateMachineWorker_ResumeTask(StateMachineTask* task) {
  if (task == NULL || task->suspendedUntil == 0) return;
  task->suspendedUntil = 0;
  task->suspendedUntilWall = 0;
  TaskChanged(&g_StateMachineWorker, task);
}

void StateMachineWorker_DeleteTask(StateMachineTask* task) {
  if (task == NULL) return;
  task->deleted = 1;
  TaskChanged(&g_StateMachineWorker, task);
}

void StateMachineWorker_Abort(StateMachineTask* task) { StateMachineWorker_DeleteTask(task); }

void StateMachineWorker_SetThrottle(uint8_t on, int32_t target, int32_t tolerance, int32_t step, uint64_t period) {
  StateMachineWorker* w = &g_StateMachineWorker;
  if (on == 0) {
    w->throttleOn = 0;
    w->target = 0;
    w->tolerance = 0;
    w->step = 0;
    w->period = 0;
    w->nextEvaluation = 0;
    w->cyclesCounted = 0;
    w->sleepMicros = 0;
    return;
  }
  w->throttleOn = 1;
  w->target = target;
  w->tolerance = tolerance;
  w->step = step;
  w->period = period;
  w->nextEvaluation = MonotonicMS() + period;
  w->sleepMicros = 100;
  w->cyclesCounted = 0;
}

void StateMachineWorker_SetIdleFunc(StateMachineWorkerIdle idle) { g_StateMachineWorker.idleFunc = idle; }

void StateMachineWorker_EnableStats(void) {
  RunShell("clear");
  g_StateMachineWorker.statsOn[0] = 1;
  g_StateMachineWorker.statsOn[1] = 1;
}

void StateMachineWorker_DisableStats(void) {
  g_StateMachineWorker.statsOn[0] = 0;
  g_StateMachineWorker.statsOn[1] = 0;
  RunShell("clear");
}

void StateMachineWorker_ToggleStats(void) {
  if (g_StateMachineWorker.statsOn[0]) StateMachineWorker_DisableStats();
  else StateMachineWorker_EnableStats();
}

static void FreeList(LinkedList* list) {
  while (list->count > 0) {
    StateMachineTask* task = (StateMachineTask*)LinkedList_RemoveFirst(list);
    if (task != NULL) FreeTask(task);
  }
  LinkedList_Dispose(list);
}

void StateMachineWorker_Dispose(void) {
  StateMachineWorker* w = &g_StateMachineWorker;
  wString_Dispose(&w->report);
  FreeList(&w->tasks);
  FreeList(&w->prioTasks);
  w->cursor = NULL;
  w->pos = 0;
  w->idle = 0;
  w->visiting = NULL;
  w->watchCount = 0;
  w->disposed = 1;
}

// Processor time of one call; a reading below the previous one means the
// process clock wrapped, and that call is counted as nothing.
static int32_t TicksBetween(int64_t before, int64_t after) {
  if (after <= before) return 0;
  int64_t d = after - before;
  return d > 0x7fffffff ? 0x7fffffff : (int32_t)d;
}

static void Throttle(StateMachineWorker* w, uint64_t now) {
  w->cyclesCounted++;
  if (now < w->nextEvaluation) return;
  w->nextEvaluation = now + w->period;
  float rate = (float)w->cyclesCounted / ((float)w->period / 1000.0f);
  w->cyclesCounted = 0;
  if (std::fabs(rate - (float)w->target) <= (float)w->tolerance) return;
  int64_t sleep = w->sleepMicros;
  if (rate >= (float)w->target) {
    sleep += w->step;
  } else if (w->sleepMicros >= 11) {
    sleep -= w->step;
  }
  // A step larger than the sleep stops at zero rather than wrapping round.
  if (sleep < 0) sleep = 0;
  if (sleep > 0xffffffffll) sleep = 0xffffffffll;
  w->sleepMicros = (uint32_t)sleep;
}

static void CloseStatsSecond(StateMachineWorker* w) {
  w->cyclesPerSecond = w->cycles;
  w->passesPerSecond = w->passes;
  w->cycles = 0;
  w->passes = 0;
  w->avgSum += w->passesPerSecond;
  w->avgSeconds++;
  if (w->avgSeconds >= 11) {
    w->avgPassesPerSecond = w->avgSum / w->avgSeconds;
    if (w->avgPassesPerSecond == 0) w->avgPassesPerSecond = 1;
    w->avgSeconds = 0;
    w->avgSum = 0;
  }

  wString* r = &w->report;
  wString_Clear(r);
  wString_sprintf(r, "Main: %u/s                   \r\n", w->passesPerSecond);
  if (w->avgPassesPerSecond == 0) wString_Put(r, "Avg: ?/s                   \r\n");
  else wString_sprintf(r, "Avg: %u/s                   \r\n", w->avgPassesPerSecond);
  if (w->throttleOn) wString_sprintf(r, "Throttling: %i (%2.3fms)\r\n", w->target, w->sleepMicros / 1000.0);
  else wString_Put(r, "Throttling: OFF\r\n");
  wString_sprintf(r, "---------------- Tasks (%u/s) ----------------\r\n", w->cyclesPerSecond);
  wString_Put(r, "ID\tACT\tAVG (60s)\tMAX (60s)\tNAME\r\n");

  float sumAct = 0, sumAvg = 0, sumMax = 0;
  for (LinkedListNode* n = w->tasks.first; n != NULL; n = n->next) {
    StateMachineTask* t = (StateMachineTask*)n->item;
    t->act = (t->ticks > 0 && w->ticks > 0) ? (float)t->ticks / (float)w->ticks * 100.0f : 0.0f;
    if (t->act > t->maxRunning) t->maxRunning = t->act;
    if (t->act > t->maxShown) t->maxShown = t->act;
    t->actSum += t->act;
    t->samples++;
    sumAct += t->act;
    sumAvg += t->avgShown;
    sumMax += t->maxShown;
    if (t->samples >= 60) {
      t->avgShown = t->actSum / (float)t->samples;
      t->actSum = 0;
      t->samples = 0;
      t->maxShown = t->maxRunning;
      t->maxRunning = t->act;
    }
    wString_sprintf(r, "T%03u:\t%05.2f%%\t%05.2f%%\t\t%05.2f%%\t\t%s\r\n", t->id, (double)t->act,
                    (double)t->avgShown, (double)t->maxShown, t->name.length > 0 ? t->name.text : "NoName");
    t->ticks = 0;
  }

  if (w->statsOn[1]) {
    wString_sprintf(r, "     \t%05.2f%%\t%05.2f%%\t\t%05.2f%%\r\n", (double)sumAct, (double)sumAvg, (double)sumMax);
    wString_Put(r, "----------------------------------------------\r\n");
    RunShell("clear");
    fputs(r->text, stdout);
    fflush(stdout);
  }
  w->ticks = 0;
  w->nextStatsSecond = MonotonicSeconds() + 1;
}

// 1 when the entry of the cursor's turn shows its task not yet due: the
// answer a look at the task would give.
static int IdleTurn(const StateMachineWorker* w, uint64_t now) {
  if (!w->idle) return 0;
  uint64_t until = w->turns[w->pos].until, wall = w->turns[w->pos].wall;
  // The wall clock is read only for a task that waits on it.
  return until != 0 && now < until && (wall == 0 || wall >= WallMS());
}

// What a turn saw of its task, once it had run, at list index pos.
static void SeenAtTurn(StateMachineWorker* w, LinkedListNode* node, const StateMachineTask* t) {
  if (w->pos >= STATEMACHINEWORKER_TURNS_MAX) {
    w->cycleIdle = 0;
    return;
  }
  w->turns[w->pos].node = node;
  w->turns[w->pos].until = t->deleted ? 0 : t->suspendedUntil;
  w->turns[w->pos].wall = t->suspendedUntilWall;
}

uint64_t StateMachineWorker_Work(uint64_t* nowArg) {
  StateMachineWorker* w = &g_StateMachineWorker;
  if (w->disposed) return 0;
  uint64_t now = nowArg != NULL ? *nowArg : MonotonicMS();
  w->passClock = nowArg == NULL ? now : 0;

  // Every priority task, every pass. `next` is fetched first: the task may be
  // freed here, and a work function may append tasks.
  for (LinkedListNode* n = w->prioTasks.first; n != NULL;) {
    LinkedListNode* next = n->next;
    StateMachineTask* t = (StateMachineTask*)n->item;
    if (t->deleted) {
      LinkedList_Remove(&w->prioTasks, t);
      FreeTask(t);
    } else {
      Watchdog_Where(t->name.length > 0 ? t->name.text : "prio task");
      t->work(t, now);
      if (w->disposed) return now;  // a work function shut the worker down
    }
    n = next;
  }

  // One normal task in rotation. With no normal task the pass still goes on
  // to the throttle and its sleep (an empty cycle), so an idle controller does
  // not spin at full speed.
  if (w->cursor == NULL) {
    w->cursor = w->tasks.first;
    w->pos = 0;
    w->cycleIdle = 1;
  }
  if (w->cursor != NULL && IdleTurn(w, now)) {
    w->pos++;
    w->cursor = w->pos < (uint32_t)w->tasks.count ? w->turns[w->pos].node : NULL;
  } else if (w->cursor != NULL) {
    LinkedListNode* node = w->cursor;
    StateMachineTask* t = (StateMachineTask*)node->item;
    w->cursor = node->next;
    if (t->deleted) {
      // The tasks after it move up a place: their entries no longer hold.
      w->idle = 0;
      w->cycleIdle = 0;
      LinkedList_Remove(&w->tasks, t);
      FreeTask(t);
    } else {
      if (t->suspendedUntil != 0) {
        // The wall clock is read only for a task that waits on it.
        if (now >= t->suspendedUntil || (t->suspendedUntilWall != 0 && t->suspendedUntilWall < WallMS())) {
          t->suspendedUntil = 0;
          t->suspendedUntilWall = 0;
        }
      }
      if (t->suspendedUntil == 0) {
        // The process clock is a system call: read it only while measuring.
        int64_t before = w->statsOn[0] ? ProcessTicks() : 0;
        Watchdog_Where(t->name.length > 0 ? t->name.text : "task");
        w->visiting = t;
        t->work(t, now);
        w->visiting = NULL;
        if (w->disposed) return now;
        if (w->statsOn[0]) {
          int32_t used = TicksBetween(before, ProcessTicks());
          t->ticks += used;
          w->ticks += used;
        }
      }
      SeenAtTurn(w, node, t);
      w->pos++;
    }
  }
  // A cycle that saw every task with nothing unseen: the next turns go by
  // their entries.
  if (w->cursor == NULL && w->cycleIdle && w->tasks.count > 0) w->idle = 1;

  uint8_t endedCycle = w->cursor == NULL;
  if (w->throttleOn && endedCycle) Throttle(w, now);

  SleepAndPoll(w, w->throttleOn ? w->sleepMicros : 0, w->idleFunc == NULL, w->passClock);
  w->passClock = 0;
  if (w->idleFunc != NULL && endedCycle) w->idleFunc(now);

  if (w->statsOn[0]) {
    w->passes++;
    if (endedCycle) {
      w->cycles++;
      if (MonotonicSeconds() >= w->nextStatsSecond) CloseStatsSecond(w);
    }
  }
  return now;
}
