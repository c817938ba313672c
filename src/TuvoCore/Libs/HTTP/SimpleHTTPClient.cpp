#include "HTTP/SimpleHTTPClient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "File/File.h"
#include "Folder/Folder.h"
#include "HTTP/SimpleHTTPAuth.h"
#include "NLog/NLog.h"
#include "Platform/Platform.h"
#include "TCP/TCPClient.h"
#include "TCP/TLSClient.h"
#include "WAllocator/WAllocator.h"
#include "WStackRun/WStackRun.h"
#include "md5/md5.h"
#include "portability/portability.h"

#define TAG "SimpleHTTPClient"
#define AUTH_VALUE_SIZE 700
#define URI_SIZE 1024

const int32_t SimpleHTTPClient_HTTPStatusCodes[SIMPLEHTTPCLIENT_STATUS_CODES] = {
    100, 101, 102, 103, 200, 201, 202, 203, 204, 205, 206, 207, 208, 226, 300, 301, 302, 303, 304, 305, 307,
    308, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412, 413, 414, 415, 416, 417, 418, 421,
    422, 423, 424, 425, 426, 428, 429, 431, 451, 500, 501, 502, 503, 504, 505, 506, 507, 508, 510, 511};

const SimpleHTTPClient_ErrorString g_SimpleHTTPClient_ErrorStrings[SIMPLEHTTPCLIENT_ERROR_STRINGS] = {
    {1, "Timeout"},
    {2, "Connection failed"},
    {3, "Write failed"},
    {4, "Read failed"},
    {5, "Out of memory"},
    {6, "Invalid code"},
    {7, "Invalid header"},
    {9, "Invalid content type"},
    {10, "Invalid JSON"},
    {11, "Failed on save"},
    {12, "Local file not exists"},
    {13, "Aborted"},
    {14, "Body too large"},
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

const char* const SimpleHTTPClient_MethodStrings[2] = {"GET", "POST"};

// ---------------------------------------------------------------------------
// Small helpers

static char* CopyText(const char* text, size_t maximum) {
  if (text == NULL) return NULL;
  size_t n = strnlen(text, maximum);
  char* copy = (char*)WAllocator_Alloc(n + 1);
  if (copy == NULL) return NULL;
  memcpy(copy, text, n);
  copy[n] = 0;
  return copy;
}

static void FreeSecret(char** text) {
  if (*text == NULL) return;
  memset(*text, 0, strlen(*text));
  WAllocator_Free(*text);
  *text = NULL;
}

// The URL as it may be shown: without user information, query and fragment,
// which can carry passwords and access keys, and with control characters shown
// as '?' (a refused URL's line break would otherwise start a log line of its own).
static const char* ShownURL(const char* url, char* out, size_t size) {
  size_t n = url != NULL ? strnlen(url, SIMPLEHTTPCLIENT_URL_SIZE - 1) : 0;
  if (n >= size) n = size - 1;
  memcpy(out, url != NULL ? url : "", n);
  out[n] = 0;
  for (size_t i = 0; i < n; i++)
    if ((unsigned char)out[i] < 0x20 || out[i] == 0x7F) out[i] = '?';
  char* cut = strpbrk(out, "?#");
  if (cut != NULL) *cut = 0;
  char* hostStart = strstr(out, "://");
  hostStart = hostStart != NULL ? hostStart + 3 : out;
  char* at = strchr(hostStart, '@');
  char* slash = strchr(hostStart, '/');
  if (at != NULL && (slash == NULL || at < slash)) memmove(hostStart, at + 1, strlen(at + 1) + 1);
  return out;
}

static int IsSuccess(int32_t status) { return status >= 200 && status <= 299; }

// Header texts are written as they are, so a line break (or any other control
// character) in one would end its line and start another header or request.
// A name is a token: no blanks and no ':' either. A value may hold tabs.
static int HeaderNameSafe(const char* name) {
  if (name == NULL || name[0] == 0) return 0;
  for (const char* p = name; *p != 0; p++)
    if ((unsigned char)*p <= 0x20 || *p == 0x7F || *p == ':') return 0;
  return 1;
}

static int HeaderValueSafe(const char* value) {
  if (value == NULL) return 1;
  for (const char* p = value; *p != 0; p++)
    if (((unsigned char)*p < 0x20 && *p != '\t') || *p == 0x7F) return 0;
  return 1;
}

static uint32_t s_MaxDownloadBody = SIMPLEHTTPCLIENT_DEFAULT_MAX_DOWNLOAD_BODY;
static uint32_t s_MaxMemoryBody = SIMPLEHTTPCLIENT_DEFAULT_MAX_MEMORY_BODY;

static uint32_t CutLimit(uint32_t value, uint32_t fallback) {
  if (value == 0) return fallback;
  return value > SIMPLEHTTPCLIENT_MAX_BODY_LIMIT ? SIMPLEHTTPCLIENT_MAX_BODY_LIMIT : value;
}

void SimpleHTTPClient_SetBodyLimits(uint32_t download, uint32_t memory) {
  s_MaxDownloadBody = CutLimit(download, SIMPLEHTTPCLIENT_DEFAULT_MAX_DOWNLOAD_BODY);
  s_MaxMemoryBody = CutLimit(memory, SIMPLEHTTPCLIENT_DEFAULT_MAX_MEMORY_BODY);
}

uint32_t SimpleHTTPClient_GetDownloadLimit(void) { return s_MaxDownloadBody; }
uint32_t SimpleHTTPClient_GetMemoryLimit(void) { return s_MaxMemoryBody; }

static void Fail(SimpleHTTPClient* c, int32_t code) {
  c->resultCode = code;
  c->state = SimpleHTTPClient_State_Error;
}

static void Event(SimpleHTTPClient* c, int event) {
  if (c->callback != NULL) c->callback(c->user, event, c);
}

static int EnsureTransferBuffer(SimpleHTTPClient* c) {
  if (c->transferBuffer != NULL) return 0;
  uint32_t size = c->pieceSize != 0 ? c->pieceSize : SIMPLEHTTPCLIENT_DEFAULT_PIECE;
  c->transferBuffer = (uint8_t*)WAllocator_Alloc(size);
  if (c->transferBuffer == NULL) return -1;
  c->transferBufferSize = size;
  return 0;
}

// ---------------------------------------------------------------------------
// Transport behind the five operations

static int TcpConnect(void* t) { return TCPClient_Connect((TCPClient*)t); }
// A body without length or chunks ends with the connection, so an orderly close
// must be told from a pause (0) and from a reset (a failure).
static int TcpRead(void* t, void* b, int n) {
  TCPClient* tcp = (TCPClient*)t;
  int r = TCPClient_Read(tcp, b, n);
  if (r == 0 && tcp->socket != NULL && tcp->socket->peerClosed) return SIMPLEHTTPCLIENT_READ_CLOSED;
  return r < 0 ? -1 : r;
}
static int TcpWrite(void* t, const void* d, int n) { return TCPClient_Write((TCPClient*)t, d, n); }
static int TcpDisconnect(void* t) { return TCPClient_Disconnect((TCPClient*)t); }
static void TcpDispose(void* t) {
  TCPClient* client = (TCPClient*)t;
  TCPClient_DisposePtr(&client);
}
static int TlsConnect(void* t) { return TLSClient_Connect((TLSClient*)t); }
// Only the close notification ends a TLS stream in order; a bare end of the
// connection under it may be a cut made by anyone on the way.
static int TlsRead(void* t, void* b, int n) {
  TLSClient* tls = (TLSClient*)t;
  int r = TLSClient_Read(tls, b, n);
  if (r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return SIMPLEHTTPCLIENT_READ_CLOSED;
  if (r == 0 && tls->socket != NULL && tls->socket->peerClosed) return -1;
  return r < 0 ? -1 : r;
}
static int TlsWrite(void* t, const void* d, int n) { return TLSClient_Write((TLSClient*)t, d, n); }
static int TlsDisconnect(void* t) { return TLSClient_Disconnect((TLSClient*)t); }
static void TlsDispose(void* t) {
  TLSClient* client = (TLSClient*)t;
  TLSClient_DisposePtr(&client);
}

static void DisposeTransport(SimpleHTTPClient* c) {
  if (c->transport.context != NULL && c->transport.dispose != NULL) c->transport.dispose(c->transport.context);
  memset(&c->transport, 0, sizeof c->transport);
}

static int CreateTransport(SimpleHTTPClient* c) {
  const char* host = c->url.host;
  uint16_t port = (uint16_t)c->url.port;
  int r;
  if (c->url.scheme != NULL && strcmp(c->url.scheme, "https") == 0) {
    TLSClient* tls = NULL;
    r = TLSClient_InitializePtr(host, port, &tls);
    if (r != 0) return r;
    TLSClient_SetCABundle(tls, Platform_Path(PLATFORM_PATH_CA_BUNDLE));
    c->transport = {tls, TlsConnect, TlsRead, TlsWrite, TlsDisconnect, TlsDispose};
  } else {
    TCPClient* tcp = NULL;
    r = TCPClient_InitializePtr(host, port, &tcp);
    if (r != 0) return r;
    c->transport = {tcp, TcpConnect, TcpRead, TcpWrite, TcpDisconnect, TcpDispose};
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Request description helpers

int SimpleHTTPClient_Config_AddHeader(SimpleHTTPClient_Config* config, const char* name, const char* value) {
  if (config == NULL || name == NULL) return -1;
  if (!HeaderNameSafe(name) || !HeaderValueSafe(value)) {
    NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Header refused: a line break or control character in its name or value");
    return -3;
  }
  for (int i = 0; i < SIMPLEHTTPCLIENT_MAX_HEADERS; i++) {
    if (config->headers[i].name != NULL) continue;
    char* n = CopyText(name, 4096);
    char* v = CopyText(value != NULL ? value : "", 65536);
    if (n == NULL || v == NULL) {
      if (n != NULL) WAllocator_Free(n);
      if (v != NULL) WAllocator_Free(v);
      return -1;
    }
    config->headers[i].name = n;
    config->headers[i].value = v;
    return 0;
  }
  return -2;
}

void SimpleHTTPClient_Config_FreeHeaders(SimpleHTTPClient_Config* config) {
  if (config == NULL) return;
  for (int i = 0; i < SIMPLEHTTPCLIENT_MAX_HEADERS; i++) {
    if (config->headers[i].name != NULL) WAllocator_Free(config->headers[i].name);
    if (config->headers[i].value != NULL) WAllocator_Free(config->headers[i].value);
    config->headers[i].name = NULL;
    config->headers[i].value = NULL;
  }
}

// ---------------------------------------------------------------------------
// Life cycle

// Clients not yet freed: the worker drops its tasks at shut-down without a last
// turn, so an owner's stop must be able to free a request in flight at once.
static SimpleHTTPClient* s_Live = NULL;
static int s_LiveCount = 0;

static void LinkLive(SimpleHTTPClient* c) {
  c->prevLive = NULL;
  c->nextLive = s_Live;
  if (s_Live != NULL) s_Live->prevLive = c;
  s_Live = c;
  s_LiveCount++;
}

static void UnlinkLive(SimpleHTTPClient* c) {
  if (c->prevLive != NULL) c->prevLive->nextLive = c->nextLive;
  else if (s_Live == c) s_Live = c->nextLive;
  else return;  // never linked
  if (c->nextLive != NULL) c->nextLive->prevLive = c->prevLive;
  c->prevLive = c->nextLive = NULL;
  s_LiveCount--;
}

int SimpleHTTPClient_LiveCount(void) { return s_LiveCount; }

SimpleHTTPClient* SimpleHTTPClient_Initiate(int32_t direction, const SimpleHTTPClient_Config* config) {
  if (config == NULL) return NULL;
  SimpleHTTPClient* c = (SimpleHTTPClient*)WAllocator_Calloc(sizeof(SimpleHTTPClient));
  if (c == NULL) {
    NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Failed to allocate memory for client");
    return NULL;
  }
  c->direction = direction;
  c->maxBody = CutLimit(config->maxBody, 0);

  char url[SIMPLEHTTPCLIENT_URL_SIZE];
  size_t n = strnlen(config->url, SIMPLEHTTPCLIENT_URL_SIZE - 1);
  memcpy(url, config->url, n);
  url[n] = 0;
  int r = yuarel_init(&c->url, url);
  if (r != 0) {
    char shown[SIMPLEHTTPCLIENT_URL_SIZE];
    NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Failed to initialize URL (%i): \"%s\"", r,
         ShownURL(url, shown, sizeof shown));
    yuarel_dispose(&c->url);
    WAllocator_Free(c);
    return NULL;
  }

  // Last activity is stamped at the first turn with the worker's own time, so
  // the deadline is set and checked on one clock (a test or a stepped worker
  // clock need not agree with the system's monotonic clock).
  c->timeout = SIMPLEHTTPCLIENT_DEFAULT_TIMEOUT;

  r = CreateTransport(c);
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Failed to initialize transport(%i): %s, port: %u", r, c->url.host,
         (unsigned)c->url.port);
    yuarel_dispose(&c->url);
    WAllocator_Free(c);
    return NULL;
  }

  char shown[SIMPLEHTTPCLIENT_URL_SIZE];
  if (Buffer_Allocate(&c->request, 32, 1) != 0 || Buffer_Allocate(&c->response, 32, 1) != 0 ||
      (c->task = StateMachineWorker_CreateTask(c, SimpleHTTPClient_Work, "SimpleHTTPClient",
                                               ShownURL(url, shown, sizeof shown))) == NULL) {
    NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Failed to allocate memory for client");
    Buffer_Free(&c->request);
    Buffer_Free(&c->response);
    DisposeTransport(c);
    yuarel_dispose(&c->url);
    WAllocator_Free(c);
    return NULL;
  }
  c->state = SimpleHTTPClient_State_Created;
  LinkLive(c);
  return c;
}

// A download that ends without a whole body leaves nothing at its target (the
// target was already emptied when it was opened).
static void DropPartialDownload(SimpleHTTPClient* c) {
  if (c->file != NULL && c->direction == 0) {
    File_Close(c->file);
    c->file = NULL;
  }
  if (!c->downloadOpen) return;
  c->downloadOpen = 0;
  if (c->filePath != NULL) File_Remove(c->filePath);
}

static void ForgetResponse(SimpleHTTPClient* c) {
  memset(c->responseHeaders, 0, sizeof c->responseHeaders);
  if (c->headerText != NULL) WAllocator_Free(c->headerText);
  c->headerText = NULL;
  c->statusLine = NULL;
  c->reasonPhrase = NULL;
}

void SimpleHTTPClient_Dispose(SimpleHTTPClient* c) {
  if (c == NULL) return;
  UnlinkLive(c);
  if (c->task != NULL) {
    c->task->context = NULL;
    c->task->user = NULL;
    StateMachineWorker_DeleteTask(c->task);
  }
  c->task = NULL;
  DropPartialDownload(c);
  if (c->file != NULL) File_Close(c->file);
  c->file = NULL;
  if (c->filePath != NULL) WAllocator_Free(c->filePath);
  FreeSecret(&c->username);
  FreeSecret(&c->password);
  ForgetResponse(c);
  // The request text may hold an Authorization value.
  if (c->request.data != NULL) memset(c->request.data, 0, c->request.capacity);
  Buffer_Free(&c->request);
  Buffer_Free(&c->response);
  if (c->chunkInputReady) Buffer_Free(&c->chunkInput);
  if (c->transferBuffer != NULL) WAllocator_Free(c->transferBuffer);
  DisposeTransport(c);
  yuarel_dispose(&c->url);
  WAllocator_Free(c);
}

void SimpleHTTPClient_Abort(SimpleHTTPClient* c) {
  if (c == NULL) return;
  c->aborted = 1;
  c->callback = NULL;
  c->receiveCallback = NULL;
  c->sendCallback = NULL;
  c->state = SimpleHTTPClient_State_Dispose;
  // Inside its own turn the caller's stack still holds it: freed when the turn ends.
  if (!c->inTurn) SimpleHTTPClient_Dispose(c);
}

int SimpleHTTPClient_AbortUser(void* user) {
  if (user == NULL) return 0;
  int n = 0;
  for (SimpleHTTPClient* c = s_Live; c != NULL;) {
    SimpleHTTPClient* next = c->nextLive;
    if (c->user == user && !c->aborted) {
      SimpleHTTPClient_Abort(c);
      n++;
    }
    c = next;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Accessors

int SimpleHTTPClient_HTTPStatusValidateCode(int32_t code) {
  for (int i = 0; i < SIMPLEHTTPCLIENT_STATUS_CODES; i++)
    if (SimpleHTTPClient_HTTPStatusCodes[i] == code) return 1;
  return 0;
}

const char* SimpleHTTPClient_CodeString(int32_t code) {
  for (int i = 0; i < SIMPLEHTTPCLIENT_ERROR_STRINGS; i++)
    if (g_SimpleHTTPClient_ErrorStrings[i].code == code) return g_SimpleHTTPClient_ErrorStrings[i].text;
  return "Unknown error";
}

int SimpleHTTPClient_GetCode(const SimpleHTTPClient* c) { return c != NULL ? c->httpStatus : 0; }

const char* SimpleHTTPClient_GetErrorString(const SimpleHTTPClient* c) {
  return c != NULL ? SimpleHTTPClient_CodeString(c->resultCode) : "Unknown error";
}

const char* SimpleHTTPClient_GetHeader(const SimpleHTTPClient* c, const char* name) {
  if (c == NULL || name == NULL) return NULL;
  char lower[64];
  size_t i = 0;
  for (; i < sizeof lower - 1 && name[i] != 0; i++)
    lower[i] = (name[i] >= 'A' && name[i] <= 'Z') ? (char)(name[i] - 'A' + 'a') : name[i];
  lower[i] = 0;
  for (int h = 0; h < SIMPLEHTTPCLIENT_MAX_HEADERS; h++) {
    const SimpleHTTPClient_Header* p = &c->responseHeaders[h];
    if (p->name != NULL && strncmp(p->name, lower, 63) == 0) return p->value;
  }
  return NULL;
}

// ---------------------------------------------------------------------------
// States

// A server may answer (typically with an error status) and close or reset the
// connection before it has taken the whole request; the write then fails while
// its answer already waits on our side. That answer is read and reported; only
// when none arrived does the request end with the write failure.
static void SendFailed(SimpleHTTPClient* c, int32_t code) {
  c->sendFailure = code;
  Buffer_Reset(&c->request);
  c->state = SimpleHTTPClient_State_ReadHeader;
}

static void Send(SimpleHTTPClient* c, uint64_t now) {
  while (c->request.unread > 0) {
    int n = c->transport.write(c->transport.context, c->request.readPtr, (int)c->request.unread);
    if (n == 0) return;
    if (n < 0) {
      SendFailed(c, c->transferred > 0 ? SimpleHTTPClient_Error_WriteFailed : SimpleHTTPClient_Error_ConnectionFailed);
      return;
    }
    Buffer_ForwardRead(&c->request, (uint32_t)n);
    c->transferred += n;
    c->lastActivity = now;
    if (c->headerLength == 0 && c->callback != NULL && c->contentLength != 0) {
      Event(c, SimpleHTTPClient_Event_Progress);
      if (c->aborted) return;
    }
  }
  Buffer_Reset(&c->request);
  if (c->headerLength > 0) {
    c->transferred = 0;
    c->headerLength = 0;
  }

  if (c->sendCallback != NULL) {
    if (EnsureTransferBuffer(c) != 0) {
      Fail(c, SimpleHTTPClient_Error_OutOfMemory);
      return;
    }
    while (c->sendPieceOffset < c->sendPieceLength) {
      int n = c->transport.write(c->transport.context, c->transferBuffer + c->sendPieceOffset,
                                 (int)(c->sendPieceLength - c->sendPieceOffset));
      if (n == 0) return;
      if (n < 0) {
        SendFailed(c, SimpleHTTPClient_Error_WriteFailed);
        return;
      }
      c->sendPieceOffset += (uint32_t)n;
      c->transferred += n;
      c->lastActivity = now;
      if (c->callback != NULL && c->contentLength != 0) {
        Event(c, SimpleHTTPClient_Event_Progress);
        if (c->aborted) return;
      }
    }
    uint32_t total = c->contentLength > 0 ? (uint32_t)c->contentLength : 0;
    if (c->produced < total) {
      uint32_t ask = total - c->produced;
      if (ask > c->transferBufferSize) ask = c->transferBufferSize;
      int32_t r = c->sendCallback(c->user, c, c->transferBuffer, ask);
      if (c->aborted) return;
      if (r < 0) {
        Fail(c, SimpleHTTPClient_Error_Aborted);
        return;
      }
      if (r == 0) return;
      if ((uint32_t)r > ask) r = (int32_t)ask;
      c->sendPieceLength = (uint32_t)r;
      c->sendPieceOffset = 0;
      c->produced += (uint32_t)r;
      c->lastActivity = now;
      return;
    }
    c->state = SimpleHTTPClient_State_ReadHeader;
    return;
  }

  if (c->direction == 1 && c->file != NULL) {
    if (EnsureTransferBuffer(c) != 0) {
      Fail(c, SimpleHTTPClient_Error_OutOfMemory);
      return;
    }
    // The header named the file's size when it was opened: bytes appended
    // since are not sent (the server would read them as a request of their
    // own), and a file cut short ends the request rather than leave the
    // server waiting for the rest.
    uint32_t total = c->contentLength > 0 ? (uint32_t)c->contentLength : 0;
    uint32_t ask = total - c->produced;
    if (ask > c->transferBufferSize) ask = c->transferBufferSize;
    size_t n = ask > 0 ? fread(c->transferBuffer, 1, ask, c->file) : 0;
    if (n > 0) {
      c->produced += (uint32_t)n;
      if (Buffer_AddBuffer(&c->request, c->transferBuffer, (uint32_t)n) != 0)
        Fail(c, SimpleHTTPClient_Error_OutOfMemory);
      return;
    }
    if (ferror(c->file) || c->produced < total) {
      if (!ferror(c->file))
        NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Upload file changed while it was sent: %s", c->filePath);
      Fail(c, SimpleHTTPClient_Error_WriteFailed);
      return;
    }
    File_Close(c->file);
    c->file = NULL;
  }
  c->state = SimpleHTTPClient_State_ReadHeader;
}

static int32_t HeaderEnd(const Buffer* b, uint32_t from) {
  for (uint32_t i = from; i + 4 <= b->length; i++)
    if (memcmp(b->data + i, "\r\n\r\n", 4) == 0) return (int32_t)(i + 4);
  return -1;
}

static void ReadHeader(SimpleHTTPClient* c, uint64_t now) {
  uint8_t piece[64];
  int n = c->transport.read(c->transport.context, piece, sizeof piece);
  if (c->sendFailure != 0 && n <= 0) {
    // The connection is gone: what it had delivered has been read, and no answer is complete.
    Fail(c, c->sendFailure);
    return;
  }
  if (n < 0) {
    Fail(c, SimpleHTTPClient_Error_ReadFailed);
    return;
  }
  if (n == 0) return;
  uint32_t before = c->response.length;
  if (Buffer_AddBuffer(&c->response, piece, (uint32_t)n) != 0) {
    Fail(c, SimpleHTTPClient_Error_OutOfMemory);
    return;
  }
  c->lastActivity = now;
  if (HeaderEnd(&c->response, before >= 3 ? before - 3 : 0) >= 0) {
    c->state = SimpleHTTPClient_State_ParseHeader;
  } else if (c->response.length + c->interimBytes > SIMPLEHTTPCLIENT_MAX_HEADER_BYTES) {
    NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Response header longer than %i bytes", SIMPLEHTTPCLIENT_MAX_HEADER_BYTES);
    Fail(c, SimpleHTTPClient_Error_InvalidHeader);
  }
}

// Plain decimal, optionally followed by blanks; -1 for anything else or a value beyond 2^31 - 1.
static int32_t ParseContentLength(const char* text) {
  int64_t v = 0;
  const char* p = text;
  if (*p < '0' || *p > '9') return -1;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    if (v > 0x7FFFFFFF) return -1;
  }
  while (*p == ' ' || *p == '\t') p++;
  return *p == 0 ? (int32_t)v : -1;
}

static void ParseHeader(SimpleHTTPClient* c) {
  int32_t end = HeaderEnd(&c->response, 0);
  if (end < 0) {
    Fail(c, SimpleHTTPClient_Error_InvalidHeader);
    return;
  }
  ForgetResponse(c);
  c->headerText = (char*)WAllocator_Alloc((size_t)end + 1);
  if (c->headerText == NULL) {
    Fail(c, SimpleHTTPClient_Error_OutOfMemory);
    return;
  }
  memcpy(c->headerText, c->response.data, (size_t)end);
  c->headerText[end] = 0;
  // The header text stops at its first NUL, if the server sent one.
  char* text = c->headerText;

  char* eol = strstr(text, "\r\n");
  char* sp1 = strchr(text, ' ');
  if (eol == NULL || sp1 == NULL || sp1 > eol) {
    NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Malformed status line");
    Fail(c, SimpleHTTPClient_Error_InvalidHeader);
    return;
  }
  int32_t status = 0;
  const char* d = sp1 + 1;
  for (int i = 0; i < 9 && *d >= '0' && *d <= '9'; i++, d++) status = status * 10 + (*d - '0');
  char* sp2 = strchr(sp1 + 1, ' ');
  if (sp2 == NULL || sp2 > eol) {
    NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Malformed status line");
    Fail(c, SimpleHTTPClient_Error_InvalidHeader);
    return;
  }
  *sp1 = 0;
  *eol = 0;
  c->statusLine = text;
  c->reasonPhrase = sp2 + 1;
  c->resultCode = status;
  if (!SimpleHTTPClient_HTTPStatusValidateCode(status)) {
    Fail(c, SimpleHTTPClient_Error_InvalidCode);
    return;
  }
  // An interim answer (100 Continue, 103 Early Hints) comes before the final
  // one and says nothing of its body: it is passed over and the next answer
  // read. 101 would switch protocols, which no request asks for: it stays final.
  if (status >= 100 && status <= 199 && status != 101) {
    uint32_t rest = c->response.length - (uint32_t)end;
    c->interimBytes += (uint32_t)end;
    memmove(c->response.data, c->response.data + end, rest);
    Buffer_Reset(&c->response);
    Buffer_ForwardWrite(&c->response, rest);
    ForgetResponse(c);
    c->resultCode = 0;
    if (c->interimBytes + rest > SIMPLEHTTPCLIENT_MAX_HEADER_BYTES) {
      NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Response header longer than %i bytes", SIMPLEHTTPCLIENT_MAX_HEADER_BYTES);
      Fail(c, SimpleHTTPClient_Error_InvalidHeader);
      return;
    }
    c->state = HeaderEnd(&c->response, 0) >= 0 ? SimpleHTTPClient_State_ParseHeader : SimpleHTTPClient_State_ReadHeader;
    return;
  }
  c->httpStatus = status;

  int count = 0;
  int haveLength = 0;
  char* p = eol + 2;
  while (*p != 0 && !(p[0] == '\r' && p[1] == '\n')) {
    char* lineEnd = strstr(p, "\r\n");
    if (lineEnd == NULL) break;
    char* colon = (char*)memchr(p, ':', (size_t)(lineEnd - p));
    if (colon == NULL || colon == p) break;
    *colon = 0;
    *lineEnd = 0;
    char* value = colon + 1;
    while (*value == ' ') value++;
    for (char* q = p; *q != 0; q++)
      if (*q >= 'A' && *q <= 'Z') *q = (char)(*q - 'A' + 'a');
    if (count < SIMPLEHTTPCLIENT_MAX_HEADERS) {
      c->responseHeaders[count].name = p;
      c->responseHeaders[count].value = value;
      count++;
    }
    // Only the first lines are kept, but what frames the body counts on
    // every line: a length or coding passed over would misplace its end.
    if (strcmp(p, "content-length") == 0) {
      int32_t length = ParseContentLength(value);
      // Two lengths that differ leave the body's end unknown.
      if (length < 0 || (haveLength && length != c->contentLength)) {
        NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Invalid content-length");
        Fail(c, SimpleHTTPClient_Error_InvalidHeader);
        return;
      }
      c->contentLength = length;
      haveLength = 1;
    } else if (strcmp(p, "transfer-encoding") == 0 && strcmp(value, "chunked") == 0) {
      c->chunked = 1;
    }
    p = lineEnd + 2;
  }

  Buffer_SetReadAddress(&c->response, (uint32_t)end);
  c->transferred = 0;
  // Without a length or chunks the body runs until the server closes the
  // connection; answers that never carry a body (1xx, 204, 304) end here.
  // A length or coding such an answer names is not a body of its own.
  int bodiless = c->httpStatus < 200 || c->httpStatus == 204 || c->httpStatus == 304;
  if (bodiless) {
    c->contentLength = 0;
    c->chunked = 0;
  }
  c->untilClose = !c->chunked && !haveLength && !bodiless;
  // What came with the header past a declared length is not part of the body.
  if (!c->chunked && !c->untilClose && c->response.unread > (uint32_t)c->contentLength)
    Buffer_ReverseWrite(&c->response, c->response.unread - (uint32_t)c->contentLength);
  // The body limit: the request's own, else the default for where the body
  // goes (a 2xx download or receive callback, or memory). A declared length
  // above it fails before any body byte is taken (and before a download
  // target is replaced).
  int streamed = IsSuccess(c->httpStatus) &&
                 ((c->filePath != NULL && c->direction == 0) || c->receiveCallback != NULL);
  c->bodyLimit = c->maxBody != 0 ? c->maxBody : (streamed ? s_MaxDownloadBody : s_MaxMemoryBody);
  if (!c->chunked && (uint32_t)c->contentLength > c->bodyLimit) {
    NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Body of %i bytes is over the limit of %u bytes", c->contentLength,
         (unsigned)c->bodyLimit);
    Fail(c, SimpleHTTPClient_Error_BodyTooLarge);
    return;
  }
  if (c->untilClose && c->response.unread > c->bodyLimit) {
    NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Body goes over the limit of %u bytes", (unsigned)c->bodyLimit);
    Fail(c, SimpleHTTPClient_Error_BodyTooLarge);
    return;
  }

  // Only a successful answer replaces the download target; an error page stays in memory.
  if (c->filePath != NULL && c->direction == 0 && IsSuccess(c->httpStatus))
    c->state = SimpleHTTPClient_State_OpenFile;
  else
    c->state = c->chunked ? SimpleHTTPClient_State_Chunked : SimpleHTTPClient_State_Body;
}

static void FinishBody(SimpleHTTPClient* c) {
  // The body is whole: whatever else the server sends is dropped with the
  // connection, which no later request uses.
  if (c->transport.disconnect != NULL) c->transport.disconnect(c->transport.context);
  if (c->file != NULL) {
    // Buffered bytes that cannot be written leave the file short of its body.
    if (fflush(c->file) != 0 || ferror(c->file)) {
      Fail(c, SimpleHTTPClient_Error_FailedOnSave);
      return;
    }
    File_Close(c->file);
    c->file = NULL;
    c->downloadOpen = 0;
  } else if (Buffer_AddUInt8(&c->response, 0) != 0) {
    Fail(c, SimpleHTTPClient_Error_OutOfMemory);
    return;
  }
  if (IsSuccess(c->httpStatus)) {
    c->state = SimpleHTTPClient_State_Verify;
  } else if (c->httpStatus == 401 && c->authMode != 0 && c->username != NULL && !c->retried) {
    c->state = SimpleHTTPClient_State_AuthRetry;
  } else {
    Fail(c, c->httpStatus);
  }
}

// Stores body bytes: to the download file or the response buffer. 0 or the failure code.
static int32_t Store(SimpleHTTPClient* c, const uint8_t* data, uint32_t n) {
  if (c->file != NULL) {
    if (fwrite(data, 1, n, c->file) != n) return SimpleHTTPClient_Error_FailedOnSave;
    return 0;
  }
  return Buffer_AddBuffer(&c->response, data, n) == 0 ? 0 : SimpleHTTPClient_Error_OutOfMemory;
}

// Room the body has left: up to its declared length, or for a body that ends
// with the connection, up to its limit (one byte more, so that passing it shows).
static uint32_t BodyRoom(const SimpleHTTPClient* c, uint32_t piece) {
  uint32_t room;
  if (c->untilClose)
    room = c->bodyLimit - (uint32_t)c->transferred + 1;
  else
    room = c->contentLength > c->transferred ? (uint32_t)(c->contentLength - c->transferred) : 0;
  return room < piece ? room : piece;
}

// A body that ends with the connection is whole only at an orderly close, and
// only while it stays within its limit.
static int UntilCloseOver(SimpleHTTPClient* c) {
  if ((uint32_t)c->transferred <= c->bodyLimit) return 0;
  NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Body goes over the limit of %u bytes", (unsigned)c->bodyLimit);
  Fail(c, SimpleHTTPClient_Error_BodyTooLarge);
  return 1;
}

static int BodyComplete(const SimpleHTTPClient* c) { return !c->untilClose && c->contentLength - c->transferred <= 0; }

static void IdentityBody(SimpleHTTPClient* c, uint64_t now) {
  if (EnsureTransferBuffer(c) != 0) {
    Fail(c, SimpleHTTPClient_Error_OutOfMemory);
    return;
  }
  uint32_t piece = c->transferBufferSize;
  if (c->receiveCallback != NULL && IsSuccess(c->httpStatus)) {
    if (c->response.unread > 0) {
      uint32_t n = c->response.unread < piece ? c->response.unread : piece;
      int32_t r = c->receiveCallback(c->user, c, c->response.readPtr, n);
      if (c->aborted) return;
      if (r < 0) {
        Fail(c, SimpleHTTPClient_Error_Aborted);
        return;
      }
      Buffer_ForwardRead(&c->response, n);
      c->transferred += (int32_t)n;
      c->lastActivity = now;
      if (c->response.unread > 0) return;
    } else if (c->untilClose || c->transferred < c->contentLength) {
      uint32_t want = BodyRoom(c, piece);
      uint32_t got = 0;
      int closed = 0;
      // A failure after some bytes is reported once they are handed over: a
      // reset is told only once, and the next read would see a plain end.
      int failed = 0;
      while (got < want) {
        int r = c->transport.read(c->transport.context, c->transferBuffer + got, (int)(want - got));
        if (r == SIMPLEHTTPCLIENT_READ_CLOSED && c->untilClose) {
          closed = 1;
          break;
        }
        if (r < 0) {
          if (got == 0) {
            Fail(c, SimpleHTTPClient_Error_ReadFailed);
            return;
          }
          failed = 1;
          break;
        }
        if (r == 0) break;
        got += (uint32_t)r;
      }
      if (c->untilClose && (uint64_t)(uint32_t)c->transferred + got > c->bodyLimit) {
        c->transferred += (int32_t)got;
        UntilCloseOver(c);
        return;
      }
      if (got > 0) {
        int32_t r = c->receiveCallback(c->user, c, c->transferBuffer, got);
        if (c->aborted) return;
        if (r < 0) {
          Fail(c, SimpleHTTPClient_Error_Aborted);
          return;
        }
        c->transferred += (int32_t)got;
        c->lastActivity = now;
      }
      if (failed) {
        Fail(c, SimpleHTTPClient_Error_ReadFailed);
        return;
      }
      if (closed) {
        FinishBody(c);
        return;
      }
    }
    if (BodyComplete(c)) FinishBody(c);
    return;
  }

  if (c->file != NULL) {
    if (c->response.unread > 0) {
      uint32_t n = c->response.unread < piece ? c->response.unread : piece;
      if (Store(c, c->response.readPtr, n) != 0) {
        Fail(c, SimpleHTTPClient_Error_FailedOnSave);
        return;
      }
      Buffer_ForwardRead(&c->response, n);
      c->transferred += (int32_t)n;
      c->lastActivity = now;
      if (c->response.unread > 0) return;
    }
  } else {
    c->transferred = (int32_t)c->response.unread;
  }
  if (c->untilClose || c->contentLength > c->transferred) {
    // Never more than the body still lacks: bytes past a declared length are
    // not part of it and stay unread until the connection is dropped.
    uint32_t want = BodyRoom(c, piece);
    int r = c->transport.read(c->transport.context, c->transferBuffer, (int)want);
    if (r == SIMPLEHTTPCLIENT_READ_CLOSED && c->untilClose) {
      FinishBody(c);
      return;
    }
    if (r < 0) {
      Fail(c, SimpleHTTPClient_Error_ReadFailed);
      return;
    }
    if (r == 0) return;
    if (c->untilClose && (uint64_t)(uint32_t)c->transferred + (uint32_t)r > c->bodyLimit) {
      c->transferred += r;
      UntilCloseOver(c);
      return;
    }
    int32_t code = Store(c, c->transferBuffer, (uint32_t)r);
    if (code != 0) {
      Fail(c, code);
      return;
    }
    c->transferred += r;
    c->lastActivity = now;
    if (c->callback != NULL && c->contentLength != 0) {
      Event(c, SimpleHTTPClient_Event_Progress);
      if (c->aborted) return;
    }
  }
  if (BodyComplete(c)) FinishBody(c);
}

// Parses a chunk-size line (extensions cut off). 0, or -1 when it is not a
// hexadecimal number that fits 32 bits.
static int ParseChunkSize(const uint8_t* line, uint32_t length, uint32_t* size) {
  if (length > 19) length = 19;
  uint64_t v = 0;
  uint32_t i = 0;
  for (; i < length && line[i] != ';'; i++) {
    uint8_t ch = line[i];
    int x;
    if (ch >= '0' && ch <= '9') x = ch - '0';
    else if (ch >= 'a' && ch <= 'f') x = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') x = ch - 'A' + 10;
    else break;
    v = v * 16 + (uint64_t)x;
    if (v > 0xFFFFFFFFull) return -1;
  }
  if (i == 0) return -1;
  // Only blanks may stand between the number and an extension or the line end.
  for (; i < length && line[i] != ';'; i++)
    if (line[i] != ' ' && line[i] != '\t') return -1;
  *size = (uint32_t)v;
  return 0;
}

static void ChunkedBody(SimpleHTTPClient* c, uint64_t now) {
  if (EnsureTransferBuffer(c) != 0) {
    Fail(c, SimpleHTTPClient_Error_OutOfMemory);
    return;
  }
  Buffer* in = &c->chunkInput;
  if (!c->chunkInputReady) {
    if (Buffer_Allocate(in, 256, 1) != 0) {
      Fail(c, SimpleHTTPClient_Error_OutOfMemory);
      return;
    }
    c->chunkInputReady = 1;
    uint32_t early = c->response.unread;
    if (early > 0 && Buffer_AddBuffer(in, c->response.readPtr, early) != 0) {
      Fail(c, SimpleHTTPClient_Error_OutOfMemory);
      return;
    }
    Buffer_ReverseWrite(&c->response, early);
    c->chunkStep = 0;
  }

  int r = c->transport.read(c->transport.context, c->transferBuffer, (int)c->transferBufferSize);
  if (r > 0) {
    if (Buffer_AddBuffer(in, c->transferBuffer, (uint32_t)r) != 0) {
      Fail(c, SimpleHTTPClient_Error_OutOfMemory);
      return;
    }
    c->lastActivity = now;
  }
  // A failed read still lets what already arrived be decoded (a peer may close
  // right after the last chunk).
  int readFailed = r < 0;

  for (;;) {
    if (c->chunkStep == 0) {
      uint8_t* line = in->readPtr;
      uint8_t* crlf = NULL;
      for (uint32_t i = 0; i + 1 < in->unread; i++)
        if (line[i] == '\r' && line[i + 1] == '\n') {
          crlf = line + i;
          break;
        }
      if (crlf == NULL) {
        if (in->unread > SIMPLEHTTPCLIENT_MAX_CHUNK_LINE) {
          NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Chunk size line too long");
          Fail(c, SimpleHTTPClient_Error_InvalidHeader);
          return;
        }
        break;
      }
      uint32_t size = 0;
      if (ParseChunkSize(line, (uint32_t)(crlf - line), &size) != 0) {
        NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Invalid chunk size");
        Fail(c, SimpleHTTPClient_Error_InvalidHeader);
        return;
      }
      Buffer_ForwardRead(in, (uint32_t)(crlf - line) + 2);
      if (size == 0) {
        FinishBody(c);
        return;
      }
      // A chunk that would carry the body past its limit ends it before its bytes are taken.
      if ((uint64_t)(uint32_t)c->transferred + size > c->bodyLimit) {
        NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Chunked body goes over the limit of %u bytes", (unsigned)c->bodyLimit);
        Fail(c, SimpleHTTPClient_Error_BodyTooLarge);
        return;
      }
      c->chunkSize = size;
      c->chunkDone = 0;
      c->chunkStep = 1;
    } else if (c->chunkStep == 1) {
      uint32_t n = c->chunkSize - c->chunkDone;
      if (n > in->unread) n = in->unread;
      if (n == 0) break;
      if (c->receiveCallback != NULL && IsSuccess(c->httpStatus)) {
        uint32_t handed = 0;
        while (handed < n) {
          uint32_t part = n - handed;
          if (c->pieceSize != 0 && part > c->pieceSize) part = c->pieceSize;
          int32_t rc = c->receiveCallback(c->user, c, in->readPtr + handed, part);
          if (c->aborted) return;
          if (rc < 0) {
            Fail(c, SimpleHTTPClient_Error_Aborted);
            return;
          }
          handed += part;
        }
      } else {
        int32_t code = Store(c, in->readPtr, n);
        if (code != 0) {
          Fail(c, code);
          return;
        }
      }
      Buffer_ForwardRead(in, n);
      c->transferred += (int32_t)n;
      c->chunkDone += n;
      if (c->chunkDone >= c->chunkSize) c->chunkStep = 2;
    } else {
      if (in->unread < 2) break;
      Buffer_ForwardRead(in, 2);
      c->chunkStep = 0;
    }
  }
  if (in->unread == 0) {
    Buffer_Reset(in);
  } else if (in->readPtr != in->data) {
    // Keep the undecoded rest at the front so the input does not grow with the body.
    uint32_t rest = in->unread;
    memmove(in->data, in->readPtr, rest);
    Buffer_Reset(in);
    Buffer_ForwardWrite(in, rest);
  }
  if (readFailed) Fail(c, SimpleHTTPClient_Error_ReadFailed);
}

static void Verify(SimpleHTTPClient* c) {
  static const uint8_t zero[16] = {0};
  if (IsSuccess(c->httpStatus) && c->direction == 0 && c->filePath != NULL && memcmp(c->md5, zero, 16) != 0) {
    if (MD5_ValidateFile(c->filePath, c->md5) != 1) {
      NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Failed to validate file integrity for %s", c->filePath);
      Fail(c, SimpleHTTPClient_Error_FailedOnSave);
      return;
    }
  }
  c->state = SimpleHTTPClient_State_Done;
}

static void AuthRetry(SimpleHTTPClient* c, uint64_t now) {
  char uri[URI_SIZE];
  snprintf(uri, sizeof uri, "/%s%s%s", c->url.path != NULL ? c->url.path : "", c->url.query != NULL ? "?" : "",
           c->url.query != NULL ? c->url.query : "");
  const char* challenge = SimpleHTTPClient_GetHeader(c, "www-authenticate");
  int askDigest = challenge != NULL && (strstr(challenge, "Digest") != NULL || strstr(challenge, "digest") != NULL);
  char value[AUTH_VALUE_SIZE];
  int r;
  if ((c->authMode == SimpleHTTPAuth_Digest && challenge != NULL) ||
      (c->authMode == SimpleHTTPAuth_DigestOrBasic && askDigest))
    r = SimpleHTTPAuth_BuildDigest(c->username, c->password, "GET", uri, challenge, 1, value, sizeof value);
  else
    r = SimpleHTTPAuth_BuildBasic(c->username, c->password, value, sizeof value);
  if (r == 0 && !HeaderValueSafe(value)) r = -4;
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Failed to build auth header (%i)", r);
    Fail(c, SimpleHTTPClient_Error_InvalidHeader);
    return;
  }

  DisposeTransport(c);
  if (CreateTransport(c) != 0) {
    memset(value, 0, sizeof value);
    Fail(c, SimpleHTTPClient_Error_ConnectionFailed);
    return;
  }
  if (c->request.data != NULL) memset(c->request.data, 0, c->request.capacity);
  Buffer_Reset(&c->request);
  Buffer_Reset(&c->response);
  if (c->chunkInputReady) Buffer_Free(&c->chunkInput);
  c->chunkInputReady = 0;
  c->chunkStep = 0;
  c->chunkSize = 0;
  c->chunkDone = 0;
  ForgetResponse(c);
  c->contentLength = 0;
  c->transferred = 0;
  c->headerLength = 0;
  c->chunked = 0;
  c->sendFailure = 0;
  c->interimBytes = 0;
  c->retried = 1;
  int w = Buffer_Addsprintf(&c->request, "GET %s HTTP/1.1\r\nHost: %s\r\nAuthorization: %s\r\n\r\n", uri,
                            c->url.host, value);
  memset(value, 0, sizeof value);
  if (w < 0) {
    Fail(c, SimpleHTTPClient_Error_OutOfMemory);
    return;
  }
  c->lastActivity = now;
  c->state = SimpleHTTPClient_State_RequestReady;
}

static void Step(SimpleHTTPClient* c, uint64_t now);

void SimpleHTTPClient_Work(StateMachineTask* task, uint64_t now) {
  SimpleHTTPClient* c = task != NULL ? (SimpleHTTPClient*)task->context : NULL;
  if (c == NULL) return;
  if (c->aborted || c->state == SimpleHTTPClient_State_Dispose) {
    SimpleHTTPClient_Dispose(c);
    return;
  }
  c->inTurn = 1;
  Step(c, now);
  c->inTurn = 0;
  if (c->aborted) SimpleHTTPClient_Dispose(c);
}

static void Step(SimpleHTTPClient* c, uint64_t now) {
  if (!c->activityStamped) {
    c->activityStamped = 1;
    c->lastActivity = now;
  }
  if (c->state != SimpleHTTPClient_State_Error && c->state != SimpleHTTPClient_State_Dispose &&
      now >= c->lastActivity + c->timeout)
    Fail(c, SimpleHTTPClient_Error_Timeout);

  switch (c->state) {
    case SimpleHTTPClient_State_Created:
      c->state = SimpleHTTPClient_State_RequestReady;
      break;
    case SimpleHTTPClient_State_RequestReady:
      c->headerLength = (int32_t)c->request.unread;
      c->state = SimpleHTTPClient_State_Connecting;
      break;
    case SimpleHTTPClient_State_Connecting: {
      int r = c->transport.connect(c->transport.context);
      if (r == TRANSPORT_CONNECT_READY)
        c->state = SimpleHTTPClient_State_Connected;
      else if (r == TRANSPORT_CONNECT_FAILED)
        Fail(c, SimpleHTTPClient_Error_ConnectionFailed);
      break;
    }
    case SimpleHTTPClient_State_Connected:
      c->state = SimpleHTTPClient_State_Sending;
      break;
    case SimpleHTTPClient_State_Sending:
      Send(c, now);
      break;
    case SimpleHTTPClient_State_ReadHeader:
      ReadHeader(c, now);
      break;
    case SimpleHTTPClient_State_ParseHeader:
      ParseHeader(c);
      break;
    case SimpleHTTPClient_State_OpenFile: {
      // A link in the target's place is not written through (it may lead outside
      // the storage root), and a fifo is not waited on: only a regular file is written.
      WStackRun_GuardFilesystem("File_Open", c->filePath);
      int fd = open(Folder_GetFullPath(c->filePath), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    0666);
      struct stat st;
      c->file = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0
                    ? fdopen(fd, "wb")
                    : NULL;
      int r = c->file != NULL ? 0 : -1;
      if (r != 0) {
        if (fd >= 0) close(fd);
        c->file = NULL;
        NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Failed to open file (%i): %s", r, c->filePath);
        Fail(c, SimpleHTTPClient_Error_FailedOnSave);
        break;
      }
      c->downloadOpen = 1;
      c->state = c->chunked ? SimpleHTTPClient_State_Chunked : SimpleHTTPClient_State_Body;
      break;
    }
    case SimpleHTTPClient_State_Body:
      IdentityBody(c, now);
      break;
    case SimpleHTTPClient_State_Chunked:
      ChunkedBody(c, now);
      break;
    case SimpleHTTPClient_State_Verify:
      Verify(c);
      break;
    case SimpleHTTPClient_State_Done:
      c->state = SimpleHTTPClient_State_Dispose;
      Event(c, SimpleHTTPClient_Event_Done);
      break;
    case SimpleHTTPClient_State_Error:
      DropPartialDownload(c);
      if (!c->quiet)
        NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Error occurred: %i (%s)", c->resultCode,
             SimpleHTTPClient_CodeString(c->resultCode));
      c->state = SimpleHTTPClient_State_Dispose;
      Event(c, SimpleHTTPClient_Event_Error);
      break;
    case SimpleHTTPClient_State_Dispose:
      break;  // freed at the start of the next turn
    case SimpleHTTPClient_State_AuthRetry:
      AuthRetry(c, now);
      break;
    default:
      Fail(c, SimpleHTTPClient_Error_InvalidHeader);
      break;
  }
}

// ---------------------------------------------------------------------------
// Request functions

static int AddRequestLine(SimpleHTTPClient* c, const char* method, int withHost) {
  const char* path = c->url.path != NULL ? c->url.path : "";
  const char* q = c->url.query != NULL ? "?" : "";
  const char* query = c->url.query != NULL ? c->url.query : "";
  if (withHost)
    return Buffer_Addsprintf(&c->request, "%s /%s%s%s HTTP/1.1\r\nHost: %s\r\n", method, path, q, query,
                             c->url.host);
  return Buffer_Addsprintf(&c->request, "%s /%s%s%s HTTP/1.1\r\n", method, path, q, query);
}

static int AddHeaders(SimpleHTTPClient* c, const SimpleHTTPClient_Config* config) {
  for (int i = 0; i < SIMPLEHTTPCLIENT_MAX_HEADERS; i++) {
    const SimpleHTTPClient_Header* h = &config->headers[i];
    if (h->name == NULL) continue;
    // Pairs may have been filled without the helper.
    if (!HeaderNameSafe(h->name) || !HeaderValueSafe(h->value)) return -1;
    if (Buffer_Addsprintf(&c->request, "%s: %s\r\n", h->name, h->value != NULL ? h->value : "") < 0) return -1;
  }
  return 0;
}

static void TakeCommon(SimpleHTTPClient* c, const SimpleHTTPClient_Config* config) {
  c->user = config->user;
  c->callback = config->callback;
  if (config->timeout != 0) c->timeout = config->timeout;
  c->quiet = config->quiet;
}

static void TakeStreams(SimpleHTTPClient* c, const SimpleHTTPClient_Config* config) {
  c->receiveCallback = config->receiveCallback;
  c->sendCallback = config->sendCallback;
  c->pieceSize = config->pieceSize;
}

static void LogInitiate(const char* method, const SimpleHTTPClient_Config* config) {
  char shown[SIMPLEHTTPCLIENT_URL_SIZE];
  NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Failed to initiate %s request for URL: %s", method,
       ShownURL(config->url, shown, sizeof shown));
}

int SimpleHTTPClient_GETEx(SimpleHTTPClient_Config* config, SimpleHTTPClient** out) {
  if (config == NULL) return -1;
  SimpleHTTPClient* c = SimpleHTTPClient_Initiate(0, config);
  if (c == NULL) {
    LogInitiate("GET", config);
    SimpleHTTPClient_Config_FreeHeaders(config);
    return -1;
  }
  TakeCommon(c, config);
  TakeStreams(c, config);
  memcpy(c->md5, config->md5, sizeof c->md5);
  c->authMode = config->authMode;
  int ok = 1;
  if (c->authMode != SimpleHTTPAuth_None && config->username[0] != 0) {
    c->username = CopyText(config->username, SIMPLEHTTPCLIENT_CREDENTIAL_SIZE - 1);
    c->password = CopyText(config->password, SIMPLEHTTPCLIENT_CREDENTIAL_SIZE - 1);
    ok = c->username != NULL && c->password != NULL;
  }
  ok = ok && AddRequestLine(c, "GET", 1) >= 0 && AddHeaders(c, config) == 0;
  if (ok && c->authMode == SimpleHTTPAuth_Basic && c->username != NULL) {
    char value[AUTH_VALUE_SIZE];
    ok = SimpleHTTPAuth_BuildBasic(c->username, c->password, value, sizeof value) == 0 &&
         Buffer_Addsprintf(&c->request, "Authorization: %s\r\n", value) >= 0;
    memset(value, 0, sizeof value);
  }
  ok = ok && Buffer_AddBuffer(&c->request, "\r\n", 2) == 0;
  SimpleHTTPClient_Config_FreeHeaders(config);
  if (!ok) {
    NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Failed to create request buffer for GET request");
    SimpleHTTPClient_Dispose(c);
    return -2;
  }
  if (out != NULL) *out = c;
  return 0;
}

int SimpleHTTPClient_GET(SimpleHTTPClient_Config* config) { return SimpleHTTPClient_GETEx(config, NULL); }

int SimpleHTTPClient_STREAM(SimpleHTTPClient_Config* config, const char* method, uint32_t length,
                            SimpleHTTPClient** out) {
  if (config == NULL) return -1;
  if (method == NULL) method = "POST";
  // The method opens the request line: a blank or line break in it would split it.
  if (!HeaderNameSafe(method)) {
    NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Failed to create request buffer for STREAM request");
    SimpleHTTPClient_Config_FreeHeaders(config);
    return -2;
  }
  if (length != 0 && config->sendCallback == NULL) {
    SimpleHTTPClient_Config_FreeHeaders(config);
    return -3;
  }
  SimpleHTTPClient* c = SimpleHTTPClient_Initiate(1, config);
  if (c == NULL) {
    LogInitiate(method, config);
    SimpleHTTPClient_Config_FreeHeaders(config);
    return -1;
  }
  TakeCommon(c, config);
  TakeStreams(c, config);
  c->contentLength = (int32_t)length;
  int ok = AddRequestLine(c, method, 1) >= 0 &&
           Buffer_Addsprintf(&c->request, "Content-Length: %u\r\n", (unsigned)length) >= 0 &&
           AddHeaders(c, config) == 0 && Buffer_AddBuffer(&c->request, "\r\n", 2) == 0;
  SimpleHTTPClient_Config_FreeHeaders(config);
  if (!ok) {
    NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Failed to create request buffer for %s request", method);
    SimpleHTTPClient_Dispose(c);
    return -2;
  }
  if (out != NULL) *out = c;
  return 0;
}

int SimpleHTTPClient_DOWNLOAD(SimpleHTTPClient_Config* config) {
  if (config == NULL) return -1;
  SimpleHTTPClient_Config_FreeHeaders(config);
  SimpleHTTPClient* c = SimpleHTTPClient_Initiate(0, config);
  if (c == NULL) {
    LogInitiate("DOWNLOAD", config);
    return -1;
  }
  TakeCommon(c, config);
  memcpy(c->md5, config->md5, sizeof c->md5);
  int ok = 1;
  if (config->filePath[0] != 0) {
    c->filePath = CopyText(config->filePath, SIMPLEHTTPCLIENT_PATH_SIZE - 1);
    ok = c->filePath != NULL;
  }
  ok = ok && AddRequestLine(c, "GET", 1) >= 0 && Buffer_AddBuffer(&c->request, "\r\n", 2) == 0;
  if (!ok) {
    NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Failed to create request buffer for DOWNLOAD request");
    SimpleHTTPClient_Dispose(c);
    return -2;
  }
  return 0;
}

int SimpleHTTPClient_POST(SimpleHTTPClient_Config* config, const char* body, uint32_t length) {
  if (config == NULL) return -1;
  SimpleHTTPClient* c = SimpleHTTPClient_Initiate(1, config);
  if (c == NULL) {
    LogInitiate("POST", config);
    SimpleHTTPClient_Config_FreeHeaders(config);
    return -1;
  }
  TakeCommon(c, config);
  char number[16];
  snprintf(number, sizeof number, "%u", (unsigned)length);
  if (SimpleHTTPClient_Config_AddHeader(config, "Host", c->url.host) != 0 ||
      SimpleHTTPClient_Config_AddHeader(config, "Content-Length", number) != 0) {
    NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Failed to add header to request buffer for POST request");
    SimpleHTTPClient_Config_FreeHeaders(config);
    SimpleHTTPClient_Dispose(c);
    return -2;
  }
  int ok = AddRequestLine(c, "POST", 0) >= 0 && AddHeaders(c, config) == 0 &&
           Buffer_AddBuffer(&c->request, "\r\n", 2) == 0;
  SimpleHTTPClient_Config_FreeHeaders(config);
  if (!ok) {
    NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Failed to create request buffer for POST request");
    SimpleHTTPClient_Dispose(c);
    return -2;
  }
  if (body == NULL) body = "";
  int r = Buffer_AddBuffer(&c->request, body, (uint32_t)strlen(body));
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Failed to add body to request buffer for POST request > %i", r);
    SimpleHTTPClient_Dispose(c);
    return -3;
  }
  return 0;
}

// Common part of UPLOAD, PUT and PUTEx: the file becomes the body. A file that
// cannot be opened leaves the client in the error state with "Read failed".
static int FileBody(SimpleHTTPClient* c, const char* path, const char* method,
                    const SimpleHTTPClient_Config* headers) {
  c->filePath = CopyText(path != NULL ? path : "", SIMPLEHTTPCLIENT_PATH_SIZE - 1);
  if (c->filePath == NULL) return -1;
  // Only a regular file is sent: a link in its place may lead outside the
  // storage root, and the open of a fifo would wait for a writer.
  WStackRun_GuardFilesystem("File_Open", c->filePath);
  int fd = open(Folder_GetFullPath(c->filePath), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  int r = -1;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0 && (c->file = fdopen(fd, "rb")) != NULL)
    r = 0;
  if (r != 0) {
    if (fd >= 0) close(fd);
    c->file = NULL;
    NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Failed to open file (%i): %s", r, c->filePath);
    c->resultCode = SimpleHTTPClient_Error_ReadFailed;
    c->state = SimpleHTTPClient_State_Error;
    return 0;
  }
  uint32_t size = File_GetSize(c->file);
  c->contentLength = (int32_t)size;
  if (AddRequestLine(c, method, 1) < 0 ||
      Buffer_Addsprintf(&c->request, "Content-Length: %u\r\n", (unsigned)size) < 0)
    return -1;
  if (headers != NULL && AddHeaders(c, headers) != 0) return -1;
  return Buffer_AddBuffer(&c->request, "\r\n", 2) == 0 ? 0 : -1;
}

static int UploadFile(SimpleHTTPClient_Config* config, const char* method, const char* name, const char* path,
                      uint64_t timeout, SimpleHTTPClient_Callback callback, void* user, int initiateFailure) {
  if (config == NULL) return initiateFailure;
  SimpleHTTPClient* c = SimpleHTTPClient_Initiate(1, config);
  if (c == NULL) {
    LogInitiate(name, config);
    return initiateFailure;
  }
  c->callback = callback;
  c->user = user;
  if (timeout != 0) c->timeout = timeout;
  if (FileBody(c, path, method, NULL) != 0) {
    NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Failed to create request buffer for %s request", name);
    SimpleHTTPClient_Dispose(c);
    return -2;
  }
  return 0;
}

int SimpleHTTPClient_UPLOAD(SimpleHTTPClient_Config* config, const char* path, uint64_t timeout,
                            SimpleHTTPClient_Callback callback, void* user) {
  return UploadFile(config, "POST", "UPLOAD", path, timeout, callback, user, -1);
}

int SimpleHTTPClient_PUT(SimpleHTTPClient_Config* config, const char* path, uint64_t timeout,
                         SimpleHTTPClient_Callback callback, void* user) {
  return UploadFile(config, "PUT", "PUT", path, timeout, callback, user, -2);
}

int SimpleHTTPClient_PUTEx(SimpleHTTPClient_Config* config) {
  if (config == NULL) return -2;
  SimpleHTTPClient* c = SimpleHTTPClient_Initiate(1, config);
  if (c == NULL) {
    LogInitiate("PUT", config);
    return -2;
  }
  c->user = config->user;
  c->callback = config->callback;
  c->timeout = config->timeout;
  c->quiet = config->quiet;
  if (FileBody(c, config->filePath, "PUT", config) != 0) {
    NLOG(NLOG_ERR, TAG, "SimpleHTTPClient: Failed to create request buffer for PUT request");
    SimpleHTTPClient_Dispose(c);
    return -2;
  }
  return 0;
}
