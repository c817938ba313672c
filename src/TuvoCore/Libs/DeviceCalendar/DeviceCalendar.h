#pragma once
// Calendar folders: "calendars/<id>" under the storage root holds one event
// file per event, the description "calendar.json" and, only while a change is
// made, scratch and journal files. An open calendar keeps the sorted index of
// its event files (CRC-32 and size, so etags need no reads), its revision and
// the transaction ids of its last commits. Changes are all-or-nothing batches
// of puts and removes; each is made durable through a journal in the folder so
// that a power cut leaves the calendar as before or as after, never between.
// Results: 0 success, 1 commit already done, -1 invalid, -4 no memory, -6 a
// limit, -7 storage, -8 reserved for the booking system, -10 txid declared
// unknown, -409 a revision or etag condition failed. Logs under "DeviceCalendar".
#include <jansson.h>

#include <cstddef>
#include <cstdint>

#define DEVICECALENDAR_ROOT "calendars"
#define DEVICECALENDAR_DESCRIPTION "calendar.json"
#define DEVICECALENDAR_MAX_FILES 512          // index entries of one calendar
#define DEVICECALENDAR_MAX_OPS 512            // operations of one commit
#define DEVICECALENDAR_MAX_COMMIT_BYTES 131072
#define DEVICECALENDAR_MAX_FILE 8192          // the reader's own limit
#define DEVICECALENDAR_MAX_DESCRIPTION 65536
#define DEVICECALENDAR_MAX_JOURNAL 1048576
#define DEVICECALENDAR_TXIDS 32               // commits remembered for repeats and queries
#define DEVICECALENDAR_BURNED 32
#define DEVICECALENDAR_ETAG_SIZE 20

typedef struct DeviceCalendarFile {
  char* name;
  uint32_t crc;
  uint32_t size;
  uint8_t booking;
  uint8_t override;
} DeviceCalendarFile;

typedef struct DeviceCalendarTx {
  char txid[65];
  uint64_t revision;
} DeviceCalendarTx;

typedef struct DeviceCalendar {
  char id[37];
  char folder[256];
  char* name;
  uint64_t created;
  uint64_t revision;
  json_t* connection;
  DeviceCalendarFile* files;
  int32_t fileCount;
  int32_t fileCapacity;
  DeviceCalendarTx transactions[DEVICECALENDAR_TXIDS];
  int32_t transactionCount;
  uint64_t burned[DEVICECALENDAR_BURNED];
  int32_t burnedCount;
  uint8_t journalPending;
  uint8_t reloadNeeded;
  uint32_t scanCount;
  struct DeviceCalendarStateCache* stateCache;  // control-state cache, freed with the calendar
  uint64_t synced;
  uint64_t onlineTimeout;
  int32_t lastStatus;
  char* lastError;
  uint32_t connectionGeneration;
  uint8_t migrated;
  uint8_t userName;
} DeviceCalendar;

enum { DeviceCalendarOp_Put = 1, DeviceCalendarOp_Remove = 2 };

typedef struct DeviceCalendarOp {
  uint32_t kind;
  const char* name;
  const char* content;
  uint32_t length;
  const char* ifMatch;  // or NULL
} DeviceCalendarOp;

typedef struct DeviceCalendarCommitResult {
  int32_t code;
  int32_t operation;  // failing operation, -1 for the whole batch
  const char* message;
  char etag[DEVICECALENDAR_ETAG_SIZE];
  uint64_t revision;
} DeviceCalendarCommitResult;

// 0 and the record; -1 id not a uuid or no out pointer; -4; -7 (also when a
// link stands at "calendars" or at the calendar's folder: it is not followed).
int DeviceCalendar_Open(const char* id, const char* displayName, uint64_t nowMs, DeviceCalendar** calendar);
void DeviceCalendar_Dispose(DeviceCalendar* calendar);
// Finishes an interrupted change of a calendar that is not open: 0 (also when
// the folder does not exist), -1 not a uuid, -4, -7 (also for a link in place
// of the folder or of "calendars").
int DeviceCalendar_Recover(const char* id);
// Finishes a journal left behind and reloads when needed: 0 or -7.
int DeviceCalendar_FinishJournal(DeviceCalendar* calendar);
// An indexed file in a new NUL-terminated buffer (caller frees with wFree).
// 0; -1; -4; -6 over 8192 bytes; -7 unreadable, or the index changed first.
int DeviceCalendar_ReadFile(DeviceCalendar* calendar, int index, char** text, uint32_t* length);
// Reads and parses an indexed file; the read or parse result.
struct DeviceCalendarIcsEvent;
int DeviceCalendar_ParseFile(DeviceCalendar* calendar, int index, const char* region,
                             struct DeviceCalendarIcsEvent* event);
// Index of the entry with exactly that name, else -1.
int DeviceCalendar_Find(const DeviceCalendar* calendar, const char* name);
// Overrides directly after a local event's entry.
int DeviceCalendar_OverrideCount(const DeviceCalendar* calendar, int index);
// Index order: negative, 0, positive.
int DeviceCalendar_CompareNames(const char* a, const char* b);
// 0 valid local name; -1 invalid; -2 a reserved "bas-" name.
int DeviceCalendar_CheckLocalName(const char* name, int* keyLength, int* isOverride);
// 1 for a booking-system file name ("bas-" and a key, ".ics").
int DeviceCalendar_IsBasName(const char* name);
// 1 when 1..120 characters: first a letter, digit, '_' or '-', then also '.'.
int DeviceCalendar_IsKey(const char* text, int length);
// File key of a UID into 121 bytes: 0, or -1 (not UTF-8).
int DeviceCalendar_FileKeyFor(const char* uid, int length, char* out);
// "%08lx-%lu" into 20 bytes.
void DeviceCalendar_Etag(uint32_t crc, uint32_t size, char* out);
void DeviceCalendar_EtagOf(const char* text, uint32_t length, char* out);
int DeviceCalendar_IsUUID(const char* text);
int DeviceCalendar_IsDisplayName(const char* text);
int DeviceCalendar_IsTxID(const char* text);
// 0; -1 invalid name; -4; -7.
int DeviceCalendar_SetName(DeviceCalendar* calendar, const char* name);
// As SetName for an automatic name; 1 when a user name is kept.
int DeviceCalendar_SetAutoName(DeviceCalendar* calendar, const char* name);
// 0 and the revision when among the last commits, else -2.
int DeviceCalendar_FindTx(const DeviceCalendar* calendar, const char* txid, uint64_t* revision);
int DeviceCalendar_IsBurnedTx(const DeviceCalendar* calendar, const char* txid);
// 0 committed; -2 unknown, refused by commits from now on; -1; -7.
int DeviceCalendar_QueryTx(DeviceCalendar* calendar, const char* txid, uint64_t* revision);
// The batch, all or nothing; see the result codes above. Booking mode 1 takes
// only booking names and needs no txid.
int DeviceCalendar_Commit(DeviceCalendar* calendar, const DeviceCalendarOp* operations, int count, const char* txid,
                          uint8_t hasRevisionCondition, uint64_t conditionRevision, int bookingMode,
                          const char* region, DeviceCalendarCommitResult* result);

// ---- journal (DeviceCalendarJournal.cpp) ----
// Writes ".tcal" and the journal, puts it in place and applies it: 0, -4, -7;
// decided is 1 once ".journal" is in place.
int DeviceCalendar_Seal(DeviceCalendar* calendar, uint32_t scratchCount, const char* description, json_t* journal,
                        int* decided);
// 0; -1 malformed (nothing touched); -7 a step failed.
int DeviceCalendar_ApplyJournal(const char* folder, json_t* journal);
// Finishes or drops a journal and removes leftovers: 0, -4, -7.
int DeviceCalendar_RecoverDir(const char* folder);
// What stands at a calendar folder ("calendars/<id>") and at "calendars": 0 real
// folders, 1 missing, -1 anything else (a link is logged at ERR and never followed).
int DeviceCalendar_CheckFolder(const char* folder);
// Brings an open calendar in line with its folder: 0 or -7 (also when a link
// has taken the folder's place: nothing is written through it).
int DeviceCalendar_Settle(DeviceCalendar* calendar, int forced);
// Create or truncate, write, fsync, close: 0 or -7 (the file removed).
int DeviceCalendar_WriteDurable(const char* path, const void* data, uint32_t length);
void DeviceCalendar_DropScratch(const char* folder, uint32_t scratchCount);
void DeviceCalendar_SyncDir(const char* folder);

// Test seam: called before each file-system step of a change (scratch and
// journal writes, each rename and remove); a non-zero answer fails that step.
typedef int (*DeviceCalendar_StepHook)(void* context, const char* step, const char* path);
void DeviceCalendar_SetStepHook(DeviceCalendar_StepHook hook, void* context);

// Internal to the module: folder/name into out (0, or -1 when too long),
// description load and folder scan.
int DeviceCalendar_Path(char* out, size_t size, const char* folder, const char* name);
int DeviceCalendar_LoadDescription(DeviceCalendar* calendar);
int DeviceCalendar_Scan(DeviceCalendar* calendar);
// The description text of a revision (and one more txid), freed with jansson_FreeText.
char* DeviceCalendar_DescriptionText(const DeviceCalendar* calendar, uint64_t revision, const char* txid);
// "calendar.json" by atomic replace: 0, -4, -7.
int DeviceCalendar_WriteDescription(DeviceCalendar* calendar);
// Room for needed index entries: 0 or -4.
int DeviceCalendar_Reserve(DeviceCalendar* calendar, int needed);
int DeviceCalendar_IsUtf8(const char* text, size_t length);
// The process-wide connection generation: starts at 1, never 0.
uint32_t DeviceCalendar_NextGeneration(void);
