#pragma once
// The spot-price store: day-ahead electricity prices of one bidding area (SE1
// to SE4, configuration "area", default 4) in öre/kWh, kept in the circular
// series "TS/7fbc3e1b-9d57-4d80-913b-83b6bc444069.ts" of 15-minute slots over
// 184 days (from 182 days before the day it was formatted), fetched day by day
// from the price server over HTTPS (base address a setting), with a background
// backfill of incomplete days and statistics for today, the time ahead and the
// month. One shared, reference-counted store: the service "Spotprice" and each
// spot-price logic block register as users; the last one to leave disposes of
// it, aborting every request still in flight.
//
// Tasks: "Spotprice/Update" at the start of every wall-clock minute (statistics,
// area changes), "Spotprice/Polling" at start and at 16:15 local each day
// (today, and tomorrow once it is published), "Spotprice/Backfill" after start
// and each night from 00:30. Nothing that needs the wall clock runs before it
// is valid.
//
// Single-threaded: all calls come from the main loop. Log tag: "Spotprice".
#include <jansson.h>

#include <cstdint>

#include "DateTimeMS/DateTimeMS.h"
#include "LinkedList/LinkedList.h"

struct StateMachineTask;
struct SimpleHTTPClient;
struct TimeSeries;
struct ComMessage;

#define SPOTPRICE_SERIES_UUID "7fbc3e1b-9d57-4d80-913b-83b6bc444069"
#define SPOTPRICE_INTERVAL_MS 900000ull
#define SPOTPRICE_DAYS 184
#define SPOTPRICE_RING_LENGTH (SPOTPRICE_DAYS * 96)  // 17664
#define SPOTPRICE_HISTORY_DAYS 182
#define SPOTPRICE_UNIT "öre/kWh"
#define SPOTPRICE_META_NAME "Spotpris"
#define SPOTPRICE_DEFAULT_AREA 4
#define SPOTPRICE_TIMEOUT_MS 15000
// A day holding this many prices counts as complete for the backfill (a few
// missing quarters do not make it fetch the day again).
#define SPOTPRICE_COMPLETE_DAY 92
// Complete days the backfill passes over in one run before it yields.
#define SPOTPRICE_BACKFILL_STEP_DAYS 8
// The day-ahead prices of tomorrow are published in the early afternoon.
#define SPOTPRICE_POLL_HOUR 16
#define SPOTPRICE_POLL_MINUTE 15
// Valid wall clock (ms, inclusive): 2020-09-13 12:26:40 to 2100-01-01 UTC.
#define SPOTPRICE_CLOCK_MIN 1600000000000ull
#define SPOTPRICE_CLOCK_MAX 4102444800000ull
// Start values of a span's statistics; a span without prices keeps them.
#define SPOTPRICE_NO_MIN 9999999.0f
#define SPOTPRICE_NO_MAX -9999999.0f
#define SPOTPRICE_SERVER_SIZE 256
// A day-ahead server publishes today and tomorrow: a price further than this
// past the wall clock is the server's fault. It is refused, so that it cannot
// advance the ring and clear the history it holds.
#define SPOTPRICE_FUTURE_LIMIT_MS (7ull * 86400000ull)

typedef struct SpotpriceSpanStats {
  float min;
  DateTimeMS minTime;
  float max;
  DateTimeMS maxTime;
  float mid;  // min + 0.5 x (max - min)
  float avg;  // NaN without prices
} SpotpriceSpanStats;

// Flag bits of a SpotpriceValue.
#define SPOTPRICE_VALUE_PRESENT 0x80
#define SPOTPRICE_VALUE_RESERVED 0x40

typedef struct SpotpriceValue {
  float price;  // öre/kWh, 0 for an empty slot
  DateTimeMS time;
  uint8_t flags;
} SpotpriceValue;

typedef struct Spotprice {
  LinkedList users;
  struct StateMachineTask* pollingTask;
  struct StateMachineTask* updateTask;
  struct StateMachineTask* backfillTask;
  struct SimpleHTTPClient* backfillRequest;
  uint64_t backfillCursor;  // wall ms, local midnight of the next day to examine; 0 = first day
  uint8_t backfillForce;
  struct TimeSeries* series;  // held as the single writer
  float currentPrice;
  SpotpriceSpanStats today;
  SpotpriceSpanStats forward;
  SpotpriceSpanStats month;
  int32_t area;  // 1 to 4; 0 until first read
  // Polling requests in flight, aborted with the store so that no answer
  // reaches freed memory.
  LinkedList pollRequests;
} Spotprice;

extern Spotprice* g_Spotprice;

// 0; -1 NULL user; -2 the store cannot be created.
int Spotprice_InitializeGlobal(void* user);
// Removes the user; the last one disposes of the store. Nothing for NULL.
void Spotprice_DisposeGlobal(void* user);
// Opens the series, computes the statistics once, creates the three tasks: 0,
// -1 NULL, -2 a task cannot be created (nothing held then).
int Spotprice_Initialize(Spotprice* store);
// Allocates and initialises a store: 0, -1 no memory, -2 as above.
int Spotprice_InitializePtr(Spotprice** out);
void Spotprice_Dispose(Spotprice* store);

// Operations for the logic blocks (store = g_Spotprice).
// 0 and the price of the slot containing the time; -1 empty slot; -2 no series.
int SpotpriceServer_GetValue(Spotprice* store, const DateTimeMS* time, float* out);
// count items in 15-minute steps from the start of the local hour of the time:
// 0, -1 no series.
int SpotpriceServer_Getvalues(Spotprice* store, const DateTimeMS* time, SpotpriceValue* items, int count);
// key 0 by price (empty slots last), else by time; order 0 ascending, else
// descending. Not re-entrant (the key and order pass through static storage).
void SpotpriceServer_Sortvalues(SpotpriceValue* items, int count, int key, int order);
// Statistics over [from, to); from NULL = start of the current local hour, to
// NULL = the start of the hour of from. 0, -1 no price in the span or no series.
int SpotpriceServer_GetSpanStats(Spotprice* store, const DateTimeMS* from, const DateTimeMS* to,
                                 SpotpriceSpanStats* out);
// Requests that local day now: 0, -1 invalid area, -2 not started.
int SpotpriceServer_Poll(Spotprice* store, const DateTimeMS* day);

// Answers "Discover" with {"version": 1}; always 0.
int Spotprice_JSONMessageReceived(void* context, struct ComMessage* message, json_t* body, json_t** out);

// Base address of the price server ("https://host[:port]"); NULL or
// an empty text restores the built-in one. 0, -1 too long or not http(s), logged,
// the address in use kept.
int Spotprice_SetServer(const char* base);
const char* Spotprice_GetServer(void);

// Internal, visible for tests and the benchmark.
int Spotprice_ClockValid(uint64_t wallMs);
// 0 created, 1 existing series kept; -1 acquire failed; -2 not formatted;
// -3 not recreated; -4 ring not set; -5 clock not valid.
int Spotprice_CreateDatabase(Spotprice* store);
// day: local midnight (wall ms). 0; -1 invalid area; -2 not started.
int Spotprice_RequestDay(Spotprice* store, uint64_t day, void (*completion)(void*, int, struct SimpleHTTPClient*),
                         struct SimpleHTTPClient** out);
void Spotprice_Callback(void* user, int event, struct SimpleHTTPClient* client);
void Spotprice_BackfillCallback(void* user, int event, struct SimpleHTTPClient* client);
// Stores the prices of one response body: the count stored, -1 not JSON.
int Spotprice_TakePrices(Spotprice* store, const char* body, size_t length);
// "time_start": 0 and *out (ms). A "Z" or "+hh:mm" offset places the instant;
// without one it is read as local time. 1 a readable time before 1970 (*out
// 0, which lies before any series). -1 unreadable.
int Spotprice_ParseTime(const char* text, uint64_t* out);
void Spotprice_Work(struct StateMachineTask* task, uint64_t now);
void Spotprice_Update(Spotprice* store);
// Walks [from, to) into out: the count of slots with a price.
int Spotprice_SpanWalk(Spotprice* store, uint64_t from, uint64_t to, SpotpriceSpanStats* out);
void Spotprice_BackfillTask(struct StateMachineTask* task, uint64_t now);
// 0 a day to fetch (*day, cursor moved past it); 1 the walk reached today
// (cursor 0); 2 eight complete days passed (cursor at the next one).
int Spotprice_BackfillNextDay(Spotprice* store, uint64_t now, int force, uint64_t* cursor, uint64_t* day);
void Spotprice_BackfillRestart(Spotprice* store, int force);
// Local calendar helpers (wall ms under TZ).
uint64_t Spotprice_LocalMidnight(uint64_t ms);
uint64_t Spotprice_LocalAddDays(uint64_t midnight, int days);
uint64_t Spotprice_LocalHourStart(uint64_t ms);
