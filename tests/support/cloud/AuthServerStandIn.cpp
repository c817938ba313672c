#include "cloud/AuthServerStandIn.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "Buffer/Buffer.h"
#include "Communication/ComKey.h"
#include "Communication/ComPublicKey.h"
#include "Uuid/Uuid.h"
#include "cloud/TestClient.h"

namespace tuvotest {

namespace {

const uint64_t kSessionCFMs = 2000;

ComValue UuidValue(const char* text) {
  ComValue v{};
  uuid u;
  if (uuid_Parse(&u, text) == 0) ComValue_SetUUID(&v, u.data);
  return v;
}

// Runs a shell pipeline and takes its standard output.
bool Capture(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  out->clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  return pclose(p) == 0 && !out->empty();
}

std::string NewUuidText() {
  uuid u;
  uuid_Generate(&u);
  return u.text;
}

std::string RecordBytes(ComPublicKey* record) {
  uint8_t data[COMPUBLICKEY_FILE_MAX];
  size_t length = sizeof data;
  if (ComPublicKey_ToBytes(record, data, &length) < 0) return std::string();
  return std::string((const char*)data, length);
}

// The RSA public part of a private key as a public key object (caller disposes).
ComKey* PublicPart(const TestKeyPair& pair) {
  uint8_t der[2048];
  size_t n = 0;
  if (ComKey_ToBytes(pair.key, COMKEY_KIND_PUBLIC, der, sizeof der, &n) != 0) return nullptr;
  ComKey* pub = nullptr;
  if (ComKey_InitializePtr(&pub) != 0) return nullptr;
  if (ComKey_FromBytes(pub, der, n) != 0) {
    ComKey_DisposePtr(&pub);
    return nullptr;
  }
  return pub;
}

// Reads a zero-terminated text at p; false when there is none.
bool TakeText(const std::string& b, size_t* p, std::string* out) {
  size_t end = b.find('\0', *p);
  if (end == std::string::npos) return false;
  *out = b.substr(*p, end - *p);
  *p = end + 1;
  return true;
}

// A reply through the endpoint: in segments when it does not fit one frame
// (a 2048-bit record signed with a 2048-bit key does not).
void Reply(VoviPeer& peer, const WireMessage& request, uint8_t type, const std::string& body) {
  WireMessage r = MakeReply(request, type, peer.ownId());
  r.body = body;
  peer.Send(r, 4000);
}

}  // namespace

ComValue AuthServerId() { return UuidValue(AUTH_STANDIN_SERVER_ID); }
ComValue AuthNetworkId() { return UuidValue(AUTH_STANDIN_NETWORK_ID); }

TestKeyPair::~TestKeyPair() { ComKey_DisposePtr(&key); }

const TestKeyPair* SharedTestKey(int bits, int slot) {
  static std::map<std::pair<int, int>, std::unique_ptr<TestKeyPair>> cache;
  auto& entry = cache[{bits, slot}];
  if (entry) return entry.get();
  std::unique_ptr<TestKeyPair> pair(new TestKeyPair());
  std::string cmd = "openssl genrsa " + std::to_string(bits) +
                    " 2>/dev/null | openssl rsa -traditional -outform DER 2>/dev/null";
  if (!Capture(cmd, &pair->der)) return nullptr;
  if (ComKey_InitializePtr(&pair->key) != 0 ||
      ComKey_FromBytes(pair->key, (const uint8_t*)pair->der.data(), pair->der.size()) != 0)
    return nullptr;
  entry = std::move(pair);
  return entry.get();
}

std::string MakePublicRecord(const TestKeyPair& key, const std::string& uuidText, int keyType,
                             const std::string& signerUuid, const TestKeyPair* signer, const std::string& mail) {
  ComPublicKey record;
  if (ComPublicKey_Initialize(&record, nullptr, 0) < 0) return std::string();
  std::string out;
  ComKey* pub = PublicPart(key);
  uint8_t der[2048];
  size_t n = 0;
  if (pub != nullptr && uuid_Parse(&record.uuid, uuidText.c_str()) == 0 &&
      ComKey_ToBytes(pub, COMKEY_KIND_PUBLIC, der, sizeof der, &n) == 0) {
    record.version = 3;
    record.keyType = (uint8_t)keyType;
    ComPublicKey_SetMail(&record, mail.c_str());
    record.keySize = (uint8_t)ComKey_GetSizeIndex(pub);
    record.derLength = (uint16_t)n;
    record.key = pub;
    pub = nullptr;
    bool ok = true;
    if (signer != nullptr) {
      uuid s;
      ok = uuid_Parse(&s, signerUuid.c_str()) == 0 && ComPublicKey_Sign(&record, 0, &s, signer->key) == 0;
    }
    if (ok) out = RecordBytes(&record);
  }
  ComKey_DisposePtr(&pub);
  ComPublicKey_Dispose(&record);
  return out;
}

AuthServerStandIn::AuthServerStandIn(RouterStandIn& router) : router_(router) {
  master_ = SharedTestKey(2048, 0);
  server_ = SharedTestKey(2048, 1);
  other_ = SharedTestKey(1024, 2);
  masterUuid_ = NewUuidText();
  if (master_ != nullptr) masterRecord_ = MakePublicRecord(*master_, masterUuid_, 255, masterUuid_, master_);
  if (server_ != nullptr && master_ != nullptr)
    serverRecord_ = MakePublicRecord(*server_, AUTH_STANDIN_SERVER_ID, 0, masterUuid_, master_);
  peer_ = router_.AddEndpoint(AuthServerId(), [this](VoviPeer& peer, const WireMessage& m) { return Handle(peer, m); });
}

AuthServerStandIn::~AuthServerStandIn() = default;

std::string AuthServerStandIn::MasterSigned(const TestKeyPair& key, const std::string& uuidText, int keyType,
                                            const std::string& mail) const {
  if (master_ == nullptr) return std::string();
  return MakePublicRecord(key, uuidText, keyType, masterUuid_, master_, mail);
}

size_t AuthServerStandIn::Count(const std::string& method) const {
  size_t n = 0;
  for (const auto& r : received_)
    if (r.method == method) n++;
  return n;
}

AuthServerStandIn::Session* AuthServerStandIn::FindSession(const ComValue& function) {
  auto it = sessions_.find(ValueKey(function));
  return it == sessions_.end() ? nullptr : &it->second;
}

void AuthServerStandIn::Record(const WireMessage& m, bool encrypted, const std::string& body) {
  Received r;
  r.at = router_.Now();
  r.method = m.MethodText();
  r.type = m.type;
  r.encrypted = encrypted;
  r.rsaEncrypted = m.rsaEncrypted;
  r.rsaSigned = m.rsaSigned;
  r.body = body;
  received_.push_back(r);
}

void AuthServerStandIn::Poll() {
  if (peer_ == nullptr) return;
  uint64_t now = router_.Now();
  for (auto& e : sessions_) {
    Session& s = e.second;
    if (silentSessions_ || now < s.nextCF) continue;
    s.nextCF = now + kSessionCFMs;
    WireMessage cf;
    cf.type = kTypeService;
    cf.network = s.network;
    cf.dst = s.device;
    cf.function = s.function;
    cf.SetMethod("CF");
    peer_->Send(cf, 1000);
  }
}

bool AuthServerStandIn::Handle(VoviPeer& peer, const WireMessage& m) {
  Session* s = FindSession(m.function);
  if (s != nullptr) {
    std::string plain = m.body;
    bool decrypted = false;
    if (m.aesEncrypted) {
      if (!TestClient::AesDecrypt(s->key, m.body, &plain)) return false;
      decrypted = true;
    }
    Record(m, decrypted, plain);
    if (m.MethodText() == "CF") return true;
    if (silentSessions_) return true;
    HandleSessionMessage(peer, *s, m, plain);
    return true;
  }
  std::string method = m.MethodText();
  Record(m, false, m.body);
  if (method == "PubKey" && m.type == kTypeServiceRequest) {
    std::string body;
    body.push_back(1);
    switch (pubKeyMode_) {
      case kPubKeySilent:
        return true;
      case kPubKeyNoKey:
        body.push_back(1);
        break;
      case kPubKeySelfSigned:
        body.push_back(0);
        body += MakePublicRecord(*server_, AUTH_STANDIN_SERVER_ID, 0, AUTH_STANDIN_SERVER_ID, server_);
        break;
      case kPubKeyOtherSigner:
        body.push_back(0);
        body += MakePublicRecord(*server_, AUTH_STANDIN_SERVER_ID, 0, masterUuid_, other_);
        break;
      default:
        body.push_back(0);
        body += serverRecord_;
        break;
    }
    Reply(peer, m, kTypeServiceResponse, body);
    return true;
  }
  if (method == "GetPublicKey" && m.type == kTypeRequest) {
    Reply(peer, m, kTypeResponse, PublicKeyAnswer(m.body));
    return true;
  }
  if (method == "Encrypt" && m.type == kTypeServiceRequest) {
    HandleEncrypt(peer, m);
    return true;
  }
  if (method == "SetPublicKey" && m.type == kTypeAck) {
    if (m.body.size() > 1 && (uint8_t)m.body[0] == 3) {
      ComPublicKey record;
      if (ComPublicKey_Initialize(&record, nullptr, 0) >= 0) {
        std::string copy = m.body.substr(1);
        Buffer b;
        Buffer_Set(&b, &copy[0], (uint32_t)copy.size());
        Buffer_ForwardWrite(&b, (uint32_t)copy.size());
        if (ComPublicKey_FromBuffer(&record, &b) == 0) uploaded_[record.uuid.text] = m.body.substr(1);
        ComPublicKey_Dispose(&record);
      }
    }
    return true;  // an Ack taken is confirmed
  }
  if (method == "EncryptRelease") {
    const uint8_t* p = (const uint8_t*)m.body.data();
    const uint8_t* end = p + m.body.size();
    ComValue function{};
    if (p < end && *p == 1) {
      p++;
      if (GetValue(p, end, &function) == 0) sessions_.erase(ValueKey(function));
    }
    return true;
  }
  return method == "CF";
}

void AuthServerStandIn::HandleEncrypt(VoviPeer& peer, const WireMessage& m) {
  std::string cipher = m.body;
  std::string signer;
  bool signatureOk = false;
  if (m.rsaSigned && cipher.size() > 17) {
    signer = cipher.substr(0, 16);
    size_t len = (uint8_t)cipher[16];
    if (len == 0) len = 256;
    if (cipher.size() >= 17 + len) {
      std::string sig = cipher.substr(17, len);
      cipher = cipher.substr(17 + len);
      char text[40];
      uuid_ToString((const uint8_t*)signer.data(), text);
      auto it = uploaded_.find(text);
      if (it != uploaded_.end()) {
        ComPublicKey record;
        if (ComPublicKey_Initialize(&record, nullptr, 0) >= 0) {
          std::string copy = it->second;
          Buffer b;
          Buffer_Set(&b, &copy[0], (uint32_t)copy.size());
          Buffer_ForwardWrite(&b, (uint32_t)copy.size());
          if (ComPublicKey_FromBuffer(&record, &b) == 0 && record.key != nullptr)
            signatureOk = ComKey_VerifySignature(record.key, (const uint8_t*)cipher.data(), cipher.size(),
                                                 (const uint8_t*)sig.data(), sig.size()) == 0;
          ComPublicKey_Dispose(&record);
        }
      }
    }
  }
  std::string answer;
  if (!(signatureOk || trustAny_)) {
    encryptAskedForKey++;
    answer.push_back(1);
    Reply(peer, m, kTypeServiceResponse, answer);
    return;
  }
  uint8_t block[512];
  size_t n = sizeof block;
  if (server_ == nullptr ||
      ComKey_Decrypt(server_->key, (const uint8_t*)cipher.data(), cipher.size(), block, &n) != 0 || n < 35 ||
      block[0] != 1 || block[1] != 1) {
    return;  // a block it cannot read is ignored
  }
  if (block[2] != 32) {
    answer.push_back((char)-1);
    Reply(peer, m, kTypeServiceResponse, answer);
    return;
  }
  Session s;
  ComValue_Randomize(&s.function, ComValue_Type_UUID);
  s.device = m.src;
  s.network = m.network;
  memcpy(s.key, block + 3, 32);
  s.nextCF = router_.Now() + kSessionCFMs;
  sessions_[ValueKey(s.function)] = s;
  encryptAccepted++;
  answer.push_back(0);
  PutValue(answer, s.function);
  Reply(peer, m, kTypeServiceResponse, answer);
}

void AuthServerStandIn::AnswerEncrypted(VoviPeer& peer, Session& s, const WireMessage& request,
                                        const std::string& plain) {
  WireMessage r = MakeReply(request, kTypeResponse, peer.ownId());
  r.body = TestClient::AesEncrypt(s.key, plain);
  r.aesEncrypted = true;
  peer.Send(r, 4000);
}

std::string AuthServerStandIn::PublicKeyAnswer(const std::string& request) {
  PublicKeyRequest k;
  k.at = router_.Now();
  k.body = request;
  char text[40] = "";
  if (request.size() == 17 && (uint8_t)request[0] == 1) uuid_ToString((const uint8_t*)request.data() + 1, text);
  k.uuidText = text;
  publicKeyRequests_.push_back(k);
  std::string body(1, '\x01');
  auto it = publicKeyAnswers_.find(text);
  if (it == publicKeyAnswers_.end()) {
    body.push_back(1);
  } else {
    body.push_back((char)it->second.first);
    body += it->second.second;
  }
  return body;
}

void AuthServerStandIn::HandleSessionMessage(VoviPeer& peer, Session& s, const WireMessage& m,
                                             const std::string& plain) {
  std::string method = m.MethodText();
  bool encrypted = m.aesEncrypted;
  if (method == "GetPublicKey" && m.type == kTypeRequest) {
    AnswerEncrypted(peer, s, m, PublicKeyAnswer(plain));
    return;
  }
  if (method == "GetKey") {
    KeyRequest k;
    k.at = router_.Now();
    k.encrypted = encrypted;
    if (plain.size() >= 52) {
      k.version = (uint8_t)plain[0];
      k.keyId = plain.substr(1, 16);
      k.held = (uint8_t)plain[17];
      k.isSigned = (uint8_t)plain[18];
      k.selfSigned = (uint8_t)plain[19];
      k.privateDigest = plain.substr(20, 16);
      k.publicDigest = plain.substr(36, 16);
      k.wellFormed = plain.size() == 52 && k.version == 2;
    }
    keyRequests_.push_back(k);
    std::string answer;
    char text[40] = "";
    if (k.keyId.size() == 16) uuid_ToString((const uint8_t*)k.keyId.data(), text);
    auto it = keyRecords_.find(text);
    answer.push_back(2);
    if (it == keyRecords_.end()) {
      answer.push_back(1);
    } else {
      answer.push_back(0);
      answer.push_back(0);  // no private record
      answer.push_back(1);
      answer += it->second;
    }
    if (m.type == kTypeRequest) AnswerEncrypted(peer, s, m, answer);
    return;
  }
  if (method == "SendMail") {
    Mail mail;
    mail.at = router_.Now();
    mail.encrypted = encrypted;
    size_t p = 1;
    if (!plain.empty()) mail.version = (uint8_t)plain[0];
    TakeText(plain, &p, &mail.to) && TakeText(plain, &p, &mail.subject) && TakeText(plain, &p, &mail.body);
    mails_.push_back(mail);
    if (m.type == kTypeRequest) AnswerEncrypted(peer, s, m, std::string("\x01\x00", 2));
    return;
  }
  if (method == "SendNotification") {
    Notification n;
    n.at = router_.Now();
    n.encrypted = encrypted;
    if (plain.size() >= 17) {
      n.version = (uint8_t)plain[0];
      n.recipient = plain.substr(1, 16);
      size_t p = 17;
      bool ok = TakeText(plain, &p, &n.subject) && TakeText(plain, &p, &n.body);
      if (ok && n.version == 2) {
        ok = p < plain.size();
        size_t count = ok ? (uint8_t)plain[p++] : 0;
        for (size_t i = 0; ok && i < count; i++) {
          std::string t;
          ok = TakeText(plain, &p, &t);
          if (ok) n.texts.push_back(t);
        }
      }
      n.wellFormed = ok && p == plain.size();
    }
    notifications_.push_back(n);
    std::string answer;
    answer.push_back(1);
    answer.push_back((char)(int8_t)notificationCode_);
    if (m.type == kTypeRequest) AnswerEncrypted(peer, s, m, answer);
    return;
  }
}

}  // namespace tuvotest
