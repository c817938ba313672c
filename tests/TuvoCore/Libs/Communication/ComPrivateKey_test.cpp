#include "Communication/ComPrivateKey.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "CryptoTestSupport.h"
#include "Platform/Platform.h"
#include "TestSupport.h"
#include "crc16/crc16.h"

using namespace tuvotest;

namespace {

const char* kId = "a3227d12-ea9c-7d54-e05c-83bcc24dd7e5";
const char* kOtherId = "11111111-2222-4333-8444-555555555555";

bool Contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// System paths under root/, the storage root (working folder) in store/; the
// openssl keys are made once for the suite.
class ComPrivateKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir();
    ok_ = MakeOpensslKey(keys_->path(), "k2048", 2048) && MakeOpensslKey(keys_->path(), "k1024", 1024);
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(ok_);
    ASSERT_TRUE(Sh("mkdir -p " + tmp_.file("root/etc/tuvo/certs") + " " + tmp_.file("store")));
    ASSERT_EQ(0, Platform_SetRoot(tmp_.file("root").c_str()));
    ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    ASSERT_EQ(0, chdir(tmp_.file("store").c_str()));
  }
  void TearDown() override {
    ASSERT_EQ(0, chdir(cwd_));
    Platform_SetRoot("");
  }

  static std::string K(const std::string& n) { return keys_->file(n); }
  std::string T(const std::string& n) const { return tmp_.file(n); }
  std::string KeyPath(const char* id) const { return T(std::string("root/etc/tuvo/certs/") + id + ".private"); }
  std::string Store(const std::string& n) const { return T("store/" + n); }

  // A plain record around an openssl private key.
  static void MakePlain(ComPrivateKey* r, const char* keyName, const char* id, uint8_t type, const char* mail) {
    ASSERT_EQ(0, ComPrivateKey_Initialize(r, NULL, type));
    Bytes der = ReadBytes(K(std::string(keyName) + ".priv.der"));
    ASSERT_LE(der.size(), sizeof(r->keyBytes));
    memcpy(r->keyBytes, der.data(), der.size());
    r->keyBytesLength = (uint16_t)der.size();
    r->keySize = std::string(keyName) == "k1024" ? 1 : 2;
    ASSERT_EQ(0, uuid_Parse(&r->uuid, id));
    ASSERT_EQ(0, ComPrivateKey_SetMail(r, mail));
    ASSERT_NE(nullptr, ComPrivateKey_SoftUnlock(r));
  }
  static Bytes Serialize(const ComPrivateKey* r) {
    Bytes out(4096);
    size_t n = out.size();
    int rc = ComPrivateKey_ToBytes(r, out.data(), &n);
    EXPECT_EQ((int)n, rc);
    out.resize(rc > 0 ? n : 0);
    return out;
  }
  // Re-frames a body with the format's length and checksum.
  static Bytes Frame(uint8_t version, const Bytes& body) {
    Bytes out = {version, (uint8_t)(body.size() >> 8), (uint8_t)body.size()};
    out.insert(out.end(), body.begin(), body.end());
    uint16_t crc = crc16(0xFAFA, body.data(), body.size());
    out.push_back((uint8_t)(crc >> 8));
    out.push_back((uint8_t)crc);
    return out;
  }
  static Bytes Body(const Bytes& record) { return Bytes(record.begin() + 3, record.end() - 2); }

  json_t* PyRead(const Bytes& record) {
    WriteBytes(T("rec"), record);
    std::string out;
    json_t* j = KeyRecordTool("read-private " + T("rec") + " " + T(""), &out);
    EXPECT_NE(nullptr, j) << out;
    return j;
  }
  // Decrypts a locked record independently: the AES key from Python's hashlib,
  // the cipher from openssl. Returns the plaintext (empty when it fails).
  Bytes IndependentUnlock(const Bytes& record, const std::string& hash, const std::string& passwordHex) {
    json_t* j = PyRead(record);
    std::string iv = JsonText(j, "iv"), salt = JsonText(j, "salt");
    long long iterations = std::string(hash) == "sha256" ? JsonInt(j, "iterations") : 1024;
    json_decref(j);
    std::string aes;
    if (!Sh(std::string(TUVO_TEST_PYTHON) + " -c \"import hashlib;print(hashlib.pbkdf2_hmac('" + hash +
                "', bytes.fromhex('" + passwordHex + "'), bytes.fromhex('" + salt + "'), " +
                std::to_string(iterations) + ", 32).hex())\"",
            &aes))
      return Bytes();
    aes.erase(aes.find_last_not_of("\n") + 1);
    if (!Sh("openssl enc -d -aes-256-cbc -K " + aes + " -iv " + iv + " -in " + T("keybytes") + " -out " + T("plain")))
      return Bytes();
    return ReadBytes(T("plain"));
  }
  void WriteWrapKey(const Bytes& k) { ASSERT_TRUE(WriteBytes(T("root/etc/wrap.key"), k)); }
  static Bytes WrapKey(uint8_t seed) {
    Bytes k(32);
    for (int i = 0; i < 32; i++) k[i] = (uint8_t)(seed ^ (i * 11));
    return k;
  }

  TempDir tmp_;
  char cwd_[1024];
  static TempDir* keys_;
  static bool ok_;
};
TempDir* ComPrivateKeyTest::keys_ = nullptr;
bool ComPrivateKeyTest::ok_ = false;

}  // namespace

TEST_F(ComPrivateKeyTest, PlainRecordLayoutAndRoundTrip) {
  Bytes der = ReadBytes(K("k2048.priv.der"));
  ComPrivateKey r, back;
  MakePlain(&r, "k2048", kId, COMKEY_TYPE_DEVICE, "dev@example.org");
  r.lockType = COMPRIVATEKEY_LOCK_PLAIN;
  Bytes rec = Serialize(&r);
  ASSERT_EQ(5 + 23 + 15 + der.size(), rec.size());
  json_t* j = PyRead(rec);
  EXPECT_EQ(3, JsonInt(j, "version"));
  EXPECT_EQ(1, JsonInt(j, "crc_ok"));
  EXPECT_EQ(1, JsonInt(j, "whole"));
  EXPECT_EQ(0, JsonInt(j, "trailing"));
  EXPECT_EQ("a3227d12ea9c7d54e05c83bcc24dd7e5", JsonText(j, "uuid"));
  EXPECT_EQ("dev@example.org", JsonText(j, "mail"));
  EXPECT_EQ(1, JsonInt(j, "key_type"));
  EXPECT_EQ(0, JsonInt(j, "lock_type"));
  EXPECT_EQ(2048, JsonInt(j, "key_bits"));
  json_decref(j);
  EXPECT_EQ(der, ReadBytes(T("keybytes")));

  ASSERT_EQ(0, ComPrivateKey_Initialize(&back, NULL, 0));
  size_t n = rec.size();
  ASSERT_EQ((int)rec.size(), ComPrivateKey_FromBytes(&back, rec.data(), &n));
  EXPECT_EQ(1, ComPrivateKey_IsUnlocked(&back));  // a plain record imports at once
  EXPECT_STREQ(kId, back.uuid.text);
  EXPECT_STREQ("dev@example.org", back.mail);
  EXPECT_EQ(1, back.keyType);
  EXPECT_EQ(rec, Serialize(&back));

  // An unset lock type (255) is stored as such and is plain too.
  r.lockType = COMPRIVATEKEY_LOCK_UNSET;
  Bytes unset = Serialize(&r);
  j = PyRead(unset);
  EXPECT_EQ(255, JsonInt(j, "lock_type"));
  json_decref(j);
  n = unset.size();
  ASSERT_GT(ComPrivateKey_FromBytes(&back, unset.data(), &n), 0);
  EXPECT_EQ(1, ComPrivateKey_IsUnlocked(&back));
  ComPrivateKey_Dispose(&r);
  ComPrivateKey_Dispose(&back);
}

// Lock type 1: what lands on disk is AES-256-CBC of the DER under
// PBKDF2-HMAC-MD5(wrap key, salt, 1024), as hashlib and openssl compute it.
TEST_F(ComPrivateKeyTest, WrapKeyLockIsReadableByIndependentTools) {
  Bytes der = ReadBytes(K("k2048.priv.der"));
  Bytes wrap = WrapKey(0x42);
  WriteWrapKey(wrap);
  ComPrivateKey r;
  MakePlain(&r, "k2048", kId, COMKEY_TYPE_DEVICE, "");
  ASSERT_EQ(0, ComPrivateKey_Lock(&r));
  EXPECT_EQ(COMPRIVATEKEY_LOCK_WRAPKEY, r.lockType);
  EXPECT_EQ(0, ComPrivateKey_IsUnlocked(&r));  // the unlocked key object is gone
  EXPECT_FALSE(Contains(Bytes(r.keyBytes, r.keyBytes + sizeof r.keyBytes), Bytes(der.begin() + 10, der.begin() + 60)));
  ASSERT_EQ(0, ComPrivateKey_Save(&r));

  Bytes file = ReadBytes(KeyPath(kId));
  EXPECT_EQ(Serialize(&r), file);
  EXPECT_EQ(5 + 23 + 1200 + 80u, file.size());
  // Neither the DER nor its modulus are anywhere in the file.
  EXPECT_FALSE(Contains(file, Bytes(der.begin() + 10, der.begin() + 60)));
  struct stat st;
  ASSERT_EQ(0, stat(KeyPath(kId).c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  json_t* j = PyRead(file);
  EXPECT_EQ(1, JsonInt(j, "lock_type"));
  EXPECT_EQ(1200, JsonInt(j, "key_length"));
  EXPECT_EQ(0, JsonInt(j, "trailing"));
  json_decref(j);
  EXPECT_EQ(der, IndependentUnlock(file, "md5", ToHex(wrap)));

  // Two locks of the same key draw fresh salts and IVs.
  ComPrivateKey again;
  MakePlain(&again, "k2048", kId, COMKEY_TYPE_DEVICE, "");
  ASSERT_EQ(0, ComPrivateKey_Lock(&again));
  EXPECT_NE(0, memcmp(again.salt, r.salt, 64));
  EXPECT_NE(0, memcmp(again.iv, r.iv, 16));
  ComPrivateKey_Dispose(&again);
  ComPrivateKey_Dispose(&r);
}

TEST_F(ComPrivateKeyTest, SoftAndHardUnlockOfAStoredRecord) {
  Bytes der = ReadBytes(K("k2048.priv.der"));
  WriteWrapKey(WrapKey(1));
  {
    ComPrivateKey r;
    MakePlain(&r, "k2048", kId, COMKEY_TYPE_DEVICE, "");
    ASSERT_EQ(0, ComPrivateKey_Lock(&r));
    ASSERT_EQ(0, ComPrivateKey_Save(&r));
    ComPrivateKey_Dispose(&r);
  }
  Bytes stored = ReadBytes(KeyPath(kId));

  ComPrivateKey r;
  ASSERT_EQ(1, ComPrivateKey_Initialize(&r, kId, COMKEY_TYPE_DEVICE));
  EXPECT_EQ(0, ComPrivateKey_IsUnlocked(&r));
  ComKey* key = ComPrivateKey_SoftUnlock(&r);
  ASSERT_NE(nullptr, key);
  EXPECT_EQ(key, ComPrivateKey_SoftUnlock(&r));  // already unlocked
  EXPECT_EQ(stored, Serialize(&r));              // the stored form stays locked

  // The unlocked key signs; openssl checks it against the same key's public half.
  Bytes data = ToBytes("device signature");
  Bytes sig(256);
  size_t n = sig.size();
  ASSERT_EQ(0, ComKey_CreateSignature(key, data.data(), data.size(), sig.data(), &n));
  WriteBytes(T("data"), data);
  WriteBytes(T("sig"), sig);
  ASSERT_TRUE(Sh("openssl dgst -sha256 -binary -out " + T("digest") + " " + T("data")));
  EXPECT_TRUE(Sh("openssl pkeyutl -verify -pubin -keyform DER -inkey " + K("k2048.spki.der") + " -in " +
                 T("digest") + " -sigfile " + T("sig")));

  ComPrivateKey_SoftLock(&r);
  EXPECT_EQ(0, ComPrivateKey_IsUnlocked(&r));
  EXPECT_EQ(stored, Serialize(&r));

  // A hard unlock turns the stored form into the plain DER.
  ASSERT_NE(nullptr, ComPrivateKey_Unlock(&r));
  EXPECT_EQ(COMPRIVATEKEY_LOCK_PLAIN, r.lockType);
  EXPECT_EQ(der, Bytes(r.keyBytes, r.keyBytes + r.keyBytesLength));
  EXPECT_EQ(5 + 23 + der.size(), Serialize(&r).size());
  EXPECT_EQ(stored, ReadBytes(KeyPath(kId)));  // nothing is written until saved
  ComPrivateKey_Dispose(&r);

  // Another wrap key: refused, the stored form unchanged.
  WriteWrapKey(WrapKey(2));
  ASSERT_EQ(1, ComPrivateKey_Initialize(&r, kId, COMKEY_TYPE_DEVICE));
  EXPECT_EQ(nullptr, ComPrivateKey_SoftUnlock(&r));
  EXPECT_EQ(nullptr, ComPrivateKey_Unlock(&r));
  EXPECT_EQ(COMPRIVATEKEY_LOCK_WRAPKEY, r.lockType);
  EXPECT_EQ(stored, Serialize(&r));
  ComPrivateKey_Dispose(&r);

  // No wrap key and no passphrase file.
  ASSERT_EQ(0, unlink(T("root/etc/wrap.key").c_str()));
  ASSERT_EQ(1, ComPrivateKey_Initialize(&r, kId, COMKEY_TYPE_DEVICE));
  EXPECT_EQ(nullptr, ComPrivateKey_SoftUnlock(&r));
  // The device-specific wrap key file below the storage root serves as well.
  WriteBytes(Store(std::string(kId) + ".key"), WrapKey(1));
  EXPECT_NE(nullptr, ComPrivateKey_SoftUnlock(&r));
  ComPrivateKey_Dispose(&r);
}

TEST_F(ComPrivateKeyTest, LockRefusals) {
  ComPrivateKey r;
  MakePlain(&r, "k1024", kId, COMKEY_TYPE_DEVICE, "");
  EXPECT_EQ(-3, ComPrivateKey_Lock(&r));  // no wrap key anywhere
  EXPECT_EQ(COMPRIVATEKEY_LOCK_UNSET, r.lockType);
  EXPECT_EQ(1, ComPrivateKey_IsUnlocked(&r));
  EXPECT_EQ(-3, ComPrivateKey_LockWithPassphrase(&r, ""));
  EXPECT_EQ(-3, ComPrivateKey_LockWithPassphrase(&r, NULL));
  EXPECT_EQ(-3, ComPrivateKey_LockWithPassphraseType(&r, "", 2, 0));
  EXPECT_EQ(-6, ComPrivateKey_LockWithPassphraseType(&r, "pw", 2, 9999));
  EXPECT_EQ(-6, ComPrivateKey_LockWithPassphraseType(&r, "pw", 3, 0));
  EXPECT_EQ(-6, ComPrivateKey_LockWithPassphraseType(&r, "pw", 0, 0));
  EXPECT_EQ(COMPRIVATEKEY_LOCK_UNSET, r.lockType);

  // Already locked: refused and unchanged, with any lock form.
  ASSERT_EQ(0, ComPrivateKey_LockWithPassphrase(&r, "pw"));
  Bytes locked = Serialize(&r);
  ASSERT_NE(nullptr, ComPrivateKey_UnlockWithPassphrase(&r, "pw", 1));  // soft: still locked
  WriteWrapKey(WrapKey(3));
  EXPECT_EQ(-1, ComPrivateKey_Lock(&r));
  EXPECT_EQ(-1, ComPrivateKey_LockWithPassphrase(&r, "other"));
  EXPECT_EQ(-1, ComPrivateKey_LockWithPassphraseType(&r, "other", 2, 0));
  EXPECT_EQ(locked, Serialize(&r));

  // No unlocked key.
  ComPrivateKey_SoftLock(&r);
  ComPrivateKey plain;
  MakePlain(&plain, "k1024", kId, COMKEY_TYPE_DEVICE, "");
  ComPrivateKey_SoftLock(&plain);
  EXPECT_EQ(-2, ComPrivateKey_Lock(&plain));
  EXPECT_EQ(-2, ComPrivateKey_LockWithPassphrase(&plain, "pw"));
  ComPrivateKey_Dispose(&plain);
  ComPrivateKey_Dispose(&r);
}

// Lock type 2: PBKDF2-HMAC-SHA256 with the record's iteration count.
TEST_F(ComPrivateKeyTest, PassphraseLockType2) {
  Bytes der = ReadBytes(K("k1024.priv.der"));
  ComPrivateKey r;
  MakePlain(&r, "k1024", kId, COMKEY_TYPE_OWNER, "o@example.org");
  ASSERT_EQ(0, ComPrivateKey_LockWithPassphraseType(&r, "s3cret pass", 2, 10000));
  EXPECT_EQ(COMPRIVATEKEY_LOCK_PASSPHRASE, r.lockType);
  Bytes rec = Serialize(&r);
  json_t* j = PyRead(rec);
  EXPECT_EQ(2, JsonInt(j, "lock_type"));
  EXPECT_EQ(10000, JsonInt(j, "iterations"));
  EXPECT_EQ(0, JsonInt(j, "trailing"));
  json_decref(j);
  EXPECT_FALSE(Contains(rec, Bytes(der.begin() + 10, der.begin() + 60)));
  EXPECT_EQ(der, IndependentUnlock(rec, "sha256", ToHex(ToBytes("s3cret pass"))));

  ComPrivateKey back;
  ASSERT_EQ(0, ComPrivateKey_Initialize(&back, NULL, 0));
  size_t n = rec.size();
  ASSERT_EQ((int)rec.size(), ComPrivateKey_FromBytes(&back, rec.data(), &n));
  EXPECT_EQ(nullptr, ComPrivateKey_UnlockWithPassphrase(&back, "s3cret pasS", 1));
  EXPECT_EQ(nullptr, ComPrivateKey_UnlockWithPassphrase(&back, NULL, 1));
  // Without a passphrase the file "<uuid>.pwd" is read, line feed and all.
  EXPECT_EQ(nullptr, ComPrivateKey_SoftUnlock(&back));
  WriteFile(Store(std::string(kId) + ".pwd"), "s3cret pass\n");
  EXPECT_EQ(nullptr, ComPrivateKey_SoftUnlock(&back));
  WriteFile(Store(std::string(kId) + ".pwd"), "s3cret pass");
  ASSERT_NE(nullptr, ComPrivateKey_SoftUnlock(&back));
  EXPECT_EQ(rec, Serialize(&back));
  ComPrivateKey_SoftLock(&back);
  ASSERT_NE(nullptr, ComPrivateKey_UnlockWithPassphrase(&back, "s3cret pass", 0));
  EXPECT_EQ(COMPRIVATEKEY_LOCK_PLAIN, back.lockType);
  EXPECT_EQ(der, Bytes(back.keyBytes, back.keyBytes + back.keyBytesLength));
  ComPrivateKey_Dispose(&back);

  // Iterations 0 means the default, and openssl still agrees.
  ComPrivateKey d;
  MakePlain(&d, "k1024", kId, COMKEY_TYPE_OWNER, "");
  ASSERT_EQ(0, ComPrivateKey_LockWithPassphraseType(&d, "pw", 2, 0));
  EXPECT_EQ(200000u, d.iterations);
  EXPECT_EQ(der, IndependentUnlock(Serialize(&d), "sha256", ToHex(ToBytes("pw"))));

  // A stored record below 10000 iterations is refused when read.
  d.iterations = 9999;
  Bytes weak = Serialize(&d);
  ComPrivateKey w;
  ASSERT_EQ(0, ComPrivateKey_Initialize(&w, NULL, 0));
  n = weak.size();
  EXPECT_EQ(-9, ComPrivateKey_FromBytes(&w, weak.data(), &n));
  // Lock parameters cut short (with a correct checksum).
  Bytes body = Body(Serialize(&r));
  body.resize(body.size() - 4);
  Bytes cut = Frame(3, body);
  n = cut.size();
  EXPECT_EQ(-8, ComPrivateKey_FromBytes(&w, cut.data(), &n));
  EXPECT_EQ(0, ComPrivateKey_IsValid(&w));
  ComPrivateKey_Dispose(&w);
  ComPrivateKey_Dispose(&d);
  ComPrivateKey_Dispose(&r);
}

// Lock type 1 with a passphrase, and the passphrase file as the fallback of a
// missing wrap key.
TEST_F(ComPrivateKeyTest, PassphraseLockType1AndWrapKeyFallback) {
  Bytes der = ReadBytes(K("k1024.priv.der"));
  ComPrivateKey r;
  MakePlain(&r, "k1024", kId, COMKEY_TYPE_DEVICE, "");
  ASSERT_EQ(0, ComPrivateKey_LockWithPassphraseType(&r, "fallback", 1, 0));
  EXPECT_EQ(COMPRIVATEKEY_LOCK_WRAPKEY, r.lockType);
  Bytes rec = Serialize(&r);
  EXPECT_EQ(der, IndependentUnlock(rec, "md5", ToHex(ToBytes("fallback"))));
  EXPECT_EQ(nullptr, ComPrivateKey_SoftUnlock(&r));  // no wrap key, no passphrase file
  WriteFile(Store(std::string(kId) + ".pwd"), "fallback");
  ASSERT_NE(nullptr, ComPrivateKey_SoftUnlock(&r));
  EXPECT_EQ(rec, Serialize(&r));
  EXPECT_NE(nullptr, ComPrivateKey_UnlockWithPassphrase(&r, "fallback", 0));
  EXPECT_EQ(COMPRIVATEKEY_LOCK_PLAIN, r.lockType);
  ComPrivateKey_Dispose(&r);
}

TEST_F(ComPrivateKeyTest, RefusesMalformedRecords) {
  ComPrivateKey r, p;
  MakePlain(&r, "k1024", kId, COMKEY_TYPE_DEVICE, "m@x.y");
  r.lockType = COMPRIVATEKEY_LOCK_PLAIN;
  Bytes good = Serialize(&r);
  Bytes body = Body(good);
  const size_t lockAt = 16 + 1 + 5 + 1;  // uuid, mail length, mail, key type
  struct Case {
    const char* name;
    Bytes record;
    int rc;
  };
  std::vector<Case> cases;
  cases.push_back({"short", Bytes(good.begin(), good.begin() + 4), -1});
  Bytes v = good;
  v[0] = 0;
  cases.push_back({"version 0", v, -2});
  v[0] = 4;
  cases.push_back({"version 4", v, -2});
  v[0] = 0x90;
  cases.push_back({"version 0x90", v, -2});
  cases.push_back({"length", Bytes(good.begin(), good.end() - 1), -3});
  Bytes b = body;
  b[lockAt + 1] = 0x10;  // 4096 bits
  cases.push_back({"key bits", Frame(3, b), -5});
  b = body;
  b[lockAt + 3] = 0x04;
  b[lockAt + 4] = 0xC9;  // 1225 key bytes
  cases.push_back({"key bytes 1225", Frame(3, b), -6});
  b = body;
  b[lockAt + 5] = 0x04;  // the DER's outer tag: an OCTET STRING, not a SEQUENCE
  cases.push_back({"plain DER broken", Frame(3, b), -7});
  b = body;
  b.resize(lockAt + 100);  // key bytes run past the body
  cases.push_back({"cut", Frame(3, b), -10});
  b = body;
  b[lockAt] = COMPRIVATEKEY_LOCK_WRAPKEY;  // lock parameters missing
  cases.push_back({"lock 1 without parameters", Frame(3, b), -10});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPrivateKey x;
    MakePlain(&x, "k1024", kOtherId, COMKEY_TYPE_DEVICE, "");  // usable before
    size_t n = c.record.size();
    EXPECT_EQ(c.rc, ComPrivateKey_FromBytes(&x, c.record.data(), &n));
    EXPECT_EQ(0, ComPrivateKey_IsValid(&x));
    EXPECT_EQ(0, ComPrivateKey_IsUnlocked(&x));
    ComPrivateKey_Dispose(&x);
  }
  // Every flipped byte after the header is caught by the checksum.
  ASSERT_EQ(0, ComPrivateKey_Initialize(&p, NULL, 0));
  for (size_t i = 3; i < good.size(); i++) {
    Bytes bad = good;
    bad[i] ^= 0x01;
    size_t n = bad.size();
    ASSERT_EQ(-4, ComPrivateKey_FromBytes(&p, bad.data(), &n)) << i;
  }
  ComPrivateKey_Dispose(&p);
  ComPrivateKey_Dispose(&r);
}

// Versions 1 and 2 carry no mail or no key type.
TEST_F(ComPrivateKeyTest, ReadsOlderVersions) {
  Bytes der = ReadBytes(K("k1024.priv.der"));
  Bytes id(16);
  uuid u;
  ASSERT_EQ(0, uuid_Parse(&u, kId));
  memcpy(id.data(), u.data, 16);
  auto tail = [&]() {
    Bytes t = {0, 0x04, 0x00, (uint8_t)(der.size() >> 8), (uint8_t)der.size()};  // lock 0, 1024 bits
    t.insert(t.end(), der.begin(), der.end());
    return t;
  };
  Bytes v1 = id;
  Bytes t = tail();
  v1.insert(v1.end(), t.begin(), t.end());
  Bytes v2 = id;
  v2.push_back(3);
  v2.insert(v2.end(), {'a', '@', 'b'});
  v2.insert(v2.end(), t.begin(), t.end());
  Bytes v2long = id;  // a mail above 64 characters is skipped
  v2long.push_back(70);
  v2long.insert(v2long.end(), 70, 'x');
  v2long.insert(v2long.end(), t.begin(), t.end());
  struct Case {
    uint8_t version;
    Bytes body;
    const char* mail;
  } cases[] = {{1, v1, ""}, {2, v2, "a@b"}, {2, v2long, ""}};
  for (const Case& c : cases) {
    ComPrivateKey r;
    ASSERT_EQ(0, ComPrivateKey_Initialize(&r, NULL, 0));
    Bytes rec = Frame(c.version, c.body);
    size_t n = rec.size();
    ASSERT_EQ((int)rec.size(), ComPrivateKey_FromBytes(&r, rec.data(), &n)) << int(c.version);
    EXPECT_STREQ(c.mail, r.mail);
    EXPECT_EQ(0, r.keyType);
    EXPECT_EQ(1, ComPrivateKey_IsUnlocked(&r));
    EXPECT_STREQ(kId, r.uuid.text);
    // Written back as version 3.
    EXPECT_EQ(3, Serialize(&r)[0]);
    ComPrivateKey_Dispose(&r);
  }
}

TEST_F(ComPrivateKeyTest, GeneratesAndExportsThePublicRecord) {
  ComPrivateKey r;
  ASSERT_EQ(0, ComPrivateKey_Initialize(&r, NULL, 0));
  EXPECT_EQ(-1, ComPrivateKey_Generate(&r, 3, NULL, 1));
  EXPECT_EQ(-1, ComPrivateKey_Generate(&r, 1, "nope", 1));
  EXPECT_EQ(-5, ComPrivateKey_Generate(&r, 1, NULL, 0));
  EXPECT_EQ(-3, ComPrivateKey_Generate(&r, 0, NULL, 1));
  EXPECT_EQ(0, ComPrivateKey_IsValid(&r));

  // No uuid: a random one; an unset lock type stays unset.
  ASSERT_EQ(0, ComPrivateKey_Generate(&r, 1, NULL, COMKEY_TYPE_DEVICE));
  EXPECT_EQ(0, uuid_IsEmpty(&r.uuid));
  EXPECT_EQ(COMPRIVATEKEY_LOCK_UNSET, r.lockType);
  EXPECT_EQ(1, r.keySize);
  EXPECT_EQ(1, ComPrivateKey_IsUnlocked(&r));
  WriteBytes(T("gen.der"), Bytes(r.keyBytes, r.keyBytes + r.keyBytesLength));
  std::string text;
  ASSERT_TRUE(Sh("openssl rsa -inform DER -in " + T("gen.der") + " -check -noout -text", &text));
  EXPECT_NE(std::string::npos, text.find("RSA key ok"));
  EXPECT_NE(std::string::npos, text.find("publicExponent: 65537"));

  ComPublicKey pub;
  ASSERT_EQ(0, ComPublicKey_Initialize(&pub, NULL, 0));
  ASSERT_EQ(0, ComPrivateKey_ExportPublicKey(&r, &pub));
  EXPECT_EQ(0, uuid_Compare(&r.uuid, &pub.uuid));
  EXPECT_EQ(3, pub.version);
  EXPECT_EQ(COMKEY_TYPE_DEVICE, pub.keyType);
  EXPECT_EQ(1, pub.keySize);
  ASSERT_TRUE(Sh("openssl rsa -inform DER -in " + T("gen.der") + " -RSAPublicKey_out -outform DER -out " +
                 T("gen.pub")));
  Bytes pubDer = ReadBytes(T("gen.pub"));
  EXPECT_EQ(pubDer.size(), pub.derLength);
  Bytes pubRec(1024);
  size_t n = pubRec.size();
  ASSERT_GT(ComPublicKey_ToBytes(&pub, pubRec.data(), &n), 0);
  pubRec.resize(n);
  EXPECT_TRUE(Contains(pubRec, pubDer));
  ComPublicKey_Dispose(&pub);

  // A locked record that is generated anew becomes plain.
  ASSERT_EQ(0, ComPrivateKey_LockWithPassphrase(&r, "pw"));
  ASSERT_EQ(0, ComPrivateKey_Generate(&r, 1, kOtherId, COMKEY_TYPE_SHARE));
  EXPECT_EQ(COMPRIVATEKEY_LOCK_PLAIN, r.lockType);
  EXPECT_STREQ(kOtherId, r.uuid.text);
  EXPECT_EQ(COMKEY_TYPE_SHARE, r.keyType);
  ComPrivateKey_Dispose(&r);

  // A locked record whose key cannot be unlocked exports nothing.
  ComPrivateKey locked;
  MakePlain(&locked, "k1024", kId, 1, "");
  ASSERT_EQ(0, ComPrivateKey_LockWithPassphrase(&locked, "pw"));
  ComPublicKey none;
  ASSERT_EQ(0, ComPublicKey_Initialize(&none, NULL, 0));
  EXPECT_EQ(-1, ComPrivateKey_ExportPublicKey(&locked, &none));
  ComPrivateKey_Dispose(&locked);
  ComPublicKey_Dispose(&none);
}

TEST_F(ComPrivateKeyTest, FilesAndHashes) {
  WriteWrapKey(WrapKey(7));
  ComPrivateKey r, loaded;
  MakePlain(&r, "k1024", kId, COMKEY_TYPE_DEVICE, "");
  ASSERT_EQ(0, ComPrivateKey_Lock(&r));
  EXPECT_EQ(KeyPath(kId), ComPrivateKey_GetPath(kId));
  ASSERT_EQ(0, ComPrivateKey_Save(&r));
  EXPECT_FALSE(FileExists(KeyPath(kId) + ".tmp"));

  std::string md5sum;
  ASSERT_TRUE(Sh("md5sum " + KeyPath(kId), &md5sum));
  uint8_t digest[16];
  ASSERT_EQ(0, ComPrivateKey_GetHash(&r, digest));
  EXPECT_EQ(md5sum.substr(0, 32), ToHex(digest, 16));
  ASSERT_EQ(0, ComPrivateKey_GetHashFromFile(kId, digest));
  EXPECT_EQ(md5sum.substr(0, 32), ToHex(digest, 16));
  EXPECT_EQ(0, ComPrivateKey_ValidateHashFromFile(kId, digest));
  digest[3] ^= 1;
  EXPECT_EQ(-1, ComPrivateKey_ValidateHashFromFile(kId, digest));

  EXPECT_EQ(1, ComPrivateKey_Initialize(&loaded, kId, 0));
  EXPECT_EQ(COMKEY_TYPE_DEVICE, loaded.keyType);
  ComPrivateKey_Dispose(&loaded);
  EXPECT_EQ(-4, ComPrivateKey_Initialize(&loaded, kId, COMKEY_TYPE_OWNER));
  ComPrivateKey_Dispose(&loaded);
  EXPECT_EQ(-2, ComPrivateKey_Initialize(&loaded, "bad", 0));
  ComPrivateKey_Dispose(&loaded);
  EXPECT_EQ(0, ComPrivateKey_Initialize(&loaded, kOtherId, 0));  // no file
  EXPECT_EQ(0, ComPrivateKey_IsValid(&loaded));
  EXPECT_EQ(-1, ComPrivateKey_Load(&loaded));

  // Empty and corrupt files are reported and left in place.
  WriteFile(KeyPath(kOtherId), "");
  EXPECT_EQ(-2, ComPrivateKey_Load(&loaded));
  Bytes bad = Serialize(&r);
  bad[40] ^= 1;
  WriteBytes(KeyPath(kOtherId), bad);
  EXPECT_EQ(-5, ComPrivateKey_Load(&loaded));
  EXPECT_TRUE(FileExists(KeyPath(kOtherId)));

  // A leftover scratch copy of a missing file is promoted first.
  ASSERT_EQ(0, rename(KeyPath(kId).c_str(), (KeyPath(kId) + ".tmp").c_str()));
  ComPrivateKey_Dispose(&loaded);
  EXPECT_EQ(1, ComPrivateKey_Initialize(&loaded, kId, 1));
  EXPECT_TRUE(FileExists(KeyPath(kId)));
  EXPECT_NE(nullptr, ComPrivateKey_SoftUnlock(&loaded));

  EXPECT_EQ(-4, ComPrivateKey_SaveToFile(&r, T(std::string(256, 'q')).c_str()));
  // A path too long to load is refused whole, not read as the other key file
  // its first 1023 characters name.
  std::string cut = T("deep");
  while (cut.size() < 1023 - 220) cut += "/" + std::string(200, 'd');
  ASSERT_TRUE(Sh("mkdir -p " + cut));
  cut += "/" + std::string(1023 - cut.size() - 1, 'f');
  ASSERT_EQ(1023u, cut.size());
  WriteBytes(cut, Serialize(&r));
  ComPrivateKey_Dispose(&loaded);
  ASSERT_EQ(0, ComPrivateKey_Initialize(&loaded, NULL, 0));
  EXPECT_EQ(-1, ComPrivateKey_LoadFromFile(&loaded, (cut + ".private").c_str()));
  EXPECT_EQ(0, ComPrivateKey_IsValid(&loaded));
  EXPECT_EQ(-3, ComPrivateKey_SaveToFile(&r, T("no/such/folder/k.private").c_str()));
  ComPrivateKey empty;
  ASSERT_EQ(0, ComPrivateKey_Initialize(&empty, NULL, 1));
  EXPECT_EQ(-2, ComPrivateKey_Save(&empty));
  uint8_t out[8];
  size_t n = sizeof out;
  EXPECT_EQ(-1, ComPrivateKey_ToBytes(&empty, out, &n));
  EXPECT_EQ(-3, ComPrivateKey_ToBytes(&r, out, &n));
  ComPrivateKey_Dispose(&r);
  ComPrivateKey_Dispose(&loaded);
}

TEST_F(ComPrivateKeyTest, BufferForms) {
  ComPrivateKey r, back;
  MakePlain(&r, "k1024", kId, COMKEY_TYPE_DEVICE, "");
  Bytes rec = Serialize(&r);
  uint8_t fixed[100];
  Buffer small;
  ASSERT_EQ(0, Buffer_Set(&small, fixed, sizeof fixed));
  EXPECT_EQ(-2, ComPrivateKey_ToBuffer(&r, &small, NULL));
  Buffer b;
  ASSERT_EQ(0, Buffer_Allocate(&b, 8, 1));
  ASSERT_EQ(0, Buffer_AddUInt8(&b, 0x77));
  uint32_t n = 0;
  ASSERT_EQ(0, ComPrivateKey_ToBuffer(&r, &b, &n));
  EXPECT_EQ(rec.size(), n);
  EXPECT_EQ(0, memcmp(b.data + 1, rec.data(), rec.size()));
  uint8_t first;
  ASSERT_EQ(0, Buffer_ReadUInt8(&b, &first));
  ASSERT_EQ(0, ComPrivateKey_Initialize(&back, NULL, 0));
  ASSERT_EQ(0, ComPrivateKey_FromBuffer(&back, &b));
  EXPECT_EQ(0u, b.unread);
  EXPECT_EQ(rec, Serialize(&back));
  EXPECT_EQ(-1, ComPrivateKey_FromBuffer(&back, &b));
  Buffer_Free(&b);
  ComPrivateKey_Dispose(&r);
  ComPrivateKey_Dispose(&back);

  ComPrivateKey* heap = nullptr;
  EXPECT_EQ(0, ComPrivateKey_InitializePtr(NULL, 1, &heap));
  ASSERT_NE(nullptr, heap);
  EXPECT_EQ(1, heap->heapOwned);
  ComPrivateKey_DisposePtr(&heap);
  EXPECT_EQ(nullptr, heap);
  EXPECT_EQ(-2, ComPrivateKey_InitializePtr("bad", 1, &heap));
}

TEST_F(ComPrivateKeyTest, DisposeWipesKeyMaterial) {
  ComPrivateKey r;
  MakePlain(&r, "k1024", kId, COMKEY_TYPE_DEVICE, "");
  ComPrivateKey_Dispose(&r);
  for (uint8_t x : r.keyBytes) ASSERT_EQ(0, x);
  EXPECT_EQ(nullptr, r.key);
  EXPECT_EQ(0, r.keyBytesLength);
}

TEST(ComPrivateKeyPassphrase, DrawsFromTheCharacterSet) {
  std::string set;
  ASSERT_TRUE(Sh(std::string(TUVO_TEST_PYTHON) +
                     " -c \"print(''.join(chr(c) for c in range(33, 127) if chr(c) not in '\\\"%\\\\\\\\\\`~'), end='')\"",
                 &set));
  ASSERT_EQ(89u, set.size()) << set;
  EXPECT_EQ(set, std::string(ComPrivateKey_CharacterSet));
  char buf[2001];
  memset(buf, 0x01, sizeof buf);
  ComPrivateKey_GeneratePassphrase(buf, 2000);
  EXPECT_EQ(0x01, buf[2000]);  // exactly the length asked, no terminator
  std::string text(buf, 2000);
  EXPECT_EQ(std::string::npos, text.find_first_not_of(set));
  // 2000 draws over 89 characters reach nearly all of them.
  std::string seen = text;
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_GT(seen.size(), 80u);
}

// The private-key file is written owner-only through a fresh scratch copy: a
// link planted at "<id>.private.tmp" is not written through.
TEST_F(ComPrivateKeyTest, SaveNeverWritesThroughAPlantedScratchLink) {
  WriteWrapKey(WrapKey(0x42));
  ComPrivateKey r;
  MakePlain(&r, "k2048", kId, COMKEY_TYPE_DEVICE, "");
  ASSERT_EQ(0, ComPrivateKey_Lock(&r));
  std::string target = T("stolen");
  ASSERT_EQ(0, symlink(target.c_str(), (KeyPath(kId) + ".tmp").c_str()));
  mode_t old = umask(0);
  ASSERT_EQ(0, ComPrivateKey_Save(&r));
  umask(old);
  EXPECT_FALSE(FileExists(target));
  struct stat st;
  ASSERT_EQ(0, lstat(KeyPath(kId).c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(Serialize(&r), ReadBytes(KeyPath(kId)));
  ComPrivateKey_Dispose(&r);
}
