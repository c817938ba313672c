#include "cloud/TestClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <jansson.h>
#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>  // arc4random_buf (glibc)
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <iterator>

#include "Buffer/Buffer.h"
#include "Communication/ComKey.h"
#include "Communication/ComPublicKey.h"
#include "cloud/RouterStandIn.h"

namespace tuvotest {

bool LoadSigner(const std::string& derPath, const char* uuidText, ClientSigner* signer, ComKey* key) {
  std::ifstream in(derPath, std::ios::binary);
  std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ComValue id = ParseValue(std::string("UUID(") + uuidText + ")");
  if (der.empty() || id.type != ComValue_Type_UUID || ComKey_Initialize(key) != 0 ||
      ComKey_FromBytes(key, (const uint8_t*)der.data(), der.size()) != 0)
    return false;
  memcpy(signer->uuid, id.payload.uuid, 16);
  signer->key = key;
  return true;
}

TestClient::TestClient(const ComValue* ownId) {
  ComValue id;
  if (ownId != nullptr) id = *ownId;
  else {
    uint8_t raw[16];
    arc4random_buf(raw, sizeof raw);
    raw[6] = (uint8_t)((raw[6] & 0x0F) | 0x40);
    raw[8] = (uint8_t)((raw[8] & 0x3F) | 0x80);
    ComValue_SetUUID(&id, raw);
  }
  network_ = DefaultCloudNetwork();
  peer_.reset(new VoviPeer(id, [this](const WireMessage& m) { Write(BuildFrame(EncodePacket(m))); }));
  peer_->SetHandler([this](const WireMessage& m) { return handler_ ? handler_(m) : false; });
}

TestClient::~TestClient() {
  Close();
  memset(sessionKey_, 0, sizeof sessionKey_);
}

void TestClient::SetClock(MsClock clock) {
  clock_ = clock;
  peer_->SetClock(clock);
}

bool TestClient::Connect(uint16_t port, const std::string& host, int timeoutMs) {
  Close();
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;  // dotted addresses only
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return false;
  }
  struct pollfd p = {fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (poll(&p, 1, timeoutMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    close(fd);
    return false;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
  closedByPeer = false;
  lastWrite_ = peer_->Now();
  return true;
}

void TestClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  out_.clear();
}

void TestClient::Write(const std::string& bytes) {
  if (fd_ < 0) return;
  out_ += bytes;
  lastWrite_ = peer_->Now();
  Flush();
}

void TestClient::Flush() {
  while (fd_ >= 0 && !out_.empty()) {
    ssize_t n = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    out_.erase(0, (size_t)n);
  }
}

void TestClient::SendAsIs(const WireMessage& m) { Write(BuildFrame(EncodePacket(m))); }

void TestClient::SendRaw(const std::string& bytes) { Write(bytes); }

void TestClient::Poll(int timeoutMs) {
  if (fd_ < 0) return;
  struct pollfd p = {fd_, (short)(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
  if (poll(&p, 1, timeoutMs) > 0) {
    if (p.revents & POLLOUT) Flush();
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t buf[4096];
      for (;;) {
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          closedByPeer = true;
          Close();
          return;
        }
        if (n < 0) break;
        reader_.Feed(buf, (size_t)n);
      }
    }
  }
  FrameReader::Frame f;
  while (reader_.Next(&f)) {
    framesRead++;
    if (f.kind != kFrameData || f.body.empty()) continue;
    WireMessage m;
    if (DecodePacket(f.body, &m) != 0) continue;
    if (tap_) tap_(m);
    if (!Present(m.network) && !Present(m.src) && !Present(m.dst)) continue;  // time message
    peer_->Receive(m);
  }
  peer_->Poll();
  uint64_t now = peer_->Now();
  if (encrypted_ && keepAliveMs_ != 0 && now >= nextKeepAlive_) {
    nextKeepAlive_ = now + keepAliveMs_;
    WireMessage cf;
    cf.type = kTypeService;
    cf.function = encryptedFunction_;
    cf.dst = encTarget_.device;
    cf.network = Present(encTarget_.network) ? encTarget_.network : network_;
    cf.SetMethod("CF");
    peer_->Send(cf, 1000);
  }
  if (fd_ >= 0 && now - lastWrite_ >= 2000) Write(BuildFrame(std::string(), kFrameKeepalive));
  Flush();
}

bool TestClient::WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  uint64_t end = SteadyMs() + (uint64_t)timeoutMs;
  for (;;) {
    if (done()) return true;
    if (SteadyMs() >= end) return false;
    Poll(pump_ ? 0 : 5);
    if (pump_) pump_();
  }
}

void TestClient::Join(const ComValue& network) {
  network_ = network;
  WireMessage cf;
  cf.type = kTypeService;
  cf.network = network;
  cf.SetMethod("CF");
  peer_->Send(cf, 1000);
}

void TestClient::FillReply(const WireMessage* reply, int event, ClientReply* out) {
  out->event = event;
  out->arrived = reply != nullptr && event == VoviPeer::kReply;
  if (reply == nullptr) return;
  out->message = *reply;
  if (reply->aesEncrypted && encrypted_) {
    std::string plain;
    if (AesDecrypt(sessionKey_, reply->body, &plain)) {
      out->message.body = plain;
      out->message.aesEncrypted = false;
      out->decrypted = true;
    }
  }
  if (out->message.content == kContentJson && ReadJsonBody(out->message.body, &out->json)) {
    json_error_t err;
    json_t* doc = json_loads(out->json.c_str(), 0, &err);
    json_t* code = doc != nullptr ? json_object_get(doc, "code") : nullptr;
    if (json_is_integer(code)) {
      out->hasCode = true;
      out->code = (int)json_integer_value(code);
    }
    json_decref(doc);
  }
}

bool TestClient::Exchange(WireMessage m, ClientReply* out, int timeoutMs) {
  struct State {
    bool done = false;
    int event = -1;
    WireMessage reply;
    bool has = false;
  };
  auto st = std::make_shared<State>();
  peer_->Send(std::move(m), (uint64_t)timeoutMs, [st](int event, const WireMessage* reply) {
    st->done = true;
    st->event = event;
    if (reply != nullptr) {
      st->reply = *reply;
      st->has = true;
    }
  });
  WaitUntil([&] { return st->done; }, timeoutMs + 2500);
  ClientReply local;
  ClientReply* r = out != nullptr ? out : &local;
  *r = ClientReply();
  FillReply(st->has ? &st->reply : nullptr, st->event, r);
  return r->arrived;
}

bool TestClient::Request(const SessionTarget& t, const std::string& method, const std::string& json,
                         ClientReply* out, int timeoutMs, const ClientSigner* signer) {
  WireMessage m;
  m.type = kTypeRequest;
  m.content = kContentJson;
  m.network = Present(t.network) ? t.network : network_;
  m.dst = t.device;
  m.function = t.function;
  m.channel = t.channel;
  m.SetMethod(method);
  m.body = JsonBody(json);
  if (signer != nullptr) {
    m.body = SignedBody(*signer, m.body);
    m.rsaSigned = true;
  }
  return Exchange(std::move(m), out, timeoutMs);
}

bool TestClient::PubKey(const SessionTarget& t, std::string* record, int timeoutMs) {
  WireMessage m;
  m.type = kTypeServiceRequest;
  m.network = Present(t.network) ? t.network : network_;
  m.dst = t.device;
  m.function = t.function;
  m.SetMethod("PubKey");
  m.body.push_back(1);
  ClientReply r;
  if (!Exchange(std::move(m), &r, timeoutMs)) return false;
  const std::string& b = r.message.body;
  if (b.size() < 3 || b[0] != 1 || b[1] != 0) return false;
  if (record != nullptr) *record = b.substr(2);
  return true;
}

std::string TestClient::SignedBody(const ClientSigner& signer, const std::string& data) {
  uint8_t sig[512];
  size_t len = sizeof sig;
  if (signer.key == nullptr ||
      ComKey_CreateSignature(signer.key, (const uint8_t*)data.data(), data.size(), sig, &len) != 0 ||
      (len != 128 && len != 256))
    return std::string();
  std::string out((const char*)signer.uuid, 16);
  out.push_back((char)(len & 0xFF));
  out.append((const char*)sig, len);
  return out + data;
}

std::string TestClient::AesEncrypt(const uint8_t key[32], const std::string& plainIn) {
  std::string plain = plainIn;
  if (plain.empty()) {
    plain.resize(15);
    arc4random_buf(&plain[0], plain.size());
  }
  size_t pad = 16 - plain.size() % 16;
  plain.append(pad, (char)pad);
  uint8_t iv[16], work[16];
  arc4random_buf(iv, sizeof iv);
  memcpy(work, iv, sizeof work);
  std::string cipher(plain.size(), '\0');
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  mbedtls_aes_setkey_enc(&ctx, key, 256);
  mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_ENCRYPT, plain.size(), work, (const unsigned char*)plain.data(),
                        (unsigned char*)&cipher[0]);
  mbedtls_aes_free(&ctx);
  return std::string((const char*)iv, 16) + cipher;
}

bool TestClient::AesDecrypt(const uint8_t key[32], const std::string& body, std::string* plain) {
  if (body.size() < 32 || (body.size() - 16) % 16 != 0) return false;
  uint8_t iv[16];
  memcpy(iv, body.data(), 16);
  std::string out(body.size() - 16, '\0');
  mbedtls_aes_context ctx;
  mbedtls_aes_init(&ctx);
  mbedtls_aes_setkey_dec(&ctx, key, 256);
  mbedtls_aes_crypt_cbc(&ctx, MBEDTLS_AES_DECRYPT, out.size(), iv, (const unsigned char*)body.data() + 16,
                        (unsigned char*)&out[0]);
  mbedtls_aes_free(&ctx);
  uint8_t pad = (uint8_t)out.back();
  if (pad == 0 || pad > 16 || pad > out.size()) return false;
  for (size_t i = out.size() - pad; i < out.size(); i++)
    if ((uint8_t)out[i] != pad) return false;
  plain->assign(out, 0, out.size() - pad);
  return true;
}

bool TestClient::Encrypt(const SessionTarget& t, const std::string& record, const ClientSigner* signer, int* code,
                         int timeoutMs) {
  if (code != nullptr) *code = -100;
  if (record.empty()) return false;
  ComPublicKey server;
  if (ComPublicKey_Initialize(&server, nullptr, 0) < 0) return false;
  Buffer b;
  std::string copy = record;
  Buffer_Set(&b, &copy[0], (uint32_t)copy.size());
  Buffer_ForwardWrite(&b, (uint32_t)copy.size());
  bool ok = ComPublicKey_FromBuffer(&server, &b) == 0 && server.key != nullptr;
  uint8_t key[32], sid[16];
  arc4random_buf(key, sizeof key);
  arc4random_buf(sid, sizeof sid);
  std::string block;
  block.push_back(1);
  block.push_back(1);
  block.push_back(32);
  block.append((const char*)key, 32);
  block.push_back(16);
  block.append((const char*)sid, 16);
  uint8_t cipher[512];
  size_t cipherLength = sizeof cipher;
  if (ok) ok = ComKey_Encrypt(server.key, (const uint8_t*)block.data(), block.size(), cipher, &cipherLength) == 0;
  ComPublicKey_Dispose(&server);
  memset(&block[0], 0, block.size());
  if (!ok) return false;
  WireMessage m;
  m.type = kTypeServiceRequest;
  m.network = Present(t.network) ? t.network : network_;
  m.dst = t.device;
  m.function = t.function;
  m.SetMethod("Encrypt");
  m.rsaEncrypted = true;
  m.body.assign((const char*)cipher, cipherLength);
  if (signer != nullptr) {
    m.body = SignedBody(*signer, m.body);
    m.rsaSigned = true;
  }
  ClientReply r;
  if (!Exchange(std::move(m), &r, timeoutMs) || r.message.body.empty()) return false;
  int8_t answer = (int8_t)r.message.body[0];
  if (code != nullptr) *code = answer;
  if (answer != 0) return false;
  const uint8_t* p = (const uint8_t*)r.message.body.data() + 1;
  ComValue fn;
  if (GetValue(p, (const uint8_t*)r.message.body.data() + r.message.body.size(), &fn) != 0) return false;
  encrypted_ = true;
  encTarget_ = t;
  if (!Present(encTarget_.device)) encTarget_.device = r.message.src;
  encryptedFunction_ = fn;
  memcpy(sessionKey_, key, 32);
  memcpy(sessionId_, sid, 16);
  memset(key, 0, sizeof key);
  nextKeepAlive_ = peer_->Now() + keepAliveMs_;
  return true;
}

bool TestClient::EncryptedRequest(const ComValue& channel, const std::string& method, const std::string& json,
                                  ClientReply* out, int timeoutMs, const ClientSigner* signer) {
  if (!encrypted_) return false;
  WireMessage m;
  m.type = kTypeRequest;
  m.content = kContentJson;
  m.network = Present(encTarget_.network) ? encTarget_.network : network_;
  m.dst = encTarget_.device;
  m.function = encryptedFunction_;
  m.channel = channel;
  m.SetMethod(method);
  std::string plain = JsonBody(json);
  if (signer != nullptr) {
    plain = SignedBody(*signer, plain);
    m.rsaSigned = true;
  }
  m.body = AesEncrypt(sessionKey_, plain);
  m.aesEncrypted = true;
  return Exchange(std::move(m), out, timeoutMs);
}

void TestClient::ReleaseEncryption() {
  if (!encrypted_) return;
  WireMessage m;
  m.type = kTypeServiceRequest;
  m.network = Present(encTarget_.network) ? encTarget_.network : network_;
  m.dst = encTarget_.device;
  m.function = encTarget_.function;
  m.SetMethod("EncryptRelease");
  m.body.push_back(1);
  PutValue(m.body, encryptedFunction_);
  m.body.push_back(16);
  m.body.append((const char*)sessionId_, 16);
  unsigned char digest[32];
  mbedtls_sha256_ret(sessionKey_, 32, digest, 0);
  m.body.push_back(16);
  m.body.append((const char*)digest, 16);
  peer_->Send(m, 1000);
  Flush();
  encrypted_ = false;
  memset(sessionKey_, 0, sizeof sessionKey_);
}

}  // namespace tuvotest
