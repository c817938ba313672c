#pragma once
// A controller and a client joined back to back through two real vOvi stacks,
// for the tests of the sessions modules spawn from the Core session:
//  - stack a is the controller: its "STRING(Core)" session is the core's
//    (g_TuvoCore.coreSession), so TuvoCore_SpawnSession works on it, and beside
//    it a keyed session of a random function bound to the client, built the way
//    a peer's "Encrypt" builds one: what it decrypts goes on to the Core session;
//  - stack b is the client: for one channel a session holding the same AES key
//    (encrypted requests) and a plain one (clear-text requests; it also takes
//    the messages the controller pushes to the client on that channel).
#include <jansson.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Communication/ComMessage.h"
#include "Communication/ComValue.h"
#include "vOviTestStack.h"

struct vOviSession;
struct ComPrivateKey;

namespace tuvotest {

struct RigReply {
  bool came = false;
  bool encrypted = false;  // the reply travelled AES-encrypted
  int code = -100000;      // its "code"
  std::string json;        // the whole reply body (compact, sorted keys)
  std::string data;        // its "data" ("" when absent)
};

struct RigPush {
  std::string method;
  int type = 0;
  std::string json;
};

class ServiceSessionRig {
 public:
  ServiceSessionRig();
  ~ServiceSessionRig();  // clears g_TuvoCore.coreSession and ends every session
  ServiceSessionRig(const ServiceSessionRig&) = delete;
  ServiceSessionRig& operator=(const ServiceSessionRig&) = delete;

  bool ok() const { return ok_; }
  // Makes the client's two sessions for a channel such as "STRING(BASH)".
  bool Open(const char* channel);
  // Sends a Request with a JSON body (NULL: {}) and runs both stacks until the
  // reply comes or ms pass. False when it could not be sent.
  bool Request(bool encrypted, const char* method, const char* body, RigReply* reply, uint64_t ms = 3000,
               int type = ComMessage_Type_Request);
  // Runs both stacks for ms in steps (the caller's worker tasks are not run).
  void Run(uint64_t ms, uint64_t step = 10) { p.Run(ms, step); }

  VoviPair p;
  ComValue controller{}, client{};
  vOviDevice* da = nullptr;
  vOviDevice* db = nullptr;
  vOviSession* core = nullptr;    // the controller's Core session
  vOviSession* keyed = nullptr;   // the controller's end of the encrypted session
  vOviSession* secure = nullptr;  // the client's keyed session on the channel
  vOviSession* plain = nullptr;   // the client's clear session on the channel
  std::vector<RigPush> pushes;    // messages the plain client session received
  // When set, requests go out signed with this key (an owner's, say); the
  // controller's session checks the signature as it would any peer's.
  ComPrivateKey* signer = nullptr;

  static std::string Compact(const json_t* j);

 private:
  bool ok_ = false;
  uint8_t key_[32];
};

}  // namespace tuvotest
