#pragma once
// Event files of device calendars: one iCalendar text with one VEVENT per file.
// The reader takes the first VEVENT into a fixed record with the properties the
// controller acts on and reports harmless problems as warning flags; the writer
// makes the text of a plain event (booking-system events). Also the stable
// display colour of a calendar from its uuid. Never logs.
#include <cstdint>

#include "DeviceCalendar/DeviceCalendarRRule.h"

#define DEVICECALENDAR_ICS_MAX_TEXT 8192  // largest event text the reader takes
#define DEVICECALENDAR_ICS_MAX_EXDATES 64
#define DEVICECALENDAR_ICS_PRODID "-//Kelm//TuvoCore DeviceCalendar//EN"

enum {
  DeviceCalendarIcs_ZoneFloating = 0,
  DeviceCalendarIcs_ZoneUtc = 1,
  DeviceCalendarIcs_ZoneDate = 2,
  DeviceCalendarIcs_ZoneRegion = 3,
  DeviceCalendarIcs_ZoneForeign = 4,
};

// Warning flags.
#define DEVICECALENDAR_ICS_W_FOREIGN_TZID 0x01u
#define DEVICECALENDAR_ICS_W_RULE_UNSUPPORTED 0x02u
#define DEVICECALENDAR_ICS_W_EXDATES_DROPPED 0x04u
#define DEVICECALENDAR_ICS_W_SUMMARY_CUT 0x08u
#define DEVICECALENDAR_ICS_W_RULE_TEXT_CUT 0x10u
#define DEVICECALENDAR_ICS_W_HEAT_INVALID 0x20u
#define DEVICECALENDAR_ICS_W_HEAT_CLAMPED 0x40u
#define DEVICECALENDAR_ICS_W_NO_UID 0x80u

typedef struct DeviceCalendarIcsEvent {
  char uid[256];
  uint64_t start;
  uint64_t end;
  uint8_t allDay;
  int32_t startZoneKind;
  char tzid[64];
  uint8_t hasRule;
  uint8_t ruleValid;
  DeviceCalendarRRule rule;
  char ruleText[256];
  int32_t exdateCount;
  uint64_t exdates[DEVICECALENDAR_ICS_MAX_EXDATES];  // ascending
  uint8_t isOverride;
  uint64_t recurrenceId;
  int32_t heat;  // -1000..1000
  int32_t fromBookingSystem;
  char summary[129];
  uint32_t warnings;
} DeviceCalendarIcsEvent;

typedef struct DeviceCalendarIcsProperty {
  const char* name;   // 1..64 of 'A'-'Z', '0'-'9', '-'
  const char* value;  // not NULL
} DeviceCalendarIcsProperty;

typedef struct DeviceCalendarIcsOutEvent {
  const char* uid;
  uint64_t stamp;
  uint64_t start;
  uint64_t end;
  const char* summary;  // or NULL
  int32_t heat;
  uint8_t fromBookingSystem;
  const DeviceCalendarIcsProperty* properties;
  int32_t propertyCount;
} DeviceCalendarIcsOutEvent;

// 0; -1 event or text NULL; -2 longer than 8192 bytes; -3 no memory; -4 no
// complete VEVENT; -5 DTSTART missing or unreadable; -6 UID (or default) over
// 255 bytes or holding a NUL. The record is all zero on failure.
int DeviceCalendarIcs_Parse(DeviceCalendarIcsEvent* event, const char* text, int length, const char* defaultUid,
                            const char* region);
// 0 and the length; -1 bad argument or field; -2 does not fit (empty text).
int DeviceCalendarIcs_Write(const DeviceCalendarIcsOutEvent* event, char* buffer, int capacity, int* length);
// "YYYYMMDDTHHMMSSZ" into 17 bytes.
void DeviceCalendarIcs_FormatUtc(uint64_t ms, char out[17]);
// One time value (DTSTART, DTEND, RECURRENCE-ID, EXDATE, UNTIL): 0 or -1.
int DeviceCalendarIcs_ParseStamp(const char* text, int length, int dateOnly, const char* tzid, int tzidLength,
                                 const char* region, uint64_t* ms, int* foreignZone);
// Strips white space (ASCII and the Unicode spaces) from both ends.
void DeviceCalendarIcs_Trim(const char** text, int* length);
// 1 when the text folded to upper case equals the upper-case ASCII word.
int DeviceCalendarIcs_UpperEquals(const char* text, int length, const char* word);
// 1 when the text begins, folded, with the upper-case ASCII word.
int DeviceCalendarIcs_UpperStarts(const char* text, int length, const char* word);
// 1 when equal ignoring ASCII letter case.
int DeviceCalendarIcs_EqualsIgnoreCase(const char* text, int length, const char* word);

// '#' and six lower-case hex digits: 0, or -1 (out empty) when not a uuid.
int DeviceCalendarColor_FromUUID(const char* uuid, char out[8]);
// 0..359, or -1.
int DeviceCalendarColor_Hue(const char* uuid);
