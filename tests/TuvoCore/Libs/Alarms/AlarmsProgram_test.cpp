// Alarms and Replay in the real program, inside the sandbox: a stored alarm is
// listed on "STRING(ALARMS)" and the replay session answers "Discover", both
// through the router stand-in and an encrypted client session; the store's
// id checks keep a file whose id would name a path outside "alarms" out.
#include <gtest/gtest.h>

#include <string>

#include "ControllerRig.h"
#include "ProcessTestSupport.h"
#include "TestSupport.h"

using namespace tuvotest;

TEST(AlarmsProgram, StoredAlarmsAreListedAndReplayAnswers) {
  ASSERT_TRUE(BecomeSubreaper());
  ControllerRig rig;
  ASSERT_TRUE(rig.SetUp()) << rig.box.Output();
  ASSERT_EQ(0, RunCommand("mkdir -p '" + rig.box.StorageFile("alarms") + "'"));
  ASSERT_TRUE(WriteFile(rig.box.StorageFile("alarms/boiler.alarm"), "{\"title\":\"Boiler\",\"counter\":2}"));
  ASSERT_TRUE(WriteFile(rig.box.StorageFile("alarms/evil.alarm"), "{\"id\":\"../../config\",\"title\":\"x\"}"));
  ASSERT_TRUE(rig.StartAndConnect()) << rig.box.Output();
  ASSERT_TRUE(rig.Encrypt(rig.Core())) << rig.box.Output();
  ClientReply r;
  ASSERT_TRUE(rig.client.EncryptedRequest(ParseValue("STRING(ALARMS)"), "list", "{}", &r, 5000));
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ("{\"code\":0,\"data\":[{\"id\":\"boiler\",\"priority\":0,\"aid\":0,\"title\":\"Boiler\",\"alarming\":false,"
            "\"signed\":false,\"blocked\":false,\"counter\":2}]}",
            r.json.substr(0, r.json.find('\0')));
  ASSERT_TRUE(rig.client.EncryptedRequest(ParseValue("STRING(Replay)"), "Discover", "{}", &r, 5000));
  ASSERT_TRUE(r.arrived);
  EXPECT_EQ("{\"code\":0,\"data\":{\"name\":\"Replay\",\"version\":1}}", r.json.substr(0, r.json.find('\0')));
  EXPECT_NE(std::string::npos, FileText(rig.box.StorageFile("N_cur.log")).find("the id cannot name an alarm file"));
  EXPECT_TRUE(rig.box.Quit());
}
