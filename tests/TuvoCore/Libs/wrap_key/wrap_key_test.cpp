#include "wrap_key/wrap_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "CryptoTestSupport.h"
#include "Platform/Platform.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

const char* kBase = "a3227d12-ea9c-7d54-e05c-83bcc24dd7e5";

// System paths under root/, the storage root (working folder) in store/.
class WrapKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Sh("mkdir -p " + tmp_.file("root/etc") + " " + tmp_.file("store")));
    ASSERT_EQ(0, Platform_SetRoot(tmp_.file("root").c_str()));
    ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    ASSERT_EQ(0, chdir(tmp_.file("store").c_str()));
  }
  void TearDown() override {
    ASSERT_EQ(0, chdir(cwd_));
    Platform_SetRoot("");
  }
  std::string Global() const { return tmp_.file("root/etc/wrap.key"); }
  std::string BaseFile() const { return tmp_.file(std::string("store/") + kBase + ".key"); }
  static Bytes Key(uint8_t seed) {
    Bytes k(32);
    for (int i = 0; i < 32; i++) k[i] = (uint8_t)(seed + i * 3);
    return k;
  }

  TempDir tmp_;
  char cwd_[1024];
};

}  // namespace

TEST_F(WrapKeyTest, ReadsGlobalFileThenBaseFile) {
  uint8_t key[32];
  memset(key, 0xCC, sizeof key);
  EXPECT_EQ(1, wrap_key_read(kBase, key));
  for (uint8_t b : key) ASSERT_EQ(0xCC, b);  // untouched

  WriteBytes(BaseFile(), Key(7));
  ASSERT_EQ(0, wrap_key_read(kBase, key));
  EXPECT_EQ(Key(7), Bytes(key, key + 32));
  EXPECT_EQ(1, wrap_key_read(NULL, key));  // no base: only the global file counts

  WriteBytes(Global(), Key(1));
  ASSERT_EQ(0, wrap_key_read(kBase, key));
  EXPECT_EQ(Key(1), Bytes(key, key + 32));

  // A global file of the wrong size is an error; the base file is not consulted.
  Bytes shorter = Key(1);
  shorter.pop_back();
  WriteBytes(Global(), shorter);
  EXPECT_EQ(-2, wrap_key_read(kBase, key));
  Bytes longer = Key(1);
  longer.push_back(0);
  WriteBytes(Global(), longer);
  EXPECT_EQ(-2, wrap_key_read(kBase, key));
  // Something that cannot be opened as a file counts as size 0.
  ASSERT_EQ(0, unlink(Global().c_str()));
  ASSERT_EQ(0, mkdir(Global().c_str(), 0700));
  EXPECT_EQ(-2, wrap_key_read(kBase, key));
}

TEST_F(WrapKeyTest, GenerateReusesAStoredKeyAndWritesNothing) {
  uint8_t a[32], b[32];
  EXPECT_EQ(1, wrap_key_generate(kBase, a));
  EXPECT_EQ(1, wrap_key_generate(kBase, b));
  EXPECT_NE(0, memcmp(a, b, 32));
  EXPECT_FALSE(FileExists(Global()));
  EXPECT_FALSE(FileExists(BaseFile()));
  WriteBytes(Global(), Key(9));
  EXPECT_EQ(0, wrap_key_generate(kBase, a));
  EXPECT_EQ(Key(9), Bytes(a, a + 32));
}

TEST_F(WrapKeyTest, WriteNeverReplacesTheGlobalFile) {
  Bytes k = Key(3);
  ASSERT_EQ(0, wrap_key_write(kBase, k.data()));
  EXPECT_EQ(k, ReadBytes(Global()));
  EXPECT_FALSE(FileExists(BaseFile()));
  struct stat st;
  ASSERT_EQ(0, stat(Global().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);  // a secret: owner only

  Bytes other = Key(4);
  EXPECT_EQ(1, wrap_key_write(kBase, other.data()));
  EXPECT_EQ(k, ReadBytes(Global()));
  uint8_t back[32];
  ASSERT_EQ(0, wrap_key_read(kBase, back));
  EXPECT_EQ(k, Bytes(back, back + 32));
}

TEST_F(WrapKeyTest, WriteFallsBackToTheBaseFile) {
  // The global file's folder is not a folder: it cannot be created.
  ASSERT_TRUE(Sh("rm -rf " + tmp_.file("root/etc") + " && touch " + tmp_.file("root/etc")));
  Bytes k = Key(5);
  ASSERT_EQ(0, wrap_key_write(kBase, k.data()));
  EXPECT_EQ(k, ReadBytes(BaseFile()));
  struct stat st;
  ASSERT_EQ(0, stat(BaseFile().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  uint8_t back[32];
  ASSERT_EQ(0, wrap_key_read(kBase, back));
  EXPECT_EQ(k, Bytes(back, back + 32));
  // Neither can be created.
  EXPECT_EQ(-1, wrap_key_write("missing-folder/x", k.data()));
  EXPECT_EQ(-1, wrap_key_write(NULL, k.data()));
}

// A link planted at "/etc/wrap.key" (pointing where the attacker can read) is
// never written through: the key goes to the device-specific file instead.
TEST_F(WrapKeyTest, WriteNeverFollowsAPlantedLink) {
  std::string target = tmp_.file("stolen");
  ASSERT_EQ(0, symlink(target.c_str(), Global().c_str()));
  mode_t old = umask(0);
  Bytes k = Key(6);
  ASSERT_EQ(0, wrap_key_write(kBase, k.data()));
  umask(old);
  EXPECT_FALSE(FileExists(target));
  EXPECT_EQ(k, ReadBytes(BaseFile()));
  struct stat st;
  ASSERT_EQ(0, lstat(BaseFile().c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  uint8_t back[32];
  ASSERT_EQ(0, wrap_key_read(kBase, back));
  EXPECT_EQ(k, Bytes(back, back + 32));

  // A link at the device-specific name is replaced, not followed.
  ASSERT_EQ(0, unlink(BaseFile().c_str()));
  ASSERT_EQ(0, symlink(target.c_str(), BaseFile().c_str()));
  ASSERT_EQ(0, wrap_key_write(kBase, k.data()));
  EXPECT_FALSE(FileExists(target));
  ASSERT_EQ(0, lstat(BaseFile().c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The key reaches its name only whole, through a fresh owner-only scratch copy:
// a leftover scratch file, or a link planted at the scratch name, is replaced
// and never written through, and no scratch copy stays behind.
TEST_F(WrapKeyTest, WriteGoesThroughAFreshScratchCopy) {
  std::string target = tmp_.file("stolen");
  std::string scratch = Global() + ".tmp";
  for (int planted = 0; planted < 2; planted++) {
    SCOPED_TRACE(planted ? "link at the scratch name" : "leftover scratch copy");
    ASSERT_TRUE(Sh("rm -f " + Global() + "* " + target));
    if (planted)
      ASSERT_EQ(0, symlink(target.c_str(), scratch.c_str()));
    else
      ASSERT_TRUE(WriteBytes(scratch, Bytes(5, 1)));
    Bytes k = Key((uint8_t)(10 + planted));
    ASSERT_EQ(0, wrap_key_write(kBase, k.data()));
    EXPECT_EQ(k, ReadBytes(Global()));
    EXPECT_FALSE(FileExists(scratch));
    EXPECT_FALSE(FileExists(target));
    struct stat st;
    ASSERT_EQ(0, lstat(Global().c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(1u, (unsigned)st.st_nlink);
  }
}

TEST_F(WrapKeyTest, TheFileReadIsNamed) {
  char path[1024];
  EXPECT_EQ(nullptr, wrap_key_file(kBase, path, sizeof path));
  WriteBytes(BaseFile(), Key(1));
  ASSERT_NE(nullptr, wrap_key_file(kBase, path, sizeof path));
  EXPECT_EQ(std::string(kBase) + ".key", path);
  WriteBytes(Global(), Bytes(3, 0));
  ASSERT_NE(nullptr, wrap_key_file(kBase, path, sizeof path));
  EXPECT_EQ(Global(), path);
}
