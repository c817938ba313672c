// The file-transfer client's replies: the answer to its "req" on the keyed
// session to the file server, encrypted, in plain or cut so it cannot
// decrypt, and the HTTP answer to the upload or download behind it. The HTTP
// connection is a scripted transport in place of the TCP or TLS client, so
// nothing is sent anywhere.
//
// Properties: a URL and keys are taken only from a reply that came decrypted
// and is well formed (version 1, code 0 or 1, a URL text, a read key and, for
// code 0, a write key); anything else ends the request as an Error with no
// URL or key kept and no upload. An upload or download ends Sent/Received
// only on a 2xx answer, and a download at rest is absent or the whole body.
//
// Input: byte 0: bits 0-1 the reply's kind (0 encrypted by the server, 1 plain,
// 2 encrypted and cut, 3 the reply bytes sent as the IV and ciphertext
// themselves), bit 2 a receive transfer instead (no reply), bit 3 a chunked
// body instead of Content-Length, bits 4-7 the HTTP status (table below).
// Bytes 1-2: the reply's length L (big-endian, at most 1024), then L bytes:
// the plain reply (kind 3: what goes on the wire). The rest: the HTTP body
// (none for 204 and 304). Bodies are always whole and framed: the HTTP
// client's handling of close-delimited and over-long bodies is not this
// target's matter.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Buffer/Buffer.h"
#include "Communication/ComMessage.h"
#include "FuzzStack.h"
#include "FuzzSupport.h"
#include "HTTP/SimpleHTTPClient.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TCP/TCPClient.h"
#include "ZQM_AESEncryption/ZQM_AESEncryption.h"
#include "pike/Client/pikeClient.h"
#include "vOvi/vOviSession.h"

namespace {

const int kStatus[16] = {200, 201, 202, 203, 204, 206, 299, 300, 301, 304, 400, 401, 403, 404, 500, 503};
const char* kFunction = "UUID(0c0c0c0c-0000-4000-8000-00000000f11e)";
const char* kLocal = "local file bytes for the upload";

struct Script {
  std::string stream;
  size_t at = 0;
};
int ScriptConnect(void*) { return TRANSPORT_CONNECT_READY; }
int ScriptRead(void* context, void* buffer, int size) {
  Script* s = (Script*)context;
  size_t n = s->stream.size() - s->at;
  if (n == 0) return -1;  // the server closes after its answer
  if (n > 700) n = 700;
  if (n > (size_t)size) n = (size_t)size;
  memcpy(buffer, s->stream.data() + s->at, n);
  s->at += n;
  return (int)n;
}
int ScriptWrite(void*, const void*, int length) { return length; }
int ScriptDisconnect(void*) { return 0; }

[[noreturn]] void Broken(const char* what) {
  fprintf(stderr, "PikeReply: %s\n", what);
  abort();
}

uint64_t s_now = 5000000;
uint64_t Now() { return s_now; }
uint64_t Wall() { return 1700000000000ULL + s_now; }
int64_t Ticks() { return 0; }
void NoSleep(uint32_t) {}

void Key(uint8_t key[32]) {
  for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i * 11 + 5);
}

// What the client may take from a plain reply: false when it is not well formed.
bool Parse(const std::string& p, int* code, std::string* url, std::string* rk, std::string* wk) {
  if (p.size() < 2 || (uint8_t)p[0] != 1) return false;
  *code = (int8_t)p[1];
  if (*code != 0 && *code != 1) return false;
  size_t end = p.find('\0', 2);
  if (end == std::string::npos) return false;
  *url = p.substr(2, end - 2);
  size_t at = end + 1;
  if (p.size() < at + 16) return false;
  *rk = p.substr(at, 16);
  if (*code == 1) return true;
  if (p.size() < at + 32) return false;
  *wk = p.substr(at + 16, 16);
  return true;
}

// The plain text a body decrypts to under the session key, as the session does it.
bool Decrypt(const std::string& wire, std::string* plain) {
  if (wire.size() < 16 || (wire.size() - 16) == 0 || (wire.size() - 16) % 16 != 0) return false;
  ZQM_AESKey key;
  Key(key.key);
  key.keyLength = 32;
  memcpy(key.iv, wire.data(), 16);
  std::string out(wire.size(), '\0');
  size_t n = out.size();
  if (ZQM_AESEncryption_QuickDecrypt(&key, (const uint8_t*)wire.data() + 16, wire.size() - 16, (uint8_t*)&out[0], &n) !=
      0)
    return false;
  plain->assign(out.data(), n);
  return true;
}

std::string Encrypt(const std::string& plain) {
  ZQM_AESKey key;
  Key(key.key);
  key.keyLength = 32;
  for (int i = 0; i < 16; i++) key.iv[i] = (uint8_t)(0xA0 + i);
  std::string out(plain.size() + 32, '\0');
  size_t n = out.size() - 16;
  memcpy(&out[0], key.iv, 16);
  if (ZQM_AESEncryption_QuickEncrypt(&key, (const uint8_t*)plain.data(), plain.size(), (uint8_t*)&out[16], &n) != 0)
    abort();
  out.resize(16 + n);
  return out;
}

std::string HttpAnswer(int status, bool chunked, const std::string& body) {
  std::string s = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
  if (status == 204 || status == 304) return s + "\r\n";
  if (!chunked) return s + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  s += "Transfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 300) {
    std::string piece = body.substr(at, 300);
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", piece.size());
    s += size + piece + "\r\n";
  }
  return s + "0\r\n\r\n";
}

// The HTTP request the transfer's step just started: the newest task.
SimpleHTTPClient* NewestHttpClient() {
  LinkedListNode* n = g_StateMachineWorker.tasks.first;
  while (n != nullptr && n->next != nullptr) n = n->next;
  if (n == nullptr) return nullptr;
  StateMachineTask* t = (StateMachineTask*)n->item;
  if (t->deleted || t->name.data == nullptr || strncmp(t->name.data, "SimpleHTTPClient", 16) != 0) return nullptr;
  return (SimpleHTTPClient*)t->context;
}

// Runs the started request against the script; returns the state it ended
// in. The transfer is disposed (which ends an unfinished request).
void RunHttp(pikeClientFile** h, int running, Script* script) {
  SimpleHTTPClient* c = NewestHttpClient();
  if (c == nullptr) abort();
  StateMachineTask* task = c->task;
  for (int pass = 0; pass < 20000 && (*h)->state == running; pass++) {
    if (c->transport.context != script) {
      if (c->transport.dispose != nullptr) c->transport.dispose(c->transport.context);
      c->transport = {script, ScriptConnect, ScriptRead, ScriptWrite, ScriptDisconnect, nullptr};
    }
    SimpleHTTPClient_Work(task, s_now);
    s_now += 3;
  }
  if ((*h)->state != running) SimpleHTTPClient_Work(task, s_now);  // the finished client disposes itself
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Setup();
  static bool once = false;
  if (!once) {
    once = true;
    static const StateMachineWorkerClock clock = {Now, Wall, Ticks, NoSleep};
    StateMachineWorker_SetClock(&clock);
    StateMachineWorker_Initialize();
    if (chdir(fuzz::Storage().c_str()) != 0) abort();
    pikeClient_Initialize();
    FILE* f = fopen("up.bin", "wb");
    if (f == nullptr || fwrite(kLocal, 1, strlen(kLocal), f) != strlen(kLocal)) abort();
    fclose(f);
  }
  if (size < 3) return 0;
  int kind = data[0] & 3;
  bool receive = (data[0] & 4) != 0;
  bool chunked = (data[0] & 8) != 0;
  int status = kStatus[data[0] >> 4];
  size_t length = (size_t)data[1] << 8 | data[2];
  if (length > 1024 || 3 + length > size) return 0;
  std::string reply((const char*)data + 3, length);
  std::string body((const char*)data + 3 + length, size - 3 - length);
  bool success = status >= 200 && status <= 299;
  if (status == 204 || status == 304) body.clear();
  Script script;
  script.stream = HttpAnswer(status, chunked, body);
  unlink("in.bin");

  fuzz::Stack stack;
  vOviSession* session = nullptr;
  ComValue function, server;
  ComValue_Parse(kFunction, &function);
  ComValue_Parse(PIKE_SERVER_ID, &server);
  if (vOviDevice_CreateSession(stack.device, nullptr, &function, nullptr, &server, &session) != 0) abort();
  uint8_t key[32];
  Key(key);
  vOviSession_SetEncryptionKey(session, key);
  pikeClient_UseSession(session);

  pikeClientFile* h = nullptr;
  if (receive) {
    std::string url = std::string("https://") + pikeClient_GetServerHost() + "/f/in.bin?key=00";
    if (pikeClient_OpenFileForReceive("in.bin", url.c_str(), &h) != 0 || h == nullptr) abort();
    pikeClientFile_Work(h, stack.now);
    if (h->state == pikeClientFile_State_Receiving) RunHttp(&h, pikeClientFile_State_Receiving, &script);
    int state = h->state;
    if (state == pikeClientFile_State_Received && !success) Broken("a download without a 2xx answer was taken");
    struct stat st;
    if (stat("in.bin", &st) == 0) {
      // At rest: the whole body of a 2xx answer, nothing else.
      FILE* f = fopen("in.bin", "rb");
      std::string got;
      char buffer[4096];
      size_t n;
      while (f != nullptr && (n = fread(buffer, 1, sizeof buffer, f)) > 0) got.append(buffer, n);
      if (f != nullptr) fclose(f);
      if (state != pikeClientFile_State_Received || !success || got != body)
        Broken("a download at rest is not the whole body of a 2xx answer");
    } else if (state == pikeClientFile_State_Received) {
      Broken("a received download left no file");
    }
  } else {
    if (pikeClient_OpenFile("up.bin", &h) != 0 || h == nullptr) abort();
    pikeClientFile_Work(h, stack.now);
    if (h->state != pikeClientFile_State_SendRequested) abort();
    // The "req" as it leaves, and the server's answer to it.
    uint8_t area[500];
    ComMessage out;
    bool found = false;
    for (int i = 0; i < 10 && !found; i++) {
      ComMessage_Clear(&out);
      Buffer_Set(&out.body, area, sizeof area);
      if (vOviTransport_NextMessage(&stack.transport, &out, stack.now) != 1) break;
      found = out.type == ComMessage_Type_Request && out.method.type == ComValue_Type_STRING &&
              strcmp(out.method.payload.text, "req") == 0;
    }
    if (!found || !out.cryptography.AES_Encrypted) abort();
    std::string wire = kind == 1 ? reply : kind == 3 ? reply : Encrypt(reply);
    if (kind == 2) wire.resize(wire.size() - 1);  // cut: no whole last block
    ComMessage r;
    ComMessage_Initialize(&r, ComMessage_Type_Response, -1);
    r.proto = ComMessage_ProtoType_VOVI;
    r.state = ComMessage_State_RECEIVED;
    r.id = out.id;
    r.src = out.dst;
    r.dst = out.src;
    r.function = out.function;
    r.channel = out.channel;
    r.method = out.method;
    r.cryptography.AES_Encrypted = kind == 1 ? 0 : 1;
    Buffer_AddBuffer(&r.body, wire.data(), (uint32_t)wire.size());
    vOviTransport_MessageReceived(&stack.transport, &r, stack.now);
    ComMessage_Dispose(&r);

    std::string plain, url, rk, wk;
    int code = -1;
    bool decrypted = kind == 0 ? (plain = reply, true) : kind == 3 ? Decrypt(wire, &plain) : false;
    bool taken = decrypted && Parse(plain, &code, &url, &rk, &wk);
    static const uint8_t zero[16] = {0};
    if (!taken) {
      if (h->state != pikeClientFile_State_Error || (h->url.text != nullptr && h->url.text[0] != 0) ||
          memcmp(h->readKey, zero, 16) != 0 || memcmp(h->writeKey, zero, 16) != 0)
        Broken("a reply that did not come decrypted and well formed was taken");
    } else {
      int expect = code == 1 ? pikeClientFile_State_SendNotNeeded : pikeClientFile_State_SendAccepted;
      if (h->state != expect || url != (h->url.text != nullptr ? h->url.text : "") ||
          memcmp(h->readKey, rk.data(), 16) != 0 ||
          (code == 0 ? memcmp(h->writeKey, wk.data(), 16) : memcmp(h->writeKey, zero, 16)) != 0)
        Broken("a decrypted, well-formed reply was not taken as it was");
      if (code == 0) {
        pikeClientFile_Work(h, stack.now);
        if (h->state == pikeClientFile_State_Sending) RunHttp(&h, pikeClientFile_State_Sending, &script);
        if (h->state == pikeClientFile_State_Sent && !success) Broken("an upload without a 2xx answer counts as sent");
      }
    }
  }
  pikeClientFile_DisposePtr(&h);
  pikeClient_UseSession(nullptr);
  // The worker frees the finished requests' tasks; no transfer is left to step.
  for (int i = 0; i < 4; i++) StateMachineWorker_Work(&s_now);
  return 0;
}
