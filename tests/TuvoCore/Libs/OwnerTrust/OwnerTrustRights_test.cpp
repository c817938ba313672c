// ACL texts: the canonical form, matching, and the group ACLs of
// "rights.groups.json" (checked with Python's json module).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "Communication/ComMessage.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrustTestSupport.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"
#include "vOviTestStack.h"

using namespace tuvotest;

namespace {

const std::string kU = "0a1b2c3d-0000-4000-8000-00000000abcd";
const std::string kV = "11111111-2222-3333-4444-555555555555";
const std::string kAll = "00000000-0000-0000-0000-000000000000";

TEST(Rights, AclTextsCanonicalise) {
  VoviLogCapture log;
  const std::string subject40 = "A-" + kV + "xx";  // 40 characters
  struct Case {
    std::string in;
    int result;
    std::string out;
  } cases[] = {
      {"", 0, ""},
      {"A-0A1B2C3D-0000-4000-8000-00000000ABCD#LRWCD;", 0, kU + "#LRWCD;"},
      {"G-" + kV + "#L!!!!;N-" + kU + "#!R!!!;U-" + kAll + "#XXXXX;", 0,
       kV + "#L!!!!;" + kU + "#!R!!!;" + kAll + "#XXXXX;"},
      // Of two entries for a subject the later stays, moved to the end.
      {kV + "#L!!!!;" + kAll + "#XR!!!;" + kV + "#LRX!D;", 0, kAll + "#XR!!!;" + kV + "#LRX!D;"},
      {kV + "#LRW;", 0, ""},                    // three slots
      {"not-a-uuid#LRWCD;", 0, ""},             // no uuid
      {kU + "#LRWCD;" + kV + "#LRWCD", 0, kU + "#LRWCD;"},  // the last entry is not closed
      {kV + "#lrwcd;", -1, ""},                 // lower case
      {kV + "#RLWCD;", -1, ""},                 // R in slot 0
      {kV + "#LRWCDQ;" + kU + "#L!!!!;", 0, kV + "#LRWCD;" + kU + "#L!!!!;"},  // a sixth slot is consumed
      {"A-" + kV + "z#LRWCD;", 0, kV + "#LRWCD;"},  // a 39th character before '#' is dropped
      {kU + "#LRWCD;" + subject40 + "#LRWCD;" + kV + "#LRWCD;", 0, kU + "#LRWCD;"},  // 40 characters end the scan
      {";;;" + kU + "#LRWCD;;;", 0, kU + "#LRWCD;"},
  };
  for (const Case& c : cases) {
    char* out = (char*)1;
    EXPECT_EQ(c.result, OwnerTrust_Rights_Canonicalize(c.in.c_str(), &out)) << c.in;
    if (c.result == 0) {
      ASSERT_NE(nullptr, out) << c.in;
      EXPECT_EQ(c.out, std::string(out)) << c.in;
    } else {
      EXPECT_EQ(nullptr, out) << c.in;
    }
    WAllocator_Free(out);
  }
  EXPECT_EQ(2, log.Count("Rights refused: malformed permission slot in the ACL"));
  char* out = (char*)1;
  EXPECT_EQ(0, OwnerTrust_Rights_Canonicalize(nullptr, &out));
  EXPECT_STREQ("", out);
  WAllocator_Free(out);
  EXPECT_EQ(-1, OwnerTrust_Rights_Canonicalize("", nullptr));
  // 1023 characters parse, 1024 do not.
  std::string exact(1023, ';'), over(1024, ';');
  EXPECT_EQ(0, OwnerTrust_Rights_Canonicalize(exact.c_str(), &out));
  WAllocator_Free(out);
  EXPECT_EQ(-2, OwnerTrust_Rights_Canonicalize(over.c_str(), &out));
  EXPECT_EQ(nullptr, out);
}

TEST(Rights, MatchingLetsADenialWin) {
  uuid u;
  ASSERT_EQ(0, uuid_Parse(&u, kU.c_str()));
  struct Case {
    std::string acl;
    int permission;
    int result;
  } cases[] = {
      {kU + "#LRWCD;", 2, RIGHTS_GRANTED},
      {kU + "#LRWCD;" + kAll + "#!!X!!;", 2, RIGHTS_DENIED},  // the wildcard's 'X' beats the signer's W
      {kAll + "#!!X!!;" + kU + "#LRWCD;", 2, RIGHTS_DENIED},
      {kU + "#LRWCD;" + kAll + "#!!X!!;", 1, RIGHTS_GRANTED},
      {kU + "#!!!!!;", 0, RIGHTS_NOT_MENTIONED},  // a lone '!'
      {kV + "#LRWCD;", 0, RIGHTS_NOT_MENTIONED},
      {kAll + "#!R!!!;", 1, RIGHTS_GRANTED},
      {"A-0a1b2c3d-0000-4000-8000-00000000abcd#LRWCD;", 3, RIGHTS_GRANTED},  // prefix stripped
      {"0A1B2C3D-0000-4000-8000-00000000ABCD#LRWCD;", 3, RIGHTS_NOT_MENTIONED},  // byte for byte
      {kU + "#LRWCD", 0, RIGHTS_NOT_MENTIONED},  // not closed
      {"A-" + kV + "xx#LRWCD;" + kU + "#LRWCD;", 0, RIGHTS_NOT_MENTIONED},  // 40 characters end the scan
      {kU + "#LRWCD;", 5, RIGHTS_NOT_MENTIONED},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, Rights_Match(u.data, c.acl.c_str(), c.permission)) << c.acl;
}

// The matching rules written out once more, character by character, as the
// reference for texts of every shape.
int ReferenceMatch(const std::string& signer, const std::string& acl, int permission) {
  int result = 1;
  std::string subject, slots;
  bool inSlots = false;
  for (size_t i = 0; i < acl.size(); i++) {
    char c = acl[i];
    bool closed = false;
    if (!inSlots) {
      if (c == ';') continue;
      if (c == '#') {
        inSlots = true;
        continue;
      }
      if (subject.size() < 38) {
        subject += c;
      } else if (i + 1 < acl.size() && acl[i + 1] == '#') {
        continue;
      } else {
        return result;
      }
      continue;
    }
    if (c == ';') {
      closed = true;
    } else {
      slots += c;
      closed = slots.size() == 6;
    }
    if (!closed) continue;
    if (subject.size() >= 2 && std::string("AGNU").find(subject[0]) != std::string::npos && subject[1] == '-')
      subject = subject.substr(2);
    if (slots.size() >= 5 && (subject == kAll || subject == signer)) {
      if (slots[permission] == 'X') return 0;
      if (slots[permission] == "LRWCD"[permission]) result = 2;
    }
    subject.clear();
    slots.clear();
    inSlots = false;
  }
  return result;
}

TEST(Rights, MatchingAgreesWithTheRulesOnTextsOfEveryShape) {
  uuid u;
  ASSERT_EQ(0, uuid_Parse(&u, kU.c_str()));
  std::mt19937 rng(18);
  // Whole canonical entries (read in place) between fragments of every kind.
  const std::string pieces[] = {kU + "#LRWCD;", kAll + "#!!X!!;", kV + "#XXXXX;", kU + "#!R!!!Q", kAll + "#L!!!!",
                                kU, kAll, kV, "A-", "U-", "#", ";", "LRWCD", "XXXXX", "!!!!!", "L", "X", "!", "R",
                                "W", "0a1b", "-", "q"};
  for (int n = 0; n < 20000; n++) {
    std::string acl;
    int parts = (int)(rng() % 14);
    for (int i = 0; i < parts; i++) acl += pieces[rng() % (sizeof pieces / sizeof pieces[0])];
    int permission = (int)(rng() % 5);
    ASSERT_EQ(ReferenceMatch(kU, acl, permission), Rights_Match(u.data, acl.c_str(), permission))
        << acl << " perm " << permission;
  }
}

TEST(Rights, RemoveAndSetWorkOnTheTextAsItStands) {
  char acl[128];
  snprintf(acl, sizeof acl, "%s#L!!!!;%s#LRWCD;%s#!R!!!;", kV.c_str(), kU.c_str(), kV.c_str());
  EXPECT_EQ(2, Rights_Remove(acl, kV.c_str()));
  EXPECT_EQ(kU + "#LRWCD;", std::string(acl));
  EXPECT_EQ(0, Rights_Remove(acl, "0A1B2C3D-0000-4000-8000-00000000ABCD"));  // no case folding
  EXPECT_EQ(0, Rights_Remove(nullptr, kU.c_str()));
  EXPECT_EQ(0, Rights_Set(acl, sizeof acl, kV.c_str(), "LR!!!"));
  EXPECT_EQ(kU + "#LRWCD;" + kV + "#LR!!!;", std::string(acl));
  EXPECT_EQ(-1, Rights_Set(acl, 90, kAll.c_str(), "XXXXX"));  // 43 more do not fit in 90
  EXPECT_EQ(kU + "#LRWCD;" + kV + "#LR!!!;", std::string(acl));
  EXPECT_EQ(-1, Rights_Set(acl, sizeof acl, nullptr, "XXXXX"));
  uuid s;
  char slots[6];
  const char* next = Rights_GetNext(acl, &s, slots);
  ASSERT_NE(nullptr, next);
  EXPECT_EQ(kU, std::string(s.text));
  EXPECT_STREQ("LRWCD", slots);
  next = Rights_GetNext(next, &s, slots);
  ASSERT_NE(nullptr, next);
  EXPECT_STREQ("LR!!!", slots);
  EXPECT_EQ(nullptr, Rights_GetNext(next, &s, slots));
}

class GroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.ok());
    ASSERT_TRUE(owner.ok());
    ASSERT_TRUE(owner.Claim());
    ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
    ComMessage_SetMethodString(&m, "list");
  }
  void TearDown() override { ComMessage_Dispose(&m); }
  std::string File() {
    std::string s;
    return ReadFile(root.Work(OWNERTRUST_GROUPS_FILE), &s) ? s : "<missing>";
  }
  // Whether a signed non-owner may read a service through the "services" group.
  int StrangerReads(int group) {
    ComMessage x;
    ComMessage_Initialize(&x, ComMessage_Type_Request, 0);
    stranger.Sign(&x);
    RightsChain chain;
    OwnerTrust_RightsChain_Make(&chain, nullptr, nullptr, 'S', "svc", nullptr);
    OwnerTrust_RightsChain_Insert(&chain, OwnerTrust_Rights_GroupAcl(group));
    int r = OwnerTrust_AuthorizeMessageOpQuiet(&x, RIGHTS_PERMISSION_R, &chain);
    owner.Sign(&x);
    int o = OwnerTrust_AuthorizeMessageOpQuiet(&x, RIGHTS_PERMISSION_R, &chain);
    ComMessage_Dispose(&x);
    return o == 1 ? r : -1;  // the owner always passes
  }
  OwnerTrustRoot root;
  TestOwner owner{3};
  TestOwner stranger{4, "stranger@example.test"};
  ComMessage m;
  VoviLogCapture log;
};

TEST_F(GroupsTest, OnlyNonEmptyGroupsAreWrittenDevicesFirst) {
  const std::string a = kAll + "#!R!!!;", b = kU + "#LR!!!;";
  EXPECT_EQ(nullptr, OwnerTrust_Rights_GroupAcl(1));
  EXPECT_EQ(0, OwnerTrust_Rights_SetGroupAcl(1, a.c_str()));
  EXPECT_EQ("{\"services\":\"" + a + "\"}", File());
  EXPECT_EQ(1, StrangerReads(1));
  EXPECT_EQ(0, OwnerTrust_Rights_SetGroupAcl(0, b.c_str()));
  EXPECT_EQ("{\"devices\":\"" + b + "\",\"services\":\"" + a + "\"}", File());
  std::string out;
  EXPECT_EQ(0, RunPython("import json\nd = json.load(open('" + root.Work(OWNERTRUST_GROUPS_FILE) +
                             "'))\nassert list(d) == ['devices', 'services'], d\nprint(d['devices'])\n",
                         &out));
  EXPECT_EQ(b + "\n", out);
  // A new start reads them back.
  OwnerTrust_Rights_GroupsDispose();
  EXPECT_EQ(b, std::string(OwnerTrust_Rights_GroupAcl(0)));
  EXPECT_EQ(-1, OwnerTrust_Rights_SetGroupAcl(2, a.c_str()));
  EXPECT_EQ(nullptr, OwnerTrust_Rights_GroupAcl(2));
  EXPECT_EQ(0, OwnerTrust_Rights_SetGroupAcl(1, nullptr));
  EXPECT_EQ(0, OwnerTrust_Rights_SetGroupAcl(0, ""));
  EXPECT_FALSE(FileExists(root.Work(OWNERTRUST_GROUPS_FILE)));
  EXPECT_EQ(nullptr, OwnerTrust_Rights_GroupAcl(0));
  EXPECT_EQ(0, log.Count("|ERR|"));
}

TEST_F(GroupsTest, AFailedWriteKeepsTheOldAcl) {
  const std::string a = kAll + "#!R!!!;";
  ASSERT_EQ(0, OwnerTrust_Rights_SetGroupAcl(1, a.c_str()));
  ASSERT_EQ(0, mkdir(root.Work("rights.groups.tmp").c_str(), 0755));  // the atomic write's scratch name
  EXPECT_EQ(-3, OwnerTrust_Rights_SetGroupAcl(1, (kAll + "#X!!!!;").c_str()));
  EXPECT_EQ(a, std::string(OwnerTrust_Rights_GroupAcl(1)));
  EXPECT_EQ("{\"services\":\"" + a + "\"}", File());
}

// A group file that cannot be read is kept as found; the groups it held
// refuse every signer but an owner until an owner stores them again.
TEST_F(GroupsTest, AnUnreadableGroupRefusesNonOwnersUntilAnOwnerStoresIt) {
  const std::string devices = kAll + "#!R!!!;";
  struct Case {
    const char* what;
    std::string file;
    bool devicesFail, servicesFail;
  } cases[] = {
      {"not JSON", "{\"services\":", true, true},
      {"not an object", "[1,2]", true, true},
      {"malformed services", "{\"devices\":\"" + devices + "\",\"services\":\"" + kU + "#lrwcd;\"}", false, true},
      {"services not a text", "{\"devices\":\"" + devices + "\",\"services\":7}", false, true},
  };
  for (const Case& c : cases) {
    OwnerTrust_Rights_GroupsDispose();
    ASSERT_TRUE(WriteFile(root.Work(OWNERTRUST_GROUPS_FILE), c.file));
    log.lines.clear();
    EXPECT_EQ(c.devicesFail ? 0 : 1, StrangerReads(0)) << c.what;
    EXPECT_EQ(0, StrangerReads(1)) << c.what;
    EXPECT_EQ(c.file, File()) << c.what;
    EXPECT_EQ(1, log.Count(c.devicesFail ? "|ERR|" : "the services group string is malformed")) << c.what;
  }
  // An owner stores services: the devices member is written back as it was found.
  EXPECT_EQ(0, OwnerTrust_Rights_SetGroupAcl(1, (kAll + "#L!!!!;").c_str()));
  EXPECT_EQ("{\"devices\":\"" + devices + "\",\"services\":\"" + kAll + "#L!!!!;\"}", File());
  EXPECT_EQ(0, StrangerReads(1));  // L is granted, R is not mentioned
  EXPECT_EQ(1, StrangerReads(0));
  // A folder where the file should be is unreadable as well.
  OwnerTrust_Rights_GroupsReset();
  ASSERT_EQ(0, mkdir(root.Work(OWNERTRUST_GROUPS_FILE).c_str(), 0755));
  EXPECT_EQ(0, StrangerReads(0));
  EXPECT_EQ(0, StrangerReads(1));
}

// A link at the file's name to a valid group file outside the storage root is
// not read: both groups refuse non-owners as for any file that cannot be read,
// and an owner's store replaces the link, never writing through it.
TEST_F(GroupsTest, AGroupFileLinkIsNotFollowed) {
  TempDir outside;
  const std::string target = outside.file("groups.json");
  const std::string granted = "{\"services\":\"" + kAll + "#!R!!!;\"}";
  ASSERT_TRUE(WriteFile(target, granted));
  ASSERT_EQ(0, symlink(target.c_str(), root.Work(OWNERTRUST_GROUPS_FILE).c_str()));
  OwnerTrust_Rights_GroupsDispose();
  log.lines.clear();
  EXPECT_EQ(0, StrangerReads(1));
  EXPECT_EQ(0, StrangerReads(0));
  EXPECT_EQ(1, log.Count("|ERR|"));
  EXPECT_EQ(0, OwnerTrust_Rights_SetGroupAcl(0, (kAll + "#L!!!!;").c_str()));
  struct stat st;
  ASSERT_EQ(0, lstat(root.Work(OWNERTRUST_GROUPS_FILE).c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::string kept;
  ASSERT_TRUE(ReadFile(target, &kept));
  EXPECT_EQ(granted, kept);
}

// A link whose target is missing is a link all the same: both groups refuse
// non-owners rather than answering as if no group file were stored, and an
// owner who clears both groups removes the link.
TEST_F(GroupsTest, ADanglingGroupFileLinkRefusesNonOwners) {
  TempDir outside;
  ASSERT_EQ(0, symlink(outside.file("missing.json").c_str(), root.Work(OWNERTRUST_GROUPS_FILE).c_str()));
  OwnerTrust_Rights_GroupsDispose();
  log.lines.clear();
  for (int group = 0; group < 2; group++) {
    ASSERT_NE(nullptr, OwnerTrust_Rights_GroupAcl(group)) << group;
    EXPECT_EQ(0, StrangerReads(group)) << group;
  }
  EXPECT_EQ(1, log.Count("|ERR|"));
  EXPECT_EQ(0, OwnerTrust_Rights_SetGroupAcl(0, nullptr));
  EXPECT_EQ(0, OwnerTrust_Rights_SetGroupAcl(1, nullptr));
  struct stat st;
  EXPECT_NE(0, lstat(root.Work(OWNERTRUST_GROUPS_FILE).c_str(), &st));
  OwnerTrust_Rights_GroupsDispose();
  EXPECT_EQ(nullptr, OwnerTrust_Rights_GroupAcl(0));
  EXPECT_EQ(nullptr, OwnerTrust_Rights_GroupAcl(1));
}

}  // namespace
