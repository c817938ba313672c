// Calendar folders on a temporary storage root: the description file, names
// and index order, file keys and etags, every commit refusal, repeated and
// burned transaction ids, revision conditions and the folder scan.
#include "DeviceCalendar/DeviceCalendar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "DeviceCalendar/DeviceCalendarIcs.h"
#include "TestSupport.h"
#include "WAllocator/WAllocator.h"

using namespace tuvotest;

namespace {

const char* kId = "4d6c7a93-155a-44b1-8d63-6881381473a6";
const uint64_t kNow = 1700000000123ull;

std::string Ics(const std::string& uid, const std::string& extra = "") {
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:20250301T100000Z\r\n" + extra +
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

class DeviceCalendarStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(nullptr, getcwd(buf, sizeof(buf)));
    old_ = buf;
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
  }
  void TearDown() override {
    DeviceCalendar_Dispose(cal_);
    EXPECT_EQ(0, chdir(old_.c_str()));
  }
  std::string Path(const std::string& name) { return dir_.file(std::string("calendars/") + kId + "/" + name); }
  std::string Read(const std::string& name) {
    std::string s;
    ReadFile(Path(name), &s);
    return s;
  }
  void Open() {
    DeviceCalendar_Dispose(cal_);
    cal_ = NULL;
    ASSERT_EQ(0, DeviceCalendar_Open(kId, NULL, kNow, &cal_));
  }
  int Put(const std::string& name, const std::string& content, const char* txid, DeviceCalendarCommitResult* r = NULL) {
    DeviceCalendarOp op{DeviceCalendarOp_Put, name.c_str(), content.data(), (uint32_t)content.size(), NULL};
    return DeviceCalendar_Commit(cal_, &op, 1, txid, 0, 0, 0, NULL, r);
  }
  std::vector<std::string> Names() {
    std::vector<std::string> v;
    for (int i = 0; i < cal_->fileCount; i++) v.push_back(cal_->files[i].name);
    return v;
  }

  TempDir dir_;
  std::string old_;
  DeviceCalendar* cal_ = NULL;
};

TEST_F(DeviceCalendarStore, NewCalendarDescriptionIsExactlyTheKeysInOrder) {
  std::string upper = kId;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  ASSERT_EQ(0, DeviceCalendar_Open(upper.c_str(), "bad\x01name", kNow, &cal_));
  EXPECT_STREQ(kId, cal_->id);
  EXPECT_EQ(std::string("calendars/") + kId, cal_->folder);
  EXPECT_EQ(0u, cal_->revision);
  EXPECT_STREQ("Calendar", cal_->name);
  std::string expect = std::string("{\n \"version\": 1,\n \"id\": \"") + kId +
                       "\",\n \"name\": \"Calendar\",\n \"created\": 1700000000123,\n \"revision\": 0,\n"
                       " \"bas\": null,\n \"txids\": [],\n \"userName\": false,\n \"migrated\": false\n}";
  EXPECT_EQ(expect, Read("calendar.json"));
  // After a commit the txid list holds it; reopening reads the same state.
  ASSERT_EQ(0, Put("ev.ics", Ics("ev"), "tx-1"));
  EXPECT_NE(std::string::npos, Read("calendar.json").find("\"txids\": [\n  {\n   \"txid\": \"tx-1\",\n   \"revision\": 1\n  }\n ]"));
  ASSERT_EQ(0, DeviceCalendar_SetName(cal_, "Rum \xC3\x96st"));
  Open();
  EXPECT_EQ(1u, cal_->revision);
  EXPECT_STREQ("Rum \xC3\x96st", cal_->name);
  EXPECT_EQ(1, cal_->userName);
  EXPECT_EQ(1, DeviceCalendar_SetAutoName(cal_, "Auto"));
  uint64_t rev = 0;
  EXPECT_EQ(0, DeviceCalendar_FindTx(cal_, "tx-1", &rev));
  EXPECT_EQ(1u, rev);
  EXPECT_EQ(std::vector<std::string>{"ev.ics"}, Names());
}

TEST_F(DeviceCalendarStore, BrokenDescriptionIsSetAsideAndRebuilt) {
  Open();
  ASSERT_TRUE(WriteFile(Path("calendar.json"), "{broken"));
  Open();
  EXPECT_EQ(kNow / 1000, cal_->revision);
  EXPECT_EQ("{broken", Read("calendar.corrupt"));
  EXPECT_NE(std::string::npos, Read("calendar.json").find("\"revision\": 1700000000,"));
}

// A link planted at "calendars" or at a calendar's folder, pointing at a folder
// outside the storage root that looks like a calendar with work left to do
// (a broken description, a journal, a scratch file): neither opening nor
// recovering follows it, and nothing outside changes.
TEST_F(DeviceCalendarStore, ALinkInPlaceOfTheFolderIsNeverFollowed) {
  TempDir outside;
  const std::string decoy = outside.file("cal");
  ASSERT_EQ(0, mkdir(decoy.c_str(), 0755));
  ASSERT_EQ(0, mkdir(outside.file("root").c_str(), 0755));
  ASSERT_EQ(0, mkdir(outside.file("root/" + std::string(kId)).c_str(), 0755));
  for (const std::string& d : {decoy, outside.file("root/" + std::string(kId))}) {
    ASSERT_TRUE(WriteFile(d + "/calendar.json", "{broken"));
    ASSERT_TRUE(WriteFile(d + "/.journal", "{\"txid\":null,\"revision\":1,\"renames\":[],\"removes\":[\"a.ics\"]}"));
    ASSERT_TRUE(WriteFile(d + "/a.ics", Ics("a")));
    ASSERT_TRUE(WriteFile(d + "/.t0", "scratch"));
  }
  struct Case {
    const char* what;
    std::string link, target;
  } cases[] = {
      {"the calendar's folder", std::string("calendars/") + kId, decoy},
      {"calendars", "calendars", outside.file("root")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(0, RunCommand("rm -rf calendars && mkdir calendars"));
    if (k.link == "calendars") {
      ASSERT_EQ(0, rmdir("calendars"));
    }
    ASSERT_EQ(0, symlink(k.target.c_str(), k.link.c_str()));
    const std::string before = TreeOf(outside.path());
    EXPECT_EQ(-7, DeviceCalendar_Recover(kId));
    DeviceCalendar* c = NULL;
    EXPECT_EQ(-7, DeviceCalendar_Open(kId, NULL, kNow, &c));
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(before, TreeOf(outside.path()));
    ASSERT_EQ(0, unlink(k.link.c_str()));
  }
  // Without the link the same id opens as a new calendar in a real folder.
  ASSERT_EQ(0, mkdir("calendars", 0755));
  EXPECT_EQ(0, DeviceCalendar_Recover(kId));
  Open();
  EXPECT_EQ(0u, cal_->revision);
  // A link put in the folder's place while the calendar is open stops every
  // writer before it touches anything through it.
  ASSERT_EQ(0, rename((std::string("calendars/") + kId).c_str(), "aside"));
  ASSERT_EQ(0, symlink(decoy.c_str(), (std::string("calendars/") + kId).c_str()));
  const std::string before = TreeOf(outside.path());
  EXPECT_EQ(-7, Put("ev.ics", Ics("ev"), "tx-1"));
  EXPECT_EQ(-7, DeviceCalendar_SetName(cal_, "Other"));
  EXPECT_EQ(-7, DeviceCalendar_FinishJournal(cal_));
  EXPECT_EQ(before, TreeOf(outside.path()));
  EXPECT_EQ(0u, cal_->revision);
}

TEST(DeviceCalendarNames, KeysOrderAndEtags) {
  struct Name {
    const char* name;
    int result, key, override;
  } names[] = {{"a.ics", 0, 1, 0},           {"meeting-42.ics", 0, 10, 0}, {"a~20250301.ics", 0, 1, 1},
               {"a~20250301T100000Z.ics", 0, 1, 1}, {"a~2025030.ics", -1, 0, 0}, {"a~20250301T1000Z.ics", -1, 0, 0},
               {".a.ics", -1, 0, 0},         {"a b.ics", -1, 0, 0},        {"BAS-x.ics", -2, 0, 0},
               {"bas-x.ics", -2, 0, 0},      {".ics", -1, 0, 0},           {"a.txt", -1, 0, 0}};
  for (const Name& n : names) {
    int key = 0, over = 0;
    EXPECT_EQ(n.result, DeviceCalendar_CheckLocalName(n.name, &key, &over)) << n.name;
    if (n.result == 0) {
      EXPECT_EQ(n.key, key) << n.name;
      EXPECT_EQ(n.override, over) << n.name;
    }
  }
  EXPECT_EQ(1, DeviceCalendar_IsBasName("bas-r1.ics"));
  EXPECT_EQ(0, DeviceCalendar_IsBasName("bas-.ics"));
  EXPECT_EQ(0, DeviceCalendar_IsBasName("BAS-r1.ics"));
  std::string longKey(121, 'k');
  EXPECT_EQ(-1, DeviceCalendar_CheckLocalName((longKey + ".ics").c_str(), NULL, NULL));

  std::vector<std::string> v = {"ab.ics", "a~20250301.ics", "a.b.ics", "a.ics", "a~20250101T000000Z.ics", "a-.ics",
                                "A.ics", "a~20250101.ics"};
  std::sort(v.begin(), v.end(),
            [](const std::string& x, const std::string& y) { return DeviceCalendar_CompareNames(x.c_str(), y.c_str()) < 0; });
  EXPECT_EQ((std::vector<std::string>{"A.ics", "a.ics", "a~20250101.ics", "a~20250101T000000Z.ics", "a~20250301.ics",
                                      "a-.ics", "a.b.ics", "ab.ics"}),
            v);

  char key[121];
  ASSERT_EQ(0, DeviceCalendar_FileKeyFor("meeting-42", 10, key));
  EXPECT_STREQ("meeting-42", key);
  ASSERT_EQ(0, DeviceCalendar_FileKeyFor("hello world", 11, key));
  EXPECT_STREQ("xd58b3fa7d5d57f7e", key);
  EXPECT_EQ(-1, DeviceCalendar_FileKeyFor("bad\xC3", 4, key));
  // A character above U+FFFF hashes as its two surrogates; check against Python.
  ASSERT_EQ(0, DeviceCalendar_FileKeyFor("\xF0\x9F\x98\x80 ok", 7, key));
  const char* script =
      "import sys\n"
      "for line in sys.stdin:\n"
      "    u = bytes.fromhex(line.strip()).decode('utf-8').encode('utf-16-le')\n"
      "    a, b = 2166136261, 1523705862\n"
      "    for i in range(0, len(u), 2):\n"
      "        c = u[i] | u[i+1] << 8\n"
      "        a = ((a ^ c) * 16777619) & 0xffffffff\n"
      "        b = ((b ^ c) * 1540483477) & 0xffffffff\n"
      "    print('x%08x%08x' % (a, b))\n";
  std::vector<std::string> got = AskPythonLines(script, {"f09f9880206f6b"});
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(got[0], key);

  char etag[DEVICECALENDAR_ETAG_SIZE];
  DeviceCalendar_Etag(0x1a2b, 4096, etag);
  EXPECT_STREQ("00001a2b-4096", etag);
  DeviceCalendar_EtagOf("123456789", 9, etag);
  EXPECT_STREQ("cbf43926-9", etag);
  EXPECT_EQ(1, DeviceCalendar_IsTxID("a:b.c_d-e"));
  EXPECT_EQ(0, DeviceCalendar_IsTxID("a b"));
  EXPECT_EQ(0, DeviceCalendar_IsTxID(std::string(65, 't').c_str()));
  EXPECT_EQ(0, DeviceCalendar_IsDisplayName("\xC0\x80"));  // overlong NUL
  EXPECT_EQ(0, DeviceCalendar_IsDisplayName("\xED\xA0\x80"));  // surrogate
}

TEST_F(DeviceCalendarStore, EveryCommitRefusalWithItsCodeOperationAndMessage) {
  Open();
  ASSERT_EQ(0, Put("a.ics", Ics("a"), "seed"));
  std::string a = Ics("a");
  char etagA[DEVICECALENDAR_ETAG_SIZE];
  DeviceCalendar_EtagOf(a.data(), (uint32_t)a.size(), etagA);
  std::string big(8193, 'x');
  std::string notUtf8 = Ics("b", "SUMMARY:\xC3\r\n");
  std::string withNul = Ics("b");
  withNul[20] = 0;
  std::string noUid = "BEGIN:VEVENT\r\nDTSTART:20250301T100000Z\r\nEND:VEVENT\r\n";
  std::string over = Ics("a", "RECURRENCE-ID:20250301T100000Z\r\n");
  std::string bas = Ics("b", "X-TUVO-SOURCE:BAS\r\n");
  std::string noStart = "BEGIN:VEVENT\r\nUID:b\r\nEND:VEVENT\r\n";
  std::string longUid = Ics(std::string(256, 'u'));
  struct Op {
    uint32_t kind;
    const char* name;
    const std::string* content;
    const char* ifMatch;
  };
  std::string b = Ics("b");
  std::string empty;
  std::string partial = "BEGIN:VEVENT\r\nUID:b\r\n";
  struct Case {
    std::vector<Op> ops;
    const char* txid;
    int code, operation;
    const char* message;
    const char* etag;
  } cases[] = {
      {{{1, "b.ics", &b, NULL}}, "bad txid", -1, -1, "invalid txid", ""},
      {{{1, "b.ics", &b, NULL}}, NULL, -1, -1, "txid required", ""},
      {{}, "t", -1, -1, "no operations", ""},
      {{{3, "b.ics", &b, NULL}}, "t", -1, 0, "op must be put or remove", ""},
      {{{1, "b.ics", &b, NULL}, {1, "bas-b.ics", &b, NULL}}, "t", -8, 1, "bas- names are reserved for the booking system", ""},
      {{{1, "b .ics", &b, NULL}}, "t", -1, 0, "invalid file name", ""},
      {{{1, "A.ics", &b, NULL}}, "t", -1, 0, "the name differs only in case from another file", ""},
      {{{1, "b.ics", &b, NULL}, {1, "B.ics", &b, NULL}}, "t", -1, 1, "the name differs only in case from another file", ""},
      {{{2, "a.ics", NULL, "00000000-1"}}, "t", -409, 0, "the file has changed (ifMatch)", etagA},
      {{{2, "c.ics", NULL, "00000000-1"}}, "t", -409, 0, "the file does not exist (ifMatch)", ""},
      {{{1, "b.ics", &empty, NULL}}, "t", -1, 0, "empty .ics", ""},
      {{{1, "b.ics", &big, NULL}}, "t", -6, 0, "file larger than 8192 bytes", ""},
      {{{1, "b.ics", &notUtf8, NULL}}, "t", -1, 0, "the .ics is not UTF-8 text", ""},
      {{{1, "b.ics", &withNul, NULL}}, "t", -1, 0, "the .ics is not UTF-8 text", ""},
      {{{1, "b.ics", &partial, NULL}}, "t", -1, 0, "no complete VEVENT", ""},
      {{{1, "b.ics", &noStart, NULL}}, "t", -1, 0, "no valid DTSTART", ""},
      {{{1, "b.ics", &longUid, NULL}}, "t", -1, 0, "UID too long", ""},
      {{{1, "b.ics", &noUid, NULL}}, "t", -1, 0, "UID required", ""},
      {{{1, "c.ics", &b, NULL}}, "t", -1, 0, "the UID does not match the file name", ""},
      {{{1, "a~20250301T100000Z.ics", &a, NULL}}, "t", -1, 0,
       "an override file (<key>~<stamp>.ics) needs a RECURRENCE-ID", ""},
      {{{1, "a.ics", &over, NULL}}, "t", -1, 0, "a RECURRENCE-ID belongs in <key>~<stamp>.ics", ""},
      {{{1, "b.ics", &bas, NULL}}, "t", -8, 0, "X-TUVO-SOURCE:BAS is reserved for the booking system", ""},
  };
  std::string before = Read("calendar.json");
  for (const Case& c : cases) {
    std::vector<DeviceCalendarOp> ops;
    for (const Op& o : c.ops)
      ops.push_back({o.kind, o.name, o.content ? o.content->data() : NULL, o.content ? (uint32_t)o.content->size() : 0,
                     o.ifMatch});
    DeviceCalendarCommitResult r;
    int got = DeviceCalendar_Commit(cal_, ops.empty() ? NULL : ops.data(), (int)ops.size(), c.txid, 0, 0, 0, NULL, &r);
    EXPECT_EQ(c.code, got) << c.message;
    EXPECT_EQ(c.code, r.code) << c.message;
    EXPECT_EQ(c.operation, r.operation) << c.message;
    EXPECT_STREQ(c.message, r.message) << c.message;
    EXPECT_STREQ(c.etag, r.etag) << c.message;
    EXPECT_EQ(1u, r.revision) << c.message;
  }
  EXPECT_EQ(before, Read("calendar.json"));
  EXPECT_EQ(1u, cal_->revision);
  EXPECT_EQ(std::vector<std::string>{"a.ics"}, Names());

  // Limits of the whole batch.
  std::vector<DeviceCalendarOp> many(513, DeviceCalendarOp{2, "x.ics", NULL, 0, NULL});
  DeviceCalendarCommitResult r;
  EXPECT_EQ(-6, DeviceCalendar_Commit(cal_, many.data(), 513, "t", 0, 0, 0, NULL, &r));
  EXPECT_STREQ("more than 512 operations", r.message);
  std::vector<DeviceCalendarOp> heavy(17, DeviceCalendarOp{1, "x.ics", big.data(), 8000, NULL});
  EXPECT_EQ(-6, DeviceCalendar_Commit(cal_, heavy.data(), 17, "t", 0, 0, 0, NULL, &r));
  EXPECT_STREQ("more than 131072 bytes of .ics in one commit", r.message);
  EXPECT_EQ(-1, DeviceCalendar_Commit(NULL, many.data(), 1, "t", 0, 0, 0, NULL, &r));
  EXPECT_STREQ("no calendar", r.message);
  // Booking mode takes only booking names.
  DeviceCalendarOp local{1, "b.ics", b.data(), (uint32_t)b.size(), NULL};
  EXPECT_EQ(-1, DeviceCalendar_Commit(cal_, &local, 1, NULL, 0, 0, 1, NULL, &r));
  EXPECT_STREQ("invalid BAS file name", r.message);
  std::string basEvent = Ics("bas-r1", "X-TUVO-SOURCE:BAS\r\n");
  DeviceCalendarOp booking{1, "bas-r1.ics", basEvent.data(), (uint32_t)basEvent.size(), NULL};
  EXPECT_EQ(0, DeviceCalendar_Commit(cal_, &booking, 1, NULL, 0, 0, 1, NULL, &r));
  EXPECT_EQ(1, cal_->files[DeviceCalendar_Find(cal_, "bas-r1.ics")].booking);
}

TEST_F(DeviceCalendarStore, RepeatedBurnedAndStaleTransactions) {
  Open();
  DeviceCalendarCommitResult r;
  ASSERT_EQ(0, Put("a.ics", Ics("a"), "tx-a", &r));
  EXPECT_EQ(1u, r.revision);
  ASSERT_EQ(0, Put("b.ics", Ics("b"), "tx-b", &r));
  std::string description = Read("calendar.json");
  EXPECT_EQ(1, Put("c.ics", Ics("c"), "tx-a", &r));  // repeated: nothing done
  EXPECT_EQ(1u, r.revision);
  EXPECT_FALSE(FileExists(Path("c.ics")));
  EXPECT_EQ(description, Read("calendar.json"));

  uint64_t rev = 0;
  EXPECT_EQ(0, DeviceCalendar_QueryTx(cal_, "tx-b", &rev));
  EXPECT_EQ(2u, rev);
  EXPECT_EQ(-2, DeviceCalendar_QueryTx(cal_, "tx-lost", &rev));
  EXPECT_EQ(1, DeviceCalendar_IsBurnedTx(cal_, "tx-lost"));
  EXPECT_EQ(-10, Put("c.ics", Ics("c"), "tx-lost", &r));
  EXPECT_STREQ("txid was declared unknown", r.message);
  EXPECT_EQ(-1, DeviceCalendar_QueryTx(cal_, "bad id", &rev));

  // A stale revision condition changes nothing.
  std::string c = Ics("c");
  DeviceCalendarOp op{1, "c.ics", c.data(), (uint32_t)c.size(), NULL};
  EXPECT_EQ(-409, DeviceCalendar_Commit(cal_, &op, 1, "tx-c", 1, 1, 0, NULL, &r));
  EXPECT_STREQ("the calendar has changed (ifRevision)", r.message);
  EXPECT_EQ(-1, r.operation);
  EXPECT_EQ(2u, cal_->revision);
  EXPECT_EQ(description, Read("calendar.json"));
  EXPECT_FALSE(FileExists(Path("c.ics")));
  EXPECT_EQ(0, DeviceCalendar_Commit(cal_, &op, 1, "tx-c", 1, 2, 0, NULL, &r));
  EXPECT_EQ(3u, r.revision);

  // Only the last 32 commits are remembered.
  for (int i = 0; i < 33; i++) ASSERT_EQ(0, Put("d.ics", Ics("d", "SUMMARY:" + std::to_string(i) + "\r\n"), ("n" + std::to_string(i)).c_str()));
  EXPECT_EQ(32, cal_->transactionCount);
  EXPECT_EQ(-2, DeviceCalendar_FindTx(cal_, "n0", NULL));
  Open();
  EXPECT_EQ(32, cal_->transactionCount);
  EXPECT_EQ(0, DeviceCalendar_FindTx(cal_, "n32", &rev));
  EXPECT_EQ(36u, rev);
}

TEST_F(DeviceCalendarStore, BatchesSeeTheirOwnEarlierOperations) {
  Open();
  std::string a1 = Ics("a", "SUMMARY:one\r\n");
  std::string a2 = Ics("a", "SUMMARY:two\r\n");
  char etag1[DEVICECALENDAR_ETAG_SIZE];
  DeviceCalendar_EtagOf(a1.data(), (uint32_t)a1.size(), etag1);
  DeviceCalendarOp ops[] = {{1, "a.ics", a1.data(), (uint32_t)a1.size(), NULL},
                            {1, "a.ics", a2.data(), (uint32_t)a2.size(), etag1}};
  ASSERT_EQ(0, DeviceCalendar_Commit(cal_, ops, 2, "t1", 0, 0, 0, NULL, NULL));
  EXPECT_EQ(a2, Read("a.ics"));
  std::string o = Ics("a", "RECURRENCE-ID:20250302T100000Z\r\n");
  DeviceCalendarOp putRemove[] = {{1, "z.ics", Ics("z").data(), 0, NULL}, {2, "z.ics", NULL, 0, NULL},
                                  {1, "a~20250302T100000Z.ics", o.data(), (uint32_t)o.size(), NULL}};
  std::string z = Ics("z");
  putRemove[0].content = z.data();
  putRemove[0].length = (uint32_t)z.size();
  ASSERT_EQ(0, DeviceCalendar_Commit(cal_, putRemove, 3, "t2", 0, 0, 0, NULL, NULL));
  EXPECT_EQ(2u, cal_->revision);
  EXPECT_FALSE(FileExists(Path("z.ics")));
  EXPECT_EQ((std::vector<std::string>{"a.ics", "a~20250302T100000Z.ics"}), Names());
  EXPECT_EQ(1, DeviceCalendar_OverrideCount(cal_, 0));

  // A file changed behind the store's back is read with its new content.
  std::string changed = Ics("a", "SUMMARY:three\r\n");
  ASSERT_TRUE(WriteFile(Path("a.ics"), changed));
  DeviceCalendarIcsEvent e;
  ASSERT_EQ(0, DeviceCalendar_ParseFile(cal_, 0, NULL, &e));
  EXPECT_STREQ("three", e.summary);
  char etag[DEVICECALENDAR_ETAG_SIZE], now[DEVICECALENDAR_ETAG_SIZE];
  DeviceCalendar_Etag(cal_->files[0].crc, cal_->files[0].size, etag);
  DeviceCalendar_EtagOf(changed.data(), (uint32_t)changed.size(), now);
  EXPECT_STREQ(now, etag);
  // The override's default uid is the key before '~'.
  ASSERT_EQ(0, DeviceCalendar_ParseFile(cal_, 1, NULL, &e));
  EXPECT_EQ(1, e.isOverride);
}

TEST_F(DeviceCalendarStore, ScanIndexesAtMost512FilesAndSkipsOthers) {
  Open();
  ASSERT_TRUE(WriteFile(Path("notes.txt"), "x"));
  ASSERT_TRUE(WriteFile(Path("big.ics"), std::string(8193, 'x')));
  for (int i = 0; i < 513; i++) ASSERT_TRUE(WriteFile(Path("e" + std::to_string(i) + ".ics"), Ics("e" + std::to_string(i))));
  Open();
  EXPECT_EQ(512, cal_->fileCount);
  EXPECT_EQ(-1, DeviceCalendar_Find(cal_, "notes.txt"));
  EXPECT_EQ(-1, DeviceCalendar_Find(cal_, "big.ics"));
  for (int i = 1; i < cal_->fileCount; i++)
    EXPECT_LT(DeviceCalendar_CompareNames(cal_->files[i - 1].name, cal_->files[i].name), 0);
  // A commit that would make 513 files is refused.
  std::string n = Ics("new1");
  DeviceCalendarCommitResult r;
  DeviceCalendarOp op{1, "new1.ics", n.data(), (uint32_t)n.size(), NULL};
  EXPECT_EQ(-6, DeviceCalendar_Commit(cal_, &op, 1, "t", 0, 0, 0, NULL, &r));
  EXPECT_STREQ("more than 512 files in the calendar", r.message);
}

}  // namespace
