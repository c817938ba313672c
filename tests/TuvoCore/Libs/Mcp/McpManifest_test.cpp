// Manifests and tokens in process: two verified owners in the ownership record
// (written by the independent record writer, loaded through the store),
// manifests laid out and signed by the apps' side (mcp_manifest.py with
// openssl), a test wall clock.
#include "Mcp/McpManifest.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <functional>
#include <string>

#include "McpTestSupport.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrustTestSupport.h"
#include "TuvoCore.h"
#include "cloud/VoviWire.h"
#include "vOviTestStack.h"

using namespace tuvotest;

namespace {

const char* kId = "6d1a8c2e-4b3f-4a5d-9e7c-1f2a3b4c5d6e";
const char* kNetwork = "6a0e2c4d-8b1f-4e3a-9c5d-7f1e2d3c4b5a";
const char* kMaster = "4d415354-4552-4000-8000-0000000000aa";

uint64_t g_wall = 0;
bool g_set = false;
uint64_t Wall() { return g_wall; }
int IsSet() { return g_set ? 1 : 0; }

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.ok());
    ASSERT_TRUE(a.ok() && b.ok());
    const TestKeyPair* master = SharedTestKey(2048, 0);
    ASSERT_NE(nullptr, master);
    std::string record = MakePublicRecord(*master, kMaster, 255, kMaster, master);
    ASSERT_EQ(0, ComPublicKey_SetMasterRecord((const uint8_t*)record.data(), record.size()));
    std::string certA = MakePublicRecord(*a.pair(), a.uuidText(), 2, kMaster, master, a.mail());
    std::string certB = MakePublicRecord(*b.pair(), b.uuidText(), 2, kMaster, master, b.mail());
    std::string desc = "{\"key\":\"" + ToHex(ToBytes(a.record())) + "\",\"cert\":\"" + ToHex(ToBytes(certA)) +
                       "\",\"owners\":[{\"state\":2,\"blob\":\"" + ToHex(ToBytes(certB)) + "\"}]}";
    ASSERT_TRUE(WriteOwnerRecord(root.Etc("owner.trust"), desc));
    ASSERT_EQ(0, OwnerTrust_Initialize());
    ASSERT_EQ(2, OwnerTrust_OwnerCount());
    savedNetwork = g_TuvoCore.networkId;
    g_TuvoCore.networkId = ParseValue(std::string("UUID(") + kNetwork + ")");
    McpManifest_Reset();
    g_set = false;
    g_wall = 0;
    McpManifest_SetClock(Wall, IsSet);
  }
  void TearDown() override {
    McpManifest_SetClock(nullptr, nullptr);
    McpManifest_Reset();
    g_TuvoCore.networkId = savedNetwork;
    OwnerTrust_Dispose();
    ComPublicKey_SetMasterRecord(nullptr, 0);
  }
  // A manifest description: one site (this network), the given tokens.
  static std::string Desc(const std::string& id, uint32_t version, const std::string& signer,
                          const std::string& tokens, const std::string& extra = "") {
    return "{\"v\":1,\"manifestId\":\"" + id + "\",\"version\":" + std::to_string(version) + ",\"signerId\":\"" +
           signer + "\",\"sites\":[{\"name\":\"home\",\"network\":\"" + kNetwork + "\"}],\"tokens\":[" + tokens +
           "]" + extra + "}";
  }
  static std::string Token(const Bytes& secret, int scope, uint64_t expires = 0) {
    return "{\"hash\":\"" + Sha256Hex(secret) + "\",\"scope\":" + std::to_string(scope) +
           ",\"expiresAt\":" + std::to_string(expires) + ",\"label\":\"agent\"}";
  }
  // Parses and installs the signed document. The install result (-100 when
  // it does not even sign or parse).
  int Install(const std::string& desc, const TestOwner& by, int* changed = nullptr) {
    std::string doc = SignManifest(desc, *by.pair());
    json_t* j = json_loads(doc.c_str(), 0, nullptr);
    McpManifest m;
    int parsed = McpManifest_Parse(&m, j);
    json_decref(j);
    if (doc.empty() || parsed != 0) return -100;
    int c = 0;
    int rc = McpManifest_Install(&m, &c);
    if (changed != nullptr) *changed = c;
    return rc;
  }
  McpManifestSeen Row(const std::string& id) {
    McpManifestSeen row{};
    uuid u;
    uuid_tryParse(&u, id.c_str());
    for (int i = 0; i < McpManifest_SeenCount(); i++) {
      McpManifest_GetSeen(i, &row);
      if (memcmp(row.id, u.data, 16) == 0) return row;
    }
    return McpManifestSeen{};
  }

  OwnerTrustRoot root;
  TestOwner a{3, "a@example.test"}, b{4, "b@example.test"};
  ComValue savedNetwork{};
  VoviLogCapture log;
};

TEST_F(ManifestTest, TheTokenAndTranscriptLayout) {
  // The token is base64 of the id's bytes and the secret; URL-safe alike.
  const std::string token = McpToken(kId, McpSecret());
  EXPECT_EQ("bRqMLks/Sl2efB8qO0xdbgABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f", token);
  EXPECT_EQ("630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd", Sha256Hex(McpSecret()));
  uint8_t out[48];
  std::string urlSafe = token;
  for (char& c : urlSafe)
    if (c == '/') c = '_';
  EXPECT_EQ(48, McpManifest_Base64Decode(urlSafe.c_str(), out, 48, 48));
  EXPECT_EQ(0x6d, out[0]);
  EXPECT_EQ(0x1f, out[47]);
  // One site and one token make 211 bytes, laid out as the apps do.
  std::string transcript;
  std::string doc = SignManifest(Desc(kId, 1, a.uuidText(), Token(McpSecret(), 3)), *a.pair(), &transcript);
  ASSERT_FALSE(doc.empty());
  json_t* j = json_loads(doc.c_str(), 0, nullptr);
  McpManifest m;
  ASSERT_EQ(0, McpManifest_Parse(&m, j));
  json_decref(j);
  uint8_t mine[MCPMANIFEST_TRANSCRIPT_MAX];
  ASSERT_EQ(211, McpManifest_Transcript(&m, mine, sizeof mine));
  EXPECT_EQ(ToHex(ToBytes(transcript)), ToHex(mine, 211));
  EXPECT_EQ(-4, McpManifest_Transcript(&m, mine, 210));
  uint8_t owner[16];
  EXPECT_EQ(0, McpManifest_VerifySignature(&m, owner));
  EXPECT_EQ(0, memcmp(owner, a.uuid(), 16));
}

TEST_F(ManifestTest, Base64RulesGiveTheirCodes) {
  uint8_t out[48];
  struct Case {
    const char* text;
    int expected, result;
  } cases[] = {
      {nullptr, 0, -1},
      {"==", 0, -2},
      {"QUJD", 3, 3},
      {"QUJD", 4, -3},
      {"QU!D", 0, -6},
      {"QUJD+/-_", 0, 6},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, McpManifest_Base64Decode(c.text, out, 48, c.expected)) << c.text;
  EXPECT_EQ(-4, McpManifest_Base64Decode(std::string(73, 'A').c_str(), out, 48, 0));
}

TEST_F(ManifestTest, EveryReasonFromInstallationAndAuthorization) {
  const std::string token = McpToken(kId, McpSecret());
  McpVerdict v;
  uint32_t have = 99;
  EXPECT_EQ(-3, McpManifest_Authorize(token.c_str(), 0, &v, &have));
  EXPECT_EQ(0u, have);

  // Signed by b although it names a: b's key verifies in the second pass and b is recorded.
  int changed = 0;
  ASSERT_EQ(0, Install(Desc(kId, 3, a.uuidText(), Token(McpSecret(), 3) + "," + Token(McpSecret(1), 1, 2000)), b,
                       &changed));
  EXPECT_EQ(1, changed);
  EXPECT_EQ(0, memcmp(Row(kId).owner, b.uuid(), 16));
  EXPECT_EQ(3u, Row(kId).version);
  EXPECT_EQ(1, log.Count(std::string("MCP manifest installed: ") + kId + " v3 (was v0, 1 sites, 2 tokens, signer " +
                         b.uuidText().substr(0, 8) + ")"));
  ASSERT_EQ(0, McpManifest_Authorize(token.c_str(), 3, &v, &have));
  EXPECT_EQ(3u, v.scope);
  EXPECT_EQ(1, McpManifest_HasScope(&v, MCPMANIFEST_SCOPE_ACT));
  EXPECT_EQ(0, McpManifest_HasScope(nullptr, MCPMANIFEST_SCOPE_READ));
  EXPECT_EQ(-3, McpManifest_Authorize(token.c_str(), 4, &v, &have));
  EXPECT_EQ(3u, have);

  const std::string other = McpToken(kId, McpSecret(1));
  const std::string unknown = McpToken(kId, McpSecret(7));
  std::string shortToken = McpToken(kId, McpSecret()).substr(0, 60);
  std::string bang = token;
  bang[10] = '!';
  struct Case {
    const char* name;
    std::function<int()> act;
    int expected;
  } cases[] = {
      {"another owner for the same id", [&] { return Install(Desc(kId, 4, a.uuidText(), Token(McpSecret(), 3)), a); },
       -6},
      {"the same version again", [&] { return Install(Desc(kId, 3, a.uuidText(), Token(McpSecret(), 3) + "," +
                                                            Token(McpSecret(1), 1, 2000)), b); }, 0},
      {"an older version", [&] { return Install(Desc(kId, 2, a.uuidText(), Token(McpSecret(), 3)), b); }, -5},
      {"no signSize", [&] { return Install(Desc(kId, 5, a.uuidText(), "", ",\"signSize\":0"), b); }, -100},
      {"a 256-byte signature named 128", [&] {
         return Install(Desc(kId, 5, b.uuidText(), Token(McpSecret(), 3), ",\"signSize\":1"), b);
       }, -9},
      {"a short signature", [&] {
         return Install(Desc(kId, 5, b.uuidText(), Token(McpSecret(), 3), ",\"signatureBytes\":200"), b);
       }, -9},
      {"expiry without a clock", [&] { return McpManifest_Authorize(other.c_str(), 0, &v, &have); }, -13},
      {"expiry at the current second", [&] {
         g_set = true;
         g_wall = 2000 * 1000;
         return McpManifest_Authorize(other.c_str(), 0, &v, &have);
       }, -14},
      {"before the expiry", [&] {
         g_wall = 1999 * 1000 + 999;
         return McpManifest_Authorize(other.c_str(), 0, &v, &have);
       }, 0},
      {"a secret it does not list", [&] { return McpManifest_Authorize(unknown.c_str(), 0, &v, &have); }, -12},
      {"a token with !", [&] { return McpManifest_Authorize(bang.c_str(), 0, &v, &have); }, -2},
      {"a short token", [&] { return McpManifest_Authorize(shortToken.c_str(), 0, &v, &have); }, -2},
      {"another network", [&] {
         g_TuvoCore.networkId = ParseValue("UUID(11111111-2222-4333-8444-555555555555)");
         int rc = McpManifest_Authorize(token.c_str(), 0, &v, &have);
         g_TuvoCore.networkId = ParseValue(std::string("UUID(") + kNetwork + ")");
         return rc;
       }, -11},
      {"blocked", [&] {
         uuid u;
         uuid_tryParse(&u, kId);
         McpManifest_Block(u.data);
         return McpManifest_Authorize(token.c_str(), 0, &v, &have);
       }, -10},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.act()) << c.name;
  EXPECT_EQ(1, log.Count(std::string("MCP manifest re-sent: ") + kId + " v3 (was v3"));
  EXPECT_EQ(1, log.Count(std::string("MCP request refused: wrongSigner (") + kId + ")"));
  EXPECT_EQ(-10, Install(Desc(kId, 3, a.uuidText(), Token(McpSecret(), 3)), b));

  // A ninth id beside eight blocked rows finds no row.
  McpManifest_Reset();
  for (int i = 0; i < 8; i++) {
    uint8_t id[16] = {0};
    id[0] = (uint8_t)(i + 1);
    ASSERT_EQ(0, McpManifest_Block(id));
  }
  EXPECT_EQ(-16, Install(Desc(kId, 1, b.uuidText(), Token(McpSecret(), 3)), b));
  uint8_t ninth[16] = {9};
  EXPECT_EQ(-16, McpManifest_Block(ninth));
  EXPECT_EQ(1, log.Count("Every manifest row is already blocked (8) - refusing; the escape is unblock"));
}

TEST_F(ManifestTest, AFullTableGivesUpTheRowUsedLongestAgo) {
  for (int i = 0; i < 8; i++) {
    McpVerdict v{};
    v.id[0] = (uint8_t)(i + 1);
    v.version = 1;
    ASSERT_EQ(0, McpManifest_NoteUse(&v, 100 + (uint64_t)i));
  }
  McpVerdict newer{};
  newer.id[0] = 42;
  ASSERT_EQ(0, McpManifest_NoteUse(&newer, 500));
  EXPECT_EQ(8, McpManifest_SeenCount());
  uint8_t first[16] = {1};
  EXPECT_EQ(0, McpManifest_HasSeen(first));
  EXPECT_EQ(1, log.Count("The manifest table is full: dropping 01000000-0000-0000-0000-000000000000"));
}

TEST_F(ManifestTest, TheSeenTableRoundTripsThroughItsExport) {
  ASSERT_EQ(0, Install(Desc(kId, 7, a.uuidText(), Token(McpSecret(), 3)), a));
  McpVerdict v;
  uint32_t have = 0;
  ASSERT_EQ(0, McpManifest_Authorize(McpToken(kId, McpSecret()).c_str(), 0, &v, &have));
  ASSERT_EQ(0, McpManifest_NoteUse(&v, 1234));
  uint8_t blocked[16] = {0xab};
  ASSERT_EQ(0, McpManifest_Block(blocked));
  json_t* state = nullptr;
  ASSERT_EQ(0, McpManifest_ExportState(&state));
  char* text = json_dumps(state, JSON_COMPACT);
  std::string exported = text;
  free(text);
  EXPECT_EQ("{\"manifests\":[{\"manifestId\":\"" + std::string(kId) + "\",\"signerId\":\"" + a.uuidText() +
                "\",\"version\":7,\"blocked\":false,\"firstSeen\":0,\"lastUse\":1234,\"calls\":1},"
                "{\"manifestId\":\"ab000000-0000-0000-0000-000000000000\",\"signerId\":"
                "\"00000000-0000-0000-0000-000000000000\",\"version\":0,\"blocked\":true,\"firstSeen\":0,"
                "\"lastUse\":0,\"calls\":0}]}",
            exported);
  McpManifest_Reset();
  ASSERT_EQ(0, McpManifest_ImportState(state));
  json_decref(state);
  json_t* again = nullptr;
  ASSERT_EQ(0, McpManifest_ExportState(&again));
  text = json_dumps(again, JSON_COMPACT);
  EXPECT_EQ(exported, text);
  free(text);
  json_decref(again);
  // Imported rows are seen, but no manifest is cached: it must come again.
  int sites = 0, tokens = 0;
  uuid u;
  uuid_tryParse(&u, kId);
  EXPECT_EQ(-1, McpManifest_CachedCounts(u.data, &sites, &tokens));
  EXPECT_EQ(-3, McpManifest_Authorize(McpToken(kId, McpSecret()).c_str(), 0, &v, &have));
  // The high-water mark survived: an older manifest stays out.
  EXPECT_EQ(-5, Install(Desc(kId, 6, a.uuidText(), Token(McpSecret(), 3)), a));
  EXPECT_EQ(-1, McpManifest_ImportState(nullptr));
}

}  // namespace
