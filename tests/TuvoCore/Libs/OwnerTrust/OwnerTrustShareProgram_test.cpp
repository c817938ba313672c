// The share channel "STRING(OwnerTrust)" and the cloud sync of the real program
// in the sandbox, with the router and auth stand-ins and the test client.
// Grants, revocations, transfer records and self-signatures come from
// tests/support/share_records.py (openssl signatures), sent base64url without
// padding.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/wait.h>

#include <string>

#include "ControllerRig.h"
#include "CryptoTestSupport.h"
#include "OwnerTrustTestSupport.h"
#include "ProcessTestSupport.h"
#include "ShareTestSupport.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

const char kNetwork[] = "5b1f6c1e-7d2a-4c3b-9e8f-0a1b2c3d4e5f";

std::string B64Url(const Bytes& b) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < b.size(); i += 3) {
    uint32_t v = (uint32_t)b[i] << 16 | (i + 1 < b.size() ? (uint32_t)b[i + 1] << 8 : 0) |
                 (i + 2 < b.size() ? b[i + 2] : 0);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    if (i + 1 < b.size()) out += a[(v >> 6) & 63];
    if (i + 2 < b.size()) out += a[v & 63];
  }
  return out;
}

std::string Json(const ClientReply& r) { return r.json.substr(0, r.json.find('\0')); }

class ShareChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_.ok() && b_.ok() && r_.ok());
    ASSERT_TRUE(rig.SetUp());
    // Two Verified owners, their certificates signed by the auth stand-in's master.
    ASSERT_TRUE(WriteOwnerRecord(rig.box.Etc("tuvo/owner.trust"),
                                 "{\"key\":\"" + ToHex(ToBytes(a_.record())) + "\",\"cert\":\"" +
                                     ToHex(ToBytes(a_.Certificate(*rig.auth))) + "\",\"owners\":[{\"state\":2,\"blob\":\"" +
                                     ToHex(ToBytes(b_.Certificate(*rig.auth))) + "\"}]}"));
    ASSERT_TRUE(WriteFile(rig.box.StorageFile("config.json"),
                          std::string("{\"version\":1,\"name\":\"VQX01\",\"network\":\"UUID(") + kNetwork + ")\"}"));
    ASSERT_TRUE(rig.StartAndConnect()) << rig.box.Output();
    ASSERT_TRUE(rig.Encrypt(rig.Core())) << rig.box.Output();
  }
  ClientReply Call(const char* channel, const std::string& method, const std::string& json,
                   const ClientSigner* signer) {
    ClientReply r;
    rig.client.EncryptedRequest(ParseValue(channel), method, json, &r, 8000, signer);
    return r;
  }
  ClientReply Share(const std::string& json, const ClientSigner* signer) {
    return Call("STRING(OwnerTrust)", "share", json, signer);
  }
  std::string Grant(const std::string& recipient, const std::string& id, const std::string& mail = "r@example.test") {
    Bytes g = ShareRecord("grant", "{\"key\":\"" + KeyFileOf(*a_.pair()) + "\",\"grant_id\":\"" + id +
                                       "\",\"device\":\"" RIG_DEVICE_ID "\",\"recipient\":\"" + recipient +
                                       "\",\"mail\":\"" + mail + "\",\"scope\":1,\"issued\":" +
                                       std::to_string((long long)time(nullptr) - 60) + "}");
    return B64Url(g);
  }
  std::string Transfer(const TestOwner& signer, const std::string& newOwner, const std::string& mail,
                       const std::string& blob, uint64_t expires = 0) {
    Bytes t = ShareRecord("transfer", "{\"key\":\"" + KeyFileOf(*signer.pair()) +
                                          "\",\"device\":\"" RIG_DEVICE_ID "\",\"second\":\"" + b_.uuidText() +
                                          "\",\"new_owner\":\"" + newOwner + "\",\"mail\":\"" + mail +
                                          "\",\"blob\":\"" + ToHex(ToBytes(blob)) + "\",\"issued\":1,\"expires\":" +
                                          std::to_string(expires) + "}");
    return "{\"grant\":\"" + B64Url(t) + "\"}";
  }

  TestOwner a_{3, "owner@example.test"};
  TestOwner b_{4, "second@example.test"};
  TestOwner r_{5, "r@example.test", 4};  // a share recipient's plain key
  ControllerRig rig;
};

TEST_F(ShareChannel, GrantsEnrolmentListingAndReading) {
  ClientReply r = Share("{\"cmd\":\"install\"}", &a_.signer());
  ASSERT_TRUE(r.arrived) << rig.box.Output();
  EXPECT_EQ("{\"code\":0,\"data\":{\"result\":-1,\"error\":\"bad format\"}}", Json(r));
  EXPECT_EQ("{\"code\":-1}", Json(Share("{\"cmd\":\"nope\"}", &a_.signer())));
  EXPECT_EQ("{\"error\":\"bad format\",\"result\":-1}",
            ReplyData(Share("{\"cmd\":\"install\",\"grant\":\"!!!!\"}", &a_.signer())));

  std::string id = NewShareUuid();
  r = Share("{\"cmd\":\"install\",\"grant\":\"" + Grant(r_.uuidText(), id) + "\"}", nullptr);
  EXPECT_EQ("{\"result\":0}", ReplyData(r)) << Json(r);
  Bytes proof = UuidBytes(r_.uuidText()), der = PublicDer(*r_.pair());
  proof.insert(proof.end(), der.begin(), der.end());
  r = Share("{\"cmd\":\"enroll\",\"uuid\":\"" + r_.uuidText() + "\",\"pubkey\":\"" + B64Url(ToBytes(r_.record())) +
                "\",\"selfSig\":\"" + B64Url(SelfSignature(*r_.pair(), proof)) + "\"}",
            nullptr);
  EXPECT_EQ("{\"result\":0}", ReplyData(r)) << Json(r);

  // The listing: owners only.
  EXPECT_EQ("{\"code\":-403}", Json(Share("{\"cmd\":\"list\"}", &r_.signer())));
  r = Share("{\"cmd\":\"list\"}", &a_.signer());
  json_error_t e;
  json_t* d = json_loads(ReplyData(r).c_str(), 0, &e);
  ASSERT_NE(nullptr, d) << Json(r);
  EXPECT_EQ(0, json_integer_value(json_object_get(d, "result")));
  EXPECT_EQ(0, json_integer_value(json_object_get(d, "epoch")));
  json_t* g = json_array_get(json_object_get(d, "grants"), 0);
  EXPECT_EQ(1u, json_array_size(json_object_get(d, "grants")));
  EXPECT_STREQ(id.c_str(), json_string_value(json_object_get(g, "grantId")));
  EXPECT_STREQ(r_.uuidText().c_str(), json_string_value(json_object_get(g, "recipient")));
  EXPECT_STREQ("r@example.test", json_string_value(json_object_get(g, "mail")));
  EXPECT_EQ(1, json_integer_value(json_object_get(g, "scope")));
  EXPECT_GT(json_integer_value(json_object_get(g, "issuedAt")), 0);
  EXPECT_EQ(0, json_integer_value(json_object_get(g, "expiresAt")));
  EXPECT_TRUE(json_is_true(json_object_get(g, "enrolled")));
  EXPECT_TRUE(json_is_false(json_object_get(g, "mailVerified")));
  json_decref(d);

  // The recipient reads through the grant and writes nothing.
  r = Call("STRING(Core)", "Read", "{}", &r_.signer());
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ(0, r.code) << Json(r);
  EXPECT_EQ("{\"code\":-403}", Json(Call("STRING(Core)", "Write", "{\"name\":\"x\"}", &r_.signer())));
  // Revoked: no more reading.
  Bytes rev = ShareRecord("revoke", "{\"key\":\"" + KeyFileOf(*a_.pair()) + "\",\"device\":\"" RIG_DEVICE_ID
                                    "\",\"grant_id\":\"" + id + "\",\"epoch\":0,\"issued\":1}");
  EXPECT_EQ("{\"result\":0}", ReplyData(Share("{\"cmd\":\"revoke\",\"instruction\":\"" + B64Url(rev) + "\"}", nullptr)));
  EXPECT_EQ("{\"code\":-403}", Json(Call("STRING(Core)", "Read", "{}", &r_.signer())));
}

// An invite by mail (no recipient uuid) beside a grant naming its recipient:
// the listing answers both, the invite neither enrolled nor verified, and the
// program goes on to rebuild its alert-mail list and answer again.
TEST_F(ShareChannel, AnInviteByMailIsListedBesideANamedGrant) {
  std::string invite = NewShareUuid(), named = NewShareUuid();
  ClientReply r = Share("{\"cmd\":\"install\",\"grant\":\"" + Grant("", invite, "invitee@example.test") + "\"}", nullptr);
  ASSERT_TRUE(r.arrived) << rig.box.Output();
  EXPECT_EQ("{\"result\":0}", ReplyData(r)) << Json(r);
  r = Share("{\"cmd\":\"install\",\"grant\":\"" + Grant(r_.uuidText(), named) + "\"}", nullptr);
  EXPECT_EQ("{\"result\":0}", ReplyData(r)) << Json(r);

  for (int round = 0; round < 2; round++) {  // a listing that survives is also a second listing
    SCOPED_TRACE(round);
    r = Share("{\"cmd\":\"list\"}", &a_.signer());
    ASSERT_TRUE(r.arrived) << rig.box.Output();
    json_t* d = json_loads(ReplyData(r).c_str(), 0, nullptr);
    ASSERT_NE(nullptr, d) << Json(r);
    json_t* grants = json_object_get(d, "grants");
    ASSERT_EQ(2u, json_array_size(grants)) << Json(r);
    json_t* g = json_array_get(grants, 0);
    EXPECT_STREQ(invite.c_str(), json_string_value(json_object_get(g, "grantId")));
    EXPECT_STREQ("00000000-0000-0000-0000-000000000000", json_string_value(json_object_get(g, "recipient")));
    EXPECT_STREQ("invitee@example.test", json_string_value(json_object_get(g, "mail")));
    EXPECT_TRUE(json_is_false(json_object_get(g, "enrolled")));
    EXPECT_TRUE(json_is_false(json_object_get(g, "mailVerified")));
    g = json_array_get(grants, 1);
    EXPECT_STREQ(named.c_str(), json_string_value(json_object_get(g, "grantId")));
    EXPECT_STREQ(r_.uuidText().c_str(), json_string_value(json_object_get(g, "recipient")));
    EXPECT_TRUE(json_is_false(json_object_get(g, "enrolled")));
    EXPECT_TRUE(json_is_false(json_object_get(g, "mailVerified")));
    json_decref(d);
  }
  // Each install asked for a rebuild of the central data, whose alert-mail list
  // reads every grant: the program did it on its next pass and runs on. What
  // the router holds names the owners' certified mails, never the invite.
  // The data leaves when a heartbeat's answer asks for it: wait for it.
  std::string list;
  auto mailList = [&] {
    if (rig.router.centralData().empty()) return false;
    json_t* central = json_loads(rig.router.centralData().back().text.c_str(), 0, nullptr);
    const char* mails = json_string_value(json_object_get(central, "mail"));
    list = mails != nullptr ? mails : "";
    json_decref(central);
    return list.find("owner@example.test") != std::string::npos;
  };
  EXPECT_TRUE(rig.WaitFor(mailList, 60000)) << list;
  EXPECT_EQ(std::string::npos, list.find("invitee@example.test")) << list;
  r = Call("STRING(Core)", "Read", "{}", &a_.signer());
  ASSERT_TRUE(r.arrived) << rig.box.Output();
  EXPECT_EQ(0, r.code) << Json(r);
  EXPECT_TRUE(rig.box.Running()) << rig.box.Output();
}

TEST_F(ShareChannel, AnOwnerRotatesOnlyItsOwnKey) {
  const TestKeyPair* fresh = SharedTestKey(2048, 6);
  ASSERT_NE(nullptr, fresh);
  std::string newCert = rig.auth->MasterSigned(*fresh, a_.uuidText(), 2, a_.mail());
  struct Case {
    const char* name;
    std::string body;
    const char* data;
  } cases[] = {
      {"another owner's key under this owner's signature",
       Transfer(a_, b_.uuidText(), b_.mail(), rig.auth->MasterSigned(*fresh, b_.uuidText(), 2, b_.mail())),
       "{\"error\":\"same owner\",\"result\":-14}"},
      {"the owner's current key", Transfer(b_, a_.uuidText(), a_.mail(), a_.Certificate(*rig.auth)),
       "{\"error\":\"same owner\",\"result\":-14}"},
      {"expired", Transfer(a_, a_.uuidText(), a_.mail(), newCert, 1000), "{\"error\":\"expired\",\"result\":-8}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientReply r = Call("STRING(OwnerTrust)", "transfer", c.body, nullptr);
    ASSERT_TRUE(r.arrived) << rig.box.Output();
    EXPECT_EQ(c.data, ReplyData(r));
  }
  // A correctly signed record for a uuid that is no owner: unsupported.
  std::string stranger = NewShareUuid();
  ClientReply r = Call("STRING(OwnerTrust)", "transfer",
                       Transfer(a_, stranger, "x@example.test", rig.auth->MasterSigned(*fresh, stranger, 2, "x@example.test")),
                       nullptr);
  EXPECT_EQ("{\"error\":\"transfer unsupported\",\"result\":-20}", ReplyData(r));

  r = Call("STRING(OwnerTrust)", "transfer", Transfer(a_, a_.uuidText(), a_.mail(), newCert), nullptr);
  EXPECT_EQ("{\"result\":0}", ReplyData(r)) << Json(r);
  ClientSigner rotated;
  ComKey key{};
  std::string derFile = KeyFileOf(*fresh);
  ASSERT_TRUE(LoadSigner(derFile, a_.uuidText().c_str(), &rotated, &key));
  r = Call("STRING(Core)", "GetRights", "{}", &rotated);
  EXPECT_EQ(0, r.code) << Json(r);
  EXPECT_EQ("{\"code\":-403}", Json(Call("STRING(Core)", "GetRights", "{}", &a_.signer())));
  ComKey_Dispose(&key);
}

TEST_F(ShareChannel, OnlyAnOwnerMovesTheControllerToAnotherNetwork) {
  for (std::string same : {std::string(kNetwork), "UUID(" + std::string(kNetwork) + ")"}) {
    SCOPED_TRACE(same);
    ClientReply r = Share("{\"cmd\":\"setnetwork\",\"network\":\"" + same + "\"}", &a_.signer());
    ASSERT_TRUE(r.arrived) << rig.box.Output();
    EXPECT_EQ("{\"error\":\"same network\",\"result\":-22}", ReplyData(r));
  }
  std::string next = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // Not for a recipient, a stranger or an unsigned request.
  EXPECT_EQ("{\"code\":-403}", Json(Share("{\"cmd\":\"setnetwork\",\"network\":\"" + next + "\"}", &r_.signer())));
  EXPECT_EQ("{\"code\":-403}", Json(Share("{\"cmd\":\"setnetwork\",\"network\":\"" + next + "\"}", nullptr)));
  ClientReply r = Share("{\"cmd\":\"setnetwork\",\"network\":\"" + next + "\"}", &b_.signer());
  EXPECT_EQ("{\"result\":0}", ReplyData(r)) << Json(r);
  // The restart executes the program again (same process): its start-up banner
  // shows a second time.
  auto starts = [&] { return CountOf(rig.box.Output(), "OwnerTrust: module registered"); };
  size_t before = starts();
  uint64_t asked = SteadyMs();
  ASSERT_TRUE(rig.WaitFor([&] { return starts() > before; }, 15000)) << rig.box.Output();
  EXPECT_GE(SteadyMs() - asked, 2500u);
  json_error_t e;
  json_t* config = json_load_file(rig.box.StorageFile("config.json").c_str(), 0, &e);
  EXPECT_STREQ(("UUID(" + next + ")").c_str(), json_string_value(json_object_get(config, "network")));
  json_decref(config);
  rig.box.Kill();
}

// After a local claim (one Pending owner) the program asks the auth server for
// the owner's certificate about 30 s after its first pass and is promoted by
// the master-signed answer.
TEST(ShareCloudSync, APendingOwnerIsPromotedByTheAuthServersCertificate) {
  TestOwner owner(3, "owner@example.test");
  ASSERT_TRUE(owner.ok());
  ControllerRig rig;
  ASSERT_TRUE(rig.SetUp());
  ASSERT_TRUE(WriteOwnerRecord(rig.box.Etc("tuvo/owner.trust"), "{\"key\":\"" + ToHex(ToBytes(owner.record())) + "\"}"));
  rig.auth->SetPublicKeyAnswer(owner.uuidText(), owner.Certificate(*rig.auth));
  uint64_t started = SteadyMs();
  ASSERT_TRUE(rig.StartAndConnect()) << rig.box.Output();
  ASSERT_TRUE(rig.WaitFor([&] { return !rig.auth->publicKeyRequests().empty(); }, 60000)) << rig.box.Output();
  uint64_t after = SteadyMs() - started;
  EXPECT_GE(after, 29000u);
  EXPECT_LE(after, 50000u);
  EXPECT_EQ(std::string("\x01", 1) + FromBytes(UuidBytes(owner.uuidText())), rig.auth->publicKeyRequests()[0].body);
  ASSERT_TRUE(rig.WaitFor(
      [&] {
        json_t* rec = ReadOwnerRecord(rig.box.Etc("tuvo/owner.trust"));
        bool done = rec != nullptr && JsonInt(rec, "state") == 2 && JsonInt(rec, "C") > 0;
        json_decref(rec);
        return done;
      },
      10000));
  ASSERT_TRUE(rig.Encrypt(rig.Core())) << rig.box.Output();
  ClientReply r;
  rig.client.Request(rig.Core(), "Discover", "{}", &r, 5000);
  EXPECT_NE(std::string::npos, ReplyData(r).find("\"state\":\"verified\"")) << ReplyData(r);
  rig.client.Request(rig.Core(), "GetRights", "{}", &r, 5000, &owner.signer());
  EXPECT_EQ(0, r.code) << Json(r);
}

}  // namespace
