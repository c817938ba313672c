#pragma once
// The controller's own HTTP/1.1 client. One client carries one request: the
// caller fills a SimpleHTTPClient_Config, starts the request with one of the
// request functions and returns at once; the client runs as its own worker task
// and ends with exactly one Done or Error call of the completion callback
// (unless aborted). One connection per request, no keep-alive, redirects are
// not followed, a 401 is retried once with credentials; "https" is verified
// against the system CA bundle.
#include <cstdint>
#include <cstdio>

#include "Buffer/Buffer.h"
#include "HTTP/yuarel.h"
#include "StateMachineWorker/StateMachineWorker.h"

#define SIMPLEHTTPCLIENT_URL_SIZE 1024
#define SIMPLEHTTPCLIENT_PATH_SIZE 1024
#define SIMPLEHTTPCLIENT_MAX_HEADERS 32
#define SIMPLEHTTPCLIENT_CREDENTIAL_SIZE 64
#define SIMPLEHTTPCLIENT_DEFAULT_TIMEOUT 10000
#define SIMPLEHTTPCLIENT_DEFAULT_PIECE 10240
// Longest response header (status line and fields) taken in; a longer one is refused.
#define SIMPLEHTTPCLIENT_MAX_HEADER_BYTES 16384
// Longest chunk-size line (with extensions) waited for.
#define SIMPLEHTTPCLIENT_MAX_CHUNK_LINE 1024
// Largest response body a request takes in; a longer one ends the request with
// code 14 (a Content-Length above it before any body byte is read, a chunked
// body as soon as its chunks would pass it). Each request may name its own
// limit (SimpleHTTPClient_Config.maxBody); 0 takes the program-wide default
// for where the body goes. The device has some tens of MiB of RAM and a small
// RAM-backed /tmp: bodies kept in memory (listings, service answers) are
// allowed 1 MiB, bodies written to a file or handed to a receive callback
// (program and firmware images, transferred files) 8 MiB.
#define SIMPLEHTTPCLIENT_DEFAULT_MAX_MEMORY_BODY (1024u * 1024u)
#define SIMPLEHTTPCLIENT_DEFAULT_MAX_DOWNLOAD_BODY (8u * 1024u * 1024u)
// Largest limit that can be set (the byte counts are signed 32-bit).
#define SIMPLEHTTPCLIENT_MAX_BODY_LIMIT 0x7FFFFFFFu

enum {
  SimpleHTTPClient_Event_Done = 0,
  SimpleHTTPClient_Event_Error = 1,
  SimpleHTTPClient_Event_Progress = 2,
};

enum {
  SimpleHTTPAuth_None = 0,
  SimpleHTTPAuth_Basic = 1,        // sent with the first request
  SimpleHTTPAuth_Digest = 2,       // answered after a 401
  SimpleHTTPAuth_DigestOrBasic = 3 // Digest when the challenge asks for it, else Basic
};

// Own result codes (below 100; everything else is an HTTP status).
enum {
  SimpleHTTPClient_Error_Timeout = 1,
  SimpleHTTPClient_Error_ConnectionFailed = 2,
  SimpleHTTPClient_Error_WriteFailed = 3,
  SimpleHTTPClient_Error_ReadFailed = 4,
  SimpleHTTPClient_Error_OutOfMemory = 5,
  SimpleHTTPClient_Error_InvalidCode = 6,
  SimpleHTTPClient_Error_InvalidHeader = 7,
  SimpleHTTPClient_Error_InvalidContentType = 9,
  SimpleHTTPClient_Error_InvalidJSON = 10,
  SimpleHTTPClient_Error_FailedOnSave = 11,
  SimpleHTTPClient_Error_LocalFileNotExists = 12,
  SimpleHTTPClient_Error_Aborted = 13,
  SimpleHTTPClient_Error_BodyTooLarge = 14,  // the body is longer than the request's limit
};

enum {
  SimpleHTTPClient_State_Created = 0,
  SimpleHTTPClient_State_RequestReady = 1,
  SimpleHTTPClient_State_Connecting = 2,
  SimpleHTTPClient_State_Connected = 3,
  SimpleHTTPClient_State_Sending = 4,
  SimpleHTTPClient_State_ReadHeader = 5,
  SimpleHTTPClient_State_ParseHeader = 6,
  SimpleHTTPClient_State_OpenFile = 7,
  SimpleHTTPClient_State_Body = 8,
  SimpleHTTPClient_State_Chunked = 9,
  SimpleHTTPClient_State_Verify = 10,
  SimpleHTTPClient_State_Done = 11,
  SimpleHTTPClient_State_Error = 12,
  SimpleHTTPClient_State_Dispose = 13,
  SimpleHTTPClient_State_AuthRetry = 14,
};

struct SimpleHTTPClient;

typedef void (*SimpleHTTPClient_Callback)(void* user, int event, struct SimpleHTTPClient* client);
// A 2xx body in pieces; a negative answer aborts the request (code 13).
typedef int32_t (*SimpleHTTPClient_ReceiveCallback)(void* user, struct SimpleHTTPClient* client, const uint8_t* data,
                                                    uint32_t length);
// Fills at most capacity bytes of a streamed request body: the count, 0 = ask
// again next turn, negative = abort (code 13).
typedef int32_t (*SimpleHTTPClient_SendCallback)(void* user, struct SimpleHTTPClient* client, uint8_t* buffer,
                                                 uint32_t capacity);

typedef struct SimpleHTTPClient_Header {
  char* name;   // NULL = empty pair
  char* value;
} SimpleHTTPClient_Header;

typedef struct SimpleHTTPClient_Config {
  char url[SIMPLEHTTPCLIENT_URL_SIZE];
  void* user;
  SimpleHTTPClient_Callback callback;
  uint64_t timeout;  // inactivity ms; 0 = 10000 (not for SimpleHTTPClient_PUTEx)
  char filePath[SIMPLEHTTPCLIENT_PATH_SIZE];
  uint8_t md5[16];   // expected digest of a download; all zero = no check
  SimpleHTTPClient_Header headers[SIMPLEHTTPCLIENT_MAX_HEADERS];
  int32_t authMode;  // SimpleHTTPAuth_*
  char username[SIMPLEHTTPCLIENT_CREDENTIAL_SIZE];
  char password[SIMPLEHTTPCLIENT_CREDENTIAL_SIZE];
  uint8_t quiet;     // 1 = no final error log line
  SimpleHTTPClient_ReceiveCallback receiveCallback;
  SimpleHTTPClient_SendCallback sendCallback;
  uint32_t pieceSize;  // 0 = 10240
  uint32_t maxBody;    // largest response body in bytes; 0 = the default for where it goes
} SimpleHTTPClient_Config;

// What a transport read answers once the peer has ended the connection in order
// (for TLS: with its close notification); any other negative answer is a failure.
#define SIMPLEHTTPCLIENT_READ_CLOSED (-2)

// The connection behind a client: a TCPClient or a TLSClient. read answers the
// byte count, 0 when nothing can be read now, SIMPLEHTTPCLIENT_READ_CLOSED or a
// failure (negative).
typedef struct SimpleHTTPClient_Transport {
  void* context;
  int (*connect)(void* context);
  int (*read)(void* context, void* buffer, int size);
  int (*write)(void* context, const void* data, int length);
  int (*disconnect)(void* context);
  void (*dispose)(void* context);
} SimpleHTTPClient_Transport;

typedef struct SimpleHTTPClient {
  struct yuarel url;
  SimpleHTTPClient_Transport transport;
  int32_t direction;  // 0 GET-type, 1 with a request body
  SimpleHTTPClient_Callback callback;
  void* user;
  uint64_t lastActivity;  // worker ms (the `now` of its turns); first stamped at the first turn
  uint64_t timeout;
  uint8_t quiet;
  char* filePath;        // owned; download target or upload source
  char* statusLine;      // protocol text of the status line (in headerText)
  char* reasonPhrase;    // (in headerText)
  int32_t resultCode;    // HTTP status once parsed, or an own code 1 to 14
  int32_t httpStatus;    // validated status, 0 until a valid status line arrived
  int32_t authMode;
  char* username;        // owned copies, only with a mode and a user name
  char* password;
  uint8_t retried;
  int32_t state;         // SimpleHTTPClient_State_*
  StateMachineTask* task;
  uint8_t md5[16];
  SimpleHTTPClient_Header responseHeaders[SIMPLEHTTPCLIENT_MAX_HEADERS];  // point into headerText
  int32_t headerLength;  // request text still to send when sending began
  int32_t transferred;   // body bytes sent or received so far
  Buffer request;
  Buffer response;       // status line and header, then the body (with a NUL after it)
  uint8_t chunked;
  int32_t chunkStep;     // 0 size line, 1 data, 2 line end after the data
  uint32_t chunkSize;
  uint32_t chunkDone;
  Buffer chunkInput;
  uint8_t chunkInputReady;
  int32_t contentLength;  // upload size while sending; then the response's content-length (0 absent)
  FILE* file;
  SimpleHTTPClient_ReceiveCallback receiveCallback;
  SimpleHTTPClient_SendCallback sendCallback;
  uint32_t pieceSize;
  uint8_t* transferBuffer;
  uint32_t transferBufferSize;
  uint32_t sendPieceLength;
  uint32_t sendPieceOffset;
  uint32_t produced;
  uint8_t aborted;
  // Own copy of the response header text, so that the header pointers stay valid
  // while the body grows the response buffer.
  char* headerText;
  uint8_t activityStamped;  // last activity holds a worker time
  uint32_t maxBody;         // from the request (0 = default)
  uint32_t bodyLimit;       // the limit in force for the response body, set with the header
  uint8_t inTurn;           // 1 while its own turn runs (its callbacks come from there)
  struct SimpleHTTPClient* prevLive;  // every client not yet freed, so a stop can end them
  struct SimpleHTTPClient* nextLive;
  int32_t sendFailure;      // the code of a failed request write whose answer is still read (0 none)
  uint8_t untilClose;       // the body has neither length nor chunks: it ends when the peer closes
  uint8_t downloadOpen;     // the download target was opened and does not yet hold a whole body
  uint32_t interimBytes;    // header bytes of interim (1xx) answers passed over before the final one
} SimpleHTTPClient;

typedef struct SimpleHTTPClient_ErrorString {
  int32_t code;
  const char* text;
} SimpleHTTPClient_ErrorString;

#define SIMPLEHTTPCLIENT_ERROR_STRINGS 75
#define SIMPLEHTTPCLIENT_STATUS_CODES 62
extern const SimpleHTTPClient_ErrorString g_SimpleHTTPClient_ErrorStrings[SIMPLEHTTPCLIENT_ERROR_STRINGS];
extern const int32_t SimpleHTTPClient_HTTPStatusCodes[SIMPLEHTTPCLIENT_STATUS_CODES];
extern const char* const SimpleHTTPClient_MethodStrings[2];

// Heap copies of name and value into the first free pair: 0, -1 no memory
// (nothing stays allocated), -2 all pairs in use, -3 a control character (a
// line break) in either, or a name that is empty or holds a blank or ':'. A
// request whose pairs hold such texts is not built.
int SimpleHTTPClient_Config_AddHeader(SimpleHTTPClient_Config* config, const char* name, const char* value);
void SimpleHTTPClient_Config_FreeHeaders(SimpleHTTPClient_Config* config);

// Request functions: 0 started; negative when the request could not be started
// (no event follows). The description may be discarded afterwards.
int SimpleHTTPClient_GETEx(SimpleHTTPClient_Config* config, SimpleHTTPClient** out);
int SimpleHTTPClient_GET(SimpleHTTPClient_Config* config);
int SimpleHTTPClient_STREAM(SimpleHTTPClient_Config* config, const char* method, uint32_t length,
                            SimpleHTTPClient** out);
int SimpleHTTPClient_DOWNLOAD(SimpleHTTPClient_Config* config);
int SimpleHTTPClient_POST(SimpleHTTPClient_Config* config, const char* body, uint32_t length);
int SimpleHTTPClient_UPLOAD(SimpleHTTPClient_Config* config, const char* path, uint64_t timeout,
                            SimpleHTTPClient_Callback callback, void* user);
int SimpleHTTPClient_PUT(SimpleHTTPClient_Config* config, const char* path, uint64_t timeout,
                         SimpleHTTPClient_Callback callback, void* user);
// Takes the timeout as given (0 is no time at all) and leaves the header copies to the caller.
int SimpleHTTPClient_PUTEx(SimpleHTTPClient_Config* config);

int SimpleHTTPClient_GetCode(const SimpleHTTPClient* client);
const char* SimpleHTTPClient_GetErrorString(const SimpleHTTPClient* client);
const char* SimpleHTTPClient_CodeString(int32_t code);
const char* SimpleHTTPClient_GetHeader(const SimpleHTTPClient* client, const char* name);
int SimpleHTTPClient_HTTPStatusValidateCode(int32_t code);
// Program-wide default body limits (bytes) for bodies written to a file or a
// receive callback and for bodies kept in memory; 0 restores a built-in default,
// values above SIMPLEHTTPCLIENT_MAX_BODY_LIMIT are cut to it.
void SimpleHTTPClient_SetBodyLimits(uint32_t download, uint32_t memory);
uint32_t SimpleHTTPClient_GetDownloadLimit(void);
uint32_t SimpleHTTPClient_GetMemoryLimit(void);

// No callback follows. The client is freed at once, or at the end of its turn
// when called from one of its own callbacks; the pointer is dead either way.
void SimpleHTTPClient_Abort(SimpleHTTPClient* client);
// Aborts every client whose callback user is user (for owners that started a
// request without keeping its client): the number aborted.
int SimpleHTTPClient_AbortUser(void* user);
// Clients started and not yet freed.
int SimpleHTTPClient_LiveCount(void);

SimpleHTTPClient* SimpleHTTPClient_Initiate(int32_t direction, const SimpleHTTPClient_Config* config);
void SimpleHTTPClient_Dispose(SimpleHTTPClient* client);
// One turn of the client's state machine (its task's work function).
void SimpleHTTPClient_Work(StateMachineTask* task, uint64_t now);
