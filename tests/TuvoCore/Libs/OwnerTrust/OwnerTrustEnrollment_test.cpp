// The enrolment protocol and its sealed requests in process, against an app
// whose PAKE, key schedule and frame sealing come from the independent Python
// helpers tests/support/spake2p_prover.py and tests/support/enroll_frames.py.
#include "OwnerTrust/OwnerTrustEnroll.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

#include "Communication/ComID.h"
#include "Communication/ComMessage.h"
#include "Communication/ComPublicKey.h"
#include "CryptoTestSupport.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustEnrollInternal.h"
#include "OwnerTrust/OwnerTrustPasscode.h"
#include "OwnerTrust/OwnerTrustShare.h"
#include "EnrollTestApp.h"
#include "OwnerTrustTestSupport.h"
#include "ShareTestSupport.h"
#include "TestSupport.h"
#include "TuvoCore.h"
#include "Uuid/Uuid.h"

using namespace tuvotest;

namespace {

const char kCode[] = "0123456789ABCDEF";
const char kDevice[] = "a3d1e733-0001-0000-0000-0242ac110002";

uint64_t g_now = 0;
uint64_t Clock() { return g_now; }

std::vector<std::string> g_lines;
void CaptureWrite(NLogSink*, const NLogRecord* r) { g_lines.push_back(r->message); }
NLogSink g_capture = {"capture", NLOG_TRC, CaptureWrite, NULL, NULL};

int Admit(void*) { return 1; }
int SaveNothing(void*, uint8_t*, int) { return 0; }
void RestoreNothing(void*, const uint8_t*, int) {}

typedef EnrollOut Out;

// The protocol's next outbound message, as the carrier pulls it.
Out Next() {
  static uint8_t frame[OWNERTRUST_ENROLL_FRAME_SIZE];
  ComMessage m;
  ComMessage_Clear(&m);
  Buffer_Set(&m.body, frame, sizeof frame);
  Out o;
  if (OwnerTrust_Enrollment_NextMessage(&m, nullptr, g_now) != 1) return o;
  o.any = true;
  o.name = m.method.payload.text;
  uint32_t n = Buffer_GetWriteAddress(&m.body);
  EXPECT_GE(n, 1u);
  EXPECT_EQ(1, frame[0]) << "version";
  o.body.assign(frame + 1, frame + n);
  return o;
}

int g_lastRc = 99;

Out Deliver(const std::string& name, const Bytes& payload) {
  ComMessage m;
  ComMessage_Initialize(&m, ComMessage_Type_UnAck, (int)payload.size() + 1);
  ComMessage_SetMethodString(&m, name.c_str());
  Buffer_AddUInt8(&m.body, 1);
  if (!payload.empty()) Buffer_AddBuffer(&m.body, payload.data(), (uint32_t)payload.size());
  g_lastRc = OwnerTrust_Enrollment_MessageReceived(&m, nullptr, g_now);
  ComMessage_Dispose(&m);
  return Next();
}

// The app talking to the protocol in process.
class App : public EnrollApp {
 public:
  App() : EnrollApp(Deliver) {}
  static Out Next() { return ::Next(); }
  Out Pake(const std::string& code) {
    lastRc = 99;
    Out o = EnrollApp::Pake(code, ComID_ToShortString(&g_TuvoCore.deviceId));
    lastRc = g_lastRc;
    return o;
  }
  Out Send(const std::string& name, const Bytes& payload) {
    Out o = EnrollApp::Send(name, payload);
    lastRc = g_lastRc;
    return o;
  }
  Bytes Ask(const std::string& name, const Bytes& plain, const std::string& replyName) {
    Bytes p = EnrollApp::Ask(name, plain, replyName);
    EXPECT_FALSE(p.empty()) << name;
    return p;
  }
  int lastRc = 99;
};

class EnrollmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    NLog_Shutdown();
    NLog_Initialize();
    NLog_AddSink(&g_capture);
    g_lines.clear();
    ComID_Copy(&g_TuvoCore.deviceId, &savedId_);
    ASSERT_EQ(1, ComID_Parse(kDevice, &g_TuvoCore.deviceId));
    OwnerTrust_SetClock(Clock);
    g_now = 100000;
    OwnerTrust_Enrollment_ResetForTests();
    ASSERT_EQ(0, OwnerTrust_Initialize());
  }
  void TearDown() override {
    OwnerTrust_Enrollment_ResetForTests();
    OwnerTrust_SetClock(nullptr);
    ComID_Copy(&savedId_, &g_TuvoCore.deviceId);
    NLog_Shutdown();
  }
  // Registers the module, opens the window and arms the code's verifier.
  void Start(int multiOwner, int mtu = OWNERTRUST_ENROLL_SESSION_MTU) {
    OwnerTrust_Module m;
    memset(&m, 0, sizeof m);
    uuid type;
    uuid_Parse(&type, OWNERTRUST_DEVICE_TYPE);
    memcpy(m.deviceType, type.data, 16);
    m.permissive = 1;
    m.multiOwner = (uint8_t)multiOwner;
    m.admit = Admit;
    m.resetAllowed = Admit;
    ASSERT_EQ(0, OwnerTrust_RegisterModule(&m));
    ASSERT_EQ(0, OwnerTrust_Module_SetPersistence(SaveNothing, RestoreNothing));
    ASSERT_EQ(1, OwnerTrust_UM_OnButton(1, 0));
    ASSERT_EQ(0, OwnerTrust_Passcode_ArmFromCode(kCode, 10000));
    ASSERT_EQ(0, OwnerTrust_Enrollment_Init());
    ASSERT_EQ(0, OwnerTrust_Enrollment_SetMtu(mtu));
  }
  void Secure(App* app) {
    Out status = app->Pake(kCode);
    ASSERT_EQ("OtStatus", status.name);
    ASSERT_EQ(Bytes({0}), status.body);
    ASSERT_TRUE(app->proverAccepted);
    ASSERT_EQ(OWNERTRUST_ENROLL_SECURED, OwnerTrust_Enrollment_State());
  }
  OwnerTrustRoot root_;
  ComID savedId_;
};

bool Logged(const std::string& needle) {
  for (const std::string& l : g_lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

TEST_F(EnrollmentTest, AnAppClaimsAMultiOwnerControllerOverSealedFrames) {
  Start(1);
  App app;
  Out params = app.Send("OtParams", {0x01});  // a payload after the version is ignored
  ASSERT_EQ("OtParamsRsp", params.name);
  ASSERT_EQ(21u, params.body.size());
  EXPECT_EQ(16, params.body[0]);
  EXPECT_EQ(Bytes({0, 0, 0x27, 0x10}), Bytes(params.body.end() - 4, params.body.end()));
  EXPECT_EQ(OWNERTRUST_ENROLL_PARAMS_SENT, OwnerTrust_Enrollment_State());

  Secure(&app);
  // Unasked: the attestation announcement, counter 0, no certificate.
  Out attest = App::Next();
  ASSERT_EQ("OtAttest", attest.name);
  EXPECT_EQ(29u, attest.body.size() + 1);
  Bytes plain;
  uint64_t counter = 99;
  ASSERT_TRUE(app.Open(attest, &plain, &counter));
  EXPECT_EQ(0u, counter);
  EXPECT_EQ(Bytes({0, 0, 0, 0}), plain);
  EXPECT_FALSE(App::Next().any);

  TestOwner owner;
  ASSERT_TRUE(owner.ok());
  Out ack = app.Request("OtClaim", ToBytes(owner.record()));
  ASSERT_EQ("OtClaimAck", ack.name);
  ASSERT_TRUE(app.Open(ack, &plain, &counter));
  EXPECT_EQ(1u, counter);
  Bytes expected = {0};
  expected.insert(expected.end(), owner.uuid(), owner.uuid() + 16);
  EXPECT_EQ(expected, plain);
  EXPECT_EQ(OWNERTRUST_STATE_PENDING, OwnerTrust_GetState());
  EXPECT_EQ(1, OwnerTrust_IsOwnerUuid(owner.uuid()));
  EXPECT_EQ(1, OwnerTrust_UM_IsOpen()) << "a multi-owner module keeps the window";

  // A second claim in the session: 2 and zeros.
  Bytes again = app.Ask("OtClaim", ToBytes(owner.record()), "OtClaimAck");
  EXPECT_EQ(Bytes(17, 0) == again ? 0 : again.empty() ? -1 : again[0], 2) << ToHex(again);

  // The description: device uuid, network id, state, name, owners, capabilities.
  Bytes info = app.Ask("OtInfo", {}, "OtInfoRsp");
  ASSERT_GE(info.size(), 36u);
  uint8_t device[16];
  ComValue v;
  ComID_ToComValue(&g_TuvoCore.deviceId, &v);
  memcpy(device, v.payload.uuid, 16);
  EXPECT_EQ(ToHex(device, 16), ToHex(info.data(), 16));
  size_t at = 32;
  EXPECT_EQ(1, info[at++]);  // Pending
  uint8_t nameLength = info[at++];
  at += nameLength;
  ASSERT_EQ(1, info[at++]);
  EXPECT_EQ(ToHex(owner.uuid(), 16), ToHex(info.data() + at, 16));
  at += 16;
  EXPECT_EQ(2, info[at++]);  // key type
  EXPECT_EQ(1, info[at++]);  // Pending
  ASSERT_EQ(owner.mail().size(), info[at++]);
  EXPECT_EQ(owner.mail(), std::string(info.begin() + at, info.begin() + at + owner.mail().size()));
  at += owner.mail().size();
  ASSERT_EQ(at + 1, info.size());
  EXPECT_EQ(0x33, info[at]);

  // The Wi-Fi request is always answered 2.
  Bytes wifi = {4, 'n', 'e', 't', '1', 3, 'p', 'w', 'd'};
  EXPECT_EQ(Bytes({2}), app.Ask("OtWifiConnect", wifi, "OtWifiAck"));
}

TEST_F(EnrollmentTest, ReplaysFlippedBitsAndStepsOutOfStateFailTheSessionSilently) {
  Start(1);
  // OtPake1 in state 0.
  App early;
  Out none = early.Send("OtPake1", Bytes(65, 4));
  EXPECT_FALSE(none.any);
  EXPECT_EQ(-1, early.lastRc);
  EXPECT_EQ(OWNERTRUST_ENROLL_FAILED, OwnerTrust_Enrollment_State());

  // A bad version byte.
  {
    ComMessage m;
    ComMessage_Initialize(&m, ComMessage_Type_UnAck, 4);
    ComMessage_SetMethodString(&m, "OtParams");
    Buffer_AddUInt8(&m.body, 2);
    EXPECT_EQ(-1, OwnerTrust_Enrollment_MessageReceived(&m, nullptr, g_now));
    ComMessage_SetMethodString(&m, "Heartbeat");
    EXPECT_EQ(0, OwnerTrust_Enrollment_MessageReceived(&m, nullptr, g_now)) << "not an enrolment message";
    ComMessage_Dispose(&m);
  }

  App app;
  Secure(&app);
  App::Next();  // the announcement
  EXPECT_FALSE(app.Ask("OtInfo", {}, "OtInfoRsp").empty());
  // The same counter again.
  Out replay = app.Send("OtInfo", app.Seal("OtInfo", {}, 0));
  EXPECT_FALSE(replay.any);
  EXPECT_EQ(OWNERTRUST_ENROLL_FAILED, OwnerTrust_Enrollment_State());

  // A fresh session; a counter that skips ahead is taken, then only higher ones.
  Secure(&app);
  App::Next();
  app.sendCounter = 7;
  EXPECT_FALSE(app.Ask("OtInfo", {}, "OtInfoRsp").empty());
  Bytes flipped = app.Seal("OtInfo", {}, 8);
  flipped[10] ^= 0x01;
  EXPECT_FALSE(app.Send("OtInfo", flipped).any);
  EXPECT_EQ(OWNERTRUST_ENROLL_FAILED, OwnerTrust_Enrollment_State());
  // A sealed name used as additional data: a frame sealed for another name fails.
  Secure(&app);
  App::Next();
  EXPECT_FALSE(app.Send("OtInfo", app.Seal("OtClaim", {}, 0)).any);
  EXPECT_EQ(OWNERTRUST_ENROLL_FAILED, OwnerTrust_Enrollment_State());
}

TEST_F(EnrollmentTest, WrongCodesBackOffDoublingUpToFiveMinutesAndASuccessResets) {
  Start(1);
  App app;
  const uint64_t expected[] = {10, 20, 40, 80, 160, 300, 300};
  for (uint64_t seconds : expected) {
    Out status = app.Pake("0123456789ABCDEE");
    ASSERT_EQ("OtStatus", status.name);
    EXPECT_EQ(Bytes({1}), status.body);
    EXPECT_EQ(-1, app.lastRc);
    EXPECT_TRUE(Logged("backing off " + std::to_string(seconds) + " s")) << seconds;
    g_lines.clear();
    // Within the back-off every OtParams answers 2 without a PAKE.
    g_now += seconds * 1000 - 1;
    Out busy = app.Send("OtParams", {});
    EXPECT_EQ("OtStatus", busy.name);
    EXPECT_EQ(Bytes({2}), busy.body);
    g_now += 1;
  }
  Secure(&app);
  App::Next();
  // The count starts again from 10 s.
  app.Pake("0123456789ABCDEE");
  EXPECT_TRUE(Logged("backing off 10 s"));
}

TEST_F(EnrollmentTest, SixtyOneSecondsOfSilenceReturnToIdle) {
  Start(1);
  App app;
  Secure(&app);
  App::Next();
  EXPECT_EQ(1, OwnerTrust_Enrollment_SessionActive());
  EXPECT_EQ(1, OwnerTrust_EnrollSession_HoldPredicate(nullptr));
  g_now += 61000;
  // The carrier's next pull notices first.
  EXPECT_FALSE(App::Next().any);
  EXPECT_EQ(OWNERTRUST_ENROLL_IDLE, OwnerTrust_Enrollment_State());
  EXPECT_FALSE(app.Request("OtInfo", {}).any);
  EXPECT_EQ(OWNERTRUST_ENROLL_FAILED, OwnerTrust_Enrollment_State());
  // Silence noticed by the next message instead.
  Secure(&app);
  App::Next();
  g_now += 61000;
  EXPECT_FALSE(app.Request("OtInfo", {}).any);
  EXPECT_EQ(OWNERTRUST_ENROLL_FAILED, OwnerTrust_Enrollment_State());
  Secure(&app);
}

// Inbound segment transfers: (segments as (index, count, bytes)), accepted?
struct SegCase {
  const char* what;
  int multiOwner;
  std::vector<std::pair<int, int>> shape;  // (index, count) per segment
  bool lastShort;
  bool ok;
};

TEST_F(EnrollmentTest, InboundSegmentsReassembleOnlyOnAMultiOwnerModuleAndWithinTwoKilobytes) {
  const SegCase cases[] = {
      {"three in order", 1, {{0, 3}, {1, 3}, {2, 3}}, true, true},
      {"single-owner module", 0, {{0, 3}, {1, 3}, {2, 3}}, true, false},
      {"index skipped", 1, {{0, 3}, {2, 3}}, true, false},
      {"count changes", 1, {{0, 3}, {1, 4}, {2, 3}}, true, false},
      {"count of six", 1, {{0, 6}, {1, 6}}, true, false},
      {"five full segments pass 2048 bytes", 1, {{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}}, false, false},
  };
  for (const SegCase& c : cases) {
    SCOPED_TRACE(c.what);
    OwnerTrust_ResetForTests();
    OwnerTrust_Enrollment_ResetForTests();
    ASSERT_EQ(0, OwnerTrust_Initialize());
    Start(c.multiOwner);
    App app;
    Secure(&app);
    App::Next();
    // An owner-add whose blob pads the content past two segments.
    Bytes blob(900, 0x55);
    Bytes frame = app.Seal("OtOwnerAdd", blob, 0);
    Bytes content = {10};
    for (char ch : std::string("OtOwnerAdd")) content.push_back((uint8_t)ch);
    content.insert(content.end(), frame.begin(), frame.end());
    if (!c.lastShort) content.resize(5 * 445, 0);
    Out last;
    int rc = 0;
    for (auto [index, count] : c.shape) {
      size_t from = (size_t)index * 445;
      size_t to = std::min(content.size(), from + 445);
      Bytes seg = {(uint8_t)index, (uint8_t)count};
      if (from < content.size()) seg.insert(seg.end(), content.begin() + from, content.begin() + to);
      last = app.Send("OtSeg", seg);
      rc = app.lastRc;
      if (rc != 1) break;
    }
    if (c.ok) {
      ASSERT_EQ("OtOwnerAck", last.name);
      Bytes plain;
      ASSERT_TRUE(app.Open(last, &plain));
      EXPECT_EQ(2, plain[0]) << "a blob that does not parse is refused as a key";
    } else {
      EXPECT_EQ(-1, rc);
      EXPECT_FALSE(last.any);
      EXPECT_EQ(OWNERTRUST_ENROLL_FAILED, OwnerTrust_Enrollment_State());
    }
  }
}

// With the factory's certificate in place of the device's public record, the
// asked attestation carries it: its length, its bytes, 00 00. The unasked one
// after the PAKE stays empty.
TEST_F(EnrollmentTest, AnAskedAttestationCarriesTheDeviceCertificate) {
  ASSERT_TRUE(InstallShareTestMaster());
  const TestKeyPair* device = SharedTestKey(2048, 9);
  ASSERT_NE(nullptr, device);
  std::string id = ComID_ToString(&g_TuvoCore.deviceId);
  ASSERT_TRUE(InstallDeviceKey(*device, id));
  std::string cert = DeviceCertificate(*device, id);
  ASSERT_TRUE(WriteFile(root_.Etc("certs/" + id + ".public"), cert));
  ASSERT_EQ(0, OwnerTrust_Attest_Initialize());
  Start(1);
  App app;
  Secure(&app);
  Bytes plain;
  ASSERT_TRUE(app.Open(App::Next(), &plain));
  EXPECT_EQ(Bytes({0, 0, 0, 0}), plain);
  Bytes expected = {(uint8_t)(cert.size() >> 8), (uint8_t)cert.size()};
  expected.insert(expected.end(), cert.begin(), cert.end());
  expected.push_back(0);
  expected.push_back(0);
  EXPECT_EQ(ToHex(expected), ToHex(app.Ask("OtAttestReq", {}, "OtAttest")));
  OwnerTrust_Attest_Dispose();
  ComPublicKey_SetMasterRecord(nullptr, 0);
}

TEST_F(EnrollmentTest, WithA448ByteMtuALargeReplyLeavesInSegmentsOnceTheAppShowedItHandlesThem) {
  Start(1, 448);
  App app;
  Secure(&app);
  App::Next();
  EXPECT_EQ(424, OwnerTrust_Enroll_EgressLimit());
  EXPECT_EQ(Bytes({0, 0, 0, 0}), app.Ask("OtAttestReq", {}, "OtAttest"));
  EXPECT_EQ(2008, OwnerTrust_Enroll_EgressLimit());
  Bytes plain(1000);
  for (size_t i = 0; i < plain.size(); i++) plain[i] = (uint8_t)i;
  ASSERT_EQ(0, OwnerTrust_Enroll_QueueSealed("OtInfoRsp", plain.data(), (int)plain.size()));
  Bytes content;
  for (int i = 0; i < 3; i++) {
    Out seg = App::Next();
    ASSERT_EQ("OtSeg", seg.name) << i;
    ASSERT_GE(seg.body.size(), 3u);
    EXPECT_EQ(i, seg.body[0]);
    EXPECT_EQ(3, seg.body[1]);
    EXPECT_LE(seg.body.size() - 2, 445u);
    content.insert(content.end(), seg.body.begin() + 2, seg.body.end());
  }
  EXPECT_FALSE(App::Next().any);
  ASSERT_EQ(1 + 9 + 1000 + 24u, content.size());
  ASSERT_EQ(9, content[0]);
  EXPECT_EQ("OtInfoRsp", std::string(content.begin() + 1, content.begin() + 10));
  Out inner;
  inner.name = "OtInfoRsp";
  inner.body.assign(content.begin() + 10, content.end());
  Bytes opened;
  ASSERT_TRUE(app.Open(inner, &opened));
  EXPECT_EQ(plain, opened);
}

TEST_F(EnrollmentTest, AnOwnerProvesItsKeyOncePerSession) {
  Start(1);
  TestOwner owner;
  ASSERT_TRUE(owner.ok());
  App app;
  Secure(&app);
  App::Next();
  ASSERT_EQ(0, app.Ask("OtClaim", ToBytes(owner.record()), "OtClaimAck")[0]);

  // A new session: a bad shape, then any second proof.
  Secure(&app);
  App::Next();
  Bytes bad(owner.uuid(), owner.uuid() + 16);
  bad.push_back(1);
  bad.push_back(0);
  bad.resize(273, 0xAA);  // 256-byte signature would need 274
  EXPECT_EQ(Bytes({3}), app.Ask("OtOwnerProof", bad, "OtOwnerProofAck"));
  EXPECT_EQ(Bytes({4}), app.Ask("OtOwnerProof", bad, "OtOwnerProofAck"));

  // A new session: a proper proof signed by the owner's key over label, device, owner and session tag.
  Secure(&app);
  App::Next();
  std::string tag = app.SessionHmac(ToBytes(OWNERTRUST_OWNER_PROOF_LABEL));
  ComValue v;
  ComID_ToComValue(&g_TuvoCore.deviceId, &v);
  std::string transcript =
      ToHex(ToBytes(OWNERTRUST_OWNER_PROOF_LABEL)) + ToHex(v.payload.uuid, 16) + ToHex(owner.uuid(), 16) + tag;
  TempDir dir;
  ASSERT_TRUE(WriteBytes(dir.file("key.der"), ToBytes(owner.pair()->der)));
  Bytes sig = FromHex(EnrollPythonField("enroll_frames.py", "sign",
                            "{\"der\":\"" + dir.file("key.der") + "\",\"data\":\"" + transcript + "\"}", "sig"));
  ASSERT_EQ(256u, sig.size());
  Bytes proof(owner.uuid(), owner.uuid() + 16);
  proof.push_back(1);
  proof.push_back(0);
  Bytes wrong = proof;
  proof.insert(proof.end(), sig.begin(), sig.end());
  EXPECT_EQ(Bytes({0}), app.Ask("OtOwnerProof", proof, "OtOwnerProofAck"));

  // The same signature is worthless in another session (its tag differs).
  Secure(&app);
  App::Next();
  EXPECT_EQ(Bytes({2}), app.Ask("OtOwnerProof", proof, "OtOwnerProofAck"));
  (void)wrong;
}

TEST_F(EnrollmentTest, ASingleOwnerClaimClosesTheWindowAndSecondClaimsAreRefused) {
  Start(0);
  TestOwner owner;
  ASSERT_TRUE(owner.ok());
  App app;
  Secure(&app);
  App::Next();
  Bytes ack = app.Ask("OtClaim", ToBytes(owner.record()), "OtClaimAck");
  ASSERT_EQ(17u, ack.size());
  EXPECT_EQ(0, ack[0]);
  EXPECT_EQ(OWNERTRUST_ENROLL_CLAIMED, OwnerTrust_Enrollment_State());
  EXPECT_EQ(0, OwnerTrust_UM_IsOpen());
  EXPECT_EQ(OWNERTRUST_STATE_PENDING, OwnerTrust_GetState());
  // Still usable; owners cannot be added to a single-owner module.
  EXPECT_EQ(4, app.Ask("OtOwnerAdd", ToBytes(owner.record()), "OtOwnerAck")[0]);
  Bytes again = app.Ask("OtClaim", ToBytes(owner.record()), "OtClaimAck");
  EXPECT_EQ(Bytes(1, 2), Bytes(again.begin(), again.begin() + 1));
  // Setting the network after the window closed: allowed, this session added the owner.
  Bytes zero(16, 0);
  EXPECT_EQ(Bytes({1}), app.Ask("OtSetNetwork", zero, "OtSetNetworkAck"));
}

}  // namespace
