#pragma once
// Log sink "file": lines in "N_cur.log" in the storage root, rotated to
// "N_prev.log" past 1048575 bytes. Lines are batched in an 8192-byte buffer and
// written at most every 30 s, at once (with fsync) for ERR and above, so the
// flash is not written for every line. No heap is used on the write path.
#include <cstdint>

#include "NLog/NLog.h"

#define NLOG_FILE_CURRENT "N_cur.log"
#define NLOG_FILE_PREVIOUS "N_prev.log"
#define NLOG_FILE_BUFFER_SIZE 8192
#define NLOG_FILE_ROTATE_SIZE 1048576ull
#define NLOG_FILE_TRUNCATE_SIZE 2097152ull
#define NLOG_FILE_FLUSH_MS 30000ull

extern NLogSink g_NLog_Sink_File;

// Sets the minimum level, empties the buffer, zeroes the lost counters, resolves
// both paths once and registers the sink. The file is opened at the first flush
// (a file left open by an earlier initialisation is closed).
void NLog_Sink_File_Initialize(int minLevel);
// Flushes when the oldest buffered line is 30 s old; called on every pass of the
// core with the monotonic time.
void NLog_Sink_File_Work(uint64_t now);
// The sink's flush operation: writes the buffer out (no fsync).
void NLog_Sink_File_Flush(NLogSink* sink);
// The sink's write operation.
void NLog_Sink_File_Write(NLogSink* sink, const NLogRecord* record);
// Bytes lost since start (failed writes, overflowing buffer, emptied file).
uint32_t NLog_Sink_File_DroppedCount(void);
