#include "pike/Client/pikeClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "Buffer/Buffer.h"
#include "Communication/ComMessage.h"
#include "EventHooks/EventHooks.h"
#include "File/File.h"
#include "Folder/Folder.h"
#include "HTTP/SimpleHTTPClient.h"
#include "HTTP/yuarel.h"
#include "NLog/NLog.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoBuildConfig.h"
#include "WStackRun/WStackRun.h"
#include "WAllocator/WAllocator.h"
#include "hex/hex.h"
#include "vOvi/Client/CloudClient.h"
#include "vOvi/vOviSession.h"

#define TAG "pikeClientFile"
#define REQ_TIMEOUT_MS 4000
#define REQ_ATTEMPTS 4
#define HTTP_TIMEOUT_MS 10000

pikeClient* g_pikeClient = NULL;

// The user data of one HTTP request. A transfer freed while its request runs
// leaves the ticket orphaned; the request's final callback frees it.
typedef struct pikeHttpTicket {
  pikeClientFile* file;
} pikeHttpTicket;

static void wipe(void* p, size_t n) {
  volatile uint8_t* b = (volatile uint8_t*)p;
  while (n--) *b++ = 0;
}

const char* pikeClient_LogURL(const char* url) {
  static char text[256];
  if (url == NULL) return "(null)";
  size_t n = strcspn(url, "?#");
  if (n > sizeof(text) - 1) n = sizeof(text) - 1;
  memcpy(text, url, n);
  text[n] = 0;
  return text;
}

// --- the file server's host -----------------------------------------------------------------

static char s_ServerHost[PIKE_HOST_SIZE] = TUVO_FILE_SERVER_HOST;
static char s_HostName[PIKE_HOST_SIZE] = "";
static int32_t s_HostPort = 0;

// Splits "host[:port]" into the name and port (443 without one). 0 or -1.
static int splitHost(const char* text, char* name, size_t size, int32_t* port) {
  size_t n = strnlen(text, PIKE_HOST_SIZE);
  if (n == 0 || n >= size) return -1;
  const char* colon = strchr(text, ':');
  size_t nameLength = colon != NULL ? (size_t)(colon - text) : n;
  if (nameLength == 0) return -1;
  for (size_t i = 0; i < nameLength; i++) {
    char c = text[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return -1;
  }
  long p = 443;
  if (colon != NULL) {
    const char* d = colon + 1;
    if (*d == 0) return -1;
    p = 0;
    for (; *d != 0; d++) {
      if (*d < '0' || *d > '9') return -1;
      p = p * 10 + (*d - '0');
      if (p > 65535) return -1;
    }
    if (p == 0) return -1;
  }
  memcpy(name, text, nameLength);
  name[nameLength] = 0;
  *port = (int32_t)p;
  return 0;
}

int pikeClient_SetServerHost(const char* host) {
  if (host == NULL || host[0] == 0) host = TUVO_FILE_SERVER_HOST;
  char name[PIKE_HOST_SIZE];
  int32_t port = 0;
  if (splitHost(host, name, sizeof name, &port) != 0) {
    NLOG(NLOG_ERR, TAG, "pikeClient: refused file server host \"%s\"", host);
    return -1;
  }
  snprintf(s_ServerHost, sizeof s_ServerHost, "%s", host);
  memcpy(s_HostName, name, sizeof s_HostName);
  s_HostPort = port;
  return 0;
}

const char* pikeClient_GetServerHost(void) { return s_ServerHost; }

int pikeClient_ReceiveURLAllowed(const char* url) {
  if (s_HostPort == 0 && splitHost(s_ServerHost, s_HostName, sizeof s_HostName, &s_HostPort) != 0) return 0;
  if (url == NULL) return 0;
  struct yuarel u;
  int ok = yuarel_init(&u, url) == 0 && u.scheme != NULL && strcmp(u.scheme, "https") == 0 &&
           u.username == NULL && u.password == NULL && u.host != NULL && strcasecmp(u.host, s_HostName) == 0 &&
           u.port == s_HostPort;
  yuarel_dispose(&u);
  return ok;
}

static int refuseURL(const char* url) {
  if (pikeClient_ReceiveURLAllowed(url)) return 0;
  NLOG(NLOG_WRN, TAG, "Receive URL refused, not https on the file server %s: %s", s_ServerHost,
       pikeClient_LogURL(url));
  return 1;
}

// --- the client -------------------------------------------------------------------------

static int32_t sessionEvent(EventHooks* hooks, int32_t event, EventHookEntry* entry, void* argument) { return 0; }

static int rawReceived(void* context, ComMessage* message, uint64_t now) {
  ComMessage_Print("pikeClient_MessageReceived", message);
  return 0;
}

static int jsonReceived(void* context, ComMessage* message, json_t* json, json_t** out, uint64_t now) {
  if (message->method.type != ComValue_Type_STRING) ComMessage_Print("pikeClient_JSONMessageReceived", message);
  return 0;
}

int pikeClient_Initialize(void) {
  if (g_pikeClient != NULL) return 0;
  pikeClient* c = (pikeClient*)WAllocator_Calloc(sizeof(pikeClient));
  if (c == NULL) return -1;
  LinkedList_Initialize(&c->queue);
  if (ComValue_Parse(PIKE_NETWORK_ID, &c->networkId) < 0) {
    NLOG(NLOG_ERR, TAG, "pikeClient: network id does not parse");
  }
  c->task = StateMachineWorker_CreateTask(c, pikeClient_Work, "pikeClient", "");
  g_pikeClient = c;
  pikeClient_Start();
  return 0;
}

int pikeClient_Start(void) {
  pikeClient* c = g_pikeClient;
  if (c == NULL || g_CloudClient == NULL) return -1;
  if (c->network != NULL) return 1;
  if (CloudClient_NewNetwork(g_CloudClient, &c->networkId, &c->network) != 0 || c->network == NULL) {
    c->network = NULL;
    return -1;
  }
  ComValue function, channel, server;
  ComValue_Parse(PIKE_FUNCTION, &function);
  ComValue_Parse(PIKE_CHANNEL, &channel);
  ComValue_Parse(PIKE_SERVER_ID, &server);
  if (CloudClientNetwork_OpenSession(c->network, &function, &channel, &server, &c->cloudSession) != 0 ||
      c->cloudSession == NULL || c->cloudSession->session == NULL) {
    CloudClient_RemoveNetwork(g_CloudClient, &c->network);
    c->cloudSession = NULL;
    return -1;
  }
  vOviSession* s = c->cloudSession->session;
  c->hook = EventHooks_Hook(&s->hooks, c, sessionEvent);
  vOviSession_Encrypt(s);
  s->context = c;
  s->messageReceived = rawReceived;
  s->jsonReceived = jsonReceived;
  c->session = s;
  c->ownSession = 1;
  return 0;
}

void pikeClient_Stop(void) {
  pikeClient* c = g_pikeClient;
  if (c == NULL) return;
  if (c->ownSession && c->session != NULL) {
    EventHooks_Unhook(&c->session->hooks, c->hook);
  }
  if (c->network != NULL) {
    if (c->cloudSession != NULL) CloudClientNetwork_CloseSession(c->network, c->cloudSession);
    if (g_CloudClient != NULL) CloudClient_RemoveNetwork(g_CloudClient, &c->network);
  }
  c->cloudSession = NULL;
  c->network = NULL;
  if (c->ownSession) c->session = NULL;
  c->ownSession = 0;
}

void pikeClient_UseSession(vOviSession* session) {
  if (g_pikeClient == NULL && pikeClient_Initialize() != 0) return;
  if (g_pikeClient->ownSession) pikeClient_Stop();
  g_pikeClient->session = session;
}

static void endTransfer(pikeClientFile* f);

void pikeClient_Dispose(void) {
  pikeClient* c = g_pikeClient;
  if (c == NULL) return;
  if (c->task != NULL) StateMachineWorker_DeleteTask(c->task);
  // Transfers left in the queue lose their client and their request in flight;
  // those nobody holds any more are freed, the others stay their holders'.
  while (c->queue.count > 0) {
    pikeClientFile* f = (pikeClientFile*)LinkedList_RemoveFirst(&c->queue);
    f->queued = 0;
    endTransfer(f);
    if (c->session != NULL) vOviSession_RemoveCallbacks(c->session, f);
    f->client = NULL;
    if (f->heapOwned && pikeClientFile_IsUnheld(f)) pikeClientFile_DisposePtr(&f);
  }
  LinkedList_Clear(&c->queue);
  pikeClient_Stop();
  WAllocator_Free(c);
  g_pikeClient = NULL;
}

int pikeClient_GetFile(const char* path, pikeClientFile** out) {
  if (out != NULL) *out = NULL;
  if (g_pikeClient == NULL && pikeClient_Initialize() != 0) return -1;
  if (path == NULL) return 1;
  for (LinkedListNode* n = LinkedList_GetFirstNode(&g_pikeClient->queue); n != NULL; n = n->next) {
    pikeClientFile* f = (pikeClientFile*)n->item;
    if (!f->noLocalFile && f->path.text != NULL && strcmp(f->path.text, path) == 0) {
      if (out != NULL) *out = f;
      return 0;
    }
  }
  return 1;
}

int pikeClient_QueueFile(pikeClientFile* file) {
  if (g_pikeClient == NULL && pikeClient_Initialize() != 0) return -1;
  if (file == NULL) return -1;
  if (LinkedList_IndexOf(&g_pikeClient->queue, file) >= 0) return 0;
  if (g_pikeClient->queue.count > PIKE_MAX_QUEUE) return -2;
  if (LinkedList_AddLast(&g_pikeClient->queue, file) != 0) return -1;
  file->queued = 1;
  return 0;
}

void pikeClient_DequeueFile(pikeClientFile* file) {
  if (file == NULL || g_pikeClient == NULL) return;
  LinkedList_Remove(&g_pikeClient->queue, file);
  file->queued = 0;
}

int pikeClient_OpenFile(const char* path, pikeClientFile** handle) {
  pikeClientFile* f = NULL;
  int rc = pikeClient_GetFile(path, &f);
  if (rc < 0) return -1;
  if (rc == 1) {
    if (pikeClientFile_InitializePtr(g_pikeClient, path, &f) != 0) return -1;
  }
  return pikeClientFile_Attach(f, handle);
}

int pikeClient_OpenFileForReceive(const char* path, const char* url, pikeClientFile** handle) {
  if (path == NULL || path[0] == 0 || url == NULL || url[0] == 0) return -2;
  if (refuseURL(url)) return -3;
  pikeClientFile* f = NULL;
  int rc = pikeClient_GetFile(path, &f);
  if (rc < 0) return -1;
  if (rc == 1) {
    if (pikeClientFile_InitializeReceivePtr(g_pikeClient, path, url, &f) != 0) return -1;
  }
  return pikeClientFile_Attach(f, handle);
}

void pikeClient_CloseFile(pikeClientFile** handle) {
  if (handle == NULL || *handle == NULL) return;
  pikeClientFile_Detach(*handle, handle);
  *handle = NULL;
}

void pikeClient_Work(StateMachineTask* task, uint64_t now) {
  pikeClient* c = g_pikeClient;
  if (c == NULL) return;
  for (LinkedListNode* n = LinkedList_GetFirstNode(&c->queue); n != NULL;) {
    LinkedListNode* next = n->next;
    pikeClientFile* f = (pikeClientFile*)n->item;
    pikeClientFile_Work(f, now);
    if (f->state == pikeClientFile_State_Expired) pikeClientFile_DisposePtr(&f);
    n = next;
  }
}

// --- transfers ------------------------------------------------------------------------

static int localFileExists(const char* path, uint32_t* size) {
  struct stat st;
  if (path == NULL || path[0] == 0) return 0;
  if (stat(Folder_GetFullPath(path), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (size != NULL) *size = st.st_size > 0xFFFFFFFFll ? 0xFFFFFFFFu : (uint32_t)st.st_size;
  return 1;
}

static void clearTransfer(pikeClientFile* f, pikeClient* client, uint8_t heapOwned) {
  memset(f, 0, sizeof(*f));
  f->client = client;
  f->heapOwned = heapOwned;
  LinkedList_Initialize(&f->handles);
}

// Ends the HTTP request of a transfer in flight at once: its client is freed
// and its callback never comes, so the ticket is freed here.
static void endTransfer(pikeClientFile* f) {
  if (f->http == NULL) return;
  f->http->file = NULL;
  SimpleHTTPClient_AbortUser(f->http);
  WAllocator_Free(f->http);
  f->http = NULL;
}

static void freeTexts(pikeClientFile* f) {
  wString_Dispose(&f->path);
  wString_Dispose(&f->url);
}

int pikeClientFile_Initialize(pikeClientFile* f, pikeClient* client, const char* path) {
  if (f == NULL) return -1;
  uint8_t heap = f->heapOwned;
  clearTransfer(f, client, heap);
  if (pikeClient_QueueFile(f) != 0) return -1;
  wString_Initialize(&f->path, 64);
  wString_Initialize(&f->url, 64);
  if (path != NULL && path[0] != 0) {
    wString_Set(&f->path, path);
  } else {
    f->noLocalFile = 1;
  }
  f->direction = 0;
  uint32_t size = 0;
  int exists = !f->noLocalFile && localFileExists(path, &size);
  f->size = exists ? size : 0;
  if (exists && size > PIKE_MAX_FILE_SIZE) {
    freeTexts(f);
    pikeClient_DequeueFile(f);
    return -2;
  }
  f->state = exists ? pikeClientFile_State_Init : pikeClientFile_State_NoLocalFile;
  pikeClientFile_Send(f);
  return 0;
}

int pikeClientFile_InitializePtr(pikeClient* client, const char* path, pikeClientFile** out) {
  if (out != NULL) *out = NULL;
  pikeClientFile* f = (pikeClientFile*)WAllocator_Calloc(sizeof(pikeClientFile));
  if (f == NULL) return -1;
  f->heapOwned = 1;
  int rc = pikeClientFile_Initialize(f, client, path);
  if (rc != 0) {
    WAllocator_Free(f);
    return rc;
  }
  if (out != NULL) *out = f;
  return 0;
}

int pikeClientFile_InitializeReceive(pikeClientFile* f, pikeClient* client, const char* path, const char* url) {
  if (f == NULL || path == NULL || path[0] == 0 || url == NULL || url[0] == 0) return -3;
  if (refuseURL(url)) return -4;
  uint8_t heap = f->heapOwned;
  clearTransfer(f, client, heap);
  if (pikeClient_QueueFile(f) != 0) return -1;
  wString_Initialize(&f->path, 64);
  wString_Initialize(&f->url, 64);
  wString_Set(&f->path, path);
  wString_Set(&f->url, url);
  f->direction = 1;
  f->state = pikeClientFile_State_Receive;
  return 0;
}

int pikeClientFile_InitializeReceivePtr(pikeClient* client, const char* path, const char* url, pikeClientFile** out) {
  if (out != NULL) *out = NULL;
  pikeClientFile* f = (pikeClientFile*)WAllocator_Calloc(sizeof(pikeClientFile));
  if (f == NULL) return -1;
  f->heapOwned = 1;
  if (pikeClientFile_InitializeReceive(f, client, path, url) != 0) {
    WAllocator_Free(f);
    return -2;
  }
  if (out != NULL) *out = f;
  return 0;
}

int pikeClientFile_Attach(pikeClientFile* f, pikeClientFile** handle) {
  if (f == NULL || handle == NULL) return -1;
  if (LinkedList_IndexOf(&f->handles, handle) < 0 && LinkedList_AddLast(&f->handles, handle) != 0) return -1;
  *handle = f;
  f->deadline = 0;
  return 0;
}

void pikeClientFile_Detach(pikeClientFile* f, pikeClientFile** handle) {
  if (f == NULL || handle == NULL) return;
  LinkedList_Remove(&f->handles, handle);
}

int pikeClientFile_IsUnheld(const pikeClientFile* f) { return f == NULL || f->handles.count == 0; }

int pikeClientFile_Send(pikeClientFile* f) {
  if (f == NULL) return -1;
  switch (f->state) {
    case pikeClientFile_State_Send:
    case pikeClientFile_State_SendRequested:
    case pikeClientFile_State_Sending:
      return 1;
    case pikeClientFile_State_NoLocalFile:
      return -2;
    default:
      f->state = pikeClientFile_State_Send;
      return 0;
  }
}

int pikeClientFile_Receive(pikeClientFile* f) {
  if (f == NULL || f->direction != 1) return -1;
  if (f->state == pikeClientFile_State_Receive || f->state == pikeClientFile_State_Receiving) return 1;
  f->state = pikeClientFile_State_Receive;
  return 0;
}

const char* pikeClientFile_GetURL(pikeClientFile* f, int which) {
  g_StringBuffer[0] = 0;
  if (f == NULL || f->url.text == NULL) return g_StringBuffer;
  char key[2 * PIKE_KEY_SIZE + 1];
  const uint8_t* k = which == 1 ? f->writeKey : f->readKey;
  for (int i = 0; i < PIKE_KEY_SIZE; i++) snprintf(key + 2 * i, 3, "%02x", k[i]);
  snprintf(g_StringBuffer, STRING_BUFFER_SIZE, "%s?key=%s", f->url.text, key);
  wipe(key, sizeof key);
  return g_StringBuffer;
}

void pikeClientFile_Dispose(pikeClientFile* f) {
  if (f == NULL) return;
  // Users still holding handles lose them.
  for (LinkedListNode* n = LinkedList_GetFirstNode(&f->handles); n != NULL; n = n->next) {
    pikeClientFile** h = (pikeClientFile**)n->item;
    if (h != NULL && *h == f) *h = NULL;
  }
  LinkedList_Clear(&f->handles);
  endTransfer(f);
  if (f->client != NULL && f->client->session != NULL) vOviSession_RemoveCallbacks(f->client->session, f);
  pikeClient_DequeueFile(f);
  freeTexts(f);
  wipe(f->writeKey, sizeof f->writeKey);
  wipe(f->readKey, sizeof f->readKey);
}

void pikeClientFile_DisposePtr(pikeClientFile** file) {
  if (file == NULL || *file == NULL) return;
  pikeClientFile* f = *file;
  *file = NULL;
  uint8_t heap = f->heapOwned;
  pikeClientFile_Dispose(f);
  if (heap) WAllocator_Free(f);
}

// --- the "req" exchange ------------------------------------------------------------------

// A refused or unreadable reply ends the request as an Error; only the first
// of a run of them is logged (the hold-off grows with each, see holdOffFor).
// The run's HTTP errors count for the hold-off, not for the log.
// Variadic because the log lines differ in their arguments.
#define REPLY_ERROR(f, ...)                    \
  do {                                         \
    if (!(f)->replyLogged) {                   \
      NLOG(NLOG_ERR, TAG, __VA_ARGS__);        \
      (f)->replyLogged = 1;                    \
    }                                          \
    (f)->state = pikeClientFile_State_Error;   \
    return 0;                                  \
  } while (0)

static int reqCallback(void* context, int event, ComMessage* request, void* argument, uint64_t now) {
  pikeClientFile* f = (pikeClientFile*)context;
  if (f == NULL) return 0;
  if (event == ComMessage_Event_TIMEOUT) {
    f->state = pikeClientFile_State_SendTimeout;
    return 0;
  }
  if (event == ComMessage_Event_ERROR) {
    f->state = pikeClientFile_State_Failed;
    return 0;
  }
  if (event != ComMessage_Event_RESPONSE || argument == NULL) return 0;
  ComMessage* r = (ComMessage*)argument;
  // The URL and the keys are the server's only when the reply came over the
  // encrypted session: a plain or undecryptable one could come from anyone
  // on the route and would send the file, with its key, where they say.
  if (!r->cryptography.AES_Decrypted)
    REPLY_ERROR(f, "Refused a pikeServer response that did not come decrypted (%s)",
                r->cryptography.AES_Encrypted ? "undecryptable" : "plain");
  Buffer* b = &r->body;
  uint8_t version = 0;
  int8_t code = 0;
  if (Buffer_ReadUInt8(b, &version) != 0 || version != 1)
    REPLY_ERROR(f, "Failed to request a pikeTransfer! Unknown response version %i", (int)version);
  if (Buffer_ReadInt8(b, &code) != 0 || (code != 0 && code != 1))
    REPLY_ERROR(f, "Failed to request a pikeTransfer! Server returned errorcode: %i", (int)code);
  wipe(f->readKey, sizeof f->readKey);
  wipe(f->writeKey, sizeof f->writeKey);
  const char* url = NULL;
  if (Buffer_ReadString(b, &url) != 0 || url == NULL)
    REPLY_ERROR(f, "Failed to read url from pikeServer response!");
  uint8_t readKey[PIKE_KEY_SIZE], writeKey[PIKE_KEY_SIZE];
  memset(writeKey, 0, sizeof writeKey);
  if (Buffer_ReadBuffer(b, readKey, PIKE_KEY_SIZE) != PIKE_KEY_SIZE) {
    wipe(readKey, sizeof readKey);
    REPLY_ERROR(f, "Failed to read readKey from pikeServer response!");
  }
  if (code == 0 && Buffer_ReadBuffer(b, writeKey, PIKE_KEY_SIZE) != PIKE_KEY_SIZE) {
    wipe(readKey, sizeof readKey);
    wipe(writeKey, sizeof writeKey);
    REPLY_ERROR(f, "Failed to read writeKey from pikeServer response!");
  }
  // Taken only from a whole reply: a cut one leaves no URL or key behind.
  wString_Set(&f->url, url);
  memcpy(f->readKey, readKey, sizeof readKey);
  memcpy(f->writeKey, writeKey, sizeof writeKey);
  wipe(readKey, sizeof readKey);
  wipe(writeKey, sizeof writeKey);
  f->state = code == 1 ? pikeClientFile_State_SendNotNeeded : pikeClientFile_State_SendAccepted;
  return 0;
}

static int sessionEncrypted(const vOviSession* s) {
  return s != NULL &&
         (s->cryptoState == vOviSession_Crypto_Encrypted || s->cryptoState == vOviSession_Crypto_Keyed);
}

static void stepSend(pikeClientFile* f) {
  pikeClient* c = f->client;
  if (c == NULL || !sessionEncrypted(c->session)) return;
  vOviSession* s = c->session;
  ComMessage* m = NULL;
  if (vOviSession_CreateMessage(s, &s->remoteId, ComMessage_Type_Request, "req", -1, &m) != 0 || m == NULL) return;
  // Only a regular file is offered: a link in its place may lead outside the
  // storage root (its size and digest would go to the server, and the upload
  // that refuses it would be tried again for ever), and a fifo is not waited on.
  FILE* file = NULL;
  WStackRun_GuardFilesystem("File_Open", f->path.text);
  int fd = open(Folder_GetFullPath(f->path.text), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0)
    file = fdopen(fd, "rb");
  if (file == NULL && fd >= 0) close(fd);
  int rc = file != NULL ? 0 : -1;
  if (rc != 0 || file == NULL) {
    NLOG(NLOG_ERR, TAG, "File_Open(\"%s\") failed! (%i)", f->path.text, rc);
    vOviSession_DestroyMessage(s, m);
    f->state = pikeClientFile_State_Failed;
    return;
  }
  uint32_t size = File_GetSize(file);
  uint8_t md5[16];
  int hashed = File_Hash(file, NULL, md5);
  File_Close(file);
  if (hashed != 0 || size > PIKE_MAX_FILE_SIZE) {
    vOviSession_DestroyMessage(s, m);
    f->state = pikeClientFile_State_Failed;
    return;
  }
  f->size = size;
  Buffer* b = &m->body;
  if (Buffer_AddUInt8(b, 1) != 0 || Buffer_AddUInt32(b, size) != 0 || Buffer_AddUInt8(b, 1) != 0 ||
      Buffer_AddBuffer(b, md5, 16) != 0 || Buffer_AddString(b, f->path.text) != 0) {
    vOviSession_DestroyMessage(s, m);
    f->state = pikeClientFile_State_Failed;
    return;
  }
  if (vOviSession_SendMessage(s, m, REQ_TIMEOUT_MS, REQ_ATTEMPTS, reqCallback, f) != 0) {
    vOviSession_DestroyMessage(s, m);
    f->state = pikeClientFile_State_Failed;
    return;
  }
  f->state = pikeClientFile_State_SendRequested;
}

// --- HTTP ----------------------------------------------------------------------------------

static void httpCallback(void* user, int event, SimpleHTTPClient* client) {
  pikeHttpTicket* t = (pikeHttpTicket*)user;
  if (t == NULL) return;
  pikeClientFile* f = t->file;
  if (event == SimpleHTTPClient_Event_Progress) {
    if (f != NULL && client != NULL && client->contentLength > 0) {
      f->progress = (float)client->transferred / (float)client->contentLength * 100.0f;
    }
    return;
  }
  if (event != SimpleHTTPClient_Event_Done && event != SimpleHTTPClient_Event_Error) return;
  if (f != NULL) {
    f->http = NULL;
    if (event == SimpleHTTPClient_Event_Done) {
      f->progress = 100.0f;
      f->state = f->direction == 1 ? pikeClientFile_State_Received : pikeClientFile_State_Sent;
    } else {
      // A download that had begun writing its local file leaves nothing half written there.
      if (f->direction == 1 && client != NULL && client->file != NULL) {
        File_Close(client->file);
        client->file = NULL;
        File_Remove(f->path.text);
      }
      // Over the size cap: no later attempt can succeed.
      int final = client != NULL && client->resultCode == SimpleHTTPClient_Error_BodyTooLarge;
      if (final) NLOG(NLOG_ERR, TAG, "Download of %s is larger than %u bytes", pikeClient_LogURL(f->url.text),
                      (unsigned)PIKE_MAX_FILE_SIZE);
      f->progress = 0;
      f->state = final ? pikeClientFile_State_Failed : pikeClientFile_State_Error;
    }
  }
  WAllocator_Free(t);
}

static pikeHttpTicket* newTicket(pikeClientFile* f) {
  pikeHttpTicket* t = (pikeHttpTicket*)WAllocator_Calloc(sizeof(pikeHttpTicket));
  if (t != NULL) t->file = f;
  return t;
}

// The server's URL with the write key as its query. The server's scheme and
// port are kept (a URL without a scheme is taken as http).
static int uploadURL(pikeClientFile* f, char* out, size_t size) {
  struct yuarel u;
  int rc = yuarel_init(&u, f->url.text);
  char key[2 * PIKE_KEY_SIZE + 1];
  for (int i = 0; i < PIKE_KEY_SIZE; i++) snprintf(key + 2 * i, 3, "%02x", f->writeKey[i]);
  int n;
  if (rc == 0 && u.host != NULL) {
    const char* scheme = (u.scheme != NULL && strcmp(u.scheme, "https") == 0) ? "https" : "http";
    int defaultPort = strcmp(scheme, "https") == 0 ? 443 : 80;
    char port[16] = "";
    if (u.port > 0 && u.port != defaultPort) snprintf(port, sizeof port, ":%d", (int)u.port);
    n = snprintf(out, size, "%s://%s%s/%s?key=%s", scheme, u.host, port, u.path != NULL ? u.path : "", key);
  } else {
    n = snprintf(out, size, "%s?key=%s", f->url.text, key);
  }
  yuarel_dispose(&u);
  wipe(key, sizeof key);
  return (n > 0 && (size_t)n < size) ? 0 : -1;
}

static void stepUpload(pikeClientFile* f) {
  SimpleHTTPClient_Config* config = (SimpleHTTPClient_Config*)WAllocator_Calloc(sizeof(SimpleHTTPClient_Config));
  pikeHttpTicket* t = config != NULL ? newTicket(f) : NULL;
  int ok = t != NULL && uploadURL(f, config->url, sizeof config->url) == 0;
  if (ok) {
    f->http = t;
    f->progress = 0;
    f->state = pikeClientFile_State_Sending;
    if (SimpleHTTPClient_PUT(config, f->path.text, HTTP_TIMEOUT_MS, httpCallback, t) != 0) ok = 0;
  }
  if (!ok) {
    f->http = NULL;
    WAllocator_Free(t);
    f->state = pikeClientFile_State_Error;
  }
  if (config != NULL) {
    wipe(config->url, sizeof config->url);
    WAllocator_Free(config);
  }
}

static void stepDownload(pikeClientFile* f) {
  SimpleHTTPClient_Config* config = (SimpleHTTPClient_Config*)WAllocator_Calloc(sizeof(SimpleHTTPClient_Config));
  pikeHttpTicket* t = config != NULL ? newTicket(f) : NULL;
  int ok = t != NULL;
  if (ok) {
    snprintf(config->url, sizeof config->url, "%.1023s", f->url.text);
    snprintf(config->filePath, sizeof config->filePath, "%.1023s", f->path.text);
    config->callback = httpCallback;
    config->user = t;
    config->timeout = HTTP_TIMEOUT_MS;
    config->maxBody = PIKE_MAX_FILE_SIZE;
    f->http = t;
    f->progress = 0;
    f->state = pikeClientFile_State_Receiving;
    if (SimpleHTTPClient_DOWNLOAD(config) != 0) ok = 0;
  }
  if (!ok) {
    f->http = NULL;
    WAllocator_Free(t);
    f->state = pikeClientFile_State_Error;
  }
  if (config != NULL) {
    wipe(config->url, sizeof config->url);
    WAllocator_Free(config);
  }
}

// The wait after the n-th Error in a row (n from 0): 5 s, doubling up to the cap.
static uint64_t holdOffFor(uint32_t errors) {
  uint64_t ms = PIKE_HOLDOFF_MS;
  for (uint32_t i = 0; i < errors && ms < PIKE_HOLDOFF_MAX_MS; i++) ms *= 2;
  return ms < PIKE_HOLDOFF_MAX_MS ? ms : PIKE_HOLDOFF_MAX_MS;
}

// --- one step --------------------------------------------------------------------------------

void pikeClientFile_Work(pikeClientFile* f, uint64_t now) {
  if (f == NULL) return;
  if (f->deadline == 0) f->deadline = now + PIKE_DEADLINE_MS;
  if (f->holdOff != 0) {
    if (now < f->holdOff) return;
    f->holdOff = 0;
  }
  switch (f->state) {
    case pikeClientFile_State_NoLocalFile:
      if (!f->noLocalFile && localFileExists(f->path.text, NULL)) f->state = pikeClientFile_State_Send;
      break;
    case pikeClientFile_State_Send:
      stepSend(f);
      break;
    case pikeClientFile_State_SendTimeout:
      NLOG(NLOG_ERR, TAG, "pikeClient failed to send file! Timeout occured when requesting to send file!");
      f->state = pikeClientFile_State_Send;
      break;
    case pikeClientFile_State_SendAccepted:
      stepUpload(f);
      break;
    case pikeClientFile_State_SendRejected:
      f->state = pikeClientFile_State_Failed;
      break;
    case pikeClientFile_State_SendNotNeeded:
    case pikeClientFile_State_Sent:
    case pikeClientFile_State_Received:
      f->errors = 0;
      f->replyLogged = 0;
      f->state = pikeClientFile_State_Done;
      break;
    case pikeClientFile_State_Error:
      f->holdOff = now + holdOffFor(f->errors);
      if (f->errors < UINT32_MAX) f->errors++;
      f->state = pikeClientFile_State_Retry;
      break;
    case pikeClientFile_State_Retry:
      f->state = f->direction == 1 ? pikeClientFile_State_Receive : pikeClientFile_State_Send;
      break;
    case pikeClientFile_State_Receive:
      stepDownload(f);
      break;
    default:
      break;
  }
  if (f->handles.count == 0 && now >= f->deadline) {
    if (f->state == pikeClientFile_State_SendRequested || f->state == pikeClientFile_State_Sending ||
        f->state == pikeClientFile_State_Receiving) {
      f->deadline = now + PIKE_DEADLINE_MS;
      NLOG(NLOG_WRN, TAG, "Pushed pikeFile timeout 10 seconds forward!");
    } else {
      f->state = pikeClientFile_State_Expired;
    }
  }
}
