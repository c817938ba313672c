// The rights gate in each ownership state, the chains of ACLs, the denial log
// and the pinned owner keys, on a temporary root.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Communication/ComKey.h"
#include "Communication/ComMessage.h"
#include "Communication/ComPublicKey.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrustTestSupport.h"
#include "vOviTestStack.h"

using namespace tuvotest;

namespace {

const std::string kAll = "00000000-0000-0000-0000-000000000000";

uint64_t g_now = 5000;
uint64_t TestClock(void) { return g_now; }

using Key = ParsedKey;

// A request as a session hands it on: signed by `by`, or unsigned.
struct Msg {
  ComMessage m;
  explicit Msg(const TestOwner* by, const char* method = "Write") {
    ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
    ComMessage_SetMethodString(&m, method);
    if (by != nullptr) by->Sign(&m);
  }
  ~Msg() { ComMessage_Dispose(&m); }
};

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.ok());
    ASSERT_TRUE(owner.ok() && second.ok() && stranger.ok());
    g_now = 5000;
    OwnerTrust_SetClock(TestClock);
    ASSERT_EQ(0, OwnerTrust_Initialize());
  }
  // The owner claims and is promoted by a certificate; the second owner stays pending.
  void MakeVerified() {
    ASSERT_TRUE(owner.Claim());
    Key cert(MakePublicRecord(*owner.pair(), owner.uuidText(), 2, kAll.substr(0, 35) + "1", SharedTestKey(2048, 6),
                              owner.mail()));
    ASSERT_EQ(0, OwnerTrust_SetVerifiedOwner(cert.p));
    Key k(second.record());
    ASSERT_EQ(0, OwnerTrust_AddOwner(k.p));
    ASSERT_EQ(OWNERTRUST_STATE_VERIFIED, OwnerTrust_GetState());
  }
  OwnerTrustRoot root;
  TestOwner owner{3, "owner@example.test"};
  TestOwner second{4, "second@example.test"};
  TestOwner stranger{5, "stranger@example.test"};
  VoviLogCapture log;
};

TEST_F(GateTest, AnUnownedControllerLetsEveryoneListAndReadAndNobodyChangeAnything) {
  static const OwnerTrust_MethodLevel table[] = {{"status", 1}, {"run", 3}, {NULL, 0}};
  const TestOwner* callers[] = {nullptr, &stranger};
  for (const TestOwner* by : callers) {
    Msg m(by);
    for (int p = 0; p <= 4; p++) {
      int allowed = p <= RIGHTS_PERMISSION_R ? 1 : 0;
      EXPECT_EQ(allowed, OwnerTrust_AuthorizeMessageOp(&m.m, p, nullptr)) << p;
      EXPECT_EQ(allowed, OwnerTrust_AuthorizeMessageOpQuiet(&m.m, p, nullptr)) << p;
      EXPECT_EQ(allowed, OwnerTrust_AuthorizeMessageRoot(&m.m, p, "Core")) << p;
    }
    EXPECT_EQ(1, OwnerTrust_AuthorizeMessage(&m.m, 0));
    EXPECT_EQ(0, OwnerTrust_AuthorizeMessage(&m.m, 1));
    EXPECT_EQ(0, OwnerTrust_AuthorizeMessage(&m.m, 2));
    EXPECT_EQ(0, OwnerTrust_IsAdminMessage(&m.m));
    EXPECT_EQ(0, OwnerTrust_GateChannelMethod(&m.m, "status", table, "BASH"));
    EXPECT_EQ(-403, OwnerTrust_GateChannelMethod(&m.m, "run", table, "BASH"));
    EXPECT_EQ(-403, OwnerTrust_GateChannelMethod(&m.m, "unlisted", table, "BASH"));  // needs C
  }
  // A missing message is refused everywhere, without a log line.
  log.lines.clear();
  EXPECT_EQ(0, OwnerTrust_AuthorizeMessageOp(nullptr, 0, nullptr));
  EXPECT_EQ(0, OwnerTrust_AuthorizeMessageOpQuiet(nullptr, 0, nullptr));
  EXPECT_EQ(0, OwnerTrust_AuthorizeMessage(nullptr, 0));
  EXPECT_EQ(0, OwnerTrust_IsAdminMessage(nullptr));
  EXPECT_EQ(-403, OwnerTrust_GateChannelMethod(nullptr, "read", nullptr, "BASH"));
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(GateTest, APendingOwnerPassesDecisionsButIsNoAdministrator) {
  ASSERT_TRUE(owner.Claim());
  Msg mine(&owner), other(&stranger), none(nullptr);
  for (int p = 0; p <= 4; p++) {
    EXPECT_EQ(1, OwnerTrust_AuthorizeMessageOp(&mine.m, p, nullptr)) << p;
    EXPECT_EQ(0, OwnerTrust_AuthorizeMessageOp(&other.m, p, nullptr)) << p;
    EXPECT_EQ(0, OwnerTrust_AuthorizeMessageOp(&none.m, p, nullptr)) << p;
  }
  EXPECT_EQ(1, OwnerTrust_AuthorizeMessageOp(&mine.m, 7, nullptr));  // owners pass before the range test
  EXPECT_EQ(1, OwnerTrust_AuthorizeMessage(&mine.m, 0));
  EXPECT_EQ(0, OwnerTrust_AuthorizeMessage(&mine.m, 1));
  EXPECT_EQ(0, OwnerTrust_IsAdminMessage(&mine.m));
  EXPECT_EQ(0, OwnerTrust_AuthorizeMessage(&other.m, 0));
  EXPECT_EQ(0, OwnerTrust_AuthorizeMessage(&none.m, 0));
  // An "RSA_Validated" flag without a signer uuid is no signature.
  Msg blank(nullptr);
  blank.m.cryptography.RSA_Validated = 1;
  EXPECT_EQ(0, OwnerTrust_AuthorizeMessageOp(&blank.m, 0, nullptr));
}

TEST_F(GateTest, AVerifiedControllerDecidesByTheChain) {
  MakeVerified();
  Msg mine(&owner), pending(&second), other(&stranger), none(nullptr);
  EXPECT_EQ(1, OwnerTrust_IsAdminMessage(&mine.m));
  EXPECT_EQ(1, OwnerTrust_AuthorizeMessage(&mine.m, 2));
  EXPECT_EQ(0, OwnerTrust_AuthorizeMessage(&mine.m, 3));
  EXPECT_EQ(1, OwnerTrust_AuthorizeMessageOp(&pending.m, RIGHTS_PERMISSION_D, nullptr));
  EXPECT_EQ(0, OwnerTrust_IsAdminMessage(&pending.m));  // its own state is still Pending

  const std::string s = stranger.uuidText();
  struct Case {
    const char* what;
    std::string object, parent, root;
    int permission;
    int signedResult, unsignedResult;
  } cases[] = {
      {"no entry", "", "", "", 1, 0, 0},
      {"device grants W", s + "#!!W!!;", "", "", 2, 1, 0},
      {"device grants W, root denies it", s + "#!!W!!;", "", s + "#!!X!!;", 2, 0, 0},
      {"group denies everybody W", s + "#!!W!!;", kAll + "#!!X!!;", "", 2, 0, 0},
      {"root lets everybody read", "", "", kAll + "#!R!!!;", 1, 1, 0},
      {"a grant for another permission", "", "", s + "#L!!!!;", 1, 0, 0},
      {"out of range", "", "", s + "#LRWCD;", 5, 0, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, OwnerTrust_Rights_SetString(c.root.c_str())) << c.what;
    RightsChain chain;
    OwnerTrust_RightsChain_Make(&chain, c.object.c_str(), nullptr, 'D', "dev", nullptr);
    OwnerTrust_RightsChain_Insert(&chain, c.parent.c_str());
    EXPECT_EQ(c.signedResult, OwnerTrust_AuthorizeMessageOp(&other.m, c.permission, &chain)) << c.what;
    EXPECT_EQ(c.unsignedResult, OwnerTrust_AuthorizeMessageOp(&none.m, c.permission, &chain)) << c.what;
    EXPECT_EQ(1, OwnerTrust_AuthorizeMessageOp(&mine.m, c.permission, &chain)) << c.what;
  }
  // The root ACL alone: a channel's methods, and scope 0 as "any right at all".
  static const OwnerTrust_MethodLevel table[] = {{"list", 0}, {"read", 1}, {NULL, 0}};
  ASSERT_EQ(0, OwnerTrust_Rights_SetString(("A-" + s + "#L!!!!;").c_str()));
  EXPECT_EQ(0, OwnerTrust_GateChannelMethod(&other.m, "list", table, "X"));
  EXPECT_EQ(-403, OwnerTrust_GateChannelMethod(&other.m, "read", table, "X"));
  EXPECT_EQ(-403, OwnerTrust_GateChannelMethod(&other.m, "unlisted", table, "X"));
  EXPECT_EQ(-403, OwnerTrust_GateChannelMethod(&other.m, nullptr, table, "X"));
  EXPECT_EQ(1, OwnerTrust_AuthorizeMessage(&other.m, 0));
  EXPECT_EQ(0, OwnerTrust_AuthorizeMessage(&none.m, 0));
  EXPECT_EQ(1, OwnerTrust_Rights_Authorizes(stranger.uuid(), 0));
  EXPECT_EQ(0, OwnerTrust_Rights_Authorizes(stranger.uuid(), 1));
  ASSERT_EQ(0, OwnerTrust_Rights_SetString(("A-" + s + "#LRWCD;").c_str()));
  EXPECT_EQ(0, OwnerTrust_GateChannelMethod(&other.m, "unlisted", table, "X"));
  EXPECT_EQ(0, OwnerTrust_AuthorizeMessage(&other.m, 1));
}

TEST_F(GateTest, DenialsAreLoggedAtMostOnceASecond) {
  MakeVerified();
  Msg none(nullptr, "enable");
  RightsChain chain;
  OwnerTrust_RightsChain_Make(&chain, nullptr, nullptr, 'S', "8200f645-7da6-4d0b-a9e0-135bcc22aaeb", nullptr);
  log.lines.clear();
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(0, OwnerTrust_AuthorizeMessageOp(&none.m, RIGHTS_PERMISSION_C, &chain));
    g_now += 50;
  }
  ASSERT_EQ(1, log.Count("Denied: "));
  EXPECT_EQ(
      "OwnerTrust|WRN|Denied: signer (unsigned), perm C, ownership state 2, method enable, src NONE(), service "
      "8200f645-7da6-4d0b-a9e0-135bcc22aaeb — the request carried no validated signature",
      log.lines.back());
  g_now = 5000 + 1000;  // a second after the line
  Msg other(&stranger, "Write");
  RightsChain point;
  OwnerTrust_RightsChain_Make(&point, nullptr, nullptr, 'P', "dev", "pt");
  EXPECT_EQ(0, OwnerTrust_AuthorizeMessageOp(&other.m, 9, &point));
  ASSERT_EQ(2, log.Count("Denied: "));
  EXPECT_EQ("OwnerTrust|WRN|Denied: signer " + stranger.uuidText() +
                ", perm ?, ownership state 2, method Write, src NONE(), point dev/pt (+9 denials suppressed)",
            log.lines.back());
  g_now += 1000;
  EXPECT_EQ(0, OwnerTrust_AuthorizeMessage(&other.m, 1));
  EXPECT_EQ(0, OwnerTrust_AuthorizeMessageOpQuiet(&other.m, 2, nullptr));  // never logged
  EXPECT_EQ(0, OwnerTrust_IsAdminMessage(&other.m));
  ASSERT_EQ(3, log.Count("Denied: "));
  EXPECT_EQ("OwnerTrust|WRN|Denied: signer " + stranger.uuidText() +
                ", scope 1, ownership state 2, method Write, src NONE()",
            log.lines.back());
}

TEST_F(GateTest, RightsChainsHoldTheRootLastAndAtMostFourTexts) {
  ASSERT_TRUE(owner.Claim());
  ASSERT_EQ(0, OwnerTrust_Rights_SetString((kAll + "#L!!!!;").c_str()));
  const char* root = OwnerTrust_Rights_RootAcl();
  ASSERT_NE(nullptr, root);
  RightsChain chain;
  OwnerTrust_RightsChain_Make(&chain, "point", "device", 'P', "d", "p");
  ASSERT_EQ(3, chain.count);
  EXPECT_EQ(root, chain.acl[2]);
  OwnerTrust_RightsChain_Insert(&chain, "group");
  ASSERT_EQ(4, chain.count);
  EXPECT_STREQ("group", chain.acl[2]);
  EXPECT_EQ(root, chain.acl[3]);
  log.lines.clear();
  OwnerTrust_RightsChain_Insert(&chain, "more");
  EXPECT_EQ(4, chain.count);
  ASSERT_EQ(1u, log.lines.size());
  EXPECT_EQ("OwnerTrust|ERR|RightsChain_Insert: the chain is full (4) — a segment was dropped", log.lines[0]);
  OwnerTrust_RightsChain_Root(&chain, "Core");
  EXPECT_EQ('X', chain.kind);
  EXPECT_EQ(1, chain.count);
  OwnerTrust_RightsChain_Root(&chain, nullptr);
  EXPECT_EQ('R', chain.kind);
  OwnerTrust_RightsChain_Make(nullptr, "x", nullptr, 'S', nullptr, nullptr);  // ignored
  ASSERT_EQ(0, OwnerTrust_Rights_SetString(""));
  EXPECT_EQ(nullptr, OwnerTrust_Rights_RootAcl());
  char text[8];
  EXPECT_EQ(0, OwnerTrust_Rights_GetString(text, sizeof text));
  EXPECT_STREQ("", text);
}

// Signatures of an owner verify only against the key its record holds now.
TEST_F(GateTest, ThePinnedKeyFollowsTheOwnersRecord) {
  ASSERT_TRUE(owner.Claim());
  EXPECT_EQ(nullptr, OwnerTrust_GetPinnedSignerKey(stranger.uuid()));
  ComKey* pinned = OwnerTrust_GetPinnedSignerKey(owner.uuid());
  ASSERT_NE(nullptr, pinned);
  EXPECT_EQ(pinned, OwnerTrust_GetPinnedSignerKey(owner.uuid()));  // parsed once
  const uint8_t data[] = "request body";
  auto signedBy = [&](const TestKeyPair* pair) {
    uint8_t sig[256];
    size_t n = sizeof sig;
    EXPECT_EQ(0, ComKey_CreateSignature(pair->key, data, sizeof data, sig, &n));
    return std::string((const char*)sig, n);
  };
  std::string oldSig = signedBy(owner.pair()), newSig = signedBy(stranger.pair());
  auto verifies = [&](const std::string& sig) {
    ComKey* k = OwnerTrust_GetPinnedSignerKey(owner.uuid());
    return k != nullptr &&
           ComKey_VerifySignature(k, data, sizeof data, (const uint8_t*)sig.data(), sig.size()) == 0;
  };
  EXPECT_TRUE(verifies(oldSig));
  EXPECT_FALSE(verifies(newSig));
  // The same identity with the stranger's key pair.
  Key replacement(MakePublicRecord(*stranger.pair(), owner.uuidText(), 2, "", nullptr, owner.mail()));
  ASSERT_EQ(0, OwnerTrust_ReplaceOwnerKeyEx(owner.uuid(), replacement.p, 0));
  EXPECT_TRUE(verifies(newSig));
  EXPECT_FALSE(verifies(oldSig));
}

}  // namespace
