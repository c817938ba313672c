#pragma once
// Stand-in for the vendor's auth server behind the router stand-in, under the
// server id 53455256-0000-0000-0000-ba997c1990e9 on the auth network
// d1a199ae-22d0-47fa-bcff-130f29a76cd5, as the controller's auth client expects
// it:
//  - "PubKey" (plain ServiceRequest): 01, code 0 and the server's public-key
//    record, signed by a master key made at test time (or self-signed, or code
//    1, when a test says so);
//  - "Encrypt": the 52-byte block RSA-decrypted with the server key; a request
//    signed by a device key the server holds (and that verifies) is accepted
//    with code 0 and the function of a new encrypted session; otherwise the
//    answer is code 1, which makes the controller upload its key;
//  - "SetPublicKey" (Ack): version 3 and the device's public record, kept;
//  - "GetPublicKey" (Request 01 ‖ 16-byte uuid, plain or on an encrypted
//    session): 01 ‖ status ‖ key record, from the answers a test gives it
//    (none: status 1), every arrival recorded;
//  - on an encrypted session (AES bodies both ways): "GetKey" (answered from
//    the records the test gives it, else code 1), "SendMail" and
//    "SendNotification" (recorded; answered 01 00);
//  - "CF" to every encrypted session every 2000 ms, so the controller's
//    encrypted child stays alive; "EncryptRelease" ends a session.
// Everything it receives is recorded for the tests, with the router clock.
// The keys are made with openssl once per process and reused.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Communication/ComValue.h"
#include "cloud/RouterStandIn.h"
#include "cloud/VoviPeer.h"
#include "cloud/VoviWire.h"

struct ComKey;

namespace tuvotest {

#define AUTH_STANDIN_SERVER_ID "53455256-0000-0000-0000-ba997c1990e9"
#define AUTH_STANDIN_NETWORK_ID "d1a199ae-22d0-47fa-bcff-130f29a76cd5"

ComValue AuthServerId();
ComValue AuthNetworkId();

// An RSA key pair made by openssl (PKCS#1 DER), as a private key object.
struct TestKeyPair {
  std::string der;       // RSAPrivateKey
  ComKey* key = nullptr;  // private, owned
  ~TestKeyPair();
};
// 1024- or 2048-bit pair, made once per size and process (the first call takes
// a moment); NULL when openssl failed.
const TestKeyPair* SharedTestKey(int bits, int slot = 0);

// A public-key record (version 3) of key's public part under uuidText with key
// type and mail, signed by signer (uuid text and private key) or unsigned
// (signer NULL); empty on failure.
std::string MakePublicRecord(const TestKeyPair& key, const std::string& uuidText, int keyType,
                             const std::string& signerUuid, const TestKeyPair* signer,
                             const std::string& mail = std::string());

class AuthServerStandIn {
 public:
  enum PubKeyMode {
    kPubKeySigned = 0,      // the record signed by the master key
    kPubKeySelfSigned = 1,  // signed by its own key only
    kPubKeyOtherSigner = 2, // signed by a key that is not the master
    kPubKeyNoKey = 3,       // code 1: no key to offer
    kPubKeySilent = 4,      // never answers
  };
  struct Received {
    uint64_t at = 0;       // router clock
    std::string method;
    uint8_t type = 0;
    bool encrypted = false;  // arrived AES-encrypted on a live session
    bool rsaEncrypted = false;
    bool rsaSigned = false;
    std::string body;      // decrypted when it came encrypted
  };
  struct Mail {
    uint64_t at = 0;
    bool encrypted = false;
    uint8_t version = 0;
    std::string to, subject, body;
  };
  struct Notification {
    uint64_t at = 0;
    bool encrypted = false;
    uint8_t version = 0;
    std::string recipient;  // 16 bytes
    std::string subject, body;
    std::vector<std::string> texts;
    bool wellFormed = false;
  };
  struct KeyRequest {
    uint64_t at = 0;
    bool encrypted = false;
    uint8_t version = 0;
    std::string keyId;  // 16 bytes
    uint8_t held = 0, isSigned = 0, selfSigned = 0;
    std::string privateDigest, publicDigest;  // 16 bytes each
    bool wellFormed = false;
  };

  // Registers itself with the router under the server id.
  explicit AuthServerStandIn(RouterStandIn& router);
  ~AuthServerStandIn();
  AuthServerStandIn(const AuthServerStandIn&) = delete;
  AuthServerStandIn& operator=(const AuthServerStandIn&) = delete;

  // The master public-key record a test build reads from "/etc/tuvo/master.public".
  const std::string& MasterRecord() const { return masterRecord_; }
  std::string MasterUuid() const { return masterUuid_; }
  const TestKeyPair* MasterKey() const { return master_; }
  // The server's own record as "PubKey" hands it out in the signed mode.
  const std::string& ServerRecord() const { return serverRecord_; }
  // Signs a record of key under uuid with the master key (for GetKey answers).
  std::string MasterSigned(const TestKeyPair& key, const std::string& uuidText, int keyType,
                           const std::string& mail = std::string()) const;

  void SetPubKeyMode(PubKeyMode mode) { pubKeyMode_ = mode; }
  // Accept "Encrypt" without checking who signed it (skips the key upload).
  void SetTrustAnySigner(bool on) { trustAny_ = on; }
  // Hold every answer on encrypted sessions back (the session looks dead).
  void SetSilentOnSessions(bool on) { silentSessions_ = on; }
  // The record "GetKey" hands out for this uuid text (version 2 answer).
  void SetKeyRecord(const std::string& uuidText, const std::string& record) { keyRecords_[uuidText] = record; }
  // The "GetPublicKey" answer for a uuid: status and the bytes after it.
  void SetPublicKeyAnswer(const std::string& uuidText, const std::string& record, int status = 0) {
    publicKeyAnswers_[uuidText] = {status, record};
  }
  struct PublicKeyRequest {
    uint64_t at = 0;       // router clock
    std::string body;      // as received
    std::string uuidText;  // of the identity asked for ("" when malformed)
  };
  const std::vector<PublicKeyRequest>& publicKeyRequests() const { return publicKeyRequests_; }
  // Answer "SendNotification" with this code (0 by default).
  void SetNotificationCode(int code) { notificationCode_ = code; }
  // Ends every encrypted session (without telling the controller).
  void DropSessions() { sessions_.clear(); }

  // "CF" to every encrypted session when its time has come; call with the
  // router's poll.
  void Poll();

  // --- what it saw ------------------------------------------------------------
  const std::vector<Received>& received() const { return received_; }
  size_t Count(const std::string& method) const;
  const std::vector<Mail>& mails() const { return mails_; }
  const std::vector<Notification>& notifications() const { return notifications_; }
  const std::vector<KeyRequest>& keyRequests() const { return keyRequests_; }
  // Device records uploaded with "SetPublicKey", by uuid text.
  const std::map<std::string, std::string>& uploadedKeys() const { return uploaded_; }
  size_t Sessions() const { return sessions_.size(); }
  uint32_t encryptAccepted = 0;
  uint32_t encryptAskedForKey = 0;  // answered with code 1

 private:
  struct Session {
    ComValue function{};
    ComValue device{};
    ComValue network{};
    uint8_t key[32] = {0};
    uint64_t nextCF = 0;
  };
  bool Handle(VoviPeer& peer, const WireMessage& m);
  void HandleEncrypt(VoviPeer& peer, const WireMessage& m);
  // Records a "GetPublicKey" request and builds its answer.
  std::string PublicKeyAnswer(const std::string& request);
  void HandleSessionMessage(VoviPeer& peer, Session& s, const WireMessage& m, const std::string& plain);
  void AnswerEncrypted(VoviPeer& peer, Session& s, const WireMessage& request, const std::string& plain);
  Session* FindSession(const ComValue& function);
  void Record(const WireMessage& m, bool encrypted, const std::string& body);

  RouterStandIn& router_;
  VoviPeer* peer_ = nullptr;
  const TestKeyPair* master_ = nullptr;
  const TestKeyPair* server_ = nullptr;
  const TestKeyPair* other_ = nullptr;
  std::string masterUuid_;
  std::string masterRecord_;
  std::string serverRecord_;
  PubKeyMode pubKeyMode_ = kPubKeySigned;
  bool trustAny_ = false;
  bool silentSessions_ = false;
  int notificationCode_ = 0;
  std::map<std::string, std::string> keyRecords_;
  std::map<std::string, std::pair<int, std::string>> publicKeyAnswers_;
  std::vector<PublicKeyRequest> publicKeyRequests_;
  std::map<std::string, std::string> uploaded_;  // uuid text -> record
  std::map<std::string, Session> sessions_;      // function key -> session
  std::vector<Received> received_;
  std::vector<Mail> mails_;
  std::vector<Notification> notifications_;
  std::vector<KeyRequest> keyRequests_;
};

}  // namespace tuvotest
