// The logic engine in the real program: a bundle signed at test time (publisher
// key signed by the test master key) carries a pass-through application; the
// program loads it at start as a "LOGIC" device, answers on the session
// "Logics", and drops the application when the bundle is deleted.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

#include <string>

#include "Communication/ComKey.h"
#include "ControllerRig.h"
#include "CryptoTestSupport.h"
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

  // The session "Logics" knows the application.
  ASSERT_TRUE(rig.Encrypt(rig.Core())) << rig.box.Output();
  ClientReply r;
  ASSERT_TRUE(rig.client.EncryptedRequest(ParseValue("STRING(Logics)"), "Commit",
                                          std::string("{\"version\":1,\"uuid\":\"") + kApp + "\"}", &r, 5000));
  EXPECT_EQ("\"Failed to commit .save file!\"", ReplyData(r));

  // Deleting the bundle drops the application.
  ClientReply d;
  ASSERT_TRUE(rig.client.EncryptedRequest(ParseValue("STRING(Bundles)"), "delete",
                                          std::string("{\"id\":\"") + kBundle + "\"}", &d, 5000));
  EXPECT_EQ(std::string("{\"id\":\"") + kBundle + "\"}", ReplyData(d));
  ClientReply gone;
  ASSERT_TRUE(rig.client.EncryptedRequest(ParseValue("STRING(Logics)"), "Commit",
                                          std::string("{\"version\":1,\"uuid\":\"") + kApp + "\"}", &gone, 5000));
  EXPECT_EQ("\"Failed to find app!\"", ReplyData(gone));
  EXPECT_TRUE(rig.box.Quit());
}
