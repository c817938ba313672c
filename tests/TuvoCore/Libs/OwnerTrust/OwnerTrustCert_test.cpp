// Certificate checks and owner key intake against records built and signed
// outside the program: keys by openssl, records by the independent writer
// keyrecord.py, signatures by "openssl pkeyutl -sign" over the bare SHA-256.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "Communication/ComID.h"
#include "Communication/ComPublicKey.h"
#include "CryptoTestSupport.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrustTestSupport.h"
#include "Platform/Platform.h"
#include "TestSupport.h"
#include "TuvoCore.h"
#include "portability/portability.h"

using namespace tuvotest;

namespace {

const char kMaster[] = "6d617374-6572-4000-8000-00000000c0de";
const char kOwner[] = "0a0a0a0a-1111-4222-8333-444444444444";
const char kDevice[] = "a3d1e733-0001-0000-0000-0242ac110002";  // a ComID text: prefix, index, MAC
const uint64_t kNow = 1900000000500ull;                         // mid-second on purpose

uint64_t g_wall = kNow;
uint64_t FixedWall() { return g_wall; }

// Keys and the master record, made once for the whole program.
class CertKeys {
 public:
  static CertKeys& Get() {
    static CertKeys k;
    return k;
  }
  bool ok = false;
  TempDir dir;
  std::string K(const std::string& n) const { return dir.file(n); }

 private:
  CertKeys() {
    ok = MakeOpensslKey(dir.path(), "master", 2048) && MakeOpensslKey(dir.path(), "owner", 2048) &&
         MakeOpensslKey(dir.path(), "small", 1024) && MakeOpensslKey(dir.path(), "device", 2048);
  }
};

struct Desc {
  std::string uuid = kOwner;
  std::string key = "owner";  // which openssl key pair holds the public key
  int keyType = 2;
  std::string mail = "owner@example.test";
  uint64_t expires = 0;
  int version = 3;
  std::string signer;      // uuid text; empty = unsigned
  std::string signKey;     // openssl key pair that signs
  bool badSignature = false;
};

std::string Json(const Desc& s, const std::string& sig) {
  CertKeys& k = CertKeys::Get();
  int bits = s.key == "small" ? 1024 : 2048;
  std::string id = s.uuid;
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  std::string j = "{\"version\":" + std::to_string(s.version) + ",\"uuid\":\"" + id + "\",\"der\":\"" +
                  k.K(s.key + ".pub.der") + "\",\"mail\":\"" + s.mail + "\",\"key_type\":" +
                  std::to_string(s.keyType) + ",\"expires\":" + std::to_string(s.expires) +
                  ",\"key_bits\":" + std::to_string(bits);
  if (!sig.empty()) {
    std::string signer = s.signer;
    signer.erase(std::remove(signer.begin(), signer.end(), '-'), signer.end());
    j += ",\"sig\":\"" + sig + "\",\"signer\":\"" + signer + "\"";
  }
  return j + "}";
}

// The record's bytes, signed the way the controller checks them.
std::string Build(const Desc& s) {
  CertKeys& k = CertKeys::Get();
  TempDir t;
  std::string out = t.file("rec");
  std::string sig;
  if (!s.signer.empty()) {
    // The signed bytes as the independent reader extracts them from the unsigned record.
    if (!KeyRecordToolRuns("build-public '" + Json(s, "") + "' " + out)) return std::string();
    json_t* j = KeyRecordTool("read-public " + out + " " + t.path());
    if (j == nullptr) return std::string();
    json_decref(j);
    if (!Sh("openssl dgst -sha256 -binary -out " + t.file("digest") + " " + t.file("signed") +
            " && openssl pkeyutl -sign -inkey " + k.K(s.signKey + ".pem") + " -in " + t.file("digest") +
            " -out " + t.file("sig")))
      return std::string();
    Bytes b = ReadBytes(t.file("sig"));
    if (s.badSignature) b[10] ^= 0x01;
    sig = ToHex(b);
  }
  if (!KeyRecordToolRuns("build-public '" + Json(s, sig) + "' " + out)) return std::string();
  return FromBytes(ReadBytes(out));
}

Desc Cert(int keyType = 2, uint64_t expires = 0) {
  Desc s;
  s.keyType = keyType;
  s.expires = expires;
  s.signer = kMaster;
  s.signKey = "master";
  return s;
}

class OwnerTrustCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CertKeys::Get().ok);
    Desc m;
    m.uuid = kMaster;
    m.key = "master";
    m.keyType = 255;
    m.mail = "root@example.test";
    m.signer = kMaster;
    m.signKey = "master";
    std::string master = Build(m);
    ASSERT_FALSE(master.empty());
    ASSERT_EQ(0, ComPublicKey_SetMasterRecord((const uint8_t*)master.data(), master.size()));
    wasSet_ = g_SystemTimeMS_IsSet;
    g_wall = kNow;
    OwnerTrust_SetWallClock(FixedWall);
    ComID_Copy(&g_TuvoCore.deviceId, &savedId_);
  }
  void TearDown() override {
    OwnerTrust_SetWallClock(nullptr);
    g_SystemTimeMS_IsSet = wasSet_;
    ComPublicKey_SetMasterRecord(nullptr, 0);
    ComID_Copy(&savedId_, &g_TuvoCore.deviceId);
  }
  uint8_t wasSet_ = 0;
  ComID savedId_;
};

int Check(const std::string& record, int (*check)(ComPublicKey*)) {
  ParsedKey k(record);
  if (k.p == nullptr) return 99;
  return check(k.p);
}

TEST_F(OwnerTrustCertTest, MasterKeyChecksDecideByTypeMailSignatureAndClock) {
  Desc device = Cert(1);
  device.mail = "";
  Desc deviceMail = Cert(1);
  deviceMail.badSignature = true;  // refused for its mail before the signature is looked at
  Desc bad = Cert(2);
  bad.badSignature = true;
  Desc other = Cert(2);
  other.signer = "11111111-2222-4333-8444-555555555555";
  Desc unsignedKey;
  Desc noMail = Cert(3);
  noMail.mail = "";
  struct Case {
    const char* name;
    Desc desc;
    int clockSet;
    int (*check)(ComPublicKey*);
    int want;
  } cases[] = {
      {"no end, clock unset", Cert(2, 0), 0, OwnerTrust_VerifyOwnerCert, 0},
      {"end 1 ms ahead", Cert(3, kNow + 1), 1, OwnerTrust_VerifyOwnerCert, 0},
      {"end at now", Cert(5, kNow), 1, OwnerTrust_VerifyOwnerCert, 0},
      {"end 1 ms behind", Cert(2, kNow - 1), 1, OwnerTrust_VerifyOwnerCert, -8},
      {"end ahead, clock unset", Cert(2, kNow + 1), 0, OwnerTrust_VerifyOwnerCert, -9},
      {"share type, share-mail check", Cert(4), 1, OwnerTrust_VerifyShareMailCert, 0},
      {"share type, owner check", Cert(4), 1, OwnerTrust_VerifyOwnerCert, -11},
      {"device type, owner check", device, 1, OwnerTrust_VerifyOwnerCert, -7},
      {"device cert", device, 1, OwnerTrust_VerifyDeviceCert, 0},
      {"device cert with a mail", deviceMail, 1, OwnerTrust_VerifyDeviceCert, -10},
      {"owner cert, device check", Cert(2), 1, OwnerTrust_VerifyDeviceCert, -10},
      {"owner without mail", noMail, 1, OwnerTrust_VerifyOwnerCert, -7},
      {"bad signature", bad, 1, OwnerTrust_VerifyOwnerCert, -5},
      {"another signer", other, 1, OwnerTrust_VerifyOwnerCert, -3},
      {"unsigned", unsignedKey, 1, OwnerTrust_VerifyOwnerCert, -2},
  };
  for (const Case& c : cases) {
    std::string record = Build(c.desc);
    ASSERT_FALSE(record.empty()) << c.name;
    g_SystemTimeMS_IsSet = (uint8_t)c.clockSet;
    EXPECT_EQ(c.want, Check(record, c.check)) << c.name;
  }
  EXPECT_EQ(-1, OwnerTrust_VerifyOwnerCert(nullptr));
}

TEST_F(OwnerTrustCertTest, ExpiryFollowsThePlatformWallClock) {
  // No injected clock: the platform's offset decides (an hour either way).
  OwnerTrust_SetWallClock(nullptr);
  uint64_t before = Platform_RealtimeMS();
  ASSERT_EQ(0, Platform_SetRealtimeMS(kNow));
  g_SystemTimeMS_IsSet = 1;
  int ahead = Check(Build(Cert(2, kNow + 3600000)), OwnerTrust_VerifyOwnerCert);
  int behind = Check(Build(Cert(2, kNow - 3600000)), OwnerTrust_VerifyOwnerCert);
  Platform_SetRealtimeMS(before + (Platform_RealtimeMS() - kNow));
  EXPECT_EQ(0, ahead);
  EXPECT_EQ(-8, behind);
}

TEST_F(OwnerTrustCertTest, ShareCertificatesChainToThisDevicesKey) {
  OwnerTrustRoot root;
  ASSERT_TRUE(root.ok());
  Desc dev;
  dev.uuid = kDevice;
  dev.key = "device";
  dev.keyType = 1;
  dev.mail = "";
  std::string deviceRecord = Build(dev);
  auto share = [](uint64_t end, int type = 4) {
    Desc s;
    s.keyType = type;
    s.expires = end;
    s.signer = kDevice;
    s.signKey = "device";
    s.mail = "friend@example.test";
    return Build(s);
  };
  std::string live = share(kNow / 1000 + 1), lastSecond = share(kNow / 1000), owner = share(0, 2);
  g_SystemTimeMS_IsSet = 1;
  // Before the device id is known nothing can be checked.
  ComID_Clear(&g_TuvoCore.deviceId);
  EXPECT_EQ(-4, Check(live, OwnerTrust_VerifyShareCert));
  ASSERT_EQ(1, ComID_Parse(kDevice, &g_TuvoCore.deviceId));
  EXPECT_EQ(-4, Check(live, OwnerTrust_VerifyShareCert));  // no device key in the store yet
  ASSERT_TRUE(WriteFile(root.Etc(std::string("certs/") + kDevice + ".public"), deviceRecord));
  EXPECT_EQ(0, Check(live, OwnerTrust_VerifyShareCert));
  EXPECT_EQ(-8, Check(lastSecond, OwnerTrust_VerifyShareCert));
  EXPECT_EQ(-11, Check(owner, OwnerTrust_VerifyShareCert));
  EXPECT_EQ(-3, Check(Build(Cert(4)), OwnerTrust_VerifyShareCert));  // the master's, not the device's
  g_SystemTimeMS_IsSet = 0;
  EXPECT_EQ(-9, Check(live, OwnerTrust_VerifyShareCert));
  g_SystemTimeMS_IsSet = 1;

  ParsedKey d(deviceRecord), l(live), o(Build(Cert(2)));
  EXPECT_EQ(0, OwnerTrust_VerifyShareCertWith(l.p, d.p));
  EXPECT_EQ(-4, OwnerTrust_VerifyShareCertWith(l.p, nullptr));
  EXPECT_EQ(-4, OwnerTrust_VerifyShareCertWith(l.p, o.p));  // a key of another uuid
}

TEST_F(OwnerTrustCertTest, OwnerKeyIntakeRefusesWhatMayNotOwnTheController) {
  Desc small;
  small.key = "small";
  Desc master;
  master.uuid = kMaster;
  Desc share;
  share.keyType = 4;
  Desc noMail;
  noMail.mail = "";
  Desc v2;
  v2.version = 2;
  Desc zero;
  zero.uuid = "00000000-0000-0000-0000-000000000000";
  struct Case {
    const char* name;
    std::string record;
    int allowSigned;
    int want;
  } cases[] = {
      {"plain owner key", Build(Desc()), 0, 0},
      {"1024-bit key", Build(small), 0, -6},
      {"the master's uuid", Build(master), 0, -7},
      {"all-zero uuid", Build(zero), 0, -7},
      {"signed, not allowed", Build(Cert(2)), 0, -4},
      {"signed, allowed", Build(Cert(2)), 1, 0},
      {"share key", Build(share), 1, -8},
      {"no mail", Build(noMail), 0, -5},
      {"version 2", Build(v2), 0, -3},
      {"truncated", Build(Desc()).substr(0, 40), 0, -2},
  };
  for (const Case& c : cases) {
    ComPublicKey k;
    ASSERT_EQ(0, ComPublicKey_Initialize(&k, nullptr, 0));
    EXPECT_EQ(c.want, OwnerTrust_Key_ParseOwnerKey(&k, (const uint8_t*)c.record.data(), (int)c.record.size(),
                                                   c.allowSigned))
        << c.name;
    EXPECT_EQ(c.want == 0, ComPublicKey_IsValid(&k) != 0) << c.name << ": a refused record keeps no key";
    ComPublicKey_Dispose(&k);
  }
  std::string r = Build(Desc());
  r[20] ^= 0x40;  // a body byte
  OwnerTrustKeySummary summary;
  EXPECT_EQ(-4, OwnerTrust_Key_Peek((const uint8_t*)r.data(), (int)r.size(), &summary));
}

TEST_F(OwnerTrustCertTest, AdmissionLandsAMasterSignedOwnerVerified) {
  OwnerTrustRoot root;
  ASSERT_TRUE(root.ok());
  ASSERT_EQ(0, OwnerTrust_Initialize());
  g_SystemTimeMS_IsSet = 1;
  ParsedKey cert(Build(Cert(2, kNow + 60000))), plain(Build(Desc()));
  ASSERT_NE(nullptr, cert.p);
  EXPECT_EQ(1, OwnerTrust_CertMatchesPending(cert.p, plain.p));
  ASSERT_EQ(0, OwnerTrust_AddOwner(cert.p));
  EXPECT_EQ(OWNERTRUST_STATE_VERIFIED, OwnerTrust_GetState());
  OwnerTrustOwnerView v;
  ASSERT_EQ(0, OwnerTrust_GetOwner(0, &v));
  EXPECT_EQ(2u, v.state);
  Desc otherMail;
  otherMail.mail = "someone@example.test";
  ParsedKey other(Build(otherMail));
  EXPECT_EQ(0, OwnerTrust_CertMatchesPending(cert.p, other.p));
}

}  // namespace
