#include "OwnerTrust/OwnerTrust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Communication/ComMessage.h"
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

TEST_F(OwnerTrustTest, AnUnownedControllerAllowsEveryPermissionButNoAdministratorScope) {
  EXPECT_EQ(OwnerTrust_GetState(), OWNERTRUST_STATE_UNOWNED);
  EXPECT_EQ(OwnerTrust_OwnerCount(), 0);
  uint8_t id[16];
  EXPECT_EQ(OwnerTrust_GetOwnerId(id), -1);
  OwnerTrustOwnerView view;
  EXPECT_EQ(OwnerTrust_GetOwner(0, &view), -1);
  for (int p = 0; p <= 4; p++) {
    EXPECT_EQ(OwnerTrust_AuthorizeMessageOp(&m_, p, NULL), 1) << p;  // unsigned, too
    EXPECT_EQ(OwnerTrust_AuthorizeMessageRoot(&m_, p, "Core"), 1) << p;
  }
  EXPECT_EQ(OwnerTrust_AuthorizeMessage(&m_, 0), 1);
  EXPECT_EQ(OwnerTrust_AuthorizeMessage(&m_, 1), 0);
  EXPECT_EQ(OwnerTrust_AuthorizeMessage(&m_, 2), 0);
  EXPECT_EQ(OwnerTrust_IsAdminMessage(&m_), 0);
  // A missing message is refused everywhere, without a log line.
  g_lines.clear();
  EXPECT_EQ(OwnerTrust_AuthorizeMessageOp(NULL, 0, NULL), 0);
  EXPECT_EQ(OwnerTrust_AuthorizeMessage(NULL, 0), 0);
  EXPECT_EQ(OwnerTrust_IsAdminMessage(NULL), 0);
  EXPECT_EQ(OwnerTrust_GateChannelMethod(NULL, "read", NULL, "BASH"), -403);
  EXPECT_TRUE(g_lines.empty());
  static const OwnerTrust_MethodLevel table[] = {{"status", 1}, {"run", 3}, {NULL, 0}};
  EXPECT_EQ(OwnerTrust_GateChannelMethod(&m_, "status", table, "BASH"), 0);
  EXPECT_EQ(OwnerTrust_GateChannelMethod(&m_, "unlisted", table, "BASH"), 0);
}

TEST_F(OwnerTrustTest, ScopeDenialsAreLoggedAtMostOnceASecond) {
  g_lines.clear();
  for (int i = 0; i < 10; i++) OwnerTrust_AuthorizeMessage(&m_, 1);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0],
            "Denied: signer (unsigned), scope 1, ownership state 0, method Write, src NONE() — the request carried "
            "no validated signature");
  usleep(1100 * 1000);
  OwnerTrust_AuthorizeMessage(&m_, 2);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_NE(g_lines[1].find("scope 2"), std::string::npos);
  EXPECT_NE(g_lines[1].find(" (+9 denials suppressed)"), std::string::npos) << g_lines[1];
}

TEST_F(OwnerTrustTest, AclTextsCanonicalise) {
  struct Case {
    const char* in;
    int result;
    const char* out;
  } cases[] = {
      {NULL, 0, ""},
      {"", 0, ""},
      {"A-11111111-2222-3333-4444-55555555555F#LRWCD;", 0, "11111111-2222-3333-4444-55555555555f#LRWCD;"},
      {"11111111-2222-3333-4444-555555555555#LRW;", 0, ""},                // three slots
      {"not-a-uuid#LRWCD;", 0, ""},                                          // no uuid
      {"11111111-2222-3333-4444-555555555555#LRWCD", 0, ""},              // not closed
      {"11111111-2222-3333-4444-555555555555#lrwcd;", -1, NULL},          // lower case
      {"11111111-2222-3333-4444-555555555555#RLWCD;", -1, NULL},          // R in slot 0
      {"11111111-2222-3333-4444-555555555555#L!!!!;00000000-0000-0000-0000-000000000000#XR!!!;"
       "11111111-2222-3333-4444-555555555555#LRX!D;",
       0, "00000000-0000-0000-0000-000000000000#XR!!!;11111111-2222-3333-4444-555555555555#LRX!D;"},
      {"11111111-2222-3333-4444-555555555555#LRWCDQ;", 0, "11111111-2222-3333-4444-555555555555#LRWCD;"},
  };
  for (const auto& c : cases) {
    char* out = (char*)1;
    EXPECT_EQ(OwnerTrust_Rights_Canonicalize(c.in, &out), c.result) << (c.in ? c.in : "NULL");
    if (c.out != NULL) {
      ASSERT_NE(out, nullptr);
      EXPECT_STREQ(out, c.out) << (c.in ? c.in : "NULL");
    } else {
      EXPECT_EQ(out, nullptr);
    }
    WAllocator_Free(out);
  }
  EXPECT_EQ(OwnerTrust_Rights_Canonicalize("", NULL), -1);
  std::string exact(1023, ';'), over(1024, ';');
  char* out = NULL;
  EXPECT_EQ(OwnerTrust_Rights_Canonicalize(exact.c_str(), &out), 0);
  WAllocator_Free(out);
  EXPECT_EQ(OwnerTrust_Rights_Canonicalize(over.c_str(), &out), -2);
  EXPECT_EQ(out, nullptr);
  g_lines.clear();
  EXPECT_EQ(OwnerTrust_Rights_SetString("11111111-2222-3333-4444-555555555555#lrwcd;"), -1);
  EXPECT_EQ(g_lines.back(), "SetRights refused: malformed ACL");
  EXPECT_EQ(OwnerTrust_Rights_RootAcl(), nullptr);
}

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

TEST(OwnerTrustCerts, PurgeKeepsTheDevicesOwnAndCommissioningFiles) {
  tuvotest::TempDir dir;
  ASSERT_EQ(Platform_SetRoot(dir.path().c_str()), 0);
  std::string certs = dir.file("etc/tuvo/certs");
  ASSERT_EQ(system(("mkdir -p '" + certs + "'").c_str()), 0);
  memset(&g_TuvoCore.deviceId, 0, sizeof g_TuvoCore.deviceId);
  EXPECT_EQ(OwnerTrust_PurgeForeignCerts(), -1);  // no device id yet
  ComID_Parse("a3d1e733-0000-0000-0000-0254564f0001", &g_TuvoCore.deviceId);
  const char* keep[] = {"a3d1e733-0000-0000-0000-0254564f0001.public", "a3d1e733-0000-0000-0000-0254564f0001.private",
                        "commissioning.verifier"};
  const char* drop[] = {"11111111-2222-3333-4444-555555555555.public", "other.bin"};
  for (const char* f : keep) ASSERT_TRUE(WriteFile(certs + "/" + f, "k"));
  for (const char* f : drop) ASSERT_TRUE(WriteFile(certs + "/" + f, "d"));
  EXPECT_EQ(OwnerTrust_PurgeForeignCerts(), 2);
  for (const char* f : keep) EXPECT_TRUE(FileExists(certs + "/" + f)) << f;
  for (const char* f : drop) EXPECT_FALSE(FileExists(certs + "/" + f)) << f;
  EXPECT_EQ(OwnerTrust_PurgeForeignCerts(), -2);  // nothing left to remove
  Platform_SetRoot(NULL);
  memset(&g_TuvoCore.deviceId, 0, sizeof g_TuvoCore.deviceId);
}

}  // namespace
