// The process store on a temporary storage root: what a save writes, the
// revision rule, the refusals with their field names, tombstones, the
// capacity with its eviction of old tombstones, and stray scratch copies.
#include "VirtualDevice/ProcessStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <string>

#include "TestSupport.h"
#include "vOviTestStack.h"

using namespace tuvotest;

namespace {

std::string Id(int n) {
  char t[40];
  snprintf(t, sizeof t, "0f7b1fae-fb55-4c0b-b3b4-%012x", n);
  return t;
}

std::string Definition(const std::string& id, int rev, const std::string& extra = "") {
  return "{\"v\":1,\"id\":\"" + id + "\",\"name\":\"Heating\",\"rev\":" + std::to_string(rev) +
         ",\"blocks\":[{\"kind\":\"logic\",\"device\":\"dev\",\"step\":3,\"row\":0}]" + extra + "}";
}

std::string Compact(const json_t* j) {
  if (j == nullptr) return "<none>";
  char* t = json_dumps(j, JSON_COMPACT | JSON_SORT_KEYS);
  std::string s = t;
  free(t);
  return s;
}

class ProcessStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
    ASSERT_EQ(0, chdir(dir_.path().c_str()));
    ASSERT_EQ(0, ProcessStore_Initialize());
  }
  void TearDown() override { ASSERT_EQ(0, chdir(old_)); }
  // A request on the store: the result code and the reply (compact, sorted keys).
  int Call(int (*op)(const json_t*, json_t**), const std::string& body, std::string* reply = nullptr) {
    json_t* b = json_loads(body.c_str(), 0, nullptr);
    EXPECT_NE(b, nullptr) << body;
    json_t* out = nullptr;
    int rc = op(b, &out);
    if (reply != nullptr) *reply = out != nullptr ? Compact(out) : "<none>";
    json_decref(out);
    json_decref(b);
    return rc;
  }
  int Save(const std::string& definition, std::string* reply = nullptr) {
    return Call(ProcessStore_Save, "{\"process\":" + definition + "}", reply);
  }
  std::string File(const std::string& id, const char* ext = ".json") {
    std::string s;
    ReadFile(dir_.file("virtual/processes/" + id + ext), &s);
    return s;
  }
  TempDir dir_;
  VoviLogCapture log_;
  char old_[4096];
};

TEST_F(ProcessStoreTest, ASaveStoresTheCompactDefinitionWithItsKeysAsSent) {
  std::string sent = "{\"rev\": 5, \"name\": \"Hall \\u00e5\", \"v\": 1, \"id\": \"" + Id(1) +
                     "\", \"controllers\": [\"c1\"], \"blocks\": [{\"row\": 2, \"point\": \"p.x\", \"kind\": \"event\"}],"
                     " \"connections\": [{\"dst\": \"b\", \"src\": \"a\"}]}";
  std::string reply;
  ASSERT_EQ(0, Save(sent, &reply));
  EXPECT_EQ("{\"rev\":5}", reply);
  std::string expected;
  ASSERT_TRUE(WriteFile(dir_.file("sent.json"), sent));
  ASSERT_EQ(0, RunPython("import json,sys\nd=json.load(open('" + dir_.file("sent.json") +
                             "'))\nsys.stdout.write(json.dumps(d,separators=(',',':'),ensure_ascii=False))",
                         &expected));
  EXPECT_EQ(expected, File(Id(1)));
  EXPECT_EQ(1, Save(Definition(Id(1), 5), &reply));
  EXPECT_EQ("{\"rev\":5}", reply);
  EXPECT_EQ(expected, File(Id(1)));
  EXPECT_EQ(0, Save(Definition(Id(1), 6), &reply));
  EXPECT_EQ("{\"rev\":6}", reply);
  EXPECT_EQ(0, Call(ProcessStore_Get, "{\"id\":\"" + Id(1) + "\"}", &reply));
  json_t* six = json_loads(Definition(Id(1), 6).c_str(), 0, nullptr);
  EXPECT_EQ(Compact(six), reply);
  json_decref(six);
  EXPECT_EQ(-2, Call(ProcessStore_Get, "{\"id\":\"" + Id(2) + "\"}"));
  EXPECT_EQ(-1, Call(ProcessStore_Get, "{\"id\":\"../x\"}"));
}

TEST_F(ProcessStoreTest, RefusalsNameTheFirstFailingField) {
  std::string id = Id(3);
  std::string longKey(60, 'k');
  struct Case {
    std::string definition;
    int rc;
    std::string reply;
  } cases[] = {
      {Definition(id, 1, ",\"owner\":\"x\""), -3, "{\"field\":\"owner\"}"},
      {"{\"v\":1,\"id\":\"" + id + "\",\"name\":\"n\",\"rev\":1,\"blocks\":[{\"kind\":\"logic\",\"device\":\"d\","
       "\"step\":64,\"row\":0}]}",
       -3, "{\"field\":\"blocks[0].step\"}"},
      {"{\"v\":1,\"id\":\"" + id + "\",\"name\":\"n\",\"rev\":1,\"blocks\":[{\"kind\":\"event\",\"point\":\"p\","
       "\"device\":\"d\",\"row\":0}]}",
       -3, "{\"field\":\"blocks[0].device\"}"},
      {Definition(id, 1, ",\"connections\":[{\"src\":\"a\",\"dst\":\"b\"},{\"dst\":\"b\",\"src\":\"a\"}]"), -3,
       "{\"field\":\"connections[1]\"}"},
      {Definition(id, 1, ",\"connections\":[{\"src\":\"a\",\"dst\":\"b\",\"via\":1}]"), -3,
       "{\"field\":\"connections[0].via\"}"},
      {Definition(id, 1, ",\"controllers\":[\"c\",\"" + std::string(37, 'c') + "\"]"), -3,
       "{\"field\":\"controllers[1]\"}"},
      {"{\"v\":2,\"id\":\"" + id + "\",\"name\":\"n\",\"rev\":1,\"blocks\":[]}", -3, "{\"field\":\"v\"}"},
      {"{\"v\":1,\"id\":\"" + id + "\",\"name\":\"" + std::string(65, 'n') + "\",\"rev\":1,\"blocks\":[]}", -3,
       "{\"field\":\"name\"}"},
      {"{\"v\":1,\"id\":\"" + id + "\",\"name\":\"n\",\"rev\":0,\"blocks\":[]}", -3, "{\"field\":\"rev\"}"},
      {"{\"v\":1,\"id\":\"" + id + "\",\"name\":\"n\",\"rev\":1}", -3, "{\"field\":\"blocks\"}"},
      {"{\"v\":1,\"id\":\"" + id + "\",\"name\":\"n\",\"rev\":1,\"blocks\":[{\"kind\":\"timer\"}]}", -3,
       "{\"field\":\"blocks[0].kind\"}"},
      {"{\"v\":1,\"id\":\"" + id + "\",\"name\":\"n\",\"rev\":1,\"blocks\":[{\"kind\":\"action\",\"point\":\"p\","
       "\"row\":4096}]}",
       -3, "{\"field\":\"blocks[0].row\"}"},
      {"{\"v\":1,\"id\":\"" + id + "\",\"name\":\"n\",\"rev\":1,\"blocks\":[{\"kind\":\"action\",\"point\":\"p\","
       "\"row\":1,\"" + longKey + "\":1}]}",
       -3, "{\"field\":\"blocks[0]." + longKey.substr(0, 47 - 10) + "\"}"},
      {Definition("0F7B1FAE-FB55-4C0B-B3B4-000000000003", 1), -1, "<none>"},
      {"\"text\"", -3, "{\"field\":\"process\"}"},
  };
  for (const Case& c : cases) {
    std::string reply;
    EXPECT_EQ(c.rc, Save(c.definition, &reply)) << c.definition;
    EXPECT_EQ(c.reply, reply) << c.definition;
  }
  EXPECT_EQ(1, log_.Count("processSave " + id + ": invalid field \"blocks[0].step\""));
  EXPECT_EQ(0, log_.Count("invalid field \"process\""));
  EXPECT_EQ("", File(id));
}

TEST_F(ProcessStoreTest, ATombstoneKeepsAnOlderCopyFromComingBack) {
  std::string id = Id(4);
  ASSERT_EQ(0, Save(Definition(id, 3)));
  std::string reply;
  EXPECT_EQ(1, Call(ProcessStore_Delete, "{\"id\":\"" + id + "\",\"rev\":3,\"tombstone\":true}", &reply));
  EXPECT_EQ("{\"rev\":3}", reply);
  ASSERT_EQ(0, Call(ProcessStore_Delete, "{\"id\":\"" + id + "\",\"rev\":7,\"tombstone\":true}", &reply));
  EXPECT_EQ("{}", reply);
  EXPECT_EQ("{\"v\":1,\"id\":\"" + id + "\",\"rev\":7,\"deleted\":true}", File(id));
  ASSERT_EQ(0, Save(Definition(Id(5), 1)));
  ASSERT_TRUE(WriteFile(dir_.file("virtual/processes/" + Id(6) + ".json"), "not json"));
  ASSERT_TRUE(WriteFile(dir_.file("virtual/processes/notes.json"), "{}"));
  ASSERT_EQ(0, Call(ProcessStore_List, "{}", &reply));
  json_t* list = json_loads(reply.c_str(), 0, nullptr);
  json_t* entries = json_object_get(list, "processes");
  ASSERT_EQ(2u, json_array_size(entries)) << reply;
  std::string seen;
  for (size_t i = 0; i < 2; i++) {
    json_t* e = json_array_get(entries, i);
    seen += Compact(e);
  }
  json_decref(list);
  EXPECT_NE(std::string::npos, seen.find("{\"deleted\":true,\"id\":\"" + id + "\",\"rev\":7}")) << seen;
  EXPECT_NE(std::string::npos, seen.find("{\"id\":\"" + Id(5) + "\",\"name\":\"Heating\",\"rev\":1}")) << seen;
  EXPECT_EQ(1, log_.Count("processList: " + Id(6) + ".json is unreadable, skipped"));
  EXPECT_EQ(0, Call(ProcessStore_Get, "{\"id\":\"" + id + "\"}", &reply));
  EXPECT_EQ("{\"deleted\":true,\"id\":\"" + id + "\",\"rev\":7,\"v\":1}", reply);
  EXPECT_EQ(1, Save(Definition(id, 6), &reply));
  EXPECT_EQ("{\"rev\":7}", reply);

  // Without a tombstone the file goes, and a missing one is no error.
  EXPECT_EQ(0, Call(ProcessStore_Delete, "{\"id\":\"" + id + "\",\"rev\":8,\"tombstone\":false}", &reply));
  EXPECT_EQ("", File(id));
  EXPECT_EQ(0, Call(ProcessStore_Delete, "{\"id\":\"" + Id(9) + "\",\"rev\":1,\"tombstone\":false}", &reply));
  EXPECT_EQ("{}", reply);
  EXPECT_EQ(-3, Call(ProcessStore_Delete, "{\"id\":\"" + id + "\",\"rev\":0,\"tombstone\":false}", &reply));
  EXPECT_EQ("{\"field\":\"rev\"}", reply);
  EXPECT_EQ(-3, Call(ProcessStore_Delete, "{\"id\":\"" + id + "\",\"rev\":9,\"tombstone\":1}", &reply));
  EXPECT_EQ("{\"field\":\"tombstone\"}", reply);
  EXPECT_EQ(-1, Call(ProcessStore_Delete, "{\"rev\":9,\"tombstone\":true}"));
}

TEST_F(ProcessStoreTest, SixtyFourFilesAtMostTheOldestTombstonesMakeRoom) {
  for (int i = 0; i < 64; i++) ASSERT_EQ(0, Save(Definition(Id(100 + i), 1))) << i;
  std::string reply;
  EXPECT_EQ(-5, Save(Definition(Id(200), 1)));
  EXPECT_EQ(0, Save(Definition(Id(100), 2)));  // an id already stored needs no room
  // Two tombstones: the older one (by modification time) goes first.
  ASSERT_EQ(0, Call(ProcessStore_Delete, "{\"id\":\"" + Id(101) + "\",\"rev\":2,\"tombstone\":true}"));
  ASSERT_EQ(0, Call(ProcessStore_Delete, "{\"id\":\"" + Id(102) + "\",\"rev\":2,\"tombstone\":true}"));
  struct utimbuf old = {1000000, 1000000};
  ASSERT_EQ(0, utime(dir_.file("virtual/processes/" + Id(102) + ".json").c_str(), &old));
  EXPECT_EQ(0, Save(Definition(Id(200), 1), &reply));
  EXPECT_EQ("", File(Id(102)));
  EXPECT_NE("", File(Id(101)));
  EXPECT_EQ(0, Save(Definition(Id(201), 1)));
  EXPECT_EQ("", File(Id(101)));
  EXPECT_EQ(-5, Save(Definition(Id(202), 1)));
}

TEST_F(ProcessStoreTest, AStrayScratchCopyIsRemoved) {
  std::string id = Id(7);
  ASSERT_TRUE(WriteFile(dir_.file("virtual/processes/" + id + ".tmp"), "{\"half"));
  ASSERT_EQ(0, Save(Definition(id, 1)));
  EXPECT_FALSE(FileExists(dir_.file("virtual/processes/" + id + ".tmp")));
  EXPECT_EQ(1, log_.Count("ProcessStore|WRN|Removing a stray virtual/processes/" + id + ".tmp"));
  ASSERT_TRUE(WriteFile(dir_.file("virtual/processes/" + id + ".tmp"), "{\"half"));
  EXPECT_EQ(0, Call(ProcessStore_Delete, "{\"id\":\"" + id + "\",\"rev\":2,\"tombstone\":true}"));
  EXPECT_FALSE(FileExists(dir_.file("virtual/processes/" + id + ".tmp")));
}

// A field name cut to its 47 bytes never ends inside a character, so the
// refusal still names it.
TEST_F(ProcessStoreTest, ACutFieldNameEndsOnACharacter) {
  const std::string a45(45, 'k');
  struct Case {
    std::string extra;
    std::string field;
  } cases[] = {
      {",\"" + a45 + "\u00e5\u00e5\":1", a45 + "\u00e5"},           // 45 + 2 fits, the next is cut whole
      {",\"" + a45 + "k\u20ac\":1", a45 + "k"},                  // a 3-byte character over the end
      {",\"" + a45 + "\U0001F600\":1", a45},                   // a 4-byte one
      {",\"" + std::string(47, 'k') + "\u00e5\":1", std::string(47, 'k')},
  };
  for (const Case& c : cases) {
    std::string reply;
    EXPECT_EQ(-3, Save(Definition(Id(9), 1, c.extra), &reply)) << c.extra;
    json_t* r = json_loads(reply.c_str(), 0, nullptr);
    const char* field = json_string_value(json_object_get(r, "field"));
    EXPECT_EQ(c.field, field != nullptr ? field : "<none>") << c.extra;
    json_decref(r);
  }
}

// A link in the store's folder is no stored definition: never read through
// (the listing skips it too), and a save replaces the link itself.
TEST_F(ProcessStoreTest, ALinkInTheFolderIsNeverReadThrough) {
  std::string id = Id(8);
  std::string outside = Definition(id, 3);
  ASSERT_TRUE(WriteFile(dir_.file("outside.json"), outside));
  ASSERT_EQ(0, symlink("../../outside.json", dir_.file("virtual/processes/" + id + ".json").c_str()));
  std::string reply;
  EXPECT_EQ(-2, Call(ProcessStore_Get, "{\"id\":\"" + id + "\"}", &reply));
  EXPECT_EQ(0, Call(ProcessStore_List, "{}", &reply));
  EXPECT_EQ("{\"processes\":[]}", reply);
  ASSERT_EQ(0, Save(Definition(id, 2)));
  struct stat st;
  ASSERT_EQ(0, lstat(dir_.file("virtual/processes/" + id + ".json").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::string stored;
  ASSERT_TRUE(ReadFile(dir_.file("outside.json"), &stored));
  EXPECT_EQ(outside, stored);
}

// A link put in place of the store's folder (or of "virtual") after the start:
// saves and removals are refused with -6, the folder it leads to is untouched
// and nothing is listed or read through it.
TEST_F(ProcessStoreTest, ALinkInPlaceOfTheFolderIsNeverWrittenThrough) {
  const std::string id = Id(9);
  ASSERT_EQ(0, Save(Definition(id, 1)));
  ASSERT_EQ(0, mkdir(dir_.file("outside").c_str(), 0755));
  ASSERT_TRUE(WriteFile(dir_.file("outside/" + id + ".json"), Definition(id, 1)));
  ASSERT_TRUE(WriteFile(dir_.file("outside/" + id + ".tmp"), "stray"));
  struct Case {
    const char* link;
    const char* target;
  } cases[] = {{"virtual/processes", "../outside"}, {"virtual", "outside"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.link);
    ASSERT_EQ(0, RunCommand("rm -rf '" + dir_.file("virtual") + "'"));
    if (std::string(k.link) != "virtual") {
      ASSERT_EQ(0, mkdir(dir_.file("virtual").c_str(), 0755));
    }
    ASSERT_EQ(0, symlink(k.target, dir_.file(k.link).c_str()));
    const std::string before = TreeOf(dir_.file("outside"));
    EXPECT_EQ(-6, Save(Definition(id, 2)));
    EXPECT_EQ(-6, Call(ProcessStore_Delete, "{\"id\":\"" + id + "\",\"rev\":3,\"tombstone\":false}"));
    EXPECT_EQ(-6, Call(ProcessStore_Delete, "{\"id\":\"" + id + "\",\"rev\":3,\"tombstone\":true}"));
    EXPECT_EQ(-2, Call(ProcessStore_Get, "{\"id\":\"" + id + "\"}"));
    json_t* listed = nullptr;
    EXPECT_EQ(0, ProcessStore_List(nullptr, &listed));
    EXPECT_EQ(0u, json_array_size(json_object_get(listed, "processes")));
    json_decref(listed);
    EXPECT_EQ(before, TreeOf(dir_.file("outside")));
    ASSERT_EQ(0, unlink(dir_.file(k.link).c_str()));
  }
  // A real folder in its place again: saves work as before.
  ASSERT_EQ(0, ProcessStore_Initialize());
  EXPECT_EQ(0, Save(Definition(id, 2)));
}

TEST_F(ProcessStoreTest, IdsAreLowerCaseUuidTexts) {
  struct Case {
    const char* text;
    int valid;
  } cases[] = {{"0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b", 1}, {"0F7B1FAE-FB55-4C0B-B3B4-515A8A312E9B", 0},
               {"0f7b1fae-fb55-4c0b-b3b4-515a8a312e9", 0},  {"0f7b1fae-fb55-4c0b-b3b4-515a8a312e9bb", 0},
               {"0f7b1faexfb55-4c0b-b3b4-515a8a312e9b", 0}, {"0f7b1fae-fb55-4c0b-b3b4-515a8a312e9g", 0},
               {nullptr, 0}};
  for (const Case& c : cases) EXPECT_EQ(c.valid, ProcessStore_IsValidId(c.text)) << (c.text ? c.text : "NULL");
}

}  // namespace
