#include "OwnerTrust/OwnerTrust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Communication/ComMessage.h"
#include "Communication/ComPublicKey.h"
#include "OwnerTrustTestSupport.h"
#include "NLog/NLog.h"
#include "Platform/Platform.h"
#include "TestSupport.h"
#include "TuvoCore.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"

namespace {

using tuvotest::FileExists;
using tuvotest::WriteFile;

std::vector<std::string> g_lines;
void CaptureWrite(NLogSink*, const NLogRecord* r) { g_lines.push_back(r->message); }
NLogSink g_capture = {"capture", NLOG_TRC, CaptureWrite, NULL, NULL};

class OwnerTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NLog_Shutdown();
    NLog_Initialize();
    NLog_AddSink(&g_capture);
    g_lines.clear();
    OwnerTrust_ResetForTests();
    ComMessage_Initialize(&m_, ComMessage_Type_Request, 0);
    ComMessage_SetMethodString(&m_, "Write");
  }
  void TearDown() override {
    ComMessage_Dispose(&m_);
    NLog_Shutdown();
  }
  ComMessage m_;
};

TEST_F(OwnerTrustTest, RightsChainsHoldAtMostFourTexts) {
  RightsChain chain;
  OwnerTrust_RightsChain_Make(&chain, "obj", "", 'S', "svc", NULL);
  EXPECT_EQ(chain.count, 1);
  EXPECT_EQ(chain.kind, 'S');
  OwnerTrust_RightsChain_Insert(&chain, "group");
  OwnerTrust_RightsChain_Insert(&chain, NULL);
  OwnerTrust_RightsChain_Insert(&chain, "");
  OwnerTrust_RightsChain_Insert(&chain, "c");
  OwnerTrust_RightsChain_Insert(&chain, "d");
  ASSERT_EQ(chain.count, 4);
  EXPECT_STREQ(chain.acl[1], "group");
  g_lines.clear();
  OwnerTrust_RightsChain_Insert(&chain, "e");
  EXPECT_EQ(chain.count, 4);
  EXPECT_STREQ(chain.acl[3], "d");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "RightsChain_Insert: the chain is full (4) — a segment was dropped");
  OwnerTrust_RightsChain_Make(NULL, "x", NULL, 'S', NULL, NULL);  // ignored
  int group = -1;
  EXPECT_EQ(OwnerTrust_Rights_GroupFromName("services", &group), 0);
  EXPECT_EQ(group, 1);
  EXPECT_EQ(OwnerTrust_Rights_GroupFromName("Services", &group), -1);
}

int Yes(void*) { return 1; }

TEST_F(OwnerTrustTest, ModuleRegistrationChecksItsDescriptor) {
  OwnerTrust_Module m;
  memset(&m, 0, sizeof m);
  uuid type;
  ASSERT_EQ(uuid_Parse(&type, OWNERTRUST_DEVICE_TYPE), 0);
  memcpy(m.deviceType, type.data, 16);
  m.admit = Yes;
  EXPECT_EQ(OwnerTrust_RegisterModule(&m), -1);
  m.resetAllowed = Yes;
  m.deviceType[15] ^= 1;
  EXPECT_EQ(OwnerTrust_RegisterModule(&m), -3);
  m.deviceType[15] ^= 1;
  m.multiOwner = 1;
  m.alwaysOpen = 1;
  EXPECT_EQ(OwnerTrust_RegisterModule(&m), -4);
  m.permissive = 1;
  m.alwaysOpen = 0;
  EXPECT_EQ(OwnerTrust_GetModule(), nullptr);
  EXPECT_EQ(OwnerTrust_Module_Capabilities(), 4);
  EXPECT_EQ(OwnerTrust_RegisterModule(&m), 0);
  EXPECT_EQ(OwnerTrust_Module_Capabilities(), 3);
  EXPECT_EQ(OwnerTrust_RegisterModule(&m), -2);
  ASSERT_NE(OwnerTrust_GetModule(), nullptr);
  EXPECT_EQ(OwnerTrust_GetModule()->resetAllowed(NULL), 1);
}

TEST_F(OwnerTrustTest, SetupCodesUseTheirAlphabetAndTheRendezvousNeedsTheCloud) {
  EXPECT_EQ(OwnerTrust_Passcode_IsCanonical("0123456789ABCDEF"), 1);
  EXPECT_EQ(OwnerTrust_Passcode_IsCanonical("0123456789ABCDEI"), 0);  // I is not in the alphabet
  EXPECT_EQ(OwnerTrust_Passcode_IsCanonical("0123456789abcdef"), 0);
  EXPECT_EQ(OwnerTrust_Passcode_IsCanonical("0123456789ABCDE"), 0);
  EXPECT_EQ(OwnerTrust_Passcode_IsCanonical(NULL), 0);
  EXPECT_EQ(OwnerTrust_Passcode_ArmFromCode("0123456789ABCDEF", 9999), -1);
  EXPECT_EQ(OwnerTrust_EnrollSession_Open("bad"), -1);
  EXPECT_EQ(OwnerTrust_EnrollSession_Open("0123456789ABCDEF"), -3);
  EXPECT_EQ(OwnerTrust_EnrollSession_IsOpen(), 0);
  EXPECT_EQ(OwnerTrust_UM_IsOpen(), 0);
}

TEST(OwnerTrustKey, ThePeekReadsARecordWithoutItsKeyAndRefusesDamage) {
  tuvotest::TestOwner o(3, "peek@example.test", 5);
  ASSERT_TRUE(o.ok());
  std::string r = o.record();
  OwnerTrustKeySummary s;
  ASSERT_EQ(0, OwnerTrust_Key_Peek((const uint8_t*)r.data(), (int)r.size(), &s));
  EXPECT_EQ(3, s.version);
  EXPECT_EQ(0, memcmp(s.uuid, o.uuid(), 16));
  EXPECT_STREQ("peek@example.test", s.mail);
  EXPECT_EQ(5, s.keyType);
  EXPECT_EQ(0, s.isSigned);
  std::string damaged = r;
  damaged[40] ^= 1;  // a body byte: the CRC no longer matches
  EXPECT_EQ(-4, OwnerTrust_Key_Peek((const uint8_t*)damaged.data(), (int)damaged.size(), &s));
  EXPECT_EQ(-1, OwnerTrust_Key_Peek((const uint8_t*)r.data(), 4, &s));
  EXPECT_EQ(-3, OwnerTrust_Key_Peek((const uint8_t*)r.data(), (int)r.size() - 1, &s));
  damaged = r;
  damaged[0] = 4;
  EXPECT_EQ(-2, OwnerTrust_Key_Peek((const uint8_t*)damaged.data(), (int)damaged.size(), &s));
  EXPECT_EQ(-1, OwnerTrust_Key_FromBlob(nullptr, (const uint8_t*)r.data(), (int)r.size()));
  ComPublicKey k;
  ASSERT_GE(ComPublicKey_Initialize(&k, nullptr, 0), 0);
  EXPECT_EQ(-1, OwnerTrust_Key_FromBlob(&k, (const uint8_t*)r.data(), 0));
  EXPECT_EQ((int)r.size(), OwnerTrust_Key_FromBlob(&k, (const uint8_t*)r.data(), (int)r.size()));
  EXPECT_EQ(5, k.keyType);
  ComPublicKey_Dispose(&k);
}

}  // namespace
