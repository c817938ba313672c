#pragma once
// A client that reaches the controller through the router stand-in as an
// owner's app does: it joins a cloud network, sends plain requests to a
// device's session by function and channel, fetches the device's public key
// ("PubKey"), opens an encrypted session ("Encrypt") and sends AES-encrypted
// requests on it, signs requests with a key it holds, and moves large bodies in
// segments both ways. Each request waits for its reply; while it waits the
// client keeps its own socket going and calls the pump, so one test thread can
// run the controller and the router beside it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cloud/VoviPeer.h"
#include "cloud/VoviWire.h"

struct ComKey;

namespace tuvotest {

// Where a request goes. device NONE: every member of the network; network NONE:
// the client's network.
struct SessionTarget {
  ComValue device{};
  ComValue function{};
  ComValue channel{};
  ComValue network{};
};

struct ClientReply {
  bool arrived = false;   // false: no reply in time
  int event = -1;         // VoviPeer event
  WireMessage message;    // the reply, its body decrypted when it came encrypted
  bool decrypted = false; // it came AES-encrypted and decrypted with the session key
  std::string json;       // the JSON text of the body, when it held one
  bool hasCode = false;   // the JSON had an integer "code"
  int code = 0;
};

// A private key the client signs with, named by the uuid of its key record.
struct ClientSigner {
  uint8_t uuid[16] = {0};
  ComKey* key = nullptr;  // private; not owned
};

// A signer from a PKCS#1 DER private key file, named by the uuid text; key is
// filled for it and must outlive the signer (the caller disposes it). False on failure.
bool LoadSigner(const std::string& derPath, const char* uuidText, ClientSigner* signer, ComKey* key);

class TestClient {
 public:
  // ownId NULL: a random UUID.
  explicit TestClient(const ComValue* ownId = nullptr);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool Connect(uint16_t port, const std::string& host = "127.0.0.1", int timeoutMs = 3000);
  void Close();
  bool connected() const { return fd_ >= 0; }
  const ComValue& id() const { return peer_->ownId(); }
  VoviPeer& peer() { return *peer_; }
  // Network of requests whose target names none (the default cloud network).
  void SetNetwork(const ComValue& network) { network_ = network; }
  const ComValue& network() const { return network_; }
  // Called on every turn of a wait (run the controller and the router there).
  void SetPump(std::function<void()> pump) { pump_ = std::move(pump); }
  void SetClock(MsClock clock);
  // Messages that are not replies (pushed messages, broadcasts); true = taken.
  void SetHandler(VoviPeer::HandlerFn handler) { handler_ = std::move(handler); }
  // Hands each message as read (before the client acts on it) to the tap.
  void SetTap(std::function<void(const WireMessage&)> tap) { tap_ = std::move(tap); }

  // Reads, handles, writes; waits up to timeoutMs for the socket.
  void Poll(int timeoutMs = 0);
  // Polls (and pumps) until done() or timeoutMs of real time have passed.
  bool WaitUntil(const std::function<bool()>& done, int timeoutMs);

  // Announces the client in a network (a "CF" to nobody in particular).
  void Join(const ComValue& network);
  // Sends a message as it is (no id, source or sequence added).
  void SendAsIs(const WireMessage& m);
  void SendRaw(const std::string& bytes);
  // Sends m through the endpoint (source, id, segments) and waits for the reply
  // its type calls for.
  bool Exchange(WireMessage m, ClientReply* out, int timeoutMs = 3000);

  // A JSON request ({"code":..,"data":..} comes back from a session).
  bool Request(const SessionTarget& t, const std::string& method, const std::string& json, ClientReply* out,
               int timeoutMs = 3000, const ClientSigner* signer = nullptr);
  // The device's public-key record ("PubKey"); false when none came.
  bool PubKey(const SessionTarget& t, std::string* record, int timeoutMs = 3000);
  // Opens an encrypted session to the target's session with a fresh AES key,
  // the block encrypted under the public key in record (as "PubKey" gave it).
  // *code: the answer's code (0 accepted, 1 the signature was not verified ...).
  bool Encrypt(const SessionTarget& t, const std::string& record, const ClientSigner* signer, int* code,
               int timeoutMs = 5000);
  bool encrypted() const { return encrypted_; }
  const ComValue& encryptedFunction() const { return encryptedFunction_; }
  // A JSON request on the encrypted session, to the given channel of it.
  bool EncryptedRequest(const ComValue& channel, const std::string& method, const std::string& json,
                        ClientReply* out, int timeoutMs = 3000, const ClientSigner* signer = nullptr);
  // "EncryptRelease" for the encrypted session, which is then forgotten.
  void ReleaseEncryption();
  // "CF" on the encrypted session every ms (2000; 0 stops them).
  void SetKeepAlive(uint64_t ms) { keepAliveMs_ = ms; }

  // Signature block (key uuid, length byte, PKCS#1 v1.5 over SHA-256) in front
  // of data; empty when signing fails.
  static std::string SignedBody(const ClientSigner& signer, const std::string& data);
  // AES-256-CBC with PKCS#7 under key, behind a random IV (an empty plain text
  // becomes 15 random bytes, as the controller does it).
  static std::string AesEncrypt(const uint8_t key[32], const std::string& plain);
  static bool AesDecrypt(const uint8_t key[32], const std::string& body, std::string* plain);

  uint32_t framesRead = 0;
  bool closedByPeer = false;

 private:
  void Write(const std::string& bytes);
  void Flush();
  void FillReply(const WireMessage* reply, int event, ClientReply* out);

  int fd_ = -1;
  std::unique_ptr<VoviPeer> peer_;
  FrameReader reader_;
  std::string out_;
  ComValue network_{};
  std::function<void()> pump_;
  VoviPeer::HandlerFn handler_;
  std::function<void(const WireMessage&)> tap_;
  MsClock clock_;
  uint64_t lastWrite_ = 0;
  // The encrypted session.
  bool encrypted_ = false;
  SessionTarget encTarget_;
  ComValue encryptedFunction_{};
  uint8_t sessionKey_[32] = {0};
  uint8_t sessionId_[16] = {0};
  uint64_t keepAliveMs_ = 2000;
  uint64_t nextKeepAlive_ = 0;
};

}  // namespace tuvotest
