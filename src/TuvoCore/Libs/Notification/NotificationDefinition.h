#pragma once
// One notification: a JSON file "notifications/<id>.json" naming recipients
// (uuids known to the auth server), a title and message with the tokens
// "{report}" and "{generated}", an optional report whose newest output is
// appended as an HTML table, and a calendar interval. It is sent once per
// period at the boundary plus "scheduleOffsetMs" (never at start-up; after a
// forward clock jump the missed periods go one per step; after a step back of
// more than a period it is scheduled afresh from the new clock) and when its
// trigger point is pulsed: one "SendNotification" of the auth client per
// recipient.
//
// The whole HTML body is escaped text but for the markup it builds itself:
// the message paragraph (after token substitution, so a report's name in it
// too), the report name, labels and units. A "report" that is not a uuid is
// treated as none, so it can never name a folder outside the outputs.
//
// Send status: 0 handed over for every recipient; -1 no auth client; -2 no
// recipients; -3 some hand-over failed. Single-threaded.
// Log tag: "NotificationDefinition".
#include <jansson.h>

#include <cstdint>

#include "Uuid/Uuid.h"
#include "wString/wString.h"

struct VirtualPoint;

#define NOTIFICATIONS_FOLDER "notifications"
#define NOTIFICATION_NO_NAME "(unnamed)"
#define NOTIFICATION_DEFAULT_TITLE "Notification"
#define NOTIFICATION_SUBJECT_MAX 1023
#define NOTIFICATION_MESSAGE_FIRST_MAX 1023
#define NOTIFICATION_MESSAGE_MAX 2047
#define NOTIFICATION_REPORT_NAME_MAX 159
#define NOTIFICATION_GENERATED_MAX 31
#define NOTIFICATION_BODY_INITIAL 1024
#define NOTIFICATION_POINT_NAME_MAX 192
// Trigger writes closer than this send once.
#define NOTIFICATION_TRIGGER_SPACING_MS 1000
// Columns with a scale of their own; later ones use 1.0.
#define NOTIFICATION_SCALED_COLUMNS 32

typedef struct NotificationDefinition {
  uuid id;
  char* name;
  uint8_t enabled;
  char* reportId;  // a uuid text, or NULL
  int32_t intervalKind;
  uint64_t intervalLength;
  uint64_t scheduleOffset;
  char* title;
  char* message;
  uuid* recipients;
  int32_t recipientCount;
  uint64_t nextSend;  // wall ms
  uint8_t scheduled;
  uint64_t lastSent;  // wall ms, 0 = never
  int32_t lastStatus;
  struct VirtualPoint* triggerPoint;
  struct VirtualPoint* lastSentPoint;
  struct VirtualPoint* lastStatusPoint;
  uint8_t triggerPrevious;
  uint8_t triggerSeen;
  uint64_t lastTrigger;  // wall ms, 0 = none accepted
  uint64_t lastWall;     // wall ms at the previous step
  json_t* json;          // owned
} NotificationDefinition;

// Takes over json on success. 0; -1 NULL or no memory; -2 no "id"; -3 "id"
// not a uuid; -4 bad "interval"; -5 fixed 0; -6 no memory for recipients.
int NotificationDefinition_Initialize(NotificationDefinition* definition, json_t* json);
int NotificationDefinition_InitializePtr(json_t* json, NotificationDefinition** out);
// "notifications/<id>.json", two-space indent, replaced atomically: 0, -1, -3.
int NotificationDefinition_Save(NotificationDefinition* definition);
void NotificationDefinition_Dispose(NotificationDefinition* definition);
void NotificationDefinition_DisposePtr(NotificationDefinition** definition);
// The schedule and the trigger; called on every engine step.
void NotificationDefinition_Work(NotificationDefinition* definition);
// Builds and sends the message: the send status.
int NotificationDefinition_Send(NotificationDefinition* definition);
// The subject and HTML body as Send builds them (both initialised here; the
// caller disposes them). 0, -1 NULL.
int NotificationDefinition_Build(NotificationDefinition* definition, wString* subject, wString* body);
json_t* NotificationDefinition_ToSummaryJSON(NotificationDefinition* definition);
json_t* NotificationDefinition_ToDetailsJSON(NotificationDefinition* definition);
char* NotificationDefinition_TriggerPointName(const NotificationDefinition* definition, char* buffer, int size);
char* NotificationDefinition_LastSentPointName(const NotificationDefinition* definition, char* buffer, int size);
char* NotificationDefinition_LastStatusPointName(const NotificationDefinition* definition, char* buffer, int size);
void NotificationDefinition_PublishStatus(NotificationDefinition* definition);
// Appends the HTML table of one report output: 0, -1 NULL.
int NotificationReport_RenderHtmlTable(const json_t* output, wString* text);
// Appends text with " & ' < > escaped: 0, -1 NULL.
int NotificationReport_AppendEscaped(wString* text, const char* value);
