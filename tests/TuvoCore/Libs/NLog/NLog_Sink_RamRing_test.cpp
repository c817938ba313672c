#include "NLog/NLog_Sink_RamRing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "HeapCounter.h"
#include "NLog/NLog_Ring.h"

namespace {

struct Replayed {
  int level;
  std::string text;
  unsigned length;
  bool bare;  // no times, tag, file or line
};
std::vector<Replayed> g_Replayed;

void collect(NLogSink*, const NLogRecord* r) {
  g_Replayed.push_back({r->level, std::string(r->message, r->messageLength), r->messageLength,
                        r->monotonicMS == 0 && r->wallMS == 0 && r->tag == NULL && r->file == NULL && r->line == 0});
}
NLogSink g_Collector = {"collector", NLOG_TRC, collect, NULL, NULL};

std::vector<Replayed> Dump(int minLevel) {
  g_Replayed.clear();
  NLog_Sink_RamRing_Dump(&g_Collector, minLevel);
  return g_Replayed;
}

// A record whose formatted line is exactly `lineLength` characters:
// "{1970-01-01 00:00:00.000}{INF}{T} " is 34 characters before the message.
NLogRecord RecordOfLine(size_t lineLength, char fill, std::string* message, int level = NLOG_INF) {
  *message = std::string(lineLength - 34, fill);
  NLogRecord r = {};
  r.level = level;
  r.tag = "T";
  r.message = message->c_str();
  r.messageLength = (uint16_t)message->size();
  return r;
}

class RamRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NLog_Shutdown();
    NLog_Initialize();
    NLog_Sink_RamRing_Initialize(NLOG_TRC);
  }
  void TearDown() override { NLog_Shutdown(); }
};

}  // namespace

TEST_F(RamRingTest, KeepsTheNewestLinesThatFit) {
  // Line lengths that divide the ring evenly and ones that make entries (and
  // their length fields) straddle the end of the ring.
  struct {
    size_t lineLength;
  } cases[] = {{37}, {61}, {100}, {509}, {1151}, {34}};
  for (auto c : cases) {
    NLog_Sink_RamRing_Initialize(NLOG_TRC);
    const int total = 700;
    for (int i = 0; i < total; i++) {
      std::string message;
      NLogRecord r = RecordOfLine(c.lineLength, (char)('a' + i % 26), &message);
      NLog_Sink_RamRing_Write(&g_NLog_Sink_RamRing, &r);
    }
    uint32_t fits = NLOG_RAMRING_SIZE / (uint32_t)(c.lineLength + 3);
    EXPECT_EQ(fits, NLog_Sink_RamRing_Count()) << c.lineLength;
    EXPECT_EQ(total - fits, NLog_Sink_RamRing_DroppedCount()) << c.lineLength;
    std::vector<Replayed> seen = Dump(NLOG_TRC);
    ASSERT_EQ(fits, seen.size()) << c.lineLength;
    for (size_t k = 0; k < seen.size(); k++) {
      int i = total - (int)fits + (int)k;
      ASSERT_EQ(c.lineLength, seen[k].text.size());
      ASSERT_EQ(std::string(c.lineLength - 34, (char)('a' + i % 26)), seen[k].text.substr(34))
          << "entry " << k << " of lines of " << c.lineLength;
    }
  }
}

TEST_F(RamRingTest, MixedLengthsKeepTheLongestFittingSuffix) {
  std::deque<std::string> kept;  // the newest lines whose entries fit in the ring
  size_t keptBytes = 0;
  uint32_t evicted = 0;
  uint32_t state = 12345;
  for (int i = 0; i < 2000; i++) {
    state = state * 1103515245u + 12345u;
    size_t len = 34 + (state >> 8) % (1151 - 34 + 1);
    std::string message;
    NLogRecord r = RecordOfLine(len, (char)('A' + i % 26), &message, i % 6);
    NLog_Sink_RamRing_Write(&g_NLog_Sink_RamRing, &r);
    char line[1152];
    NLog_FormatLine(&r, line, sizeof line);
    kept.push_back(line);
    keptBytes += len + 3;
    while (keptBytes > NLOG_RAMRING_SIZE) {
      keptBytes -= kept.front().size() + 3;
      kept.pop_front();
      evicted++;
    }
    if (i % 97 == 0 || i == 1999) {
      std::vector<Replayed> seen = Dump(NLOG_TRC);
      ASSERT_EQ(kept.size(), seen.size()) << "after " << i;
      for (size_t k = 0; k < kept.size(); k++) ASSERT_EQ(kept[k], seen[k].text) << "after " << i;
      EXPECT_EQ(evicted, NLog_Sink_RamRing_DroppedCount());
    }
  }
}

TEST_F(RamRingTest, DumpFiltersByLevelAndHandsBareRecords) {
  NLog_SetGlobalLevel(NLOG_TRC);
  NLOG(NLOG_TRC, "T", "trace");
  NLOG(NLOG_DBG, "T", "debug");
  NLOG(NLOG_WRN, "T", "warn");
  NLOG(NLOG_FTL, "T", "fatal");
  EXPECT_EQ(4u, NLog_Sink_RamRing_Count()) << "every level reaches a TRC ring";
  std::vector<Replayed> seen = Dump(NLOG_WRN);
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(NLOG_WRN, seen[0].level);
  EXPECT_EQ(NLOG_FTL, seen[1].level);
  for (const Replayed& r : seen) {
    EXPECT_TRUE(r.bare);
    EXPECT_EQ(r.text.size(), r.length);
  }
  EXPECT_NE(std::string::npos, seen[0].text.find("}{WRN}{T} warn ("));
  EXPECT_EQ(')', seen[0].text.back()) << "the call site ends a WRN line";
  EXPECT_EQ(4u, Dump(-100).size());
  EXPECT_EQ(0u, Dump(NLOG_OFF).size());
  NLog_Sink_RamRing_Dump(NULL, 0);  // nothing to replay into

  // A sink registered with a higher minimum sees only those levels.
  NLog_Sink_RamRing_Initialize(NLOG_WRN);
  NLOG(NLOG_INF, "T", "info");
  NLOG(NLOG_ERR, "T", "error");
  EXPECT_EQ(1u, NLog_Sink_RamRing_Count());
}

TEST_F(RamRingTest, LongLinesAreCutTo1151Characters) {
  std::string path = "src/" + std::string(200, 'p') + ".cpp";
  NLog_Write(NLOG_ERR, "Tag", path.c_str(), 77, "%s", std::string(1500, 'x').c_str());
  std::vector<Replayed> seen = Dump(NLOG_TRC);
  ASSERT_EQ(1u, seen.size());
  ASSERT_EQ(1151u, seen[0].text.size());
  // 36 characters of stamp, level and tag, the message cut to 1023, then as
  // much of the call site as fits.
  EXPECT_EQ(std::string(1023, 'x'), seen[0].text.substr(36, 1023));
  EXPECT_EQ(" (" + path.substr(0, 1151 - 36 - 1023 - 2), seen[0].text.substr(36 + 1023));
}

TEST_F(RamRingTest, RingRefusesWhatCanNeverFit) {
  uint8_t storage[16];
  NLogRing ring;
  NLogRing_Initialize(&ring, storage, sizeof storage);
  NLogRingAppend what;
  EXPECT_EQ(-1, NLogRing_Append(&ring, 2, "0123456789abcd", 14, &what));
  EXPECT_EQ(1u, ring.dropped);
  EXPECT_EQ(0u, ring.count);
  EXPECT_EQ(0, NLogRing_Append(&ring, 2, "0123456789abc", 13, &what));
  EXPECT_EQ(0, NLogRing_Append(&ring, 3, "xy", 2, &what));
  EXPECT_EQ(1u, what.evicted);
  EXPECT_EQ(1u, ring.count);
  int level = 0;
  uint32_t length = 0;
  char out[8];
  EXPECT_EQ(5u, NLogRing_Read(&ring, ring.tail, ring.used, &level, &length, out, sizeof out));
  EXPECT_EQ(3, level);
  EXPECT_STREQ("xy", out);
  // An inconsistent ring (bytes counted, no entry) is emptied, not walked.
  ring.count = 0;
  ring.used = 15;
  EXPECT_EQ(0, NLogRing_Append(&ring, 1, "abc", 3, &what));
  EXPECT_EQ(1, what.reset);
  EXPECT_EQ(1u, ring.count);
  EXPECT_EQ(6u, ring.used);
}

TEST_F(RamRingTest, WritingUsesNoHeap) {
  if (!tuvotest::HeapCounter::Available()) GTEST_SKIP() << "no allocation hooks in this build";
  NLog_SetGlobalLevel(NLOG_TRC);
  tuvotest::HeapCounter::Start();
  for (int i = 0; i < 500; i++) NLOG(i % 6, "Tag", "line %d of %s", i, "the test");
  NLog_Sink_RamRing_Dump(&g_NLog_Sink_RamRing, NLOG_OFF);
  size_t allocations = tuvotest::HeapCounter::Stop();
  EXPECT_EQ(0u, allocations);
  EXPECT_GT(NLog_Sink_RamRing_DroppedCount(), 0u);
}
