// The Core session, the home network and the device key of the real program,
// through the router stand-in and a test client.
#include <gtest/gtest.h>
#include <jansson.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include "Communication/ComPrivateKey.h"
#include "Communication/ComPublicKey.h"
#include "ControllerRig.h"
#include "CryptoTestSupport.h"
#include "OwnerTrustTestSupport.h"
#include "ProcessTestSupport.h"
#include "TuvoCoreSession.h"

using namespace tuvotest;

namespace {

const std::string kId = RIG_DEVICE_ID;

json_t* Load(const std::string& text) {
  json_error_t e;
  return json_loads(text.c_str(), JSON_DECODE_ANY, &e);
}

std::string Str(json_t* j, const char* path1, const char* path2 = nullptr) {
  json_t* v = json_object_get(j, path1);
  if (path2 != nullptr) v = json_object_get(v, path2);
  return json_is_string(v) ? json_string_value(v) : "<missing>";
}

mode_t Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A parsed key file of the sandbox, without the program's platform paths.
bool ParsePublic(const std::string& path, ComPublicKey* out) {
  if (ComPublicKey_Initialize(out, nullptr, 0) < 0) return false;
  return ComPublicKey_LoadFromFile(out, path.c_str()) == 0;
}

class CoreSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.SetUp()); }
  void StartAndConnect() { ASSERT_TRUE(rig.StartAndConnect()) << rig.box.Output(); }
  ClientReply Call(const SessionTarget& t, const std::string& method, const std::string& json = "{}",
                   int timeoutMs = 3000, const ClientSigner* signer = nullptr) {
    ClientReply r;
    rig.client.Request(t, method, json, &r, timeoutMs, signer);
    return r;
  }
  // A request on the client's encrypted session (opened on first use), to
  // the Core session or one of its channels.
  ClientReply Secure(const std::string& method, const std::string& json, const ClientSigner* signer,
                     const ComValue& channel = ComValue{}) {
    ClientReply r;
    if (!rig.client.encrypted()) {
      EXPECT_TRUE(rig.Encrypt(rig.Core())) << rig.box.Output();
    }
    rig.client.EncryptedRequest(channel, method, json, &r, 5000, signer);
    return r;
  }
  static std::string Json(const ClientReply& r) { return r.json.substr(0, r.json.find('\0')); }
  // An owner record in the sandbox before the start: the owner pending, or
  // verified with its certificate signed by the auth stand-in's master key.
  void WriteOwner(const TestOwner& o, bool verified) {
    std::string desc = "{\"key\":\"" + ToHex(ToBytes(o.record())) + "\"";
    if (verified) desc += ",\"cert\":\"" + ToHex(ToBytes(o.Certificate(*rig.auth))) + "\"";
    ASSERT_TRUE(WriteOwnerRecord(rig.box.Etc("tuvo/owner.trust"), desc + "}"));
  }
  std::string Log() { return FileText(rig.box.StorageFile("N_cur.log")); }
  std::string PrivatePath() { return rig.box.Etc("tuvo/certs/" + kId + ".private"); }
  std::string PublicPath() { return rig.box.Etc("tuvo/certs/" + kId + ".public"); }
  void ExpectFreshKeyPair() {
    ASSERT_TRUE(rig.WaitFor([&] { return FileExists(PrivatePath()) && FileExists(PublicPath()); }, 15000));
    EXPECT_EQ(32u, ReadBytes(rig.box.Etc("wrap.key")).size());
    EXPECT_EQ(0600u, Mode(rig.box.Etc("wrap.key")));
    EXPECT_EQ(0600u, Mode(PrivatePath()));
    ComPublicKey pub;
    ASSERT_TRUE(ParsePublic(PublicPath(), &pub));
    EXPECT_EQ(2, pub.keySize);
    EXPECT_EQ(kId, std::string(pub.uuid.text));
    uint8_t der[2048];
    size_t n = 0;
    ASSERT_EQ(0, ComKey_ToBytes(pub.key, COMKEY_KIND_PUBLIC, der, sizeof der, &n));
    ComPublicKey_Dispose(&pub);
    ASSERT_TRUE(WriteBytes(rig.dir.file("pub.der"), Bytes(der, der + n)));
    std::string text;
    ASSERT_TRUE(Sh("openssl rsa -pubin -RSAPublicKey_in -inform DER -in " + rig.dir.file("pub.der") +
                       " -noout -text",
                   &text));
    EXPECT_NE(std::string::npos, text.find("2048 bit")) << text;
    // The private record is stored locked (lock type byte 1 after uuid, mail and type).
    ComPrivateKey priv;
    ASSERT_GE(ComPrivateKey_Initialize(&priv, nullptr, 0), 0);
    ASSERT_EQ(0, ComPrivateKey_LoadFromFile(&priv, PrivatePath().c_str()));
    EXPECT_EQ((uint32_t)COMPRIVATEKEY_LOCK_WRAPKEY, priv.lockType);
    EXPECT_EQ(2, priv.keySize);
    ComPrivateKey_Dispose(&priv);
  }

  ControllerRig rig;
};

TEST_F(CoreSessionTest, FirstStartKeysAndTheCoreMethods) {
  rig.auth->SetTrustAnySigner(true);
  StartAndConnect();
  ExpectFreshKeyPair();
  SessionTarget core = rig.Core();

  ClientReply r = Call(core, "Discover");
  ASSERT_TRUE(r.arrived) << rig.box.Output();
  EXPECT_EQ(0, r.code);
  json_t* d = Load(ReplyData(r));
  EXPECT_EQ("VQX01", Str(d, "name"));
  EXPECT_EQ("", Str(d, "location"));
  EXPECT_EQ("unowned", Str(d, "ownership", "state"));
  EXPECT_EQ("", Str(d, "ownership", "owner"));
  EXPECT_TRUE(json_is_array(json_object_get(json_object_get(d, "ownership"), "owners")));
  EXPECT_EQ(2, json_integer_value(json_object_get(json_object_get(json_object_get(d, "ownership"), "capabilities"),
                                                  "rights")));
  json_decref(d);

  // "cloud" is the auth client's encrypted session.
  r = Call(core, "Hardware");
  ASSERT_TRUE(r.arrived);
  EXPECT_NE(std::string::npos, ReplyData(r).find("\"cloud\":false")) << r.json;
  ASSERT_TRUE(rig.WaitFor([&] { return rig.auth->Sessions() > 0; }, 10000)) << [&] {
    std::string s;
    for (const auto& m : rig.auth->received()) s += m.method + "/" + std::to_string(m.type) + " ";
    return s + "\n" + rig.box.Output() + FileText(rig.box.StorageFile("N_cur.log"));
  }();
  rig.WaitFor([] { return false; }, 300);
  r = Call(core, "Hardware");
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ(
      "{\"connection\":{\"cloud\":true,\"wifi\":false},\"hardware\":{\"pro\":false,\"revision\":1,\"type\":"
      "\"a3d1e733-06cb-4741-8570-15393e262402\"},\"name\":\"VQX01\",\"software\":{\"channel\":\"stable\",\"ota\":"
      "true,\"tree\":\"software\",\"version\":132400}}",
      ReplyData(r));

  r = Call(core, "Reboot");
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ("{\"code\":-1,\"data\":\"Unknown method\"}", r.json.substr(0, r.json.find('\0')));

  r = Call(core, "Read");
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ(0, r.code);
  d = Load(ReplyData(r));
  EXPECT_EQ(kId, Str(d, "id"));
  EXPECT_TRUE(json_is_array(json_object_get(d, "services_data")));
  json_decref(d);

  // "Write" configures: nobody may before the controller is claimed.
  r = Call(core, "Write", "{\"name\":\"Lab 7\"}");
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ("{\"code\":-403}", Json(r));
  json_error_t e;
  json_t* stored = json_load_file(rig.box.StorageFile("config.json").c_str(), 0, &e);
  EXPECT_EQ("VQX01", Str(stored, "name"));
  json_decref(stored);

  // Rights need a verified owner; this controller has none.
  r = Call(core, "GetRights", "{\"service\":\"b3c99a29-8a48-4cd1-8236-475447509b44\"}");
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ("{\"code\":-403}", r.json.substr(0, r.json.find('\0')));
  r = Call(core, "SetRights", "{\"rights\":\"\"}");
  EXPECT_EQ(-403, r.code);

  // The central data the router was handed.
  ASSERT_FALSE(rig.router.centralData().empty());
  const auto& central = rig.router.centralData().back();
  EXPECT_TRUE(central.hashMatches);
  json_t* c = Load(central.text);
  EXPECT_EQ(ValueText(rig.network), Str(c, "network"));
  EXPECT_EQ("VQX01", Str(c, "name"));
  EXPECT_EQ("", Str(c, "mail"));
  EXPECT_EQ(132400, json_integer_value(json_object_get(c, "software")));
  EXPECT_EQ("192.0.2.2", Str(c, "localIPs"));  // eth0 of the namespace; "lo" left out
  EXPECT_EQ(0, json_integer_value(json_object_get(c, "publicIP")));
  EXPECT_TRUE(json_is_integer(json_object_get(c, "publicIP")));
  json_decref(c);
}

TEST_F(CoreSessionTest, TheHomeNetworkAnswersOnlyDecryptedRequests) {
  StartAndConnect();
  SessionTarget home = rig.Home();
  ClientReply r = Call(home, "Network", "{}", 1500);
  EXPECT_FALSE(r.arrived) << r.json;  // plain: ignored, no answer at all
  ASSERT_TRUE(rig.Encrypt(home)) << rig.box.Output();
  ASSERT_TRUE(rig.client.EncryptedRequest(ComValue{}, "Network", "{}", &r));
  EXPECT_TRUE(r.decrypted);
  EXPECT_EQ(0, r.code);
  EXPECT_EQ("{\"network\":\"" + ValueText(rig.network) + "\"}", ReplyData(r));
  ASSERT_TRUE(rig.client.EncryptedRequest(ComValue{}, "Other", "{}", &r));
  EXPECT_EQ(-1, r.code);
  EXPECT_EQ("\"Unknown method\"", ReplyData(r));
}

TEST_F(CoreSessionTest, AWeakOrDamagedKeyIsSetAsideAndReplaced) {
  // A plain 1024-bit device key as an old start might have left it.
  ComPrivateKey old;
  ASSERT_GE(ComPrivateKey_Initialize(&old, nullptr, 0), 0);
  ASSERT_EQ(0, ComPrivateKey_Generate(&old, 1, kId.c_str(), COMKEY_TYPE_DEVICE));
  uint8_t bytes[4096];
  size_t n = sizeof bytes;
  ASSERT_GT(ComPrivateKey_ToBytes(&old, bytes, &n), 0);
  ComPrivateKey_Dispose(&old);
  ASSERT_TRUE(Sh("mkdir -p " + rig.box.Etc("tuvo/certs")));
  Bytes planted(bytes, bytes + n);
  ASSERT_TRUE(WriteBytes(PrivatePath(), planted));
  ASSERT_TRUE(WriteBytes(PublicPath(), Bytes(40, 0x11)));  // damaged as well
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.WaitFor([&] { return FileExists(PrivatePath() + ".bad"); }, 15000)) << rig.box.Output();
  ExpectFreshKeyPair();
  EXPECT_EQ(planted, ReadBytes(PrivatePath() + ".bad"));
}

}  // namespace

namespace {

// Switching services configures the controller: its (pending) owner does it.
TEST_F(CoreSessionTest, ServicesAreListedEnabledAndDisabledThroughTheCoreSession) {
  TestOwner owner(3);
  WriteOwner(owner, false);
  const ClientSigner* sig = &owner.signer();
  StartAndConnect();
  SessionTarget services = rig.Core("STRING(Services)");
  const std::string mcp = "8200f645-7da6-4d0b-a9e0-135bcc22aaeb";
  std::string listed;
  // The controller service registers Calendar, BVS, Hardware, Logics, Oled,
  // Metrics, Snapshots, Spotprice and Weather and brings MCP, Modbus and Shelly
  // up on the registry's first visits; Report and Notification are registered, off.
  ASSERT_TRUE(rig.WaitFor(
      [&] {
        ClientReply r = Call(services, "list", "{}", 3000, sig);
        listed = ReplyData(r);
        return r.arrived && r.code == 0 && CountOf(listed, "\"id\"") >= 15;
      },
      10000))
      << listed;
  json_t* list = Load(listed);
  ASSERT_TRUE(json_is_array(list));
  // The controller's own service first, the board's second (Start step 3).
  EXPECT_EQ("Hardware", Str(json_array_get(list, 1), "name")) << listed;
  std::map<std::string, bool> enabled;
  for (size_t i = 0; i < json_array_size(list); i++) {
    json_t* e = json_array_get(list, i);
    enabled[Str(e, "name")] = json_is_true(json_object_get(e, "enabled"));
  }
  json_decref(list);
  EXPECT_EQ(15u, enabled.size()) << listed;
  EXPECT_TRUE(enabled["TuvoController"]);
  EXPECT_FALSE(enabled["Spotprice"]);
  EXPECT_FALSE(enabled["Weather"]);
  EXPECT_TRUE(enabled["Hardware"]);
  EXPECT_TRUE(enabled["Logics"]);
  EXPECT_TRUE(enabled["Oled"]);
  EXPECT_TRUE(enabled["Calendar"]);
  EXPECT_TRUE(enabled["BVS"]);
  EXPECT_FALSE(enabled["Metrics"]);
  EXPECT_FALSE(enabled["Snapshots"]);
  EXPECT_FALSE(enabled["MCP"]);
  EXPECT_TRUE(enabled["Modbus"]);
  EXPECT_TRUE(enabled["Shelly"]);
  EXPECT_FALSE(enabled["Report"]);
  EXPECT_FALSE(enabled["Notification"]);

  // "enable" turns MCP on: answered, stored in its settings file, listed.
  ClientReply r = Call(services, "enable", "{\"id\":\"" + mcp + "\"}");
  EXPECT_EQ("{\"code\":-403}", Json(r));  // unsigned: no rights once the controller is owned
  // Signed but in the clear: refused, the service stays off.
  r = Call(services, "enable", "{\"id\":\"" + mcp + "\"}", 3000, sig);
  EXPECT_EQ("{\"code\":-403}", Json(r));
  EXPECT_NE(std::string::npos, ReplyData(Call(services, "list", "{}", 3000, sig)).find("\"enabled\":false,\"icon\":\"0000000\",\"id\":\"" + mcp));
  const ComValue servicesChannel = ParseValue("STRING(Services)");
  r = Secure("enable", "{\"id\":\"" + mcp + "\"}", sig, servicesChannel);
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ(0, r.code) << r.json;
  EXPECT_EQ("{\"enabled\":true,\"id\":\"" + mcp + "\"}", ReplyData(r));
  json_error_t e;
  json_t* cfg = json_load_file(rig.box.StorageFile("apps/" + mcp + "/config.json").c_str(), 0, &e);
  EXPECT_TRUE(json_is_true(json_object_get(cfg, "enabled")));
  json_decref(cfg);
  EXPECT_NE(std::string::npos, ReplyData(Call(services, "list", "{}", 3000, sig)).find("\"enabled\":true,\"icon\":\"0000000\",\"id\":\"" + mcp));
  r = Secure("disable", "{\"id\":\"" + mcp + "\"}", sig, servicesChannel);
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ("{\"enabled\":false,\"id\":\"" + mcp + "\"}", ReplyData(r));
  cfg = json_load_file(rig.box.StorageFile("apps/" + mcp + "/config.json").c_str(), 0, &e);
  EXPECT_TRUE(json_is_false(json_object_get(cfg, "enabled")));
  json_decref(cfg);
  // An id nobody registered.
  r = Call(services, "enable", "{\"id\":\"00000000-1111-4222-8333-444444444444\"}", 3000, sig);
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ(-2, r.code);
}

TEST_F(CoreSessionTest, TheLogStreamsOnlyOverAnEncryptedSession) {
  TestOwner owner(3);
  WriteOwner(owner, false);
  const ClientSigner* sig = &owner.signer();
  StartAndConnect();
  SessionTarget nlog = rig.Core("STRING(NLog)");
  ClientReply r = Call(nlog, "status", "{}", 3000, sig);
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ("{\"code\":-1}", r.json.substr(0, r.json.find('\0')));  // plain: refused
  ASSERT_TRUE(rig.Encrypt(rig.Core())) << rig.box.Output();
  ComValue channel = ParseValue("STRING(NLog)");
  struct Line {
    uint64_t at;
    json_int_t seq;
    std::string text;
  };
  std::vector<Line> lines;
  rig.client.SetHandler([&](const WireMessage& m) {
    if (m.MethodText() != "line") return false;
    std::string text;
    if (!ReadJsonBody(m.body, &text)) return true;
    json_t* j = Load(text);
    lines.push_back({SteadyMs(), json_integer_value(json_object_get(j, "seq")), Str(j, "line")});
    json_decref(j);
    return true;
  });
  ASSERT_TRUE(rig.client.EncryptedRequest(channel, "read", "{}", &r, 3000, sig));
  EXPECT_EQ(0, r.code);
  EXPECT_NE(std::string::npos, ReplyData(r).find("\"streaming\":true")) << r.json;
  // The stream holds what was logged since start: at least the start-up lines.
  ASSERT_TRUE(rig.WaitFor([&] { return lines.size() >= 3; }, 5000)) << lines.size();
  rig.WaitFor([] { return false; }, 1500);
  for (size_t i = 1; i < lines.size(); i++) EXPECT_GT(lines[i].seq, lines[i - 1].seq);
  ASSERT_TRUE(rig.client.EncryptedRequest(channel, "stop", "{}", &r, 3000, sig));
  EXPECT_NE(std::string::npos, ReplyData(r).find("\"streaming\":false")) << r.json;
  ASSERT_TRUE(rig.client.EncryptedRequest(channel, "clear", "{}", &r, 3000, sig));
  json_t* status = Load(ReplyData(r));
  EXPECT_EQ(0, json_integer_value(json_object_get(status, "count")));
  json_decref(status);
  ASSERT_TRUE(rig.client.EncryptedRequest(channel, "level", "{\"level\":\"INF\"}", &r, 3000, sig));
  EXPECT_EQ(-1, r.code);
  EXPECT_EQ("\"Invalid log level, or below the level this firmware was compiled with\"", ReplyData(r));
  ASSERT_TRUE(rig.client.EncryptedRequest(channel, "level", "{\"level\":\"ERR\"}", &r, 3000, sig));
  EXPECT_EQ(0, r.code);
  json_error_t e;
  json_t* cfg = json_load_file(rig.box.StorageFile("config.json").c_str(), 0, &e);
  EXPECT_EQ("ERR", Str(cfg, "log", "level"));
  json_decref(cfg);
}

}  // namespace

namespace {

std::string Dumped(json_t* j) {
  char* s = json_dumps(j, JSON_COMPACT | JSON_SORT_KEYS);
  std::string out = s != nullptr ? s : "";
  free(s);
  json_decref(j);
  return out;
}

TEST(RightsTarget, SelectorsAreCheckedBeforeAnythingIsLookedUp) {
  struct Case {
    const char* body;
    int result;
    int kind;
  } cases[] = {
      {"{}", 0, TUVOCORE_RIGHTS_ROOT},
      {"{\"device\":\"d\",\"service\":\"s\"}", -5, -1},
      {"{\"device\":\"d\",\"group\":\"devices\"}", -5, -1},
      {"{\"device\":\"6e0c3a1d-0000-4000-8000-000000000000\"}", -4, -1},
      {"{\"group\":\"devices\"}", 0, TUVOCORE_RIGHTS_GROUP},
      {"{\"group\":\"services\"}", 0, TUVOCORE_RIGHTS_GROUP},
      {"{\"group\":\"points\"}", -5, -1},
      {"{\"group\":\"devices\",\"point\":\"p\"}", -5, -1},
      {"{\"group\":\"devices\",\"service\":\"s\"}", -5, -1},
      {"{\"point\":\"p\"}", -5, -1},
      {"{\"service\":\"6e0c3a1d-0000-4000-8000-000000000000\"}", -4, -1},
  };
  for (const Case& c : cases) {
    json_t* body = Load(c.body);
    RightsTarget t;
    EXPECT_EQ(c.result, TuvoCore_ResolveRightsTarget(body, &t)) << c.body;
    if (c.result == 0) {
      EXPECT_EQ(c.kind, t.kind) << c.body;
    }
    json_decref(body);
  }
  RightsTarget root;
  ASSERT_EQ(0, TuvoCore_ResolveRightsTarget(nullptr, &root));
  EXPECT_EQ("{\"chain\":[\"\"],\"object\":\"root\",\"result\":0,\"rights\":\"\"}", Dumped(TuvoCore_RightsReply(&root)));
  json_t* body = Load("{\"group\":\"services\"}");
  RightsTarget group;
  ASSERT_EQ(0, TuvoCore_ResolveRightsTarget(body, &group));
  json_decref(body);
  EXPECT_EQ(1, group.group);
  EXPECT_EQ("{\"chain\":[\"\",\"\"],\"object\":\"grp\",\"result\":0,\"rights\":\"\"}", Dumped(TuvoCore_RightsReply(&group)));
}

}  // namespace

namespace {

// "Write" as the controller's owner sends it: stored and answered; access keys
// never pass; the zone applies at once. A pending owner passes every rights
// decision but is no administrator.
TEST_F(CoreSessionTest, APendingOwnersSignedWriteIsStoredAndRightsStayForAVerifiedOwner) {
  TestOwner owner(3, "owner@example.test");
  WriteOwner(owner, false);
  const ClientSigner* sig = &owner.signer();
  StartAndConnect();
  SessionTarget core = rig.Core();
  ClientReply r = Call(core, "Discover");
  json_t* d = Load(ReplyData(r));
  EXPECT_EQ("pending", Str(d, "ownership", "state"));
  EXPECT_EQ(owner.uuidText(), Str(d, "ownership", "owner"));
  json_t* first = json_array_get(json_object_get(json_object_get(d, "ownership"), "owners"), 0);
  EXPECT_EQ("owner@example.test", Str(first, "mail"));
  EXPECT_EQ("pending", Str(first, "state"));
  json_decref(d);

  const std::string write =
      "{\"name\":\"Lab 7\",\"rights\":\"x\",\"owner\":\"y\",\"users\":[1],\"timezone\":{\"TZ\":\"UTC0\"}}";
  // Signed but in the clear it may have been read or changed on its way: refused, nothing stored.
  r = Call(core, "Write", write, 3000, sig);
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ("{\"code\":-403}", Json(r));
  EXPECT_EQ(std::string::npos, FileText(rig.box.StorageFile("config.json")).find("Lab 7"));
  r = Secure("Write", write, sig);
  ASSERT_TRUE(r.arrived);
  EXPECT_TRUE(r.decrypted);
  EXPECT_EQ(0, r.code) << r.json;
  d = Load(ReplyData(r));
  EXPECT_EQ("Lab 7", Str(d, "name"));
  EXPECT_EQ(nullptr, json_object_get(d, "rights"));
  EXPECT_EQ(nullptr, json_object_get(d, "owner"));
  EXPECT_EQ(nullptr, json_object_get(d, "users"));
  json_decref(d);
  json_error_t e;
  json_t* stored = json_load_file(rig.box.StorageFile("config.json").c_str(), 0, &e);
  EXPECT_EQ("Lab 7", Str(stored, "name"));
  EXPECT_EQ("UTC0", Str(stored, "timezone", "TZ"));
  EXPECT_EQ(nullptr, json_object_get(stored, "rights"));
  json_decref(stored);
  r = Call(core, "Discover");
  d = Load(ReplyData(r));
  EXPECT_EQ("Lab 7", Str(d, "name"));
  json_decref(d);
  // Unsigned, the same request has no rights at all now.
  r = Call(core, "Write", "{\"name\":\"Other\"}");
  EXPECT_EQ("{\"code\":-403}", Json(r));
  r = Call(core, "Read");
  EXPECT_EQ("{\"code\":-403}", Json(r));
  // Rights need a verified owner.
  r = Call(core, "GetRights", "{}", 3000, sig);
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ("{\"code\":-403}", Json(r));
  r = Call(core, "SetRights", "{\"rights\":\"\"}", 3000, sig);
  EXPECT_EQ(-403, r.code);
}

// A verified owner sets the root ACL; it decides for everybody else, is kept
// in the ownership record across a restart, and refusals are logged.
TEST_F(CoreSessionTest, AVerifiedOwnersRootAclDecidesForOthersAndSurvivesARestart) {
  TestOwner owner(3, "owner@example.test"), reader(4, "reader@example.test");
  WriteOwner(owner, true);
  // The reader's public record is filed, so its signatures verify.
  ASSERT_EQ(0, RunCommand("mkdir -p '" + rig.box.Etc("tuvo/certs") + "'"));
  ASSERT_TRUE(WriteFile(rig.box.Etc("tuvo/certs/" + reader.uuidText() + ".public"), reader.record()));
  StartAndConnect();
  SessionTarget core = rig.Core();
  const std::string acl = reader.uuidText() + "#LR!!!;";
  const std::string answer = "{\"chain\":[\"" + acl + "\"],\"object\":\"root\",\"result\":0,\"rights\":\"" + acl + "\"}";
  const std::string set = "{\"rights\":\"A-" + reader.uuidText() + "#LR!!!;\"}";
  ClientReply r = Call(core, "SetRights", set, 3000, &owner.signer());
  ASSERT_TRUE(r.arrived) << rig.box.Output();
  EXPECT_EQ("{\"code\":-403}", Json(r)) << "signed but in the clear";
  r = Call(core, "GetRights", "{}", 3000, &owner.signer());
  EXPECT_EQ("{\"chain\":[\"\"],\"object\":\"root\",\"result\":0,\"rights\":\"\"}", ReplyData(r));
  r = Secure("SetRights", set, &owner.signer());
  ASSERT_TRUE(r.arrived) << rig.box.Output();
  EXPECT_EQ(0, r.code) << r.json;
  EXPECT_EQ(answer, ReplyData(r));

  // An unsigned "enable" is refused and the refusal logged.
  const std::string mcp = "8200f645-7da6-4d0b-a9e0-135bcc22aaeb";
  r = Call(rig.Core("STRING(Services)"), "enable", "{\"id\":\"" + mcp + "\"}");
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ("{\"code\":-403}", Json(r));
  const std::string denied = "{WRN}{OwnerTrust} Denied: signer (unsigned), perm C, ownership state 2, method enable, src " +
                             ValueText(rig.client.id()) + ", service " + mcp +
                             " \xe2\x80\x94 the request carried no validated signature";
  ASSERT_TRUE(rig.WaitFor([&] { return Log().find(denied) != std::string::npos; }, 10000)) << Log();
  // The reader may read, not configure.
  r = Call(core, "Read", "{}", 3000, &reader.signer());
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ(0, r.code) << r.json;
  r = Call(core, "Write", "{\"name\":\"Reader was here\"}", 3000, &reader.signer());
  EXPECT_EQ("{\"code\":-403}", Json(r));
  r = Call(core, "GetRights", "{}", 3000, &reader.signer());
  EXPECT_EQ("{\"code\":-403}", Json(r));

  // Kept across a restart: the rights region holds the text and its NUL.
  ASSERT_TRUE(rig.box.Quit());
  json_t* record = ReadOwnerRecord(rig.box.Etc("tuvo/owner.trust"));
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(44, json_integer_value(json_object_get(record, "R")));
  EXPECT_EQ(acl, Str(record, "rights"));
  EXPECT_EQ(2, json_integer_value(json_object_get(record, "state")));
  EXPECT_TRUE(json_is_true(json_object_get(record, "crc_ok")));
  json_decref(record);
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.WaitFor(
      [&] {
        ClientReply g = Call(core, "GetRights", "{}", 1000, &owner.signer());
        return g.arrived && ReplyData(g) == answer;
      },
      15000))
      << rig.box.Output();
  r = Call(core, "Read", "{}", 3000, &reader.signer());
  EXPECT_EQ(0, r.code) << r.json;

  // The same through the command an integrator uses, signing with key records.
  const std::string ownerKey = rig.dir.file("owner.private"), readerKey = rig.dir.file("reader.private");
  ASSERT_EQ(0, ComPrivateKey_SaveToFile(owner.privateKey(), ownerKey.c_str()));
  ASSERT_EQ(0, ComPrivateKey_SaveToFile(reader.privateKey(), readerKey.c_str()));
  auto tuvoClient = [&](const std::string& key, const std::string& method, const std::string& json) {
    std::string path = rig.dir.file("client.out");
    SpawnOptions o;
    o.stdoutFd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = Spawn({TUVO_BINARY_DIR "/tests/TuvoClient", "--port", std::to_string(rig.router.port()), "--network",
                       ValueText(rig.network), "--device", kId, "--sign", key, method, json},
                      o);
    close(o.stdoutFd);
    int status = -1;
    EXPECT_TRUE(rig.WaitFor([&] { return WaitChildExit(pid, &status, 0); }, 15000)) << method;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << method;
    return FileText(path);
  };
  // The reply as it travels, members in the program's order.
  EXPECT_EQ("{\"code\":0,\"data\":{\"result\":0,\"rights\":\"" + acl + "\",\"object\":\"root\",\"chain\":[\"" + acl +
                "\"]}}\n",
            tuvoClient(ownerKey, "GetRights", "{}"));
  EXPECT_EQ("{\"code\":-403}\n", tuvoClient(readerKey, "Write", "{\"name\":\"x\"}"));
}

}  // namespace
