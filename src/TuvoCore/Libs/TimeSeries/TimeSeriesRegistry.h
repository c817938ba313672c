#pragma once
// The registry shares one open TimeSeries handle per series between at most one
// writer and any number of readers, and closes the file when the last holder
// lets go. Uuid texts are the lower-case 36-character form, compared exactly.
//
// Stop signals: when the registry is created it installs its handler for
// SIGINT, SIGTERM and SIGHUP, each only where that signal still has its default
// action (a handler set before, or an ignored signal, is left alone). The
// handler only records the signal; the main loop, through
// TimeSeriesRegistry_CheckSignal, then flushes every open series, restores the
// default action and raises the signal again, so the process ends the way it
// would have without the handler. A second stop signal before the loop got to
// the first ends the process at once (a loop that is stuck still stops). With
// the registry gone the handler re-raises at once: there is nothing to flush.
//
// Single-threaded: all calls come from the main loop. Log tag: "TimeSeriesRegistry".
#include <cstdint>

#include "TimeSeries/TimeSeries.h"

#define TIMESERIESREGISTRY_READER 0
#define TIMESERIESREGISTRY_WRITER 1

// 0 created (and the signal handlers installed), 1 already exists, -1 no memory.
int TimeSeriesRegistry_Initialize(void);
// mode 1 writer, 0 reader. 0 open (*out set); 1 the file was just created empty
// (*out set; a writer formats it with TimeSeries_Create, a reader that wants
// existing data releases it; only the first acquirer of a new file sees 1);
// -1 writer wanted while another writer holds it; -2 the series cannot be
// opened (logged) or no memory; -3 uuid text or out missing. Creates the
// registry when needed.
int TimeSeriesRegistry_Acquire(const char* uuidText, int mode, TimeSeries** out);
// 0 released (closed with the last hold); -1 no uuid text or no entry (logged);
// -2 writer released but none held; -3 reader released but none held.
int TimeSeriesRegistry_Release(const char* uuidText, int mode);
// 1 when the series is open with its writer role held, else 0.
int TimeSeriesRegistry_HasWriter(const char* uuidText);
// 0 and *out (may be NULL) when the series is open, 1 when not.
int TimeSeriesRegistry_Find(const char* uuidText, TimeSeries** out);
// Flushes and fsyncs the store of every open series.
void TimeSeriesRegistry_FlushAll(void);
// Called on every main-loop pass: 0 when no stop signal is pending. When one
// is, flushes every open series, restores the signal's default action and
// raises it again (does not return when that ends the process).
int TimeSeriesRegistry_CheckSignal(void);
// For a stop-signal handler set before the registry (which the registry leaves
// in place): records the signal for the loop as the registry's own handler
// would. 1 taken; 0 when the caller must end the process itself (no registry,
// or a signal already waiting). Async-signal-safe.
int TimeSeriesRegistry_TakeSignal(int sig);
// Called (from a signal handler too, so it must be async-signal-safe) right
// before the registry ends the process by a stop signal; NULL removes it.
void TimeSeriesRegistry_SetEndHook(void (*hook)(int sig));
// Closes every series (each still held is logged as dangling) and removes the
// registry; a later Initialize starts afresh. A stop signal still pending is
// acted on here, after the series are closed.
void TimeSeriesRegistry_Dispose(void);
