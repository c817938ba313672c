#pragma once
// The backup service "Snapshots": backs the controller's own files up to a
// backup store through the cloud router on a fixed interval and on demand,
// keeps the store told who may read them (the access document), and answers
// "status", "snapshotNow", "restore" and "restoreStatus". A job works in
// bounded steps per main-loop turn: at most 32 walk entries or about 64 KiB of
// hashing, and one JSON message (at most 16384 characters) or four chunk
// uploads in flight. The store session exists only while a job runs.
// Log tag "Snapshots".
#include <jansson.h>

#include <cstdint>
#include <cstdio>

#include "Snapshots/SnapshotsClient.h"
#include "Snapshots/SnapshotsIndex.h"

#define SNAPSHOTS_SERVICE_UUID "97c98d9a-ae4a-4945-9945-fe612965794f"
#define SNAPSHOTS_DEFAULT_NETWORK "d1a199ae-22d0-47fa-bcff-130f29a76cd5"
#define SNAPSHOTS_DEFAULT_INTERVAL 86400
#define SNAPSHOTS_MIN_INTERVAL 300
#define SNAPSHOTS_MAX_INTERVAL 31536000
#define SNAPSHOTS_DEFAULT_MAX_FILE_SIZE 67108864ull
#define SNAPSHOTS_FIRST_BACKUP_MS 60000ull
#define SNAPSHOTS_ACCESS_CHECK_MS 86400000ull
#define SNAPSHOTS_ACCESS_RETRY_MS 300000ull
#define SNAPSHOTS_CONNECT_MS 60000ull
#define SNAPSHOTS_LOST_MS 60000ull
#define SNAPSHOTS_ANSWER_MS 300000ull
#define SNAPSHOTS_PROGRESS_MS 5000ull
#define SNAPSHOTS_HAS_BATCH 128
#define SNAPSHOTS_PUTS_IN_FLIGHT 4
#define SNAPSHOTS_FILES_PER_MESSAGE 64
#define SNAPSHOTS_CHUNKS_PER_OBJECT 200
#define SNAPSHOTS_MESSAGE_MAX 16384
#define SNAPSHOTS_DELETE_PATHS 256
#define SNAPSHOTS_MAX_HELLOS 6
// A request that cannot be sent (no device key, the session refuses it) is
// tried again 1, 2, 4 and 8 s later; the next failure in a row fails the job,
// so the service's back-off, not every main-loop turn, paces it from there.
#define SNAPSHOTS_SEND_RETRY_MS 1000ull
#define SNAPSHOTS_SEND_RETRIES 4

extern const uint64_t SnapshotsService_Backoff[5];

enum {
  SNAPSHOTS_JOB_NONE = 0,
  SNAPSHOTS_JOB_BACKUP = 1,
  SNAPSHOTS_JOB_ACCESS = 2,
  SNAPSHOTS_JOB_RESTORE = 3,
};

enum {
  SNAPSHOTS_PHASE_IDLE = 0,
  SNAPSHOTS_PHASE_SCAN = 1,
  SNAPSHOTS_PHASE_CONNECT = 2,
  SNAPSHOTS_PHASE_HELLO = 3,
  SNAPSHOTS_PHASE_ACCESS = 4,
  SNAPSHOTS_PHASE_BEGIN = 5,
  SNAPSHOTS_PHASE_HAS = 6,
  SNAPSHOTS_PHASE_PUT = 7,
  SNAPSHOTS_PHASE_FILES = 8,
  SNAPSHOTS_PHASE_DELETE = 9,
  SNAPSHOTS_PHASE_COMMIT = 10,
  SNAPSHOTS_PHASE_MANIFEST = 11,
  SNAPSHOTS_PHASE_STAGE = 12,
  SNAPSHOTS_PHASE_RESTORE_COMMIT = 13,
  SNAPSHOTS_PHASE_MIRROR = 14,
  SNAPSHOTS_PHASE_REINDEX = 15,
};

// Request kinds, in the tag: generation << 24 | kind << 20 | index.
enum {
  SNAPSHOTS_REQ_HELLO = 1,
  SNAPSHOTS_REQ_ACCESS = 2,
  SNAPSHOTS_REQ_BEGIN = 3,
  SNAPSHOTS_REQ_HAS = 4,
  SNAPSHOTS_REQ_PUT = 5,
  SNAPSHOTS_REQ_FILES = 6,
  SNAPSHOTS_REQ_DELETE = 7,
  SNAPSHOTS_REQ_COMMIT = 8,
  SNAPSHOTS_REQ_MANIFEST = 9,
  SNAPSHOTS_REQ_GET = 10,
};

typedef struct SnapshotsPut {
  uint8_t hash[32];
  SnapshotsIndexEntry* entry;
  uint64_t offset;
  uint32_t length;
  uint8_t state;  // 0 to send, 1 in flight, 2 stored
  uint8_t attempts;
} SnapshotsPut;

typedef struct SnapshotsJob {
  int32_t kind;
  int32_t phase;
  uint8_t generation;
  uint64_t startedAt;
  uint64_t bytesBaseline;
  int32_t progressId;
  uint64_t lastProgressAt;
  uint8_t connectStarted;
  uint8_t inFlight;
  uint64_t sentAt;
  uint8_t resendPending;
  uint32_t sendFailures;  // sends in a row that failed locally
  uint64_t sendRetryAt;   // no send before this (0 = none)
  int32_t pendingKind;
  char pendingMethod[16];
  json_t* pendingJson;
  uint8_t pendingSigned;
  int32_t noAnswerCount;
  uint8_t reHelloDone, beginAccessRetried, reHelloInFlight;
  int32_t helloAttempts;
  uint8_t forceAccess;
  uint64_t lostSince;
  uint64_t connectDeadline;
  char storeLast[40];
  uint8_t parentKnown, accessKnown, full;
  char uploadSession[48];
  json_t* accessDocument;
  char accessDocumentHash[65];
  uint32_t hasEntry, hasChunk;
  uint64_t hasOffset;
  SnapshotsPut hasBatch[SNAPSHOTS_HAS_BATCH];
  uint32_t hasCount;
  SnapshotsPut* putList;
  uint32_t putCount, putCapacity, putCursor, putsDone, putsInFlight;
  uint64_t bytesPut;
  uint8_t* chunkBuffer;
  uint32_t sendableCount;
  uint32_t manifestEntry, manifestChunk;
  uint32_t filesSent;
  uint32_t filesInMessage;  // files completed by the message in flight
  uint32_t deleteCursor;
  int32_t commitRetries;
  uint8_t scanActive;
  SnapshotsScan scan;
} SnapshotsJob;

typedef struct SnapshotsLastResult {
  uint8_t valid;
  char snapshot[40];
  uint64_t time, files, bytes, newBytes;
} SnapshotsLastResult;

typedef struct SnapshotsLastError {
  uint8_t set;
  int32_t code;
  char text[96];
  uint64_t time;  // wall-clock ms
} SnapshotsLastError;

// The restore (phases 11 to 15), kept after the job so "restoreStatus" shows it.
typedef struct SnapshotsRestoreState {
  char restoreId[40];
  char snapshot[40];
  char path[256];
  uint8_t restart;
  char state[16];  // "idle", "manifest", "staging", "committing", "done", "failed", "partial"
  int32_t errorCode;
  char errorText[96];
  char errorPath[256];
  uint64_t restartAt;  // wall-clock ms, 0 = none
  uint32_t total, done, unchanged, written, deleted;
  uint64_t needed, fetched, reused;
  json_t* snapshotPaths;
  json_t* snapshotExclude;
  uint8_t manifestStarted;
  uint32_t manifestOffset;
  FILE* reader;
  FILE* writer;
  char* line;
  size_t lineCapacity;
  json_t* current;
  uint32_t chunkIndex;
  uint32_t stagedCount;
  int stagedFd;  // -1 when none
  sha256_hash_context stagedHash;
  uint64_t stagedBytes;
  json_t* stagedLengths;
  uint8_t awaited[32];
  uint8_t waiting;
  SnapshotsWalk* mirrorWalk;
  char** keep;
  uint32_t keepCount, keepCapacity;
  uint8_t keepComplete;
  json_t* mirrorDirs;
} SnapshotsRestoreState;

struct Service;

typedef struct SnapshotsService {
  struct Service* service;
  json_t* paths;
  json_t* exclude;
  uint32_t interval;
  char server[40];
  char network[40];
  uint64_t maxFileSize;
  uint8_t configured, started;
  uint64_t now;
  uint8_t closeWhenIdle;
  SnapshotsIndex index;
  uint8_t indexLoaded;
  SnapshotsClient client;
  SnapshotsJob job;
  SnapshotsRestoreState restore;
  uint8_t generation;
  uint64_t nextBackupAt;
  uint64_t nextAccessCheckAt;
  int32_t failures;
  char accessHash[65];
  json_t* skipped;
  SnapshotsLastResult lastResult;
  SnapshotsLastError lastError;
} SnapshotsService;

extern SnapshotsService* g_SnapshotsService;

// 0; 1 exists already; -1 no memory; -2 registration failed.
int SnapshotsService_Initialize(void);
void SnapshotsService_Dispose(void);
const char* SnapshotsService_WorkDir(void);
const char* SnapshotsService_IndexPath(void);

// The service operations (exposed for tests).
json_t* SnapshotsService_Configure(void* context, json_t* app);
int SnapshotsService_Start(void* context);
// Start at a given monotonic time (Start passes the system's).
int SnapshotsService_StartAt(void* context, uint64_t now);
int SnapshotsService_Stop(void* context);
// 1 idle (sleep), 0 a job runs or just started.
int SnapshotsService_Tick(uint64_t now);
// The reply code; out gets the data.
int SnapshotsService_Call(const char* method, json_t* params, json_t** out, uint64_t now);

void SnapshotsService_StartJob(SnapshotsService* service, int kind, uint64_t now);
void SnapshotsService_EndJob(SnapshotsService* service);
void SnapshotsService_Fail(SnapshotsService* service, int code, const char* text, uint64_t now);
// The access document (caller owns it) and its hash; NULL without memory.
json_t* SnapshotsService_BuildAccess(char hashOut[65]);
void SnapshotsService_Progress(SnapshotsService* service, const char* text, double fraction, uint64_t now, int force);
const char* SnapshotsService_StateText(const SnapshotsService* service);

// The job (phases 1 to 10) and its replies.
void SnapshotsService_JobTurn(SnapshotsService* service, uint64_t now);
void SnapshotsService_SendJSON(SnapshotsService* service, int kind, const char* method, json_t* json, int isSigned);
void SnapshotsService_OnResponse(void* context, uint32_t tag, int code, json_t* data, const uint8_t* raw,
                                 uint32_t rawLength);
// -1 bad length, -2 not opened, -3 seek/read failed, -4 digest differs; 0.
int SnapshotsService_ReadLocalChunk(const char* path, uint64_t offset, uint32_t length, const uint8_t hash[32],
                                    uint8_t* buffer);

// ---- restore (SnapshotsRestore.cpp) ----
#define SNAPSHOTS_RESTORE_DIR SNAPSHOTS_SERVICE_FOLDER "/restore"
#define SNAPSHOTS_RESTORE_JOURNAL SNAPSHOTS_RESTORE_DIR "/restore.json"
#define SNAPSHOTS_RESTORE_MANIFEST SNAPSHOTS_RESTORE_DIR "/manifest.jsonl"
#define SNAPSHOTS_RESTORE_PLAN SNAPSHOTS_RESTORE_DIR "/plan.jsonl"
#define SNAPSHOTS_RESTORE_FILES SNAPSHOTS_RESTORE_DIR "/files"
#define SNAPSHOTS_RESTORE_STAGE_BUDGET 65536
#define SNAPSHOTS_RESTORE_COMMIT_LINES 16
#define SNAPSHOTS_RESTORE_KEEP_LINES 64
#define SNAPSHOTS_RESTORE_WALK_ENTRIES 32
#define SNAPSHOTS_RESTORE_INDEX_LINES 32
#define SNAPSHOTS_RESTART_MS 5000

// "restore" {"snapshot","path","restart"}: 0 {"started":true,"restoreId"};
// -2 not configured; -3 a restore runs; -1 bad parameters; -4 path excluded
// or not selected; -5 area not made / no reply.
int SnapshotsRestore_Start(SnapshotsService* service, json_t* params, json_t** out, uint64_t now);
json_t* SnapshotsRestore_Status(SnapshotsService* service);
// At every start: finishes a restore cut off while committing, discards one
// cut off earlier.
void SnapshotsRestore_Resume(SnapshotsService* service, uint64_t now);
// One turn of phases 11 to 15.
void SnapshotsRestore_Step(SnapshotsService* service, uint64_t now);
void SnapshotsRestore_OnResponse(SnapshotsService* service, int kind, int code, json_t* data, const uint8_t* raw,
                                 uint32_t rawLength, uint64_t now);
// Closes files and frees the state's buffers; with removeArea also removes
// the journal first and then the restore folder.
void SnapshotsRestore_Cleanup(SnapshotsService* service, int removeArea);
// Ends a restore job with state "failed" or "partial" (logged ERR).
void SnapshotsRestore_Fail(SnapshotsService* service, const char* state, int code, const char* text, const char* path);
// Stop during a restore: before phase 13 the area goes ("failed"), from 13 on it stays ("partial").
void SnapshotsRestore_Stopped(SnapshotsService* service);
