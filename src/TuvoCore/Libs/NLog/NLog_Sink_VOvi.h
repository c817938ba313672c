#pragma once
// Log sink "vovi": the newest formatted lines in a 131072-byte ring, numbered
// by a sequence number, streamed on request to a cloud client over the session
// "STRING(NLog)" (a child of the Core session). Requests must arrive decrypted:
//   "read", "load"  start streaming from the oldest entry held;
//   "status"        the stream status;
//   "stop"          stop streaming;
//   "clear"         drop every entry held;
//   "level"         the global level, or with {"level": name or 3..5} set it.
// Streamed lines are UnAck messages "line" {"seq","level","line"}, at most 8
// per 50 ms, always valid UTF-8; streaming stops 30 s after the client's last
// request. The ring collects from process start; no heap on the write path.
// Log tag: "NLogVOvi".
#include <jansson.h>

#include <cstdint>

#include "NLog/NLog.h"

struct ComMessage;
struct vOviSession;

#define NLOG_VOVI_RING_SIZE 131072
#define NLOG_VOVI_UTILIZER "a3227d12-ea9c-7d54-e05c-83bcc24dd7e5"
#define NLOG_VOVI_PUMP_MS 50
#define NLOG_VOVI_LINES_PER_PUMP 8
#define NLOG_VOVI_IDLE_MS 30000
#define NLOG_VOVI_SEND_TIMEOUT_MS 1000
#define NLOG_VOVI_MAX_SEND_FAILURES 10

extern NLogSink g_NLog_Sink_VOvi;

// Sets the minimum level, empties the ring, zeroes every counter, clears the
// stream state and registers the sink.
void NLog_Sink_VOvi_Initialize(int minLevel);
// Spawns the session and creates the task "NLogVOvi": 0, 1 when started
// already, -1 on failure.
int NLog_Sink_VOvi_Start(void);
// Ends the task and the session and stops streaming; the ring stays.
void NLog_Sink_VOvi_Dispose(void);
uint32_t NLog_Sink_VOvi_Count(void);
uint32_t NLog_Sink_VOvi_DroppedCount(void);
// Drops every entry held; sequence numbers keep increasing.
void NLog_Sink_VOvi_Clear(void);
// The status object {"count","dropped","first","next","streaming","level","compileLevel"}.
json_t* NLog_Sink_VOvi_Status(void);

// The sink's write operation.
void NLog_Sink_VOvi_Write(NLogSink* sink, const NLogRecord* record);
// The session's JSON handler.
int NLog_Sink_VOvi_Request(void* context, struct ComMessage* message, json_t* body, json_t** out, uint64_t now);
// One pass of the stream task (exposed for the tests): sends at most 8 entries
// when streaming and the pump time has come.
void NLog_Sink_VOvi_Pump(uint64_t now);
// Replaces every byte that does not begin a complete, well-formed UTF-8
// sequence by '?', in place.
void NLog_Sink_VOvi_MakeUtf8(char* text, uint32_t length);
