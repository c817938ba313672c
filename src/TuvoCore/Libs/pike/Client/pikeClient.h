#pragma once
// File-transfer client. Over an encrypted session ("STRING(Core)" /
// "STRING(Pike)") to the file server the controller asks for a transfer ("req")
// and gets back the file's URL and 16-byte read and write keys; the bytes then
// move by HTTP: a send transfer PUTs a local file with "?key=<write key hex>",
// a receive transfer downloads a URL into a local path. Users hold handles on a
// transfer; one that nobody holds is freed once its 10 s deadline has passed.
//
// Keys are never stored on disk and never logged, and no URL is logged with
// its query.
//
// A receive URL comes from a requester (a bundle upload names it), so it is
// taken only as "https" on the file server's own host and port: the controller
// cannot be made to fetch from anywhere else, such as hosts inside its own
// network. Downloads are capped at PIKE_MAX_FILE_SIZE like uploads; a download
// that fails for good (over the cap) ends in Failed instead of retrying, and a
// failed attempt leaves no partial file at the local path.
//
// A reply to "req" counts only when it came decrypted over the encrypted
// session; a plain or undecryptable one is an Error like a refusal. Errors in
// a row wait 5 s, then twice as long each time up to 5 min, and only the first
// of them is logged.
#include <cstdint>

#include "Communication/ComValue.h"
#include "LinkedList/LinkedList.h"
#include "wString/wString.h"

struct StateMachineTask;
struct vOviSession;
struct CloudClientNetwork;
struct CloudClientSession;
struct EventHookEntry;

#define PIKE_NETWORK_ID "UUID(506e99e1-aea1-4ad0-bc63-3a938a01d1eb)"
#define PIKE_SERVER_ID "UUID(53455256-0000-0000-0000-50494b450a01)"
#define PIKE_FUNCTION "STRING(Core)"
#define PIKE_CHANNEL "STRING(Pike)"
#define PIKE_MAX_FILE_SIZE 10485760u
#define PIKE_MAX_QUEUE 1000
#define PIKE_DEADLINE_MS 10000
#define PIKE_HOLDOFF_MS 5000
// Errors in a row double the hold-off up to this: a server that keeps refusing
// or a link that keeps failing is asked at most every five minutes, soon
// enough for a user waiting on the transfer once it is back.
#define PIKE_HOLDOFF_MAX_MS 300000
#define PIKE_KEY_SIZE 16
#define PIKE_HOST_SIZE 256

enum {
  pikeClientFile_State_Init = 0,
  pikeClientFile_State_NoLocalFile = 1,
  pikeClientFile_State_Send = 2,
  pikeClientFile_State_SendTimeout = 3,
  pikeClientFile_State_SendRequested = 4,
  pikeClientFile_State_SendAccepted = 5,
  pikeClientFile_State_SendRejected = 6,
  pikeClientFile_State_SendNotNeeded = 7,
  pikeClientFile_State_Sending = 8,
  pikeClientFile_State_Sent = 9,
  pikeClientFile_State_Expired = 10,
  pikeClientFile_State_Error = 11,
  pikeClientFile_State_Retry = 12,
  pikeClientFile_State_Failed = 13,
  pikeClientFile_State_Done = 14,
  pikeClientFile_State_Receive = 15,
  pikeClientFile_State_Receiving = 16,
  pikeClientFile_State_Received = 17,
};

struct pikeClient;
struct pikeHttpTicket;

typedef struct pikeClientFile {
  struct pikeClient* client;
  wString path;
  wString url;
  uint8_t noLocalFile;
  uint8_t direction;  // 0 send, 1 receive
  uint8_t heapOwned;
  uint8_t queued;
  uint32_t size;
  int32_t state;
  uint64_t deadline;  // monotonic ms; 0 = arm at the next step
  uint64_t holdOff;   // monotonic ms; 0 = none
  uint32_t errors;    // Errors in a row since the last Done: picks the hold-off
  uint8_t replyLogged;  // a refused reply of this run was logged (only the first is)
  uint8_t writeKey[PIKE_KEY_SIZE];
  uint8_t readKey[PIKE_KEY_SIZE];
  float progress;         // percent
  LinkedList handles;     // struct pikeClientFile** of the users
  struct pikeHttpTicket* http;  // the running HTTP request, if any
} pikeClientFile;

typedef struct pikeClient {
  ComValue networkId;
  struct StateMachineTask* task;
  struct CloudClientNetwork* network;
  struct CloudClientSession* cloudSession;
  struct vOviSession* session;  // the session "req" goes out on
  struct EventHookEntry* hook;
  uint8_t ownSession;           // 1 when the session belongs to the cloud network above
  LinkedList queue;             // pikeClientFile*, creation order
} pikeClient;

extern pikeClient* g_pikeClient;

// 0 (also when it exists or the session cannot be opened), -1 no memory.
int pikeClient_Initialize(void);
// 0 session opened, 1 the network exists, -1 no cloud client, network or session.
int pikeClient_Start(void);
void pikeClient_Stop(void);
void pikeClient_Dispose(void);
// Sends the client's requests on the given session instead of its own cloud
// session (a host without the cloud link; tests). NULL goes back to none.
void pikeClient_UseSession(struct vOviSession* session);

// The file server's HTTP host, "host" or "host:port" (port 443 when none is
// given); NULL or empty restores the built-in one. 0; -1 unusable text (the
// setting stays as it was).
int pikeClient_SetServerHost(const char* host);
const char* pikeClient_GetServerHost(void);
// 1 when url is an "https" URL without user information on the file server's
// host (letter case ignored) and port, else 0.
int pikeClient_ReceiveURLAllowed(const char* url);

int pikeClient_OpenFile(const char* path, pikeClientFile** handle);
// 0; -2 path or URL missing; -3 URL refused (not https on the file server's
// host, logged); -1 client unavailable or creation failed.
int pikeClient_OpenFileForReceive(const char* path, const char* url, pikeClientFile** handle);
void pikeClient_CloseFile(pikeClientFile** handle);
// 0 found, 1 none, -1 client unavailable.
int pikeClient_GetFile(const char* path, pikeClientFile** out);
int pikeClient_QueueFile(pikeClientFile* file);
void pikeClient_DequeueFile(pikeClientFile* file);
void pikeClient_Work(struct StateMachineTask* task, uint64_t now);

// 0; -1 not queued; -2 larger than 10 MiB.
int pikeClientFile_Initialize(pikeClientFile* file, pikeClient* client, const char* path);
int pikeClientFile_InitializePtr(pikeClient* client, const char* path, pikeClientFile** out);
// 0; -3 path or URL missing; -4 URL refused (logged); -1 not queued (pointer
// form: -1 no memory, -2 initialisation failed).
int pikeClientFile_InitializeReceive(pikeClientFile* file, pikeClient* client, const char* path, const char* url);
int pikeClientFile_InitializeReceivePtr(pikeClient* client, const char* path, const char* url, pikeClientFile** out);
int pikeClientFile_Attach(pikeClientFile* file, pikeClientFile** handle);
void pikeClientFile_Detach(pikeClientFile* file, pikeClientFile** handle);
// 0 now Send; 1 already sending; -2 in NoLocalFile.
int pikeClientFile_Send(pikeClientFile* file);
int pikeClientFile_Receive(pikeClientFile* file);
void pikeClientFile_Work(pikeClientFile* file, uint64_t now);
// "<url>?key=<read key hex>" (which 1: the write key) in g_StringBuffer.
const char* pikeClientFile_GetURL(pikeClientFile* file, int which);
void pikeClientFile_Dispose(pikeClientFile* file);
void pikeClientFile_DisposePtr(pikeClientFile** file);
// 1 when no handle is attached.
int pikeClientFile_IsUnheld(const pikeClientFile* file);
// The URL text without its query and fragment, for log lines (in a small static buffer).
const char* pikeClient_LogURL(const char* url);
