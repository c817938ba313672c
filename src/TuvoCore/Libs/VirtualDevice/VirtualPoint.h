#pragma once
// One typed point of a virtual device. The device's owner publishes produced
// values (VirtualPoint_SetValue) and collects values written from outside
// (VirtualPoint_GetValue); the point itself, on each turn of the device
// manager's task (VirtualPoint_Work), pulls its connections, transmits along
// them, queues pushes to clients and writes samples into its own time series.
//
// Direction 0: consumed by the device (written from outside, or pulled from
// its connections); 1: produced by the device. A pulse point (pulse value not
// NONE) takes the pulse value on a rising edge or a NULL offer and falls back
// to its default 250 ms later on the monotonic clock.
//
// Dirty levels (the highest reason since the last save of the device file):
// 1 produced value, 2 received or pulled value, 3 client write, 4 connections,
// 5 settings or rights.
//
// No heap allocation on the value paths (_SetValue, _GetValue, _ReceivedValue,
// and _Work when nothing is due). Single-threaded. Log tag: "VirtualPoint".
#include <jansson.h>

#include <cstdint>

#include "Communication/ComValue.h"
#include "Uuid/Uuid.h"

struct VirtualDevice;
struct TimeSeries;

#define VIRTUALPOINT_DESTINATIONS 16
#define VIRTUALPOINT_NO_NAME "No name!"
#define VIRTUALPOINT_PULSE_MS 250
#define VIRTUALPOINT_PULL_MS 1000
// A change goes out this long after the last transmission; an unchanged value
// of a non-pulse point is repeated at the longer period.
#define VIRTUALPOINT_TRANSMIT_CHANGE_MS 50
#define VIRTUALPOINT_TRANSMIT_REPEAT_MS 2000
// Client pushes while a client heartbeat is live (changed / unchanged), and
// without one (at most / at least).
#define VIRTUALPOINT_CLIENT_FAST_MS 1000
#define VIRTUALPOINT_CLIENT_FAST_REPEAT_MS 4000
#define VIRTUALPOINT_CLIENT_SLOW_MS 600000
#define VIRTUALPOINT_CLIENT_SLOW_REPEAT_MS 240000

enum {
  VIRTUALPOINT_DIRTY_PRODUCED = 1,
  VIRTUALPOINT_DIRTY_RECEIVED = 2,
  VIRTUALPOINT_DIRTY_WRITTEN = 3,
  VIRTUALPOINT_DIRTY_CONNECTIONS = 4,
  VIRTUALPOINT_DIRTY_SETTINGS = 5,
};

typedef struct VirtualPoint {
  struct VirtualDevice* device;
  uint32_t direction;  // 0 consumer, 1 producer
  char* name;          // owned
  char* unit;          // owned, "" when absent
  char* description;   // owned, "" when absent
  uint8_t mcp;         // exposed to MCP clients
  char* destinations[VIRTUALPOINT_DESTINATIONS];  // owned PointDestination texts, NULL = free
  ComValue value;         // current: what readers see, transmit, push and log
  ComValue written;       // written from outside; the owner takes it with _GetValue
  ComValue pulse;         // NONE: not a pulse point
  ComValue defaultValue;  // where the written value returns after a pulse
  ComValue lastReceived;  // last offer to a pulse point (edge detection)
  json_t* settings;       // owned object; "rights" holds the point's ACL
  uint32_t dirty;
  uint8_t transmitPending;
  uint8_t clientUpdatePending;
  uint8_t connected;  // at least one destination stored
  uint8_t force;      // the first _GetValue reports a change
  uint64_t lastPull;          // monotonic ms
  uint64_t lastTransmit;      // monotonic ms
  uint64_t lastClientUpdate;  // monotonic ms
  uint64_t pulseEnd;          // monotonic ms, 0 = no pulse running
  struct TimeSeries* series;  // held as writer while logging
  uuid logUuid;
  uint8_t loggingActive;
  uint64_t nextLog;  // monotonic ms, 0 = not yet scheduled
} VirtualPoint;

// The monotonic clock of points and device files (pulse ends, save times);
// NULL restores SystemMonotonicMS. For tests.
void VirtualPoint_SetClock(uint64_t (*monotonic)(void));
uint64_t VirtualPoint_Now(void);

// Fills the record from the point JSON ("name", "direction", "type", "value",
// "unit", "description", "mcp", "default", "pulse", "logInterval"); the value
// text and settings come from the device file when given. Takes over one
// reference of json. 0.
int VirtualPoint_Initialize(VirtualPoint* point, struct VirtualDevice* device, json_t* json, const char* valueText,
                            const json_t* settings);
// 0; -1 no memory; -2 initialisation failed (json released either way).
int VirtualPoint_InitializePtr(struct VirtualDevice* device, json_t* json, const char* valueText,
                               const json_t* settings, VirtualPoint** out);
// Releases the series (writer role), settings and texts.
void VirtualPoint_Dispose(VirtualPoint* point);
void VirtualPoint_DisposePtr(VirtualPoint** point);

// Device side. -1 no value; 1 equal to the current value; 0 published (dirty 1).
int VirtualPoint_SetValue(VirtualPoint* point, const ComValue* value);
// 0 a new written value became current (copied out); 1 unchanged (current copied out).
int VirtualPoint_GetValue(VirtualPoint* point, ComValue* out);
// The current value, no side effects. 0, -1 an argument missing.
int VirtualPoint_PeekValue(VirtualPoint* point, ComValue* out);

// Outside side (connections, clients, peers); value NULL = pulse offer.
// 0 accepted; 1 nothing to do; 2 refused: a consumer with a connection;
// -1 rejected (NULL on a non-pulse point, incompatible type).
int VirtualPoint_ReceivedValue(VirtualPoint* point, const ComValue* value);
// A client's write: _ReceivedValue, and on 0 dirty level 3.
int VirtualPoint_WriteValue(VirtualPoint* point, const ComValue* value);

// 1 when that destination (NULL: any) is stored, else 0.
int VirtualPoint_IsConnected(VirtualPoint* point, const char* destination);
// 0 stored (dirty 4); 1 already stored; -1 all 16 slots taken or bad argument.
int VirtualPoint_Connect(VirtualPoint* point, const char* destination);
// 0 removed (dirty 4); 1 not stored; -1 bad argument.
int VirtualPoint_Disconnect(VirtualPoint* point, const char* destination);

json_t* VirtualPoint_GetSettings(VirtualPoint* point);
// A deep copy replaces the settings (NULL: {}); dirty 5. 0, -1 no point,
// -2 not an object, -3 copy failed.
int VirtualPoint_SetSettings(VirtualPoint* point, const json_t* settings);
// The client path: only an admin may change "rights" (canonicalised); anyone
// else keeps the stored ACL. 0, -1, -2, -3 as above, -4 malformed rights.
int VirtualPoint_SetSettingsProtected(VirtualPoint* point, const json_t* settings, int admin);
// The "rights" string of the settings, or NULL when absent or empty.
const char* VirtualPoint_GetRightsString(VirtualPoint* point);
// Sets or (NULL, empty) removes "rights" and saves the device file at once.
// -1 no point, -2 not set, -3 no memory for the settings, else the save result
// (0 without a device).
int VirtualPoint_SetRightsString(VirtualPoint* point, const char* text);

// A new descriptor: "name", "direction", "type", "isPulse", "value", "unit",
// "description", "mcp", "settings", "connections", "logUUID".
json_t* VirtualPoint_GetData(VirtualPoint* point);

// One periodic step: pulse end, pull, transmit, client update, logging.
// now: monotonic ms of the device manager's task.
void VirtualPoint_Work(VirtualPoint* point, uint64_t now);
