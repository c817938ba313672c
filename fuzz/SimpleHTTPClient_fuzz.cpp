// Responses of an HTTP server: the status line and header fields, identity
// and chunked bodies, to memory, to a download file and to a streaming
// receiver, and a 401 challenge answered with Digest credentials (the second
// response comes from the same input). The connection is a scripted transport
// in place of the TCP client: nothing is sent anywhere.
//
// Input: byte 0 picks the request (bits 0-1: GET to memory, GET streamed to a
// receiver, DOWNLOAD to a file, GET with Digest credentials), bit 2 whether the
// peer closes at the end of the input (else it goes silent until the time-out),
// bits 3-7 the read sizes. The rest is the server's byte stream. Its first line
// is also split as a URL (download and upload addresses come from peers) and
// the whole stream answered as a Digest challenge.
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
  int events = 0;
};

int ScriptConnect(void*) { return TRANSPORT_CONNECT_READY; }
int ScriptRead(void* context, void* buffer, int size) {
  Script* s = (Script*)context;
  size_t n = s->stream.size() - s->at;
  if (n == 0) return s->closeAtEnd ? -1 : 0;
  if (n > s->readSize) n = s->readSize;
  if (n > (size_t)size) n = (size_t)size;
  memcpy(buffer, s->stream.data() + s->at, n);
  s->at += n;
  return (int)n;
}
int ScriptWrite(void*, const void*, int length) { return length; }
int ScriptDisconnect(void*) { return 0; }

void Done(void* user, int event, SimpleHTTPClient* client) {
  Script* s = (Script*)user;
  if (event != SimpleHTTPClient_Event_Progress) s->events++;
  (void)SimpleHTTPClient_GetHeader(client, "content-type");
  (void)SimpleHTTPClient_GetErrorString(client);
}

volatile uint8_t g_sink;

int32_t Receive(void*, SimpleHTTPClient*, const uint8_t* data, uint32_t length) {
  uint8_t x = 0;
  for (uint32_t i = 0; i < length; i++) x ^= data[i];
  g_sink = x;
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
  script.readSize = 1 + ((size_t)(data[0] >> 3) * (data[0] >> 3));
  int request = data[0] & 3;
  UrlAndChallenge(script.stream);

  SimpleHTTPClient_Config config;
  memset(&config, 0, sizeof config);
  snprintf(config.url, sizeof config.url, "http://127.0.0.1:9/fuzz/path?x=1");
  config.user = &script;
  config.callback = Done;
  config.quiet = 1;
  config.pieceSize = 64;
  std::string file = fuzz::Root() + "/download.bin";
  SimpleHTTPClient* c = nullptr;
  if (request == 2) {
    snprintf(config.filePath, sizeof config.filePath, "%s", file.c_str());
    memset(config.md5, 0x11, sizeof config.md5);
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
