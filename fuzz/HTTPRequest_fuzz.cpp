// Request heads the HTTP client writes from outside texts: a URL (peers hand
// over download and upload addresses, configuration and apps name servers and
// paths), an extra header's name and value, and credentials, through every
// request function and the Digest retry (whose challenge carries a peer's
// realm). The connection is a scripted transport in place of the TCP client:
// nothing is sent anywhere.
//
// Property: a URL the splitter accepts holds no control character, blank or
// NUL; every request written holds exactly one request line ("METHOD /target
// HTTP/1.1", the target without blanks or control characters), then header
// lines of a token name and a value without line breaks, and ends at its first
// blank line (what follows is exactly the declared body).
//
// Input: byte 0 picks the request function (bits 0-2); bytes 1-2 the URL's
// length (big-endian, cut to what is there); then the URL; one length byte and
// the header name; one length byte and the header value; the rest is the user
// name (also the realm of the Digest challenge).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "HTTP/SimpleHTTPClient.h"
#include "HTTP/yuarel.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TCP/TCPClient.h"

namespace {

struct Script {
  std::vector<std::string> written;  // one per connection
  std::string answer;                // what every connection reads, then the close
  size_t at = 0;
  int events = 0;
};

int ScriptConnect(void*) { return TRANSPORT_CONNECT_READY; }
int ScriptRead(void* context, void* buffer, int size) {
  Script* s = (Script*)context;
  size_t n = s->answer.size() - s->at;
  if (n == 0) return SIMPLEHTTPCLIENT_READ_CLOSED;
  if (n > (size_t)size) n = (size_t)size;
  memcpy(buffer, s->answer.data() + s->at, n);
  s->at += n;
  return (int)n;
}
int ScriptWrite(void* context, const void* data, int length) {
  Script* s = (Script*)context;
  s->written.back().append((const char*)data, (size_t)length);
  return length;
}
int ScriptDisconnect(void*) { return 0; }

void Done(void* user, int event, SimpleHTTPClient*) {
  if (event != SimpleHTTPClient_Event_Progress) ((Script*)user)->events++;
}

// A new connection (the first, or the one of the credential retry) gets the
// script and a fresh capture.
void UseScript(SimpleHTTPClient* c, Script* s, const std::string& answer) {
  if (c->transport.context == s) return;
  if (c->transport.dispose != nullptr) c->transport.dispose(c->transport.context);
  c->transport = {s, ScriptConnect, ScriptRead, ScriptWrite, ScriptDisconnect, nullptr};
  s->written.emplace_back();
  s->answer = answer;
  s->at = 0;
}

uint64_t s_now = 0;
uint64_t Now() { return s_now; }
uint64_t Wall() { return 1700000000000ULL + s_now; }
int64_t Ticks() { return 0; }
void NoSleep(uint32_t) {}

bool Control(unsigned char ch) { return ch < 0x20 || ch == 0x7F; }

// Checks one written request; the declared body must follow its head exactly.
void CheckRequest(const std::string& text, const char* method, const std::string* body) {
  size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) abort();  // no head end
  std::string head = text.substr(0, end + 2);
  std::vector<std::string> lines;
  for (size_t at = 0; at < head.size();) {
    size_t eol = head.find("\r\n", at);
    lines.push_back(head.substr(at, eol - at));
    at = eol + 2;
  }
  for (const std::string& line : lines)
    if (line.find_first_of("\r\n") != std::string::npos) abort();  // a bare CR or LF
  const std::string& first = lines[0];
  std::string prefix = std::string(method) + " /";
  const std::string suffix = " HTTP/1.1";
  if (first.compare(0, prefix.size(), prefix) != 0 || first.size() < prefix.size() + suffix.size() ||
      first.compare(first.size() - suffix.size(), suffix.size(), suffix) != 0)
    abort();
  std::string target = first.substr(prefix.size() - 1, first.size() - prefix.size() + 1 - suffix.size());
  for (unsigned char ch : target)
    if (ch <= 0x20 || ch == 0x7F) abort();  // the request line would split
  long contentLength = -1;
  for (size_t i = 1; i < lines.size(); i++) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos || colon == 0) abort();
    for (size_t k = 0; k < colon; k++)
      if ((unsigned char)lines[i][k] <= 0x20 || lines[i][k] == 0x7F) abort();
    for (size_t k = colon + 1; k < lines[i].size(); k++)
      if (Control((unsigned char)lines[i][k]) && lines[i][k] != '\t') abort();
    if (lines[i].compare(0, colon, "Content-Length") == 0) contentLength = atol(lines[i].c_str() + colon + 1);
  }
  std::string rest = text.substr(end + 4);
  if (body != nullptr) {
    if (rest != *body) abort();
  } else if (contentLength < 0) {
    if (!rest.empty()) abort();  // a second request after the blank line
  } else if ((long)rest.size() != contentLength) {
    abort();
  }
}

// Streamed request body: the user text.
std::string s_stream;
size_t s_streamAt = 0;
int32_t Produce(void*, SimpleHTTPClient*, uint8_t* buffer, uint32_t capacity) {
  size_t n = s_stream.size() - s_streamAt;
  if (n > capacity) n = capacity;
  memcpy(buffer, s_stream.data() + s_streamAt, n);
  s_streamAt += n;
  return (int32_t)n;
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
  if (size < 3) return 0;
  const std::string in((const char*)data, size);
  int request = data[0] & 7;
  size_t at = 3;
  size_t urlLength = std::min<size_t>(((size_t)data[1] << 8) | data[2], in.size() - at);
  std::string url = in.substr(at, urlLength);
  at += urlLength;
  auto take = [&](std::string* out) {
    if (at >= in.size()) return;
    size_t n = std::min<size_t>((unsigned char)in[at], in.size() - at - 1);
    *out = in.substr(at + 1, n);
    at += 1 + n;
  };
  std::string name, value;
  take(&name);
  take(&value);
  std::string user = at < in.size() ? in.substr(at) : "";

  // The splitter: what it accepts holds no byte that could end or split a line.
  struct yuarel split;
  if (yuarel_init_length(&split, url.data(), url.size()) == 0) {
    for (unsigned char ch : url)
      if (ch <= 0x20 || ch == 0x7F) abort();
  }
  yuarel_dispose(&split);

  SimpleHTTPClient_Config config;
  memset(&config, 0, sizeof config);
  snprintf(config.url, sizeof config.url, "%s", std::string(url.c_str()).c_str());
  Script script;
  config.user = &script;
  config.callback = Done;
  config.quiet = 1;
  std::string cname(name.c_str()), cvalue(value.c_str()), cuser(user.c_str());
  (void)SimpleHTTPClient_Config_AddHeader(&config, cname.c_str(), cvalue.c_str());
  snprintf(config.username, sizeof config.username, "%s", cuser.c_str());
  snprintf(config.password, sizeof config.password, "secret");

  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  std::string challenge = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"" + cuser +
                          "\", qop=\"auth\", nonce=\"" + cvalue + "\"\r\nContent-Length: 0\r\n\r\n";
  const char* method = "GET";
  std::string postBody;
  const std::string* body = nullptr;
  std::string upload = fuzz::Root() + "/upload.bin";
  int r = -1;
  SimpleHTTPClient* c = nullptr;
  switch (request) {
    case 0:
      r = SimpleHTTPClient_GETEx(&config, &c);
      break;
    case 1:  // Basic at once
      config.authMode = SimpleHTTPAuth_Basic;
      r = SimpleHTTPClient_GETEx(&config, &c);
      break;
    case 2:  // Digest after a challenge naming the peer's realm
    case 3:
      config.authMode = request == 2 ? SimpleHTTPAuth_Digest : SimpleHTTPAuth_DigestOrBasic;
      answer = challenge;
      r = SimpleHTTPClient_GETEx(&config, &c);
      break;
    case 4:
      method = "POST";
      postBody = cuser;
      body = &postBody;
      r = SimpleHTTPClient_POST(&config, cuser.c_str(), (uint32_t)cuser.size());
      break;
    case 5:
      method = "PATCH";
      s_stream = cuser;
      s_streamAt = 0;
      config.sendCallback = Produce;
      r = SimpleHTTPClient_STREAM(&config, method, (uint32_t)cuser.size(), &c);
      break;
    case 6: {
      method = "PUT";
      FILE* f = fopen(upload.c_str(), "wb");
      if (f == nullptr) abort();
      fwrite(cuser.data(), 1, cuser.size(), f);
      fclose(f);
      snprintf(config.filePath, sizeof config.filePath, "%s", upload.c_str());
      config.timeout = 10000;
      r = SimpleHTTPClient_PUTEx(&config);
      break;
    }
    default:
      snprintf(config.filePath, sizeof config.filePath, "%s", (fuzz::Root() + "/download.bin").c_str());
      r = SimpleHTTPClient_DOWNLOAD(&config);
      break;
  }
  SimpleHTTPClient_Config_FreeHeaders(&config);
  if (r != 0) {
    for (int i = 0; i < 4 && g_StateMachineWorker.tasks.count > 0; i++) StateMachineWorker_Work(&s_now);
    return 0;
  }
  if (c == nullptr) {
    // The request functions without a handle: the client is the task the worker just got.
    LinkedListNode* n = g_StateMachineWorker.tasks.first;
    while (n != nullptr && n->next != nullptr) n = n->next;
    if (n == nullptr) abort();
    c = (SimpleHTTPClient*)((StateMachineTask*)n->item)->context;
  }
  StateMachineTask* task = c->task;
  for (int pass = 0; pass < 2000 && script.events == 0; pass++) {
    // The retry is answered as a success.
    UseScript(c, &script, script.written.empty() ? answer : std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    SimpleHTTPClient_Work(task, s_now);
    s_now += 7;
  }
  if (script.events == 0) SimpleHTTPClient_Abort(c);
  SimpleHTTPClient_Work(task, s_now);
  for (int i = 0; i < 4 && g_StateMachineWorker.tasks.count > 0; i++) StateMachineWorker_Work(&s_now);
  if (script.events > 1) abort();

  for (size_t i = 0; i < script.written.size(); i++) {
    if (script.written[i].empty()) continue;
    // The credential retry is always a GET with just its two headers.
    CheckRequest(script.written[i], i == 0 ? method : "GET", i == 0 ? body : nullptr);
  }
  return 0;
}
