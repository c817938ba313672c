// The service "Notification" in the real program against the auth-server
// stand-in behind the router stand-in: a notification every two seconds to
// two recipients, with a report's newest output attached.
#include "Notification/NotificationService.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "ControllerRig.h"
#include "TestSupport.h"
#include "Uuid/Uuid.h"

using namespace tuvotest;

namespace {

const char* kId = "5d6e7f80-9a1b-4c2d-8e3f-405162738495";
const char* kReport = "3f2a1b0c-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const char* kA = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const char* kB = "11111111-2222-4333-8444-555555555555";

std::string Raw(const char* text) {
  uuid u;
  EXPECT_EQ(0, uuid_Parse(&u, text));
  return std::string((const char*)u.data, 16);
}

TEST(NotificationServiceProgram, SendsOneNotificationPerRecipientThroughTheAuthServer) {
  ControllerRig rig;
  ASSERT_TRUE(rig.SetUp());
  std::string apps = rig.box.StorageFile(std::string("apps/") + NOTIFICATIONSERVICE_UUID);
  ASSERT_EQ(0, system(("mkdir -p " + apps + " " + rig.box.StorageFile("notifications") + " " +
                       rig.box.StorageFile(std::string("reports/output/") + kReport))
                          .c_str()));
  ASSERT_TRUE(WriteFile(apps + "/config.json", "{\"version\":1,\"enabled\":true,\"app\":{}}"));
  ASSERT_TRUE(WriteFile(rig.box.StorageFile(std::string("notifications/") + kId + ".json"),
                        std::string("{\"id\":\"") + kId + "\",\"name\":\"Ping\",\"interval\":2000,\"report\":\"" +
                            kReport + "\",\"title\":\"Report {report} ({generated})\",\"message\":\"Hello\","
                            "\"recipients\":[\"" + kA + "\",\"" + kB + "\"]}"));
  ASSERT_TRUE(WriteFile(rig.box.StorageFile(std::string("reports/output/") + kReport + "/2024-06-01_00-00-00.json"),
                        "{\"name\":\"Energy\",\"generated\":\"2024-06-01 00:05:12\",\"columns\":[],\"rows\":[]}"));
  ASSERT_TRUE(rig.Start());
  ASSERT_TRUE(rig.WaitFor([&] { return rig.auth->notifications().size() >= 2; }, 45000)) << rig.box.Output();
  const auto& n = rig.auth->notifications();
  EXPECT_TRUE(n[0].encrypted);
  EXPECT_TRUE(n[0].wellFormed);
  EXPECT_EQ(Raw(kA), n[0].recipient);
  EXPECT_EQ(Raw(kB), n[1].recipient);
  EXPECT_EQ("Report Energy (2024-06-01 00:05:12)", n[0].subject);
  EXPECT_EQ(0u, n[0].body.find("<p style=\"font-family:Arial,Helvetica,sans-serif\">Hello</p><div")) << n[0].body;
  EXPECT_NE(std::string::npos, n[0].body.find("Genererad: 2024-06-01 00:05:12"));
  EXPECT_EQ(n[0].body, n[1].body);
  EXPECT_TRUE(rig.box.Quit(10000));
}

}  // namespace
