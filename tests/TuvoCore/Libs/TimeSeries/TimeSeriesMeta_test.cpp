// Meta side files: independent keys, the 4-space file written through its
// scratch copy, clearing to nothing, refused uuid texts and the listing.
#include "TimeSeries/TimeSeriesMeta.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "TimeSeriesRig.h"
#include "WAllocator/WAllocator.h"

using namespace tuvotest;

namespace {

const char* kId = "34d178b3-a6ae-f9d2-0b4a-3873c64ed5f9";
const char* kOther = "0f7b6f0e-8d55-4a8e-9c55-1e0b2f9d3a10";

class TimeSeriesMetaTest : public ::testing::Test {
 protected:
  std::string Meta(const char* id = kId) { return rig_.Bytes(TimeSeriesRig::MetaPath(id)); }
  // The meta file as compact JSON with sorted keys ("" when missing or broken).
  std::string Keys(const char* id = kId) {
    json_error_t e;
    json_t* j = json_load_file(rig_.Full(TimeSeriesRig::MetaPath(id)).c_str(), 0, &e);
    if (j == NULL) return "";
    char* t = json_dumps(j, JSON_COMPACT | JSON_SORT_KEYS);
    std::string s = t;
    free(t);
    json_decref(j);
    return s;
  }
  TimeSeriesRig rig_;
};

TEST_F(TimeSeriesMetaTest, EachOperationChangesOnlyItsOwnKeys) {
  ASSERT_EQ(0, TimeSeriesMeta_Set(kId, "Power", ""));
  EXPECT_EQ("{\"name\":\"Power\"}", Keys());
  EXPECT_EQ("{\n    \"name\": \"Power\"\n}", Meta());
  ASSERT_EQ(0, TimeSeriesMeta_SetVisual(kId, "bars"));
  ASSERT_EQ(0, TimeSeriesMeta_SetInsights(kId, 0.25, -3));
  EXPECT_EQ("{\"insights\":{\"x\":0.25,\"y\":-3.0},\"name\":\"Power\",\"visual\":\"bars\"}", Keys());
  ASSERT_EQ(0, TimeSeriesMeta_Set(kId, "Power 2", "kW at the meter"));
  EXPECT_EQ(
      "{\"description\":\"kW at the meter\",\"insights\":{\"x\":0.25,\"y\":-3.0},\"name\":\"Power 2\","
      "\"visual\":\"bars\"}",
      Keys());
  ASSERT_EQ(0, TimeSeriesMeta_ClearVisual(kId));
  ASSERT_EQ(0, TimeSeriesMeta_Set(kId, NULL, "kW"));
  EXPECT_EQ("{\"description\":\"kW\",\"insights\":{\"x\":0.25,\"y\":-3.0}}", Keys());

  char* name = (char*)1;
  char* description = NULL;
  ASSERT_EQ(0, TimeSeriesMeta_Get(kId, &name, &description));
  EXPECT_EQ(nullptr, name);
  EXPECT_STREQ("kW", description);
  WAllocator_Free(description);
  double x = 9, y = 9;
  ASSERT_EQ(0, TimeSeriesMeta_GetInsights(kId, &x, &y));
  EXPECT_EQ(0.25, x);
  EXPECT_EQ(-3.0, y);
  char* style = (char*)1;
  EXPECT_EQ(1, TimeSeriesMeta_GetVisual(kId, &style));
  EXPECT_EQ(nullptr, style);
}

TEST_F(TimeSeriesMetaTest, ClearingTheLastKeyDeletesTheFile) {
  EXPECT_EQ(1, TimeSeriesMeta_ClearInsights(kId));  // no file
  ASSERT_EQ(0, TimeSeriesMeta_SetInsights(kId, 1, 2));
  EXPECT_EQ(1, TimeSeriesMeta_ClearVisual(kId));  // no such key
  EXPECT_EQ(0, TimeSeriesMeta_SetVisual(kId, ""));  // nothing to clear is fine here
  EXPECT_EQ(0, TimeSeriesMeta_ClearInsights(kId));
  EXPECT_FALSE(rig_.Exists(TimeSeriesRig::MetaPath(kId)));
  EXPECT_EQ(1, TimeSeriesMeta_Delete(kId));
  double x = 5;
  EXPECT_EQ(1, TimeSeriesMeta_GetInsights(kId, &x, NULL));
  EXPECT_EQ(0, x);

  ASSERT_EQ(0, TimeSeriesMeta_Set(kId, "Power", NULL));
  ASSERT_EQ(0, TimeSeriesMeta_SetVisual(kId, "line"));
  EXPECT_EQ(0, TimeSeriesMeta_SetVisual(kId, NULL));
  EXPECT_EQ("{\"name\":\"Power\"}", Keys());
}

TEST_F(TimeSeriesMetaTest, ReadersAcceptIntegersAndTolerateOddMembers) {
  struct Case {
    const char* file;
    int result;
    double x, y;
  } cases[] = {
      {"{\"insights\": {\"x\": 3, \"y\": 1.5}}", 0, 3, 1.5},
      {"{\"insights\": {\"x\": \"a\"}}", 0, 0, 0},
      {"{\"insights\": 7}", 1, 0, 0},
      {"[1, 2]", 1, 0, 0},
      {"{\"name\": \"x\"}", 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(rig_.Put(TimeSeriesRig::MetaPath(kId), c.file));
    double x = 9, y = 9;
    EXPECT_EQ(c.result, TimeSeriesMeta_GetInsights(kId, &x, &y));
    EXPECT_EQ(c.x, x);
    EXPECT_EQ(c.y, y);
  }
  // A top level that is not an object reads as no file, without a log line.
  ASSERT_TRUE(rig_.Put(TimeSeriesRig::MetaPath(kId), "[1, 2]"));
  LogCapture log;
  char* name = NULL;
  EXPECT_EQ(1, TimeSeriesMeta_Get(kId, &name, NULL));
  EXPECT_EQ(1, TimeSeriesMeta_ClearInsights(kId));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(TimeSeriesMetaTest, BrokenFileIsReportedByGetAndReplacedBySetters) {
  ASSERT_TRUE(rig_.Put(TimeSeriesRig::MetaPath(kId), "{\"name\": "));
  LogCapture log;
  char* name = (char*)1;
  EXPECT_EQ(-2, TimeSeriesMeta_Get(kId, &name, NULL));
  EXPECT_EQ(nullptr, name);
  EXPECT_TRUE(log.Contains(std::string("TimeSeriesMeta|TimeSeriesMeta_Get(") + kId + "): load failed: "));
  EXPECT_EQ(1, TimeSeriesMeta_ClearVisual(kId));
  ASSERT_EQ(0, TimeSeriesMeta_SetVisual(kId, "step"));
  EXPECT_TRUE(log.Contains(std::string("TimeSeriesMeta|TimeSeriesMeta load(") + kId + "): "));
  EXPECT_EQ("{\"visual\":\"step\"}", Keys());
}

TEST_F(TimeSeriesMetaTest, WritesGoThroughTheScratchCopyAndFailuresKeepTheOldFile) {
  ASSERT_EQ(0, TimeSeriesMeta_Set(kId, "Power", NULL));
  const std::string before = Meta();
  // The scratch name is taken by a folder: the write cannot begin.
  std::string scratch = rig_.Full(TimeSeriesRig::MetaPath(kId) + ".tmp");
  ASSERT_EQ(0, mkdir(scratch.c_str(), 0755));
  {
    LogCapture log;
    EXPECT_EQ(-4, TimeSeriesMeta_SetVisual(kId, "area"));
    EXPECT_TRUE(log.Contains(std::string("TimeSeriesMeta_WriteObject(") + kId + "): jansson_dump_file failed ("));
  }
  EXPECT_EQ(before, Meta());
  ASSERT_EQ(0, rmdir(scratch.c_str()));

  // The meta name is a folder with something in it: the rename fails.
  std::string other = rig_.Full(TimeSeriesRig::MetaPath(kOther));
  ASSERT_EQ(0, mkdir(other.c_str(), 0755));
  ASSERT_TRUE(WriteFile(other + "/keep", "x"));
  {
    LogCapture log;
    EXPECT_EQ(-5, TimeSeriesMeta_SetVisual(kOther, "area"));
    EXPECT_TRUE(log.Contains(std::string("TimeSeriesMeta_WriteObject(") + kOther + "): rename failed"));
  }
  EXPECT_FALSE(rig_.Exists(TimeSeriesRig::MetaPath(kOther) + ".tmp"));

  // Text that is not UTF-8 would make the file unreadable: refused, file kept.
  EXPECT_EQ(-1, TimeSeriesMeta_Set(kId, "Po\xff", NULL));
  EXPECT_EQ(before, Meta());
  EXPECT_EQ(-1, TimeSeriesMeta_SetInsights(kId, std::numeric_limits<double>::infinity(), 0));
}

// A link at a meta file's name (no write of ours leaves one) is not read
// through: its target's name and insights are not shown, and a change writes
// a file of its own in the link's place, the target staying as it was.
TEST_F(TimeSeriesMetaTest, ALinkAtAMetaFileIsNeverReadThrough) {
  TempDir outside;
  ASSERT_TRUE(WriteFile(outside.file("planted.json"), "{\"name\": \"x\", \"insights\": {\"x\": 1, \"y\": 2}}"));
  ASSERT_EQ(0, RunCommand("mkdir -p '" + rig_.Full("TS") + "'"));
  const std::string meta = rig_.Full(TimeSeriesRig::MetaPath(kId));
  ASSERT_EQ(0, symlink(outside.file("planted.json").c_str(), meta.c_str()));
  const std::string before = TreeOf(outside.path());
  char* name = nullptr;
  EXPECT_NE(0, TimeSeriesMeta_Get(kId, &name, nullptr));
  EXPECT_EQ(nullptr, name);
  WAllocator_Free(name);
  double x = 0, y = 0;
  EXPECT_EQ(1, TimeSeriesMeta_GetInsights(kId, &x, &y));
  ASSERT_EQ(0, TimeSeriesMeta_SetVisual(kId, "line"));
  struct stat st;
  ASSERT_EQ(0, lstat(meta.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ("{\"visual\":\"line\"}", Keys()) << "nothing of the target was carried over";
  EXPECT_EQ(before, TreeOf(outside.path()));
}

TEST_F(TimeSeriesMetaTest, UuidTextsThatAreNotUuidsAreRefusedEverywhere) {
  ASSERT_TRUE(rig_.Put("config.json", "{\"name\": \"VQX01\"}"));
  const char* bad[] = {NULL, "", "../config", "34d178b3-a6ae-f9d2-0b4a-3873c64ed5f9/../../config",
                       "34d178b3-a6ae-f9d2-0b4a-3873c64ed5f", "34d178b3_a6ae_f9d2_0b4a_3873c64ed5f9"};
  for (const char* id : bad) {
    SCOPED_TRACE(id != NULL ? id : "NULL");
    char* a = (char*)1;
    char* b = (char*)1;
    double x = 7, y = 7;
    EXPECT_EQ(-1, TimeSeriesMeta_Set(id, "n", "d"));
    EXPECT_EQ(-1, TimeSeriesMeta_Get(id, &a, &b));
    EXPECT_EQ(nullptr, a);
    EXPECT_EQ(nullptr, b);
    EXPECT_EQ(-1, TimeSeriesMeta_Delete(id));
    EXPECT_EQ(-1, TimeSeriesMeta_SetInsights(id, 1, 2));
    EXPECT_EQ(-1, TimeSeriesMeta_GetInsights(id, &x, &y));
    EXPECT_EQ(0, x);
    EXPECT_EQ(-1, TimeSeriesMeta_ClearInsights(id));
    EXPECT_EQ(-1, TimeSeriesMeta_SetVisual(id, "bars"));
    EXPECT_EQ(-1, TimeSeriesMeta_SetVisual(id, ""));
    EXPECT_EQ(-1, TimeSeriesMeta_GetVisual(id, &a));
    EXPECT_EQ(-1, TimeSeriesMeta_ClearVisual(id));
  }
  EXPECT_EQ("{\"name\": \"VQX01\"}", rig_.Bytes("config.json"));
  EXPECT_FALSE(rig_.Exists("config.json.tmp"));
}

struct Listed {
  std::string id, name, description;
};

void Collect(const char* id, const char* name, const char* description, void* user) {
  ((std::vector<Listed>*)user)
      ->push_back({id, name != NULL ? name : "(null)", description != NULL ? description : "(null)"});
}

TEST_F(TimeSeriesMetaTest, ListingNamesOnlyUuidMetaFilesWithADataFile) {
  const char* withData = "11111111-2222-3333-4444-555555555555";
  const char* noData = "66666666-7777-8888-9999-000000000000";
  const char* folder = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  ASSERT_EQ(0, TimeSeriesMeta_Set(withData, "Power", NULL));
  ASSERT_EQ(0, TimeSeriesMeta_Set(noData, "Orphan", "no series"));
  ASSERT_TRUE(rig_.Put(TimeSeriesRig::SeriesPath(withData), "x"));
  ASSERT_EQ(0, mkdir(rig_.Full(TimeSeriesRig::MetaPath(folder)).c_str(), 0755));
  ASSERT_TRUE(rig_.Put(TimeSeriesRig::SeriesPath(folder), "x"));
  // 41 characters ending in ".json" but no uuid; a short name; a damaged copy.
  ASSERT_TRUE(rig_.Put("TS/zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz.json", "{\"name\": \"z\"}"));
  ASSERT_TRUE(rig_.Put("TS/zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz.ts", "x"));
  ASSERT_TRUE(rig_.Put("TS/short.json", "{\"name\": \"s\"}"));
  ASSERT_TRUE(rig_.Put("TS/short.ts", "x"));
  ASSERT_TRUE(rig_.Put(std::string("TS/") + kId + ".ts.damaged", "x"));
  ASSERT_TRUE(rig_.Put(std::string("TS/") + kId + ".json.tmp", "{}"));

  std::vector<Listed> seen;
  ASSERT_EQ(0, TimeSeriesMeta_EnumerateAll(Collect, &seen));
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(withData, seen[0].id);
  EXPECT_EQ("Power", seen[0].name);
  EXPECT_EQ("(null)", seen[0].description);

  EXPECT_EQ(-1, TimeSeriesMeta_EnumerateAll(NULL, &seen));
  ASSERT_EQ(0, system(("rm -rf '" + rig_.Full("TS") + "'").c_str()));
  EXPECT_EQ(-2, TimeSeriesMeta_EnumerateAll(Collect, &seen));
}

// A pipe or a link as a series' meta file: the listing neither waits on the
// one nor reads what the other points at, and goes on to the other series.
TEST_F(TimeSeriesMetaTest, ListingPassesOverPipesAndLinks) {
  const char* good = "11111111-2222-3333-4444-555555555555";
  const char* piped = "00000000-2222-3333-4444-555555555555";
  const char* linked = "00000001-2222-3333-4444-555555555555";
  ASSERT_EQ(0, TimeSeriesMeta_Set(good, "Power", NULL));
  for (const char* id : {good, piped, linked}) ASSERT_TRUE(rig_.Put(TimeSeriesRig::SeriesPath(id), "x"));
  const std::string pipe = rig_.Full(TimeSeriesRig::MetaPath(piped));
  ASSERT_EQ(0, mkfifo(pipe.c_str(), 0644));
  TempDir outside;
  ASSERT_TRUE(WriteFile(outside.file("meta.json"), "{\"name\": \"outside\"}"));
  ASSERT_EQ(0, symlink(outside.file("meta.json").c_str(), rig_.Full(TimeSeriesRig::MetaPath(linked)).c_str()));
  std::vector<Listed> seen;
  std::future<int> listed = std::async(std::launch::async, [&] { return TimeSeriesMeta_EnumerateAll(Collect, &seen); });
  if (listed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    listed.wait();
    ADD_FAILURE() << "the listing waited on the pipe";
  }
  ASSERT_EQ(0, listed.get());
  for (const Listed& l : seen) EXPECT_NE("outside", l.name) << l.id;
  bool found = false;
  for (const Listed& l : seen) found |= l.id == good && l.name == "Power";
  EXPECT_TRUE(found);
}

}  // namespace
