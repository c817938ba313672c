#pragma once
// The enrolling app of the enrolment tests, over any carrier: the PAKE, key
// schedule and frame sealing come from the independent Python helpers
// tests/support/spake2p_prover.py and tests/support/enroll_frames.py.
#include <jansson.h>

#include <cstdint>
#include <functional>
#include <string>

#include "CryptoTestSupport.h"

namespace tuvotest {

// One protocol message as the app sees it: name and payload (after the version byte).
struct EnrollOut {
  bool any = false;
  std::string name;
  Bytes body;
};

// A Python helper's JSON answer (a new reference or NULL).
json_t* EnrollPython(const std::string& script, const std::string& cmd, const std::string& desc);
std::string EnrollPythonField(const std::string& script, const std::string& cmd, const std::string& desc,
                              const char* key);

class EnrollApp {
 public:
  // send: delivers a message and returns the first reply (any = false when none).
  using SendFn = std::function<EnrollOut(const std::string& name, const Bytes& payload)>;
  explicit EnrollApp(SendFn send) : send_(std::move(send)) {}

  EnrollOut Send(const std::string& name, const Bytes& payload) { return send_(name, payload); }
  // OtParams .. OtPake3 with the prover holding code; the reply to the last
  // step sent. deviceShortId: the controller's short id (the PAKE context).
  EnrollOut Pake(const std::string& code, const std::string& deviceShortId);
  Bytes Seal(const std::string& name, const Bytes& plain, uint64_t counter) const;
  EnrollOut Request(const std::string& name, const Bytes& plain) { return Send(name, Seal(name, plain, sendCounter++)); }
  // Opens a sealed reply; false when it does not open.
  bool Open(const EnrollOut& o, Bytes* plain, uint64_t* counter = nullptr) const;
  // A request and its opened reply (empty when none came, another came or it did not open).
  Bytes Ask(const std::string& name, const Bytes& plain, const std::string& replyName);
  // HMAC-SHA-256 under the session key.
  std::string SessionHmac(const Bytes& data) const;

  std::string salt, key;
  bool proverAccepted = false;
  uint64_t sendCounter = 0;
  EnrollOut paramsReply;  // the last "OtParamsRsp" (or status)

 private:
  SendFn send_;
};

}  // namespace tuvotest
