// The booking-system connection and the booking files on a temporary storage
// root: file contents (checked with python3-icalendar), unchanged syncs, invalid
// and duplicate ids, the unsorted list, the fetched window, the 512-file limit,
// re-connections to the same and to another source, and the removal change
// under power loss at every step.
#include "DeviceCalendar/DeviceCalendarBas.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "DeviceCalendar/DeviceCalendarState.h"
#include "TestSupport.h"
#include "vOviTestStack.h"

using namespace tuvotest;

namespace {

const char* kId = "0b7e5f52-3a0c-4d9e-9f7b-1c2d3e4f5a6b";
const char* kCustomer = "11111111-2222-4333-8444-555555555555";
const char* kRes1 = "aaaaaaaa-0000-4000-8000-000000000001";
const char* kRes2 = "aaaaaaaa-0000-4000-8000-000000000002";
const uint64_t kT0 = 1740000000000ull;  // 2025-02-19
const uint64_t kH = 3600000ull;

struct B {
  std::string id;
  uint64_t start, end, created;
  int heat;
  std::string summary;
};

int Get(void* context, uint32_t index, DeviceCalendarBasBooking* b) {
  auto* list = static_cast<std::vector<B>*>(context);
  const B& x = (*list)[index];
  b->id = x.id.c_str();
  b->resource = kRes1;
  b->start = x.start;
  b->end = x.end;
  b->created = x.created;
  b->heat = x.heat;
  b->summary = x.summary.empty() ? nullptr : x.summary.c_str();
  b->signature = "sig-1";
  return 0;
}

DeviceCalendarBas Record(const char* customer, std::vector<const char*> resources) {
  DeviceCalendarBas b;
  memset(&b, 0, sizeof(b));
  snprintf(b.provider, sizeof(b.provider), "bokning");
  snprintf(b.customer, sizeof(b.customer), "%s", customer);
  for (const char* r : resources) snprintf(b.resources[b.resourceCount++], 37, "%s", r);
  b.daysAhead = 7;
  return b;
}

int OnStep(void* context, const char* step, const char* path) {
  (void)step;
  (void)path;
  int* s = static_cast<int*>(context);
  if (++s[0] != s[1]) return 0;
  if (s[2]) raise(SIGKILL);
  return 1;
}

class DeviceCalendarBasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(nullptr, getcwd(buf, sizeof(buf)));
    old_ = buf;
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    Open();
    DeviceCalendarBas b = Record(kCustomer, {kRes1, kRes2});
    ASSERT_EQ(0, DeviceCalendar_SetBas(cal_, &b));
  }
  void TearDown() override {
    DeviceCalendar_Dispose(cal_);
    EXPECT_EQ(0, chdir(old_.c_str()));
  }
  void Open() {
    DeviceCalendar_Dispose(cal_);
    cal_ = nullptr;
    ASSERT_EQ(0, DeviceCalendar_Open(kId, nullptr, kT0, &cal_));
  }
  std::string Path(const std::string& n) { return dir_.file(std::string("calendars/") + kId + "/" + n); }
  int Replace(std::vector<B>& list, uint64_t to, uint64_t sync, DeviceCalendarBasReplaceResult* r) {
    DeviceCalendarBasSource s{(uint32_t)list.size(), Get, &list};
    return DeviceCalendar_ReplaceBasEvents(cal_, &s, kT0, to, sync, r);
  }
  int Bookings() {
    int n = 0;
    for (int i = 0; i < cal_->fileCount; i++) n += cal_->files[i].booking;
    return n;
  }
  void PutLocal(int count) {
    std::vector<DeviceCalendarOp> ops;
    std::vector<std::string> names, texts;
    for (int i = 0; i < count; i++) {
      names.push_back("l" + std::to_string(i) + ".ics");
      texts.push_back("BEGIN:VEVENT\r\nUID:l" + std::to_string(i) + "\r\nDTSTART:20250301T100000Z\r\nEND:VEVENT\r\n");
    }
    for (int i = 0; i < count; i++)
      ops.push_back({DeviceCalendarOp_Put, names[i].c_str(), texts[i].data(), (uint32_t)texts[i].size(), nullptr});
    for (int at = 0; at < count; at += 200) {
      int n = std::min(200, count - at);
      ASSERT_EQ(0, DeviceCalendar_Commit(cal_, ops.data() + at, n, ("l" + std::to_string(at)).c_str(), 0, 0, 0,
                                         nullptr, nullptr));
    }
  }
  TempDir dir_;
  std::string old_;
  DeviceCalendar* cal_ = nullptr;
};

TEST_F(DeviceCalendarBasTest, RecordRulesAndFileNames) {
  struct Case {
    const char* json;
    int result;
  } cases[] = {
      {"{\"provider\":\"p.1\",\"customer\":\"11111111-2222-4333-8444-555555555555\",\"resources\":[\"aaaaaaaa-0000-4000-8000-000000000001\"]}", 0},
      {"{\"provider\":\"p 1\",\"customer\":\"11111111-2222-4333-8444-555555555555\",\"resources\":[\"aaaaaaaa-0000-4000-8000-000000000001\"]}", -1},
      {"{\"provider\":\"p\",\"customer\":\"x\",\"resources\":[\"aaaaaaaa-0000-4000-8000-000000000001\"]}", -1},
      {"{\"provider\":\"p\",\"customer\":\"11111111-2222-4333-8444-555555555555\",\"resources\":[]}", -1},
      {"{\"provider\":\"p\",\"customer\":\"11111111-2222-4333-8444-555555555555\",\"resources\":[\"aaaaaaaa-0000-4000-8000-000000000001\",\"AAAAAAAA-0000-4000-8000-000000000001\"]}", -1},
      {"{\"provider\":\"p\",\"customer\":\"11111111-2222-4333-8444-555555555555\",\"resources\":[\"aaaaaaaa-0000-4000-8000-000000000001\"],\"daysAhead\":366}", -1},
      {"{\"provider\":\"p\",\"customer\":\"11111111-2222-4333-8444-555555555555\",\"resources\":[\"aaaaaaaa-0000-4000-8000-000000000001\"],\"daysAhead\":null}", 0},
      {"[]", -1},
  };
  for (const Case& c : cases) {
    json_t* j = json_loads(c.json, 0, nullptr);
    DeviceCalendarBas b;
    EXPECT_EQ(c.result, DeviceCalendar_BasFromJSON(j, &b)) << c.json;
    if (c.result == 0) {
      EXPECT_EQ(7, b.daysAhead);
    }
    json_decref(j);
  }
  char out[125];
  EXPECT_EQ(0, DeviceCalendar_BasFileName("ABC.x", out));
  EXPECT_STREQ("bas-abc.x.ics", out);
  EXPECT_EQ(-1, DeviceCalendar_BasFileName("a b", out));
  EXPECT_STREQ("", out);
  EXPECT_EQ(-1, DeviceCalendar_BasFileName("a/b", out));
  EXPECT_EQ(-1, DeviceCalendar_BasFileName(std::string(117, 'a').c_str(), out));
  EXPECT_EQ(0, DeviceCalendar_BasFileName(std::string(116, 'a').c_str(), out));
  // Error texts: cut at 256 bytes, back to the start of a UTF-8 sequence.
  std::string e(255, 'x');
  e += "\xC3\xA9tail";
  DeviceCalendar_SetBasStatus(cal_, -7, e.c_str());
  EXPECT_EQ(255u, strlen(cal_->lastError));
  DeviceCalendar_SetBasStatus(cal_, 0, "");
  EXPECT_EQ(nullptr, cal_->lastError);
}

TEST_F(DeviceCalendarBasTest, BookingFilesAreWrittenOnceAndReadByAnIndependentParser) {
  std::vector<B> list = {{"ABC", kT0 + kH, kT0 + 2 * kH, kT0 - kH, 5, "Möte"},
                         {"abc", kT0 + 2 * kH, kT0 + 3 * kH, 0, 0, ""},
                         {"bad id", kT0 + 2 * kH, kT0 + 3 * kH, 0, 0, ""},
                         {"x/y", kT0 + 2 * kH, kT0 + 3 * kH, 0, 0, ""},
                         {"nocreated", kT0 + 3 * kH, kT0 + 4 * kH, 0, -1, "Städning"},
                         {"empty", kT0 + 3 * kH, kT0 + 3 * kH, 0, 0, ""}};
  DeviceCalendarBasReplaceResult r;
  uint64_t rev = cal_->revision;
  ASSERT_EQ(0, Replace(list, kT0 + 7 * 24 * kH, kT0 + 10, &r));
  EXPECT_EQ(2u, r.written);
  EXPECT_EQ(4u, r.invalid);  // the second "abc", a space, a slash, an empty span
  EXPECT_EQ(1, r.changed);
  EXPECT_EQ(rev + 1, cal_->revision);
  EXPECT_EQ(kT0 + 10, cal_->synced);
  std::string out;
  ASSERT_EQ(0, RunPython("import icalendar, datetime\n"
                         "a = icalendar.Calendar.from_ical(open('" + Path("bas-abc.ics") + "','rb').read())\n"
                         "e = [c for c in a.walk('VEVENT')][0]\n"
                         "assert str(e['UID']) == 'bas-abc', e['UID']\n"
                         "assert str(e['X-TUVO-SOURCE']) == 'BAS'\n"
                         "assert str(e['X-TUVO-HEAT']) == '5'\n"
                         "assert str(e['SUMMARY']) == 'Möte'\n"
                         "assert str(e['X-TUVO-BAS-RESOURCE']) == '" + std::string(kRes1) + "'\n"
                         "assert str(e['X-TUVO-BAS-SIGNATURE']) == 'sig-1'\n"
                         "assert str(e['X-TUVO-BAS-CREATED']) == '20250219T202000Z', e['X-TUVO-BAS-CREATED']\n"
                         "assert e['DTSTAMP'].dt == datetime.datetime(2025,2,19,20,20,tzinfo=datetime.timezone.utc)\n"
                         "b = icalendar.Calendar.from_ical(open('" + Path("bas-nocreated.ics") + "','rb').read())\n"
                         "f = [c for c in b.walk('VEVENT')][0]\n"
                         "assert 'X-TUVO-BAS-CREATED' not in f\n"
                         "assert f['DTSTAMP'].dt == f['DTSTART'].dt\n"
                         "print('OK')\n",
                         &out));
  EXPECT_EQ("OK\n", out);
  std::string before;
  ASSERT_TRUE(ReadFile(Path("bas-abc.ics"), &before));
  // The same list again: nothing written, the revision stays, only "synced" moves.
  ASSERT_EQ(0, Replace(list, kT0 + 7 * 24 * kH, kT0 + 20, &r));
  EXPECT_EQ(0u, r.written);
  EXPECT_EQ(2u, r.unchanged);
  EXPECT_EQ(0, r.changed);
  EXPECT_EQ(rev + 1, cal_->revision);
  EXPECT_EQ(kT0 + 20, cal_->synced);
  std::string json;
  ASSERT_TRUE(ReadFile(Path("calendar.json"), &json));
  EXPECT_NE(std::string::npos, json.find("\"synced\": " + std::to_string(kT0 + 20)));
  Open();
  EXPECT_EQ(kT0 + 20, cal_->synced);
  EXPECT_EQ(2, Bookings());
}

TEST_F(DeviceCalendarBasTest, AnUnsortedListChangesNothing) {
  std::vector<B> list = {{"a", kT0 + 2 * kH, kT0 + 3 * kH, 0, 0, ""}, {"b", kT0 + kH, kT0 + 3 * kH, 0, 0, ""}};
  VoviLogCapture log;
  uint64_t rev = cal_->revision;
  EXPECT_EQ(-1, Replace(list, kT0 + 24 * kH, kT0, nullptr));
  EXPECT_EQ(rev, cal_->revision);
  EXPECT_EQ(0, Bookings());
  EXPECT_EQ(0u, cal_->synced);
  EXPECT_EQ(1, log.Count("the BAS list is not sorted on the start, nothing replaced"));
}

TEST_F(DeviceCalendarBasTest, FilesBeyondTheWindowStayAndThoseInsideGo) {
  uint64_t to = kT0 + 24 * kH;
  std::vector<B> list = {{"inside", kT0 + kH, kT0 + 2 * kH, 0, 0, ""}, {"beyond", to + kH, to + 2 * kH, 0, 0, ""}};
  ASSERT_EQ(0, Replace(list, to, kT0, nullptr));
  ASSERT_EQ(2, Bookings());
  std::vector<B> none;
  DeviceCalendarBasReplaceResult r;
  ASSERT_EQ(0, Replace(none, to, kT0 + 1, &r));
  EXPECT_EQ(1u, r.kept);
  EXPECT_EQ(1u, r.removed);
  EXPECT_TRUE(FileExists(Path("bas-beyond.ics")));
  EXPECT_FALSE(FileExists(Path("bas-inside.ics")));
}

TEST_F(DeviceCalendarBasTest, At512FilesTheLatestBookingsAreDropped) {
  PutLocal(500);
  std::vector<B> list;
  for (int i = 0; i < 20; i++) list.push_back({"b" + std::to_string(100 + i), kT0 + i * kH, kT0 + i * kH + 1, 0, 0, ""});
  VoviLogCapture log;
  DeviceCalendarBasReplaceResult r;
  ASSERT_EQ(0, Replace(list, kT0 + 48 * kH, kT0, &r));
  EXPECT_EQ(12u, r.written);
  EXPECT_EQ(8u, r.dropped);
  EXPECT_EQ(512, cal_->fileCount);
  EXPECT_TRUE(FileExists(Path("bas-b111.ics")));
  EXPECT_FALSE(FileExists(Path("bas-b112.ics")));
  EXPECT_EQ(1, log.Count("more than 512 files (500 local): 8 BAS bookings with the latest starts dropped"));
}

TEST_F(DeviceCalendarBasTest, ReconnectingKeepsOrRemovesTheBookingFiles) {
  std::vector<B> list = {{"a", kT0 + kH, kT0 + 2 * kH, 0, 0, ""}, {"b", kT0 + 2 * kH, kT0 + 3 * kH, 0, 0, ""}};
  PutLocal(1);
  ASSERT_EQ(0, Replace(list, kT0 + 24 * kH, kT0 + 5, nullptr));
  uint32_t generation = cal_->connectionGeneration;
  uint64_t rev = cal_->revision;
  // The same source, resources in another order and letter case.
  std::string upper = kRes2;
  for (char& ch : upper) ch = (char)toupper(ch);
  DeviceCalendarBas same = Record(kCustomer, {upper.c_str(), kRes1});
  ASSERT_EQ(0, DeviceCalendar_SetBas(cal_, &same));
  EXPECT_EQ(kT0 + 5, cal_->synced);
  EXPECT_EQ(2, Bookings());
  EXPECT_EQ(rev, cal_->revision);
  EXPECT_NE(generation, cal_->connectionGeneration);
  // Another customer: every booking file goes in one change, "synced" is cleared.
  DeviceCalendar_SetBasStatus(cal_, -7, "timeout");
  DeviceCalendarBas other = Record("22222222-2222-4333-8444-555555555555", {kRes1});
  ASSERT_EQ(0, DeviceCalendar_SetBas(cal_, &other));
  EXPECT_EQ(0u, cal_->synced);
  EXPECT_EQ(0, Bookings());
  EXPECT_EQ(rev + 1, cal_->revision);
  EXPECT_EQ(nullptr, cal_->lastError);
  EXPECT_FALSE(FileExists(Path("bas-a.ics")));
  EXPECT_TRUE(FileExists(Path("l0.ics")));
  Open();
  DeviceCalendarBas stored;
  ASSERT_EQ(0, DeviceCalendar_GetBas(cal_, &stored));
  EXPECT_STREQ("22222222-2222-4333-8444-555555555555", stored.customer);
  EXPECT_EQ(rev + 1, cal_->revision);
}

// The removal of the booking files, failed or killed at each step: reopened, the
// calendar is the old one (files and customer) or the new one, never between.
TEST_F(DeviceCalendarBasTest, TheRemovalChangeSurvivesPowerLossAtEveryStep) {
  std::vector<B> list = {{"a", kT0 + kH, kT0 + 2 * kH, 0, 0, ""}, {"b", kT0 + 2 * kH, kT0 + 3 * kH, 0, 0, ""}};
  ASSERT_EQ(0, Replace(list, kT0 + 24 * kH, kT0 + 5, nullptr));
  DeviceCalendar_Dispose(cal_);
  cal_ = nullptr;
  TempDir pristine;
  ASSERT_EQ(0, RunCommand("cp -a " + dir_.path() + "/calendars " + pristine.path() + "/"));
  auto change = [&](int* steps) {
    DeviceCalendar* c = nullptr;
    if (DeviceCalendar_Open(kId, nullptr, kT0, &c) != 0) return 100;
    DeviceCalendarBas other = Record("22222222-2222-4333-8444-555555555555", {kRes1});
    DeviceCalendar_SetStepHook(OnStep, steps);
    int r = DeviceCalendar_SetBas(c, &other);
    DeviceCalendar_SetStepHook(nullptr, nullptr);
    DeviceCalendar_Dispose(c);
    return r;
  };
  int count[3] = {0, 0, 0};
  ASSERT_EQ(0, change(count));
  ASSERT_GE(count[0], 5);
  for (int kill = 0; kill <= 1; kill++) {
    for (int n = 1; n <= count[0]; n++) {
      SCOPED_TRACE((kill ? "killed at step " : "failed step ") + std::to_string(n));
      ASSERT_EQ(0, RunCommand("rm -rf " + dir_.path() + "/calendars && cp -a " + pristine.path() + "/calendars " +
                              dir_.path() + "/"));
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int s[3] = {0, n, kill};
        _exit(change(s) == 0 ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      Open();
      DeviceCalendarBas stored;
      ASSERT_EQ(0, DeviceCalendar_GetBas(cal_, &stored));
      bool moved = std::string(stored.customer) != kCustomer;
      EXPECT_EQ(moved ? 0 : 2, Bookings());
      EXPECT_EQ(moved ? 0u : kT0 + 5, cal_->synced);
      EXPECT_FALSE(FileExists(Path(".journal")));
      EXPECT_FALSE(FileExists(Path(".tcal")));
    }
  }
}

}  // namespace
