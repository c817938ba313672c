// The logic engine in the real program: a bundle signed at test time (publisher
// key signed by the test master key) carries a pass-through application; the
// program loads it at start as a "LOGIC" device whose points a client writes
// and reads on "STRING(VirtualDevice)", answers on the session "Logics", and
// drops the application when the bundle is deleted. Commits, writes and the
// deletion need the verified owner's signature.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "Communication/ComKey.h"
#include "ControllerRig.h"
#include "CryptoTestSupport.h"
#include "OwnerTrustTestSupport.h"
#include "ProcessTestSupport.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

const char* kApp = "7a3e5c1d-2b4f-4a6e-8c0d-1e2f3a4b5c6d";
const char* kBundle = "9c8b7a6d-5e4f-4321-8fed-cba987654321";
const char* kPublisher = "3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a";

std::string Logic() {
  return std::string("{\"version\":3,\"id\":\"") + kApp +
         "\",\"name\":\"Pass-through\",\"block\":["
         "{\"id\":1,\"type\":4,\"uuid\":\"00000000-0000-4000-8000-000000000001\","
         "\"constant\":{\"Scope\":3,\"Name\":\"In\",\"Value\":21.5}},"
         "{\"id\":2,\"type\":5,\"uuid\":\"00000000-0000-4000-8000-000000000002\",\"constant\":{\"Scope\":3,"
         "\"Name\":\"Out\"},\"input\":[{\"type\":\"DEC\",\"name\":\"Input\",\"output\":\"Output\",\"block\":1}]}]}";
}

}  // namespace

TEST(LogicsProgram, ABundledApplicationRunsAsALogicDevice) {
  ASSERT_TRUE(BecomeSubreaper());
  ControllerRig rig;
  ASSERT_TRUE(rig.SetUp()) << rig.box.Output();
  TestOwner owner(3, "owner@example.test");
  ASSERT_TRUE(owner.ok());
  ASSERT_TRUE(WriteOwnerRecord(rig.box.Etc("tuvo/owner.trust"),
                               "{\"key\":\"" + ToHex(ToBytes(owner.record())) + "\",\"cert\":\"" +
                                   ToHex(ToBytes(owner.Certificate(*rig.auth))) + "\"}"));
  const ClientSigner* sig = &owner.signer();

  // The publisher: its record signed by the master, its key signing the manifest.
  std::string keys = rig.dir.file("keys");
  ASSERT_EQ(0, RunCommand("mkdir -p '" + keys + "' '" + rig.box.StorageFile("bundles") + "'"));
  ASSERT_TRUE(MakeOpensslKey(keys, "publisher", 1024));
  TestKeyPair publisher;
  ASSERT_TRUE(ReadFile(keys + "/publisher.priv.der", &publisher.der));
  ASSERT_EQ(0, ComKey_InitializePtr(&publisher.key));
  ASSERT_EQ(0, ComKey_FromBytes(publisher.key, (const uint8_t*)publisher.der.data(), publisher.der.size()));
  std::string cpk = rig.auth->MasterSigned(publisher, kPublisher, 0);
  ASSERT_FALSE(cpk.empty());
  ASSERT_TRUE(WriteFile(keys + "/publisher.cpk", cpk));
  ASSERT_TRUE(WriteFile(keys + "/app.logic", Logic()));
  json_t* recipe = json_pack("{s:s, s:{s:s, s:s, s:s}, s:[{s:s, s:s}], s:s, s:s}", "out",
                             rig.box.StorageFile("bundles/e2e.bundle").c_str(), "manifest", "uuid", kBundle, "name",
                             "E2E", "version", "1.0.0", "entries", "name", "logic/PassThrough.logic", "src",
                             (keys + "/app.logic").c_str(), "cpk", (keys + "/publisher.cpk").c_str(), "key",
                             (keys + "/publisher.pem").c_str());
  char* text = json_dumps(recipe, 0);
  ASSERT_TRUE(WriteFile(keys + "/recipe.json", text));
  free(text);
  json_decref(recipe);
  std::string printed;
  ASSERT_EQ(0, RunCommand(std::string(TUVO_TEST_PYTHON) + " -B " + TUVO_TESTS_DIR +
                              "/TuvoCore/Libs/Bundles/makebundle.py '" + keys + "/recipe.json'",
                          &printed))
      << printed;

  ASSERT_TRUE(rig.StartAndConnect()) << rig.box.Output();
  // The application's device file appears under "virtual", without its data.
  std::string deviceFile = rig.box.StorageFile(std::string("virtual/") + kApp + ".LOGIC");
  ASSERT_TRUE(rig.WaitFor([&] { return FileExists(deviceFile); }, 20000))
      << rig.box.Output() << FileText(rig.box.StorageFile("N_cur.log"));
  json_error_t e;
  json_t* device = json_load_file(deviceFile.c_str(), 0, &e);
  ASSERT_NE(nullptr, device);
  EXPECT_STREQ("Pass-through", json_string_value(json_object_get(device, "name")))
      << FileText(deviceFile);
  EXPECT_STREQ("process", json_string_value(json_object_get(device, "type")));
  EXPECT_EQ(nullptr, json_object_get(device, "data"));
  json_decref(device);
  EXPECT_TRUE(FileExists(rig.box.StorageFile("storage")));

  // Its points through the client protocol: a value written to "In" reaches
  // "Out" on the application's next passes.
  const std::string in = std::string(kApp) + ".In", out = std::string(kApp) + ".Out";
  // Point writes are taken only over the encrypted session.
  ASSERT_TRUE(rig.Encrypt(rig.Core())) << rig.box.Output();
  const ComValue devices = ParseValue("STRING(VirtualDevice)");
  auto call = [&](const std::string& method, const std::string& json, const ClientSigner* by) {
    ClientReply r;
    rig.client.EncryptedRequest(devices, method, json, &r, 3000, by);
    return r.arrived ? r.json.substr(0, r.json.find('\0')) : std::string();
  };
  const std::string write = "{\"cmd\":\"write\",\"id\":\"" + in + "\",\"value\":\"DOUBLE(22.5)\"}";
  EXPECT_EQ("{\"code\":-403}", call("point", write, nullptr));
  {
    ClientReply clear;
    rig.client.Request(rig.Core("STRING(VirtualDevice)"), "point", write, &clear, 3000, sig);
    EXPECT_EQ(-403, clear.code) << "signed but in the clear: " << clear.json;
  }
  EXPECT_EQ("{\"code\":0,\"data\":{\"value\":\"DOUBLE(22.5000)\"}}", call("point", write, sig));
  const std::string get = "{\"cmd\":\"get\",\"id\":\"" + out + "\"}";
  std::string last;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    last = call("point", get, sig);
    if (last.find("\"value\":\"DOUBLE(22.5000)\"") != std::string::npos) break;
    rig.WaitFor([] { return false; }, 50);
  }
  EXPECT_NE(std::string::npos, last.find("\"value\":\"DOUBLE(22.5000)\"")) << last;
  // The device is listed as a logic process.
  std::string list = call("list", "{}", sig);
  json_t* listed = json_loads(list.c_str(), 0, nullptr);
  json_t* mine = nullptr;
  size_t i;
  json_t* entry;
  json_array_foreach(json_object_get(json_object_get(listed, "data"), "devices"), i, entry) {
    const char* id = json_string_value(json_object_get(entry, "id"));
    if (id != nullptr && std::string(id) == kApp) mine = entry;
  }
  ASSERT_NE(nullptr, mine) << list;
  EXPECT_STREQ("process", json_string_value(json_object_get(mine, "type"))) << list;
  EXPECT_STREQ("LOGIC", json_string_value(json_object_get(mine, "model"))) << list;
  json_decref(listed);

  // The session "Logics" knows the application; unsigned, a commit is refused.
  const std::string commit = std::string("{\"version\":1,\"uuid\":\"") + kApp + "\"}";
  ClientReply refused;
  ASSERT_TRUE(rig.client.EncryptedRequest(ParseValue("STRING(Logics)"), "Commit", commit, &refused, 5000));
  EXPECT_EQ(-403, refused.code) << refused.json;
  ClientReply r;
  ASSERT_TRUE(rig.client.EncryptedRequest(ParseValue("STRING(Logics)"), "Commit", commit, &r, 5000, sig));
  EXPECT_EQ("\"Failed to commit .save file!\"", ReplyData(r));

  // Deleting the bundle drops the application and its device; unsigned, it is
  // refused and the application stays.
  const std::string bundle = std::string("{\"id\":\"") + kBundle + "\"}";
  ClientReply kept;
  ASSERT_TRUE(rig.client.EncryptedRequest(ParseValue("STRING(Bundles)"), "delete", bundle, &kept, 5000));
  EXPECT_EQ(-403, kept.code) << kept.json;
  ClientReply d;
  ASSERT_TRUE(rig.client.EncryptedRequest(ParseValue("STRING(Bundles)"), "delete", bundle, &d, 5000, sig));
  EXPECT_EQ(bundle, ReplyData(d));
  ClientReply gone;
  ASSERT_TRUE(rig.client.EncryptedRequest(ParseValue("STRING(Logics)"), "Commit", commit, &gone, 5000, sig));
  EXPECT_EQ("\"Failed to find app!\"", ReplyData(gone));
  list = call("list", "{}", sig);
  EXPECT_EQ(std::string::npos, list.find(kApp)) << list;
  EXPECT_TRUE(rig.box.Quit());
}