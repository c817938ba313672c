#pragma once
// One advanced week schedule: a named list of items, eight named outputs and a
// value description, kept in "Schedules/<uuid>.json" (replaced atomically) with
// the event log "Schedules/<uuid>.events" beside it (capped: its newest lines
// are kept). Once a second its work steps every item, switches on the outputs
// the active items name, picks the item whose occurrence starts first and
// counts the seconds to its start and end. Log tag "wScheduleV2".
#include <cstdint>

#include "LinkedList/LinkedList.h"
#include "wScheduleV2/wScheduleV2Item.h"
#include "wString/wString.h"

#define WSCHEDULEV2_FOLDER "Schedules"
#define WSCHEDULEV2_VERSION 2
#define WSCHEDULEV2_OUTPUTS 8
#define WSCHEDULEV2_MAX_FILE (1024u * 1024u)
#define WSCHEDULEV2_SAVE_BACKOFF_MIN_MS 1000
#define WSCHEDULEV2_SAVE_BACKOFF_MAX_MS 300000
// The event log is kept below this by default; its newest lines stay (the
// card is small and the log is only read by people looking into a schedule).
#define WSCHEDULEV2_EVENTS_MAX_DEFAULT (256u * 1024u)

enum {
  wScheduleV2Event_Unknown = 0,
  wScheduleV2Event_ItemAdded = 1,
  wScheduleV2Event_ItemEdited = 2,
  wScheduleV2Event_ItemActivated = 3,
  wScheduleV2Event_ItemUnactivated = 4,
  wScheduleV2Event_ItemEnded = 5,
  wScheduleV2Event_ItemDeleted = 6,
};

struct wSchedulesV2;

typedef struct wScheduleV2Output {
  uint8_t on;
  char name[WSCHEDULEV2ITEM_NAME_MAX + 1];
} wScheduleV2Output;

typedef struct wScheduleV2 {
  struct wSchedulesV2* collection;
  uint8_t uuid[16];
  char uuidText[37];
  char path[64];
  char* name;
  uint8_t valueEnabled;
  char* unit;
  double max;
  double min;
  LinkedList items;  // wScheduleV2Item*, file order
  uint8_t dirty;
  uint8_t disabled;
  uint64_t nextWork;
  uint8_t active;
  uint8_t started;
  wScheduleV2Item* current;
  int64_t timeToStart;
  int64_t timeToEnd;
  uint8_t mask;
  wScheduleV2Output outputs[WSCHEDULEV2_OUTPUTS];
  uint8_t held;  // an AdvancedSchedule block holds it: the session may not delete it
  uint8_t saveRefused;  // the last save was over the read limit (logged once)
  uint8_t writeFailed;  // the last save's write failed (logged once)
  // A pending change whose save failed is saved again by the work no sooner
  // than saveRetryAt (monotonic ms), the wait doubling up to
  // WSCHEDULEV2_SAVE_BACKOFF_MAX_MS: a form that is refused stays refused, and
  // a failing card is not written every second.
  uint64_t saveRetryAt;
  uint32_t saveBackoff;
} wScheduleV2;

extern const char* const wScheduleV2_EventStr[7];

// 0; -1 out of memory; -2 the file could not be read or is refused (freed).
int wScheduleV2_Initialize(struct wSchedulesV2* collection, const char* uuidText, const char* name,
                           const char outputs[WSCHEDULEV2_OUTPUTS][WSCHEDULEV2ITEM_NAME_MAX + 1], wScheduleV2** out);
// -1 out of memory; -2 no file (or a link at its name); -3 parse error; else the read result (0, 1 normalised,
// -2 version).
int wScheduleV2_Load(wScheduleV2* schedule);
// The file form, with or without "items": 0 or -1.
int wScheduleV2_GetData(const wScheduleV2* schedule, int withItems, wString* text);
// 0; -1 out of memory; -2 text failed or over WSCHEDULEV2_MAX_FILE (the limit a
// load reads); -3 write failed (dirty stays set).
int wScheduleV2_Save(wScheduleV2* schedule);
// Name and value of a client's write (a json-parser document): 0 saved, 1
// nothing changed, -2 "version" is not 2, -3 save failed (a change too big to
// be saved is undone; one whose write failed stays pending).
int wScheduleV2_SetData(wScheduleV2* schedule, const struct _json_value* document);
// The session's "write" from its JSON text: 0; -2 refused (version or not JSON);
// -3 save failed (undone when its file form is too big, else pending).
int wScheduleV2_ApplyWrite(wScheduleV2* schedule, const char* text);
// 0 new item appended (2: read with defaults applied), 1 an item with that uuid
// exists (returned), -1 failed.
int wScheduleV2_CreateItem(wScheduleV2* schedule, const struct _json_value* json, wScheduleV2Item** out, int quiet);
int wScheduleV2_AppendItem(wScheduleV2* schedule, wScheduleV2Item* item, int quiet);
int wScheduleV2_RemoveItem(wScheduleV2* schedule, wScheduleV2Item* item, int quiet);
// 0 found, 1 not.
int wScheduleV2_GetItem(const wScheduleV2* schedule, const char* uuidText, wScheduleV2Item** out);
void wScheduleV2_SetOutputName(wScheduleV2* schedule, const char* name, uint8_t on);
// Appends "1,<seconds>,<event>,<item uuid>\r\n" to the log: 0 or -1.
int wScheduleV2_WriteEvent(wScheduleV2* schedule, const wScheduleV2Item* item, int event);
void wScheduleV2_Work(wScheduleV2* schedule, uint64_t nowMonotonic);
void wScheduleV2_Dispose(wScheduleV2* schedule);
int wScheduleV2_ArchiveItem(wScheduleV2* schedule, wScheduleV2Item* item);
// The cap of every event log in bytes (0: the default).
void wScheduleV2_SetEventLogMax(uint32_t bytes);
