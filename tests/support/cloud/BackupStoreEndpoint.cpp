#include "cloud/BackupStoreEndpoint.h"

#include <cstring>

#include "Buffer/Buffer.h"
#include "Communication/ComKey.h"
#include "Communication/ComPublicKey.h"
#include "Uuid/Uuid.h"
#include "Communication/ComMessage.h"
#include "cloud/TestClient.h"

namespace tuvotest {

namespace {
const uint64_t kSessionCFMs = 2000;

ComValue Id(const std::string& text) {
  ComValue v{};
  uuid u;
  if (uuid_Parse(&u, text.c_str()) == 0) ComValue_SetUUID(&v, u.data);
  return v;
}
}  // namespace

BackupStoreEndpoint::BackupStoreEndpoint(RouterStandIn& router, AuthServerStandIn& auth, const std::string& storeId)
    : router_(router), auth_(auth) {
  key_ = SharedTestKey(2048, 3);
  if (key_ != nullptr) record_ = auth_.MasterSigned(*key_, storeId, 0);
  // The controller fetches the keys of servers other than the auth server
  // from the auth server ("GetKey").
  auth_.SetKeyRecord(storeId, record_);
  peer_ = router_.AddEndpoint(Id(storeId), [this](VoviPeer& peer, const WireMessage& m) { return Handle(peer, m); });
}

void BackupStoreEndpoint::Poll() {
  if (peer_ == nullptr) return;
  uint64_t now = router_.Now();
  for (auto& e : sessions_) {
    Session& s = e.second;
    if (silent_ || now < s.nextCF) continue;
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

bool BackupStoreEndpoint::Verify(const std::string& signer, const std::string& signature, const std::string& rest) {
  char text[40];
  uuid_ToString((const uint8_t*)signer.data(), text);
  auto it = auth_.uploadedKeys().find(text);
  if (it == auth_.uploadedKeys().end()) return false;
  bool ok = false;
  ComPublicKey record;
  if (ComPublicKey_Initialize(&record, nullptr, 0) >= 0) {
    std::string copy = it->second;
    Buffer b;
    Buffer_Set(&b, &copy[0], (uint32_t)copy.size());
    Buffer_ForwardWrite(&b, (uint32_t)copy.size());
    if (ComPublicKey_FromBuffer(&record, &b) == 0 && record.key != nullptr)
      ok = ComKey_VerifySignature(record.key, (const uint8_t*)rest.data(), rest.size(),
                                  (const uint8_t*)signature.data(), signature.size()) == 0;
    ComPublicKey_Dispose(&record);
  }
  return ok;
}

// Splits a signature block (signer 16, length byte, signature) off a body.
static bool SplitSigned(const std::string& body, std::string* signer, std::string* sig, std::string* rest) {
  if (body.size() < 18) return false;
  size_t len = (uint8_t)body[16];
  if (len == 0) len = 256;
  if (body.size() < 17 + len) return false;
  *signer = body.substr(0, 16);
  *sig = body.substr(17, len);
  *rest = body.substr(17 + len);
  return true;
}

bool BackupStoreEndpoint::Handle(VoviPeer& peer, const WireMessage& m) {
  auto it = sessions_.find(ValueKey(m.function));
  if (it != sessions_.end()) {
    std::string plain = m.body;
    if (m.aesEncrypted && !TestClient::AesDecrypt(it->second.key, m.body, &plain)) return false;
    if (m.MethodText() == "CF" || silent_) return true;
    if (m.type == kTypeRequest) HandleRequest(peer, it->second, m, plain);
    return true;
  }
  std::string method = m.MethodText();
  if (method == "PubKey" && m.type == kTypeServiceRequest) {
    std::string body;
    body.push_back(1);
    body.push_back(0);
    body += record_;
    WireMessage r = MakeReply(m, kTypeServiceResponse, peer.ownId());
    r.body = body;
    peer.Send(r, 4000);
    return true;
  }
  if (method == "Encrypt" && m.type == kTypeServiceRequest) {
    HandleEncrypt(peer, m);
    return true;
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

void BackupStoreEndpoint::HandleEncrypt(VoviPeer& peer, const WireMessage& m) {
  std::string cipher = m.body, signer, sig, rest;
  bool ok = m.rsaSigned && SplitSigned(m.body, &signer, &sig, &rest) && Verify(signer, sig, rest);
  if (ok) cipher = rest;
  WireMessage r = MakeReply(m, kTypeServiceResponse, peer.ownId());
  if (!ok) {
    r.body = std::string("\x01", 1);
    peer.Send(r, 4000);
    return;
  }
  uint8_t block[512];
  size_t n = sizeof block;
  if (key_ == nullptr || ComKey_Decrypt(key_->key, (const uint8_t*)cipher.data(), cipher.size(), block, &n) != 0 ||
      n < 35 || block[0] != 1 || block[1] != 1 || block[2] != 32)
    return;
  Session s;
  ComValue_Randomize(&s.function, ComValue_Type_UUID);
  s.device = m.src;
  s.network = m.network;
  memcpy(s.key, block + 3, 32);
  s.nextCF = router_.Now() + kSessionCFMs;
  sessions_[ValueKey(s.function)] = s;
  encryptAccepted++;
  r.body.push_back(0);
  PutValue(r.body, s.function);
  peer.Send(r, 4000);
}

void BackupStoreEndpoint::HandleRequest(VoviPeer& peer, Session& s, const WireMessage& m, const std::string& plain) {
  std::string method = m.MethodText();
  std::string body = plain;
  bool isSigned = false;
  if (m.rsaSigned) {
    std::string signer, sig, rest;
    if (SplitSigned(plain, &signer, &sig, &rest) && Verify(signer, sig, rest)) {
      isSigned = true;
      signaturesChecked++;
      body = rest;
    } else {
      signaturesRefused++;
    }
  }
  json_t* data = nullptr;
  int code = -1;
  json_t* json = nullptr;
  bool answered = true;
  if (method == "put") {
    answered = store.Answer(method, nullptr, body, isSigned, &code, &data);
  } else {
    // The controller's own reader: a NUL-ended text, or a packed one when large.
    ComMessage* cm = nullptr;
    if (ComMessage_InitializePtr(kTypeRequest, -1, &cm) == 0) {
      cm->content = kContentJson;
      Buffer_AddBuffer(&cm->body, body.data(), (uint32_t)body.size());
      json = ComMessage_ReadJSON(cm);
      ComMessage_DisposePtr(&cm);
    }
    if (json != nullptr) answered = store.Answer(method, json, "", isSigned, &code, &data);
  }
  BackupStoreStandIn::Request rec;
  rec.method = method;
  rec.isSigned = isSigned;
  if (json != nullptr) {
    char* t = json_dumps(json, JSON_COMPACT);
    rec.json = t != nullptr ? t : "";
    free(t);
  } else {
    rec.raw = body;
  }
  store.Record(rec);
  json_decref(json);
  if (!answered) return;
  if (method == "get" && code == 0 && !store.rawReply.empty()) {
    WireMessage r = MakeReply(m, kTypeResponse, peer.ownId());
    r.content = kContentRaw;
    r.body = TestClient::AesEncrypt(s.key, store.rawReply);
    r.aesEncrypted = true;
    store.rawReply.clear();
    json_decref(data);
    peer.Send(r, 4000);
    return;
  }
  json_t* reply = json_pack("{s:i}", "code", code);
  if (data != nullptr) json_object_set_new(reply, "data", data);
  char* text = json_dumps(reply, JSON_COMPACT);
  json_decref(reply);
  WireMessage r = MakeReply(m, kTypeResponse, peer.ownId());
  r.content = kContentJson;
  r.body = TestClient::AesEncrypt(s.key, text != nullptr ? text : "{}");
  r.aesEncrypted = true;
  free(text);
  peer.Send(r, 4000);
}

}  // namespace tuvotest
