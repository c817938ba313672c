#pragma once
// The booking-system wire format and the legacy booking folders. Requests are
// one JSON envelope {"method", "client" {"api", "id", "time", "token"},
// "payload"} signed by an HMAC-SHA1 token over time, client id and method keyed
// with the provider's client key; answers are {"status" {"code", "msg"},
// "payload"}. Bookings come as a list that is checked entry by entry and kept
// sorted by start, at most 512. The legacy reader takes the per-schedule
// folders "bvs/<uuid>/" that older controllers wrote. Pure data handling: no
// state between calls, no I/O but the legacy reads. Log tag "BVS".
#include <jansson.h>

#include <cstdint>

#define BVSPROTOCOL_API "1.1.13"
#define BVSPROTOCOL_MAX_RESPONSE 4194304u   // characters of one answer
#define BVSPROTOCOL_MAX_BOOKINGS 512u       // one calendar holds at most 512 event files
#define BVSPROTOCOL_MAX_TITLE 256
#define BVSPROTOCOL_MAX_SIGNATURE 128
#define BVSPROTOCOL_MAX_MESSAGE 256
#define BVSPROTOCOL_MAX_NAME 128
#define BVSPROTOCOL_MAX_EPOCH_S 32503680000ull  // the year 3000
#define BVSPROTOCOL_MAX_FETCHFROM 32
#define BVSPROTOCOL_DEFAULT_CLIENT_ID "4a05af38-7071-0f9c-2733-c28f75e87b6c"
#define BVSSCHEDULE_ROOT "bvs"
#define BVSSCHEDULE_RESOURCES 16

typedef struct BVSBooking {
  char id[37];
  char resource[37];
  uint64_t start;
  uint64_t end;
  uint64_t created;
  int32_t heat;
  char* title;
  char* signature;
} BVSBooking;

typedef struct BVSBookingList {
  BVSBooking* items;
  uint32_t count;
} BVSBookingList;

typedef struct BVSLegacySchedule {
  char id[37];
  char customer[37];
  char resourceIds[BVSSCHEDULE_RESOURCES][37];
  const char* resources[BVSSCHEDULE_RESOURCES];
  uint32_t resourceCount;
  int32_t daysAhead;
  uint8_t bookingsValid;
  BVSBookingList bookings;
  uint64_t synced;
  uint64_t from;
  uint64_t to;
  char* customerName;
  char* resourceNames[BVSSCHEDULE_RESOURCES];
  uint64_t fetched;
} BVSLegacySchedule;

// A new envelope (payload's reference is taken, NULL = {}), or NULL: empty or
// over-long method, id or key not a uuid, time above the year 3000, no memory.
json_t* BVSProtocol_BuildRequest(const char* method, const char* clientId, const char* clientKey, uint64_t timeS,
                                 json_t* payload);
// 0 and 40 hex digits in out (41 bytes); -1 NULL; -2 empty key or over 256
// bytes; -3 the signed text over 148 characters.
int BVSProtocol_Token(const char* clientKey, const char* clientId, const char* method, uint64_t timeS, char* out);
// 0 and the outs (message owned, wFree; payload a new reference or NULL); -1 no
// text or code out, no memory; -2 too long, not JSON or not an object; -3 no
// "status" object; -4 "code" missing, not an integer or outside 0..9999.
int BVSProtocol_ParseResponse(const char* text, int32_t* code, char** message, json_t** payload);
// 1 for 200, 201, 202, 204, 299.
int BVSProtocol_IsSuccess(int32_t code);
// 0 (possibly empty list); -1 no out, or no resources with a count; -2 the
// payload or its "list" has the wrong type; -3 no memory (nothing returned).
int BVSProtocol_ParseBookings(const json_t* payload, const char* const* resources, uint32_t count,
                              BVSBookingList* out);
// 0 valid; -1 invalid ("day" used); -2 no out; -3 local time unavailable (start = instant).
int BVSProtocol_ParseFetchFrom(const char* expression, uint64_t instant, uint64_t* start);
// 0; -1 absent; -2 negative; -3 string of 0 or over 11 characters; -4 a non-digit; -5 other type; -6 too large.
int BVSProtocol_ReadEpochS(const json_t* value, uint64_t* out);
// 0 and the trimmed uuid in out (37 bytes); -1 not a string; -2 not 36 characters; -3 not a uuid.
int BVSProtocol_CopyUUID(const json_t* value, char* out);
int BVSProtocol_IsUUID(const char* text);
int BVSProtocol_EqualsNoCase(const char* a, const char* b);
// A new text (wFree) of at most max bytes, cut before a character that would
// not fit whole; NULL reads as "". NULL when out of memory.
char* BVSProtocol_StrdupBounded(const char* text, size_t max);
// Heat codes below -3 control as 0.
int BVSProtocol_ControlHeat(int heat);
void BVSProtocol_Booking_Dispose(BVSBooking* booking);
void BVSProtocol_BookingList_Dispose(BVSBookingList* list);

// 0 and a new record (its bookings may be invalid); -1 no out or not a uuid; -2
// no memory; -3 "schedule.json" missing or invalid.
int BVSSchedule_Read(const char* id, BVSLegacySchedule** out);
int BVSSchedule_IsSyncable(const BVSLegacySchedule* schedule);
const char* BVSSchedule_ResourceName(const BVSLegacySchedule* schedule, const char* resource);
void BVSSchedule_Dispose(BVSLegacySchedule* schedule);
// Distinct uuids of a "Resources" text into out: how many (0..16).
int BVSSchedule_ParseResources(const char* text, char out[BVSSCHEDULE_RESOURCES][37]);
