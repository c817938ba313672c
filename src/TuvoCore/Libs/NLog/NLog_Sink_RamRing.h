#pragma once
// Log sink "ramring": the newest formatted lines in a 10240-byte ring in memory.
#include <cstdint>

#include "NLog/NLog.h"

#define NLOG_RAMRING_SIZE 10240
#define NLOG_SINK_LINE_SIZE 1152  // each sink's own line buffer: at most 1151 characters

extern NLogSink g_NLog_Sink_RamRing;

// Sets the minimum level, empties the ring and registers the sink.
void NLog_Sink_RamRing_Initialize(int minLevel);
uint32_t NLog_Sink_RamRing_Count(void);
uint32_t NLog_Sink_RamRing_DroppedCount(void);
// Replays the ring, oldest first, into another sink: each entry of at least
// minLevel as a record without tag, file or times, carrying the formatted line.
void NLog_Sink_RamRing_Dump(NLogSink* sink, int minLevel);
// The sink's write operation.
void NLog_Sink_RamRing_Write(NLogSink* sink, const NLogRecord* record);
