// Cost of the exchange of points between controllers.
//
// 1. Project: one RemotePoints_Work pass with every table full (32 device
//    locations, 8 peers, 16 queries in flight, 32 queued values waiting for
//    them, 32 sources with a request in flight) and nothing due.
//    Reference, same run: the same pass with empty tables.
// 2. Project: a "set" from a peer controller on a second stack, from its send
//    to the new value in the local point (header built and parsed, transport,
//    session, the module's checks, the value parsed and received).
//    Reference, same run: a bare UnAck vOvi message with the same body between
//    the same two stacks, taken by a raw handler.
// Run: build/release/bench/RemotePoints_bench
#include <benchmark/benchmark.h>
#include <jansson.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "Folder/Folder.h"
#include "Platform/Platform.h"
#include "Scheduler/Scheduler.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoCore.h"
#include "VirtualDevice/RemotePoints.h"
#include "VirtualDevice/VirtualManager.h"
#include "vOvi/Client/CloudClient.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviNetwork.h"
#include "vOvi/vOviSession.h"
#include "vOvi/vOviTransport.h"

namespace {

std::map<std::string, double> g_ns;
uint64_t g_now = 10000000;
uint64_t Clock(void*) { return g_now; }
uint64_t PointClock() { return g_now; }

double Seconds() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Note(benchmark::State& state, const char* name, double started) {
  if (state.iterations() > 0) g_ns[name] = (Seconds() - started) * 1e9 / (double)state.iterations();
}

struct Stack {
  vOviTransport transport;
  vOviNetwork network;
  Stack() {
    vOviTransport_Initialize(&transport);
    vOviNetwork_Initialize(&network);
    vOviTransport_SetClock(&transport, Clock, nullptr);
    transport.lower = {&network, vOviNetwork_GetMaxSize};
    network.upper.context = &transport;
    network.upper.NextMessage = vOviTransport_NextMessage;
    network.upper.MessageReceived = vOviTransport_MessageReceived;
  }
};

Stack* g_a = nullptr;
Stack* g_b = nullptr;
ComMessage g_packet;

int Move(Stack& from, Stack& to) {
  Buffer_Reset(&g_packet.body);
  if (vOviNetwork_NextMessage(&from.network, &g_packet, g_now) != 1) return 0;
  vOviNetwork_MessageReceived(&to.network, &g_packet, g_now);
  return 1;
}

void Pump() {
  while (Move(*g_a, *g_b) + Move(*g_b, *g_a) > 0) {
  }
}

// Both transports' work (sent messages are freed there), then the packets.
void Step() {
  vOviTransport_Work(&g_a->transport, nullptr, g_now);
  vOviTransport_Work(&g_b->transport, nullptr, g_now);
  Pump();
}

ComValue Value(const char* text) {
  ComValue v;
  ComValue_Clear(&v);
  ComValue_Parse(text, &v);
  return v;
}

const char* kController = "a3d1e733-0000-0000-0000-0254564f0001";
const char* kPeer = "a3d1e733-0001-0000-0000-0254564f0001";
const char* kNetwork = "6a0e2c4d-8b1f-4e3a-9c5d-7f1e2d3c4b5a";
const char* kLocal = "5b0c1f2e-3a4d-4e5f-8a9b-0c1d2e3f4a5b";

vOviDevice* g_da = nullptr;
vOviDevice* g_db = nullptr;
vOviSession* g_peer = nullptr;   // the peer controller's "rpoint" session
vOviSession* g_plain = nullptr;  // the reference's raw session on stack a
vOviSession* g_sender = nullptr;  // its sender on stack b
VirtualPoint* g_point = nullptr;
int g_raw = 0;

int TakeRaw(void*, ComMessage*, uint64_t) {
  g_raw++;
  return 1;
}

int MakePoint(VirtualDeviceModel*, void*, json_t*, VirtualDevice* device) {
  return VirtualDevice_CreatePoint(device, json_pack("{s:s, s:i, s:i}", "name", "T", "direction", 0, "type", 7),
                                   nullptr);
}

bool Prepare() {
  ComMessage_Initialize(&g_packet, ComMessage_Type_UnAck, 600);
  g_a = new Stack();
  g_b = new Stack();
  ComValue net = Value((std::string("UUID(") + kNetwork + ")").c_str());
  ComValue own = Value((std::string("UUID(") + kController + ")").c_str());
  ComValue peer = Value((std::string("UUID(") + kPeer + ")").c_str());
  if (vOviTransport_CreateDevice(&g_a->transport, &own, &net, &g_da) != 0 ||
      vOviTransport_CreateDevice(&g_b->transport, &peer, &net, &g_db) != 0)
    return false;
  ComValue core = Value("STRING(Core)");
  if (vOviDevice_CreateSession(g_da, nullptr, &core, nullptr, nullptr, &g_TuvoCore.coreSession) != 0) return false;
  static CloudClientNetwork network;
  network.device = g_da;
  g_CloudNetwork = &network;
  VirtualPoint_SetClock(PointClock);
  if (StateMachineWorker_Initialize() != 0 || Scheduler_Initialize() != 0 || VirtualManager_Initialize() != 0)
    return false;
  VirtualDeviceModel* model = VirtualManager_RegisterModel(nullptr, "device", "BENCH", "Benchmark");
  if (model == nullptr) return false;
  model->create = MakePoint;
  json_t* j = json_pack("{s:s, s:{}}", "id", kLocal, "data");
  VirtualDevice* device = nullptr;
  int rc = VirtualManager_CreateDevice("BENCH", j, &device);
  json_decref(j);
  if (rc != 0 || VirtualDevice_GetPoint(device, "T", &g_point) != 0) return false;
  ComValue function = Value("STRING(VirtualDevice)"), channel = Value("UI8(0)"), raw = Value("STRING(Bench)");
  if (vOviDevice_CreateSession(g_db, nullptr, &function, &channel, nullptr, &g_peer) != 0 ||
      vOviDevice_CreateSession(g_da, nullptr, &raw, nullptr, nullptr, &g_plain) != 0 ||
      vOviDevice_CreateSession(g_db, nullptr, &raw, nullptr, nullptr, &g_sender) != 0)
    return false;
  g_plain->messageReceived = TakeRaw;
  // The peer announces, so that its "set" reaches the points.
  json_t* announce = json_pack("{s:i, s:s, s:s, s:i}", "v", 1, "cmd", "announce", "hash", "00000001", "count", 1);
  ComMessage* m = nullptr;
  vOviSession_CreateJSONMessage(g_peer, nullptr, ComMessage_Type_UnAck, "rpoint", announce, &m);
  json_decref(announce);
  if (m == nullptr || vOviSession_SendMessage(g_peer, m, 0, 1, nullptr, nullptr) != 0) return false;
  for (int i = 0; i < 20; i++) {
    g_now += 10;
    vOviTransport_Work(&g_a->transport, nullptr, g_now);
    vOviTransport_Work(&g_b->transport, nullptr, g_now);
    Pump();
    VirtualManager_Work(g_now);
  }
  return RemotePoints_GetState() != nullptr;
}

// Every table full with entries that are waiting, none due at g_now.
void Fill(RemotePoints* st) {
  char text[64];
  for (int i = 0; i < REMOTEPOINTS_PEERS; i++) {
    RemotePointsPeer& p = st->peers[i];
    memset(&p, 0, sizeof p);
    p.used = 1;
    snprintf(text, sizeof text, "a3d1e733-00%02x-0000-0000-0254564f0009", i + 16);
    uuid_Parse(&p.id, text);
    p.lastSeen = g_now;
    p.hashKnown = 1;
    p.inFlight = REMOTEPOINTS_PEER_IN_FLIGHT;
    p.lastRequest = g_now;
  }
  for (int i = 0; i < REMOTEPOINTS_LOCATIONS; i++) {
    RemotePointsLocation& l = st->locations[i];
    l.used = 1;
    snprintf(text, sizeof text, "10000000-0000-4000-8000-%012x", i);
    uuid_Parse(&l.device, text);
    l.peer = st->peers[i % REMOTEPOINTS_PEERS].id;
    l.lastSeen = g_now;
  }
  for (int i = 0; i < REMOTEPOINTS_QUERIES; i++) {
    RemotePointsQuery& q = st->queries[i];
    memset(&q, 0, sizeof q);
    q.used = 1;
    snprintf(text, sizeof text, "20000000-0000-4000-8000-%012x", i);
    uuid_Parse(&q.device, text);
    q.sent = 1;
    q.inFlight = 1;
    q.lastUse = g_now;
  }
  for (int i = 0; i < REMOTEPOINTS_SENDS; i++) {
    RemotePointsSend& e = st->sends[i];
    e.used = 1;
    e.device = st->queries[i % REMOTEPOINTS_QUERIES].device;
    snprintf(e.destination, sizeof e.destination, "%s.P%d", e.device.text, i);
    snprintf(e.value, sizeof e.value, "I32(%d)", i);
    e.queuedAt = g_now;
  }
  for (int i = 0; i < REMOTEPOINTS_SOURCES; i++) {
    RemotePointsSource& s = st->sources[i];
    s.used = 1;
    s.device = st->locations[i].device;
    snprintf(s.source, sizeof s.source, "%s.O", s.device.text);
    s.inFlight = 1;
    s.lastRequest = g_now;
    s.lastUse = g_now;
  }
  st->nextAnnounce = g_now + 60000;
  st->nextHousekeeping = g_now + 1000;
  st->localChange = 0;
}

RemotePoints g_saved;

void BM_WorkFullTables(benchmark::State& state) {
  RemotePoints* st = RemotePoints_GetState();
  g_saved = *st;
  Fill(st);
  double started = Seconds();
  for (auto _ : state) RemotePoints_Work(g_now);
  Note(state, "full", started);
  *st = g_saved;
}

void BM_WorkEmptyTables(benchmark::State& state) {
  RemotePoints* st = RemotePoints_GetState();
  g_saved = *st;
  vOviSession* session = st->session;
  memset(st, 0, sizeof *st);
  st->session = session;
  st->nextAnnounce = g_now + 60000;
  st->nextHousekeeping = g_now + 1000;
  double started = Seconds();
  for (auto _ : state) RemotePoints_Work(g_now);
  Note(state, "empty", started);
  *st = g_saved;
}

int g_counter = 0;

void BM_SetIntoPoint(benchmark::State& state) {
  ComValue dst = Value((std::string("UUID(") + kController + ")").c_str());
  std::string address = std::string(kLocal) + ".T";
  int missed = 0;
  uuid peerId;
  uuid_Parse(&peerId, kPeer);
  RemotePointsPeer* peer = nullptr;
  for (RemotePointsPeer& p : RemotePoints_GetState()->peers)
    if (p.used && memcmp(p.id.data, peerId.data, 16) == 0) peer = &p;
  if (peer == nullptr) {
    state.SkipWithError("the peer is not known");
    return;
  }
  double started = Seconds();
  for (auto _ : state) {
    // The clock stands still here: the per-second receive limit is reopened
    // for every message (the path is measured, not the limit).
    peer->windowCount = 0;
    char value[32];
    snprintf(value, sizeof value, "I32(%d)", ++g_counter);
    json_t* j = json_pack("{s:i, s:s, s:s, s:s}", "v", 1, "cmd", "set", "dst", address.c_str(), "value", value);
    ComMessage* m = nullptr;
    vOviSession_CreateJSONMessage(g_peer, &dst, ComMessage_Type_UnAck, "rpoint", j, &m);
    json_decref(j);
    if (m == nullptr) {
      state.SkipWithError("no message");
      return;
    }
    m->dst = dst;
    vOviSession_SendMessage(g_peer, m, 0, 1, nullptr, nullptr);
    Step();
    if (g_point->written.payload.i32 != g_counter) missed++;
  }
  Note(state, "set", started);
  if (missed > 0) state.SkipWithError("a value did not arrive");
}

void BM_BareMessage(benchmark::State& state) {
  ComValue dst = Value((std::string("UUID(") + kController + ")").c_str());
  std::string address = std::string(kLocal) + ".T";
  int before = g_raw;
  double started = Seconds();
  for (auto _ : state) {
    char value[32];
    snprintf(value, sizeof value, "I32(%d)", ++g_counter);
    json_t* j = json_pack("{s:i, s:s, s:s, s:s}", "v", 1, "cmd", "set", "dst", address.c_str(), "value", value);
    ComMessage* m = nullptr;
    vOviSession_CreateJSONMessage(g_sender, &dst, ComMessage_Type_UnAck, "rpoint", j, &m);
    json_decref(j);
    if (m == nullptr) {
      state.SkipWithError("no message");
      return;
    }
    m->dst = dst;
    vOviSession_SendMessage(g_sender, m, 0, 1, nullptr, nullptr);
    Step();
  }
  Note(state, "bare", started);
  if (g_raw - before != (int)state.iterations()) state.SkipWithError("a message did not arrive");
}

BENCHMARK(BM_WorkFullTables)->MinTime(0.3);
BENCHMARK(BM_WorkEmptyTables)->MinTime(0.3);
BENCHMARK(BM_SetIntoPoint)->MinTime(0.3);
BENCHMARK(BM_BareMessage)->MinTime(0.3);

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = std::string(Platform_Path(PLATFORM_PATH_TMP)) + "/RemotePoints_bench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0) {
    fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  if (!Prepare()) {
    fprintf(stderr, "the exchange could not be set up\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("RemotePoints_Work with nothing due:\n");
  printf("  every table full %8.1f ns/pass   empty tables %8.1f ns/pass   ratio %.2f\n", g_ns["full"], g_ns["empty"],
         g_ns["empty"] > 0 ? g_ns["full"] / g_ns["empty"] : 0);
  printf("A peer's \"set\" into a local point, across two stacks:\n");
  printf("  set to the point %8.0f ns   bare vOvi message %8.0f ns   ratio %.2f\n", g_ns["set"], g_ns["bare"],
         g_ns["bare"] > 0 ? g_ns["set"] / g_ns["bare"] : 0);
  VirtualManager_Dispose();
  Folder_RemoveAll(".");
  if (chdir("/") == 0) rmdir(tmpl.c_str());
  return 0;
}
