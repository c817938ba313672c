#pragma once
// The backup-store stand-in as a server behind the router stand-in, under a
// device id the test chooses, on the auth server's network (the store's
// default network is that network). Its key record, signed by the auth
// stand-in's test master key, is handed to the auth stand-in for "GetKey";
// "PubKey" is answered with the store's
// record signed by the auth stand-in's test master key; "Encrypt" is accepted
// as the auth stand-in accepts it (a request signed by a device key the auth
// stand-in received). On the encrypted session the JSON requests and "put"
// go to the BackupStoreStandIn protocol; "hello" and "access" must carry a
// signature that verifies against the device key the auth stand-in received,
// else they are answered -3.
#include <map>
#include <string>

#include "Communication/ComValue.h"
#include "cloud/AuthServerStandIn.h"
#include "cloud/BackupStoreStandIn.h"
#include "cloud/RouterStandIn.h"

namespace tuvotest {

class BackupStoreEndpoint {
 public:
  BackupStoreEndpoint(RouterStandIn& router, AuthServerStandIn& auth, const std::string& storeId);
  BackupStoreEndpoint(const BackupStoreEndpoint&) = delete;
  BackupStoreEndpoint& operator=(const BackupStoreEndpoint&) = delete;
  // "CF" to every encrypted session when due; call with the router's poll.
  void Poll();
  // Stay silent for everything on encrypted sessions.
  void SetSilent(bool on) { silent_ = on; }

  BackupStoreStandIn store;
  uint32_t encryptAccepted = 0;
  uint32_t signaturesChecked = 0;  // signed requests whose signature verified
  uint32_t signaturesRefused = 0;

 private:
  struct Session {
    ComValue function{}, device{}, network{};
    uint8_t key[32] = {0};
    uint64_t nextCF = 0;
  };
  bool Handle(VoviPeer& peer, const WireMessage& m);
  void HandleEncrypt(VoviPeer& peer, const WireMessage& m);
  void HandleRequest(VoviPeer& peer, Session& s, const WireMessage& m, const std::string& plain);
  bool Verify(const std::string& signer, const std::string& signature, const std::string& rest);

  RouterStandIn& router_;
  AuthServerStandIn& auth_;
  VoviPeer* peer_ = nullptr;
  const TestKeyPair* key_ = nullptr;
  std::string record_;
  bool silent_ = false;
  std::map<std::string, Session> sessions_;
};

}  // namespace tuvotest
