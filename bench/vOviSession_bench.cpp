// Cost of the session layer's protection.
//
// 1. AES round trips: a 200-byte Request on a keyed session, encrypted, built
//    into its network header, parsed by a second stack, decrypted, answered on
//    the peer's keyed session with a 200-byte Response, encrypted, carried back
//    and decrypted for the caller. Reference: the AES-256-CBC work of one round
//    trip called directly (two encryptions, two decryptions of 200 bytes).
// 2. RSA-2048 "Encrypt" handshakes: a client session asks for encryption, the
//    serving session decrypts the offered key with the device key (loaded and
//    unlocked from its key file, as on every handshake), makes the encrypted
//    session and answers; the client makes its child. The client then releases
//    it. Reference: ComKey_Encrypt and ComKey_Decrypt of the 52-byte block.
//
// Keys are made with openssl in a temporary folder at start.
// Run: build/release/bench/vOviSession_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Auth/Auth_Client.h"
#include "Buffer/Buffer.h"
#include "Communication/ComKey.h"
#include "Communication/ComPrivateKey.h"
#include "Communication/ComPublicKey.h"
#include "NLog/NLog.h"
#include "Platform/Platform.h"
#include "ZQM_AESEncryption/ZQM_AESEncryption.h"
#include "ZQM_RSA/ZQM_RSA.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviNetwork.h"
#include "vOvi/vOviSession.h"
#include "vOvi/vOviTransport.h"

namespace {

std::map<std::string, double> g_rate;

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Record(benchmark::State& state, const std::string& name, double items, double seconds) {
  double rate = seconds > 0 ? items / seconds : 0;
  state.counters["items/s"] = rate;
  g_rate[name] = rate;
}

void Ratio(const char* what, const std::string& mine, const std::string& ref) {
  if (!g_rate.count(mine) || !g_rate.count(ref) || g_rate[ref] <= 0) return;
  printf("%-40s %10.0f /s  reference %10.0f /s  ratio %.3f\n", what, g_rate[mine], g_rate[ref],
         g_rate[mine] / g_rate[ref]);
}

const char* kClientId = "0c1e7a52-9b3d-4e61-a1f0-5b2d3c4e5f60";
const char* kServerId = "5e7a1d20-3c4b-4d5e-8f60-718293a4b5c6";

std::string g_dir;
std::vector<uint8_t> g_privateDer;

bool Sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// The device key as its key records in <g_dir>/root/etc/tuvo/certs.
bool SetUpKeys() {
  char tmpl[] = "/tmp/vovisession-bench-XXXXXX";
  if (mkdtemp(tmpl) == NULL) return false;
  g_dir = tmpl;
  if (!Sh("mkdir -p " + g_dir + "/root/etc/tuvo/certs") ||
      !Sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + g_dir + "/dev.pem") ||
      !Sh("openssl rsa -in " + g_dir + "/dev.pem -traditional -outform DER -out " + g_dir + "/dev.der"))
    return false;
  g_privateDer = ReadAll(g_dir + "/dev.der");
  if (Platform_SetRoot((g_dir + "/root").c_str()) != 0) return false;
  ComPrivateKey r;
  if (g_privateDer.empty() || ComPrivateKey_Initialize(&r, NULL, 1) != 0) return false;
  memcpy(r.keyBytes, g_privateDer.data(), g_privateDer.size());
  r.keyBytesLength = (uint16_t)g_privateDer.size();
  r.keySize = 2;
  r.keyType = 1;
  bool ok = uuid_Parse(&r.uuid, kServerId) == 0 && ComPrivateKey_SoftUnlock(&r) != NULL && ComPrivateKey_Save(&r) == 0;
  ComPublicKey pub;
  ok = ok && ComPublicKey_Initialize(&pub, NULL, 1) == 0 && ComPrivateKey_ExportPublicKey(&r, &pub) == 0 &&
       ComPublicKey_Save(&pub) == 0;
  ComPublicKey_Dispose(&pub);
  ComPrivateKey_Dispose(&r);
  return ok;
}

void TearDownKeys() {
  Platform_SetRoot("");
  if (!g_dir.empty()) Sh("rm -rf " + g_dir);
}

uint64_t g_now = 1000000;
uint64_t Clock(void*) { return g_now; }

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
  ~Stack() {
    vOviTransport_Dispose(&transport);
    vOviNetwork_Dispose(&network);
  }
};

// Two stacks back to back: every packet goes through header build and parse.
struct Pair {
  Stack a, b;
  ComMessage packet;
  Pair() { ComMessage_Initialize(&packet, ComMessage_Type_UnAck, 600); }
  ~Pair() { ComMessage_Dispose(&packet); }
  int Move(Stack& from, Stack& to) {
    Buffer_Reset(&packet.body);
    if (vOviNetwork_NextMessage(&from.network, &packet, g_now) != 1) return 0;
    vOviNetwork_MessageReceived(&to.network, &packet, g_now);
    return 1;
  }
  void Pump() {
    while (Move(a, b) + Move(b, a) > 0) {
    }
  }
  void Tick(uint64_t ms) {
    g_now += ms;
    vOviTransport_Work(&a.transport, nullptr, g_now);
    vOviTransport_Work(&b.transport, nullptr, g_now);
    Pump();
  }
};

ComValue Uuid(const char* text) {
  ComValue v;
  ComValue_Parse((std::string("UUID(") + text + ")").c_str(), &v);
  return v;
}

// --- AES round trips ------------------------------------------------------------

int g_responses = 0;

int CountResponse(void*, int event, ComMessage*, void* related, uint64_t) {
  if (event == ComMessage_Event_RESPONSE && related != nullptr &&
      ((ComMessage*)related)->cryptography.AES_Decrypted && ((ComMessage*)related)->body.unread == 200)
    g_responses++;
  return 0;
}

int Answer(void* context, ComMessage* m, uint64_t) {
  vOviSession* s = (vOviSession*)context;
  ComMessage* reply = nullptr;
  if (vOviSession_CreateResponseMessage(s, 256, m, &reply) != 0) return 0;
  Buffer_AddBuffer(&reply->body, m->body.readPtr, m->body.unread);
  if (vOviSession_SendMessage(s, reply, 2000, 1, nullptr, nullptr) != 0) vOviSession_DestroyMessage(s, reply);
  return 1;
}

void BM_SessionAesRoundTrip(benchmark::State& state) {
  Pair p;
  ComValue client = Uuid(kClientId), server = Uuid(kServerId), function = Uuid("77777777-7777-4777-8777-777777777777");
  vOviDevice *da = nullptr, *db = nullptr;
  vOviTransport_CreateDevice(&p.a.transport, &client, nullptr, &da);
  vOviTransport_CreateDevice(&p.b.transport, &server, nullptr, &db);
  uint8_t key[32];
  s_read_ZQM_ChosenRandomFunc(key, sizeof key);
  vOviSession *sa = nullptr, *sb = nullptr;
  vOviDevice_CreateSession(da, nullptr, &function, nullptr, &server, &sa);
  vOviDevice_CreateSession(db, nullptr, &function, nullptr, &client, &sb);
  vOviSession_SetEncryptionKey(sa, key);
  vOviSession_SetEncryptionKey(sb, key);
  sb->context = sb;
  sb->messageReceived = Answer;
  p.Tick(100);
  uint8_t body[200];
  memset(body, 0x42, sizeof body);
  g_responses = 0;
  uint64_t count = 0;
  double start = Seconds();
  for (auto _ : state) {
    ComMessage* m = nullptr;
    if (vOviSession_CreateMessage(sa, nullptr, ComMessage_Type_Request, "rt", 256, &m) != 0) {
      state.SkipWithError("message");
      break;
    }
    Buffer_AddBuffer(&m->body, body, sizeof body);
    vOviSession_SendMessage(sa, m, 2000, 1, CountResponse, nullptr);
    p.Tick(1);
    p.Tick(1);
    count++;
  }
  double elapsed = Seconds() - start;
  if ((uint64_t)g_responses != count) state.SkipWithError("a round trip was lost");
  Record(state, "aes round trip", (double)count, elapsed);
  vOviDevice_DestroySession(da, sa);
  vOviDevice_DestroySession(db, sb);
}

void BM_AesPrimitiveRoundTrip(benchmark::State& state) {
  ZQM_AESKey key;
  s_read_ZQM_ChosenRandomFunc(key.key, 32);
  key.keyLength = 32;
  uint8_t plain[200], cipher[216], back[216];
  memset(plain, 0x42, sizeof plain);
  uint64_t count = 0;
  double start = Seconds();
  for (auto _ : state) {
    for (int leg = 0; leg < 2; leg++) {
      s_read_ZQM_ChosenRandomFunc(key.iv, 16);
      size_t n = sizeof cipher;
      ZQM_AESEncryption_QuickEncrypt(&key, plain, sizeof plain, cipher, &n);
      size_t m = sizeof back;
      ZQM_AESEncryption_QuickDecrypt(&key, cipher, n, back, &m);
      benchmark::DoNotOptimize(back);
    }
    count++;
  }
  Record(state, "aes primitive", (double)count, Seconds() - start);
}

// --- RSA handshakes ----------------------------------------------------------------

void BM_SessionEncryptHandshake(benchmark::State& state) {
  Pair p;
  ComValue client = Uuid(kClientId), server = Uuid(kServerId);
  ComValue core;
  ComValue_SetString(&core, "Core", 0);
  vOviDevice *da = nullptr, *db = nullptr;
  vOviTransport_CreateDevice(&p.a.transport, &client, nullptr, &da);
  vOviTransport_CreateDevice(&p.b.transport, &server, nullptr, &db);
  vOviSession* serving = nullptr;
  vOviDevice_CreateSession(db, nullptr, &core, nullptr, nullptr, &serving);
  uint64_t count = 0;
  double start = Seconds();
  for (auto _ : state) {
    vOviSession* s = nullptr;
    vOviDevice_CreateSession(da, nullptr, &core, nullptr, &server, &s);
    vOviSession_Encrypt(s);
    for (int i = 0; i < 10 && s->cryptoState != vOviSession_Crypto_Encrypted; i++) p.Tick(100);
    if (s->cryptoState != vOviSession_Crypto_Encrypted) {
      state.SkipWithError("handshake failed");
      break;
    }
    vOviDevice_DestroySession(da, s);
    p.Tick(100);
    count++;
  }
  Record(state, "rsa handshake", (double)count, Seconds() - start);
  vOviDevice_DestroySession(db, serving);
}

void BM_RsaPrimitiveHandshake(benchmark::State& state) {
  ComKey priv, pub;
  ComKey_Initialize(&priv);
  ComKey_Initialize(&pub);
  ComKey_FromBytes(&priv, g_privateDer.data(), g_privateDer.size());
  uint8_t der[600];
  size_t derLength = 0;
  ComKey_ToBytes(&priv, COMKEY_KIND_PUBLIC, der, sizeof der, &derLength);
  ComKey_FromBytes(&pub, der, derLength);
  uint8_t block[52] = {1, 1, 32};
  uint64_t count = 0;
  double start = Seconds();
  for (auto _ : state) {
    uint8_t cipher[256], plain[256];
    size_t n = sizeof cipher, m = sizeof plain;
    if (ComKey_Encrypt(&pub, block, sizeof block, cipher, &n) != 0 || ComKey_Decrypt(&priv, cipher, n, plain, &m) != 0) {
      state.SkipWithError("rsa");
      break;
    }
    count++;
  }
  Record(state, "rsa primitive", (double)count, Seconds() - start);
  ComKey_Dispose(&priv);
  ComKey_Dispose(&pub);
}

BENCHMARK(BM_SessionAesRoundTrip)->MinTime(1.0);
BENCHMARK(BM_AesPrimitiveRoundTrip)->MinTime(1.0);
BENCHMARK(BM_SessionEncryptHandshake)->MinTime(2.0);
BENCHMARK(BM_RsaPrimitiveHandshake)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  NLog_Initialize();
  NLog_SetGlobalLevel(NLOG_OFF);
  if (!SetUpKeys()) {
    fprintf(stderr, "cannot make the keys (openssl)\n");
    TearDownKeys();
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("\nSession figures (project / reference measured in this run):\n");
  Ratio("AES session round trips, 200 bytes", "aes round trip", "aes primitive");
  Ratio("RSA-2048 Encrypt handshakes", "rsa handshake", "rsa primitive");
  Auth_Client_DisposeGlobal();
  TearDownKeys();
  return 0;
}
