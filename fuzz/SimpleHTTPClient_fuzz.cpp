// Responses of an HTTP server: the status line and header fields, identity
// and chunked bodies, to memory, to a download file and to a streaming
// receiver, and a 401 challenge answered with Digest credentials (the second
// response comes from the same input). The connection is a scripted transport
// in place of the TCP client: nothing is sent anywhere.
//
// Property: a body taken as whole (Done) is exactly its Content-Length bytes,
// its decoded chunks, or everything up to an orderly close, within the body
// limit, wherever it went (memory, file, receiver); anything else is an error.
// Interim (1xx) answers before the final one are passed over.
//
// Input: byte 0 picks the request (bits 0-1: GET to memory, GET streamed to a
// receiver, DOWNLOAD to a file, GET with Digest credentials), bit 2 whether the
// peer ends the connection at the end of the input (else it goes silent until
// the time-out), bit 3 whether that end is an orderly close (else a reset),
// bit 4 whether a download is checked against a digest it cannot match, bits
// 5-7 the read sizes and the body limit. The rest is the server's byte stream.
// Its first line is also split as a URL (download and upload addresses come
// from peers) and the whole stream answered as a Digest challenge.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "HTTP/SimpleHTTPAuth.h"
#include "HTTP/SimpleHTTPClient.h"
#include "HTTP/yuarel.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TCP/TCPClient.h"

namespace {

struct Script {
  std::string stream;
  size_t at = 0;
  size_t readSize = 1;
  bool closeAtEnd = false;
  bool orderly = false;
  int events = 0;
  std::string received;  // what the receiver was given
  std::string file;      // the download target
};

int ScriptConnect(void*) { return TRANSPORT_CONNECT_READY; }
int ScriptRead(void* context, void* buffer, int size) {
  Script* s = (Script*)context;
  size_t n = s->stream.size() - s->at;
  if (n == 0) return s->closeAtEnd ? (s->orderly ? SIMPLEHTTPCLIENT_READ_CLOSED : -1) : 0;
  if (n > s->readSize) n = s->readSize;
  if (n > (size_t)size) n = (size_t)size;
  memcpy(buffer, s->stream.data() + s->at, n);
  s->at += n;
  return (int)n;
}
int ScriptWrite(void*, const void*, int length) { return length; }
int ScriptDisconnect(void*) { return 0; }

// The chunks of a chunked body, decoded from the stream on its own: the
// leading hexadecimal digits of each size line's first 19 characters (the rest
// of a longer line is not read), the data, the line end; false when the last
// chunk is not there.
bool Dechunk(const std::string& in, std::string* out) {
  size_t at = 0;
  out->clear();
  for (;;) {
    size_t eol = in.find("\r\n", at);
    if (eol == std::string::npos) return false;
    uint64_t size = 0;
    for (size_t i = at; i < eol && i < at + 19 && isxdigit((unsigned char)in[i]); i++)
      size = size * 16 + (uint64_t)(isdigit((unsigned char)in[i]) ? in[i] - '0' : (tolower(in[i]) - 'a' + 10));
    at = eol + 2;
    if (size == 0) return true;
    if (in.size() - at < size + 2) return false;
    out->append(in, at, size);
    at += size + 2;
  }
}

// Where the final answer's body starts: interim answers (1xx but 101) before
// it are passed over. npos when there is none.
size_t FinalBodyStart(const std::string& stream) {
  size_t at = 0;
  for (;;) {
    size_t head = stream.find("\r\n\r\n", at);
    if (head == std::string::npos) return head;
    std::string header(stream.c_str() + at, strnlen(stream.c_str() + at, head - at));
    size_t space = header.find(' ');
    int status = 0;
    for (size_t i = space + 1; space != std::string::npos && i < header.size() && i < space + 10 &&
                               isdigit((unsigned char)header[i]);
         i++)
      status = status * 10 + (header[i] - '0');
    if (status < 100 || status > 199 || status == 101) return head + 4;
    at = head + 4;
  }
}

// What a whole body must be, by the header as the client read it.
void CheckTakenBody(Script* s, SimpleHTTPClient* c) {
  size_t start = FinalBodyStart(s->stream);
  if (start == std::string::npos) abort();
  std::string after = s->stream.substr(start);
  std::string expected;
  if (c->chunked) {
    if (!Dechunk(after, &expected)) abort();  // taken without its last chunk
  } else if (c->untilClose) {
    if (!(s->closeAtEnd && s->orderly) || s->at != s->stream.size()) abort();  // taken before the close
    expected = after;
  } else {
    if (after.size() < (size_t)c->contentLength) abort();  // taken short of its length
    expected = after.substr(0, (size_t)c->contentLength);
  }
  if (expected.size() > c->bodyLimit) abort();
  std::string taken;
  if (c->receiveCallback != nullptr) {
    taken = s->received;
  } else if (c->filePath != nullptr) {
    FILE* f = fopen(s->file.c_str(), "rb");
    if (f == nullptr) abort();
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) taken.append(buffer, n);
    fclose(f);
  } else {
    if (c->response.unread == 0 || c->response.readPtr[c->response.unread - 1] != 0) abort();
    taken.assign((const char*)c->response.readPtr, c->response.unread - 1);
  }
  if (taken != expected) abort();
}

void Done(void* user, int event, SimpleHTTPClient* client) {
  Script* s = (Script*)user;
  if (event != SimpleHTTPClient_Event_Progress) s->events++;
  (void)SimpleHTTPClient_GetHeader(client, "content-type");
  (void)SimpleHTTPClient_GetErrorString(client);
  // The credential retry reads a second answer from the same stream.
  if (event == SimpleHTTPClient_Event_Done && !client->retried) CheckTakenBody(s, client);
  // A failed download leaves no file, unless its body was whole and only its digest differs.
  if (event == SimpleHTTPClient_Event_Error && client->filePath != nullptr && !client->retried &&
      access(s->file.c_str(), F_OK) == 0) {
    if (client->resultCode != SimpleHTTPClient_Error_FailedOnSave || client->httpStatus / 100 != 2) abort();
    CheckTakenBody(s, client);
  }
}

int32_t Receive(void* user, SimpleHTTPClient*, const uint8_t* data, uint32_t length) {
  ((Script*)user)->received.append((const char*)data, length);
  return 0;
}

// The client's own transport is a TCP client that has not connected: it is
// replaced before the first pass (and again after the client made a fresh one
// for its credential retry).
void UseScript(SimpleHTTPClient* c, Script* s) {
  if (c->transport.context == s) return;
  if (c->transport.dispose != nullptr) c->transport.dispose(c->transport.context);
  c->transport = {s, ScriptConnect, ScriptRead, ScriptWrite, ScriptDisconnect, nullptr};
}

uint64_t s_now = 0;
uint64_t Now() { return s_now; }
uint64_t Wall() { return 1700000000000ULL + s_now; }
int64_t Ticks() { return 0; }
void NoSleep(uint32_t) {}

// The URL splitter and the Digest answer on the same bytes.
void UrlAndChallenge(const std::string& stream) {
  std::string line = stream.substr(0, stream.find_first_of("\r\n"));
  struct yuarel url;
  if (yuarel_init(&url, line.c_str()) == 0) {
    char* parts[8];
    struct yuarel_param params[8];
    if (url.path != nullptr) yuarel_split_path(url.path, parts, 8);
    if (url.query != nullptr) yuarel_parse_query(url.query, '&', params, 8);
  }
  yuarel_dispose(&url);
  std::string challenge(stream.c_str());  // up to a NUL, as a header value would be
  char value[700];
  SimpleHTTPAuth_BuildDigestEx("admin", "secret", "GET", "/x", challenge.c_str(), 1, "0a4f113b", value, sizeof value);
  char param[64];
  SimpleHTTPAuth_GetParam(challenge.c_str(), "realm", param, sizeof param);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Setup();
  static bool worker = false;
  if (!worker) {
    worker = true;
    static const StateMachineWorkerClock clock = {Now, Wall, Ticks, NoSleep};
    StateMachineWorker_SetClock(&clock);
    StateMachineWorker_Initialize();
  }
  if (size == 0) return 0;
  Script script;
  script.stream.assign((const char*)data + 1, size - 1);
  script.closeAtEnd = (data[0] & 4) != 0;
  script.orderly = (data[0] & 8) != 0;
  script.readSize = 1 + ((size_t)(data[0] >> 5) * (data[0] >> 5) * 9);
  int request = data[0] & 3;
  UrlAndChallenge(script.stream);

  SimpleHTTPClient_Config config;
  memset(&config, 0, sizeof config);
  snprintf(config.url, sizeof config.url, "http://127.0.0.1:9/fuzz/path?x=1");
  config.user = &script;
  config.callback = Done;
  config.quiet = 1;
  config.pieceSize = 64;
  // Small limits too, so that bodies pass them.
  config.maxBody = (data[0] >> 5) == 7 ? 40 : 0;
  std::string file = fuzz::Root() + "/download.bin";
  script.file = file;
  unlink(file.c_str());
  SimpleHTTPClient* c = nullptr;
  if (request == 2) {
    snprintf(config.filePath, sizeof config.filePath, "%s", file.c_str());
    if (data[0] & 16) memset(config.md5, 0x11, sizeof config.md5);
    if (SimpleHTTPClient_DOWNLOAD(&config) != 0) return 0;
    // DOWNLOAD keeps no handle: the client is the task the worker just got.
    LinkedListNode* n = g_StateMachineWorker.tasks.first;
    while (n != nullptr && n->next != nullptr) n = n->next;
    if (n == nullptr) abort();
    c = (SimpleHTTPClient*)((StateMachineTask*)n->item)->context;
  } else {
    if (request == 1) config.receiveCallback = Receive;
    if (request == 3) {
      config.authMode = SimpleHTTPAuth_DigestOrBasic;
      snprintf(config.username, sizeof config.username, "admin");
      snprintf(config.password, sizeof config.password, "secret");
    }
    if (SimpleHTTPClient_GETEx(&config, &c) != 0) return 0;
  }

  StateMachineTask* task = c->task;
  // The client took its start time from the monotonic clock; the passes go on from there.
  s_now = c->lastActivity;
  for (int pass = 0; pass < 4000 && script.events == 0; pass++) {
    UseScript(c, &script);
    SimpleHTTPClient_Work(task, s_now);
    s_now += 7;
  }
  if (script.events == 0) SimpleHTTPClient_Abort(c);
  SimpleHTTPClient_Work(task, s_now);  // the client disposes itself
  // The worker frees the deleted task.
  for (int i = 0; i < 4 && g_StateMachineWorker.tasks.count > 0; i++) StateMachineWorker_Work(&s_now);
  if (script.events > 1) abort();  // exactly one Done or Error
  return 0;
}
