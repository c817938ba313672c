// The device key pair at start-up, on a temporary system root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "Auth/Auth_Client.h"
#include "Communication/ComID.h"
#include "Communication/ComPrivateKey.h"
#include "Communication/ComPublicKey.h"
#include "CryptoTestSupport.h"
#include "Platform/Platform.h"
#include "TestSupport.h"
#include "TuvoCoreSession.h"
#include "wrap_key/wrap_key.h"

using namespace tuvotest;

namespace {

const char* kId = "a3d1e733-0000-0000-0000-0254564f0001";

class DeviceKeyTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(Sh("mkdir -p " + T("root/etc/tuvo/certs") + " " + T("store")));
    ASSERT_EQ(0, Platform_SetRoot(T("root").c_str()));
    ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    ASSERT_EQ(0, chdir(T("store").c_str()));
    ASSERT_EQ(1, ComID_Parse(kId, &g_TuvoCore.deviceId) > 0 ? 1 : 0);
  }
  void TearDown() override {
    Auth_Client_DisposeGlobal();
    ASSERT_EQ(0, chdir(cwd_));
    Platform_SetRoot("");
  }
  std::string T(const std::string& n) const { return tmp_.file(n); }
  std::string Private() const { return T(std::string("root/etc/tuvo/certs/") + kId + ".private"); }
  std::string Public() const { return T(std::string("root/etc/tuvo/certs/") + kId + ".public"); }
  std::string WrapKey() const { return T("root/etc/wrap.key"); }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  // A locked key of the given size stored under the device id, as an older
  // start would have left it.
  void StoreKey(int sizeIndex) {
    ComPrivateKey* key = nullptr;
    ASSERT_EQ(0, ComPrivateKey_InitializePtr(nullptr, COMKEY_TYPE_DEVICE, &key));
    ASSERT_EQ(0, ComPrivateKey_Generate(key, sizeIndex, kId, COMKEY_TYPE_DEVICE));
    ComPublicKey* pub = nullptr;
    ASSERT_EQ(0, ComPublicKey_InitializePtr(nullptr, COMKEY_TYPE_DEVICE, &pub));
    ASSERT_EQ(0, ComPrivateKey_ExportPublicKey(key, pub));
    ASSERT_EQ(0, ComPublicKey_Save(pub));
    ASSERT_EQ(0, ComPrivateKey_Lock(key));
    ASSERT_EQ(0, ComPrivateKey_Save(key));
    ComPublicKey_DisposePtr(&pub);
    ComPrivateKey_DisposePtr(&key);
  }

  // The stored pair: a 2048-bit key per openssl, the private record locked,
  // unlocking with the wrap key to the key of the public record.
  void ExpectUsablePair() {
    ASSERT_EQ(32u, ReadBytes(WrapKey()).size());
    EXPECT_EQ(0600u, Mode(WrapKey()));
    EXPECT_EQ(0600u, Mode(Private()));
    ComPublicKey* pub = nullptr;
    ASSERT_EQ(1, ComPublicKey_InitializePtr(kId, COMKEY_TYPE_DEVICE, &pub));
    ASSERT_TRUE(ComPublicKey_IsValid(pub));
    EXPECT_EQ(2, pub->keySize);
    uint8_t der[2048];
    size_t n = 0;
    ASSERT_EQ(0, ComKey_ToBytes(pub->key, COMKEY_KIND_PUBLIC, der, sizeof der, &n));
    ASSERT_TRUE(WriteBytes(T("pub.der"), Bytes(der, der + n)));
    std::string text;
    ASSERT_TRUE(Sh("openssl rsa -pubin -RSAPublicKey_in -inform DER -in " + T("pub.der") + " -noout -text", &text));
    EXPECT_NE(std::string::npos, text.find("2048 bit")) << text;

    ComPrivateKey* key = nullptr;
    ASSERT_EQ(1, ComPrivateKey_InitializePtr(kId, COMKEY_TYPE_DEVICE, &key));
    EXPECT_EQ((uint32_t)COMPRIVATEKEY_LOCK_WRAPKEY, key->lockType);  // never stored unlocked
    ComKey* unlocked = ComPrivateKey_SoftUnlock(key);
    ASSERT_NE(nullptr, unlocked);
    uint8_t der2[2048];
    size_t n2 = 0;
    ASSERT_EQ(0, ComKey_ToBytes(unlocked, COMKEY_KIND_PUBLIC, der2, sizeof der2, &n2));
    EXPECT_EQ(Bytes(der, der + n), Bytes(der2, der2 + n2));
    // The private DER is nowhere in the file.
    uint8_t secret[2048];
    size_t ns = 0;
    ASSERT_EQ(0, ComKey_ToBytes(unlocked, COMKEY_KIND_PRIVATE, secret, sizeof secret, &ns));
    Bytes file = ReadBytes(Private());
    Bytes window(secret + ns / 2, secret + ns / 2 + 48);
    EXPECT_EQ(file.end(), std::search(file.begin(), file.end(), window.begin(), window.end()));
    ComPrivateKey_DisposePtr(&key);
    ComPublicKey_DisposePtr(&pub);
    EXPECT_FALSE(FileExists(Private() + ".tmp"));
    // The auth client lists the device key.
    Auth_ClientKey* listed = nullptr;
    EXPECT_EQ(0, Auth_Client_GetKey(kId, &listed));
  }

  TempDir tmp_;
  char cwd_[1024];
};

TEST_F(DeviceKeyTest, FirstStartMakesALockedPairAndTheNextStartKeepsIt) {
  ASSERT_EQ(0, TuvoCore_InitializeKey());
  ExpectUsablePair();
  Bytes priv = ReadBytes(Private()), pub = ReadBytes(Public()), wrap = ReadBytes(WrapKey());
  Auth_Client_DisposeGlobal();
  ASSERT_EQ(0, TuvoCore_InitializeKey());
  EXPECT_EQ(priv, ReadBytes(Private()));
  EXPECT_EQ(pub, ReadBytes(Public()));
  EXPECT_EQ(wrap, ReadBytes(WrapKey()));
  EXPECT_FALSE(FileExists(Private() + ".bad"));
}

TEST_F(DeviceKeyTest, UnusableKeyFilesAreSetAsideAndReplaced) {
  struct Case {
    const char* name;
    std::function<void(DeviceKeyTest*)> damage;
  } cases[] = {
      {"1024-bit key", [](DeviceKeyTest* t) { t->StoreKey(1); }},
      {"damaged private file",
       [](DeviceKeyTest* t) {
         t->StoreKey(2);
         Bytes b = ReadBytes(t->Private());
         b[b.size() / 2] ^= 0x5A;  // the record's check value no longer matches
         WriteBytes(t->Private(), b);
       }},
      {"key locked with another wrap key",
       [](DeviceKeyTest* t) {
         t->StoreKey(2);
         Bytes other(32, 0x77);
         WriteBytes(t->WrapKey(), other);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Sh("rm -rf " + T("root/etc/tuvo/certs") + "/* " + WrapKey()));
    ASSERT_TRUE(WriteBytes(WrapKey(), Bytes(32, 0x42)));
    chmod(WrapKey().c_str(), 0600);
    c.damage(this);
    Bytes oldPrivate = ReadBytes(Private());
    Bytes wrap = ReadBytes(WrapKey());
    Auth_Client_DisposeGlobal();
    ASSERT_EQ(0, TuvoCore_InitializeKey());
    // The old files are kept aside, never deleted while a rename works.
    EXPECT_EQ(oldPrivate, ReadBytes(Private() + ".bad"));
    EXPECT_TRUE(FileExists(Public() + ".bad"));
    EXPECT_NE(oldPrivate, ReadBytes(Private()));
    // The existing wrap key locks the new key; it is not replaced.
    EXPECT_EQ(wrap, ReadBytes(WrapKey()));
    ExpectUsablePair();
  }
}

TEST_F(DeviceKeyTest, WrapKeyWithoutKeyFilesLocksTheNewPair) {
  Bytes wrap(32);
  for (int i = 0; i < 32; i++) wrap[i] = (uint8_t)(i * 7 + 1);
  ASSERT_TRUE(WriteBytes(WrapKey(), wrap));
  chmod(WrapKey().c_str(), 0600);
  ASSERT_EQ(0, TuvoCore_InitializeKey());
  EXPECT_EQ(wrap, ReadBytes(WrapKey()));
  ExpectUsablePair();
}

// A wrap-key file of the wrong length (a start cut off while making it) is set
// aside with the key files it can no longer unlock, and a new set is made.
TEST_F(DeviceKeyTest, AWrapKeyOfTheWrongLengthIsSetAsideWithTheKeysAndReplaced) {
  struct Case {
    const char* name;
    size_t length;
    bool keysStored;
  } cases[] = {
      {"empty file beside a public record", 0, false},
      {"31 bytes beside a locked pair", 31, true},
      {"33 bytes, no key files", 33, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Sh("rm -rf " + T("root/etc/tuvo/certs") + "/* " + WrapKey() + "*"));
    Bytes oldPublic;
    if (c.keysStored) {
      ASSERT_TRUE(WriteBytes(WrapKey(), Bytes(32, 0x42)));
      StoreKey(2);
      oldPublic = ReadBytes(Public());
    } else if (c.length == 0) {
      ASSERT_TRUE(WriteBytes(WrapKey(), Bytes(32, 0x42)));
      StoreKey(2);
      oldPublic = ReadBytes(Public());
      ASSERT_TRUE(Sh("rm -f " + Private()));
    }
    ASSERT_TRUE(WriteBytes(WrapKey(), Bytes(c.length, 0x42)));
    Auth_Client_DisposeGlobal();
    ASSERT_EQ(0, TuvoCore_InitializeKey());
    EXPECT_EQ(c.length, ReadBytes(WrapKey() + ".bad").size());
    if (!oldPublic.empty()) {
      EXPECT_EQ(oldPublic, ReadBytes(Public() + ".bad"));
      EXPECT_NE(oldPublic, ReadBytes(Public()));
    }
    EXPECT_NE(Bytes(32, 0x42), ReadBytes(WrapKey()));
    ExpectUsablePair();
    // The next start keeps what was made.
    Bytes wrap = ReadBytes(WrapKey()), priv = ReadBytes(Private());
    Auth_Client_DisposeGlobal();
    ASSERT_EQ(0, TuvoCore_InitializeKey());
    EXPECT_EQ(wrap, ReadBytes(WrapKey()));
    EXPECT_EQ(priv, ReadBytes(Private()));
  }
}

TEST_F(DeviceKeyTest, LinksPlantedAtTheKeyNamesAreNotFollowed) {
  std::string stolen = T("stolen");
  ASSERT_EQ(0, symlink((stolen + ".wrap").c_str(), WrapKey().c_str()));
  ASSERT_EQ(0, symlink((stolen + ".private").c_str(), (Private() + ".tmp").c_str()));
  ASSERT_EQ(0, TuvoCore_InitializeKey());
  EXPECT_FALSE(FileExists(stolen + ".wrap"));
  EXPECT_FALSE(FileExists(stolen + ".private"));
  // The wrap key went to the device-specific file in the storage root instead.
  EXPECT_EQ(32u, ReadBytes(T(std::string("store/") + kId + ".key")).size());
  ComPrivateKey* key = nullptr;
  ASSERT_EQ(1, ComPrivateKey_InitializePtr(kId, COMKEY_TYPE_DEVICE, &key));
  EXPECT_NE(nullptr, ComPrivateKey_SoftUnlock(key));
  ComPrivateKey_DisposePtr(&key);
}

TEST_F(DeviceKeyTest, SettingAsideKeepsOneBadCopy) {
  std::string path = T("root/etc/tuvo/certs/x.private");
  ASSERT_TRUE(WriteFile(path, "new"));
  ASSERT_TRUE(WriteFile(path + ".bad", "old"));
  ASSERT_TRUE(WriteFile(path + ".tmp", "scratch"));
  TuvoCore_SetAsideKeyFile(path.c_str());
  std::string s;
  EXPECT_TRUE(ReadFile(path + ".bad", &s));
  EXPECT_EQ("new", s);
  EXPECT_FALSE(FileExists(path));
  EXPECT_FALSE(FileExists(path + ".tmp"));
  // Nothing for a path of 256 characters or more.
  std::string longPath(256, 'a');
  TuvoCore_SetAsideKeyFile(longPath.c_str());
}

}  // namespace
