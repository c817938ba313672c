// A viewer session of the history replay, driven by the viewer's messages:
// "load", "SetFrame" and "Heartbeat" as they arrive on the session's channel
// (through the receiving stack of FuzzStack.h into the device's dispatch),
// between turns of the "Replay" task on a counter clock. Four series exist for
// the whole run: 60 s slots with a few samples, 1 ms slots, 2^33 ms slots and
// a ring of 64 one-second slots; a fifth uuid names no series.
//
// Input: a program of steps, each an op byte and its operands:
//   op & 3 == 0  "load": series choice (1); op & 4 version 2; op & 8 the body
//                cut after 8 bytes
//   op & 3 == 1  "SetFrame": series choice (1), from (8), a span byte s, then
//                s & 0x80: to (8) as is; else slots-1 (4) and an offset into the
//                last slot (1): to = from + (slots-1) * interval + offset;
//                op & 4 version 2; op & 8 the body cut to a length byte's % 34
//   op & 3 == 2  "Heartbeat": op & 4 as a Request, else UnAck
//   op & 3 == 3  the clock moves by (op >> 2) * 10 ms and the task works
// At the end a short stream still running is worked to its "EndFrame".
//
// Checked beyond "no fault":
// - a "SetFrame" starts a stream exactly when its window is one the viewer may
//   ask for (complete body, version 1, a loaded series, to not before from,
//   2 to 2^32-1 slots, the window's end representable), with the slot count
//   and start the window gives; a refused one leaves the stream as it was;
// - the order of that window's positions starts with 0 and T-1, never goes
//   from a finer stride to a coarser one, and names each position below T
//   once: in full for T up to 2^16 (a bitmap), over a prefix of 4096 beyond;
// - every turn returns (libFuzzer's time-out), examines at most 255 positions
//   and sends at most one frame per 100 ms; a stream ends only after T
//   positions were examined;
// - the session ends exactly when 60000 ms have passed since its first turn
//   or its last heartbeat.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "FuzzStack.h"
#include "FuzzSupport.h"
#include "Replay/Replay.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TimeSeries/TimeSeries.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "TuvoCore.h"

namespace {

const uint64_t kStart = 1767225600000ull;  // 2026-01-01T00:00Z

struct Series {
  const char* id;
  uint64_t interval;
  uint64_t ring;  // slots of a ring series, 0 linear
};
const Series kSeries[] = {
    {"7a3f0c1e-5b2d-4e6f-8a1b-2c3d4e5f6a70", 60000, 0},
    {"7a3f0c1e-5b2d-4e6f-8a1b-2c3d4e5f6a71", 1, 0},
    {"7a3f0c1e-5b2d-4e6f-8a1b-2c3d4e5f6a72", 1ull << 33, 0},
    {"7a3f0c1e-5b2d-4e6f-8a1b-2c3d4e5f6a73", 1000, 64},
};
const int kKnown = (int)(sizeof kSeries / sizeof kSeries[0]);
const char* kMissing = "7a3f0c1e-5b2d-4e6f-8a1b-2c3d4e5f6aff";

[[noreturn]] void Fail(const char* what, uint64_t a = 0, uint64_t b = 0) {
  fprintf(stderr, "Replay: %s (%llu, %llu)\n", what, (unsigned long long)a, (unsigned long long)b);
  abort();
}

void PutU64(std::string& s, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) s.push_back((char)(v >> shift));
}

std::string UuidBytes(const char* text) {
  uuid u;
  uuid_Parse(&u, text);
  return std::string((const char*)uuid_GetData(&u), 16);
}

struct World {
  fuzz::Stack stack;
  bool ok = false;

  World() {
    fuzz::Setup();
    std::string storage = fuzz::Root() + "/storage";
    mkdir(storage.c_str(), 0755);
    if (chdir(storage.c_str()) != 0 || mkdir("TS", 0755) != 0) return;
    if (stack.core == nullptr || StateMachineWorker_Initialize() != 0) return;
    g_TuvoCore.coreSession = stack.core;
    for (const Series& s : kSeries) {
      TimeSeries* ts = nullptr;
      if (TimeSeriesRegistry_Acquire(s.id, 1, &ts) < 0 || ts == nullptr) return;
      int rc = TimeSeries_Create(ts, kStart, s.interval, ComValue_Type_FLOAT);
      if (rc == 0 && s.ring != 0) rc = TimeSeries_SetCircular(ts, s.ring, kStart);
      for (uint64_t k : {0ull, 1ull, 2ull, 8ull, 200ull}) {
        uint64_t t = kStart + k * s.interval;
        ComValue v;
        ComValue_SetFloat(&v, 0.5f + (float)k, 1);
        if (rc == 0) rc = TimeSeries_SetValue(ts, &t, &v, 1);
      }
      TimeSeriesRegistry_Release(s.id, 1);
      if (rc != 0) return;
    }
    ok = Replay_Initialize() == 0;
  }
};

// The harness's own account of the viewer session.
struct Viewer {
  ReplaySession* session = nullptr;
  uint64_t expiry = 0;  // as the session should hold it
  std::set<int> loaded;
  uint16_t messageId = 1;
};

bool Alive(const ReplaySession* s) {
  for (LinkedListNode* n = g_Replay->sessions.first; n != nullptr; n = n->next)
    if (n->item == s) return true;
  return false;
}

void Open(World& w, Viewer& v) {
  v = Viewer();
  v.session = Replay_NewSession(&w.stack.peer);
  if (v.session == nullptr) Fail("no viewer session");
}

void Deliver(World& w, Viewer& v, const char* method, int type, const std::string& body) {
  ComMessage m;
  ComMessage_Initialize(&m, type, -1);
  ComValue_SetUInt16(&m.id, v.messageId++);
  m.src = w.stack.peer;
  m.dst = w.stack.own;
  ComValue_SetString(&m.function, "Core", 0);
  ComValue_SetUUID(&m.channel, uuid_GetData(&v.session->id));
  ComMessage_SetMethodString(&m, method);
  m.content = ComMessage_Content_RAW;
  m.proto = ComMessage_ProtoType_VOVI;
  Buffer_AddBuffer(&m.body, body.data(), (uint32_t)body.size());
  m.time = w.stack.now;
  vOviDevice_MessageReceived(w.stack.device, &m, w.stack.now);
  ComMessage_Dispose(&m);
  w.stack.Tick(0);
}

// The order of a window of the given size, walked on a record of its own.
void CheckOrder(uint32_t slots) {
  // Sizes already walked are skipped (kept in a table, not allocated per input).
  static uint32_t checked[4096];
  uint32_t& slot = checked[(slots * 2654435761u) >> 20];
  if (slot == slots) return;
  slot = slots;
  ReplaySession s;
  memset(&s, 0, sizeof s);
  ReplaySession_StartOrder(&s, slots);
  const bool whole = slots <= (1u << 16);
  std::vector<bool> seen(whole ? slots : 0);
  std::set<uint32_t> prefix;
  uint32_t n = 0, p = 0;
  int zeros = 32;
  while ((whole || n < 4096) && ReplaySession_NextPosition(&s, &p)) {
    if (p >= slots) Fail("a position outside the window", p, slots);
    if (n == 0 && p != 0) Fail("the order does not start with 0", p, slots);
    if (n == 1 && p != slots - 1) Fail("the second position is not T-1", p, slots);
    if (n >= 2) {
      int z = __builtin_ctz(p);
      if (z > zeros) Fail("a coarser stride after a finer one", p, slots);
      zeros = z;
    }
    if (whole ? seen[p] : !prefix.insert(p).second) Fail("a position twice", p, slots);
    if (whole) seen[p] = true;
    n++;
    if (whole && n > slots) Fail("more positions than the window has", n, slots);
  }
  if (whole && n != slots) Fail("positions left out", n, slots);
  if (!whole && n != 4096) Fail("the order of a large window stops early", n, slots);
}

void Load(World& w, Viewer& v, uint8_t op, fuzz::Reader& in) {
  int choice = in.U8() % (kKnown + 1);
  const char* id = choice < kKnown ? kSeries[choice].id : kMissing;
  std::string body(1, (op & 4) ? 2 : 1);
  body += UuidBytes(id);
  if (op & 8) body.resize(8);
  Deliver(w, v, "load", ComMessage_Type_Request, body);
  if (!(op & 4) && !(op & 8) && choice < kKnown) v.loaded.insert(choice);
}

void SetFrame(World& w, Viewer& v, uint8_t op, fuzz::Reader& in) {
  int choice = in.U8() % (kKnown + 1);
  uint64_t interval = choice < kKnown ? kSeries[choice].interval : 60000;
  uint64_t from = in.U(8), to;
  uint8_t span = in.U8();
  if (span & 0x80) {
    to = in.U(8);
  } else {
    uint64_t steps = in.U(4);
    to = from + steps * interval + in.U8() % interval;  // wraps as a viewer's arithmetic may
  }
  std::string body(1, (op & 4) ? 2 : 1);
  body += UuidBytes(choice < kKnown ? kSeries[choice].id : kMissing);
  PutU64(body, from);
  PutU64(body, to);
  if (op & 8) body.resize(in.U8() % 34);

  // What the session must make of it, in 128 bits.
  bool accept = body.size() >= 33 && body[0] == 1 && v.loaded.count(choice) != 0 && to >= from;
  unsigned __int128 slots = 0;
  if (accept) {
    unsigned __int128 first = from / interval, last = to / interval;
    slots = last - first + 1;
    accept = slots >= 2 && slots <= UINT32_MAX && (last + 1) * interval <= UINT64_MAX;
  }
  ReplaySession before = *v.session;
  Deliver(w, v, "SetFrame", ComMessage_Type_Request, body);
  ReplaySession* s = v.session;
  if (accept) {
    if (!s->streaming || s->done || s->slots != (uint32_t)slots || s->position != 0)
      Fail("an accepted window does not stream", (uint64_t)slots, s->slots);
    if (s->windowStart != from / interval * interval) Fail("the window starts elsewhere", s->windowStart, from);
    CheckOrder(s->slots);
  } else if (s->streaming != before.streaming || s->slots != before.slots || s->position != before.position ||
             s->windowStart != before.windowStart || s->done != before.done) {
    Fail("a refused window changed the stream", (uint64_t)slots, s->slots);
  }
}

// One turn of the task; false when the session ended.
bool Turn(World& w, Viewer& v, uint64_t step) {
  w.stack.now += step;
  const uint64_t now = w.stack.now;
  ReplaySession before = *v.session;
  if (v.expiry == 0) v.expiry = now + REPLAY_EXPIRY_MS;
  Replay_Work(g_Replay->task, now);
  bool alive = Alive(v.session);
  if (alive != (now < v.expiry)) Fail("the session ends at the wrong time", now, v.expiry);
  if (!alive) return false;
  ReplaySession* s = v.session;
  if (s->position - before.position > REPLAY_FRAME_POSITIONS) Fail("a frame of more than 255 positions", s->position);
  if (s->position != before.position && (before.nextFrame >= now || s->nextFrame != now + REPLAY_FRAME_MS))
    Fail("a frame within 100 ms of the last", before.nextFrame, now);
  if (s->done && s->position != s->slots) Fail("a stream ends before every position", s->position, s->slots);
  w.stack.Tick(0);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();  // the series and the service live for the whole run
  if (!world->ok) Fail("the set-up failed");
  World& w = *world;
  Viewer v;
  Open(w, v);
  fuzz::Reader in{data, size};
  for (int steps = 0; in.More() && steps < 400; steps++) {
    uint8_t op = in.U8();
    switch (op & 3) {
      case 0: Load(w, v, op, in); break;
      case 1: SetFrame(w, v, op, in); break;
      case 2:
        Deliver(w, v, "Heartbeat", (op & 4) ? ComMessage_Type_Request : ComMessage_Type_UnAck, "x");
        v.expiry = w.stack.now + REPLAY_EXPIRY_MS;
        break;
      default:
        if (!Turn(w, v, (uint64_t)(op >> 2) * 10)) Open(w, v);
    }
  }
  // A short stream runs on to its end: every position, then "EndFrame".
  if (v.session->streaming && v.session->slots <= 16 * REPLAY_FRAME_POSITIONS) {
    for (int i = 0; i < 20 && v.session->streaming; i++) {
      Deliver(w, v, "Heartbeat", ComMessage_Type_UnAck, "");
      v.expiry = w.stack.now + REPLAY_EXPIRY_MS;
      if (!Turn(w, v, REPLAY_FRAME_MS + 1)) Fail("the session ended while kept alive");
    }
    if (v.session->streaming) Fail("a short stream does not end", v.session->position, v.session->slots);
  }
  LinkedList_Remove(&g_Replay->sessions, v.session);
  ReplaySession_Dispose(v.session);
  // What is still queued for the viewer times out, so that an input ends with
  // what it allocated freed.
  for (int i = 0; i < 30 && w.stack.transport.outgoing.count > 0; i++) w.stack.Tick(1000);
  return 0;
}
