#pragma once
// The booking service "BVS": keeps every connected open calendar in step with
// its booking system. Up to 8 providers are configured; each connected calendar
// open in the calendar service's table gets a link; once a second at most one
// request starts ("GetCustomerData" for the names when they are older than a
// day, then "GetResourceData" for the bookings of the fetch window), and only
// one is in flight at any time. Results land in the calendar's booking status;
// failures back off (60 s after the first of a row, then the poll interval).
// The calendar code reaches the service only through the four hooks it
// installs. At creation the legacy folders "bvs/<uuid>/" are migrated once.
// Client keys are secrets: never logged, never answered by "read_config".
// Log tag "BVS".
#include <jansson.h>

#include <cstdint>

#include "BVS/BVSProtocol.h"
#include "DeviceCalendar/DeviceCalendar.h"
#include "DeviceCalendar/DeviceCalendarBas.h"

#define BVSSERVICE_UUID "5aee4368-c611-410b-abf4-4422939b5c0c"
#define BVSSERVICE_NAME "BVS"
#define BVSSERVICE_ICON "0000000"
#define BVSSERVICE_PROVIDERS 8
#define BVSSERVICE_LINKS 16  // the calendar service's table
#define BVSSERVICE_POLL_DEFAULT 300000ull
#define BVSSERVICE_POLL_MIN 10000ull
#define BVSSERVICE_ONLINE_DEFAULT 900000ull
#define BVSSERVICE_ONLINE_MIN 1000ull
#define BVSSERVICE_REQUEST_DEFAULT 20000ull
#define BVSSERVICE_REQUEST_MIN 1000ull
#define BVSSERVICE_REQUEST_MAX 600000ull
#define BVSSERVICE_FIRST_RETRY_MS 60000ull
#define BVSSERVICE_NAMES_FRESH_MS 86400000ull
#define BVSSERVICE_DEADLINE_GRACE_MS 1000ull  // past the HTTP client's own timeout
#define BVSSERVICE_RECEIVE_PIECE 2048

struct Service;
struct SimpleHTTPClient;
struct ComMessage;

enum { BVSRequest_None = 0, BVSRequest_Customer = 1, BVSRequest_Resource = 2 };

typedef struct BVSProvider {
  char id[65];
  char name[129];
  char url[513];
  char clientId[37];
  char clientKey[37];
} BVSProvider;

typedef struct BVSLink {
  char calendarId[37];
  DeviceCalendar* calendar;
  uint32_t generation;
  uint8_t valid;
  DeviceCalendarBas bas;
  const char* resources[DEVICECALENDAR_BAS_RESOURCES];
  char* customerName;
  char* resourceNames[DEVICECALENDAR_BAS_RESOURCES];
  uint64_t namesFetched;
  uint64_t lastStart;
  uint64_t due;
  uint32_t failures;
} BVSLink;

typedef struct BVSService {
  struct Service* service;
  BVSProvider providers[BVSSERVICE_PROVIDERS];
  uint32_t providerCount;
  char fetchFrom[BVSPROTOCOL_MAX_FETCHFROM + 1];
  uint64_t pollInterval;
  uint64_t onlineTimeout;
  uint64_t requestTimeout;
  uint8_t configured;
  BVSLink* links[BVSSERVICE_LINKS];
  uint32_t linkCount;
  uint32_t rotation;
  // the request in flight
  struct SimpleHTTPClient* client;
  int32_t kind;
  BVSLink* link;
  uint32_t generation;
  uint64_t started;
  uint64_t instant;
  uint64_t windowStart;
  uint64_t windowEnd;
  char* body;
  uint32_t bodyLength;
  uint32_t bodySent;
  char* response;
  uint32_t responseLength;
  uint32_t responseCapacity;
  uint8_t overflow;
  // a resource-data request follows for this link
  BVSLink* pending;
  uint64_t pendingInstant;
  uint8_t resync;
} BVSService;

extern BVSService* g_BVSService;

// 0 created; 1 exists; -1 out of memory; -2 registration failed.
int BVSService_Initialize(void);
// Drops the request, the links and the hooks; unregisters and frees.
void BVSService_Dispose(void);
int BVSService_IsBusy(void);
int BVSService_IsConfigured(void);
// One pass of the work: reconcile, the deadline, at most one request start.
void BVSService_Tick(uint64_t wallMs, uint64_t monotonicMs);
void BVSService_Reconcile(void);
json_t* BVSService_Configure(void* context, json_t* app);
int BVSService_Received(void* context, struct ComMessage* message, json_t* body, json_t** out, uint64_t now);
// The automatic calendar name from a customer name and resource names into out (129 bytes).
void BVSService_AutoNameText(const char* customer, const char* const* resources, uint32_t count, char* out);

// Internal to the module: the automatic name stored into a calendar, and the
// get operation of a booking source over a BVSBookingList.
void BVSService_AutoName(DeviceCalendar* calendar, const char* customer, char* const* names, uint32_t count);
int BVSService_GetBooking(void* context, uint32_t index, DeviceCalendarBasBooking* out);

// Hooks (installed at creation).
int BVSService_RequestSync(DeviceCalendar* calendar, uint64_t instant);
json_t* BVSService_ProvidersJSON(void);
uint64_t BVSService_OnlineTimeout(void);

// Migrations: number of legacy folders migrated (-1 without service); 1 or 0
// for one folder; the block constants: 0 connected or nothing to do, -1
// invalid, else the store's failure.
int BVSService_MigrateLegacy(void);
int BVSService_MigrateOne(const char* legacyId);
int BVSService_MigrateBlock(DeviceCalendar* calendar, const char* customer, const char* resources, int daysAhead);
