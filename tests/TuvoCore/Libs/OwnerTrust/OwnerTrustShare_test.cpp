// Attestation, share grants and revocations, recipients' keys and verified
// mails, in process on a temporary root. Keys by openssl, grants, revocations
// and self-signatures by tests/support/share_records.py, certificates signed
// by a master key made at test time.
#include "OwnerTrust/OwnerTrustShare.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>

#include "Communication/ComID.h"
#include "Communication/ComMessage.h"
#include "Communication/ComPublicKey.h"
#include "AuthMailRig.h"
#include "CryptoTestSupport.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrustTestSupport.h"
#include "Platform/Platform.h"
#include "Snapshots/SnapshotsService.h"
#include "Analytic/ZAS.h"
#include "ShareTestSupport.h"
#include "TestSupport.h"
#include "TuvoCore.h"
#include "TuvoCoreSession.h"
#include "Uuid/Uuid.h"
#include "vOviTestStack.h"
#include "portability/portability.h"

using namespace tuvotest;

namespace {

const char kDevice[] = "a3d1e733-0001-0000-0000-0242ac110002";
const uint64_t kNowS = 1900000000;
uint64_t g_wallMs = kNowS * 1000;
uint64_t Wall() { return g_wallMs; }

struct Recipient {
  const TestKeyPair* pair;
  std::string uuid;
  std::string mail;
  // The plain record the recipient submits (unsigned, key type 4).
  std::string Plain() const { return MakePublicRecord(*pair, uuid, 4, std::string(), nullptr); }
  Bytes Proof() const {
    Bytes data = UuidBytes(uuid), der = PublicDer(*pair);
    data.insert(data.end(), der.begin(), der.end());
    return SelfSignature(*pair, data);
  }
  std::string Identity() const {
    return MakePublicRecord(*pair, uuid, 2, SHARE_TEST_MASTER_UUID, ShareTestMaster(), mail);
  }
  std::string MailCert(const TestKeyPair* key = nullptr) const {
    return MakePublicRecord(key != nullptr ? *key : *pair, uuid, 4, SHARE_TEST_MASTER_UUID, ShareTestMaster(), mail);
  }
};

struct Msg {
  ComMessage m;
  explicit Msg(const std::string& signer) {
    ComMessage_Initialize(&m, ComMessage_Type_Request, 0);
    ComMessage_SetMethodString(&m, "Read");
    m.cryptography.RSA_Signed = 1;
    m.cryptography.RSA_Validated = 1;
    memcpy(m.cryptography.signerId, UuidBytes(signer).data(), 16);
  }
  ~Msg() { ComMessage_Dispose(&m); }
};

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ComID_Copy(&g_TuvoCore.deviceId, &savedId_);
    ASSERT_EQ(1, ComID_Parse(kDevice, &g_TuvoCore.deviceId));
    wasSet_ = g_SystemTimeMS_IsSet;
    g_SystemTimeMS_IsSet = 1;
    g_wallMs = kNowS * 1000;
    OwnerTrust_SetWallClock(Wall);
    device_ = SharedTestKey(2048, 9);
    ASSERT_NE(nullptr, device_);
    ASSERT_TRUE(owner_.ok() && second_.ok());
    ASSERT_TRUE(owner_.ClaimVerified());
    ASSERT_TRUE(InstallDeviceKey(*device_, kDevice));
    OwnerTrust_Attest_Initialize();  // the device key is usable; the record is self-made
    a_ = {SharedTestKey(2048, 5), "5a5a5a5a-0000-4000-8000-00000000000a", "alice@example.test"};
    b_ = {SharedTestKey(2048, 7), "5a5a5a5a-0000-4000-8000-00000000000b", "bob@example.test"};
    ASSERT_TRUE(a_.pair != nullptr && b_.pair != nullptr);
  }
  void TearDown() override {
    OwnerTrust_Attest_Dispose();
    OwnerTrust_SetWallClock(nullptr);
    g_SystemTimeMS_IsSet = wasSet_;
    ComID_Copy(&savedId_, &g_TuvoCore.deviceId);
  }

  struct G {
    std::string id = NewShareUuid();
    std::string recipient;
    std::string mail = "alice@example.test";
    std::string device = kDevice;
    std::string pin;
    int scope = 1;
    uint64_t issued = kNowS - 60;
    uint64_t expires = 0;
    uint32_t epoch = 0;
    const TestKeyPair* key = nullptr;  // default: the verified owner's
    bool badSig = false;
    std::string mailTail, reserved;  // hex: after the mail's NUL, the last 5 bytes
  };
  Bytes Grant(const G& g) {
    std::string j = "{\"key\":\"" + KeyFileOf(g.key != nullptr ? *g.key : *owner_.pair()) + "\",\"grant_id\":\"" +
                    g.id + "\",\"device\":\"" + g.device + "\",\"recipient\":\"" + g.recipient + "\",\"mail\":\"" +
                    g.mail + "\",\"scope\":" + std::to_string(g.scope) + ",\"issued\":" + std::to_string(g.issued) +
                    ",\"expires\":" + std::to_string(g.expires) + ",\"epoch\":" + std::to_string(g.epoch) +
                    (g.pin.empty() ? "" : ",\"pin\":\"" + g.pin + "\"") + (g.badSig ? ",\"bad_sig\":true" : "") +
                    (g.mailTail.empty() ? "" : ",\"mail_tail\":\"" + g.mailTail + "\"") +
                    (g.reserved.empty() ? "" : ",\"reserved\":\"" + g.reserved + "\"") + "}";
    Bytes b = ShareRecord("grant", j);
    EXPECT_EQ(416u, b.size());
    return b;
  }
  Bytes Revoke(const std::string& grantId, uint32_t epoch, const TestKeyPair* key = nullptr) {
    std::string j = "{\"key\":\"" + KeyFileOf(key != nullptr ? *key : *owner_.pair()) + "\",\"device\":\"" + kDevice +
                    "\",\"grant_id\":\"" + grantId + "\",\"epoch\":" + std::to_string(epoch) + ",\"issued\":1}";
    Bytes b = ShareRecord("revoke", j);
    EXPECT_EQ(302u, b.size());
    return b;
  }
  static int Install(const Bytes& g) { return OwnerTrust_Share_Install(g.data(), (int)g.size()); }
  static int Revoked(const Bytes& r) { return OwnerTrust_Share_Revoke(r.data(), (int)r.size()); }
  int Enroll(const Recipient& r, const std::string& record, const Bytes& proof) {
    return OwnerTrust_Share_Enroll(UuidBytes(r.uuid).data(), (const uint8_t*)record.data(), (int)record.size(),
                                   proof.data(), (int)proof.size());
  }
  std::string Certs(const std::string& name) const { return root_.Etc("certs/" + name); }
  Bytes Region() {
    ComPublicKey* unused = nullptr;
    (void)unused;
    json_t* j = ReadOwnerRecord(root_.Etc("owner.trust"));
    Bytes b = FromHex(JsonText(j, "shares"));
    json_decref(j);
    return b;
  }
  bool Reads(const Recipient& r, int permission) {
    Msg m(r.uuid);
    return OwnerTrust_AuthorizeMessageRoot(&m.m, permission, "Core") == 1;
  }
  // The grant, a plain key and its proof: installed and enrolled.
  void Share(const Recipient& r, int scope = 1) {
    G g;
    g.recipient = r.uuid;
    g.mail = r.mail;
    g.scope = scope;
    ASSERT_EQ(0, Install(Grant(g)));
    ASSERT_EQ(0, Enroll(r, r.Plain(), r.Proof()));
  }

  OwnerTrustRoot root_;
  TestOwner owner_{3, "owner@example.test"};
  TestOwner second_{4, "second@example.test"};
  const TestKeyPair* device_ = nullptr;
  Recipient a_, b_;
  ComID savedId_;
  uint8_t wasSet_ = 0;
};

TEST_F(ShareTest, AttestationChecksTheDeviceCertificateAndSignsChallenges) {
  VoviLogCapture log;
  // The self-made record is no certificate.
  EXPECT_EQ(-4, OwnerTrust_Attest_Initialize());
  EXPECT_EQ(1, log.Count("❌ OwnerTrust: device attestation cert missing/invalid"));
  const uint8_t* bytes = nullptr;
  int length = -1;
  EXPECT_EQ(-2, OwnerTrust_Attest_GetCertBytes(&bytes, &length));
  EXPECT_EQ(0, length);

  struct Case {
    const char* name;
    std::string cert;
    int result;
  } cases[] = {
      {"another uuid", DeviceCertificate(*device_, NewShareUuid()), -5},
      {"another key", DeviceCertificate(*a_.pair, kDevice), -6},
      {"good", DeviceCertificate(*device_, kDevice), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(Certs(std::string(kDevice) + ".public"), c.cert));
    EXPECT_EQ(c.result, OwnerTrust_Attest_Initialize());
    EXPECT_EQ(c.result == 0 ? 0 : -2, OwnerTrust_Attest_GetCertBytes(&bytes, &length));
  }
  EXPECT_EQ(cases[2].cert, std::string((const char*)bytes, (size_t)length));

  // A stored certificate replaces the file through ".tmp" and is checked again;
  // a refused one changes nothing.
  std::string other = DeviceCertificate(*a_.pair, kDevice);
  EXPECT_EQ(-6, OwnerTrust_Attest_StoreCert((const uint8_t*)other.data(), (int)other.size()));
  std::string file;
  ASSERT_TRUE(ReadFile(Certs(std::string(kDevice) + ".public"), &file));
  EXPECT_EQ(cases[2].cert, file);
  std::string fresh = DeviceCertificate(*device_, kDevice);  // another signature over the same fields
  EXPECT_EQ(0, OwnerTrust_Attest_StoreCert((const uint8_t*)fresh.data(), (int)fresh.size()));
  ASSERT_TRUE(ReadFile(Certs(std::string(kDevice) + ".public"), &file));
  EXPECT_EQ(fresh, file);
  EXPECT_FALSE(FileExists(Certs(std::string(kDevice) + ".public.tmp")));
  EXPECT_EQ(1, OwnerTrust_Attest_IsValid());
  EXPECT_EQ(-1, OwnerTrust_Attest_StoreCert((const uint8_t*)fresh.data(), 1025));

  // Challenges: 16..64 bytes; the signature verifies with the certificate's key.
  ParsedKey cert(fresh);
  ASSERT_NE(nullptr, cert.p);
  uint8_t challenge[65], sig[512];
  for (int i = 0; i < 65; i++) challenge[i] = (uint8_t)(i * 11);
  Bytes id = UuidBytes(kDevice);
  for (int bad : {15, 65}) {
    int size = sizeof sig;
    EXPECT_EQ(-1, OwnerTrust_Attest_SignChallenge(challenge, bad, sig, &size)) << bad;
    EXPECT_EQ(-1, OwnerTrust_Attest_VerifyChallenge(cert.p, id.data(), challenge, bad, sig, 256)) << bad;
  }
  int size = sizeof sig;
  ASSERT_EQ(0, OwnerTrust_Attest_SignChallenge(challenge, 32, sig, &size));
  EXPECT_EQ(256, size);
  EXPECT_EQ(0, OwnerTrust_Attest_VerifyChallenge(cert.p, id.data(), challenge, 32, sig, size));
  challenge[0] ^= 1;
  EXPECT_EQ(-8, OwnerTrust_Attest_VerifyChallenge(cert.p, id.data(), challenge, 32, sig, size));
}

TEST_F(ShareTest, InstallResults) {
  G first;
  first.recipient = a_.uuid;
  Bytes firstGrant = Grant(first);
  ASSERT_EQ(0, Install(firstGrant));
  ASSERT_EQ(0, Install(firstGrant));
  EXPECT_EQ(1, OwnerTrust_Share_Count());
  G revoked;
  ASSERT_EQ(0, Revoked(Revoke(revoked.id, 0)));

  struct Case {
    const char* name;
    G g;
    int result;
  } cases[] = {
      {"revoked id", revoked, -6},
      {"another device", [] { G g; g.device = NewShareUuid(); return g; }(), -2},
      {"scope 4", [] { G g; g.scope = 4; return g; }(), -3},
      {"expired", [] { G g; g.expires = kNowS - 1; return g; }(), -8},
      {"stale epoch", [] { G g; g.epoch = 5; return g; }(), -7},
      {"signed by a pending owner", [&] { G g; g.key = second_.pair(); return g; }(), -5},
      {"bad signature", [] { G g; g.badSig = true; return g; }(), -4},
  };
  ParsedKey secondKey(second_.record());
  ASSERT_EQ(0, OwnerTrust_AddOwner(secondKey.p));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, Install(Grant(c.g)));
  }
  // The pending owner's signature verifies, but only a Verified owner may share.
  (void)0;
  // An expiry while the clock is unset.
  g_SystemTimeMS_IsSet = 0;
  G later;
  later.expires = kNowS + 3600;
  EXPECT_EQ(-9, Install(Grant(later)));
  g_SystemTimeMS_IsSet = 1;

  // Two installed: the region is 01, epoch, 02 00, 9 zero bytes, both records;
  // it survives a restart.
  G second;
  second.recipient = b_.uuid;
  Bytes secondGrant = Grant(second);
  ASSERT_EQ(0, Install(secondGrant));
  Bytes expected = {1, 0, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), firstGrant.begin(), firstGrant.end());
  expected.insert(expected.end(), secondGrant.begin(), secondGrant.end());
  Bytes tomb = UuidBytes(revoked.id);
  expected.insert(expected.end(), tomb.begin(), tomb.end());
  EXPECT_EQ(ToHex(expected), ToHex(Region()));
  OwnerTrust_Dispose();
  ASSERT_EQ(0, OwnerTrust_Initialize());
  EXPECT_EQ(2, OwnerTrust_Share_Count());

  // Until eight.
  for (int i = 2; i < 8; i++) ASSERT_EQ(0, Install(Grant(G()))) << i;
  EXPECT_EQ(-10, Install(Grant(G())));
  EXPECT_EQ(8, OwnerTrust_Share_Count());
}

// The signature covers the mail field whole, also what follows the mail's
// text; the record is kept as it came, through later saves and a restart.
TEST_F(ShareTest, AGrantIsCheckedAndStoredAsReceived) {
  G g;
  g.mailTail = "a55a0102";
  g.reserved = "0102030405";
  const Bytes received = Grant(g);
  const size_t tailAt = 53 + g.mail.size() + 1;
  ASSERT_EQ(0xa5, received[tailAt]);
  Bytes changed = received;
  changed[tailAt + 1] ^= 0x01;
  EXPECT_EQ(-4, Install(changed));
  EXPECT_EQ(0, OwnerTrust_Share_Count());
  ASSERT_EQ(0, Install(received));
  auto stored = [&](const char* when) {
    Bytes region = Region();
    ASSERT_GE(region.size(), 16u + 416u) << when;
    EXPECT_EQ(ToHex(received), ToHex(Bytes(region.begin() + 16, region.begin() + 16 + 416))) << when;
    OwnerTrustShareGrant parsed;
    ASSERT_EQ(0, OwnerTrust_Share_GetByIndex(0, &parsed)) << when;
    uint8_t back[416];
    ASSERT_EQ(416, OwnerTrust_Share_SerializeGrant(&parsed, back, sizeof back));
    EXPECT_EQ(ToHex(received), ToHex(Bytes(back, back + 416))) << when;
  };
  stored("installed");
  ASSERT_EQ(0, Install(Grant(G())));  // the region is written again
  stored("after another install");
  OwnerTrust_Dispose();
  ASSERT_EQ(0, OwnerTrust_Initialize());
  stored("after a restart");
  EXPECT_EQ(0, Install(received));  // already there, still verifies
  EXPECT_EQ(2, OwnerTrust_Share_Count());
}

TEST_F(ShareTest, ATransferIsCheckedOverTheBytesReceived) {
  const TestKeyPair* fresh = SharedTestKey(2048, 6);
  ASSERT_NE(nullptr, fresh);
  std::string newKey = MakePublicRecord(*fresh, owner_.uuidText(), 2, std::string(), nullptr, owner_.mail());
  ASSERT_FALSE(newKey.empty());
  Bytes t = ShareRecord("transfer", "{\"key\":\"" + KeyFileOf(*owner_.pair()) + "\",\"device\":\"" + kDevice +
                                        "\",\"second\":\"" + second_.uuidText() + "\",\"new_owner\":\"" +
                                        owner_.uuidText() + "\",\"mail\":\"" + owner_.mail() +
                                        "\",\"mail_tail\":\"77\",\"blob\":\"" + ToHex(ToBytes(newKey)) +
                                        "\",\"issued\":1}");
  ASSERT_EQ(389u + newKey.size(), t.size());
  const size_t tailAt = 49 + owner_.mail().size() + 1;
  ASSERT_EQ(0x77, t[tailAt]);
  OwnerTrustTransfer* parsed = new OwnerTrustTransfer();
  ASSERT_EQ(0, OwnerTrust_Share_ParseTransfer(parsed, t.data(), (int)t.size()));
  Bytes back(t.size());
  EXPECT_EQ((int)t.size(), OwnerTrust_Share_SerializeTransfer(parsed, back.data(), (int)back.size()));
  EXPECT_EQ(ToHex(t), ToHex(back));
  delete parsed;
  Bytes changed = t;
  changed[tailAt] = 0x78;
  EXPECT_EQ(-4, OwnerTrust_Share_Transfer(changed.data(), (int)changed.size()));
  ASSERT_EQ(0, OwnerTrust_Share_Transfer(t.data(), (int)t.size()));
  ComPublicKey* key = nullptr;
  ASSERT_EQ(0, OwnerTrust_GetOwnerKey(0, &key));
  uint8_t got[1024];
  size_t n = sizeof got;
  EXPECT_GT(ComPublicKey_ToBytes(key, got, &n), 0);
  ComPublicKey_DisposePtr(&key);
  EXPECT_EQ(ToHex(ToBytes(newKey)), ToHex(Bytes(got, got + n)));
}

TEST_F(ShareTest, TheRegionOfTwoGrantsWithoutTombstones) {
  G one, two;
  Bytes a = Grant(one), b = Grant(two);
  ASSERT_EQ(0, Install(a));
  ASSERT_EQ(0, Install(b));
  Bytes expected = {1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), a.begin(), a.end());
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(ToHex(expected), ToHex(Region()));
}

TEST_F(ShareTest, Revocations) {
  G g;
  ASSERT_EQ(0, Install(Grant(g)));
  ASSERT_EQ(0, Revoked(Revoke(g.id, 0)));
  EXPECT_EQ(0, OwnerTrust_Share_Count());
  EXPECT_EQ(0, Revoked(Revoke(g.id, 0)));  // already revoked
  for (int i = 1; i < 16; i++) ASSERT_EQ(0, Revoked(Revoke(NewShareUuid(), 0))) << i;
  EXPECT_EQ(-11, Revoked(Revoke(NewShareUuid(), 0)));
  // A revoke-all with a higher epoch still passes and frees the list.
  Bytes all = Revoke(std::string(), 1);
  EXPECT_EQ(0, Revoked(all));
  EXPECT_EQ(1u, OwnerTrust_Share_GetEpoch());
  EXPECT_EQ(0, Revoked(all));  // repeated: nothing to clear
  G next;
  next.epoch = 1;
  ASSERT_EQ(0, Install(Grant(next)));
  EXPECT_EQ(-7, Revoked(all));
  EXPECT_EQ(-7, Revoked(Revoke(std::string(), 0)));
  // Signed by nobody who owns this device.
  EXPECT_EQ(-4, Revoked(Revoke(NewShareUuid(), 1, a_.pair)));
}

TEST_F(ShareTest, ARecipientReadsThroughALiveGrantOnly) {
  EXPECT_FALSE(Reads(a_, RIGHTS_PERMISSION_R));
  Share(a_);
  std::string file;
  ASSERT_TRUE(ReadFile(Certs(a_.uuid + ".public"), &file));
  ParsedKey stored(file);
  ASSERT_NE(nullptr, stored.p);
  // Saved as a version-3 type-4 record with the grant's mail, signed by the device.
  EXPECT_EQ(3, stored.p->version);
  EXPECT_EQ(4, stored.p->keyType);
  EXPECT_STREQ("alice@example.test", stored.p->mail);
  EXPECT_EQ(0, OwnerTrust_VerifyShareCert(stored.p));
  for (int p = 0; p <= 4; p++) EXPECT_EQ(p <= RIGHTS_PERMISSION_R, Reads(a_, p)) << p;
  // An ACL that names the recipient decides instead of the grant.
  ASSERT_EQ(0, OwnerTrust_Rights_SetString((a_.uuid + "#XXXXX;").c_str()));
  EXPECT_FALSE(Reads(a_, RIGHTS_PERMISSION_R));
  ASSERT_EQ(0, OwnerTrust_Rights_SetString(""));
  EXPECT_TRUE(Reads(a_, RIGHTS_PERMISSION_L));
  // A revoke-all ends it.
  ASSERT_EQ(0, Revoked(Revoke(std::string(), 1)));
  EXPECT_FALSE(Reads(a_, RIGHTS_PERMISSION_R));
}

TEST_F(ShareTest, ScopesMailInvitesPinsAndTheCache) {
  VoviLogCapture log;
  struct Case {
    const char* name;
    int scope;
    bool reads;
  } cases[] = {{"scope 1", 1, true}, {"scope 2", 2, false}, {"scope 3", 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recipient r = {a_.pair, NewShareUuid(), "r@example.test"};
    G g;
    g.recipient = r.uuid;
    g.scope = c.scope;
    ASSERT_EQ(0, Install(Grant(g)));
    // A key file as an identity certificate (no enrolment needed to read).
    ASSERT_TRUE(WriteFile(Certs(r.uuid + ".public"), r.Identity()));
    EXPECT_EQ(c.reads, Reads(r, RIGHTS_PERMISSION_R));
  }
  // An invite by mail matches the identity certificate's mail in any case.
  Recipient m = {b_.pair, NewShareUuid(), "Bob.Mixed@Example.test"};
  ASSERT_TRUE(WriteFile(Certs(m.uuid + ".public"), m.Identity()));
  G invite;
  invite.mail = "bob.mixed@example.TEST";
  ASSERT_EQ(0, Install(Grant(invite)));
  EXPECT_TRUE(Reads(m, RIGHTS_PERMISSION_R));
  // Replacing the key file drops the cached decision: a key the owner never
  // certified reads nothing.
  ASSERT_TRUE(WriteFile(Certs(m.uuid + ".public"), MakePublicRecord(*b_.pair, m.uuid, 2, "", nullptr, m.mail)));
  EXPECT_FALSE(Reads(m, RIGHTS_PERMISSION_R));
  ASSERT_TRUE(WriteFile(Certs(m.uuid + ".public"), m.Identity()));
  EXPECT_TRUE(Reads(m, RIGHTS_PERMISSION_R));

  // A pin that differs from the stored record's MD5 is skipped with a warning.
  Recipient p = {b_.pair, NewShareUuid(), "pinned@example.test"};
  ASSERT_TRUE(WriteFile(Certs(p.uuid + ".public"), p.Identity()));
  G pinned;
  pinned.recipient = p.uuid;
  pinned.pin = std::string(32, 'a');
  ASSERT_EQ(0, Install(Grant(pinned)));
  EXPECT_FALSE(Reads(p, RIGHTS_PERMISSION_R));
  EXPECT_EQ(1, log.Count("matched " + p.uuid + " but its key pin does not — refusing"));
}

TEST_F(ShareTest, RecipientKeyResults) {
  G live;
  live.recipient = a_.uuid;
  ASSERT_EQ(0, Install(Grant(live)));
  G old;
  Recipient late = {b_.pair, NewShareUuid(), "late@example.test"};
  old.recipient = late.uuid;
  old.issued = kNowS - 604801;
  ASSERT_EQ(0, Install(Grant(old)));
  Recipient none = {b_.pair, NewShareUuid(), "none@example.test"};
  Recipient ownerAsRecipient = {owner_.pair(), owner_.uuidText(), owner_.mail()};
  G self;
  self.recipient = owner_.uuidText();
  ASSERT_EQ(0, Install(Grant(self)));
  Recipient wrongProof = a_;

  struct Case {
    const char* name;
    const Recipient* r;
    std::string record;
    Bytes proof;
    int result;
  } cases[] = {
      {"no live grant", &none, none.Plain(), none.Proof(), -17},
      {"invite older than 7 days", &late, late.Plain(), late.Proof(), -18},
      {"an owner", &ownerAsRecipient, ownerAsRecipient.Plain(), ownerAsRecipient.Proof(), -21},
      {"proof by another key", &wrongProof, a_.Plain(), b_.Proof(), -4},
      {"vendor-signed owner key of another uuid", &a_,
       MakePublicRecord(*a_.pair, NewShareUuid(), 2, SHARE_TEST_MASTER_UUID, ShareTestMaster(), a_.mail), a_.Proof(),
       -1},
      {"good plain key", &a_, a_.Plain(), a_.Proof(), 0},
      {"a second plain key over the device-signed one", &a_, MakePublicRecord(*b_.pair, a_.uuid, 4, "", nullptr),
       [&] {
         Bytes d = UuidBytes(a_.uuid), der = PublicDer(*b_.pair);
         d.insert(d.end(), der.begin(), der.end());
         return SelfSignature(*b_.pair, d);
       }(),
       -19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, Enroll(*c.r, c.record, c.proof));
  }
  EXPECT_TRUE(FileExists(Certs(a_.uuid + ".public")));
  EXPECT_FALSE(FileExists(Certs(none.uuid + ".public")));
  EXPECT_FALSE(FileExists(Certs(late.uuid + ".public")));

  // An identity certificate may replace an identity certificate.
  Recipient c = {b_.pair, NewShareUuid(), "carol@example.test"};
  G forC;
  forC.recipient = c.uuid;
  ASSERT_EQ(0, Install(Grant(forC)));
  ASSERT_EQ(0, Enroll(c, c.Identity(), c.Proof()));
  std::string again = c.Identity();
  EXPECT_EQ(0, Enroll(c, again, c.Proof()));
  std::string file;
  ASSERT_TRUE(ReadFile(Certs(c.uuid + ".public"), &file));
  EXPECT_EQ(again, file);  // kept as submitted
  // A plain key may not replace it.
  EXPECT_EQ(-19, Enroll(c, c.Plain(), c.Proof()));
}

TEST_F(ShareTest, APinnedGrantTakesOnlyThePinnedKey) {
  // The pin is the MD5 of the record the recipient will submit.
  Recipient r = a_;
  std::string record = r.Identity();
  ParsedKey parsed(record);
  uint8_t md5[16];
  ASSERT_EQ(0, ComPublicKey_GetHash(parsed.p, md5));
  G g;
  g.recipient = r.uuid;
  g.pin = ToHex(md5, 16);
  ASSERT_EQ(0, Install(Grant(g)));
  // Someone who learnt the uuid binds another key first: refused.
  Recipient thief = {b_.pair, r.uuid, r.mail};
  EXPECT_EQ(-4, Enroll(thief, thief.Plain(), thief.Proof()));
  EXPECT_FALSE(FileExists(Certs(r.uuid + ".public")));
  EXPECT_EQ(0, Enroll(r, record, r.Proof()));
  EXPECT_TRUE(Reads(r, RIGHTS_PERMISSION_R));
  // Registration checks the pin as well.
  Recipient s = {b_.pair, NewShareUuid(), "s@example.test"};
  G pinned;
  pinned.recipient = s.uuid;
  pinned.pin = ToHex(md5, 16);
  Bytes grant = Grant(pinned);
  std::string plain = s.Plain();
  Bytes proof = s.Proof();
  EXPECT_EQ(-4, OwnerTrust_Share_RegisterShare(grant.data(), (int)grant.size(), (const uint8_t*)plain.data(),
                                               (int)plain.size(), proof.data(), (int)proof.size()));
  EXPECT_EQ(1, OwnerTrust_Share_Count());
}

TEST_F(ShareTest, RegistrationBindsAndRollsBack) {
  G g;
  g.recipient = a_.uuid;
  Bytes grant = Grant(g);
  std::string plain = a_.Plain();
  Bytes proof = a_.Proof();
  auto reg = [&] {
    return OwnerTrust_Share_RegisterShare(grant.data(), (int)grant.size(), (const uint8_t*)plain.data(),
                                          (int)plain.size(), proof.data(), (int)proof.size());
  };
  // A grant already in the table binds without a second commit.
  ASSERT_EQ(0, Install(grant));
  json_t* before = ReadOwnerRecord(root_.Etc("owner.trust"));
  long long sequence = JsonInt(before, "sequence");
  json_decref(before);
  ASSERT_EQ(0, reg());
  json_t* after = ReadOwnerRecord(root_.Etc("owner.trust"));
  EXPECT_EQ(sequence, JsonInt(after, "sequence"));
  json_decref(after);
  EXPECT_TRUE(Reads(a_, RIGHTS_PERMISSION_R));

  // A failed commit removes a plain key's new file again.
  G other;
  other.recipient = b_.uuid;
  grant = Grant(other);
  plain = b_.Plain();
  proof = b_.Proof();
  // A folder in the way of the record's scratch copy: the record cannot be written.
  ASSERT_TRUE(Sh("mkdir " + root_.Etc("owner.trust.tmp")));
  EXPECT_EQ(-15, reg());
  ASSERT_TRUE(Sh("rmdir " + root_.Etc("owner.trust.tmp")));
  EXPECT_FALSE(FileExists(Certs(b_.uuid + ".public")));
  EXPECT_EQ(1, OwnerTrust_Share_Count());
}

TEST_F(ShareTest, VerifiedMailsAndTheMailToTheOwner) {
  ASSERT_TRUE(WriteFile(Certs(std::string(kDevice) + ".public"), DeviceCertificate(*device_, kDevice)));
  Share(a_);
  Share(b_);
  char list[256];
  EXPECT_EQ(0, OwnerTrust_Share_GetVerifiedMailList(list, sizeof list));
  EXPECT_STREQ("", list);  // no verified mail yet
  int cursor = 0;
  uint8_t next[16];
  ASSERT_EQ(1, OwnerTrust_Share_NextUnverifiedMail(&cursor, next));
  EXPECT_EQ(UuidBytes(a_.uuid), Bytes(next, next + 16));

  // A mail certificate with another key is refused and not saved.
  ParsedKey wrong(a_.MailCert(b_.pair));
  EXPECT_EQ(-4, OwnerTrust_Share_StoreMailCert(wrong.p));
  EXPECT_FALSE(FileExists(Certs(a_.uuid + ".mail")));
  // A good one is saved, and the owner (the mail of owner 0's certificate) is
  // told through the auth client.
  AuthMailRig auth;
  ASSERT_TRUE(auth.ok());
  json_t* savedConfig = g_TuvoCore.config;
  g_TuvoCore.config = json_pack("{s:s}", "name", "VQX01");
  ParsedKey good(a_.MailCert());
  EXPECT_EQ(0, OwnerTrust_Share_StoreMailCert(good.p));
  EXPECT_TRUE(FileExists(Certs(a_.uuid + ".mail")));
  auth.RunReal(1500);
  json_decref(g_TuvoCore.config);
  g_TuvoCore.config = savedConfig;
  std::vector<std::string> mails = auth.Bodies("SendMail");
  ASSERT_EQ(1u, mails.size());
  std::string text = "\"alice@example.test\" has confirmed their email address and will now also receive alarm "
                     "notifications from your device \"VQX01\".";
  EXPECT_EQ(std::string("\x01owner@example.test\0A shared user now receives alarms\0", 54) + text +
                std::string(1, '\0'),
            mails[0]);
  EXPECT_EQ(1, OwnerTrust_Share_HasMailCert(UuidBytes(a_.uuid).data()));
  ParsedKey goodB(b_.MailCert());
  EXPECT_EQ(0, OwnerTrust_Share_StoreMailCert(goodB.p));
  EXPECT_EQ(0, OwnerTrust_Share_GetVerifiedMailList(list, sizeof list));
  EXPECT_STREQ("alice@example.test;bob@example.test", list);
  char small[10];
  EXPECT_EQ(-2, OwnerTrust_Share_GetVerifiedMailList(small, sizeof small));
  EXPECT_STREQ("", small);
  cursor = 0;
  EXPECT_EQ(0, OwnerTrust_Share_NextUnverifiedMail(&cursor, next));

  // The core's alert list carries them beside the owner's.
  char alerts[1041];
  EXPECT_EQ(3, TuvoCore_GetAlertMailList(alerts, sizeof alerts));
  EXPECT_NE(nullptr, strstr(alerts, "alice@example.test;bob@example.test"));
  // The backup store's access document names them by mail hash.
  json_t* access = SnapshotsService_BuildAccess(nullptr);
  ASSERT_NE(nullptr, access);
  char ha[65], hb[65];
  ASSERT_EQ(0, ZAS_MailHash("alice@example.test", ha));
  ASSERT_EQ(0, ZAS_MailHash("bob@example.test", hb));
  char* shares = json_dumps(json_object_get(access, "shares"), JSON_COMPACT | JSON_SORT_KEYS);
  std::string want = "[{\"id\":\"" + a_.uuid + "\",\"mailHash\":\"" + ha + "\"},{\"id\":\"" + b_.uuid +
                     "\",\"mailHash\":\"" + hb + "\"}]";
  EXPECT_EQ(want, shares);
  free(shares);
  json_decref(access);

  // An expired grant drops out of the list.
  G shortLived;
  Recipient c = {SharedTestKey(2048, 8), NewShareUuid(), "carol@example.test"};
  shortLived.recipient = c.uuid;
  shortLived.mail = c.mail;
  shortLived.expires = kNowS + 10;
  ASSERT_EQ(0, Install(Grant(shortLived)));
  ASSERT_EQ(0, Enroll(c, c.Plain(), c.Proof()));
  ParsedKey goodC(c.MailCert());
  ASSERT_EQ(0, OwnerTrust_Share_StoreMailCert(goodC.p));
  EXPECT_EQ(0, OwnerTrust_Share_GetVerifiedMailList(list, sizeof list));
  EXPECT_STREQ("alice@example.test;bob@example.test;carol@example.test", list);
  g_wallMs = (kNowS + 10) * 1000;
  EXPECT_EQ(0, OwnerTrust_Share_GetVerifiedMailList(list, sizeof list));
  EXPECT_STREQ("alice@example.test;bob@example.test", list);
}

// Leaves a recognisable pattern where the next calls' locals will live, so that
// a record read or disposed before it is set shows up as a fault, not as luck.
__attribute__((noinline)) void SoilTheStack() {
  volatile unsigned char junk[16384];
  for (size_t i = 0; i < sizeof junk; i++) junk[i] = 0xA5;
}

// An invite by mail (no recipient uuid) next to grants naming a recipient:
// enrolment, verified mail and the mail list take each for what it is.
TEST_F(ShareTest, AnInviteByMailBesideNamedRecipients) {
  ASSERT_TRUE(WriteFile(Certs(std::string(kDevice) + ".public"), DeviceCertificate(*device_, kDevice)));
  Share(a_);
  ParsedKey mailA(a_.MailCert());
  ASSERT_EQ(0, OwnerTrust_Share_StoreMailCert(mailA.p));
  G invite;
  invite.mail = "carol.invite@example.test";
  ASSERT_EQ(0, Install(Grant(invite)));
  G named;  // names b_, who has not enrolled yet
  named.recipient = b_.uuid;
  named.mail = b_.mail;
  ASSERT_EQ(0, Install(Grant(named)));
  ASSERT_EQ(3, OwnerTrust_Share_Count());

  struct Case {
    const char* what;
    int enrolled;
    int verified;
    const char* mail;
  } cases[] = {
      {"enrolled recipient with a mail certificate", 1, 1, "alice@example.test"},
      {"invite by mail", 0, 0, ""},
      {"named recipient, not enrolled", 0, 0, ""},
  };
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(cases[i].what);
    OwnerTrustShareGrant g;
    ASSERT_EQ(0, OwnerTrust_Share_GetByIndex(i, &g));
    SoilTheStack();
    EXPECT_EQ(cases[i].enrolled, OwnerTrust_Share_IsEnrolled(&g));
    char mail[OWNERTRUST_MAIL_MAX + 1] = "x";
    SoilTheStack();
    EXPECT_EQ(cases[i].verified, OwnerTrust_Share_GetVerifiedMail(&g, mail, sizeof mail));
    EXPECT_STREQ(cases[i].mail, mail);
  }
  char list[256];
  SoilTheStack();
  EXPECT_EQ(0, OwnerTrust_Share_GetVerifiedMailList(list, sizeof list));
  EXPECT_STREQ("alice@example.test", list);
  char alerts[1041];
  SoilTheStack();
  EXPECT_EQ(2, TuvoCore_GetAlertMailList(alerts, sizeof alerts));
  EXPECT_NE(nullptr, strstr(alerts, "alice@example.test"));

  // Once b_ enrols and its mail is certified, the named grant counts too; the
  // invite stays out.
  ASSERT_EQ(0, Enroll(b_, b_.Plain(), b_.Proof()));
  ParsedKey mailB(b_.MailCert());
  ASSERT_EQ(0, OwnerTrust_Share_StoreMailCert(mailB.p));
  SoilTheStack();
  EXPECT_EQ(0, OwnerTrust_Share_GetVerifiedMailList(list, sizeof list));
  EXPECT_STREQ("alice@example.test;bob@example.test", list);
}

TEST(ShareResults, ErrorTexts) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{-1, "bad format"},   {-8, "expired"},       {-14, "same owner"}, {-16, "cloud required"},
               {-20, "transfer unsupported"}, {-22, "same network"}, {-23, "refused"},   {-30, "refused"},
               {5, "refused"}};
  for (const Case& c : cases) EXPECT_STREQ(c.text, OwnerTrust_Share_ErrorText(c.code)) << c.code;
}

}  // namespace
