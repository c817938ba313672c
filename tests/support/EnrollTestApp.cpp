#include "EnrollTestApp.h"

#include "OwnerTrust/OwnerTrustPasscode.h"
#include "TestSupport.h"

namespace tuvotest {

json_t* EnrollPython(const std::string& script, const std::string& cmd, const std::string& desc) {
  std::string out;
  if (!Sh(std::string(TUVO_TEST_PYTHON) + " -B " + TUVO_TESTS_DIR + "/support/" + script + " " + cmd + " '" + desc +
              "'",
          &out))
    return nullptr;
  json_error_t e;
  return json_loads(out.c_str(), 0, &e);
}

std::string EnrollPythonField(const std::string& script, const std::string& cmd, const std::string& desc,
                              const char* key) {
  json_t* j = EnrollPython(script, cmd, desc);
  std::string v = j != nullptr ? JsonText(j, key) : std::string();
  json_decref(j);
  return v;
}

EnrollOut EnrollApp::Pake(const std::string& code, const std::string& deviceShortId) {
  proverAccepted = false;
  EnrollOut params = Send("OtParams", {});
  paramsReply = params;
  if (params.name != "OtParamsRsp" || params.body.size() < 21) return params;
  salt = ToHex(Bytes(params.body.begin() + 1, params.body.begin() + 1 + params.body[0]));
  std::string desc = "{\"code\":\"" + code + "\",\"salt\":\"" + salt + "\",\"iterations\":10000";
  json_t* share = EnrollPython("spake2p_prover.py", "share", desc + "}");
  if (share == nullptr) return EnrollOut();
  std::string x = JsonText(share, "x"), X = JsonText(share, "X");
  json_decref(share);
  EnrollOut pake2 = Send("OtPake1", FromHex(X));
  if (pake2.name != "OtPake2" || pake2.body.size() != 97) return pake2;
  std::string fin = desc + ",\"label\":\"" OWNERTRUST_PAKE_CONTEXT_LABEL "\",\"id\":\"" + deviceShortId +
                    "\",\"info\":\"" + OWNERTRUST_PAKE_KEY_INFO + "\",\"x\":\"" + x + "\",\"Y\":\"" +
                    ToHex(pake2.body.data(), 65) + "\",\"cB\":\"" + ToHex(pake2.body.data() + 65, 32) + "\"}";
  json_t* f = EnrollPython("spake2p_prover.py", "finish", fin);
  if (f == nullptr) return EnrollOut();
  proverAccepted = JsonInt(f, "ok") == 1;
  key = JsonText(f, "key");
  Bytes cA = FromHex(JsonText(f, "cA"));
  json_decref(f);
  sendCounter = 0;
  return Send("OtPake3", cA);
}

Bytes EnrollApp::Seal(const std::string& name, const Bytes& plain, uint64_t counter) const {
  return FromHex(EnrollPythonField("enroll_frames.py", "seal",
                                   "{\"key\":\"" + key + "\",\"dir\":1,\"counter\":" + std::to_string(counter) +
                                       ",\"name\":\"" + name + "\",\"plain\":\"" + ToHex(plain) + "\"}",
                                   "frame"));
}

bool EnrollApp::Open(const EnrollOut& o, Bytes* plain, uint64_t* counter) const {
  json_t* j = EnrollPython("enroll_frames.py", "open",
                           "{\"key\":\"" + key + "\",\"dir\":2,\"name\":\"" + o.name + "\",\"frame\":\"" +
                               ToHex(o.body) + "\"}");
  if (j == nullptr) return false;
  bool ok = JsonInt(j, "ok") == 1;
  if (counter != nullptr) *counter = (uint64_t)JsonInt(j, "counter");
  *plain = FromHex(JsonText(j, "plain"));
  json_decref(j);
  return ok;
}

Bytes EnrollApp::Ask(const std::string& name, const Bytes& plain, const std::string& replyName) {
  EnrollOut o = Request(name, plain);
  Bytes p;
  if (o.name != replyName || !Open(o, &p)) return Bytes();
  return p;
}

std::string EnrollApp::SessionHmac(const Bytes& data) const {
  return EnrollPythonField("enroll_frames.py", "hmac", "{\"key\":\"" + key + "\",\"data\":\"" + ToHex(data) + "\"}",
                           "mac");
}

}  // namespace tuvotest
