// The backup index: its file format, loading another store's file, dropped
// lines, the atomic save, and the bounded scan over a made tree.
#include "Snapshots/SnapshotsIndex.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "TestSupport.h"

using namespace tuvotest;

namespace {

const char* kServer = "0b4b1e0e-8d4c-4f7e-9a55-0c1f2a3b4c5d";
const char* kOther = "11111111-2222-4333-8444-555555555555";

class SnapshotsIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, getcwd(cwd_, sizeof cwd_));
    ASSERT_EQ(0, chdir(root_.path().c_str()));
    SnapshotsIndex_Initialize(&index_);
    snprintf(index_.server, sizeof index_.server, "%s", kServer);
  }
  void TearDown() override {
    SnapshotsIndex_Clear(&index_);
    ASSERT_EQ(0, chdir(cwd_));
  }
  void Mk(const std::string& rel, const std::string& bytes) {
    RunCommand("mkdir -p \"$(dirname '" + rel + "')\"");
    ASSERT_TRUE(WriteFile(rel, bytes));
  }
  // A whole scan; its counters in scan_ (tooLarge kept until the next scan).
  void Scan(json_t* roots, uint64_t maxFileSize = 0) {
    json_decref(tooLarge_);
    tooLarge_ = nullptr;
    ASSERT_EQ(0, SnapshotsIndex_ScanBegin(&index_, &scan_, roots, nullptr, maxFileSize));
    int r;
    while ((r = SnapshotsIndex_ScanStep(&index_, &scan_, 32, 65536)) == 1) {
    }
    ASSERT_EQ(0, r);
    tooLarge_ = json_incref(scan_.tooLarge);
    filesHashed_ = scan_.filesHashed;
    SnapshotsIndex_ScanEnd(&scan_);
    json_decref(roots);
  }
  std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  TempDir root_;
  char cwd_[1024];
  SnapshotsIndex index_;
  SnapshotsScan scan_;
  json_t* tooLarge_ = nullptr;
  uint32_t filesHashed_ = 0;
  ~SnapshotsIndexTest() override { json_decref(tooLarge_); }
};

TEST_F(SnapshotsIndexTest, FileFormatAndTombstones) {
  Mk("a/one", std::string(40000, '\0'));
  Mk("a/two", "hello");
  Scan(json_pack("[s]", "a"));
  EXPECT_EQ(2u, filesHashed_);
  ASSERT_EQ(0, SnapshotsIndex_Save(&index_, "index.jsonl"));
  std::vector<std::string> lines = Lines("index.jsonl");
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(std::string("{\"v\":1,\"server\":\"") + kServer + "\",\"last\":null,\"lastTime\":0}", lines[0]);
  struct stat st;
  ASSERT_EQ(0, stat("a/one", &st));
  EXPECT_EQ("{\"p\":\"a/one\",\"s\":40000,\"m\":" + std::to_string(st.st_mtime) + ",\"md\":" +
                std::to_string(st.st_mode & 07777) +
                ",\"h\":\"e7e2dcff542de95352682dc186432e98f0188084896773f1973276b0577d5305\",\"c\":[["
                "\"c35020473aed1b4642cd726cad727b63fff2824ad68cedd7ffb73c7cbd890479\",32768],["
                "\"73157131c5633504c755589305faa3460753f6df5011b08f0cc40f5ccf0b276e\",7232]],\"k\":0}",
            lines[1]);
  EXPECT_FALSE(FileExists("index.jsonl.tmp"));

  SnapshotsIndex_Committed(&index_, "SNAP0000000000001", 1700000000000ull);
  ASSERT_EQ(0, unlink("a/two"));
  Scan(json_pack("[s]", "a"));
  ASSERT_EQ(0, SnapshotsIndex_Save(&index_, "index.jsonl"));
  lines = Lines("index.jsonl");
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(std::string("{\"v\":1,\"server\":\"") + kServer +
                "\",\"last\":\"SNAP0000000000001\",\"lastTime\":1700000000000}",
            lines[0]);
  EXPECT_NE(std::string::npos, lines[1].find("\"k\":1}"));
  EXPECT_EQ(std::string::npos, lines[1].find("\"g\""));
  EXPECT_NE(std::string::npos, lines[2].find("\"p\":\"a/two\"")) << lines[2];
  EXPECT_NE(std::string::npos, lines[2].find(",\"k\":1,\"g\":1}")) << lines[2];

  // Loaded back for the same store, everything is as it was.
  SnapshotsIndex loaded;
  SnapshotsIndex_Initialize(&loaded);
  EXPECT_EQ(0, SnapshotsIndex_Load(&loaded, "index.jsonl", kServer));
  EXPECT_STREQ("SNAP0000000000001", loaded.last);
  EXPECT_EQ(1700000000000ull, loaded.lastTime);
  ASSERT_EQ(2u, loaded.count);
  EXPECT_EQ(1, loaded.entries[1]->gone);
  EXPECT_EQ(1, loaded.entries[0]->committed);
  uint64_t offset = 0;
  uint32_t length = 0;
  ASSERT_NE(nullptr, SnapshotsIndex_FindChunk(&loaded, index_.entries[0]->chunks[1].hash, &offset, &length));
  EXPECT_EQ(32768u, offset);
  EXPECT_EQ(7232u, length);

  // For another store: nothing committed, no tombstones, "last" ignored.
  EXPECT_EQ(0, SnapshotsIndex_Load(&loaded, "index.jsonl", kOther));
  EXPECT_STREQ("", loaded.last);
  EXPECT_EQ(0u, loaded.lastTime);
  ASSERT_EQ(1u, loaded.count);
  EXPECT_EQ(0, loaded.entries[0]->committed);
  EXPECT_EQ(1, loaded.entries[0]->hashed);
  SnapshotsIndex_Clear(&loaded);
}

TEST_F(SnapshotsIndexTest, BadLinesAreDroppedAndCounted) {
  std::string h(64, 'a'), c(64, 'b');
  auto entry = [&](const std::string& p, long s, const std::string& chunks) {
    return "{\"p\":\"" + p + "\",\"s\":" + std::to_string(s) + ",\"m\":5,\"md\":420,\"h\":\"" + h + "\",\"c\":" +
           chunks + ",\"k\":1}\n";
  };
  std::string file = std::string("{\"v\":1,\"server\":\"") + kServer + "\",\"last\":\"S1\",\"lastTime\":7}\n\n" +
                     entry("ok", 10, "[[\"" + c + "\",10]]") +          // kept
                     entry("sum", 11, "[[\"" + c + "\",10]]") +         // lengths do not add up
                     entry("zero", 0, "[[\"" + c + "\",0]]") +          // length 0
                     entry("big", 32769, "[[\"" + c + "\",32769]]") +   // length 32769
                     entry("a/../b", 10, "[[\"" + c + "\",10]]") +      // bad path
                     entry("upper", 10, "[[\"" + std::string(64, 'B') + "\",10]]") + "not json\n" +
                     entry("max", 32768, "[[\"" + c + "\",32768]]");
  ASSERT_TRUE(WriteFile("index.jsonl", file));
  LogCapture log;
  EXPECT_EQ(0, SnapshotsIndex_Load(&index_, "index.jsonl", kServer));
  EXPECT_EQ(2u, index_.count);
  EXPECT_TRUE(log.Contains("Snapshots|index index.jsonl: 6 unreadable entries dropped (they are rehashed)"))
      << (log.lines().empty() ? "" : log.lines().back());
  EXPECT_STREQ("S1", index_.last);

  ASSERT_TRUE(WriteFile("index.jsonl", "{\"v\":2}\n"));
  EXPECT_EQ(1, SnapshotsIndex_Load(&index_, "index.jsonl", kServer));
  EXPECT_TRUE(log.Contains("Snapshots|index index.jsonl has no valid header, starting from an empty index"));
  EXPECT_EQ(0u, index_.count);
  EXPECT_EQ(1, SnapshotsIndex_Load(&index_, "absent.jsonl", kServer));
}

TEST_F(SnapshotsIndexTest, SaveIsAtomic) {
  Mk("a/f", "content");
  Scan(json_pack("[s]", "a"));
  ASSERT_EQ(0, SnapshotsIndex_Save(&index_, "index.jsonl"));
  std::string before;
  ASSERT_TRUE(ReadFile("index.jsonl", &before));
  // A scratch file left by a cut save is simply overwritten.
  ASSERT_TRUE(WriteFile("index.jsonl.tmp", "half a li"));
  SnapshotsIndex_Committed(&index_, "S2", 9);
  ASSERT_EQ(0, SnapshotsIndex_Save(&index_, "index.jsonl"));
  EXPECT_FALSE(FileExists("index.jsonl.tmp"));
  std::string after;
  ASSERT_TRUE(ReadFile("index.jsonl", &after));
  EXPECT_NE(before, after);
  // A link planted at the scratch name is neither written through nor renamed into place.
  ASSERT_TRUE(WriteFile("victim", "precious"));
  ASSERT_EQ(0, symlink("victim", "index.jsonl.tmp"));
  ASSERT_EQ(0, SnapshotsIndex_Save(&index_, "index.jsonl"));
  std::string victim;
  ASSERT_TRUE(ReadFile("victim", &victim));
  EXPECT_EQ("precious", victim);
  struct stat st;
  ASSERT_EQ(0, lstat("index.jsonl", &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_TRUE(ReadFile("index.jsonl", &after));
  // A scratch that cannot be written leaves the file whole.
  ASSERT_EQ(0, mkdir("index.jsonl.tmp", 0700));
  LogCapture log;
  EXPECT_EQ(-2, SnapshotsIndex_Save(&index_, "index.jsonl"));
  EXPECT_TRUE(log.Contains("Snapshots|index: could not open index.jsonl.tmp"));
  std::string kept;
  ASSERT_TRUE(ReadFile("index.jsonl", &kept));
  EXPECT_EQ(after, kept);
}

// The index lives in the service's own folder: with a link put in place of
// that folder (or of "apps"), or at the index's name, to an index outside the
// storage root, it is neither read nor saved through it.
TEST_F(SnapshotsIndexTest, TheIndexIsNeverReadOrSavedThroughALink) {
  Mk("a/f", "content");
  Scan(json_pack("[s]", "a"));
  ASSERT_EQ(0, RunCommand("mkdir -p apps/svc"));
  ASSERT_EQ(0, SnapshotsIndex_Save(&index_, "apps/svc/index.jsonl"));
  struct Case {
    const char* link;
    const char* target;  // inside the outside folder
  } cases[] = {{"apps/svc", "svc"}, {"apps", ""}, {"apps/svc/index.jsonl", "svc/index.jsonl"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.link);
    TempDir outside;
    ASSERT_EQ(0, RunCommand("rm -rf '" + outside.path() + "'/* && cp -r apps/svc '" + outside.path() + "'/svc"));
    ASSERT_EQ(0, RunCommand("rm -rf apps && mkdir -p apps/svc && rm -rf '" + std::string(k.link) + "' && ln -s '" +
                            outside.file(k.target) + "' '" + k.link + "'"));
    const std::string before = TreeOf(outside.path());
    SnapshotsIndex other;
    SnapshotsIndex_Initialize(&other);
    EXPECT_EQ(-1, SnapshotsIndex_Load(&other, "apps/svc/index.jsonl", kServer));
    EXPECT_EQ(0u, other.count);
    SnapshotsIndex_Clear(&other);
    int saved = SnapshotsIndex_Save(&index_, "apps/svc/index.jsonl");
    if (std::string(k.link) == "apps/svc/index.jsonl") {
      EXPECT_EQ(0, saved) << "a link at the name is replaced, never written through";
    } else {
      EXPECT_EQ(-2, saved);
    }
    EXPECT_EQ(before, TreeOf(outside.path()));
    ASSERT_EQ(0, RunCommand("rm -rf apps && mkdir -p apps/svc"));
    ASSERT_EQ(0, SnapshotsIndex_Save(&index_, "apps/svc/index.jsonl"));
  }
}

TEST_F(SnapshotsIndexTest, UnchangedStatIsNotReadAgain) {
  Mk("a/f", "aaaa");
  Scan(json_pack("[s]", "a"));
  EXPECT_EQ(1u, filesHashed_);
  uint8_t hash[32];
  memcpy(hash, index_.entries[0]->hash, 32);
  struct stat st;
  ASSERT_EQ(0, stat("a/f", &st));
  ASSERT_TRUE(WriteFile("a/f", "bbbb"));
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(0, utimensat(AT_FDCWD, "a/f", times, 0));
  Scan(json_pack("[s]", "a"));
  EXPECT_EQ(0u, filesHashed_);
  EXPECT_EQ(0, memcmp(hash, index_.entries[0]->hash, 32));
  // A new mode is a change.
  ASSERT_EQ(0, chmod("a/f", 0600));
  Scan(json_pack("[s]", "a"));
  EXPECT_EQ(1u, filesHashed_);
  EXPECT_EQ(0600u, index_.entries[0]->mode);
}

TEST_F(SnapshotsIndexTest, TooLargeFilesBecomeTombstones) {
  Mk("a/f", std::string(100, 'x'));
  Mk("a/exact", std::string(200, 'x'));
  Scan(json_pack("[s]", "a"), 200);
  EXPECT_EQ(2u, index_.count);
  SnapshotsIndex_Committed(&index_, "S", 1);
  Mk("a/f", std::string(300, 'x'));
  for (int i = 0; i < 70; i++) Mk("a/big" + std::to_string(i), std::string(201, 'y'));
  Scan(json_pack("[s]", "a"), 200);
  ASSERT_NE(nullptr, tooLarge_);
  EXPECT_EQ(64u, json_array_size(tooLarge_));
  SnapshotsIndexEntry* e = SnapshotsIndex_Find(&index_, "a/f", nullptr);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(1, e->gone);
  EXPECT_EQ(0, SnapshotsIndex_Find(&index_, "a/exact", nullptr)->gone);
}

TEST_F(SnapshotsIndexTest, OverlappingRootsIndexAFileOnce) {
  Mk("a/b/f", "x");
  Mk("a/g", "y");
  json_t* roots = json_pack("[s,s]", "a", "a/b");
  ASSERT_EQ(0, SnapshotsIndex_ScanBegin(&index_, &scan_, roots, nullptr, 0));
  json_decref(roots);
  while (SnapshotsIndex_ScanStep(&index_, &scan_, 32, 65536) == 1) {
  }
  EXPECT_EQ(3u, scan_.filesSeen);
  EXPECT_EQ(2u, scan_.filesHashed);
  EXPECT_EQ(2u, index_.count);
  SnapshotsIndex_ScanEnd(&scan_);
}

TEST_F(SnapshotsIndexTest, StepsAreBounded) {
  for (int i = 0; i < 100; i++) Mk("a/f" + std::to_string(i), std::string(40000, (char)i));
  json_t* roots = json_pack("[s]", "a");
  ASSERT_EQ(0, SnapshotsIndex_ScanBegin(&index_, &scan_, roots, nullptr, 0));
  json_decref(roots);
  uint32_t seen = 0;
  while (scan_.state == SNAPSHOTS_SCAN_WALKING) {
    ASSERT_EQ(1, SnapshotsIndex_ScanStep(&index_, &scan_, 32, 65536));
    EXPECT_LE(scan_.filesSeen - seen, 32u);
    seen = scan_.filesSeen;
  }
  EXPECT_EQ(100u, seen);
  uint64_t bytes = 0;
  int r;
  while ((r = SnapshotsIndex_ScanStep(&index_, &scan_, 32, 65536)) == 1) {
    EXPECT_LE(scan_.bytesHashed - bytes, 65536u + 32768u);
    bytes = scan_.bytesHashed;
  }
  EXPECT_EQ(0, r);
  EXPECT_EQ(4000000u, scan_.bytesHashed);
  SnapshotsIndex_ScanEnd(&scan_);
  EXPECT_EQ(-1, SnapshotsIndex_ScanStep(&index_, &scan_, 32, 65536));
}

}  // namespace
