// Cost of communication and I/O-board blocks.
//
// 1. Project: frames per second from a TCPCarrier, vOviDataLink and
//    vOviNetwork stack built from blocks to a far end (our own link and
//    network layer) over a loopback TCP connection, 100-byte bodies; the
//    application and the worker's priority task run as the main loop runs them
//    (without the worker's throttle sleep).
//    Reference, same run: two vOviLink instances alone on the same kind of
//    connection, the same bodies.
// 2. Project: one pass over 64 DigitalOutput blocks, each driving its own
//    output of a board object made in process (the input flips every pass).
//    Reference: 64 direct Peripheral_SetValue calls with the same values.
// Run inside the private network namespace: tests/netns.sh -- build/release/bench/LogicIO_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <jansson.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "Buffer/Buffer.h"
#include "Communication/ComMessage.h"
#include "Hardware/Hardware.h"
#include "Hardware/HardwareStorage.h"
#include "JSON/jansson_extend.h"
#include "Logics/Blocks/Communication/LogicsCommunication.h"
#include "Logics/Logic.h"
#include "Logics/Logics.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "portability/portability.h"
#include "vOvi/vOviLink.h"
#include "vOvi/vOviNetwork.h"

namespace {

constexpr int kOutputs = 64;
std::map<std::string, double> g_rate;
Logics g_module;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int FdRead(void* c, void* buffer, int size) {
  ssize_t n = read(*(int*)c, buffer, (size_t)size);
  return n > 0 ? (int)n : 0;
}
int FdWrite(void* c, const void* data, int length) {
  ssize_t n = write(*(int*)c, data, (size_t)length);
  return n > 0 ? (int)n : 0;
}

// Offers a 100-byte message on every pull; counts what arrives.
struct Upper {
  uint64_t received = 0;
  int network = 0;  // 1: above a network layer (a Service message), 0: straight on a link
  static int Next(void* c, ComMessage* m, uint64_t now) {
    Upper* u = (Upper*)c;
    if (u->network) {
      m->type = ComMessage_Type_Service;
      m->proto = ComMessage_ProtoType_VOVI;
      ComMessage_SetMethodString(m, "B");
    }
    for (int i = 0; i < 100 - (u->network ? 16 : 0); i++) Buffer_AddUInt8(&m->body, (uint8_t)i);
    return 1;
  }
  static int Received(void* c, ComMessage* m, uint64_t now) {
    ((Upper*)c)->received++;
    return 1;
  }
};

int Listener(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, (struct sockaddr*)&a, &len) != 0)
    return -1;
  *port = ntohs(a.sin_port);
  return fd;
}

int NonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct FarEnd {
  int fd;
  vOviLink link{};
  vOviNetwork net{};
  Upper upper;
  explicit FarEnd(int descriptor) : fd(NonBlocking(descriptor)) {
    vOviLink_Initialize(&link, &fd, nullptr, FdRead, FdWrite, nullptr);
    vOviNetwork_Initialize(&net);
    link.upper = {&net, vOviNetwork_NextMessage, vOviNetwork_MessageReceived, nullptr};
    net.lower = {&link, vOviLink_GetMaxSize};
    net.upper = {&upper, nullptr, Upper::Received, nullptr};
  }
  ~FarEnd() {
    vOviLink_Dispose(&link);
    vOviNetwork_Dispose(&net);
    close(fd);
  }
};

void BM_BlockStack(benchmark::State& state) {
  uint16_t port = 0;
  int listener = Listener(&port);
  char doc[1024];
  snprintf(doc, sizeof doc,
           "{\"version\":3,\"name\":\"Bench\",\"block\":["
           "{\"id\":1,\"type\":1102,\"uuid\":\"00000000-0000-4000-8000-000000000001\",\"constant\":{\"Address\":"
           "\"127.0.0.1\",\"Port\":%u}},"
           "{\"id\":2,\"type\":1112,\"uuid\":\"00000000-0000-4000-8000-000000000002\",\"input\":[{\"type\":"
           "\"CARRIER_LINE\",\"name\":\"Carrier\",\"output\":\"Carrier\",\"block\":1}]},"
           "{\"id\":3,\"type\":1121,\"uuid\":\"00000000-0000-4000-8000-000000000003\",\"input\":[{\"type\":"
           "\"NETWORK_LINE\",\"name\":\"Network\",\"output\":\"Network\",\"block\":2}]}]}",
           port);
  json_t* json = json_loads(doc, 0, nullptr);
  Logic* logic = nullptr;
  Logic_Initialize(&g_module, nullptr, json, nullptr, nullptr, &logic);
  json_decref(json);
  Upper sender;
  sender.network = 1;
  uint64_t now = SystemMonotonicMS(nullptr);
  for (int i = 0; i < 3; i++) {
    Logic_Work(logic, (double)now / 1000.0, -1);
    StateMachineWorker_Work(&now);
  }
  for (LinkedListNode* n = logic->blocks.first; n != nullptr; n = n->next) {
    LogicBlock* b = (LogicBlock*)n->item;
    NETWORK_LINE* line = nullptr;
    if (b->id == 3 && LogicBlock_GetOutput(b, "NETWORK_LINE", "Network", (void**)&line) == 1) {
      line->upperContext = &sender;
      line->upperNextMessage = Upper::Next;
    }
  }
  int peer = accept(listener, nullptr, nullptr);
  FarEnd far(peer);
  double started = Now();
  for (auto _ : state) {
    now = SystemMonotonicMS(nullptr);
    Logic_Work(logic, (double)now / 1000.0, -1);
    StateMachineWorker_Work(&now);
    vOviLink_Work(&far.link, nullptr, now);
  }
  double elapsed = Now() - started;
  g_rate["stack"] = far.upper.received / elapsed;
  state.counters["frames/s"] = g_rate["stack"];
  Logic_Dispose(logic);
  close(listener);
}

void BM_LinkAlone(benchmark::State& state) {
  uint16_t port = 0;
  int listener = Listener(&port);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(client, (struct sockaddr*)&a, sizeof a);
  int peer = accept(listener, nullptr, nullptr);
  NonBlocking(client);
  NonBlocking(peer);
  vOviLink tx{}, rx{};
  vOviLink_Initialize(&tx, &client, nullptr, FdRead, FdWrite, nullptr);
  vOviLink_Initialize(&rx, &peer, nullptr, FdRead, FdWrite, nullptr);
  Upper sender, receiver;
  tx.upper = {&sender, Upper::Next, nullptr, nullptr};
  rx.upper = {&receiver, nullptr, Upper::Received, nullptr};
  double started = Now();
  for (auto _ : state) {
    uint64_t now = SystemMonotonicMS(nullptr);
    vOviLink_Work(&tx, nullptr, now);
    vOviLink_Work(&rx, nullptr, now);
  }
  double elapsed = Now() - started;
  g_rate["link"] = receiver.received / elapsed;
  state.counters["frames/s"] = g_rate["link"];
  vOviLink_Dispose(&tx);
  vOviLink_Dispose(&rx);
  close(client);
  close(peer);
  close(listener);
}

HardwareStorage g_storage;
Logic* g_outputs = nullptr;
Peripheral* g_io[kOutputs];
uint8_t* g_input = nullptr;

void BM_DigitalOutputPass(benchmark::State& state) {
  double started = Now();
  uint8_t flip = 0;
  for (auto _ : state) {
    *g_input = flip ^= 1;
    Logic_Work(g_outputs, 1.0, -1);
  }
  g_rate["outputs"] = (Now() - started) * 1e9 / ((double)state.iterations() * kOutputs);
}

void BM_SetValueDirect(benchmark::State& state) {
  double started = Now();
  uint8_t flip = 0;
  ComValue v;
  for (auto _ : state) {
    flip ^= 1;
    for (int i = 0; i < kOutputs; i++) {
      ComValue_Clear(&v);
      ComValue_SetBool(&v, flip);
      Peripheral_SetValue(g_io[i], &v);
    }
    benchmark::ClobberMemory();
  }
  g_rate["direct"] = (Now() - started) * 1e9 / ((double)state.iterations() * kOutputs);
}

bool MakeOutputs() {
  if (HardwareStorage_Start(&g_storage, HARDWARESTORAGE_FILE) != 0) return false;
  if (Hardware_InitializeGlobal(0, nullptr, &g_storage.fs) != 0) return false;
  ComValue on;
  ComValue_Clear(&on);
  ComValue_SetBool(&on, 1);
  for (int i = 0; i < kOutputs; i++) {
    Peripheral* p = Hardware_GetPeripheral(g_Hardware, (uint16_t)i);
    if (p == nullptr && Peripheral_InitializePtr(g_Hardware, (uint16_t)i, &p) < 0) return false;
    char name[16];
    snprintf(name, sizeof name, "DO%d", i);
    if (Peripheral_Setup(p, (uint8_t)i, PERIPHERAL_TYPE_DIGITAL_OUTPUT, PERIPHERAL_DIRECTION_MWSR, name) != 0) return false;
    Peripheral_SetRemote(p, &on);
    g_io[i] = p;
  }
  std::string doc = "{\"version\":3,\"name\":\"Bench\",\"block\":[{\"id\":1,\"type\":2,\"uuid\":\"00000000-0000-4000-8000-000000000001\"}";
  for (int i = 0; i < kOutputs; i++) {
    char block[256];
    snprintf(block, sizeof block,
             ",{\"id\":%d,\"type\":103,\"uuid\":\"00000000-0000-4000-8000-%012d\",\"constant\":{\"Channel\":%d},"
             "\"input\":[{\"type\":\"BOOL\",\"name\":\"Input\",\"output\":\"Output\",\"block\":1}]}",
             i + 10, i + 10, i);
    doc += block;
  }
  doc += "]}";
  json_t* json = json_loads(doc.c_str(), 0, nullptr);
  if (Logic_Initialize(&g_module, nullptr, json, nullptr, nullptr, &g_outputs) != 0) return false;
  json_decref(json);
  LogicBlock* input = (LogicBlock*)g_outputs->blocks.first->item;
  return LogicBlock_GetOutput(input, "BOOL", "Output", (void**)&g_input) == 1;
}

}  // namespace

BENCHMARK(BM_BlockStack)->MinTime(1.0);
BENCHMARK(BM_LinkAlone)->MinTime(1.0);
BENCHMARK(BM_DigitalOutputPass)->MinTime(0.5);
BENCHMARK(BM_SetValueDirect)->MinTime(0.5);

int main(int argc, char** argv) {
  char dir[] = "/tmp/logic-io-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
    fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  jansson_UseProgramAllocator();
  // The worker's throttle would pace the passes (and the link with them) to
  // the main loop's rate; the figure here is the stack's own cost.
  static const StateMachineWorkerClock noThrottle = {nullptr, nullptr, nullptr, [](uint32_t) {}};
  StateMachineWorker_SetClock(&noThrottle);
  StateMachineWorker_Initialize();
  wString_Initialize(&g_module.folder, 16);
  wString_Set(&g_module.folder, LOGICS_FOLDER);
  LinkedList_Initialize(&g_module.applications);
  if (!MakeOutputs()) {
    fprintf(stderr, "the board object could not be made\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("Frames through TCPCarrier, vOviDataLink and vOviNetwork over loopback (100-byte frames):\n");
  printf("  block stack %10.0f frames/s   vOviLink alone %10.0f frames/s   ratio %.2f\n", g_rate["stack"],
         g_rate["link"], g_rate["link"] > 0 ? g_rate["stack"] / g_rate["link"] : 0.0);
  printf("One pass over %d DigitalOutput blocks:\n", kOutputs);
  printf("  Logic_Work %8.2f ns/block   direct Peripheral_SetValue %8.2f ns/call   ratio %.2f\n", g_rate["outputs"],
         g_rate["direct"], g_rate["outputs"] / g_rate["direct"]);
  Logic_Dispose(g_outputs);
  Hardware_DisposeGlobal();
  HardwareStorage_Stop(&g_storage);
  StateMachineWorker_Dispose();
  std::string cleanup = std::string("rm -rf ") + dir;
  if (system(cleanup.c_str()) != 0) return 1;
  return 0;
}
