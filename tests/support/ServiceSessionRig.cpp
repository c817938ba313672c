#include "ServiceSessionRig.h"

#include <cstdlib>
#include <cstring>

#include "TuvoCore.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviSession.h"

namespace tuvotest {

namespace {

const char* kController = "a3d1e733-0000-0000-0000-0254564f0001";
const char* kClient = "6f1c2a8e-93b4-4d27-8e55-0b7c1d9e4f21";

// What the controller's keyed session decrypted continues on the Core session.
int ToCore(void* context, ComMessage* m, uint64_t now) {
  return vOviSession_MessageReceived(static_cast<vOviSession*>(context), m, now);
}

int TakePush(void* context, ComMessage* m, uint64_t now) {
  auto* rig = static_cast<ServiceSessionRig*>(context);
  RigPush push;
  push.method = m->method.type == ComValue_Type_STRING ? m->method.payload.text : "";
  push.type = m->type;
  json_t* j = ComMessage_ReadJSON(m);
  push.json = ServiceSessionRig::Compact(j);
  json_decref(j);
  rig->pushes.push_back(push);
  return 1;
}

struct Waiter {
  vOviSession* session = nullptr;
  RigReply* reply = nullptr;
};

int ReplyCame(void* context, int event, ComMessage* request, void* argument, uint64_t now) {
  if (event != ComMessage_Event_RESPONSE || argument == nullptr) return 0;
  auto* w = static_cast<Waiter*>(context);
  ComMessage* m = static_cast<ComMessage*>(argument);
  ComMessage* copy = nullptr;
  w->reply->encrypted = m->cryptography.AES_Encrypted != 0 || m->cryptography.AES_Decrypted != 0;
  if (m->cryptography.AES_Encrypted && !m->cryptography.AES_Decrypted) {
    if (vOviSession_DecryptMessage(w->session, m, &copy) != 0 || copy == nullptr) return 0;
    m = copy;
  }
  json_t* j = ComMessage_ReadJSON(m);
  if (copy != nullptr) ComMessage_DisposePtr(&copy);
  w->reply->came = true;
  w->reply->json = ServiceSessionRig::Compact(j);
  json_t* code = json_object_get(j, "code");
  if (json_is_integer(code)) w->reply->code = (int)json_integer_value(code);
  json_t* data = json_object_get(j, "data");
  w->reply->data = data != nullptr ? ServiceSessionRig::Compact(data) : "";
  json_decref(j);
  return 1;
}

}  // namespace

std::string ServiceSessionRig::Compact(const json_t* j) {
  if (j == nullptr) return "";
  char* s = json_dumps(j, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
  std::string out = s != nullptr ? s : "";
  free(s);
  return out;
}

ServiceSessionRig::ServiceSessionRig() {
  controller = UuidValue(kController);
  client = UuidValue(kClient);
  da = p.a.AddDevice(&controller);
  db = p.b.AddDevice(&client);
  ComValue coreName = StringValue("Core");
  if (da == nullptr || db == nullptr) return;
  if (vOviDevice_CreateSession(da, nullptr, &coreName, nullptr, nullptr, &core) != 0) return;
  g_TuvoCore.coreSession = core;
  for (int i = 0; i < 32; i++) key_[i] = (uint8_t)(i * 7 + 11);
  ComValue function;
  ComValue_Randomize(&function, ComValue_Type_UUID);
  if (vOviDevice_CreateSession(da, nullptr, &function, nullptr, &client, &keyed) != 0) return;
  if (vOviSession_SetEncryptionKey(keyed, key_) != 0) return;
  keyed->context = core;
  keyed->messageReceived = ToCore;
  ok_ = true;
}

ServiceSessionRig::~ServiceSessionRig() {
  g_TuvoCore.coreSession = nullptr;
  for (vOviDevice* d : {da, db})
    while (d != nullptr && d->sessions.count > 0) vOviDevice_DestroySession(d, (vOviSession*)d->sessions.first->item);
}

bool ServiceSessionRig::Open(const char* channelText) {
  ComValue* parsed = ComValue_QuickParse(channelText);
  if (parsed == nullptr) return false;
  ComValue channel = *parsed;
  ComValue coreName = StringValue("Core");
  if (vOviDevice_CreateSession(db, nullptr, &keyed->function, &channel, &controller, &secure) != 0) return false;
  if (vOviSession_SetEncryptionKey(secure, key_) != 0) return false;
  if (vOviDevice_CreateSession(db, nullptr, &coreName, &channel, &controller, &plain) != 0) return false;
  plain->context = this;
  plain->messageReceived = TakePush;
  return true;
}

bool ServiceSessionRig::Request(bool encrypted, const char* method, const char* body, RigReply* reply, uint64_t ms,
                                int type) {
  *reply = RigReply();
  vOviSession* s = encrypted ? secure : plain;
  if (s == nullptr) return false;
  json_t* j = json_loads(body != nullptr ? body : "{}", 0, nullptr);
  if (j == nullptr) return false;
  ComMessage* m = nullptr;
  int rc = vOviSession_CreateJSONMessage(s, &controller, type, method, j, &m);
  json_decref(j);
  if (rc != 0 || m == nullptr) return false;
  Waiter w;
  w.session = s;
  w.reply = reply;
  bool request = type == ComMessage_Type_Request;
  int sent = signer != nullptr
                 ? vOviSession_SendSignedMessage(s, signer, m, 2000, 1, request ? ReplyCame : nullptr, request ? &w : nullptr)
                 : vOviSession_SendMessage(s, m, 2000, 1, request ? ReplyCame : nullptr, request ? &w : nullptr);
  if (sent != 0) {
    vOviSession_DestroyMessage(s, m);
    return false;
  }
  for (uint64_t t = 0; t < ms && !reply->came; t += 10) p.Run(10);
  // The request may still wait in the transport; its callback must not outlive w.
  vOviSession_RemoveCallbacks(s, &w);
  return true;
}

}  // namespace tuvotest
