#include "Communication/ComPublicKey.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

#include <cstring>

#include "CryptoTestSupport.h"
#include "Platform/Platform.h"
#include "TestSupport.h"
#include "TuvoBuildConfig.h"
#include "WAllocator/WAllocator.h"
#include "hex/hex.h"

using namespace tuvotest;

namespace {

const char* kOwnerId = "a3227d12-ea9c-7d54-e05c-83bcc24dd7e5";
const char* kMasterId = "0f0e0d0c-0b0a-4908-8706-050403020100";
const char* kOtherId = "11111111-2222-4333-8444-555555555555";
const uint64_t kExpiry = 1893456000000ull;  // 2030-01-01

// Initialisation takes fresh storage; a used record is disposed first.
int Reinit(ComPublicKey* r, const char* id, uint8_t type) {
  ComPublicKey_Dispose(r);
  return ComPublicKey_Initialize(r, id, type);
}

// Keys made by openssl once for the suite: a master, an owner and a 1024-bit key.
class ComPublicKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir();
    ok_ = MakeOpensslKey(keys_->path(), "master", 2048) && MakeOpensslKey(keys_->path(), "owner", 2048) &&
          MakeOpensslKey(keys_->path(), "small", 1024);
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(ok_);
    ASSERT_EQ(0, Platform_SetRoot(root_.path().c_str()));
    ASSERT_TRUE(Sh("mkdir -p " + root_.file("etc/tuvo/certs")));
    ComPublicKey_SetMasterRecord(NULL, 0);
  }
  void TearDown() override {
    ComPublicKey_SetMasterRecord(NULL, 0);
    Platform_SetRoot("");
  }

  static std::string K(const std::string& name) { return keys_->file(name); }
  std::string T(const std::string& name) const { return root_.file(name); }
  std::string CertPath(const char* id) const { return root_.file(std::string("etc/tuvo/certs/") + id + ".public"); }

  static void LoadKey(ComKey** key, const std::string& file) {
    Bytes der = ReadBytes(K(file));
    ASSERT_EQ(0, ComKey_InitializePtr(key));
    ASSERT_EQ(0, ComKey_FromBytes(*key, der.data(), der.size()));
  }

  // A record around an openssl public key, as an exporter would fill it.
  static void MakeRecord(ComPublicKey* r, const std::string& keyName, const char* id, uint8_t version,
                         uint8_t type, const char* mail) {
    ASSERT_EQ(0, ComPublicKey_Initialize(r, NULL, type));
    LoadKey(&r->key, keyName + ".pub.der");
    ASSERT_EQ(0, uuid_Parse(&r->uuid, id));
    r->keySize = (uint8_t)ComKey_GetSizeIndex(r->key);
    ASSERT_EQ(0, ComPublicKey_SetVersion(r, version));
    ASSERT_EQ(0, ComPublicKey_SetMail(r, mail));
  }

  static Bytes Serialize(ComPublicKey* r) {
    Bytes out(4096);
    size_t n = out.size();
    int rc = ComPublicKey_ToBytes(r, out.data(), &n);
    EXPECT_EQ((int)n, rc);
    out.resize(rc > 0 ? n : 0);
    return out;
  }

  // The independent reader's view of a record; its der, signed data and
  // signature land in files beside it.
  json_t* PyRead(const Bytes& record) {
    WriteBytes(T("rec"), record);
    std::string out;
    json_t* j = KeyRecordTool("read-public " + T("rec") + " " + root_.path(), &out);
    EXPECT_NE(nullptr, j) << out;
    return j;
  }
  Bytes PyBuild(const std::string& recipe) {
    WriteFile(T("recipe"), recipe);
    EXPECT_TRUE(KeyRecordToolRuns("build-public \"$(cat " + T("recipe") + ")\" " + T("built")));
    return ReadBytes(T("built"));
  }
  // The owner's certificate, signed by the master key.
  void MakeCertificate(ComPublicKey* r, uint64_t expires) {
    MakeRecord(r, "owner", kOwnerId, 3, COMKEY_TYPE_OWNER, "owner@example.org");
    ComKey* master = nullptr;
    LoadKey(&master, "master.priv.der");
    uuid signer;
    ASSERT_EQ(0, uuid_Parse(&signer, kMasterId));
    ASSERT_EQ(0, ComPublicKey_Sign(r, expires, &signer, master));
    ComKey_DisposePtr(&master);
  }
  // The self-signed master record of the test master key.
  Bytes MakeMasterRecord() {
    ComPublicKey m;
    MakeRecord(&m, "master", kMasterId, 3, COMKEY_TYPE_MASTER, "root@tuvo.se");
    ComKey* priv = nullptr;
    LoadKey(&priv, "master.priv.der");
    EXPECT_EQ(0, ComPublicKey_Sign(&m, 0, &m.uuid, priv));
    ComKey_DisposePtr(&priv);
    Bytes out = Serialize(&m);
    ComPublicKey_Dispose(&m);
    return out;
  }
  std::string PubSpec(const std::string& extra) const {
    return std::string("{\"uuid\":\"a3227d12ea9c7d54e05c83bcc24dd7e5\",\"der\":\"") + K("owner.pub.der") + "\"" +
           extra + "}";
  }

  TempDir root_;
  static TempDir* keys_;
  static bool ok_;
};
TempDir* ComPublicKeyTest::keys_ = nullptr;
bool ComPublicKeyTest::ok_ = false;

}  // namespace

// The layout as an independent reader sees it, for the record sizes of the format.
TEST_F(ComPublicKeyTest, WritesTheRecordLayout) {
  struct Case {
    uint8_t version;
    const char* mail;
    size_t size;
  } cases[] = {{3, "", 307}, {3, "owner@example.org", 324}, {2, "", 306}, {2, "a@b.se", 312}};
  Bytes der = ReadBytes(K("owner.pub.der"));
  ASSERT_EQ(270u, der.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + c.mail);
    ComPublicKey r;
    MakeRecord(&r, "owner", kOwnerId, c.version, COMKEY_TYPE_OWNER, c.mail);
    r.expires = kExpiry;
    Bytes rec = Serialize(&r);
    ASSERT_EQ(c.size, rec.size());
    EXPECT_EQ((int)c.size - 5, ComPublicKey_GetBytesSize(&r));
    EXPECT_EQ(270, r.derLength);
    json_t* j = PyRead(rec);
    EXPECT_EQ(c.version, JsonInt(j, "version"));
    EXPECT_EQ(1, JsonInt(j, "crc_ok"));
    EXPECT_EQ(1, JsonInt(j, "whole"));
    EXPECT_EQ(0, JsonInt(j, "trailing"));
    EXPECT_EQ("a3227d12ea9c7d54e05c83bcc24dd7e5", JsonText(j, "uuid"));
    EXPECT_EQ(c.mail, JsonText(j, "mail"));
    EXPECT_EQ(c.version == 3 ? 2 : 0, JsonInt(j, "key_type"));
    EXPECT_EQ((long long)kExpiry, JsonInt(j, "expires"));
    EXPECT_EQ(2048, JsonInt(j, "key_bits"));
    EXPECT_EQ(0, JsonInt(j, "sign_bits"));
    EXPECT_EQ(der, ReadBytes(T("der")));  // openssl's own PKCS#1 public DER
    json_decref(j);
    ComPublicKey_Dispose(&r);
  }
}

// Records written by the independent writer parse, including the older versions.
TEST_F(ComPublicKeyTest, ReadsRecordsOfEveryVersion) {
  struct Case {
    const char* extra;
    uint8_t version, keyType;
    const char* mail;
  } cases[] = {
      {",\"version\":1", 2, 0, ""},
      {",\"version\":2,\"mail\":\"x@y.z\"", 2, 0, "x@y.z"},
      {",\"version\":3,\"mail\":\"x@y.z\",\"key_type\":4", 3, 4, "x@y.z"},
      // A version-2 mail above 64 characters is skipped, not refused.
      {",\"version\":2,\"mail\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"", 2, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    Bytes rec = PyBuild(PubSpec(std::string(c.extra) + ",\"expires\":1234"));
    ComPublicKey r;
    ASSERT_EQ(0, ComPublicKey_Initialize(&r, NULL, 0));
    const size_t size = rec.size();
    rec.resize(size + 7, 0x55);  // trailing bytes are not part of the record
    size_t n = rec.size();
    EXPECT_EQ((int)size, ComPublicKey_FromBytes(&r, rec.data(), &n));
    EXPECT_EQ(size, n);
    EXPECT_EQ(c.version, r.version);
    EXPECT_EQ(c.keyType, r.keyType);
    EXPECT_STREQ(c.mail, r.mail);
    EXPECT_STREQ(kOwnerId, r.uuid.text);
    EXPECT_EQ(1234u, r.expires);
    EXPECT_EQ(2, r.keySize);
    EXPECT_EQ(1, ComPublicKey_IsValid(&r));
    EXPECT_EQ(0, r.isSigned);
    ComPublicKey_Dispose(&r);
  }
}

TEST_F(ComPublicKeyTest, RefusesMalformedRecords) {
  std::string small = K("small.pub.der");
  struct Case {
    const char* name;
    std::string recipe;
    int rc;
  } cases[] = {
      {"version 0", PubSpec(",\"version\":0"), -2},
      {"version 4", PubSpec(",\"version\":4"), -2},
      {"version 128", PubSpec(",\"version\":128"), -2},
      {"key bits 4096", PubSpec(",\"key_bits\":4096"), -5},
      {"DER not a key", PubSpec(",\"der_len\":20"), -7},
      {"signature bits 512", PubSpec(",\"sign_bits\":512"), -8},
      {"signature cut short", PubSpec(",\"signer\":\"00\",\"sig\":\"" + std::string(256, 'a') + "\",\"cut\":1"), -10},
      {"DER past the body", PubSpec(",\"der_len\":400"), -10},
      {"v3 mail of 70", PubSpec(",\"mail\":\"" + std::string(70, 'm') + "\""), -11},
      {"mail length past the body", PubSpec(",\"mail_len\":64,\"cut\":0"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes rec = PyBuild(c.recipe);
    ComPublicKey r;
    MakeRecord(&r, "owner", kOwnerId, 3, 2, "");  // a usable record before
    size_t n = rec.size();
    int rc = ComPublicKey_FromBytes(&r, rec.data(), &n);
    if (c.rc == 0) {
      EXPECT_LT(rc, 0);
    } else {
      EXPECT_EQ(c.rc, rc);
    }
    EXPECT_EQ(0, ComPublicKey_IsValid(&r));  // a refused record is not usable
    ComPublicKey_Dispose(&r);
  }

  // Frame checks on a good record.
  Bytes good = PyBuild(PubSpec(""));
  ComPublicKey r;
  ASSERT_EQ(0, ComPublicKey_Initialize(&r, NULL, 0));
  size_t n = 4;
  EXPECT_EQ(-1, ComPublicKey_FromBytes(&r, good.data(), &n));
  n = good.size() - 1;  // the CRC's second byte is missing
  EXPECT_EQ(-3, ComPublicKey_FromBytes(&r, good.data(), &n));
  // Any flipped body or CRC byte is caught by the checksum.
  for (size_t i = 3; i < good.size(); i++) {
    Bytes bad = good;
    bad[i] ^= 0x20;
    n = bad.size();
    ASSERT_EQ(-4, ComPublicKey_FromBytes(&r, bad.data(), &n)) << i;
  }
  ComPublicKey_Dispose(&r);
}

TEST_F(ComPublicKeyTest, RoundTripKeepsEveryField) {
  ComPublicKey a, b;
  MakeCertificate(&a, kExpiry);
  Bytes rec = Serialize(&a);
  ASSERT_EQ(307u + 17 + 16 + 256, rec.size());
  ASSERT_EQ(0, ComPublicKey_Initialize(&b, NULL, 0));
  size_t n = rec.size();
  ASSERT_EQ((int)rec.size(), ComPublicKey_FromBytes(&b, rec.data(), &n));
  EXPECT_EQ(0, uuid_Compare(&a.uuid, &b.uuid));
  EXPECT_STREQ(a.mail, b.mail);
  EXPECT_EQ(a.keyType, b.keyType);
  EXPECT_EQ(a.expires, b.expires);
  EXPECT_EQ(0, uuid_Compare(&a.signer, &b.signer));
  EXPECT_EQ(2, b.signSize);
  EXPECT_EQ(0, memcmp(a.signature, b.signature, 256));
  EXPECT_EQ(1, b.isSigned);
  EXPECT_EQ(0, b.selfSigned);  // signed by another key
  EXPECT_EQ(0, b.verified);
  EXPECT_EQ(rec, Serialize(&b));

  // A record whose signature size is 0 is unsigned, whatever the object held.
  ComPublicKey plain;
  MakeRecord(&plain, "owner", kOwnerId, 3, 2, "");
  Bytes unsignedRec = Serialize(&plain);
  n = unsignedRec.size();
  ASSERT_GT(ComPublicKey_FromBytes(&b, unsignedRec.data(), &n), 0);
  EXPECT_EQ(0, b.isSigned);
  EXPECT_EQ(0, b.signSize);
  EXPECT_EQ(unsignedRec, Serialize(&b));

  // Copy goes through the serialised form and keeps the key type.
  ComPublicKey c;
  ASSERT_EQ(0, ComPublicKey_Initialize(&c, NULL, 0));
  ASSERT_EQ(0, ComPublicKey_Copy(&c, &a));
  EXPECT_EQ(rec, Serialize(&c));
  ComPublicKey_Dispose(&a);
  ComPublicKey_Dispose(&b);
  ComPublicKey_Dispose(&c);
  ComPublicKey_Dispose(&plain);
}

// openssl verifies the master's signature over the signed bytes as the
// independent reader assembles them from the record's fields.
TEST_F(ComPublicKeyTest, CertificateVerifiesWithOpenssl) {
  ComPublicKey cert;
  MakeCertificate(&cert, kExpiry);
  json_t* j = PyRead(Serialize(&cert));
  EXPECT_EQ(2048, JsonInt(j, "sign_bits"));
  EXPECT_EQ("0f0e0d0c0b0a49088706050403020100", JsonText(j, "signer"));
  json_decref(j);
  ASSERT_TRUE(Sh("openssl dgst -sha256 -binary -out " + T("digest") + " " + T("signed")));
  std::string out;
  EXPECT_TRUE(Sh("openssl pkeyutl -verify -pubin -keyform DER -inkey " + K("master.spki.der") + " -in " +
                     T("digest") + " -sigfile " + T("sig"),
                 &out));
  EXPECT_NE(std::string::npos, out.find("Signature Verified Successfully")) << out;
  // The owner's own key did not sign it.
  EXPECT_FALSE(Sh("openssl pkeyutl -verify -pubin -keyform DER -inkey " + K("owner.spki.der") + " -in " +
                  T("digest") + " -sigfile " + T("sig")));

  ComKey* masterPub = nullptr;
  LoadKey(&masterPub, "master.pub.der");
  EXPECT_EQ(0, ComPublicKey_Verify(&cert, masterPub));
  EXPECT_EQ(1, cert.verified);
  EXPECT_EQ(0, cert.selfSigned);
  ComKey_DisposePtr(&masterPub);
  ComPublicKey_Dispose(&cert);
}

// What a trust decision sees: tampering, another signer, expiry, an unset clock.
TEST_F(ComPublicKeyTest, CertificateChecksRefuseBadRecords) {
  ComKey *masterPub = nullptr, *ownerPub = nullptr;
  LoadKey(&masterPub, "master.pub.der");
  LoadKey(&ownerPub, "owner.pub.der");
  uuid master, other;
  ASSERT_EQ(0, uuid_Parse(&master, kMasterId));
  ASSERT_EQ(0, uuid_Parse(&other, kOtherId));
  const uint64_t before = kExpiry - 1000, after = kExpiry + 1;

  ComPublicKey cert;
  MakeCertificate(&cert, kExpiry);
  EXPECT_EQ(0, ComPublicKey_VerifyCertificate(&cert, &master, masterPub, before, 1));
  EXPECT_EQ(-8, ComPublicKey_VerifyCertificate(&cert, &master, masterPub, after, 1));
  EXPECT_EQ(1, ComPublicKey_IsExpired(&cert, after));
  EXPECT_EQ(-9, ComPublicKey_VerifyCertificate(&cert, &master, masterPub, 0, 0));
  EXPECT_EQ(-7, ComPublicKey_VerifyCertificate(&cert, &other, masterPub, before, 1));
  EXPECT_EQ(-6, ComPublicKey_VerifyCertificate(&cert, &master, ownerPub, before, 1));
  EXPECT_EQ(-6, ComPublicKey_Verify(&cert, ownerPub));

  // Each signed field changed after signing breaks the signature, even with a
  // correct checksum (the record still parses).
  struct Tamper {
    const char* name;
    void (*apply)(ComPublicKey*);
  } tampers[] = {
      {"expiry", [](ComPublicKey* r) { r->expires += 1; }},
      {"mail", [](ComPublicKey* r) { ComPublicKey_SetMail(r, "owner@example.orh"); }},
      {"key type", [](ComPublicKey* r) { r->keyType = COMKEY_TYPE_MASTER; }},
      {"uuid", [](ComPublicKey* r) { r->uuid.data[15] ^= 1; }},
      {"signature", [](ComPublicKey* r) { r->signature[100] ^= 1; }},
      {"key", [](ComPublicKey* r) {
         Bytes der = ReadBytes(keys_->file("small.pub.der"));
         ComKey_FromBytes(r->key, der.data(), der.size());
         r->keySize = 1;
       }},
      // Version 2 signs less (no mail, no key type): a version-3 signature fails.
      {"version", [](ComPublicKey* r) { ComPublicKey_SetVersion(r, 2); }},
  };
  for (const Tamper& t : tampers) {
    SCOPED_TRACE(t.name);
    ComPublicKey c, parsed;
    MakeCertificate(&c, kExpiry);
    t.apply(&c);
    Bytes rec = Serialize(&c);
    ASSERT_EQ(0, ComPublicKey_Initialize(&parsed, NULL, 0));
    size_t n = rec.size();
    ASSERT_GT(ComPublicKey_FromBytes(&parsed, rec.data(), &n), 0);
    EXPECT_EQ(-6, ComPublicKey_VerifyCertificate(&parsed, &master, masterPub, before, 1));
    EXPECT_EQ(0, parsed.verified);
    ComPublicKey_Dispose(&c);
    ComPublicKey_Dispose(&parsed);
  }

  // The reverse: a version-2 signature does not survive a change to version 3.
  ComPublicKey v2;
  MakeRecord(&v2, "owner", kOwnerId, 2, 0, "");
  ComKey* masterPriv = nullptr;
  LoadKey(&masterPriv, "master.priv.der");
  ASSERT_EQ(0, ComPublicKey_Sign(&v2, 0, &master, masterPriv));
  EXPECT_EQ(0, ComPublicKey_Verify(&v2, masterPub));
  ComPublicKey_SetVersion(&v2, 3);
  EXPECT_EQ(-6, ComPublicKey_Verify(&v2, masterPub));

  // Unsigned, keyless, and a signing key without its private half.
  ComPublicKey plain, empty;
  MakeRecord(&plain, "owner", kOwnerId, 3, 2, "");
  EXPECT_EQ(-5, ComPublicKey_Verify(&plain, masterPub));
  EXPECT_EQ(-5, ComPublicKey_VerifyCertificate(&plain, &master, masterPub, before, 1));
  EXPECT_EQ(-3, ComPublicKey_Sign(&plain, 0, &master, masterPub));
  ASSERT_EQ(0, ComPublicKey_Initialize(&empty, NULL, 0));
  EXPECT_EQ(-1, ComPublicKey_Verify(&empty, masterPub));
  EXPECT_EQ(-1, ComPublicKey_Sign(&empty, 0, &master, masterPriv));
  uint8_t out[16];
  size_t n = sizeof out;
  EXPECT_EQ(-1, ComPublicKey_ToBytes(&empty, out, &n));
  n = 100;
  EXPECT_EQ(-3, ComPublicKey_ToBytes(&plain, out, &n));

  ComKey_DisposePtr(&masterPub);
  ComKey_DisposePtr(&ownerPub);
  ComKey_DisposePtr(&masterPriv);
  ComPublicKey_Dispose(&cert);
  ComPublicKey_Dispose(&v2);
  ComPublicKey_Dispose(&plain);
}

TEST_F(ComPublicKeyTest, MasterRecordIsTheTrustAnchor) {
  Bytes master = MakeMasterRecord();
  ASSERT_EQ(591u, master.size());
  json_t* j = PyRead(master);
  EXPECT_EQ(586, JsonInt(j, "length"));
  EXPECT_EQ(255, JsonInt(j, "key_type"));
  EXPECT_EQ(0, JsonInt(j, "expires"));
  EXPECT_EQ("0f0e0d0c0b0a49088706050403020100", JsonText(j, "signer"));
  json_decref(j);

  ComPublicKey r;
  if (TUVO_MASTER_PUBLIC_KEY_RUNTIME == 0) {
    uuid none;
    EXPECT_EQ(-1, ComPublicKey_GetMasterUUID(&none));
  }
  ASSERT_EQ(0, ComPublicKey_SetMasterRecord(master.data(), master.size()));
  uuid id;
  ASSERT_EQ(0, ComPublicKey_GetMasterUUID(&id));
  EXPECT_STREQ(kMasterId, id.text);

  // No file is needed for the master's uuid.
  EXPECT_EQ(1, ComPublicKey_Initialize(&r, kMasterId, 0));
  EXPECT_EQ(COMKEY_TYPE_MASTER, r.keyType);
  EXPECT_EQ(1, r.selfSigned);
  EXPECT_EQ(1, r.verified);
  EXPECT_EQ(-4, Reinit(&r, kMasterId, 1));
  EXPECT_EQ(0, ComPublicKey_IsValid(&r));

  // A certificate checks out against the anchor's key.
  ASSERT_EQ(1, Reinit(&r, kMasterId, COMKEY_TYPE_MASTER));
  ComPublicKey cert;
  MakeCertificate(&cert, 0);
  EXPECT_EQ(0, ComPublicKey_VerifyCertificate(&cert, &r.uuid, ComPublicKey_GetKey(&r), 0, 0));

  // A master record with a broken self-signature is not self-signed.
  Bytes broken = master;
  broken[broken.size() - 10] ^= 1;  // inside the signature
  {
    // Fix the checksum with the independent writer's rule via a re-read.
    ComPublicKey tmp;
    ASSERT_EQ(0, ComPublicKey_Initialize(&tmp, NULL, 0));
    size_t n = master.size();
    ASSERT_GT(ComPublicKey_FromBytes(&tmp, master.data(), &n), 0);
    tmp.signature[200] ^= 1;
    broken = Serialize(&tmp);
    ComPublicKey_Dispose(&tmp);
  }
  ASSERT_EQ(0, ComPublicKey_SetMasterRecord(broken.data(), broken.size()));
  EXPECT_EQ(1, Reinit(&r, kMasterId, 0));
  EXPECT_EQ(0, r.selfSigned);
  EXPECT_EQ(1, r.isSigned);

  // An unreadable master record.
  Bytes junk = master;
  junk[40] ^= 1;
  ASSERT_EQ(0, ComPublicKey_SetMasterRecord(junk.data(), junk.size()));
  EXPECT_EQ(-3, Reinit(&r, kMasterId, 0));
  EXPECT_EQ(-1, ComPublicKey_SetMasterRecord(junk.data(), 10));
  ComPublicKey_Dispose(&r);
  ComPublicKey_Dispose(&cert);
}

#if TUVO_MASTER_PUBLIC_KEY_RUNTIME
TEST_F(ComPublicKeyTest, TestBuildReadsMasterRecordFile) {
  Bytes master = MakeMasterRecord();
  WriteBytes(T("etc/tuvo/master.public"), master);
  ComPublicKey r;
  EXPECT_EQ(1, ComPublicKey_Initialize(&r, kMasterId, 0));
  EXPECT_EQ(COMKEY_TYPE_MASTER, r.keyType);
  ComPublicKey_Dispose(&r);
}
#endif

TEST_F(ComPublicKeyTest, FilesInTheCertsFolder) {
  ComPublicKey r;
  MakeCertificate(&r, kExpiry);
  Bytes rec = Serialize(&r);
  EXPECT_EQ(CertPath(kOwnerId), ComPublicKey_GetPath(kOwnerId));
  ASSERT_EQ(0, ComPublicKey_Save(&r));
  EXPECT_EQ(rec, ReadBytes(CertPath(kOwnerId)));
  EXPECT_FALSE(FileExists(CertPath(kOwnerId) + ".tmp"));

  // Hashes agree with md5sum of the file.
  std::string md5sum;
  ASSERT_TRUE(Sh("md5sum " + CertPath(kOwnerId), &md5sum));
  uint8_t digest[16];
  ASSERT_EQ(0, ComPublicKey_GetHash(&r, digest));
  EXPECT_EQ(md5sum.substr(0, 32), ToHex(digest, 16));
  ASSERT_EQ(0, ComPublicKey_GetHashFromFile(kOwnerId, digest));
  EXPECT_EQ(md5sum.substr(0, 32), ToHex(digest, 16));
  EXPECT_EQ(0, ComPublicKey_ValidateHashFromFile(kOwnerId, digest));
  digest[0] ^= 1;
  EXPECT_EQ(-1, ComPublicKey_ValidateHashFromFile(kOwnerId, digest));

  ComPublicKey loaded;
  EXPECT_EQ(1, ComPublicKey_Initialize(&loaded, kOwnerId, COMKEY_TYPE_OWNER));
  EXPECT_EQ(rec, Serialize(&loaded));
  EXPECT_EQ(1, Reinit(&loaded, kOwnerId, 0));
  EXPECT_EQ(-4, Reinit(&loaded, kOwnerId, COMKEY_TYPE_DEVICE));
  EXPECT_EQ(0, ComPublicKey_IsValid(&loaded));
  EXPECT_TRUE(FileExists(CertPath(kOwnerId)));  // a type mismatch keeps the file
  EXPECT_EQ(-2, Reinit(&loaded, "not-a-uuid", 0));

  // No file: an empty record.
  EXPECT_EQ(0, Reinit(&loaded, kOtherId, 0));
  EXPECT_EQ(0, ComPublicKey_IsValid(&loaded));
  EXPECT_EQ(-1, ComPublicKey_Load(&loaded));

  // A leftover scratch copy of a missing file is promoted before reading.
  ASSERT_EQ(0, rename(CertPath(kOwnerId).c_str(), (CertPath(kOwnerId) + ".tmp").c_str()));
  EXPECT_EQ(1, Reinit(&loaded, kOwnerId, 0));
  EXPECT_TRUE(FileExists(CertPath(kOwnerId)));

  // Empty and corrupt files are removed when they are read.
  WriteFile(CertPath(kOtherId), "");
  ASSERT_EQ(0, Reinit(&loaded, kOtherId, 0));
  EXPECT_FALSE(FileExists(CertPath(kOtherId)));
  WriteFile(CertPath(kOtherId), "");
  EXPECT_EQ(-2, ComPublicKey_Load(&loaded));
  EXPECT_FALSE(FileExists(CertPath(kOtherId)));
  Bytes bad = rec;
  bad[50] ^= 1;
  WriteBytes(CertPath(kOtherId), bad);
  EXPECT_EQ(-5, ComPublicKey_LoadFromFile(&loaded, CertPath(kOtherId).c_str()));
  EXPECT_FALSE(FileExists(CertPath(kOtherId)));
  EXPECT_EQ(0, ComPublicKey_IsValid(&loaded));

  // Without memory for the key object the load fails, but the good file stays.
  ComPublicKey fresh;
  ASSERT_EQ(0, ComPublicKey_Initialize(&fresh, kOwnerId, 0) == 1 ? 0 : -1);
  ComPublicKey_Dispose(&fresh);
  ASSERT_EQ(0, ComPublicKey_Initialize(&fresh, NULL, 0));
  WAllocator_FailAfter(0);
  int rc = ComPublicKey_LoadFromFile(&fresh, CertPath(kOwnerId).c_str());
  WAllocator_FailAfter(-1);
  EXPECT_EQ(-5, rc);
  EXPECT_TRUE(FileExists(CertPath(kOwnerId)));
  EXPECT_EQ(0, ComPublicKey_LoadFromFile(&fresh, CertPath(kOwnerId).c_str()));
  ComPublicKey_Dispose(&fresh);

  // Explicit paths; a path of 256 characters is refused.
  ASSERT_EQ(0, ComPublicKey_SaveToFile(&r, T("elsewhere.public").c_str()));
  EXPECT_EQ(0, ComPublicKey_LoadFromFile(&loaded, T("elsewhere.public").c_str()));
  std::string longPath = T(std::string(256, 'p'));
  EXPECT_EQ(-4, ComPublicKey_SaveToFile(&r, longPath.c_str()));
  // A path too long to load is refused whole: its first 1023 characters name
  // another (corrupt) file, which a cut path would read and remove.
  std::string cut = T("deep");
  while (cut.size() < 1023 - 220) cut += "/" + std::string(200, 'd');
  ASSERT_TRUE(Sh("mkdir -p " + cut));
  cut += "/" + std::string(1023 - cut.size() - 1, 'f');
  ASSERT_EQ(1023u, cut.size());
  WriteBytes(cut, bad);
  EXPECT_EQ(-1, ComPublicKey_LoadFromFile(&loaded, (cut + ".public").c_str()));
  EXPECT_TRUE(FileExists(cut));
  ComPublicKey empty;
  ASSERT_EQ(0, ComPublicKey_Initialize(&empty, NULL, 0));
  EXPECT_EQ(-2, ComPublicKey_Save(&empty));
  // A folder that cannot be written to.
  EXPECT_EQ(-3, ComPublicKey_SaveToFile(&r, T("missing/folder/x.public").c_str()));

  ComPublicKey_Dispose(&r);
  ComPublicKey_Dispose(&loaded);
}

TEST_F(ComPublicKeyTest, MailToIdSearchesTheCertsFolder) {
  ComPublicKey a, b;
  MakeRecord(&a, "owner", kOwnerId, 3, 2, "first@example.org");
  MakeRecord(&b, "small", kOtherId, 3, 4, "second@example.org");
  ASSERT_EQ(0, ComPublicKey_Save(&a));
  ASSERT_EQ(0, ComPublicKey_Save(&b));
  ASSERT_TRUE(Sh("mkdir -p " + root_.file("etc/tuvo/certs/dir.public")));
  WriteFile(root_.file("etc/tuvo/certs/bad.public"), "garbage!");
  WriteFile(root_.file("etc/tuvo/certs/note.txt"), "second@example.org");

  uuid found;
  EXPECT_EQ(0, ComPublicKey_MailToID("second@example.org", &found));
  EXPECT_STREQ(kOtherId, found.text);
  EXPECT_EQ(0, ComPublicKey_MailToID("first@example.org", &found));
  EXPECT_STREQ(kOwnerId, found.text);
  EXPECT_EQ(1, ComPublicKey_MailToID("SECOND@example.org", &found));
  EXPECT_EQ(1, ComPublicKey_MailToID("nobody@example.org", &found));
  // The unreadable record met on the way was removed; the rest stay.
  EXPECT_FALSE(FileExists(root_.file("etc/tuvo/certs/bad.public")));
  EXPECT_TRUE(FileExists(root_.file("etc/tuvo/certs/note.txt")));
  EXPECT_TRUE(FileExists(CertPath(kOtherId)));
  ComPublicKey_Dispose(&a);
  ComPublicKey_Dispose(&b);
}

TEST_F(ComPublicKeyTest, BufferForms) {
  ComPublicKey r, back;
  MakeCertificate(&r, kExpiry);
  Bytes rec = Serialize(&r);

  uint8_t fixed[200];
  Buffer small;
  ASSERT_EQ(0, Buffer_Set(&small, fixed, sizeof fixed));
  EXPECT_EQ(-3, ComPublicKey_ToBuffer(&r, &small, NULL));
  EXPECT_EQ(0u, small.length);

  Buffer b;
  ASSERT_EQ(0, Buffer_Allocate(&b, 16, 1));
  ASSERT_EQ(0, Buffer_AddUInt8(&b, 0xEE));  // something before the record
  uint32_t n = 0;
  ASSERT_EQ(0, ComPublicKey_ToBuffer(&r, &b, &n));
  EXPECT_EQ(rec.size(), n);
  ASSERT_EQ(rec.size() + 1, b.length);
  EXPECT_EQ(0, memcmp(b.data + 1, rec.data(), rec.size()));
  ASSERT_EQ(0, Buffer_AddUInt8(&b, 0xDD));  // and after it

  uint8_t first;
  ASSERT_EQ(0, Buffer_ReadUInt8(&b, &first));
  ASSERT_EQ(0, ComPublicKey_Initialize(&back, NULL, 0));
  ASSERT_EQ(0, ComPublicKey_FromBuffer(&back, &b));
  EXPECT_EQ(1u, b.unread);
  EXPECT_EQ(rec, Serialize(&back));
  EXPECT_EQ(-1, ComPublicKey_FromBuffer(&back, &b));
  ComPublicKey empty;
  ASSERT_EQ(0, ComPublicKey_Initialize(&empty, NULL, 0));
  EXPECT_EQ(-1, ComPublicKey_ToBuffer(&empty, &b, NULL));
  Buffer_Free(&b);
  ComPublicKey_Dispose(&r);
  ComPublicKey_Dispose(&back);

  ComPublicKey* heap = nullptr;
  EXPECT_EQ(0, ComPublicKey_InitializePtr(NULL, 0, &heap));
  ASSERT_NE(nullptr, heap);
  EXPECT_EQ(1, heap->heapOwned);
  ComPublicKey_DisposePtr(&heap);
  EXPECT_EQ(nullptr, heap);
  EXPECT_EQ(-2, ComPublicKey_InitializePtr("bad", 0, &heap));
  EXPECT_EQ(nullptr, heap);
}
