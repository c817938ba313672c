// Fuzz target: the analytic uploader over a queue folder as a storage card
// leaves it, against a scripted analytics server. The uploader's requests go
// through its own HTTP client; a scripted transport takes the place of the
// connection and answers each request with the next answer of the input.
//
// Input: byte 0 is the number of queue entries (mod 24). Each entry is three
// bytes, kind, name and length, and then length (mod 32) bytes of content.
// The name byte picks "q<nn>.zac" (nn below 16), an unsafe name, a name too
// long to upload or a name without ".zac"; the kind byte makes a plain file
// (alone, with a meta file, with a pipe or a link as its meta file, with a
// folder or a link where its ".sent" or ".failed" marker goes, with a marker
// already there) or something else under a ".zac" name: a link to a file
// outside the storage root, a link to a queue file, a link loop, a dangling
// link, a pipe or a folder. A name already taken keeps its first entry. The
// rest of the input is the server's answers, one byte each (a status and
// body, a dropped connection or garbage); once they run out every request is
// answered 200.
//
// Checked beyond "no fault" (a step that waits on a pipe is a time-out):
// - only plain files under their own name are sent, and each body is the
//   file's bytes; nothing outside the root is read or changed;
// - a file the server accepted or refused for good is never sent again, so
//   no file is accepted twice;
// - once the answers run out, every plain file the uploader may send (a safe
//   name, no marker, a plain meta file or none) reaches its outcome: no bad
//   entry holds back the ones behind it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Analytic/ZAS.h"
#include "Auth/Auth_Client.h"
#include "Communication/ComID.h"
#include "FuzzSupport.h"
#include "HTTP/SimpleHTTPClient.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TCP/TCPClient.h"
#include "TuvoCore.h"
#include "TuvoCoreSession.h"
#include "portability/portability.h"

namespace {

const char* kId = "a3d1e733-0000-0000-0000-0254564f0042";
const char* kSecret = "OUTSIDE-THE-STORAGE-ROOT";
const char* kVictim = "victim stays as it was";

[[noreturn]] void Mismatch(const std::string& what) {
  fprintf(stderr, "AnalyticUpload: %s\n", what.c_str());
  abort();
}

uint64_t s_now = 0;
uint64_t Now() { return s_now; }
uint64_t Wall() { return 1767258420000ull + s_now; }
int64_t Ticks() { return 0; }
void NoSleep(uint32_t) {}

// The server's side of one request.
struct Exchange {
  std::string written;  // what the client sent
  std::string answer;   // what it gets, once the request is whole
  bool drop = false;
  size_t at = 0;
  bool Whole() const {
    size_t head = written.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    size_t length = 0;
    size_t field = written.find("Content-Length: ");
    if (field != std::string::npos && field < head) length = strtoul(written.c_str() + field + 16, nullptr, 10);
    return written.size() >= head + 4 + length;
  }
};

int ScriptConnect(void*) { return TRANSPORT_CONNECT_READY; }
int ScriptRead(void* context, void* buffer, int size) {
  Exchange* x = (Exchange*)context;
  if (!x->Whole()) return 0;
  if (x->drop) return -1;
  size_t n = x->answer.size() - x->at;
  if (n == 0) return -1;
  if (n > (size_t)size) n = (size_t)size;
  memcpy(buffer, x->answer.data() + x->at, n);
  x->at += n;
  return (int)n;
}
int ScriptWrite(void* context, const void* data, int length) {
  ((Exchange*)context)->written.append((const char*)data, (size_t)length);
  return length;
}
int ScriptDisconnect(void*) { return 0; }

struct Answer {
  int status;  // 0 drop, -1 garbage
  const char* body;
};
const Answer kAnswers[] = {
    {200, "{}"},
    {201, "{}"},
    {400, "{\"error\":\"bad\"}"},
    {413, "{}"},
    {507, "{}"},
    {401, "{\"error\":\"key_required\"}"},
    {401, "{\"error\":\"stale\"}"},
    {401, "{\"error\":\"who\"}"},
    {409, "{\"error\":\"exists\"}"},
    {409, "{\"error\":\"no_access_record\"}"},
    {409, "{}"},
    {500, "{}"},
    {0, ""},
    {-1, ""},
};
const size_t kAnswerCount = sizeof kAnswers / sizeof kAnswers[0];

enum Kind {
  kPlain,
  kWithMeta,
  kPipeMeta,
  kLinkMeta,
  kFolderAtSent,
  kLinkAtFailed,
  kMarkedSent,
  kMarkedFailed,
  kLinkOutside,
  kLinkInside,
  kLinkLoop,
  kDangling,
  kPipe,
  kFolder,
  kKinds
};

struct Entry {
  Kind kind;
  std::string content;
  bool mayGo;    // the uploader may send it
  bool mustEnd;  // it must reach its outcome once the answers run out
};

std::string NameOf(uint8_t b) {
  unsigned k = b % 20;
  if (k < 16) {
    char name[16];
    snprintf(name, sizeof name, "q%02u.zac", k);
    return name;
  }
  if (k == 16) return "bad?name.zac";
  if (k == 17) return std::string(92, 'L') + ".zac";  // 96 characters
  if (k == 18) return "notes.txt";
  return "q%41.zac";
}

bool SafeName(const std::string& n) {
  for (char c : n)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

// Empties a folder without following anything in it (one level of folders).
void Empty(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  struct dirent* e;
  while ((e = readdir(d)) != nullptr) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      Empty(dir + "/" + e->d_name);
      unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR);
    } else {
      unlinkat(dirfd(d), e->d_name, 0);
    }
  }
  closedir(d);
}

bool Put(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
  close(fd);
  return ok;
}

std::string Read(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "(missing)";
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

struct World {
  std::string queue, outside;
  bool ok = false;
  World() {
    fuzz::Setup();
    static const StateMachineWorkerClock clock = {Now, Wall, Ticks, NoSleep};
    s_now = SystemMonotonicMS(nullptr);
    StateMachineWorker_SetClock(&clock);
    if (chdir(fuzz::Storage().c_str()) != 0) return;
    atexit([] {
      if (chdir("/") != 0) {
      }
    });
    queue = fuzz::Storage() + "/analytic";
    outside = fuzz::Root() + "/outside";
    mkdir(outside.c_str(), 0755);
    mkdir((outside + "/folder").c_str(), 0755);
    if (!Put(outside + "/secret", kSecret) || !Put(outside + "/victim", kVictim)) return;
    std::string certs = fuzz::Root() + "/etc/tuvo/certs";
    if (system(("mkdir -p '" + certs + "'").c_str()) != 0) return;
    Platform_HoldRealtimeMS(Wall());
    g_SystemTimeMS_IsSet = 1;
    if (ComID_Parse(kId, &g_TuvoCore.deviceId) <= 0) return;
    if (StateMachineWorker_Initialize() != 0) return;
    ok = TuvoCore_InitializeKey() == 0;
  }
};

SimpleHTTPClient* FindClient() {
  for (LinkedListNode* n = g_StateMachineWorker.tasks.first; n != nullptr; n = n->next) {
    StateMachineTask* t = (StateMachineTask*)n->item;
    if (!t->deleted && t->work == SimpleHTTPClient_Work) return (SimpleHTTPClient*)t->context;
  }
  return nullptr;
}

// The request's path and body.
void Split(const std::string& written, std::string* path, std::string* body) {
  size_t head = written.find("\r\n\r\n");
  size_t sp = written.find(' ');
  size_t sp2 = written.find(' ', sp + 1);
  if (head == std::string::npos || sp == std::string::npos || sp2 == std::string::npos) Mismatch("a request cut short");
  *path = written.substr(sp + 1, sp2 - sp - 1);
  *body = written.substr(head + 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (!w.ok) abort();
  fuzz::Reader in{data, size};
  // The card as it was left.
  mkdir(w.queue.c_str(), 0755);
  Empty(w.queue);
  std::map<std::string, Entry> entries;
  unsigned count = in.U8() % 24;
  for (unsigned i = 0; i < count && in.More(); i++) {
    Kind kind = (Kind)(in.U8() % kKinds);
    std::string name = NameOf(in.U8());
    size_t length = in.U8() % 32;
    std::string content;
    for (size_t j = 0; j < length; j++) content.push_back((char)in.U8());
    if (entries.count(name) != 0) continue;
    std::string path = w.queue + "/" + name;
    bool plain = kind <= kMarkedFailed;
    if (plain && !Put(path, content)) abort();
    int r = 0;
    switch (kind) {
      case kWithMeta: r = Put(path + ".meta", "k=" + std::to_string(i) + "\nsecond line") ? 0 : -1; break;
      case kPipeMeta: r = mkfifo((path + ".meta").c_str(), 0644); break;
      case kLinkMeta: r = symlink((w.outside + "/secret").c_str(), (path + ".meta").c_str()); break;
      case kFolderAtSent: r = mkdir((path + ".sent").c_str(), 0755); break;
      case kLinkAtFailed: r = symlink((w.outside + "/victim").c_str(), (path + ".failed").c_str()); break;
      case kMarkedSent: r = Put(path + ".sent", "") ? 0 : -1; break;
      case kMarkedFailed: r = Put(path + ".failed", "") ? 0 : -1; break;
      case kLinkOutside: r = symlink((w.outside + "/secret").c_str(), path.c_str()); break;
      case kLinkInside: r = symlink("q00.zac", path.c_str()); break;
      case kLinkLoop: r = symlink(name.c_str(), path.c_str()); break;
      case kDangling: r = symlink("gone.zac", path.c_str()); break;
      case kPipe: r = mkfifo(path.c_str(), 0644); break;
      case kFolder: r = mkdir(path.c_str(), 0755); break;
      default: break;
    }
    if (r != 0) abort();
    bool candidate = plain && name.size() <= ZAS_NAME_MAX && name.size() > 4 &&
                     name.compare(name.size() - 4, 4, ".zac") == 0;
    bool marked = kind == kMarkedSent || kind == kMarkedFailed;
    bool badMeta = kind == kPipeMeta || kind == kLinkMeta;
    Entry e{kind, content, candidate && !marked && !badMeta && SafeName(name), false};
    e.mustEnd = e.mayGo;
    entries[name] = e;
  }
  std::vector<uint8_t> answers(data + in.at, data + size);

  if (ZAS_Initialize("http://127.0.0.1:9", "analytic", "VQX01", "Plant room") != 0) abort();
  std::map<std::string, int> ended;  // name: outcomes the server gave
  size_t next = 0;
  bool accessSent = false;
  // Each answer takes at most a request turn and an idle one; then the plain
  // files, an access list and the passes over bad entries.
  const int limit = 100 + 6 * (int)entries.size() + 3 * (int)answers.size();
  int quiet = 0;
  for (int turn = 0; turn < limit; turn++) {
    const int32_t tasks = g_StateMachineWorker.tasks.count;
    ZAS_Work(s_now);
    if (g_ZAS->inFlight == 0) {
      // Past any back-off and the next listing.
      s_now += ZAS_BACKOFF_MAX_MS + 1000;
      bool done = accessSent;
      for (const auto& [name, e] : entries)
        if (e.mustEnd && ended[name] == 0) done = false;
      if (done && ++quiet > 3) break;
      continue;
    }
    quiet = 0;
    SimpleHTTPClient* c = FindClient();
    if (c == nullptr) Mismatch("a request in flight without its client");
    Exchange x;
    const Answer& a = next < answers.size() ? kAnswers[answers[next++] % kAnswerCount] : kAnswers[0];
    if (a.status == 0) {
      x.drop = true;
    } else if (a.status < 0) {
      x.answer = "XYZ\r\n\r\n";
    } else {
      char head[160];
      snprintf(head, sizeof head, "HTTP/1.1 %d X\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n", a.status,
               strlen(a.body));
      x.answer = std::string(head) + a.body;
    }
    StateMachineTask* task = c->task;
    if (c->transport.dispose != nullptr) c->transport.dispose(c->transport.context);
    c->transport = {&x, ScriptConnect, ScriptRead, ScriptWrite, ScriptDisconnect, nullptr};
    int inFlight = g_ZAS->inFlight;
    std::string current = g_ZAS->currentName;
    for (int pass = 0; pass < 20000 && g_ZAS->inFlight != 0; pass++) {
      SimpleHTTPClient_Work(task, s_now);
      s_now += 7;
    }
    if (g_ZAS->inFlight != 0) Mismatch("a request never ended");
    SimpleHTTPClient_Work(task, s_now);  // the client disposes itself
    for (int i = 0; i < 16 && g_StateMachineWorker.tasks.count > tasks; i++) StateMachineWorker_Work(nullptr);

    std::string path, body;
    Split(x.written, &path, &body);
    if (body.find(kSecret) != std::string::npos || x.written.find(kSecret) != std::string::npos)
      Mismatch("a file outside the root was sent");
    if (inFlight == 1) {
      if (path != std::string("/api/devices/") + kId + "/access") Mismatch("an access list to " + path);
      accessSent = true;
      continue;
    }
    const std::string prefix = std::string("/api/devices/") + kId + "/files/";
    if (path.compare(0, prefix.size(), prefix) != 0) Mismatch("an upload to " + path);
    std::string name = path.substr(prefix.size());
    if (name != current) Mismatch("an upload of " + name + " named " + current);
    auto it = entries.find(name);
    if (it == entries.end() || !it->second.mayGo) Mismatch("sent what must not go: " + name);
    if (ended[name] != 0) Mismatch("sent again after its outcome: " + name);
    if (body != it->second.content) Mismatch("the body of " + name + " is not its file");
    bool final = (a.status >= 200 && a.status <= 299) || a.status == 400 || a.status == 413 || a.status == 507 ||
                 (a.status == 409 && strstr(a.body, "\"exists\"") != nullptr);
    if (final) ended[name]++;
  }
  if (!accessSent) Mismatch("the access list never went");
  for (const auto& [name, e] : entries)
    if (e.mustEnd && ended[name] != 1) Mismatch("held back: " + name);
  if (Read(w.outside + "/victim") != kVictim || Read(w.outside + "/secret") != kSecret)
    Mismatch("a file outside the root changed");
  ZAS_Dispose();
  for (int i = 0; i < 16 && g_StateMachineWorker.tasks.count > 1; i++) StateMachineWorker_Work(nullptr);
  return 0;
}
