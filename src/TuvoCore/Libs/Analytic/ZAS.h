#pragma once
// The analytic uploader g_ZAS: sends ".zac" container files from a queue
// folder to the analytics server, one signed HTTPS PUT at a time, and keeps
// the server told who may read this device's files (the access list, sent
// before any file). Every request is signed with the device key over a string
// that starts with "ZAS1". Nothing starts it yet; ZAS_MailHash is used by the
// backup's access document. Driven by ZAS_Work(now) from a worker task; one
// call sends at most one request. Log tag "ZAS".
#include <cstdint>

#define ZAS_NAME_MAX 95
#define ZAS_META_MAX 2047
#define ZAS_MAX_READERS 32
#define ZAS_ACCESS_TIMEOUT_MS 30000
#define ZAS_UPLOAD_TIMEOUT_MS 120000
#define ZAS_SCAN_MS 10000
#define ZAS_NO_CLOCK_MS 30000
#define ZAS_PERIODIC_MS 86400000ull
#define ZAS_PERIODIC_RETRY_MS 3600000ull
#define ZAS_BACKOFF_FIRST_MS 30000ull
#define ZAS_BACKOFF_MAX_MS 900000ull

typedef struct ZASReader {
  char id[37];
  char mailHash[65];  // empty when unknown
} ZASReader;

// Fills up to max owners and max shares.
typedef void (*ZAS_ReadersOperation)(void* context, ZASReader* owners, int* ownerCount, ZASReader* shares,
                                     int* shareCount, int max);

typedef struct ZACQueueList {
  char* text;  // names, NUL-separated
  uint32_t textLength, textCapacity;
  uint32_t* offsets;
  uint32_t count, capacity;
} ZACQueueList;

typedef struct ZAS {
  char baseUrl[128];
  char queueDir[64];
  char type[32];
  char name[64];
  char deviceId[37];
  uint8_t keyUsable;
  char* keyBlob;  // owned base64 of the public-key record
  uint8_t sendKey;
  ZAS_ReadersOperation readers;
  void* readersContext;
  int32_t accessGeneration, accessSending, accessAcked;
  uint8_t periodicDue;
  uint64_t nextPeriodicAt;
  int64_t clockOffset;  // seconds
  uint64_t backoffUntil;
  uint64_t nextScanAt;
  int32_t failures;
  int32_t inFlight;  // 0 none, 1 access list, 2 file
  char currentName[ZAS_NAME_MAX + 1];
  // Files skipped until the process restarts: unreadable ones, and accepted
  // or refused ones whose marker could not be made (so none goes twice). It
  // grows with them, as the listing does, so that no number of bad files
  // holds back the good ones behind them. Sorted.
  ZACQueueList passOver;
  char meta[ZAS_META_MAX + 1];
  uint8_t retryNow;
  uint32_t uploaded, failed;
  uint32_t requestId;
  uint64_t lastNow;  // the monotonic time of the last step, for the completions
} ZAS;

extern ZAS* g_ZAS;
extern uint32_t g_ZAS_Instances;

// Replaces any previous instance. 0; -2 the device key cannot be unlocked
// (the instance stays idle); -1 no memory.
int ZAS_Initialize(const char* baseUrl, const char* queueDir, const char* type, const char* name);
void ZAS_Work(uint64_t now);
void ZAS_SetReaders(ZAS_ReadersOperation operation, void* context);
void ZAS_AccessChanged(void);
void ZAS_Notify(void);
const char* ZAS_InFlight(void);
uint32_t ZAS_Uploaded(void);
uint32_t ZAS_Failed(void);
void ZAS_Dispose(void);
// failures + 1; no request for min(30 s x 2^(failures-1), 15 min).
void ZAS_Backoff(uint64_t now);
// The string signed for a request (exposed for tests): "ZAS1\nPUT\n<path>\n
// <id>\n<timestamp>\n<nonce>\n<sha256>\n<meta>".
int ZAS_StringToSign(char* out, int size, const char* path, const char* deviceId, const char* timestamp,
                     const char* nonce, const char* hash, const char* meta);

// Hash standing for a mail in access lists: trimmed, lower case (64 characters
// at most), SHA-256 in hex. 0; -1 and "" for NULL or empty mail.
int ZAS_MailHash(const char* mail, char hashText[65]);


// The folder's regular files (no folders, links, pipes or other kinds, no
// names starting with ".") sorted by strcmp. 0, -1 the folder cannot be
// opened, -2 no memory.
int ZACQueue_List(ZACQueueList* list, const char* folder);
// Adds name in sort order (a list that ZACQueue_List filled, or one that is
// zeroed). 0, 1 already there, -2 no memory.
int ZACQueue_Insert(ZACQueueList* list, const char* name);
const char* ZACQueue_Name(const ZACQueueList* list, uint32_t i);
// 1 when name + suffix is listed.
int ZACQueue_Has(const ZACQueueList* list, const char* name, const char* suffix);
int ZACQueue_EndsWith(const char* text, const char* suffix);
void ZACQueue_Free(ZACQueueList* list);
