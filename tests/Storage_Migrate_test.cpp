// Storage migration on a temporary root: the card under mnt/Tuvo, the flash under etc.
#include "Storage_Migrate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Platform/Platform.h"
#include "TestSupport.h"

using tuvotest::FileExists;
using tuvotest::ReadFile;
using tuvotest::TempDir;
using tuvotest::WriteFile;

namespace {

const uint8_t kMac[6] = {0x02, 0x54, 0x56, 0x4f, 0x00, 0x01};

// The controller's device id for that MAC (device type a3d1e733-..., index 0),
// as the card's key files are named.
const char kDeviceId[] = "a3d1e733-0000-0000-0000-0254564f0001";

int Mode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

class StorageMigrate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, Platform_SetRoot(dir.path().c_str()));
    ASSERT_EQ(0, tuvotest::RunCommand("mkdir -p '" + card("certs") + "' '" + dir.file("etc") + "'"));
    id = kDeviceId;
    key.assign(32, '\0');
    for (int i = 0; i < 32; i++) key[i] = (char)(0xA0 + i);
  }
  void TearDown() override { Platform_SetRoot(NULL); }

  std::string card(const std::string& rel) const { return dir.file("mnt/Tuvo/" + rel); }
  std::string etc(const std::string& rel) const { return dir.file("etc/" + rel); }
  std::string Read(const std::string& path) const {
    std::string s;
    EXPECT_TRUE(ReadFile(path, &s)) << path;
    return s;
  }
  // A full card as an older release left it.
  void FillCard() {
    ASSERT_TRUE(WriteFile(card(id + ".key"), key));
    ASSERT_TRUE(WriteFile(card("certs/" + id + ".private"), "own-private"));
    ASSERT_TRUE(WriteFile(card("certs/" + id + ".public"), "own-public"));
    ASSERT_TRUE(WriteFile(card("certs/commissioning.verifier"), "verifier"));
    ASSERT_TRUE(WriteFile(card("certs/.hidden"), "hidden"));
    ASSERT_TRUE(WriteFile(card("owner.trust"), "OTR1-record"));
    ASSERT_TRUE(WriteFile(card("owner.trust.bak"), "OTR1-previous"));
  }
  int CountLines(const std::string& text, const std::string& line) const {
    int n = 0;
    size_t p = 0;
    while (p < text.size()) {
      size_t e = text.find('\n', p);
      if (e == std::string::npos) e = text.size();
      if (text.substr(p, e - p) == line) n++;
      p = e + 1;
    }
    return n;
  }
  // No scratch copies are left anywhere on the flash.
  void ExpectNoScratch() {
    std::string out;
    tuvotest::RunCommand("find '" + dir.file("etc") + "' -name '*.migrating'", &out);
    EXPECT_EQ("", out);
  }

  TempDir dir;
  std::string id, key;
};

TEST_F(StorageMigrate, NothingToMigrateCreatesFolderAndKeepList) {
  EXPECT_EQ(0, Storage_Migrate_RunWithMac(kMac));
  struct stat st;
  ASSERT_EQ(0, stat(etc("tuvo/certs").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(FileExists(etc("wrap.key")));
  EXPECT_FALSE(FileExists(etc("tuvo/owner.trust")));
  EXPECT_EQ("/etc/tuvo/\n/etc/wrap.key\n", Read(etc("sysupgrade.conf")));
  EXPECT_EQ(0644, Mode(etc("sysupgrade.conf")));
}

TEST_F(StorageMigrate, FirstMigrationCopiesEverythingOwnerOnlyAndKeepsCard) {
  FillCard();
  EXPECT_EQ(0, Storage_Migrate_RunWithMac(kMac));

  struct Case {
    std::string target, content;
  } cases[] = {
      {etc("wrap.key"), key},
      {etc("tuvo/certs/" + id + ".private"), "own-private"},
      {etc("tuvo/certs/" + id + ".public"), "own-public"},
      {etc("tuvo/certs/commissioning.verifier"), "verifier"},
      {etc("tuvo/owner.trust"), "OTR1-record"},
      {etc("tuvo/owner.trust.bak"), "OTR1-previous"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.content, Read(c.target)) << c.target;
    EXPECT_EQ(0600, Mode(c.target)) << c.target;
  }
  EXPECT_FALSE(FileExists(etc("tuvo/certs/.hidden")));
  EXPECT_FALSE(FileExists(etc("tuvo/owner.trust.tmp")));
  // The card copies stay.
  EXPECT_EQ(key, Read(card(id + ".key")));
  EXPECT_EQ("OTR1-record", Read(card("owner.trust")));
  ExpectNoScratch();
}

TEST_F(StorageMigrate, PresentTargetsAreNeverOverwritten) {
  FillCard();
  std::string newer(32, 'N');
  ASSERT_TRUE(WriteFile(etc("wrap.key"), newer));
  ASSERT_EQ(0, tuvotest::RunCommand("mkdir -p '" + etc("tuvo/certs") + "'"));
  ASSERT_TRUE(WriteFile(etc("tuvo/certs/" + id + ".private"), "flash-private"));
  ASSERT_TRUE(WriteFile(etc("tuvo/owner.trust"), "flash-record"));

  EXPECT_EQ(0, Storage_Migrate_RunWithMac(kMac));
  EXPECT_EQ(newer, Read(etc("wrap.key")));
  EXPECT_EQ("flash-record", Read(etc("tuvo/owner.trust")));
  EXPECT_EQ("flash-private", Read(etc("tuvo/certs/" + id + ".private")));
  // The device's own key on the flash marks the folder as migrated.
  EXPECT_FALSE(FileExists(etc("tuvo/certs/" + id + ".public")));
  // A missing ownership file is still copied.
  EXPECT_EQ("OTR1-previous", Read(etc("tuvo/owner.trust.bak")));
}

TEST_F(StorageMigrate, SecondRunCopiesNothing) {
  FillCard();
  EXPECT_EQ(0, Storage_Migrate_RunWithMac(kMac));
  std::string conf = Read(etc("sysupgrade.conf"));
  ASSERT_TRUE(WriteFile(card(id + ".key"), std::string(32, 'Z')));
  ASSERT_TRUE(WriteFile(card("owner.trust"), "changed on card"));
  ASSERT_TRUE(WriteFile(card("certs/late.public"), "late"));

  EXPECT_EQ(0, Storage_Migrate_RunWithMac(kMac));
  EXPECT_EQ(key, Read(etc("wrap.key")));
  EXPECT_EQ("OTR1-record", Read(etc("tuvo/owner.trust")));
  EXPECT_FALSE(FileExists(etc("tuvo/certs/late.public")));
  EXPECT_EQ(conf, Read(etc("sysupgrade.conf")));
}

// A run cut off by a power loss: a half-written scratch copy of the key and some
// certificates placed, but not the device's own private key.
TEST_F(StorageMigrate, InterruptedEarlierRunIsCompleted) {
  FillCard();
  ASSERT_EQ(0, tuvotest::RunCommand("mkdir -p '" + etc("tuvo/certs") + "'"));
  ASSERT_TRUE(WriteFile(etc(".wrap.key.migrating"), "half"));
  ASSERT_TRUE(WriteFile(etc("tuvo/certs/commissioning.verifier"), "verifier"));
  ASSERT_TRUE(WriteFile(etc("tuvo/certs/." + id + ".public.migrating"), "own-p"));

  EXPECT_EQ(0, Storage_Migrate_RunWithMac(kMac));
  EXPECT_EQ(key, Read(etc("wrap.key")));
  EXPECT_EQ("own-public", Read(etc("tuvo/certs/" + id + ".public")));
  EXPECT_EQ("own-private", Read(etc("tuvo/certs/" + id + ".private")));
  ExpectNoScratch();
}

// Files no smaller migration could take: one just over a megabyte and one whose
// name leaves no room for the scratch copy's marks (cut inside a two-byte
// character). Both reach the flash whole, with the device's own key, in one start.
TEST_F(StorageMigrate, LargeOrLongNamedCertificatesMigrateWithTheKey) {
  FillCard();
  std::string big(1024 * 1024 + 1, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 131 + i / 7);
  std::string longName = std::string(243, 'n') + "\xc3\xa9" + std::string(6, 'e') + ".pub";  // 255 bytes
  ASSERT_EQ(255u, longName.size());
  ASSERT_TRUE(WriteFile(card("certs/big.public"), big));
  ASSERT_TRUE(WriteFile(card("certs/" + longName), "long"));

  EXPECT_EQ(0, Storage_Migrate_RunWithMac(kMac));
  std::string copied = Read(etc("tuvo/certs/big.public"));
  EXPECT_EQ(big.size(), copied.size());
  EXPECT_TRUE(copied == big);
  EXPECT_EQ(0600, Mode(etc("tuvo/certs/big.public")));
  EXPECT_EQ("long", Read(etc("tuvo/certs/" + longName)));
  EXPECT_EQ("own-private", Read(etc("tuvo/certs/" + id + ".private")));
  EXPECT_EQ("own-public", Read(etc("tuvo/certs/" + id + ".public")));
  ExpectNoScratch();
}

// A certificate that fails at every start (here a folder stands at its scratch
// name on the flash) is left on the card; the device's own key and the other
// files migrate all the same, and later starts leave the migrated folder alone.
TEST_F(StorageMigrate, CertificateThatNeverCopiesDoesNotHoldBackTheKey) {
  FillCard();
  ASSERT_TRUE(WriteFile(card("certs/stuck.public"), "stuck"));
  ASSERT_EQ(0, tuvotest::RunCommand("mkdir -p '" + etc("tuvo/certs/.stuck.public.migrating") + "'"));

  EXPECT_EQ(0, Storage_Migrate_RunWithMac(kMac));
  EXPECT_FALSE(FileExists(etc("tuvo/certs/stuck.public")));
  EXPECT_EQ("own-private", Read(etc("tuvo/certs/" + id + ".private")));
  EXPECT_EQ("own-public", Read(etc("tuvo/certs/" + id + ".public")));
  EXPECT_EQ("verifier", Read(etc("tuvo/certs/commissioning.verifier")));
  EXPECT_EQ("stuck", Read(card("certs/stuck.public")));

  ASSERT_EQ(0, tuvotest::RunCommand("rmdir '" + etc("tuvo/certs/.stuck.public.migrating") + "'"));
  EXPECT_EQ(0, Storage_Migrate_RunWithMac(kMac));
  EXPECT_FALSE(FileExists(etc("tuvo/certs/stuck.public")));
}

TEST_F(StorageMigrate, DamagedOrPlantedEntriesAreNotCopiedNorFollowed) {
  // A truncated wrap key on the card; a card file that is a link to a secret
  // elsewhere; a flash target that is a link into another place.
  ASSERT_TRUE(WriteFile(card(id + ".key"), key.substr(0, 5)));
  ASSERT_TRUE(WriteFile(dir.file("elsewhere-secret"), "not for the flash"));
  ASSERT_EQ(0, symlink(dir.file("elsewhere-secret").c_str(), card("owner.trust").c_str()));
  ASSERT_TRUE(WriteFile(card("owner.trust.bak"), "OTR1-previous"));
  ASSERT_EQ(0, tuvotest::RunCommand("mkdir -p '" + etc("tuvo/certs") + "'"));
  ASSERT_EQ(0, symlink(dir.file("victim").c_str(), etc("tuvo/owner.trust.bak").c_str()));
  ASSERT_EQ(0, tuvotest::RunCommand("mkdir -p '" + card("certs/sub") + "'"));

  EXPECT_EQ(0, Storage_Migrate_RunWithMac(kMac));
  EXPECT_FALSE(FileExists(etc("wrap.key")));
  struct stat st;
  EXPECT_NE(0, lstat(etc("tuvo/owner.trust").c_str(), &st));
  EXPECT_FALSE(FileExists(dir.file("victim")));
  EXPECT_FALSE(FileExists(etc("tuvo/certs/sub")));
  EXPECT_EQ(key.substr(0, 5), Read(card(id + ".key")));
  ExpectNoScratch();
}

// A link in place of either flash folder sends nothing through it, and a fifo
// in place of the keep-list does not hold up the start.
TEST_F(StorageMigrate, LinkedFlashFoldersAndFifoKeepListAreLeftAlone) {
  struct Case {
    const char* name;
    std::string link;
  } cases[] = {{"tuvo", "tuvo"}, {"certs", "tuvo/certs"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, tuvotest::RunCommand("rm -rf '" + etc("tuvo") + "' '" + dir.file("decoy") + "' && mkdir -p '" +
                                      etc("tuvo") + "' '" + dir.file("decoy") + "'"));
    if (c.link == "tuvo") {
      ASSERT_EQ(0, tuvotest::RunCommand("rmdir '" + etc("tuvo") + "'"));
    }
    ASSERT_EQ(0, symlink(dir.file("decoy").c_str(), etc(c.link).c_str()));
    FillCard();
    unlink(etc("sysupgrade.conf").c_str());
    ASSERT_EQ(0, mkfifo(etc("sysupgrade.conf").c_str(), 0644));

    EXPECT_EQ(0, Storage_Migrate_RunWithMac(kMac));
    std::string listing;
    tuvotest::RunCommand("ls -A '" + dir.file("decoy") + "'", &listing);
    EXPECT_EQ("", listing);
    struct stat st;
    ASSERT_EQ(0, lstat(etc(c.link).c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(0, lstat(etc("sysupgrade.conf").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(FileExists(etc("wrap.key")));  // file migration skipped, as for a flash that is not writable
  }
}

TEST_F(StorageMigrate, WithoutMacOnlyOwnershipFilesMove) {
  FillCard();
  EXPECT_EQ(0, Storage_Migrate_RunWithMac(NULL));
  EXPECT_FALSE(FileExists(etc("wrap.key")));
  EXPECT_FALSE(FileExists(etc("tuvo/certs/" + id + ".private")));
  EXPECT_EQ("OTR1-record", Read(etc("tuvo/owner.trust")));
}

TEST_F(StorageMigrate, CopyFileReportsWhatItDid) {
  ASSERT_TRUE(WriteFile(card("a"), "A"));
  EXPECT_EQ(0, Migrate_CopyFile("/mnt/Tuvo/a", "/etc/a"));
  EXPECT_EQ(1, Migrate_CopyFile("/mnt/Tuvo/a", "/etc/a"));     // present
  EXPECT_EQ(1, Migrate_CopyFile("/mnt/Tuvo/none", "/etc/b"));  // no source
  EXPECT_FALSE(FileExists(etc("b")));
  // Target folder missing: the copy fails cleanly and the card file stays.
  EXPECT_EQ(-2, Migrate_CopyFile("/mnt/Tuvo/a", "/etc/missing/a"));
  EXPECT_EQ("A", Read(card("a")));
}

TEST_F(StorageMigrate, KeepListLinesAreAddedOnce) {
  struct Case {
    const char* name;
    std::string before, after;
  } cases[] = {
      {"no final newline", "/overlay/x", "/overlay/x\n/etc/tuvo/\n/etc/wrap.key\n"},
      {"present with blanks", "  /etc/tuvo/ \t\r\n/etc/wrap.key\n", "  /etc/tuvo/ \t\r\n/etc/wrap.key\n"},
      {"one missing", "/etc/wrap.key\n", "/etc/wrap.key\n/etc/tuvo/\n"},
      {"prefix is not the line", "/etc/tuvo/certs\n", "/etc/tuvo/certs\n/etc/tuvo/\n/etc/wrap.key\n"},
      {"empty", "", "/etc/tuvo/\n/etc/wrap.key\n"},
      {"blank inside is not the line", "/etc/tuvo/ x\n/etc/wrap.key \r\n",
       "/etc/tuvo/ x\n/etc/wrap.key \r\n/etc/tuvo/\n"},
      {"long line ending with the line", std::string(3000, ' ') + "x/etc/tuvo/\n/etc/wrap.key",
       std::string(3000, ' ') + "x/etc/tuvo/\n/etc/wrap.key\n/etc/tuvo/\n"},
      {"last line without newline present", "\t/etc/tuvo/\n/etc/wrap.key  ", "\t/etc/tuvo/\n/etc/wrap.key  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(etc("sysupgrade.conf"), c.before));
    chmod(etc("sysupgrade.conf").c_str(), 0640);
    for (int run = 0; run < 2; run++) EXPECT_EQ(0, Storage_Migrate_RunWithMac(kMac));
    std::string after = Read(etc("sysupgrade.conf"));
    EXPECT_EQ(c.after, after);
    EXPECT_EQ(0640, Mode(etc("sysupgrade.conf")));
    EXPECT_FALSE(FileExists(etc("sysupgrade.conf.tmp")));
  }
}

// A keep-list of several megabytes, with a line longer than any line buffer:
// the lines are still looked for in all of it and added once.
TEST_F(StorageMigrate, LargeKeepListGetsItsLines) {
  std::string before = std::string(2 * 1024 * 1024, 'l') + "\n";
  for (int i = 0; i < 20000; i++) before += "/overlay/file" + std::to_string(i) + "\n";
  before += "  /etc/wrap.key";
  ASSERT_TRUE(WriteFile(etc("sysupgrade.conf"), before));
  for (int run = 0; run < 2; run++) EXPECT_EQ(0, Storage_Migrate_RunWithMac(kMac));
  std::string after = Read(etc("sysupgrade.conf"));
  std::string expected = before + "\n/etc/tuvo/\n";
  EXPECT_EQ(expected.size(), after.size());
  EXPECT_TRUE(after == expected);
  EXPECT_FALSE(FileExists(etc("sysupgrade.conf.tmp")));
}

}  // namespace
