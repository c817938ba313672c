// The backup store client's request slots, hello bookkeeping and close, over
// its injected transport.
#include "Snapshots/SnapshotsClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EventHooks/EventHooks.h"
#include "vOvi/vOviSession.h"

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

}  // namespace
