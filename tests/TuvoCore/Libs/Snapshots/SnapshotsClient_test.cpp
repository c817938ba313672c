// The backup store client's request slots, hello bookkeeping and close, over
// its injected transport; and its replies over a real encrypted session
// between two stacks back to back.
#include "Snapshots/SnapshotsClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Buffer/Buffer.h"
#include "EventHooks/EventHooks.h"
#include "vOvi/Client/CloudClient.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviSession.h"
#include "vOviTestStack.h"

namespace {

struct Wire {
  int result = 0;  // what send answers
  bool ready = true;
  std::vector<uint32_t> ids;
  std::vector<std::string> methods;
  std::vector<int> signedFlags;
};

int Send(void* context, uint32_t id, const char* method, const json_t*, const uint8_t*, uint32_t, int isSigned) {
  Wire* w = static_cast<Wire*>(context);
  if (w->result != 0) return w->result;
  w->ids.push_back(id);
  w->methods.push_back(method);
  w->signedFlags.push_back(isSigned);
  return 0;
}
int Ready(void* context) { return static_cast<Wire*>(context)->ready ? 1 : 0; }

struct Calls {
  std::vector<std::pair<uint32_t, int>> got;  // tag, code
};
void OnReply(void* context, uint32_t tag, int code, json_t*, const uint8_t*, uint32_t) {
  static_cast<Calls*>(context)->got.push_back({tag, code});
}

class SnapshotsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SnapshotsClient_Initialize(&c_);
    c_.transportContext = &wire_;
    c_.transportSend = Send;
    c_.transportReady = Ready;
    ASSERT_EQ(0, SnapshotsClient_Open(&c_, "5e7e0000-1111-4222-8333-444455556666", "d1a199ae-22d0-47fa-bcff-130f29a76cd5"));
    body_ = json_object();
  }
  void TearDown() override {
    json_decref(body_);
    SnapshotsClient_Forget(&c_);
    SnapshotsClient_Detach(&c_);
  }
  SnapshotsClient c_;
  Wire wire_;
  Calls calls_;
  json_t* body_ = nullptr;
};

TEST_F(SnapshotsClientTest, ANinthRequestIsRefusedAndTheOthersStay) {
  for (uint32_t i = 0; i < 8; i++) ASSERT_EQ(0, SnapshotsClient_Request(&c_, "has", body_, 0, OnReply, &calls_, 100 + i));
  EXPECT_EQ(-2, SnapshotsClient_Request(&c_, "has", body_, 0, OnReply, &calls_, 999));
  EXPECT_EQ(8, SnapshotsClient_InFlight(&c_));
  ASSERT_EQ(8u, wire_.ids.size());
  for (uint32_t i = 0; i < 8; i++) SnapshotsClient_Deliver(&c_, wire_.ids[i], 0, nullptr, nullptr, 0);
  ASSERT_EQ(8u, calls_.got.size());
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(100 + i, calls_.got[i].first);
  // A second answer for the same id, and an unknown id, are ignored.
  SnapshotsClient_Deliver(&c_, wire_.ids[0], 0, nullptr, nullptr, 0);
  SnapshotsClient_Deliver(&c_, 12345, 0, nullptr, nullptr, 0);
  EXPECT_EQ(8u, calls_.got.size());
  EXPECT_EQ(0, SnapshotsClient_InFlight(&c_));
  // Bad arguments and a client that is not ready.
  EXPECT_EQ(-1, SnapshotsClient_Request(&c_, "has", nullptr, 0, OnReply, &calls_, 1));
  EXPECT_EQ(-1, SnapshotsClient_Put(&c_, nullptr, 0, OnReply, &calls_, 1));
  wire_.ready = false;
  EXPECT_EQ(SNAPSHOTS_NOT_READY, SnapshotsClient_Request(&c_, "has", body_, 0, OnReply, &calls_, 1));
}

TEST_F(SnapshotsClientTest, OnlyASignedHelloThatWentOutClearsNeedsHello) {
  EXPECT_EQ(1, c_.needsHello);
  ASSERT_EQ(0, SnapshotsClient_Request(&c_, "hello", body_, 0, OnReply, &calls_, 1));
  EXPECT_EQ(1, c_.needsHello) << "unsigned";
  wire_.result = -4;
  EXPECT_EQ(-4, SnapshotsClient_Request(&c_, "hello", body_, 1, OnReply, &calls_, 2));
  EXPECT_EQ(1, c_.needsHello) << "not sent";
  EXPECT_EQ(1, SnapshotsClient_InFlight(&c_)) << "the refused request gave its slot back";
  wire_.result = 0;
  ASSERT_EQ(0, SnapshotsClient_Request(&c_, "hello", body_, 1, OnReply, &calls_, 3));
  EXPECT_EQ(0, c_.needsHello);
  // A renewed encryption of the session asks for a hello again.
  vOviSession s{};
  EventHooks_Initialize(&s.hooks, &s);
  EventHookEntry* e = EventHooks_Hook(&s.hooks, &c_, SnapshotsClient_SessionEvent);
  ASSERT_NE(nullptr, e);
  vOviSession child{};
  EventHooks_NewEvent(&s.hooks, vOviSession_Event_Encrypted, &child);
  EXPECT_EQ(1, c_.needsHello);
  EXPECT_EQ(&child, c_.encrypted);
  EXPECT_EQ(1, c_.encryptions);
  EventHooks_NewEvent(&s.hooks, vOviSession_Event_ChildExpired, &s);
  EXPECT_EQ(nullptr, c_.encrypted);
  EventHooks_Unhook(&s.hooks, e);
  EventHooks_Dispose(&s.hooks);
}

TEST_F(SnapshotsClientTest, CloseEndsEveryRequestOnceAndForgetEndsNone) {
  for (uint32_t i = 0; i < 3; i++) ASSERT_EQ(0, SnapshotsClient_Request(&c_, "has", body_, 0, OnReply, &calls_, i));
  uint8_t bytes[4] = {1, 2, 3, 4};
  ASSERT_EQ(0, SnapshotsClient_Put(&c_, bytes, 4, OnReply, &calls_, 9));
  EXPECT_EQ(4u + 3 * 2, c_.bytesSent);  // "{}" per request, the put's body
  c_.needsHello = 0;
  SnapshotsClient_Close(&c_);
  ASSERT_EQ(4u, calls_.got.size());
  for (auto& g : calls_.got) EXPECT_EQ(SNAPSHOTS_NO_ANSWER, g.second);
  EXPECT_EQ(1, c_.needsHello);
  SnapshotsClient_Close(&c_);
  EXPECT_EQ(4u, calls_.got.size());
  ASSERT_EQ(0, SnapshotsClient_Request(&c_, "has", body_, 0, OnReply, &calls_, 7));
  SnapshotsClient_Forget(&c_);
  SnapshotsClient_Deliver(&c_, wire_.ids.back(), 0, nullptr, nullptr, 0);
  EXPECT_EQ(4u, calls_.got.size());
  EXPECT_EQ(0, SnapshotsClient_InFlight(&c_));
}

TEST_F(SnapshotsClientTest, RequestIdsNeverAreZero) {
  c_.nextRequestId = 0xFFFFFFFFu;
  ASSERT_EQ(0, SnapshotsClient_Request(&c_, "has", body_, 0, OnReply, &calls_, 1));
  ASSERT_EQ(0, SnapshotsClient_Request(&c_, "has", body_, 0, OnReply, &calls_, 2));
  EXPECT_EQ(0xFFFFFFFFu, wire_.ids[0]);
  EXPECT_EQ(1u, wire_.ids[1]);
}

// The client's session as the cloud link leaves it once encrypted: the
// parent "STRING(Core)" / "STRING(Snapshots)" to the store with its keyed
// child; the store's keyed session on the other stack answers every request,
// "get" with raw bytes, the others with JSON.
class SnapshotsClientSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = tuvotest::UuidValue("a3d1e733-0000-0000-0000-0254564f0002");
    store_ = tuvotest::UuidValue("5e7e0000-1111-4222-8333-444455556666");
    ComValue function = tuvotest::UuidValue("0c0c0c0c-0000-4000-8000-000000000001");
    ComValue core = tuvotest::StringValue("Core"), channel = tuvotest::StringValue("Snapshots");
    da_ = p_.a.AddDevice(&device_);
    db_ = p_.b.AddDevice(&store_);
    ASSERT_NE(nullptr, da_);
    ASSERT_NE(nullptr, db_);
    ASSERT_EQ(0, vOviDevice_CreateSession(da_, nullptr, &core, &channel, &store_, &parent_));
    ASSERT_EQ(0, vOviDevice_CreateSession(da_, nullptr, &function, nullptr, &store_, &child_));
    ASSERT_EQ(0, vOviDevice_CreateSession(db_, nullptr, &function, nullptr, &device_, &server_));
    uint8_t key[32];
    for (int i = 0; i < 32; i++) key[i] = (uint8_t)(i * 5 + 3);
    ASSERT_EQ(0, vOviSession_SetEncryptionKey(child_, key));
    ASSERT_EQ(0, vOviSession_SetEncryptionKey(server_, key));
    parent_->encryptedChild = child_;
    parent_->cryptoState = vOviSession_Crypto_Encrypted;
    server_->context = this;
    server_->messageReceived = Answer;
    SnapshotsClient_Initialize(&c_);
    cs_.initialized = 1;
    cs_.session = parent_;
    c_.session = &cs_;
    c_.encrypted = child_;
    ASSERT_EQ(1, SnapshotsClient_Ready(&c_));
  }
  void TearDown() override {
    SnapshotsClient_Forget(&c_);
    c_.session = nullptr;
    SnapshotsClient_Detach(&c_);
    parent_->encryptedChild = nullptr;
    for (vOviDevice* d : {da_, db_})
      while (d != nullptr && d->sessions.count > 0) vOviDevice_DestroySession(d, (vOviSession*)d->sessions.first->item);
  }
  static int Answer(void* context, ComMessage* m, uint64_t) {
    auto* t = static_cast<SnapshotsClientSessionTest*>(context);
    if (m->type != ComMessage_Type_Request) return 1;
    ComMessage* r = nullptr;
    std::string method = m->method.type == ComValue_Type_STRING ? m->method.payload.text : "";
    if (method == "get") {
      if (vOviSession_CreateResponseMessage(t->server_, -1, m, &r) != 0) return 1;
      Buffer_AddBuffer(&r->body, "chunk bytes", 11);
    } else {
      json_t* reply = json_pack("{s:i,s:{s:s}}", "code", 0, "data", "last", "snap-1");
      int rc = vOviSession_CreateReponseJSONMessage(t->server_, reply, m, &r);
      json_decref(reply);
      if (rc != 0) return 1;
    }
    t->plain_.assign((const char*)r->body.data, r->body.length);
    if (vOviSession_SendMessage(t->server_, r, 2000, 1, nullptr, nullptr) != 0) vOviSession_DestroyMessage(t->server_, r);
    return 1;
  }
  static void OnReply(void* context, uint32_t, int code, json_t* data, const uint8_t* raw, uint32_t length) {
    auto* t = static_cast<SnapshotsClientSessionTest*>(context);
    t->codes_.push_back(code);
    json_t* last = json_object_get(data, "last");
    t->lasts_.push_back(json_is_string(last) ? json_string_value(last) : "");
    t->raws_.push_back(raw != nullptr ? std::string((const char*)raw, length) : "");
  }

  tuvotest::VoviPair p_;
  ComValue device_{}, store_{};
  vOviDevice *da_ = nullptr, *db_ = nullptr;
  vOviSession *parent_ = nullptr, *child_ = nullptr, *server_ = nullptr;
  CloudClientSession cs_{};
  SnapshotsClient c_;
  std::string plain_;  // the store's last reply body before encryption
  std::vector<int> codes_;
  std::vector<std::string> lasts_, raws_;
};

// Only a reply that came decrypted is the store's answer; a plain one (however
// well formed) and one that does not decrypt end the request as "no answer".
TEST_F(SnapshotsClientSessionTest, RepliesThatDidNotComeDecryptedAreNoAnswer) {
  enum Kind { Encrypted, Plain, Undecryptable };
  for (Kind kind : {Encrypted, Plain, Undecryptable}) {
    for (const char* method : {"hello", "get"}) {
      SCOPED_TRACE(std::string(method) + " " + std::to_string(kind));
      codes_.clear();
      lasts_.clear();
      raws_.clear();
      p_.filter = [&](int direction, ComMessage* m) {
        if (direction != 1 || m->type != ComMessage_Type_Response || !m->cryptography.AES_Encrypted) return true;
        if (kind == Plain) {
          Buffer_Reset(&m->body);
          Buffer_AddBuffer(&m->body, plain_.data(), (uint32_t)plain_.size());
          m->cryptography.AES_Encrypted = 0;
        } else if (kind == Undecryptable) {
          m->body.length = m->body.unread = 16 + 20;  // IV and a cut ciphertext
        }
        return true;
      };
      json_t* body = json_object();
      ASSERT_EQ(0, SnapshotsClient_Request(&c_, method, body, 0, OnReply, this, 7));
      json_decref(body);
      for (int i = 0; i < 50 && codes_.empty(); i++) p_.Run(100);
      ASSERT_EQ(1u, codes_.size());
      bool get = std::string(method) == "get";
      if (kind == Encrypted) {
        EXPECT_EQ(0, codes_[0]);
        EXPECT_EQ(get ? "" : "snap-1", lasts_[0]);
        EXPECT_EQ(get ? "chunk bytes" : "", raws_[0]);
      } else {
        EXPECT_EQ(SNAPSHOTS_NO_ANSWER, codes_[0]);
        EXPECT_EQ("", lasts_[0]);
        EXPECT_EQ("", raws_[0]);
      }
      EXPECT_EQ(0, SnapshotsClient_InFlight(&c_));
    }
  }
}

}  // namespace
