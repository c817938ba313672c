#pragma once
// Points of devices that live on other controllers of the same network. The
// device manager hands every value whose destination device is not local to
// RemotePoints_Send and asks RemotePoints_GetCached for every such source; this
// module learns which controller holds which device ("announce", "resolve" /
// "resolved"), delivers values ("set") and pulls remote sources ("get" /
// "value") into a short-lived cache. Every message is a vOvi JSON message with
// the method "rpoint" and a body {"v":1,"cmd":...} on the peer session the
// manager opened on the cloud network's device.
//
// "set" and "get" act on local points only for a sender in the peer table (a
// controller that announced on this network or one this controller exchanges
// points with, not expired); anything else is dropped like any refused
// message. This keeps other members of the network out of the points; it does
// not authenticate peers.
//
// All state is one record of fixed-size tables, allocated once; a full table
// replaces its oldest entry. Nothing is persisted. The diagnostic "rp-"
// switches of the command line (lab device, drive, ping, resolve, fuzz) run
// inside the work pass (RemotePointsLab.cpp).
// Single-threaded. Log tag: "RemotePoints".
#include <cstdint>

#include "Communication/ComValue.h"
#include "Uuid/Uuid.h"

struct vOviSession;
struct VirtualDeviceModel;
struct VirtualDevice;
typedef struct json_t json_t;

#define REMOTEPOINTS_METHOD "rpoint"
#define REMOTEPOINTS_VERSION 1
#define REMOTEPOINTS_LOCATIONS 32
#define REMOTEPOINTS_PEERS 8
#define REMOTEPOINTS_QUERIES 16
#define REMOTEPOINTS_SENDS 32
#define REMOTEPOINTS_SOURCES 32
// Longest "TYPE(value)" text on the wire, and longest point address kept.
#define REMOTEPOINTS_VALUE_MAX 160
#define REMOTEPOINTS_ADDRESS_MAX 127

#define REMOTEPOINTS_FIRST_ANNOUNCE_MS 2000
#define REMOTEPOINTS_ANNOUNCE_MS 60000
#define REMOTEPOINTS_ANNOUNCE_JITTER_MS 10000
#define REMOTEPOINTS_CHANGE_ANNOUNCE_MS 1000
#define REMOTEPOINTS_ANNOUNCE_RETRY_MS 5000
#define REMOTEPOINTS_HOUSEKEEPING_MS 1000
// Peers and device locations not seen for this long are forgotten.
#define REMOTEPOINTS_EXPIRY_MS 210000
// A pulled value is fresh this long; a source unread this long is dropped.
#define REMOTEPOINTS_SOURCE_VALID_MS 10000
#define REMOTEPOINTS_SOURCE_UNUSED_MS 10000
#define REMOTEPOINTS_GET_PERIOD_MS 2000
#define REMOTEPOINTS_GET_TIMEOUT_MS 1500
// Per peer: requests in flight and their spacing; received messages per window.
#define REMOTEPOINTS_PEER_IN_FLIGHT 4
#define REMOTEPOINTS_PEER_SPACING_MS 20
#define REMOTEPOINTS_RATE_WINDOW_MS 1000
#define REMOTEPOINTS_RATE_LIMIT 64
#define REMOTEPOINTS_RESOLVE_TIMEOUT_MS 3000
#define REMOTEPOINTS_RESOLVE_RETRY_MS 1000
#define REMOTEPOINTS_RESOLVE_RETRY2_MS 2000
#define REMOTEPOINTS_RESOLVE_QUERIES 3
#define REMOTEPOINTS_NEGATIVE_MS 30000
#define REMOTEPOINTS_QUERY_IDLE_MS 60000
#define REMOTEPOINTS_SYNC_TIMEOUT_MS 5000
#define REMOTEPOINTS_SYNC_RETRY_MS 5000
#define REMOTEPOINTS_SYNC_BACKOFF_MAX_MS 300000
#define REMOTEPOINTS_PING_TIMEOUT_MS 3000
#define REMOTEPOINTS_BAD_VALUE_LOG_MS 30000

// Lab switches.
#define REMOTEPOINTS_LAB_MODEL "RPLAB"
#define REMOTEPOINTS_LAB_DESCRIPTION "RemotePoints lab device"
#define REMOTEPOINTS_LAB_DELAY_MS 2000
#define REMOTEPOINTS_LAB_PERIOD_MS 5000
#define REMOTEPOINTS_PING_MS 5000
#define REMOTEPOINTS_FUZZ_MS 100
#define REMOTEPOINTS_FUZZ_BURST 30
#define REMOTEPOINTS_FUZZ_TIMEOUT_MS 500
#define REMOTEPOINTS_DUMP_MS 10000
#define REMOTEPOINTS_EVIL_SRC "ffffffff-ffff-4fff-8fff-ffffffffffff.X"

typedef struct RemotePointsLocation {
  uint8_t used;
  uuid device;
  uuid peer;
  uint64_t lastSeen;
  uint8_t keep;
} RemotePointsLocation;

typedef struct RemotePointsPeer {
  uint8_t used;
  uuid id;
  uint32_t hash;
  uint8_t hashKnown;
  uint64_t lastSeen;  // 0: added for a send or a get, never heard
  uint8_t syncPending;
  uint64_t nextSync;
  // The hash of the announcement the last sync answered, and the wait before
  // the next sync while the peer's answers do not match its announcements
  // (0 in step): doubling from REMOTEPOINTS_SYNC_RETRY_MS to
  // REMOTEPOINTS_SYNC_BACKOFF_MAX_MS, logged once.
  uint32_t announcedHash;
  uint32_t syncBackoff;
  uint8_t inFlight;
  uint64_t lastRequest;
  uint64_t windowStart;
  uint16_t windowCount;
} RemotePointsPeer;

typedef struct RemotePointsQuery {
  uint8_t used;
  uuid device;
  uint8_t sent;
  uint8_t inFlight;
  uint64_t nextQuery;
  uint64_t negativeUntil;
  uint64_t lastUse;
} RemotePointsQuery;

typedef struct RemotePointsSend {
  uint8_t used;
  uuid device;
  char destination[REMOTEPOINTS_ADDRESS_MAX + 1];
  char value[REMOTEPOINTS_VALUE_MAX + 1];
  uint64_t queuedAt;
} RemotePointsSend;

typedef struct RemotePointsSource {
  uint8_t used;
  uuid device;
  char source[REMOTEPOINTS_ADDRESS_MAX + 1];
  ComValue value;
  uint64_t receivedAt;  // 0: no value yet
  uint64_t lastRequest;
  uint64_t lastUse;
  uint8_t inFlight;
  uint8_t staleReported;
} RemotePointsSource;

// The state of the "rp-" switches.
typedef struct RemotePointsLab {
  uuid device;
  uint64_t registeredAt;  // the model "RPLAB" registered, 0 = not yet
  uint8_t ready, failed;
  uint64_t nextDrive;
  uint32_t driveCounter;
  uint8_t watch;  // 0 not read yet, 1 on, 2 off
  uint64_t pullDropAt;
  uint8_t pullDropped;
  uint64_t nextPing;
  uint64_t nextFuzz;
  uint32_t fuzzCounter;
  uint64_t nextDump;
} RemotePointsLab;

typedef struct RemotePoints {
  struct vOviSession* session;
  RemotePointsLocation locations[REMOTEPOINTS_LOCATIONS];
  RemotePointsPeer peers[REMOTEPOINTS_PEERS];
  RemotePointsQuery queries[REMOTEPOINTS_QUERIES];
  RemotePointsSend sends[REMOTEPOINTS_SENDS];
  RemotePointsSource sources[REMOTEPOINTS_SOURCES];
  uint64_t nextAnnounce;  // 0: not scheduled yet
  uint8_t localChange;
  uint64_t nextHousekeeping;
  uint64_t nextBadValueLog;
  RemotePointsLab lab;
} RemotePoints;

// Installs the JSON handler on the session (an existing state is disposed
// first). 0; -1 NULL session; -2 no memory (logged, module disabled).
int RemotePoints_Initialize(struct vOviSession* session);
// Removes the handlers and pending callbacks, frees the state; no-op without.
void RemotePoints_Dispose(void);
// The work pass: announce, send queue, pulls, lab steps, housekeeping.
void RemotePoints_Work(uint64_t now);
// 0 queued (an over-long value is dropped, also 0); -1 NULL argument; -2 no
// state; -3 no "." or no leading uuid (logged, tag "VirtualManager").
int RemotePoints_Send(const char* destination, const ComValue* value);
// 0 and a fresh value; -100 none fresh (or no state); -2 not a point address;
// -1 NULL argument.
int RemotePoints_GetCached(const char* source, ComValue* out);
// 0 the device's peer is known (copied to peer when given); 1 pending; -1
// NULL text; -2 no state; -3 not a uuid.
int RemotePoints_Resolve(const char* deviceId, uuid* peer);
// The local device set changed: announce within 1000 ms.
void RemotePoints_NotifyLocalChange(void);
// Forgets the peer and the device locations pointing to it.
void RemotePoints_Invalidate(const uuid* peer);
// The session's JSON handler; acts only on the method "rpoint". 0.
int RemotePoints_JSON_Received(void* context, struct ComMessage* message, json_t* body, json_t** out, uint64_t now);
// The state, NULL without; for tests and benchmarks.
RemotePoints* RemotePoints_GetState(void);

// The lab model's create: each element of "data" "points" becomes a point. 0.
int RemotePoints_LabModelCreate(struct VirtualDeviceModel* model, void* context, json_t* data,
                                struct VirtualDevice* device);
// The lab device uuid of a name: the MD5 of "rp-lab-<name>".
void RemotePoints_LabDeviceID(const char* name, uuid* out);
// A peer named by "rp-connect": the text as a uuid when it is one, else the
// lab device uuid of that name.
void RemotePoints_LabPeerID(const char* text, uuid* out);

// Internal to the module's two files.
int RemotePoints_SendJSON(int type, const uuid* peer, json_t* body, uint64_t timeout, int withCallback);
void RemotePoints_LabWork(RemotePoints* state, uint64_t now);
void RemotePoints_LabHousekeeping(RemotePoints* state, uint64_t now);
int RemotePoints_LabEvilEcho(void);
int RemotePoints_PingCompleted(int event, struct ComMessage* response);
