#include "Bundles/Bundles.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <functional>
#include <memory>

#include <string>
#include <vector>

#include "Communication/ComPublicKey.h"
#include "Communication/ComMessage.h"
#include "CryptoTestSupport.h"
#include "NetTestSupport.h"
#include "ProcessTestSupport.h"
#include "pike/Client/pikeClient.h"
#include "portability/portability.h"
#include "Logics/LogicsService.h"
#include "Platform/Platform.h"
#include "Quorvane/Oled/OledService.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "OwnerTrustTestSupport.h"
#include "ServiceSessionRig.h"
#include "Services/Services.h"
#include "TestSupport.h"
#include "VirtualDevice/VirtualManager.h"
#include "vOvi/Client/CloudClient.h"

using namespace tuvotest;

namespace {

const char* kMasterId = "3c1f5a2e-9d47-4b8a-8e61-2f0d7c9b5a14";
const char* kPublisherId = "6a9e4d2b-1c3f-4e57-9a8b-7d6c5e4f3a21";
const char* kBundleId = "b0d1e2f3-a4b5-4c6d-8e7f-901234567890";
const char* kDeviceUuid = "11111111-2222-4333-8444-555555555555";

std::string Py() { return std::string(TUVO_TEST_PYTHON) + " -B " + TUVO_TESTS_DIR + "/TuvoCore/Libs/Bundles/makebundle.py "; }

class BundlesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir();
    ok_ = MakeOpensslKey(keys_->path(), "master", 1024) && MakeOpensslKey(keys_->path(), "publisher", 1024) &&
          MakeOpensslKey(keys_->path(), "rogue", 1024);
    if (!ok_) return;
    master_ = Record("master", kMasterId, COMKEY_TYPE_MASTER, "master", kMasterId);
    WriteBytes(K("signed.cpk"), Record("publisher", kPublisherId, 0, "master", kMasterId));
    WriteBytes(K("unsigned.cpk"), Record("publisher", kPublisherId, 0, "", ""));
    WriteBytes(K("rogue.cpk"), Record("publisher", kPublisherId, 0, "rogue", kMasterId));
    WriteBytes(K("junk.cpk"), Bytes(40, 0x5a));
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static std::string K(const std::string& n) { return keys_->file(n); }

  // A public-key record of key `name` (version 3), signed by `signer` unless empty.
  static Bytes Record(const std::string& name, const char* id, uint8_t type, const std::string& signer,
                      const char* signerId) {
    ComPublicKey r;
    EXPECT_EQ(0, ComPublicKey_Initialize(&r, NULL, type));
    Bytes der = ReadBytes(K(name + ".pub.der"));
    EXPECT_EQ(0, ComKey_InitializePtr(&r.key));
    EXPECT_EQ(0, ComKey_FromBytes(r.key, der.data(), der.size()));
    EXPECT_EQ(0, uuid_Parse(&r.uuid, id));
    r.keyType = type;
    r.keySize = (uint8_t)ComKey_GetSizeIndex(r.key);
    ComPublicKey_SetVersion(&r, 3);
    ComPublicKey_SetMail(&r, "publisher@example.org");
    if (!signer.empty()) {
      ComKey* priv = nullptr;
      Bytes p = ReadBytes(K(signer + ".priv.der"));
      EXPECT_EQ(0, ComKey_InitializePtr(&priv));
      EXPECT_EQ(0, ComKey_FromBytes(priv, p.data(), p.size()));
      uuid s;
      EXPECT_EQ(0, uuid_Parse(&s, signerId));
      EXPECT_EQ(0, ComPublicKey_Sign(&r, 0, &s, priv));
      ComKey_DisposePtr(&priv);
    }
    Bytes out(4096);
    size_t n = out.size();
    int rc = ComPublicKey_ToBytes(&r, out.data(), &n);
    out.resize(rc > 0 ? n : 0);
    ComPublicKey_Dispose(&r);
    return out;
  }

  void SetUp() override {
    ASSERT_TRUE(ok_);
    ASSERT_TRUE(Sh("mkdir -p " + T("root/etc/tuvo/certs") + " " + T("store/bundles") + " " + T("src")));
    ASSERT_EQ(0, Platform_SetRoot(T("root").c_str()));
    ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    ASSERT_EQ(0, chdir(T("store").c_str()));
    ASSERT_EQ(0, ComPublicKey_SetMasterRecord(master_.data(), master_.size()));
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    // Logic applications become devices of the device manager, which needs the
    // Core session and the cloud network's device.
    session_.reset(new ServiceSessionRig());
    ASSERT_TRUE(session_->ok());
    memset(&network_, 0, sizeof network_);
    network_.device = session_->da;
    g_CloudNetwork = &network_;
    ASSERT_EQ(0, VirtualManager_Initialize());
    ASSERT_EQ(0, Services_InitializeGlobal());
    ASSERT_EQ(0, LogicsService_Initialize());
    ASSERT_EQ(0, OledService_Initialize());
  }
  void TearDown() override {
    Bundles_Dispose();
    OledService_Dispose();
    LogicsService_Dispose();
    Services_DisposeGlobal();
    VirtualManager_Dispose();
    g_CloudNetwork = nullptr;
    session_.reset();
    StateMachineWorker_Dispose();
    ComPublicKey_SetMasterRecord(nullptr, 0);
    ASSERT_EQ(0, chdir(cwd_));
    Platform_SetRoot("");
  }
  std::string T(const std::string& n) const { return tmp_.file(n); }

  // A source file for an entry.
  std::string Src(const std::string& name, const std::string& bytes) {
    std::string p = T("src/" + name);
    EXPECT_TRUE(WriteFile(p, bytes));
    return p;
  }
  // Builds bundles/<file> from a recipe whose "out" is filled here; the default
  // manifest and a signed publisher are used unless the recipe says otherwise.
  std::string Build(const std::string& file, json_t* recipe) {
    std::string out = "bundles/" + file;
    json_object_set_new(recipe, "out", json_string(T("store/" + out).c_str()));
    if (!json_object_get(recipe, "manifest"))
      json_object_set_new(recipe, "manifest",
                          json_pack("{s:s, s:s, s:s, s:s, s:s, s:b, s:[s, i, s, s]}", "uuid", kBundleId, "name",
                                    "Demo bundle", "version", "1.2.3", "description", "Heating pages", "entry",
                                    "pages/main.oled", "autostart", 1, "authors", "Ann", 7, "", "Bo"));
    if (!json_object_get(recipe, "cpk")) json_object_set_new(recipe, "cpk", json_string(K("signed.cpk").c_str()));
    if (!json_object_get(recipe, "key")) json_object_set_new(recipe, "key", json_string(K("publisher.pem").c_str()));
    char* text = json_dumps(recipe, 0);
    WriteFile(T("recipe.json"), text);
    free(text);
    json_decref(recipe);
    std::string printed;
    EXPECT_TRUE(Sh(Py() + T("recipe.json"), &printed)) << printed;
    return out;
  }
  json_t* Entry(const std::string& name, const std::string& bytes) {
    std::string file = name;
    for (char& c : file)
      if (c == '/') c = '_';
    return json_pack("{s:s, s:s}", "name", name.c_str(), "src", Src(file, bytes).c_str());
  }
  ComPublicKey* Master() {
    ComPublicKey* m = Bundles_LoadMasterKey();
    EXPECT_NE(nullptr, m);
    return m;
  }
  int Process(const std::string& path, Bundle** out = nullptr) {
    ComPublicKey* m = Master();
    int rc = Bundles_ProcessFile(path.c_str(), m, out);
    ComPublicKey_DisposePtr(&m);
    return rc;
  }
  void Start() {
    ASSERT_EQ(0, Bundles_Initialize());
    ASSERT_NE(nullptr, g_Bundles);
  }
  static std::string Point(json_t* page, size_t i) {
    const char* s = json_string_value(json_object_get(json_array_get(json_object_get(page, "elements"), i), "point"));
    return s ? s : "<none>";
  }

  TempDir tmp_;
  char cwd_[4096];
  std::unique_ptr<ServiceSessionRig> session_;
  CloudClientNetwork network_;
  static TempDir* keys_;
  static bool ok_;
  static Bytes master_;
};
TempDir* BundlesTest::keys_ = nullptr;
bool BundlesTest::ok_ = false;
Bytes BundlesTest::master_;

const char* kPage =
    "{\"id\":\"P1\",\"name\":\"Main\",\"elements\":[{\"type\":\"Value\",\"point\":\"Heating.Out\"},"
    "{\"point\":\"11111111-2222-4333-8444-555555555555.Temp\"},{\"point\":\"Heating\"},{\"point\":\"Heating.\"},"
    "{\"point\":\"Other.Out\"},5,{\"point\":\"A.B.Out\"},{\"point\":\"A.Out\"}]}";

}  // namespace

// A signed bundle loads: its logic applications, pages and fonts reach their
// services, page points naming a logic file by its asset name are rewritten.
TEST_F(BundlesTest, SignedBundleLoadsItsContent) {
  Start();
  // The smallest sound font: one character, no bitmap (the service checks fonts).
  std::string font = std::string("\x05\x08\x20\x01\xff\xff\x00\x05", 8);
  json_t* recipe = json_pack(
      "{s:[o, o, o, o, o, o], s:[o], s:[s]}", "entries",
      Entry("logic/Heating.logic", "{\"version\":3,\"enabled\":false,\"id\":\"L1\",\"name\":\"Heat\",\"block\":[]}"),
      Entry("logic/A.logic", "{\"version\":3,\"enabled\":false,\"id\":\"LA\"}"), Entry("logic/A.B.logic", "{\"version\":3,\"enabled\":false,\"id\":\"LAB\"}"),
      Entry("pages/main.oled", kPage), Entry("fonts/small.font", font), Entry("icon.svg", "<svg/>"), "raw",
      Entry("readme.txt", "not content"), "dirs", "pages/");
  std::string path = Build("demo.bundle", recipe);
  Bundle* b = nullptr;
  ASSERT_EQ(0, Process(path, &b));
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(b, Bundles_FindByID(kBundleId));
  EXPECT_EQ(nullptr, Bundles_FindByID("b0d1e2f3"));
  EXPECT_EQ(nullptr, Bundles_FindByID(nullptr));
  EXPECT_STREQ(path.c_str(), b->path);

  json_t* summary = Bundle_ToSummaryJSON(b);
  char* text = json_dumps(summary, JSON_SORT_KEYS);
  EXPECT_STREQ(
      "{\"authors\": [\"Ann\", \"Bo\"], \"autostart\": true, \"description\": \"Heating pages\", \"entry\": "
      "\"pages/main.oled\", \"id\": \"b0d1e2f3-a4b5-4c6d-8e7f-901234567890\", \"name\": \"Demo bundle\", "
      "\"version\": \"1.2.3\"}",
      text);
  free(text);
  json_decref(summary);

  EXPECT_EQ(3u, LogicsService_Count());
  json_t* logic = LogicsService_FindLogic("L1");
  ASSERT_NE(nullptr, logic);
  EXPECT_STREQ("Heat", json_string_value(json_object_get(logic, "name")));
  EXPECT_STREQ("L1", json_string_value(json_object_get(json_object_get(logic, "data"), "id")));
  // Without a "name" the asset name is the display name.
  EXPECT_STREQ("A.B", json_string_value(json_object_get(LogicsService_FindLogic("LAB"), "name")));
  EXPECT_EQ(3, b->logicIds.count);

  json_t* page = OledService_FindPage(kBundleId, "P1");
  ASSERT_NE(nullptr, page);
  EXPECT_EQ("L1.Out", Point(page, 0));
  EXPECT_EQ(std::string(kDeviceUuid) + ".Temp", Point(page, 1));
  EXPECT_EQ("Heating", Point(page, 2));
  EXPECT_EQ("Heating.", Point(page, 3));
  EXPECT_EQ("Other.Out", Point(page, 4));
  EXPECT_EQ("LAB.Out", Point(page, 6));  // the longest asset name wins
  EXPECT_EQ("LA.Out", Point(page, 7));

  size_t n = 0;
  const uint8_t* bytes = OledService_FindFont("small", &n);
  ASSERT_NE(nullptr, bytes);
  EXPECT_EQ(font, std::string((const char*)bytes, n));

  // Removal withdraws everything it registered.
  Bundles_UnregisterLogicsAndRemove(b);
  EXPECT_EQ(nullptr, Bundles_FindByID(kBundleId));
  EXPECT_EQ(0u, LogicsService_Count());
  EXPECT_EQ(0u, OledService_PageCount());
  EXPECT_EQ(0u, OledService_FontCount());
  EXPECT_TRUE(FileExists(T("store/" + path)));
}

// Bundles whose signature chain or frame is broken are refused with their
// code, and nothing of them registers.
TEST_F(BundlesTest, BrokenSignaturesAndFramesAreRefused) {
  Start();
  struct Case {
    const char* what;
    const char* extra;  // recipe members
    int code;
  } cases[] = {
      {"manifest changed after signing", "{\"tamper\": true}", -10},
      {"manifest signed by another key", "{\"signKey\": \"@rogue.pem\"}", -10},
      {"publisher key unsigned", "{\"cpk\": \"@unsigned.cpk\"}", -8},
      {"publisher key signed by another key", "{\"cpk\": \"@rogue.cpk\"}", -9},
      {"publisher record unreadable", "{\"cpk\": \"@junk.cpk\"}", -7},
      {"no publickey.cpk", "{\"cpk\": \"\"}", -3},
      {"no signature.bin", "{\"key\": \"\"}", -5},
      {"no files array", "{\"drop\": [\"files\"]}", -12},
      {"empty uuid", "{\"manifest\": {\"uuid\": \"\", \"name\": \"x\"}}", -14},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string extra = c.extra;
    for (size_t at; (at = extra.find('@')) != std::string::npos;) extra.replace(at, 1, keys_->path() + "/");
    json_t* recipe = json_loads(extra.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, recipe) << c.what;
    json_object_set_new(recipe, "entries", json_pack("[o]", Entry("logic/Heating.logic", "{\"version\":3,\"enabled\":false,\"id\":\"L1\"}")));
    std::string path = Build("case" + std::to_string(i++) + ".bundle", recipe);
    Bundle* b = (Bundle*)1;
    EXPECT_EQ(c.code, Process(path, &b)) << c.what;
    EXPECT_EQ(nullptr, b) << c.what;
    EXPECT_EQ(0u, LogicsService_Count()) << c.what;
    EXPECT_EQ(0, g_Bundles->bundles.count) << c.what;
  }
  // Not a zip archive, and no archive at all.
  WriteFile(T("store/bundles/junk.bundle"), "PK\x03\x04 but not really a zip");
  EXPECT_EQ(-2, Process("bundles/junk.bundle"));
  EXPECT_EQ(-2, Process("bundles/absent.bundle"));
  EXPECT_EQ(-1, Bundles_ProcessFile("bundles/absent.bundle", nullptr, nullptr));
}

// Content files that are not listed, or whose digest differs, are skipped while
// the rest of the bundle loads.
TEST_F(BundlesTest, UnlistedOrMismatchingFilesAreSkipped) {
  Start();
  json_t* bad = Entry("logic/Bad.logic", "{\"version\":3,\"enabled\":false,\"id\":\"LBAD\"}");
  json_object_set_new(bad, "sha256", json_string(std::string(64, 'a').c_str()));
  json_t* unlisted = Entry("pages/extra.oled", "{\"id\":\"PX\"}");
  json_object_set_new(unlisted, "list", json_false());
  json_t* wrongCase = Entry("logic/heating.logic", "{\"version\":3,\"enabled\":false,\"id\":\"LCASE\"}");
  json_object_set_new(wrongCase, "listAs", json_string("logic/Heating.logic"));
  json_t* upper = Entry("LOGIC/GOOD.LOGIC", "{\"version\":3,\"enabled\":false,\"id\":\"LGOOD\"}");
  json_t* noId = Entry("logic/NoId.logic", "{\"name\":\"x\"}");
  json_t* notJson = Entry("pages/broken.oled", "{not json");
  json_t* recipe = json_pack("{s:[o, o, o, o, o, o, o]}", "entries", bad, unlisted, wrongCase, upper, noId, notJson,
                           Entry("pages/ok.oled", "{\"id\":\"POK\",\"elements\":[{\"point\":\"GOOD.Out\"}]}"));
  std::string path = Build("mixed.bundle", recipe);
  Bundle* b = nullptr;
  ASSERT_EQ(0, Process(path, &b));
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(1u, LogicsService_Count());
  EXPECT_NE(nullptr, LogicsService_FindLogic("LGOOD"));  // the suffix test ignores case
  EXPECT_EQ(nullptr, LogicsService_FindLogic("LBAD"));
  EXPECT_EQ(nullptr, LogicsService_FindLogic("LCASE"));  // listed names compare exactly
  EXPECT_EQ(1u, OledService_PageCount());
  EXPECT_EQ("LGOOD.Out", Point(OledService_FindPage(kBundleId, "POK"), 0));
  ASSERT_EQ(1, b->logicIds.count);
  EXPECT_STREQ("LGOOD", (const char*)LinkedList_GetFirst(&b->logicIds));
}

// Start-up scans the folder: the first bundle of an id loads, a second with the
// same id is refused, other files and folders are left alone; without a master
// key nothing loads.
TEST_F(BundlesTest, StartScansTheFolder) {
  Build("one.bundle", json_pack("{s:[o]}", "entries", Entry("logic/One.logic", "{\"version\":3,\"enabled\":false,\"id\":\"L1\"}")));
  std::string copy = T("store/bundles/two.BUNDLE");
  ASSERT_TRUE(Sh("cp " + T("store/bundles/one.bundle") + " " + copy));
  ASSERT_TRUE(Sh("mkdir -p " + T("store/bundles/.staging") + " " + T("store/bundles/dir.bundle")));
  WriteFile(T("store/bundles/_order.json"), "[]");
  ASSERT_TRUE(Sh("ln -s " + T("store/bundles/one.bundle") + " " + T("store/bundles/link.bundle")));
  Start();
  EXPECT_EQ(1, g_Bundles->bundles.count);
  EXPECT_EQ(1u, LogicsService_Count());
  EXPECT_EQ(-15, Process("bundles/two.BUNDLE"));
  EXPECT_EQ(1, Bundles_Initialize());
  Bundles_Dispose();
  LogicsService_Dispose();

  ComPublicKey_SetMasterRecord(nullptr, 0);
  Start();
  EXPECT_EQ(0, g_Bundles->bundles.count);
  EXPECT_EQ(0u, LogicsService_Count());
}

// The factory seed installs a bundle once and keeps a newer installed copy.
TEST_F(BundlesTest, FactorySeedInstallsOnce) {
  Build("seed.bundle", json_pack("{s:[o]}", "entries", Entry("logic/One.logic", "{\"version\":3,\"enabled\":false,\"id\":\"L1\"}")));
  std::string seed;
  ASSERT_TRUE(ReadFile(T("store/bundles/seed.bundle"), &seed));
  ASSERT_EQ(0, unlink(T("store/bundles/seed.bundle").c_str()));
  EXPECT_EQ(-1, Bundles_SeedFactoryDefault(nullptr, 3));
  EXPECT_EQ(0, Bundles_SeedFactoryDefault((const uint8_t*)seed.data(), seed.size()));
  std::string installed, marker;
  ASSERT_TRUE(ReadFile(T("store/bundles/" + std::string(kBundleId) + ".bundle"), &installed));
  EXPECT_EQ(seed, installed);
  ASSERT_TRUE(ReadFile(T("store/bundles/_factory.json"), &marker));
  json_t* m = json_loads(marker.c_str(), 0, nullptr);
  EXPECT_STREQ(kBundleId, json_string_value(json_object_get(m, "uuid")));
  EXPECT_STREQ("1.2.3", json_string_value(json_object_get(m, "version")));
  json_decref(m);
  EXPECT_EQ(1, Bundles_SeedFactoryDefault((const uint8_t*)seed.data(), seed.size()));
  // Without the marker, the installed copy of the same version is kept.
  ASSERT_EQ(0, unlink(T("store/bundles/_factory.json").c_str()));
  EXPECT_EQ(1, Bundles_SeedFactoryDefault((const uint8_t*)seed.data(), seed.size()));
  EXPECT_TRUE(FileExists(T("store/bundles/_factory.json")));
  EXPECT_FALSE(FileExists(T("store/bundles/.staging/_factory.bundle")));
  // Bytes that are not a bundle.
  EXPECT_EQ(-6, Bundles_SeedFactoryDefault((const uint8_t*)"hello", 5));
  EXPECT_FALSE(FileExists(T("store/bundles/.staging/_factory.bundle")));

  Start();
  EXPECT_NE(nullptr, Bundles_FindByID(kBundleId));

  char id[64], version[32];
  EXPECT_EQ(0, Bundles_PeekManifestIdentity(("bundles/" + std::string(kBundleId) + ".bundle").c_str(), id, 1,
                                            version, 1));
  EXPECT_STREQ(kBundleId, id);
  EXPECT_STREQ("1.2.3", version);
  EXPECT_EQ(-1, Bundles_PeekManifestIdentity(nullptr, id, 1, version, 1));
  EXPECT_EQ(-2, Bundles_PeekManifestIdentity("bundles/none.bundle", id, 1, version, 1));
}

TEST(BundlesHelpers, VersionsNamesAndSuffixes) {
  struct {
    const char *a, *b;
    int r;
  } versions[] = {{"1.2.3", "1.2.3", 0}, {"1.10.0", "1.9.9", 1}, {"0.9", "0.9.1", -1}, {"x.1", "0.1", 0},
                  {"", "0.0.0", 0},      {"2", "1.99.99", 1},    {"1.2.3", "1.2.10", -1}};
  for (auto& v : versions) EXPECT_EQ(v.r, Bundles_CompareVersions(v.a, v.b)) << v.a << " vs " << v.b;
  char buf[300];
  EXPECT_EQ(1, Bundles_AssetNameFromPath("logic/Heating.logic", buf, sizeof buf));
  EXPECT_STREQ("Heating", buf);
  EXPECT_EQ(1, Bundles_AssetNameFromPath("a/b/A.B.logic", buf, sizeof buf));
  EXPECT_STREQ("A.B", buf);
  EXPECT_EQ(0, Bundles_AssetNameFromPath("fonts/.font", buf, sizeof buf));
  EXPECT_EQ(0, Bundles_AssetNameFromPath(nullptr, buf, sizeof buf));
  std::string longName = "x/" + std::string(300, 'n') + ".font";
  EXPECT_EQ(1, Bundles_AssetNameFromPath(longName.c_str(), buf, sizeof buf));
  EXPECT_EQ(255u, strlen(buf));
  EXPECT_EQ(1, Bundles_EndsWithCI("A.LoGiC", ".logic"));
  EXPECT_EQ(0, Bundles_EndsWithCI("logic", ".logic"));
  EXPECT_EQ(0, Bundles_EndsWithCI(nullptr, ".logic"));
  char hex[65];
  Bundles_Sha256Hex((const uint8_t*)"abc", 3, hex);
  EXPECT_STREQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hex);
  EXPECT_EQ(0, Bundles_IdIsFileName("../x"));
  EXPECT_EQ(0, Bundles_IdIsFileName(".."));
  EXPECT_EQ(1, Bundles_IdIsFileName(kBundleId));
}

// --- the session "STRING(Bundles)" ------------------------------------------------------------

namespace {

const char* kOtherId = "c1d2e3f4-a5b6-4c7d-8e9f-0a1b2c3d4e5f";

class BundlesSessionTest : public BundlesTest {
 protected:
  // Changing the bundles needs an owner; the calls below are signed by it.
  void SetUp() override {
    BundlesTest::SetUp();
    ASSERT_TRUE(owner_.Claim());
  }
  void TearDown() override {
    // HTTP requests that reported their end free themselves at their next turn.
    RunUntil([] { return false; }, 100);
    if (http_ > 0) {
      kill(http_, SIGKILL);
      waitpid(http_, nullptr, 0);
    }
    Bundles_Dispose();
    while (g_pikeClient != nullptr && g_pikeClient->queue.count > 0) {
      pikeClientFile* f = (pikeClientFile*)LinkedList_GetFirst(&g_pikeClient->queue);
      pikeClientFile_DisposePtr(&f);
    }
    pikeClient_Dispose();
    pikeClient_SetServerHost(nullptr);
    BundlesTest::TearDown();
  }
  static json_t* Manifest(const char* id, const char* version = "1.0.0") {
    return json_pack("{s:s, s:s, s:s}", "uuid", id, "name", (std::string("Bundle ") + id).substr(0, 15).c_str(),
                     "version", version);
  }
  // Calls the handler as the session does; the reply's code, its data in *data.
  int Call(const char* method, const char* params, json_t** data) {
    ComMessage m;
    EXPECT_EQ(0, ComMessage_Initialize(&m, ComMessage_Type_Request, -1));
    ComValue_SetString(&m.method, method, 1);
    m.method.type = ComValue_Type_STRING;
    if (!anonymous_) owner_.Sign(&m);
    // As the session hands on what it decrypted with the session key.
    m.cryptography.AES_Decrypted = clear_ ? 0 : 1;
    json_t* body = json_loads(params, 0, nullptr);
    *data = nullptr;
    int rc = Bundles_JSONMessageReceived(g_Bundles, &m, body, data, 0);
    json_decref(body);
    ComMessage_Dispose(&m);
    return rc;
  }
  std::string Reply(const char* method, const char* params, int* code = nullptr) {
    json_t* data = nullptr;
    int rc = Call(method, params, &data);
    if (code != nullptr) *code = rc;
    std::string text = "<none>";
    if (data != nullptr) {
      char* t = json_dumps(data, JSON_SORT_KEYS | JSON_COMPACT | JSON_ENCODE_ANY);
      text = t;
      free(t);
      json_decref(data);
    }
    return text;
  }
  TestOwner owner_{3};
  bool anonymous_ = false;  // true: calls go out unsigned
  bool clear_ = false;      // true: calls arrive as they travelled in the clear
  std::vector<std::string> ListedIds() {
    json_t* data = nullptr;
    EXPECT_EQ(0, Call("list", "{}", &data));
    std::vector<std::string> ids;
    for (size_t i = 0; i < json_array_size(data); i++)
      ids.push_back(json_string_value(json_object_get(json_array_get(data, i), "id")));
    json_decref(data);
    return ids;
  }
  // The file server's HTTPS side on localhost (then the file server's host),
  // with a test CA in the controller's CA bundle.
  void StartHttp() {
    std::string log;
    ASSERT_TRUE(MakeTestCertificates(T(""), {"localhost"}, &log)) << log;
    ASSERT_TRUE(Sh("mkdir -p " + T("root/etc/ssl/certs") + " && cp " + T("ca.pem") + " " +
                   T("root/etc/ssl/certs/ca-certificates.crt")));
    http_ = Spawn({TUVO_TEST_PYTHON, "-B", std::string(TUVO_TESTS_DIR) + "/TuvoCore/Libs/pike/Client/pikehttp.py",
                   T("port"), T("files"), kReadKey, kReadKey, T("server.pem"), T("server.key")});
    ASSERT_GT(http_, 0);
    ASSERT_TRUE(WaitUntil([&] { return FileExists(T("port")); }, 10000));
    std::string port;
    ASSERT_TRUE(ReadFile(T("port"), &port));
    ASSERT_EQ(0, pikeClient_SetServerHost(("localhost:" + port).c_str()));
    base_ = "https://localhost:" + port + "/";
  }
  bool RunUntil(const std::function<bool()>& pred, int ms = 10000) {
    uint64_t end = SystemMonotonicMS(nullptr) + ms;
    while (SystemMonotonicMS(nullptr) < end) {
      uint64_t now = SystemMonotonicMS(nullptr);
      for (int i = 0; i < 8; i++) StateMachineWorker_Work(&now);
      if (pred()) return true;
      usleep(500);
    }
    return pred();
  }
  std::string Url(const std::string& file) { return base_ + file + "?key=" + kReadKey; }

  static constexpr const char* kReadKey = "00112233445566778899aabbccddeeff";
  pid_t http_ = -1;
  std::string base_;
};

}  // namespace

TEST_F(BundlesSessionTest, ListsOrdersReadsAndDeletes) {
  Build("one.bundle", json_pack("{s:o, s:[o]}", "manifest", Manifest(kBundleId), "entries",
                                Entry("logic/One.logic", "{\"version\":3,\"enabled\":false,\"id\":\"L1\"}")));
  Build("two.bundle", json_pack("{s:o, s:[o]}", "manifest", Manifest(kOtherId), "entries",
                                Entry("pages/p.oled", "{\"id\":\"P2\"}")));
  Start();
  ASSERT_EQ(2, g_Bundles->bundles.count);
  std::vector<std::string> loadOrder = ListedIds();
  ASSERT_EQ(2u, loadOrder.size());

  int code = 0;
  // Without the owner's signature: nothing is listed, ordered or removed.
  anonymous_ = true;
  EXPECT_EQ("<none>", Reply("list", "{}", &code));
  EXPECT_EQ(-403, code);
  EXPECT_EQ("<none>", Reply("delete", (std::string("{\"id\":\"") + kBundleId + "\"}").c_str(), &code));
  EXPECT_EQ(-403, code);
  EXPECT_EQ(2, g_Bundles->bundles.count);
  anonymous_ = false;
  // Signed by the owner but in the clear: what lists or fetches is answered;
  // what installs, replaces, orders or removes (or is not known) is refused
  // and changes nothing.
  clear_ = true;
  const std::string id = std::string("{\"id\":\"") + kBundleId + "\"";
  const struct {
    const char* method;
    std::string params;
    bool answered;
  } clearCases[] = {
      {"list", "{}", true},
      {"read", id + "}", true},
      {"getIcon", id + "}", true},
      {"getBundle", id + "}", true},
      {"setOrder", std::string("{\"order\":[\"") + kOtherId + "\"]}", false},
      {"create", "{\"url\":\"http://files.example/new.bundle\"}", false},
      {"update", id + ",\"url\":\"http://files.example/new.bundle\"}", false},
      {"delete", id + "}", false},
      {"whatever", "{}", false},
  };
  for (const auto& k : clearCases) {
    std::string reply = Reply(k.method, k.params.c_str(), &code);
    if (k.answered) {
      EXPECT_NE(-403, code) << k.method;
      EXPECT_NE("<none>", reply) << k.method;
    } else {
      EXPECT_EQ(-403, code) << k.method;
      EXPECT_EQ("<none>", reply) << k.method;
    }
  }
  EXPECT_EQ(2, g_Bundles->bundles.count);
  EXPECT_EQ(0, g_Bundles->uploads.count);
  EXPECT_TRUE(FileExists(T("store/bundles/one.bundle")));
  EXPECT_FALSE(FileExists(T("store/bundles/_order.json")));
  clear_ = false;
  EXPECT_EQ("\"Missing or invalid order array\"", Reply("setOrder", "{\"order\": 5}", &code));
  EXPECT_EQ(-1, code);
  std::string order = std::string("{\"order\": [\"") + loadOrder[1] + "\", \"nope\", \"" + loadOrder[1] + "\"]}";
  EXPECT_EQ("{\"ok\":true}", Reply("setOrder", order.c_str(), &code));
  EXPECT_EQ(0, code);
  std::string file;
  ASSERT_TRUE(ReadFile(T("store/bundles/_order.json"), &file));
  json_t* written = json_loads(file.c_str(), 0, nullptr);
  EXPECT_EQ(3u, json_array_size(written));
  json_decref(written);
  EXPECT_EQ((std::vector<std::string>{loadOrder[1], loadOrder[0]}), ListedIds());
  WriteFile(T("store/bundles/_order.json"), "{\"not\": \"an array\"}");
  EXPECT_EQ(loadOrder, ListedIds());

  std::string read = Reply("read", (std::string("{\"id\":\"") + kBundleId + "\"}").c_str(), &code);
  EXPECT_EQ(0, code);
  EXPECT_NE(std::string::npos, read.find("\"path\":\"")) << read;
  EXPECT_NE(std::string::npos, read.find("one.bundle")) << read;
  EXPECT_EQ("\"Missing id\"", Reply("read", "{}", &code));
  EXPECT_EQ("\"Bundle not found\"", Reply("read", "{\"id\":\"x\"}", &code));
  EXPECT_EQ(-1, code);

  // Unknown methods and non-text methods get no data and code 0.
  EXPECT_EQ("<none>", Reply("whatever", "{}", &code));
  EXPECT_EQ(0, code);

  EXPECT_EQ(std::string("{\"id\":\"") + kBundleId + "\"}",
            Reply("delete", (std::string("{\"id\":\"") + kBundleId + "\"}").c_str(), &code));
  EXPECT_EQ(0, code);
  EXPECT_FALSE(FileExists(T("store/bundles/one.bundle")));
  EXPECT_EQ(0u, LogicsService_Count());
  // A file that cannot be removed: the content is withdrawn all the same.
  ASSERT_EQ(1u, OledService_PageCount());
  ASSERT_EQ(0, unlink(T("store/bundles/two.bundle").c_str()));
  std::string r = Reply("delete", (std::string("{\"id\":\"") + kOtherId + "\"}").c_str(), &code);
  EXPECT_EQ(-1, code);
  EXPECT_EQ("{\"error\":\"file_remove_failed\",\"path\":\"bundles/two.bundle\"}", r);
  EXPECT_EQ(0u, OledService_PageCount());
  EXPECT_EQ(0, g_Bundles->bundles.count);
}

TEST_F(BundlesSessionTest, IconLinksNeedAListedIcon) {
  Build("plain.bundle", json_pack("{s:o, s:[o]}", "manifest", Manifest(kBundleId), "entries",
                                  Entry("logic/One.logic", "{\"version\":3,\"enabled\":false,\"id\":\"L1\"}")));
  Build("icon.bundle",
        json_pack("{s:o, s:[o]}", "manifest", Manifest(kOtherId), "entries", Entry("icon.svg", "<svg>i</svg>")));
  Start();
  int code = 0;
  EXPECT_EQ("{\"code\":-6,\"state\":\"failed\"}",
            Reply("getIcon", (std::string("{\"id\":\"") + kBundleId + "\"}").c_str(), &code));
  EXPECT_EQ(0, code);
  std::string r = Reply("getIcon", (std::string("{\"id\":\"") + kOtherId + "\"}").c_str(), &code);
  EXPECT_EQ("{\"progress\":0.0,\"state\":\"working\"}", r);
  std::string icon;
  ASSERT_TRUE(ReadFile(T("store/bundles/.staging/" + std::string(kOtherId) + ".svg"), &icon));
  EXPECT_EQ("<svg>i</svg>", icon);
  Bundle* b = Bundles_FindByID(kOtherId);
  ASSERT_NE(nullptr, b);
  pikeClientFile* t = b->iconTransfer;
  ASSERT_NE(nullptr, t);
  Reply("getIcon", (std::string("{\"id\":\"") + kOtherId + "\"}").c_str(), &code);
  EXPECT_EQ(t, b->iconTransfer);
  // A finished transfer gives the read link; one without a URL cannot.
  t->state = pikeClientFile_State_Done;
  for (int i = 0; i < 16; i++) t->readKey[i] = (uint8_t)(0xa0 + i);
  EXPECT_EQ("{\"code\":-100,\"state\":\"failed\"}",
            Reply("getIcon", (std::string("{\"id\":\"") + kOtherId + "\"}").c_str(), &code));
  wString_Set(&t->url, "http://files.example/icon");
  EXPECT_EQ("{\"state\":\"ready\",\"url\":\"http://files.example/icon?key=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\"}",
            Reply("getIcon", (std::string("{\"id\":\"") + kOtherId + "\"}").c_str(), &code));
  // A failed transfer is reported with its state number.
  t->state = pikeClientFile_State_Failed;
  EXPECT_EQ("{\"code\":13,\"state\":\"failed\"}",
            Reply("getIcon", (std::string("{\"id\":\"") + kOtherId + "\"}").c_str(), &code));
  EXPECT_EQ("{\"progress\":0.0,\"state\":\"working\"}",
            Reply("getBundle", (std::string("{\"id\":\"") + kOtherId + "\"}").c_str(), &code));
  // Removing the bundle frees its transfers and its extracted icon.
  Reply("delete", (std::string("{\"id\":\"") + kOtherId + "\"}").c_str(), &code);
  EXPECT_FALSE(FileExists(T("store/bundles/.staging/" + std::string(kOtherId) + ".svg")));
  EXPECT_EQ(0, g_pikeClient->queue.count);
}

TEST_F(BundlesSessionTest, UploadsInstallAndReplaceBundles) {
  ASSERT_TRUE(Sh("mkdir -p " + T("files")));
  Start();
  StartHttp();
  Build("../../files/new.bundle", json_pack("{s:o, s:[o]}", "manifest", Manifest(kBundleId, "1.0.0"), "entries",
                                            Entry("logic/One.logic", "{\"version\":3,\"enabled\":false,\"id\":\"L1\"}")));
  Build("../../files/other.bundle", json_pack("{s:o, s:[o]}", "manifest", Manifest(kOtherId), "entries",
                                              Entry("logic/Two.logic", "{\"version\":3,\"enabled\":false,\"id\":\"L2\"}")));
  Build("../../files/v2.bundle", json_pack("{s:o, s:[o]}", "manifest", Manifest(kBundleId, "2.0.0"), "entries",
                                           Entry("logic/Three.logic", "{\"version\":3,\"enabled\":false,\"id\":\"L3\"}")));
  int code = 0;
  EXPECT_EQ("\"Missing url\"", Reply("create", "{}", &code));
  EXPECT_EQ("\"Missing id or url\"", Reply("update", "{\"url\":\"http://x/\"}", &code));

  std::string create = "{\"url\":\"" + Url("new.bundle") + "\", \"size\": 10}";
  EXPECT_EQ("{\"progress\":0.0,\"state\":\"working\"}", Reply("create", create.c_str(), &code));
  EXPECT_EQ(0, code);
  Reply("create", create.c_str(), &code);
  EXPECT_EQ(1, g_Bundles->uploads.count);  // one download for one URL
  ASSERT_TRUE(RunUntil([&] { return Bundles_FindByID(kBundleId) != nullptr; }));
  std::string ready = Reply("create", create.c_str(), &code);
  EXPECT_EQ(std::string("{\"id\":\"") + kBundleId + "\",\"name\":\"Bundle " +
                std::string(kBundleId).substr(0, 8) + "\",\"state\":\"ready\",\"version\":\"1.0.0\"}",
            ready);
  EXPECT_TRUE(FileExists(T("store/bundles/" + std::string(kBundleId) + ".bundle")));
  EXPECT_NE(nullptr, LogicsService_FindLogic("L1"));

  // The same uuid again through "create" is refused.
  std::string again = "{\"url\":\"" + Url("v2.bundle") + "\"}";
  Reply("create", again.c_str(), &code);
  ASSERT_TRUE(RunUntil([&] { return Reply("create", again.c_str()).find("working") == std::string::npos; }));
  EXPECT_EQ("{\"code\":-24,\"state\":\"failed\"}", Reply("create", again.c_str()));

  // An update whose file names another uuid leaves the old bundle alone.
  std::string wrong = std::string("{\"id\":\"") + kBundleId + "\", \"url\":\"" + Url("other.bundle") + "\"}";
  Reply("update", wrong.c_str(), &code);
  ASSERT_TRUE(RunUntil([&] { return Reply("update", wrong.c_str()).find("working") == std::string::npos; }));
  EXPECT_EQ("{\"code\":-22,\"state\":\"failed\"}", Reply("update", wrong.c_str()));
  EXPECT_NE(nullptr, Bundles_FindByID(kBundleId));
  EXPECT_EQ(nullptr, Bundles_FindByID(kOtherId));

  // A matching update replaces it.
  std::string update = std::string("{\"id\":\"") + kBundleId + "\", \"url\":\"" + base_ + "v2.bundle?key=" +
                       kReadKey + "&n=2\"}";
  Reply("update", update.c_str(), &code);
  ASSERT_TRUE(RunUntil([&] { return Reply("update", update.c_str()).find("working") == std::string::npos; }));
  EXPECT_NE(std::string::npos, Reply("update", update.c_str()).find("\"version\":\"2.0.0\""));
  EXPECT_EQ(nullptr, LogicsService_FindLogic("L1"));
  EXPECT_NE(nullptr, LogicsService_FindLogic("L3"));
  EXPECT_EQ(1, g_Bundles->bundles.count);
}

namespace {

// Names in the staging folder.
std::vector<std::string> Staged(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  return names;
}

}  // namespace

// An update is verified whole before the installed bundle is touched: a bad
// one leaves the installed bundle loaded, its content registered and its file
// in place, and leaves nothing behind in the staging folder.
TEST_F(BundlesSessionTest, ABadUpdateLeavesTheInstalledBundleWorking) {
  ASSERT_TRUE(Sh("mkdir -p " + T("files")));
  Build("first.bundle", json_pack("{s:o, s:[o, o]}", "manifest", Manifest(kBundleId, "1.0.0"), "entries",
                                  Entry("logic/One.logic", "{\"version\":3,\"enabled\":false,\"id\":\"L1\"}"), Entry("pages/p.oled", "{\"id\":\"P1\"}")));
  std::string installed;
  ASSERT_TRUE(ReadFile(T("store/bundles/first.bundle"), &installed));
  Start();
  StartHttp();
  ASSERT_NE(nullptr, Bundles_FindByID(kBundleId));

  auto logic3 = [&] { return Entry("logic/Three.logic", "{\"version\":3,\"enabled\":false,\"id\":\"L3\"}"); };
  auto wrongDigest = [&] {
    json_t* e = logic3();
    json_object_set_new(e, "sha256", json_string(std::string(64, '0').c_str()));
    return e;
  };
  auto unlisted = [&] {
    json_t* e = Entry("pages/extra.oled", "{\"id\":\"PX\"}");
    json_object_set_new(e, "list", json_false());
    return e;
  };
  struct Case {
    const char* what;
    std::function<json_t*()> recipe;
    int code;
  } cases[] = {
      {"manifest changed after signing",
       [&] { return json_pack("{s:o, s:[o], s:b}", "manifest", Manifest(kBundleId, "2.0.0"), "entries", logic3(), "tamper", 1); },
       -10},
      {"publisher not signed by the master key",
       [&] {
         return json_pack("{s:o, s:[o], s:s}", "manifest", Manifest(kBundleId, "2.0.0"), "entries", logic3(), "cpk",
                          K("rogue.cpk").c_str());
       },
       -9},
      {"no signature", [&] { return json_pack("{s:o, s:[o], s:n}", "manifest", Manifest(kBundleId, "2.0.0"), "entries", logic3(), "key"); },
       -5},
      {"a logic file that does not match its digest",
       [&] { return json_pack("{s:o, s:[o]}", "manifest", Manifest(kBundleId, "2.0.0"), "entries", wrongDigest()); }, -27},
      {"a page not listed in the manifest",
       [&] { return json_pack("{s:o, s:[o, o]}", "manifest", Manifest(kBundleId, "2.0.0"), "entries", logic3(), unlisted()); },
       -27},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = "bad" + std::to_string(n++) + ".bundle";
    Build("../../files/" + file, c.recipe());
    std::string update = std::string("{\"id\":\"") + kBundleId + "\", \"url\":\"" + Url(file) + "\"}";
    int code = 0;
    Reply("update", update.c_str(), &code);
    ASSERT_TRUE(RunUntil([&] { return Reply("update", update.c_str()).find("working") == std::string::npos; }));
    EXPECT_EQ("{\"code\":" + std::to_string(c.code) + ",\"state\":\"failed\"}", Reply("update", update.c_str()));
    // The installed bundle is still listed and its content still registered.
    std::vector<std::string> ids = ListedIds();
    EXPECT_EQ(std::vector<std::string>{kBundleId}, ids);
    Bundle* b = Bundles_FindByID(kBundleId);
    ASSERT_NE(nullptr, b);
    EXPECT_STREQ("1.0.0", b->version);
    EXPECT_NE(nullptr, LogicsService_FindLogic("L1"));
    EXPECT_EQ(nullptr, LogicsService_FindLogic("L3"));
    EXPECT_EQ(1u, OledService_PageCount());
    std::string now;
    ASSERT_TRUE(ReadFile(T("store/bundles/first.bundle"), &now));
    EXPECT_TRUE(now == installed) << "the installed file is untouched";
    EXPECT_FALSE(FileExists(T("store/bundles/" + std::string(kBundleId) + ".bundle")));
    EXPECT_EQ(std::vector<std::string>{}, Staged(T("store/bundles/.staging")));
    EXPECT_EQ(0, g_pikeClient->queue.count) << "the transfer is freed";
  }

  // A good update whose file cannot take its place: the old bundle is loaded again.
  Build("../../files/v2.bundle", json_pack("{s:o, s:[o]}", "manifest", Manifest(kBundleId, "2.0.0"), "entries", logic3()));
  std::string blocked = std::string("{\"id\":\"") + kBundleId + "\", \"url\":\"" + Url("v2.bundle") + "&try=1\"}";
  ASSERT_TRUE(Sh("mkdir -p " + T("store/bundles/" + std::string(kBundleId) + ".bundle/in-the-way")));
  Reply("update", blocked.c_str());
  ASSERT_TRUE(RunUntil([&] { return Reply("update", blocked.c_str()).find("working") == std::string::npos; }));
  EXPECT_EQ("{\"code\":-25,\"state\":\"failed\"}", Reply("update", blocked.c_str()));
  ASSERT_NE(nullptr, Bundles_FindByID(kBundleId));
  EXPECT_STREQ("1.0.0", Bundles_FindByID(kBundleId)->version);
  EXPECT_NE(nullptr, LogicsService_FindLogic("L1"));
  EXPECT_EQ(1u, OledService_PageCount());
  EXPECT_TRUE(FileExists(T("store/bundles/first.bundle")));
  EXPECT_EQ(std::vector<std::string>{}, Staged(T("store/bundles/.staging")));
  ASSERT_TRUE(Sh("rm -r " + T("store/bundles/" + std::string(kBundleId) + ".bundle")));

  // A good update then replaces it, under the bundle's own file name.
  std::string update = std::string("{\"id\":\"") + kBundleId + "\", \"url\":\"" + Url("v2.bundle") + "\"}";
  Reply("update", update.c_str());
  ASSERT_TRUE(RunUntil([&] { return Reply("update", update.c_str()).find("working") == std::string::npos; }));
  EXPECT_NE(std::string::npos, Reply("update", update.c_str()).find("\"version\":\"2.0.0\""));
  EXPECT_EQ(nullptr, LogicsService_FindLogic("L1"));
  EXPECT_NE(nullptr, LogicsService_FindLogic("L3"));
  EXPECT_EQ(0u, OledService_PageCount());
  EXPECT_FALSE(FileExists(T("store/bundles/first.bundle")));
  EXPECT_TRUE(FileExists(T("store/bundles/" + std::string(kBundleId) + ".bundle")));
  EXPECT_EQ(std::vector<std::string>{}, Staged(T("store/bundles/.staging")));
}

// A new bundle is verified whole too; a URL that is not https on the file
// server is refused before anything is fetched.
TEST_F(BundlesSessionTest, ABadCreateInstallsNothingAndForeignURLsAreRefused) {
  ASSERT_TRUE(Sh("mkdir -p " + T("files")));
  Start();
  StartHttp();
  json_t* e = Entry("logic/One.logic", "{\"version\":3,\"enabled\":false,\"id\":\"L1\"}");
  json_object_set_new(e, "sha256", json_string(std::string(64, 'f').c_str()));
  Build("../../files/bad.bundle", json_pack("{s:o, s:[o]}", "manifest", Manifest(kBundleId), "entries", e));
  std::string create = "{\"url\":\"" + Url("bad.bundle") + "\"}";
  Reply("create", create.c_str());
  ASSERT_TRUE(RunUntil([&] { return Reply("create", create.c_str()).find("working") == std::string::npos; }));
  EXPECT_EQ("{\"code\":-27,\"state\":\"failed\"}", Reply("create", create.c_str()));
  EXPECT_EQ(nullptr, Bundles_FindByID(kBundleId));
  EXPECT_EQ(0u, LogicsService_Count());
  EXPECT_FALSE(FileExists(T("store/bundles/" + std::string(kBundleId) + ".bundle")));
  EXPECT_EQ(std::vector<std::string>{}, Staged(T("store/bundles/.staging")));

  std::string port = base_.substr(std::string("https://localhost:").size());
  port.pop_back();
  for (std::string url : {"http://localhost:" + port + "/bad.bundle?key=" + std::string(kReadKey),
                          std::string("https://192.168.1.1/admin"), "https://127.0.0.1:" + port + "/bad.bundle",
                          // on the file server, with a line break (JSON-escaped here) or a blank in it
                          base_ + "bad.bundle\\r\\nX-Injected: yes", base_ + "bad.bundle?key=1 2"}) {
    SCOPED_TRACE(url);
    LogCapture log;
    std::string body = "{\"url\":\"" + url + "\"}";
    int code = 0;
    EXPECT_EQ("{\"code\":-3,\"state\":\"failed\"}", Reply("create", body.c_str(), &code));
    EXPECT_EQ(0, code);
    EXPECT_TRUE(log.Contains("pikeClientFile|Receive URL refused, not https on the file server localhost:" + port));
  }
  EXPECT_EQ(0, g_pikeClient->queue.count);
}

namespace {

bool IsLink(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_symlink(path, ec);
}

bool IsPlainFile(const std::string& path) {
  std::error_code ec;
  return !std::filesystem::is_symlink(path, ec) && std::filesystem::is_regular_file(path, ec);
}

// Every name and content below a folder, for "nothing here changed".
std::string Snapshot(const std::string& folder) {
  std::string out;
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string bytes;
    ReadFile(n, &bytes);
    out += n + "=" + bytes + "\n";
  }
  return out;
}

}  // namespace

// A client with read rights asks for an icon while links stand in the store:
// at the staging folder, at the icon's own name, and at the staging folder
// after the icon was written and before the bundle is freed. Nothing outside
// the storage root is made, changed or removed.
TEST_F(BundlesSessionTest, IconsAreNeverWrittenOrRemovedThroughLinks) {
  Build("icon.bundle",
        json_pack("{s:o, s:[o]}", "manifest", Manifest(kOtherId), "entries", Entry("icon.svg", "<svg>i</svg>")));
  ASSERT_TRUE(Sh("mkdir -p " + T("outside") + " && echo precious > " + T("outside/victim")));
  const std::string icon = std::string(kOtherId) + ".svg";
  const std::string staging = T("store/bundles/.staging");
  const std::string ask = std::string("{\"id\":\"") + kOtherId + "\"}";
  Start();
  const std::string before = Snapshot(T("outside"));

  // The staging folder is a link to a folder elsewhere.
  ASSERT_EQ(0, symlink(T("outside").c_str(), staging.c_str()));
  int code = 0;
  EXPECT_EQ("{\"code\":-2,\"state\":\"failed\"}", Reply("getIcon", ask.c_str(), &code));
  EXPECT_EQ(0, code);
  EXPECT_EQ(before, Snapshot(T("outside")));
  EXPECT_TRUE(IsLink(staging));

  // The icon's name is a link to a file elsewhere: the icon takes the link's place.
  ASSERT_EQ(0, unlink(staging.c_str()));
  ASSERT_EQ(0, mkdir(staging.c_str(), 0755));
  ASSERT_EQ(0, symlink(T("outside/victim").c_str(), (staging + "/" + icon).c_str()));
  EXPECT_EQ("{\"progress\":0.0,\"state\":\"working\"}", Reply("getIcon", ask.c_str()));
  EXPECT_EQ(before, Snapshot(T("outside")));
  std::string written;
  ASSERT_TRUE(IsPlainFile(staging + "/" + icon));
  ASSERT_TRUE(ReadFile(staging + "/" + icon, &written));
  EXPECT_EQ("<svg>i</svg>", written);
  EXPECT_EQ(std::vector<std::string>{icon}, Staged(staging));  // no scratch copy left

  // The staging folder is swapped for a link to a folder holding a file of the
  // icon's name before the bundle goes: that file stays.
  ASSERT_TRUE(Sh("mv " + staging + " " + T("store/bundles/old-staging") + " && cp " +
                 T("store/bundles/old-staging/" + icon) + " " + T("outside/" + icon)));
  ASSERT_EQ(0, symlink(T("outside").c_str(), staging.c_str()));
  const std::string withIcon = Snapshot(T("outside"));
  EXPECT_EQ(std::string("{\"id\":\"") + kOtherId + "\"}", Reply("delete", ask.c_str(), &code));
  EXPECT_EQ(0, code);
  EXPECT_EQ(withIcon, Snapshot(T("outside")));
}

// The store's other writes, renames and removals meet links planted under
// "bundles": none of them reaches outside the storage root.
TEST_F(BundlesSessionTest, LinksUnderTheStoreAreNotWrittenThrough) {
  ASSERT_TRUE(Sh("mkdir -p " + T("files") + " " + T("outside") + " && echo precious > " + T("outside/victim")));
  Build("one.bundle", json_pack("{s:o, s:[o]}", "manifest", Manifest(kOtherId), "entries",
                                Entry("logic/Two.logic", "{\"version\":3,\"enabled\":false,\"id\":\"L2\"}")));
  Build("../../files/new.bundle", json_pack("{s:o, s:[o]}", "manifest", Manifest(kBundleId), "entries",
                                            Entry("logic/One.logic", "{\"version\":3,\"enabled\":false,\"id\":\"L1\"}")));
  Start();
  StartHttp();
  const std::string staging = T("store/bundles/.staging");
  const std::string before = Snapshot(T("outside"));

  // A staging folder that is a link: no upload starts.
  ASSERT_EQ(0, symlink(T("outside").c_str(), staging.c_str()));
  int code = 0;
  std::string create = "{\"url\":\"" + Url("new.bundle") + "\"}";
  EXPECT_EQ("\"Upload init failed\"", Reply("create", create.c_str(), &code));
  EXPECT_EQ(-1, code);
  EXPECT_EQ(before, Snapshot(T("outside")));
  ASSERT_EQ(0, unlink(staging.c_str()));

  // A link at the download's staged name (left from an earlier run): the
  // download makes its own file and the bundle installs.
  ASSERT_EQ(0, mkdir(staging.c_str(), 0755));
  char staged[128];
  snprintf(staged, sizeof staged, "upload-%016llx.bundle", (unsigned long long)Bundles_Fnv1a64(Url("new.bundle").c_str()));
  ASSERT_EQ(0, symlink(T("outside/victim").c_str(), (staging + "/" + staged).c_str()));
  Reply("create", create.c_str());
  ASSERT_TRUE(RunUntil([&] { return Reply("create", create.c_str()).find("working") == std::string::npos; }));
  EXPECT_NE(std::string::npos, Reply("create", create.c_str()).find("\"state\":\"ready\""));
  EXPECT_TRUE(IsPlainFile(T("store/bundles/" + std::string(kBundleId) + ".bundle")));
  EXPECT_EQ(before, Snapshot(T("outside")));

  // "bundles" itself a link to a folder holding copies of the store's files:
  // the order is not written there, and a delete removes nothing there.
  ASSERT_TRUE(Sh("mv " + T("store/bundles") + " " + T("store/real") + " && mkdir " + T("outside/b") + " && cp " +
                 T("store/real/one.bundle") + " " + T("outside/b/one.bundle")));
  ASSERT_EQ(0, symlink(T("outside/b").c_str(), T("store/bundles").c_str()));
  const std::string linked = Snapshot(T("outside"));
  EXPECT_EQ("\"Could not write order file\"", Reply("setOrder", "{\"order\": []}", &code));
  EXPECT_EQ(-1, code);
  EXPECT_EQ("{\"error\":\"file_remove_failed\",\"path\":\"bundles/one.bundle\"}",
            Reply("delete", (std::string("{\"id\":\"") + kOtherId + "\"}").c_str(), &code));
  EXPECT_EQ(-1, code);
  EXPECT_EQ(linked, Snapshot(T("outside")));
  // Nor is a bundle read from there at the next start.
  Bundles_Dispose();
  Start();
  EXPECT_EQ(0, g_Bundles->bundles.count);
  EXPECT_EQ(linked, Snapshot(T("outside")));
}

// The order and the factory marker are links to valid files outside the
// storage root: neither is read, both are as if missing, and nothing there
// changes.
TEST_F(BundlesSessionTest, TheOrderAndFactoryMarkerAreNotReadThroughLinks) {
  Build("one.bundle", json_pack("{s:o, s:[o]}", "manifest", Manifest(kOtherId), "entries",
                                Entry("logic/Two.logic", "{\"version\":3,\"enabled\":false,\"id\":\"L2\"}")));
  Build("seed.bundle", json_pack("{s:o, s:[o]}", "manifest", Manifest(kBundleId), "entries",
                                 Entry("logic/One.logic", "{\"version\":3,\"enabled\":false,\"id\":\"L1\"}")));
  std::string seed;
  ASSERT_TRUE(ReadFile(T("store/bundles/seed.bundle"), &seed));
  ASSERT_EQ(0, rename(T("store/bundles/seed.bundle").c_str(), T("store/bundles/two.bundle").c_str()));
  Start();
  std::vector<std::string> loadOrder = ListedIds();
  ASSERT_EQ(2u, loadOrder.size());
  const std::string reversed = "[\"" + loadOrder[1] + "\", \"" + loadOrder[0] + "\"]";
  ASSERT_TRUE(Sh("mkdir -p " + T("outside")));
  ASSERT_TRUE(WriteFile(T("outside/order.json"), reversed));
  ASSERT_TRUE(WriteFile(T("outside/factory.json"), std::string("{\"uuid\":\"") + kBundleId + "\",\"version\":\"9.9.9\"}"));
  ASSERT_EQ(0, symlink(T("outside/order.json").c_str(), T("store/bundles/_order.json").c_str()));
  ASSERT_EQ(0, symlink(T("outside/factory.json").c_str(), T("store/bundles/_factory.json").c_str()));
  const std::string before = Snapshot(T("outside"));

  EXPECT_EQ(loadOrder, ListedIds());
  // Not "already seeded, newer": the seed installs and its marker replaces the link.
  ASSERT_EQ(0, unlink(T("store/bundles/two.bundle").c_str()));
  Bundles_Dispose();
  EXPECT_EQ(0, Bundles_SeedFactoryDefault((const uint8_t*)seed.data(), seed.size()));
  EXPECT_TRUE(IsPlainFile(T("store/bundles/" + std::string(kBundleId) + ".bundle")));
  EXPECT_TRUE(IsPlainFile(T("store/bundles/_factory.json")));
  EXPECT_EQ(before, Snapshot(T("outside")));
}

// "bundles/<A>.bundle" holds a whole bundle B (the scan loads any ".bundle").
// Installing A never takes B's file: B moves to its own name first, or, when
// that name is taken, the install is refused. Either way B keeps a whole file
// of its own, before and after a restart, and a later delete of one bundle
// removes only its own file.
TEST_F(BundlesSessionTest, AnInstallNeverTakesAnotherLoadedBundlesFile) {
  ASSERT_TRUE(Sh("mkdir -p " + T("files")));
  Build("../../files/b.bundle", json_pack("{s:o, s:[o]}", "manifest", Manifest(kOtherId), "entries",
                                          Entry("logic/Two.logic", "{\"version\":3,\"enabled\":false,\"id\":\"L2\"}")));
  Build("../../files/a1.bundle", json_pack("{s:o, s:[o]}", "manifest", Manifest(kBundleId, "1.0.0"), "entries",
                                           Entry("logic/One.logic", "{\"version\":3,\"enabled\":false,\"id\":\"L1\"}")));
  Build("../../files/a2.bundle", json_pack("{s:o, s:[o]}", "manifest", Manifest(kBundleId, "2.0.0"), "entries",
                                           Entry("logic/Three.logic", "{\"version\":3,\"enabled\":false,\"id\":\"L3\"}")));
  std::string bBytes, a1Bytes, a2Bytes;
  ASSERT_TRUE(ReadFile(T("files/b.bundle"), &bBytes));
  ASSERT_TRUE(ReadFile(T("files/a1.bundle"), &a1Bytes));
  ASSERT_TRUE(ReadFile(T("files/a2.bundle"), &a2Bytes));
  const std::string aFile = "bundles/" + std::string(kBundleId) + ".bundle";
  const std::string bFile = "bundles/" + std::string(kOtherId) + ".bundle";
  auto restart = [&] {
    Bundles_Dispose();
    OledService_Dispose();
    LogicsService_Dispose();
    ASSERT_EQ(0, LogicsService_Initialize());
    ASSERT_EQ(0, OledService_Initialize());
    Start();
  };
  auto contentOf = [&](const std::string& file) {
    std::string bytes;
    return ReadFile(T("store/" + file), &bytes) ? bytes : std::string("<missing>");
  };
  auto pathOf = [](const char* id) {
    Bundle* b = Bundles_FindByID(id);
    return b != nullptr && b->path != nullptr ? std::string(b->path) : std::string("<not loaded>");
  };
  struct Case {
    const char* what;
    const char* method;
    std::string installed;  // extra file in "bundles" before the start ("" none)
    std::string installedBytes;
    std::string bOwnName;   // what stands at B's own name before the install ("" nothing)
    int code;               // 0 installed, else the failure code
  } cases[] = {
      {"create, B's own name free", "create", "", "", "", 0},
      {"create, B's own name taken", "create", "", "", "not a bundle", -28},
      {"create, B's own name a second name of its file (a move cut short)", "create", "", "", "=link", 0},
      {"update of A read from another name", "update", "bundles/first.bundle", a1Bytes, "", 0},
  };
  StartHttp();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bundles_Dispose();
    ASSERT_TRUE(Sh("rm -rf " + T("store/bundles") + " && mkdir -p " + T("store/bundles")));
    ASSERT_TRUE(WriteFile(T("store/" + aFile), bBytes));
    if (!c.installed.empty()) {
      ASSERT_TRUE(WriteFile(T("store/" + c.installed), c.installedBytes));
    }
    if (!c.bOwnName.empty() && c.bOwnName != "=link") {
      ASSERT_TRUE(WriteFile(T("store/" + bFile), c.bOwnName));
    }
    restart();
    ASSERT_EQ(aFile, pathOf(kOtherId));
    // The second name of a move that a power cut stopped after its first step.
    if (c.bOwnName == "=link") {
      ASSERT_EQ(0, link(T("store/" + aFile).c_str(), T("store/" + bFile).c_str()));
    }

    std::string body = std::string("{\"id\":\"") + kBundleId + "\", \"url\":\"" + Url("a2.bundle") + "&n=" +
                       std::to_string(n++) + "\"}";
    Reply(c.method, body.c_str());
    ASSERT_TRUE(RunUntil([&] { return Reply(c.method, body.c_str()).find("working") == std::string::npos; }));
    std::string state = Reply(c.method, body.c_str());
    if (c.code != 0) {
      EXPECT_EQ("{\"code\":" + std::to_string(c.code) + ",\"state\":\"failed\"}", state);
      EXPECT_EQ(aFile, pathOf(kOtherId));
      EXPECT_TRUE(contentOf(aFile) == bBytes) << "B's file is untouched";
      EXPECT_EQ(c.bOwnName, contentOf(bFile));
      EXPECT_EQ(nullptr, Bundles_FindByID(kBundleId));
    } else {
      EXPECT_NE(std::string::npos, state.find("\"state\":\"ready\"")) << state;
      EXPECT_EQ(bFile, pathOf(kOtherId));
      EXPECT_TRUE(contentOf(bFile) == bBytes) << "B has its whole file under its own name";
      EXPECT_EQ(aFile, pathOf(kBundleId));
      EXPECT_TRUE(contentOf(aFile) == a2Bytes);
      if (!c.installed.empty()) {
        EXPECT_FALSE(FileExists(T("store/" + c.installed)));
      }
    }

    // After a restart the same bundles load from the same files.
    restart();
    EXPECT_EQ(c.code != 0 ? aFile : bFile, pathOf(kOtherId));
    EXPECT_EQ(c.code != 0 ? std::string("<not loaded>") : aFile, pathOf(kBundleId));

    // Deleting B removes B's file only.
    int code = 0;
    Reply("delete", (std::string("{\"id\":\"") + kOtherId + "\"}").c_str(), &code);
    EXPECT_EQ(0, code);
    if (c.code == 0) {
      EXPECT_FALSE(FileExists(T("store/" + bFile)));
      EXPECT_TRUE(contentOf(aFile) == a2Bytes) << "A's file stays";
      ASSERT_NE(nullptr, Bundles_FindByID(kBundleId));
    } else {
      EXPECT_FALSE(FileExists(T("store/" + aFile)));
    }
  }
}

// The factory seed's bundle A meets a file "bundles/<A>.bundle" that holds
// another bundle B of a higher version: A is installed and B keeps its whole
// file under its own name.
TEST_F(BundlesTest, FactorySeedKeepsAnotherBundlesFile) {
  const char* kOther = "c1d2e3f4-a5b6-4c7d-8e9f-0a1b2c3d4e5f";
  Build("seed.bundle", json_pack("{s:[o]}", "entries", Entry("logic/One.logic", "{\"version\":3,\"enabled\":false,\"id\":\"L1\"}")));
  Build("other.bundle",
        json_pack("{s:{s:s, s:s}, s:[o]}", "manifest", "uuid", kOther, "version", "9.9.9", "entries",
                  Entry("logic/Two.logic", "{\"version\":3,\"enabled\":false,\"id\":\"L2\"}")));
  std::string seed, other;
  ASSERT_TRUE(ReadFile(T("store/bundles/seed.bundle"), &seed));
  ASSERT_TRUE(ReadFile(T("store/bundles/other.bundle"), &other));
  ASSERT_EQ(0, unlink(T("store/bundles/seed.bundle").c_str()));
  const std::string aFile = T("store/bundles/" + std::string(kBundleId) + ".bundle");
  ASSERT_EQ(0, rename(T("store/bundles/other.bundle").c_str(), aFile.c_str()));
  EXPECT_EQ(0, Bundles_SeedFactoryDefault((const uint8_t*)seed.data(), seed.size()));
  std::string bytes;
  ASSERT_TRUE(ReadFile(aFile, &bytes));
  EXPECT_TRUE(bytes == seed);
  ASSERT_TRUE(ReadFile(T("store/bundles/" + std::string(kOther) + ".bundle"), &bytes));
  EXPECT_TRUE(bytes == other);
  Start();
  EXPECT_NE(nullptr, Bundles_FindByID(kBundleId));
  EXPECT_NE(nullptr, Bundles_FindByID(kOther));
}
