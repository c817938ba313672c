// The one-time migration of legacy booking folders in the real program, inside
// the sandbox: the first start turns "bvs/<UUID>/" and the old single-provider
// keys into a connected calendar with its cached bookings and automatic name,
// and leaves the legacy folder as it was; a later start migrates only what is
// new, and a calendar disconnected after its migration stays disconnected.
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "BVS/BVSService.h"
#include "ControllerRig.h"
#include "ProcessTestSupport.h"
#include "Spotprice/SpotpriceService.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

const char* kCustomer = "dddddddd-1111-4222-8333-444444444444";
const char* kRes1 = "aaaaaaaa-0000-4000-8000-000000000001";
const char* kRes2 = "aaaaaaaa-0000-4000-8000-000000000002";

std::string Lower(std::string s) {
  for (char& c : s) c = (char)tolower(c);
  return s;
}

// The three legacy files of one schedule.
void PutLegacy(const ControllerRig& rig, const std::string& id) {
  const std::string dir = rig.box.StorageFile("bvs/" + id);
  ASSERT_EQ(0, RunCommand("mkdir -p '" + dir + "'"));
  ASSERT_TRUE(WriteFile(dir + "/schedule.json", "{\"version\":1,\"id\":\"" + id + "\",\"customer\":\"" + kCustomer +
                                                    "\",\"resources\":[\"" + kRes1 + "\",\"" + kRes2 +
                                                    "\"],\"daysAhead\":14}"));
  ASSERT_TRUE(WriteFile(dir + "/customer.json",
                        std::string("{\"version\":1,\"fetched\":1736900000000,\"customer\":{\"id\":\"") + kCustomer +
                            "\",\"name\":\"Acme\"},\"resources\":[{\"id\":\"" + kRes1 + "\",\"name\":\"Hall\"},{\"id\":\"" +
                            kRes2 + "\",\"name\":\"Gym\"}]}"));
  ASSERT_TRUE(WriteFile(dir + "/bookings.json",
                        std::string("{\"version\":1,\"synced\":1736931600000,\"from\":1736895600000,\"to\":"
                                    "1738105200000,\"list\":[{\"id\":\"bbbbbbbb-0000-4000-8000-000000000001\","
                                    "\"resource\":\"") +
                            kRes1 + "\",\"start\":1736935200000,\"end\":1736938800000,\"heat\":1,\"title\":\"Yoga\","
                                    "\"created\":1736000000000},{\"id\":\"bbbbbbbb-0000-4000-8000-000000000002\","
                                    "\"resource\":\"" +
                            kRes2 + "\",\"start\":1737021600000,\"end\":1737025200000,\"heat\":2,\"title\":\"Match\"}]}"));
}

// The booking service's settings in the old single-provider form.
void LegacySettings(const ControllerRig& rig) {
  ASSERT_EQ(0, RunCommand("mkdir -p '" + rig.box.StorageFile("apps/" BVSSERVICE_UUID) + "'"));
  ASSERT_TRUE(WriteFile(rig.box.StorageFile("apps/" BVSSERVICE_UUID "/config.json"),
                        "{\"version\":1,\"enabled\":true,\"app\":{\"url\":\"http://127.0.0.1:9/bas\","
                        "\"clientKey\":\"5c2f1e0a-7d3b-4e8a-9b6c-0f1e2d3c4b5a\"}}"));
}

std::string Tree(const std::string& dir) {
  std::string out;
  RunCommand("cd '" + dir + "' && find . -type f | sort | xargs -r md5sum", &out);
  return out;
}

bool WaitForLines(ControllerRig& rig, const std::string& line, size_t count) {
  return rig.WaitFor([&] { return CountOf(FileText(rig.box.StorageFile("N_cur.log")), line) >= count; }, 20000);
}

}  // namespace

TEST(BVSProgram, LegacyFoldersAreMigratedOnceAndLeftAsTheyWere) {
  ASSERT_TRUE(BecomeSubreaper());
  ControllerRig rig;
  ASSERT_TRUE(rig.SetUp()) << rig.box.Output();
  const std::string a = "CCCCCCCC-1111-4222-8333-44444444444A";
  const std::string b = "CCCCCCCC-1111-4222-8333-44444444444B";
  PutLegacy(rig, a);
  LegacySettings(rig);
  const std::string legacyBefore = Tree(rig.box.StorageFile("bvs"));

  const std::string migrated = "{WRN}{BVS} 1 BVS schedules migrated to device calendars";
  ASSERT_TRUE(rig.Start()) << rig.box.Output();
  ASSERT_TRUE(WaitForLines(rig, migrated, 1)) << FileText(rig.box.StorageFile("N_cur.log"));
  ASSERT_TRUE(rig.box.Quit());

  const std::string folder = rig.box.StorageFile("calendars/" + Lower(a));
  json_t* desc = json_load_file((folder + "/calendar.json").c_str(), 0, nullptr);
  ASSERT_NE(nullptr, desc) << FileText(folder + "/calendar.json");
  json_t* bas = json_object_get(desc, "bas");
  EXPECT_STREQ("default", json_string_value(json_object_get(bas, "provider")));
  EXPECT_STREQ(kCustomer, json_string_value(json_object_get(bas, "customer")));
  EXPECT_EQ(14, json_integer_value(json_object_get(bas, "daysAhead")));
  EXPECT_EQ(2u, json_array_size(json_object_get(bas, "resources")));
  EXPECT_EQ(1736931600000, json_integer_value(json_object_get(bas, "synced")));
  EXPECT_TRUE(json_is_true(json_object_get(desc, "migrated")));
  EXPECT_STREQ("Acme \xE2\x80\x93 Hall, Gym", json_string_value(json_object_get(desc, "name")));
  json_decref(desc);
  EXPECT_TRUE(FileExists(folder + "/bas-bbbbbbbb-0000-4000-8000-000000000001.ics"));
  EXPECT_TRUE(FileExists(folder + "/bas-bbbbbbbb-0000-4000-8000-000000000002.ics"));
  EXPECT_NE(std::string::npos, FileText(folder + "/bas-bbbbbbbb-0000-4000-8000-000000000001.ics").find("SUMMARY:Yoga"));
  EXPECT_EQ(legacyBefore, Tree(rig.box.StorageFile("bvs")));
  // The legacy keys became the provider "default" and are gone from the settings.
  json_t* settings = json_load_file(rig.box.StorageFile("apps/" BVSSERVICE_UUID "/config.json").c_str(), 0, nullptr);
  json_t* app = json_object_get(settings, "app");
  EXPECT_EQ(nullptr, json_object_get(app, "url"));
  EXPECT_EQ(nullptr, json_object_get(app, "clientKey"));
  EXPECT_STREQ("default", json_string_value(json_object_get(json_array_get(json_object_get(app, "providers"), 0), "id")));
  json_decref(settings);

  // The owner disconnects the calendar; a new legacy folder appears.
  desc = json_load_file((folder + "/calendar.json").c_str(), 0, nullptr);
  json_object_set_new(desc, "bas", json_null());
  ASSERT_EQ(0, json_dump_file(desc, (folder + "/calendar.json").c_str(), JSON_INDENT(2)));
  json_decref(desc);
  const std::string disconnected = Tree(folder);
  PutLegacy(rig, b);

  ASSERT_TRUE(rig.Start()) << rig.box.Output();
  ASSERT_TRUE(WaitForLines(rig, migrated, 2)) << FileText(rig.box.StorageFile("N_cur.log"));
  ASSERT_TRUE(rig.box.Quit());
  EXPECT_EQ(disconnected, Tree(folder)) << "a migrated calendar is never migrated again";
  EXPECT_TRUE(FileExists(rig.box.StorageFile("calendars/" + Lower(b) + "/calendar.json")));
  EXPECT_EQ(2u, CountOf(FileText(rig.box.StorageFile("N_cur.log")), "{WRN}{BVS} bvs/"));
}

// Links planted in the storage root in place of the folders the program's
// stores make and write at start (the calendar of a legacy folder among them),
// each to a decoy folder outside the root that invites a write: a broken
// description, a journal, scratch copies a recovery would promote or remove.
// The start, its migration included, leaves every decoy as it was; a legacy
// folder whose calendar folder is real still migrates.
TEST(BVSProgram, PlantedFolderLinksLeaveEverythingOutsideTheRootUnchanged) {
  ASSERT_TRUE(BecomeSubreaper());
  ControllerRig rig;
  ASSERT_TRUE(rig.SetUp()) << rig.box.Output();
  const std::string linked = "cccccccc-1111-4222-8333-444444444441";
  const std::string real = "cccccccc-1111-4222-8333-444444444442";
  PutLegacy(rig, linked);
  PutLegacy(rig, real);
  LegacySettings(rig);
  // The decoys live beside the storage root; each link is relative, so it
  // reaches its decoy from the program's working folder whatever is mounted.
  const std::string outside = rig.dir.file("outside");
  const char* folders[] = {"calendars/cccccccc-1111-4222-8333-444444444441",
                           "apps/" SPOTPRICESERVICE_UUID,
                           "virtual",
                           "TS",
                           "Schedules",
                           "storage",
                           "alarms",
                           "metrics",
                           "notifications",
                           "reports",
                           "sensors",
                           "POS",
                           "HW",
                           "tmp"};
  for (const char* folder : folders) {
    SCOPED_TRACE(folder);
    std::string name = folder;
    for (char& ch : name) ch = ch == '/' ? '_' : ch;
    const std::string decoy = outside + "/" + name;
    ASSERT_EQ(0, RunCommand("mkdir -p '" + decoy + "'"));
    ASSERT_TRUE(WriteFile(decoy + "/calendar.json", "{broken"));
    ASSERT_TRUE(WriteFile(decoy + "/.journal", "{\"txid\":null,\"revision\":1,\"renames\":[],\"removes\":[]}"));
    ASSERT_TRUE(WriteFile(decoy + "/.t0", "scratch"));
    ASSERT_TRUE(WriteFile(decoy + "/config.json.tmp", "{\"version\":1,\"enabled\":true,\"app\":{}}"));
    const std::string link = rig.box.StorageFile(folder);
    std::string up;
    for (char ch : std::string(folder)) up += ch == '/' ? "../" : "";
    ASSERT_EQ(0, RunCommand("mkdir -p \"$(dirname '" + link + "')\" && ln -sT '../" + up + "outside/" + name + "' '" +
                            link + "'"));
    ASSERT_TRUE(FileExists(link + "/calendar.json")) << "the link reaches its decoy";
  }
  const std::string before = TreeOf(outside);

  ASSERT_TRUE(rig.Start()) << rig.box.Output();
  ASSERT_TRUE(WaitForLines(rig, " BVS schedules migrated to device calendars", 1))
      << FileText(rig.box.StorageFile("N_cur.log"));
  ASSERT_TRUE(rig.box.Quit());
  const std::string log = FileText(rig.box.StorageFile("N_cur.log"));
  EXPECT_EQ(before, TreeOf(outside));
  EXPECT_NE(std::string::npos, log.find("{WRN}{BVS} 1 BVS schedules migrated to device calendars")) << log;
  EXPECT_NE(std::string::npos, log.find("{ERR}{BVS} bvs/" + linked + ": calendars/" + linked +
                                        " could not be opened, not migrated"));
  EXPECT_TRUE(FileExists(rig.box.StorageFile("calendars/" + real + "/calendar.json")));
}
