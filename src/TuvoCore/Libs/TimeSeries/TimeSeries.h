#pragma once
// One time series: samples of one ComValue type on a fixed grid of interval ms,
// in one big-endian file "TS/<uuid>.ts" under the storage root. A series is
// linear (the file grows) or a ring of a multiple of 8 samples that recycles its
// oldest blocks. Every slot has a valid bit, so a series can have gaps and a
// sample can be cleared or rewritten; consumers that derive data from a series
// learn of rewritten history through the 8 watcher slots.
//
// File: header (68 bytes in version 3, 52 in versions 1 and 2), then blocks of
// 8 slots followed by a valid byte (bit k = slot k present) and a second flag
// byte that every write clears and nothing sets. Header version 3:
//   0 version | 1 uuid[16] | 17 start | 25 end | 33 interval | 41 ring length
//   | 49 ring base | 57 value type | 58 unit[8] | 66 CRC-16/X-25 of bytes 1..65
// Versions 1 and 2: version, uuid, start, end, interval, type at 41, unit at
// 42, CRC of bytes 1..49 at 50. Old headers are written back in their own
// version.
//
// Writing a sample costs three small writes, each flushed and fsynced (value,
// second flag byte, valid byte), so a power cut never leaves a valid bit over a
// value that is not on disk.
//
// A header that cannot be read (short, version above 3, CRC mismatch) is moved
// aside to "TS/<uuid>.ts.damaged" (a later one replaces it) and the open fails,
// so the next acquire starts a fresh series while the old bytes stay on disk.
//
// Handles come from TimeSeriesRegistry (one shared handle per series). Times are
// ms since 1970 (UTC). Single-threaded: all calls come from the main loop.
// Log tag: "TimeSeries".
#include <cstdint>

#include "Communication/ComValue.h"
#include "FileEEPROM/FileEEPROM.h"
#include "Uuid/Uuid.h"

struct Buffer;

#define TIMESERIES_FOLDER "TS"
#define TIMESERIES_EXTENSION ".ts"
// Where an unreadable series file is kept (TS/<uuid>.ts.damaged): neither an
// acquire (".ts") nor the meta listing (".json") picks it up.
#define TIMESERIES_DAMAGED_EXTENSION ".ts.damaged"
#define TIMESERIES_VERSION 3
#define TIMESERIES_HEADER_SIZE 68     // version 3
#define TIMESERIES_HEADER_SIZE_V1 52  // versions 0, 1 and 2
#define TIMESERIES_SAMPLES_PER_BLOCK 8
#define TIMESERIES_UNIT_SIZE 8
// Consumers of one series that can be told of rewritten history.
#define TIMESERIES_WATCHERS 8

typedef struct TimeSeriesHeader {
  uint8_t version;
  uint8_t uuid[UUID_SIZE];
  uint64_t start;       // ms; in a ring the time of the window's oldest slot
  uint64_t end;         // ms, exclusive end of the data (computed for a linear series)
  uint64_t interval;    // ms
  uint64_t ringLength;  // samples, a multiple of 8; 0 = linear
  uint64_t ringBase;    // the window's first block counted from the ring's origin
  uint8_t type;         // ComValue type code
  char unit[TIMESERIES_UNIT_SIZE + 1];
  uint16_t crc;
} TimeSeriesHeader;

typedef struct TimeSeriesWatcher {
  uint8_t inUse;
  uint8_t rewritten;
  uint64_t earliest;  // earliest rewritten time since the notice was last taken
} TimeSeriesWatcher;

typedef struct TimeSeries {
  uuid id;                 // raw bytes and the lower-case text
  char* path;              // "TS/<uuid>.ts", owned
  TimeSeriesHeader header;
  uint32_t dataOffset;     // 68 or 52
  FileEEPROM store;
  int32_t writeCounter;    // +1 per sample written or cleared
  TimeSeriesWatcher watchers[TIMESERIES_WATCHERS];
} TimeSeries;

// Opens "TS/<uuid>.ts" (making the folder first). 0 existing file, header read;
// 1 new empty file (header zeroed, data offset 68: call TimeSeries_Create);
// -1 folder cannot be made; -2 no memory; -3 file cannot be opened or created;
// -4 header unreadable (file moved aside, see above); -5 other store result;
// -6 uuid text invalid. A failed open holds no file and no memory.
int TimeSeries_Initialize(TimeSeries* ts, const char* uuidText);
// Allocates and opens a handle into *out: 0 or 1 as above; -1 no memory;
// -2 the open failed (nothing returned).
int TimeSeries_InitializePtr(const char* uuidText, TimeSeries** out);
// Formats the series (start 0 = now, aligned down to the interval; linear; all
// samples gone) and notifies watchers of the start: 0, -1 store not truncated.
int TimeSeries_Create(TimeSeries* ts, uint64_t start, uint64_t interval, uint8_t type);
// Unit = first 8 bytes of the text, zero padded; rewrites the header: the result
// of TimeSeries_WriteHeader.
int TimeSeries_SetUnit(TimeSeries* ts, const char* unit);
// Makes the series a ring of ringLength samples (rounded up to a multiple of 8;
// 0 = linear again) starting at start (0 = now) and empties it: 0; -1 no
// interval set; -2 store not truncated; else the header-write result.
int TimeSeries_SetCircular(TimeSeries* ts, uint64_t ringLength, uint64_t start);
// Stores value at *time (NULL or 0 = now). A DOUBLE is narrowed for a FLOAT
// series and a FLOAT widened for a DOUBLE one. 0 written; 1 the slot already
// held an equal value (nothing written); 2 overwrite 0 and the slot held a
// sample (kept); -1 type differs; -2 series type above 17; -3 before the start,
// outside a ring window, or the ring header not written; -4 write failed.
// On 0, 1 and 2 *time becomes the aligned sample time.
int TimeSeries_SetValue(TimeSeries* ts, uint64_t* time, const ComValue* value, int overwrite);
// Reads the sample at *time (walkBack: or the newest one before it). 0 found
// (*time = its aligned time); -1 series type above 17; -2 outside a ring window;
// -3 empty slot without walk-back, or a read or decode error; -4 before the
// start or walked back past it.
int TimeSeries_GetValue(TimeSeries* ts, uint64_t* time, ComValue* out, int walkBack);
// As TimeSeries_GetValue, examining at most budget slots (0 = unlimited); 1 when
// the budget ran out, with *time the next slot still to examine (resume from
// there). *examined (may be NULL) = slots examined, set on every exit.
int TimeSeries_GetValueBudgeted(TimeSeries* ts, uint64_t* time, ComValue* out, int walkBack, uint32_t budget,
                                uint32_t* examined);
// 0 the valid bit was cleared (watchers notified); 1 nothing to clear (before
// the start, outside the window, beyond the file, not present); -1 no
// interval; -2 write failed.
int TimeSeries_ClearValue(TimeSeries* ts, uint64_t time);
// Exclusive end of the data: the stored end of a ring; for a linear series the
// end of the last whole block in the file.
uint64_t TimeSeries_GetEndTime(TimeSeries* ts);
// A ring's stored end; linear: start + (blocks - 7) x 8 x interval, or the start
// when the file holds no block.
uint64_t TimeSeries_GetMinEndTime(TimeSeries* ts);
// base + (next grid boundary after the wall clock - wall clock): callers pass
// their monotonic time and get the monotonic deadline of the next sample.
uint64_t TimeSeries_GetNextMonTime(TimeSeries* ts, uint64_t base);
// A free watcher slot 0..7, now in use with no rewrite pending; -1 none free
// (logged at WRN) or no handle.
int TimeSeries_Watch(TimeSeries* ts);
// Frees the slot; indexes of 8 and above are ignored.
void TimeSeries_Unwatch(TimeSeries* ts, int index);
// 1 and the earliest rewritten time when a rewrite is pending (the notice is
// cleared), else 0.
int TimeSeries_TakeRewrite(TimeSeries* ts, int index, uint64_t* time);
// Marks every slot in use rewritten and lowers its earliest time to time.
void TimeSeries_NotifyRewrite(TimeSeries* ts, uint64_t time);
// Writes the header at offset 0 and flushes (a linear series stores its
// computed end first): 0; -1 cannot be serialised; -2 short write.
int TimeSeries_WriteHeader(TimeSeries* ts);
// Appends the serialised header to buffer: 0; -1 cannot be serialised.
int TimeSeries_ExportHeaderToBuffer(TimeSeries* ts, struct Buffer* buffer);
// Copies [from, to) of source into target (an open handle, formatted here with
// the source's type and unit) on a grid of interval ms, each target time taking
// the source sample at or before it: 0; -1 nothing to copy; -2 target not made.
int TimeSeries_Export(TimeSeries* source, TimeSeries* target, uint64_t from, uint64_t to, uint64_t interval);
// Flush and fsync of the store; nothing for NULL.
void TimeSeries_Sync(TimeSeries* ts);
// Removes the data file, then the meta file: 0; -1 the data file could not be
// removed (logged; the meta file stays).
int TimeSeries_Delete(TimeSeries* ts);
// Flush, close, free the path. The pointer form also frees the handle and sets
// the pointer to NULL.
void TimeSeries_Dispose(TimeSeries* ts);
void TimeSeries_DisposePtr(TimeSeries** ts);
// Logs "type: UNKNOWN!" at ERR for a type above 17; nothing else.
void TimeSeries_Print(TimeSeries* ts);
// Converts a time to broken-down form; no visible effect.
void TimeSeries_PrintTime(uint64_t time);

// Bytes of one block of the type (8 slots and the 2 flag bytes); 0 above 17.
uint32_t TimeSeries_BlockSize(uint8_t type);
