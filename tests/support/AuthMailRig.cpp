#include "AuthMailRig.h"

#include <unistd.h>

#include "Auth/Auth_Client.h"
#include "Buffer/Buffer.h"
#include "Communication/ComID.h"
#include "Scheduler/Scheduler.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoCore.h"
#include "cloud/AuthServerStandIn.h"
#include "portability/portability.h"
#include "vOvi/vOviSession.h"

namespace tuvotest {

namespace {

uint64_t* s_Now = nullptr;
uint64_t RigMonotonic() { return *s_Now; }

int ServerReceived(void* context, ComMessage* m, uint64_t now) {
  AuthMailRig* rig = (AuthMailRig*)context;
  std::string method = m->method.type == ComValue_Type_STRING ? m->method.payload.text : "";
  rig->requests.push_back({method, std::string((const char*)Buffer_GetReadPtr(&m->body), m->body.unread), now});
  if (m->type != ComMessage_Type_Request) return 1;
  std::string answer;
  auto it = rig->answers.find(method);
  if (it != rig->answers.end())
    answer = it->second;
  else if (method == "SendMail")
    answer = std::string("\x01\x00", 2);
  else
    return 1;
  ComMessage* r = nullptr;
  if (rig->clearAnswers.count(method) != 0) {
    vOviDevice* device = rig->serverSession->device;
    if (vOviDevice_CreateResponseMessage(device, -1, m, &r) != 0 || r == nullptr) return 1;
    Buffer_AddBuffer(&r->body, answer.data(), (uint32_t)answer.size());
    r->cryptography.AES_Required = 0;
    if (vOviDevice_SendMessage(device, r, 2000, 1) != 0) vOviDevice_DestroyMessage(device, r);
    return 1;
  }
  if (vOviSession_CreateResponseMessage(rig->serverSession, -1, m, &r) != 0 || r == nullptr) return 1;
  Buffer_AddBuffer(&r->body, answer.data(), (uint32_t)answer.size());
  if (vOviSession_SendMessage(rig->serverSession, r, 2000, 1, nullptr, nullptr) != 0)
    vOviSession_DestroyMessage(rig->serverSession, r);
  return 1;
}

}  // namespace

AuthMailRig::AuthMailRig() {
  s_Now = &p_.now;
  static const StateMachineWorkerClock clock = {RigMonotonic, nullptr, nullptr, [](uint32_t) {}};
  StateMachineWorker_SetClock(&clock);
  if (StateMachineWorker_Initialize() != 0 || Scheduler_Initialize() != 0) return;
  device_ = UuidValue(ComID_ToString(&g_TuvoCore.deviceId));
  server_ = UuidValue(AUTH_STANDIN_SERVER_ID);
  da_ = p_.a.AddDevice(&device_);
  db_ = p_.b.AddDevice(&server_);
  if (da_ == nullptr || db_ == nullptr || Auth_Client_InitializeGlobal() != 0) return;
  ComValue core = StringValue("Core");
  for (int i = 0; i < 32; i++) key_[i] = (uint8_t)(i * 7 + 1);
  if (vOviDevice_CreateSession(da_, nullptr, &core, nullptr, &server_, &clientSession_) != 0 ||
      vOviDevice_CreateSession(db_, nullptr, &core, nullptr, &device_, &serverSession) != 0)
    return;
  vOviSession_SetEncryptionKey(clientSession_, key_);
  vOviSession_SetEncryptionKey(serverSession, key_);
  serverSession->context = this;
  serverSession->messageReceived = ServerReceived;
  // The client's cloud handles, as its connection steps would have set them.
  g_AuthClient->network = (CloudClientNetwork*)&fakeNetwork_;
  g_AuthClient->session = clientSession_;
  g_AuthClient->encryptedSession = clientSession_;
  ok_ = true;
}

AuthMailRig::~AuthMailRig() {
  Auth_Client_DisposeGlobal();
  for (vOviDevice* d : {da_, db_})
    while (d != nullptr && d->sessions.count > 0) vOviDevice_DestroySession(d, (vOviSession*)d->sessions.first->item);
  Scheduler_Dispose();
  StateMachineWorker_Dispose();
  StateMachineWorker_SetClock(nullptr);
}

void AuthMailRig::RunReal(uint64_t ms) {
  uint64_t end = SystemMonotonicMS(NULL) + ms;
  while (SystemMonotonicMS(NULL) < end) {
    p_.now = SystemMonotonicMS(NULL);
    for (int i = 0; i < 4; i++) StateMachineWorker_Work(&p_.now);
    p_.Tick();
    usleep(2000);
  }
}

void AuthMailRig::Pump(uint64_t now) {
  if (now > p_.now) p_.now = now;
  p_.Tick();
}

void AuthMailRig::Run(uint64_t ms) { p_.Run(ms, 10); }

std::vector<std::string> AuthMailRig::Bodies(const std::string& method) const {
  std::vector<std::string> out;
  for (const Request& r : requests)
    if (r.method == method) out.push_back(r.body);
  return out;
}

}  // namespace tuvotest
