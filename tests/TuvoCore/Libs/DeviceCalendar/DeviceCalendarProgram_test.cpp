// The Calendar service in the real program, inside the sandbox: a calendar
// folder whose commit was cut off after its journal was in place is finished
// at start, and a client on the service's session sees no calendars and no
// providers while no booking service runs.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ControllerRig.h"
#include "DeviceCalendar/DeviceCalendarService.h"
#include "ProcessTestSupport.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

const char* kCal = "0b7e5f52-3a0c-4d9e-9f7b-5a6c7d8e9f01";

std::string Ics(const char* uid, const char* summary) {
  return std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:") + uid +
         "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250101T080000Z\r\nDTEND:20250101T090000Z\r\nSUMMARY:" + summary +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::set<std::string> Files(const std::string& folder) {
  std::string out;
  std::set<std::string> names;
  if (RunCommand("ls -A '" + folder + "'", &out) != 0) return names;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (end > at) names.insert(out.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

}  // namespace

TEST(DeviceCalendarProgram, AnInterruptedCommitIsFinishedAtStartAndTheListsAreEmpty) {
  ASSERT_TRUE(BecomeSubreaper());
  ControllerRig rig;
  ASSERT_TRUE(rig.SetUp()) << rig.box.Output();

  // The folder as a commit leaves it once ".journal" is in place: the new
  // description and event in scratch files, the old ones still there.
  const std::string folder = rig.box.StorageFile(std::string("calendars/") + kCal);
  ASSERT_EQ(0, RunCommand("mkdir -p '" + folder + "'"));
  const std::string oldDescription = "{\"id\":\"" + std::string(kCal) + "\",\"name\":\"Hall\",\"revision\":1}";
  const std::string newDescription = "{\"id\":\"" + std::string(kCal) + "\",\"name\":\"Hall\",\"revision\":2}";
  ASSERT_TRUE(WriteFile(folder + "/calendar.json", oldDescription));
  ASSERT_TRUE(WriteFile(folder + "/a.ics", Ics("a", "old")));
  ASSERT_TRUE(WriteFile(folder + "/b.ics", Ics("b", "old")));
  ASSERT_TRUE(WriteFile(folder + "/.t0", Ics("a", "new")));
  ASSERT_TRUE(WriteFile(folder + "/.tcal", newDescription));
  ASSERT_TRUE(WriteFile(folder + "/.journal",
                        "{\"txid\":\"tx2\",\"revision\":2,\"renames\":[[\".t0\",\"a.ics\"],[\".tcal\",\"calendar.json\"]],"
                        "\"removes\":[\"b.ics\"]}"));
  // A folder whose name is no uuid is no calendar: its journal stays.
  const std::string stray = rig.box.StorageFile("calendars/not-a-calendar");
  ASSERT_EQ(0, RunCommand("mkdir -p '" + stray + "'"));
  ASSERT_TRUE(WriteFile(stray + "/.journal", "{\"renames\":[],\"removes\":[]}"));

  ASSERT_TRUE(rig.StartAndConnect()) << rig.box.Output();
  const std::string line = std::string("{WRN}{Calendar} calendar ") + kCal + ": interrupted commit finished (0)";
  ASSERT_TRUE(rig.WaitFor([&] { return FileText(rig.box.StorageFile("N_cur.log")).find(line) != std::string::npos; },
                          10000))
      << FileText(rig.box.StorageFile("N_cur.log"));
  EXPECT_EQ((std::set<std::string>{"a.ics", "calendar.json"}), Files(folder));
  EXPECT_EQ(Ics("a", "new"), FileText(folder + "/a.ics"));
  EXPECT_EQ(newDescription, FileText(folder + "/calendar.json"));
  EXPECT_TRUE(FileExists(stray + "/.journal"));
  EXPECT_EQ(1u, CountOf(FileText(rig.box.StorageFile("N_cur.log")), "interrupted commit finished"));

  // Recovery opens no calendar, and no booking service offers providers.
  ASSERT_TRUE(rig.Encrypt(rig.Core())) << rig.box.Output();
  for (const char* method : {"calendars", "providers"}) {
    ClientReply r;
    ASSERT_TRUE(rig.client.EncryptedRequest(ParseValue("UUID(" DEVICECALENDARSERVICE_UUID ")"), method, "{}", &r, 5000))
        << method;
    ASSERT_TRUE(r.arrived) << method;
    EXPECT_EQ("{\"code\":0,\"data\":[]}", r.json.substr(0, r.json.find('\0'))) << method;
  }
  EXPECT_TRUE(rig.box.Quit());
}
