#include "NLog/NLog_Sink_RamRing.h"

#include "NLog/NLog_Ring.h"

NLogSink g_NLog_Sink_RamRing = {"ramring", NLOG_TRC, NLog_Sink_RamRing_Write, NULL, NULL};

static uint8_t s_Data[NLOG_RAMRING_SIZE];
static NLogRing s_Ring = {s_Data, NLOG_RAMRING_SIZE, 0, 0, 0, 0, 0};
static char s_Line[NLOG_SINK_LINE_SIZE];
static char s_DumpLine[NLOG_SINK_LINE_SIZE];

void NLog_Sink_RamRing_Initialize(int minLevel) {
  g_NLog_Sink_RamRing.minLevel = minLevel;
  NLogRing_Initialize(&s_Ring, s_Data, sizeof s_Data);
  NLog_AddSink(&g_NLog_Sink_RamRing);
}

uint32_t NLog_Sink_RamRing_Count(void) { return s_Ring.count; }

uint32_t NLog_Sink_RamRing_DroppedCount(void) { return s_Ring.dropped; }

void NLog_Sink_RamRing_Write(NLogSink* sink, const NLogRecord* record) {
  if (record == NULL) return;
  int n = NLog_FormatLine(record, s_Line, sizeof s_Line);
  if (n < 0) return;
  // NLogRing_Append refuses (and counts) a line that could never fit.
  NLogRing_Append(&s_Ring, record->level, s_Line, (uint32_t)n, NULL);
}

void NLog_Sink_RamRing_Dump(NLogSink* sink, int minLevel) {
  if (sink == NULL || sink->write == NULL) return;
  uint32_t offset = s_Ring.tail;
  uint32_t remaining = s_Ring.used;
  while (remaining >= NLOG_RING_ENTRY_HEADER) {
    int level = 0;
    uint32_t length = 0;
    uint32_t entry = NLogRing_Read(&s_Ring, offset, remaining, &level, &length, s_DumpLine, sizeof s_DumpLine);
    if (entry == 0) break;
    if (level >= minLevel) {
      NLogRecord r = {};
      r.level = level;
      r.message = s_DumpLine;
      r.messageLength = (uint16_t)(length < sizeof s_DumpLine - 1 ? length : sizeof s_DumpLine - 1);
      sink->write(sink, &r);
    }
    offset = (offset + entry) % s_Ring.size;
    remaining -= entry;
  }
}
