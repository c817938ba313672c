#pragma once
// The auth client of this process on a keyed session to a server side on a
// second vOvi stack (back to back, no sockets), which records what arrives and
// answers "SendMail" as the auth server does. For in-process tests of modules
// that mail through the auth client. Needs the platform root and the device id
// set; starts the task worker and the timers and takes them down again.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Communication/ComValue.h"
#include "vOviTestStack.h"

struct vOviSession;
struct vOviDevice;

namespace tuvotest {

class AuthMailRig {
 public:
  AuthMailRig();
  ~AuthMailRig();
  AuthMailRig(const AuthMailRig&) = delete;
  AuthMailRig& operator=(const AuthMailRig&) = delete;
  bool ok() const { return ok_; }
  // Runs worker, timers and both stacks for ms of real time (the mail timers
  // run on the system's monotonic clock).
  void RunReal(uint64_t ms);
  // Moves the stacks' clock to now (never back) and runs them once (the worker
  // is not run).
  void Pump(uint64_t now);
  // Runs the stacks for ms in 10 ms steps (segmented replies need the turns).
  void Run(uint64_t ms);
  // Answers of the server side by method (the body after the request); absent: no answer.
  std::map<std::string, std::string> answers;
  // Methods whose answer goes out in the clear, as anyone relaying the
  // traffic could send it (the message id travels in the clear).
  std::set<std::string> clearAnswers;
  // Decrypted bodies of the requests of that method the server side received.
  std::vector<std::string> Bodies(const std::string& method) const;

  struct Request {
    std::string method, body;
    uint64_t at = 0;  // stack clock
  };
  std::vector<Request> requests;
  vOviSession* serverSession = nullptr;

 private:
  bool ok_ = false;
  VoviPair p_;
  ComValue device_{}, server_{};
  vOviDevice* da_ = nullptr;
  vOviDevice* db_ = nullptr;
  vOviSession* clientSession_ = nullptr;
  uint8_t key_[32];
  int fakeNetwork_ = 0;
};

}  // namespace tuvotest
