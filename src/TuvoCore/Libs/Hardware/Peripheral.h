#pragma once
// One input or output of the I/O board: its settings file "/PIO/<index>.pio"
// in the board file system, the "Peripheral" exchange that keeps the board's
// copy in step (the newer saveTime wins), the value the controller wants on it
// and the value the board last reported, and its mirror as a point of the
// board's device "IO" while it is enabled. A logic block may own an I/O; a
// free output follows what is written to its point.
//
// Settings record (file and "Peripheral" body after the u16 index; big-endian):
//   u8 version (3 written, 2 and 3 read), u64 saveTime, u8 type, u8 id,
//   u8 direction, u8 flags (bit0 configured, bit1 enabled), name NUL-terminated
//   (at most 32 bytes kept, on a whole character; a byte of no UTF-8
//   character reads as '?'), u32 logInterval (absent in version 2), then
//   the type's settings (Peripheral_Functions.h).
// A record is read as at most its first 114 bytes; a name without its NUL
// inside them refuses the record.
// Log tags: "Hardware.Peripheral", "Peripheral", "Hardware".
#include <cstdint>

#include "Buffer/Buffer.h"
#include "Communication/ComMessage.h"
#include "Communication/ComValue.h"
#include "Hardware/Peripheral_Functions.h"

typedef struct Hardware Hardware;
struct VirtualPoint;

#define PERIPHERAL_NAME_MAX 32
#define PERIPHERAL_RECORD_MAX 114
#define PERIPHERAL_RECORD_VERSION 3
#define PERIPHERAL_SYNC_TIMEOUT_MS 1000
#define PERIPHERAL_SYNC_RETRIES 1
// A board answer the controller refuses (a record that does not read or whose
// settings are refused, a negative or unknown code) is asked for again no
// sooner than this, doubling from the request's own time-out up to a minute:
// the board would only send the same record again.
#define PERIPHERAL_SYNC_BACKOFF_MIN_MS PERIPHERAL_SYNC_TIMEOUT_MS
#define PERIPHERAL_SYNC_BACKOFF_MAX_MS 60000
#define PERIPHERAL_RTC_NAME "INT/RTC"

enum {
  PERIPHERAL_SYNC_NEEDED = 0,
  PERIPHERAL_SYNC_INFLIGHT = 1,
  PERIPHERAL_SYNC_DONE = 2,
};

enum {
  PERIPHERAL_DIRECTION_MWSW = 0,  // written by both, handled like an output
  PERIPHERAL_DIRECTION_MRSW = 1,  // input: the board writes
  PERIPHERAL_DIRECTION_MWSR = 2,  // output: the controller writes
};

struct Peripheral {
  Hardware* board;
  uint16_t index;
  int syncState;          // PERIPHERAL_SYNC_*
  ComValue value;         // what the controller wants on the I/O; what the link sends
  ComValue remoteValue;   // the board's last report, NONE until one
  uint64_t nextSendTime;  // monotonic ms; 0 at once, UINT64_MAX not due
  uint64_t saveTime;      // wall-clock ms of the last settings change
  uint8_t type;
  uint8_t id;
  uint8_t direction;
  uint8_t enabled;
  uint8_t configured;
  char name[PERIPHERAL_NAME_MAX + 1];
  uint32_t logInterval;
  void* settings;  // the type's settings object, NULL for types without
  void* owner;     // the logic block holding the I/O, NULL when free
  struct VirtualPoint* point;
  uint8_t isRtc;
  uint8_t remoteReceived;
  uint8_t unsaved;  // the file may not hold the record: its last save failed (retried by the board)
  // The board's last answer was refused: no settings request before retryAt
  // (monotonic ms) while the I/O's saveTime is still refusedSaveTime; a
  // change on the controller asks at once. backoff is the next wait (0 none);
  // refusal the code of the episode's logged refusal.
  uint64_t retryAt;
  uint64_t refusedSaveTime;
  uint64_t sentSaveTime;  // the saveTime of the last request sent
  uint32_t backoff;
  int refusal;
};

// The header of a record as read from a file or a message.
typedef struct PeripheralRecord {
  uint8_t version;
  uint64_t saveTime;
  uint8_t type, id, direction;
  uint8_t enabled, configured;
  char name[PERIPHERAL_NAME_MAX + 1];
  uint32_t logInterval;
  const uint8_t* settings;  // the rest of the record, inside the caller's bytes
  uint32_t settingsLength;
} PeripheralRecord;

extern const char* const Peripheral_Type_Names[PERIPHERAL_TYPE_COUNT];
extern const char* const Peripheral_Direction_Names[3];
extern const uint8_t Peripheral_ComValueType[PERIPHERAL_TYPE_COUNT];

// 0 loaded; 1 a fresh record was written; -3 that write failed (the I/O is then
// not registered with the board).
int Peripheral_Initialize(Peripheral* p, Hardware* board, uint16_t index);
// -1 no memory, -2 initialisation failed, else as above.
int Peripheral_InitializePtr(Hardware* board, uint16_t index, Peripheral** out);
void Peripheral_Dispose(Peripheral* p);
void Peripheral_DisposePtr(Peripheral** p);

// 0; -1 cannot open, -2 short read, -3 the header does not parse, -4 type over 10.
int Peripheral_Load(Peripheral* p);
// 0; -1 cannot open, -2 building or writing failed.
// A failure marks the I/O unsaved and the board's saves pending, so the
// board's work pass writes the record again until the file holds it.
int Peripheral_Save(Peripheral* p);
// Appends the record: 0, -1 the settings writer failed.
int Peripheral_BuildBuffer(Peripheral* p, Buffer* buffer);
// Parses at most 114 bytes: 0, -1 too short or a name without its NUL, -2 version.
int Peripheral_ParseRecord(const uint8_t* bytes, uint32_t length, PeripheralRecord* out);
// Copies the header fields (not the settings) into the I/O.
void Peripheral_TakeRecord(Peripheral* p, const PeripheralRecord* record);
// At most 32 characters; keeps isRtc and the clock's sending rule in step.
void Peripheral_SetName(Peripheral* p, const char* name);
// Fits the settings object to type and reads data into it: 0, -1 Init failed, -2 Read failed.
int Peripheral_SetupType(Peripheral* p, uint8_t type, Buffer* data);

// 1 equal to the current value; 0 stored and due at once.
int Peripheral_SetValue(Peripheral* p, const ComValue* value);
// A board report: remoteValue, and the value for an I/O the board writes. 0.
int Peripheral_SetRemote(Peripheral* p, const ComValue* value);
// -1 remoteValue is not of that type; 0 copied (and cleared with clear 1).
int Peripheral_GetValue(Peripheral* p, int type, ComValue* out, int clear);
// 0 taken, 1 already held by owner, -1 held by another.
int Peripheral_TakeOwnership(Peripheral* p, void** settings, void* owner);
// 0 released, -1 owner does not hold it.
int Peripheral_ReleaseOwnership(Peripheral* p, void** settings, void* owner);

// Creates, replaces or removes the point: 0 or the device operation's code.
int Peripheral_SyncVirtualPoint(Peripheral* p);
// 1 a settings request is in flight or was just sent; 2 the type's work failed; 0.
// A settings request held back by the refusal back-off does not count as in flight.
int Peripheral_Work(Peripheral* p, uint64_t now, int maySync);
// Ends a refusal episode: the next request may go at once.
void Peripheral_EndRefusals(Peripheral* p);
// The board is back online: the next request may go at once, within the
// refusal episode (its logged refusal and its grown wait stay).
void Peripheral_AskAgain(Peripheral* p);
// A "Peripheral" request for this I/O, read position after the index.
void Peripheral_MessageReceived(Peripheral* p, ComMessage* message, uint64_t now);
int Peripheral_Sync_Callback(void* context, int event, ComMessage* message, void* argument, uint64_t now);

// Index of the name in its table, 0 for a missing or unknown name.
int Peripheral_Type_FromName(const char* name);
int Peripheral_Direction_FromName(const char* name);
// Redefines the I/O and saves: 0, -1 settings object, -2 save.
int Peripheral_Setup(Peripheral* p, uint8_t id, uint8_t type, uint8_t direction, const char* name);
