// Series files on a temporary storage root: the header and sample bytes, every
// type's slot, the SetValue table, gaps and budgeted walks, clearing, watchers,
// rings, old header versions and unreadable files.
#include "TimeSeries/TimeSeries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Buffer/Buffer.h"
#include "NetTestSupport.h"
#include "TimeSeries/TimeSeriesMeta.h"
#include "TimeSeriesRig.h"
#include "crc16/crc16.h"

using namespace tuvotest;

namespace {

const char* kId = "34d178b3-a6ae-f9d2-0b4a-3873c64ed5f9";
// 2024-03-05 10:07:31.250 UTC and the minute it falls in.
const uint64_t kNow = 1709633251250ull;
const uint64_t kMinute = 1709633220000ull;

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

class TimeSeriesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (TimeSeries& t : open_) TimeSeries_Dispose(&t);
  }
  // A fresh series formatted with start, interval and type.
  TimeSeries* Make(const char* id, uint64_t start, uint64_t interval, uint8_t type) {
    open_.emplace_back();
    TimeSeries* t = &open_.back();
    EXPECT_EQ(1, TimeSeries_Initialize(t, id));
    EXPECT_EQ(0, TimeSeries_Create(t, start, interval, type));
    return t;
  }
  TimeSeries* Open(const char* id, int expect = 0) {
    open_.emplace_back();
    TimeSeries* t = &open_.back();
    EXPECT_EQ(expect, TimeSeries_Initialize(t, id));
    return t;
  }
  void Close(TimeSeries* t) { TimeSeries_Dispose(t); }
  std::string File(const char* id = kId) { return rig_.Bytes(TimeSeriesRig::SeriesPath(id)); }

  TimeSeriesRig rig_;
  std::deque<TimeSeries> open_;
};

// The unit is shown in JSON listings: its 8 bytes end on a whole character,
// also in a file an older writer cut inside one.
TEST_F(TimeSeriesTest, AUnitKeepsWholeCharacters) {
  rig_.SetClock(kNow);
  TimeSeries* ts = Make(kId, 0, 60000, ComValue_Type_FLOAT);
  ASSERT_EQ(0, TimeSeries_SetUnit(ts, "kWh/m\xC2\xB2\xC2\xB7" "a"));  // 8 bytes end inside the middle dot
  EXPECT_STREQ("kWh/m\xC2\xB2", ts->header.unit);
  Close(ts);
  std::string h = File();
  ASSERT_EQ(68u, h.size());
  h[65] = '\xC2';
  uint16_t crc = crc16(0xFFFF, h.data() + 1, 65);
  h[66] = (char)(crc >> 8);
  h[67] = (char)crc;
  ASSERT_TRUE(WriteFile(rig_.Full(TimeSeriesRig::SeriesPath(kId)), h));
  TimeSeries* again = Open(kId);
  ASSERT_NE(nullptr, again);
  EXPECT_STREQ("kWh/m\xC2\xB2", again->header.unit);
}

TEST_F(TimeSeriesTest, FloatSeriesHeaderAndFirstSampleAreTheseBytes) {
  rig_.SetClock(kNow);
  TimeSeries* ts = Make(kId, 0, 60000, ComValue_Type_FLOAT);
  ASSERT_EQ(0, TimeSeries_SetUnit(ts, "kWh"));
  std::string h = File();
  ASSERT_EQ(68u, h.size());
  EXPECT_EQ("0334d178b3a6aef9d20b4a3873c64ed5f9" "0000018e0e14ada0", Hex(h.substr(0, 25)));
  EXPECT_EQ(kMinute, BigEndian(h, 25, 8));  // end = start while empty
  EXPECT_EQ(60000u, BigEndian(h, 33, 8));
  EXPECT_EQ(std::string(16, '\0'), h.substr(41, 16));  // linear, ring base 0
  EXPECT_EQ(0x0A, (uint8_t)h[57]);
  EXPECT_EQ("6b57680000000000", Hex(h.substr(58, 8)));
  EXPECT_EQ("6fff", Hex(h.substr(66, 2)));

  // CRC-16/X-25 computed bit by bit by an independent reader of the file.
  std::string out;
  ASSERT_EQ(0, RunPython("import sys\n"
                         "b=open(sys.argv[1] if len(sys.argv)>1 else '" + rig_.Full(TimeSeriesRig::SeriesPath(kId)) +
                             "','rb').read()\n"
                             "c=0xFFFF\n"
                             "for x in b[1:66]:\n"
                             "  c^=x\n"
                             "  for _ in range(8): c=(c>>1)^0x8408 if c&1 else c>>1\n"
                             "print('%04x'%(c^0xFFFF))\n",
                         &out));
  EXPECT_EQ("6fff\n", out);

  uint64_t t = kMinute + 2 * 60000 + 59000;  // 10:09:59
  ComValue v = FloatValue(21.5f);
  ASSERT_EQ(0, TimeSeries_SetValue(ts, &t, &v, 1));
  EXPECT_EQ(kMinute + 2 * 60000, t);  // 10:09:00.000
  std::string f = File();
  ASSERT_EQ(102u, f.size());
  EXPECT_EQ("41ac0000", Hex(f.substr(76, 4)));
  EXPECT_EQ(0x04, (uint8_t)f[100]);
  EXPECT_EQ(0x00, (uint8_t)f[101]);
  EXPECT_EQ(kMinute, BigEndian(f, 25, 8));  // a linear series' end is not rewritten per sample
  EXPECT_EQ(kMinute + 480000, TimeSeries_GetEndTime(ts));

  // What was written is what a reopened handle reads.
  Close(ts);
  TimeSeries* again = Open(kId);
  EXPECT_EQ(kMinute + 480000, TimeSeries_GetEndTime(again));
  EXPECT_STREQ("kWh", again->header.unit);
  uint64_t at = kMinute + 2 * 60000 + 30000;
  ComValue got{};
  ASSERT_EQ(0, TimeSeries_GetValue(again, &at, &got, 0));
  EXPECT_EQ(kMinute + 2 * 60000, at);
  EXPECT_EQ(ComValue_Type_FLOAT, got.type);
  EXPECT_FLOAT_EQ(21.5f, got.payload.f);
}

TEST_F(TimeSeriesTest, EveryTypeHasItsBlockSizeAndSlotBytes) {
  ComValue buffer20{};
  uint8_t twenty[20];
  for (int i = 0; i < 20; i++) twenty[i] = (uint8_t)(0xA0 + i);
  ComValue_SetBuffer(&buffer20, twenty, 20);
  ComValue uuidValue{};
  const uint8_t raw[16] = {0x34, 0xd1, 0x78, 0xb3, 0xa6, 0xae, 0xf9, 0xd2, 0x0b, 0x4a, 0x38, 0x73, 0xc6, 0x4e, 0xd5, 0xf9};
  ComValue_SetUUID(&uuidValue, raw);
  ComValue e48{}, mac{}, ip{}, u8{}, u16{}, u32{}, u64{}, i8{}, i16{}, i32{}, i64{}, none{};
  const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  ComValue_SetE48ID(&e48, six);
  ComValue_SetMAC(&mac, six);
  ComValue_SetIP(&ip, 192, 0, 2, 7);
  ComValue_SetUInt8(&u8, 0xAB);
  ComValue_SetUInt16(&u16, 0x1234);
  ComValue_SetUInt32(&u32, 0x12345678u);
  ComValue_SetUInt64(&u64, 0x0102030405060708ull);
  ComValue_SetInt8(&i8, -2);
  ComValue_SetInt16(&i16, -2);
  ComValue_SetInt32(&i32, -2);
  ComValue_SetInt64(&i64, -2);
  ComValue_Clear(&none);
  ComValue str{};
  ComValue_SetString(&str, "abc", 0);

  struct Case {
    const char* id;
    uint8_t type;
    uint32_t block;
    ComValue value;
    std::string slotHex;  // the bytes of slot 1
  } cases[] = {
      {"00000000-0000-0000-0000-000000000000", ComValue_Type_NONE, 2, none, ""},
      {"00000000-0000-0000-0000-000000000001", ComValue_Type_UI8, 10, u8, "ab"},
      {"00000000-0000-0000-0000-000000000002", ComValue_Type_UI16, 18, u16, "1234"},
      {"00000000-0000-0000-0000-000000000003", ComValue_Type_UI32, 34, u32, "12345678"},
      {"00000000-0000-0000-0000-000000000004", ComValue_Type_UI64, 66, u64, "0102030405060708"},
      {"00000000-0000-0000-0000-000000000005", ComValue_Type_I8, 10, i8, "fe"},
      {"00000000-0000-0000-0000-000000000006", ComValue_Type_I16, 18, i16, "fffe"},
      {"00000000-0000-0000-0000-000000000007", ComValue_Type_I32, 34, i32, "fffffffe"},
      {"00000000-0000-0000-0000-000000000008", ComValue_Type_I64, 66, i64, "fffffffffffffffe"},
      {"00000000-0000-0000-0000-00000000000a", ComValue_Type_FLOAT, 34, FloatValue(-1.5f), "bfc00000"},
      {"00000000-0000-0000-0000-00000000000b", ComValue_Type_DOUBLE, 66, DoubleValue(1.5), "3ff8000000000000"},
      {"00000000-0000-0000-0000-00000000000c", ComValue_Type_STRING, 1026, str, "616263" + std::string(250, '0')},
      {"00000000-0000-0000-0000-00000000000d", ComValue_Type_BUFFER, 138, buffer20,
       "14a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
      {"00000000-0000-0000-0000-00000000000e", ComValue_Type_UUID, 130, uuidValue, Hex(std::string((const char*)raw, 16))},
      {"00000000-0000-0000-0000-00000000000f", ComValue_Type_E48ID, 50, e48, "010203040506"},
      {"00000000-0000-0000-0000-000000000010", ComValue_Type_MAC, 50, mac, "010203040506"},
      {"00000000-0000-0000-0000-000000000011", ComValue_Type_IP, 34, ip, "c0000207"},
  };
  const uint64_t start = 1000000;
  for (Case& c : cases) {
    SCOPED_TRACE(ComValue_Type_ToString(c.type));
    EXPECT_EQ(c.block, TimeSeries_BlockSize(c.type));
    TimeSeries* ts = Make(c.id, start, 1000, c.type);
    uint64_t t = start + 1000;
    ASSERT_EQ(0, TimeSeries_SetValue(ts, &t, &c.value, 1));
    std::string f = File(c.id);
    ASSERT_EQ(68u + c.block, f.size());
    uint32_t slot = (c.block - 2) / 8;
    EXPECT_EQ(c.slotHex, Hex(f.substr(68 + slot, slot)));
    EXPECT_EQ(std::string(slot, '\0'), f.substr(68, slot));  // slot 0 untouched
    EXPECT_EQ(0x02, (uint8_t)f[68 + c.block - 2]);
    ComValue got{};
    uint64_t at = t;
    ASSERT_EQ(0, TimeSeries_GetValue(ts, &at, &got, 0));
    EXPECT_EQ(c.type, got.type);
    if (c.type == ComValue_Type_BUFFER) {
      // The length stays; bytes beyond the 16th come back as zero.
      EXPECT_EQ(20, got.size);
      EXPECT_EQ(0, memcmp(twenty, got.payload.bytes, 16));
      EXPECT_EQ(std::string(4, '\0'), std::string((const char*)got.payload.bytes + 16, 4));
    } else {
      EXPECT_EQ(0, ComValue_Compare(&c.value, &got)) << ComValue_ToString(&got);
    }
  }
}

TEST_F(TimeSeriesTest, BoolSamplesShareOneByteAndKeepTheirNeighbours) {
  TimeSeries* ts = Make(kId, 8000, 1000, ComValue_Type_BOOL);
  EXPECT_EQ(3u, TimeSeries_BlockSize(ComValue_Type_BOOL));
  const int pattern[8] = {1, 0, 1, 1, 0, 0, 1, 0};
  for (int k = 0; k < 8; k++) {
    ComValue v{};
    ComValue_SetBool(&v, pattern[k]);
    uint64_t t = 8000 + (uint64_t)k * 1000;
    ASSERT_EQ(0, TimeSeries_SetValue(ts, &t, &v, 1)) << k;
  }
  std::string f = File();
  ASSERT_EQ(71u, f.size());
  EXPECT_EQ(0x4D, (uint8_t)f[68]);  // bits 0, 2, 3, 6
  EXPECT_EQ(0xFF, (uint8_t)f[69]);
  ComValue off{};
  ComValue_SetBool(&off, 0);
  uint64_t t = 8000 + 3000;
  ASSERT_EQ(0, TimeSeries_SetValue(ts, &t, &off, 1));
  EXPECT_EQ(0x45, (uint8_t)File()[68]);
  for (int k = 0; k < 8; k++) {
    ComValue got{};
    uint64_t at = 8000 + (uint64_t)k * 1000;
    ASSERT_EQ(0, TimeSeries_GetValue(ts, &at, &got, 0));
    EXPECT_EQ(k == 3 ? 0 : pattern[k], got.payload.b) << k;
  }
}

TEST_F(TimeSeriesTest, LongTextFillsItsSlotAndLeavesTheNextOne) {
  TimeSeries* ts = Make(kId, 0 + 5000, 1000, ComValue_Type_STRING);
  std::string full(128, 'x');
  for (int i = 0; i < 128; i++) full[i] = (char)('a' + i % 26);
  ComValue a{}, b{}, c{};
  ComValue_SetString(&a, "left", 0);
  ComValue_SetString(&b, full.c_str(), 0);
  ComValue_SetString(&c, "right", 0);
  uint64_t t0 = 5000, t1 = 6000, t2 = 7000;
  ASSERT_EQ(0, TimeSeries_SetValue(ts, &t0, &a, 1));
  ASSERT_EQ(0, TimeSeries_SetValue(ts, &t2, &c, 1));
  ASSERT_EQ(0, TimeSeries_SetValue(ts, &t1, &b, 1));
  ComValue got{};
  uint64_t at = 6000;
  ASSERT_EQ(0, TimeSeries_GetValue(ts, &at, &got, 0));
  EXPECT_EQ(full, std::string(got.payload.text));
  at = 7000;
  ASSERT_EQ(0, TimeSeries_GetValue(ts, &at, &got, 0));
  EXPECT_STREQ("right", got.payload.text);
  at = 5000;
  ASSERT_EQ(0, TimeSeries_GetValue(ts, &at, &got, 0));
  EXPECT_STREQ("left", got.payload.text);
}

TEST_F(TimeSeriesTest, SetValueAnswersAsItsTable) {
  const uint64_t start = 600000;
  TimeSeries* ts = Make(kId, start, 60000, ComValue_Type_FLOAT);
  int watcher = TimeSeries_Watch(ts);
  ASSERT_GE(watcher, 0);
  uint64_t ignored = 0;
  TimeSeries_TakeRewrite(ts, watcher, &ignored);  // the creation's notice

  ComValue u8{};
  ComValue_SetUInt8(&u8, 1);
  uint64_t t = start;
  EXPECT_EQ(-1, TimeSeries_SetValue(ts, &t, &u8, 1));
  t = start - 1;
  ComValue v = FloatValue(21.0f);
  EXPECT_EQ(-3, TimeSeries_SetValue(ts, &t, &v, 1));
  EXPECT_EQ(start - 1, t);  // untouched on failure

  t = start + 60000 + 5;
  ASSERT_EQ(0, TimeSeries_SetValue(ts, &t, &v, 1));
  EXPECT_EQ(start + 60000, t);
  EXPECT_EQ(0, TimeSeries_TakeRewrite(ts, watcher, &ignored));  // a first write is no rewrite
  int32_t writes = ts->writeCounter;
  std::string before = File();

  ComValue close = FloatValue(21.004f);
  t = start + 60000;
  EXPECT_EQ(1, TimeSeries_SetValue(ts, &t, &close, 1));
  EXPECT_EQ(before, File());
  EXPECT_EQ(writes, ts->writeCounter);

  ComValue changed = FloatValue(21.02f);
  t = start + 60000 + 30000;
  EXPECT_EQ(0, TimeSeries_SetValue(ts, &t, &changed, 1));
  EXPECT_EQ(start + 60000, t);
  EXPECT_EQ(writes + 1, ts->writeCounter);
  uint64_t rewritten = 0;
  ASSERT_EQ(1, TimeSeries_TakeRewrite(ts, watcher, &rewritten));
  EXPECT_EQ(start + 60000, rewritten);
  EXPECT_EQ(0, TimeSeries_TakeRewrite(ts, watcher, &rewritten));

  // Overwrite 0 keeps a present sample and still aligns the time.
  ComValue other = FloatValue(99.0f);
  t = start + 60000 + 1;
  EXPECT_EQ(2, TimeSeries_SetValue(ts, &t, &other, 0));
  EXPECT_EQ(start + 60000, t);
  ComValue got{};
  uint64_t at = start + 60000;
  ASSERT_EQ(0, TimeSeries_GetValue(ts, &at, &got, 0));
  EXPECT_NEAR(21.02f, got.payload.f, 1e-6);
  // ... and writes into an empty slot.
  t = start + 2 * 60000;
  EXPECT_EQ(0, TimeSeries_SetValue(ts, &t, &other, 0));

  // A DOUBLE is narrowed into a FLOAT series.
  ComValue d = DoubleValue(7.25);
  t = start + 3 * 60000;
  EXPECT_EQ(0, TimeSeries_SetValue(ts, &t, &d, 1));
  at = t;
  ASSERT_EQ(0, TimeSeries_GetValue(ts, &at, &got, 0));
  EXPECT_EQ(ComValue_Type_FLOAT, got.type);
  EXPECT_FLOAT_EQ(7.25f, got.payload.f);
}

// A link in place of "TS", to a folder outside the storage root holding a
// series and its meta: the series does not open, its meta is neither set nor
// removed nor read nor listed, and the folder it leads to stays as it was.
TEST_F(TimeSeriesTest, ALinkInPlaceOfTheFolderIsNeverWrittenThrough) {
  TempDir outside;
  ASSERT_TRUE(WriteFile(outside.file(std::string(kId) + ".ts"), "not a series"));
  ASSERT_TRUE(WriteFile(outside.file(std::string(kId) + ".json"), "{\"name\": \"x\"}"));
  ASSERT_EQ(0, RunCommand("rm -rf '" + rig_.Full("TS") + "'"));
  ASSERT_EQ(0, symlink(outside.path().c_str(), rig_.Full("TS").c_str()));
  const std::string before = TreeOf(outside.path());
  Open(kId, -1);
  EXPECT_GT(0, TimeSeriesMeta_Set(kId, "name", "description"));
  EXPECT_GT(0, TimeSeriesMeta_Delete(kId));
  EXPECT_GT(0, TimeSeriesMeta_ClearInsights(kId)) << "a refusal, not nothing to clear";
  EXPECT_GT(0, TimeSeriesMeta_ClearVisual(kId));
  char* name = nullptr;
  EXPECT_EQ(-2, TimeSeriesMeta_Get(kId, &name, nullptr));
  EXPECT_EQ(nullptr, name);
  int listed = 0;
  EXPECT_EQ(-2, TimeSeriesMeta_EnumerateAll([](const char*, const char*, const char*, void* user) { ++*(int*)user; },
                                            &listed));
  EXPECT_EQ(0, listed);
  EXPECT_EQ(before, TreeOf(outside.path()));
}

TEST_F(TimeSeriesTest, UnknownSeriesTypeIsRefused) {
  TimeSeries* ts = Make(kId, 1000, 1000, 20);
  ComValue v{};
  v.type = 20;
  uint64_t t = 1000;
  EXPECT_EQ(-2, TimeSeries_SetValue(ts, &t, &v, 1));
  EXPECT_EQ(-1, TimeSeries_GetValue(ts, &t, &v, 1));
  LogCapture log;
  TimeSeries_Print(ts);
  EXPECT_TRUE(log.Contains("TimeSeries|type: UNKNOWN!"));
}

TEST_F(TimeSeriesTest, GapPastTheEndIsZeroFilledAndWalkBackCrossesIt) {
  const uint64_t start = 1000000, iv = 1000, block = 8 * iv;
  TimeSeries* ts = Make(kId, start, iv, ComValue_Type_FLOAT);
  ComValue a = FloatValue(1.25f), b = FloatValue(2.5f);
  uint64_t t = start + 3 * iv;
  ASSERT_EQ(0, TimeSeries_SetValue(ts, &t, &a, 1));
  uint64_t end = TimeSeries_GetEndTime(ts);
  ASSERT_EQ(start + block, end);
  t = end + 100 * block;
  ASSERT_EQ(0, TimeSeries_SetValue(ts, &t, &b, 1));
  std::string f = File();
  ASSERT_EQ(68u + 102 * 34, f.size());
  EXPECT_EQ(std::string(100 * 34, '\0'), f.substr(68 + 34, 100 * 34));
  EXPECT_EQ(start + 102 * block, TimeSeries_GetEndTime(ts));

  ComValue got{};
  uint64_t at = start + 50 * block + 3 * iv;
  EXPECT_EQ(-3, TimeSeries_GetValue(ts, &at, &got, 0));
  ASSERT_EQ(0, TimeSeries_GetValue(ts, &at, &got, 1));
  EXPECT_EQ(start + 3 * iv, at);
  EXPECT_FLOAT_EQ(1.25f, got.payload.f);

  // The same walk in budgeted steps resumes from the returned time and finds
  // the same sample after examining the same slots.
  at = start + 101 * block - iv;
  uint32_t total = 0, examined = 0;
  int turns = 0;
  int r;
  while ((r = TimeSeries_GetValueBudgeted(ts, &at, &got, 1, 64, &examined)) == 1) {
    EXPECT_EQ(64u, examined);
    total += examined;
    turns++;
    ASSERT_LT(turns, 100);
  }
  ASSERT_EQ(0, r);
  total += examined;
  EXPECT_EQ(start + 3 * iv, at);
  EXPECT_EQ((101u * 8 - 1) - 3 + 1, total);
  EXPECT_FLOAT_EQ(1.25f, got.payload.f);

  // A walk back from far past the end starts at the last slot of the file.
  at = ~0ull - 5;
  ASSERT_EQ(0, TimeSeries_GetValueBudgeted(ts, &at, &got, 1, 0, &examined));
  EXPECT_EQ(start + 101 * block, at);
  EXPECT_FLOAT_EQ(2.5f, got.payload.f);
  EXPECT_EQ(8u, examined);
  TimeSeries* empty = Make("00000000-0000-0000-0000-0000000000cc", start, iv, ComValue_Type_FLOAT);
  at = ~0ull - 5;
  EXPECT_EQ(-4, TimeSeries_GetValue(empty, &at, &got, 1));

  // A walk that passes the start ends there.
  at = start + 2 * iv;
  EXPECT_EQ(-4, TimeSeries_GetValue(ts, &at, &got, 1));
  at = start - 1;
  EXPECT_EQ(-4, TimeSeries_GetValue(ts, &at, &got, 0));
}

TEST_F(TimeSeriesTest, LinearEndComesFromTheFileNotTheHeader) {
  const uint64_t start = 80000, iv = 10;
  TimeSeries* ts = Make(kId, start, iv, ComValue_Type_UI16);
  ComValue v{};
  ComValue_SetUInt16(&v, 7);
  uint64_t t = start + 23 * iv;  // block 2, slot 7
  ASSERT_EQ(0, TimeSeries_SetValue(ts, &t, &v, 1));
  Close(ts);
  // Half a fourth block does not count; the stored end (still the start) is ignored.
  std::string f = File();
  ASSERT_TRUE(rig_.Put(TimeSeriesRig::SeriesPath(kId), f + std::string(9, '\0')));
  TimeSeries* again = Open(kId);
  EXPECT_EQ(start, BigEndian(File(), 25, 8));
  EXPECT_EQ(start + 24 * iv, TimeSeries_GetEndTime(again));
  EXPECT_EQ(start + 24 * iv, again->header.end);
}

TEST_F(TimeSeriesTest, ClearValueOnlyClearsWhatIsThere) {
  const uint64_t start = 50000;
  TimeSeries* ts = Make(kId, start, 1000, ComValue_Type_FLOAT);
  int w = TimeSeries_Watch(ts);
  uint64_t ignored;
  TimeSeries_TakeRewrite(ts, w, &ignored);
  ComValue v = FloatValue(3.0f);
  uint64_t t = start + 2000;
  ASSERT_EQ(0, TimeSeries_SetValue(ts, &t, &v, 1));
  int32_t writes = ts->writeCounter;
  struct {
    uint64_t time;
    int result;
  } absent[] = {{start - 1, 1}, {start + 1000, 1}, {start + 80000, 1}};
  for (auto& c : absent) EXPECT_EQ(c.result, TimeSeries_ClearValue(ts, c.time)) << c.time;
  EXPECT_EQ(0, TimeSeries_TakeRewrite(ts, w, &ignored));
  EXPECT_EQ(writes, ts->writeCounter);

  std::string before = File();
  EXPECT_EQ(0, TimeSeries_ClearValue(ts, start + 2500));
  std::string after = File();
  EXPECT_EQ(0x00, (uint8_t)after[68 + 32]);
  EXPECT_EQ(before.substr(0, 68 + 32), after.substr(0, 68 + 32));  // the value bytes stay
  uint64_t when = 0;
  ASSERT_EQ(1, TimeSeries_TakeRewrite(ts, w, &when));
  EXPECT_EQ(start + 2000, when);
  EXPECT_EQ(writes + 1, ts->writeCounter);
  ComValue got{};
  uint64_t at = start + 2000;
  EXPECT_EQ(-3, TimeSeries_GetValue(ts, &at, &got, 0));
  EXPECT_EQ(1, TimeSeries_ClearValue(ts, start + 2000));

  // A new file without a format has no interval.
  TimeSeries* fresh = Open("00000000-0000-0000-0000-0000000000aa", 1);
  EXPECT_EQ(-1, TimeSeries_ClearValue(fresh, 1000));
}

TEST_F(TimeSeriesTest, WatchersTakeTheEarliestRewriteAndANinthIsRefused) {
  TimeSeries* ts = Make(kId, 10000, 1000, ComValue_Type_UI8);
  std::vector<int> slots;
  for (int i = 0; i < 8; i++) slots.push_back(TimeSeries_Watch(ts));
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}), slots);
  {
    LogCapture log;
    EXPECT_EQ(-1, TimeSeries_Watch(ts));
    EXPECT_TRUE(log.Contains(std::string("TimeSeries|") + kId +
                             ": no free watcher slot (8 in use); a consumer will not see history changes"));
  }
  EXPECT_EQ(-1, TimeSeries_Watch(NULL));
  TimeSeries_NotifyRewrite(ts, 50000);
  TimeSeries_NotifyRewrite(ts, 20000);
  TimeSeries_NotifyRewrite(ts, 30000);
  uint64_t t = 0;
  ASSERT_EQ(1, TimeSeries_TakeRewrite(ts, 3, &t));
  EXPECT_EQ(20000u, t);
  EXPECT_EQ(0, TimeSeries_TakeRewrite(ts, 3, &t));
  TimeSeries_Unwatch(ts, 3);
  TimeSeries_Unwatch(ts, 8);  // ignored
  EXPECT_EQ(3, TimeSeries_Watch(ts));
  EXPECT_EQ(0, TimeSeries_TakeRewrite(ts, 3, &t));  // a new watcher starts clean
  ASSERT_EQ(1, TimeSeries_TakeRewrite(ts, 4, &t));
  EXPECT_EQ(20000u, t);
  // Formatting again tells every watcher from the new start on.
  ASSERT_EQ(0, TimeSeries_Create(ts, 7777, 1000, ComValue_Type_UI8));
  ASSERT_EQ(1, TimeSeries_TakeRewrite(ts, 3, &t));
  EXPECT_EQ(7000u, t);
}

TEST_F(TimeSeriesTest, RingAdvancesItsWindowAndClearsRecycledBlocks) {
  const uint64_t iv = 900000, d = 8 * iv, n = 2208;
  const uint64_t start = kMinute / iv * iv;
  TimeSeries* ts = Make(kId, start, iv, ComValue_Type_FLOAT);
  ASSERT_EQ(0, TimeSeries_SetCircular(ts, 17664, start));
  ASSERT_EQ(17664u, ts->header.ringLength);
  // One sample at slot 0 of each of the first 16 blocks of the first lap.
  for (uint64_t b = 0; b < 16; b++) {
    ComValue v = FloatValue((float)b);
    uint64_t t = start + b * d;
    ASSERT_EQ(0, TimeSeries_SetValue(ts, &t, &v, 1)) << b;
  }
  EXPECT_EQ(start + 16 * d, TimeSeries_GetEndTime(ts));
  Close(ts);
  // Stand-ins for flag bits an earlier program left in the second flag bytes.
  std::string f = File();
  for (uint64_t b = 0; b < 16; b++) f[68 + b * 34 + 33] = (char)0xF0;
  ASSERT_TRUE(rig_.Put(TimeSeriesRig::SeriesPath(kId), f));
  ts = Open(kId);

  ComValue late = FloatValue(185.0f);
  uint64_t t = start + 185ull * 86400000;
  ASSERT_EQ(0, TimeSeries_SetValue(ts, &t, &late, 1));
  // Block 2220 of the ring's origin is the newest; 13 blocks were recycled.
  EXPECT_EQ(13u, ts->header.ringBase);
  EXPECT_EQ(start + 13 * d, ts->header.start);
  EXPECT_EQ(start + 2221 * d, ts->header.end);
  EXPECT_EQ(n * d, ts->header.end - ts->header.start);
  f = File();
  for (uint64_t b = 0; b < 16; b++) {
    uint64_t flags = 68 + b * 34 + 32;
    if (b == 12) continue;  // holds the new sample now
    if (b < 12) {
      EXPECT_EQ(0, (uint8_t)f[flags]) << b;
      EXPECT_EQ(0, (uint8_t)f[flags + 1]) << b;
    } else {
      EXPECT_EQ(0x01, (uint8_t)f[flags]) << b;
      EXPECT_EQ(0xF0, (uint8_t)f[flags + 1]) << b;
    }
  }
  EXPECT_EQ(0x01, (uint8_t)f[68 + 12 * 34 + 32]);
  EXPECT_EQ(0x00, (uint8_t)f[68 + 12 * 34 + 33]);
  // The stored header says so too.
  EXPECT_EQ(start + 13 * d, BigEndian(f, 17, 8));
  EXPECT_EQ(start + 2221 * d, BigEndian(f, 25, 8));
  EXPECT_EQ(13u, BigEndian(f, 49, 8));

  ComValue got{};
  uint64_t at = start + 12 * d;
  EXPECT_EQ(-4, TimeSeries_GetValue(ts, &at, &got, 0));
  at = start + 13 * d;
  ASSERT_EQ(0, TimeSeries_GetValue(ts, &at, &got, 0));
  EXPECT_FLOAT_EQ(13.0f, got.payload.f);
  // A walk back from after the end starts at end - interval: 8 slots to the newest.
  at = ts->header.end + 5 * d;
  uint32_t examined = 0;
  ASSERT_EQ(0, TimeSeries_GetValueBudgeted(ts, &at, &got, 1, 0, &examined));
  EXPECT_EQ(start + 2220 * d, at);
  EXPECT_FLOAT_EQ(185.0f, got.payload.f);
  EXPECT_EQ(8u, examined);
  at = ts->header.end + 5 * d;
  EXPECT_EQ(-2, TimeSeries_GetValue(ts, &at, &got, 0));
  at = start + 12 * d;
  EXPECT_EQ(-3, TimeSeries_SetValue(ts, &at, &late, 1));
  EXPECT_EQ(1, TimeSeries_ClearValue(ts, start + 12 * d));

  // A sample inside the window moves nothing.
  ComValue mid = FloatValue(100.0f);
  at = start + 1000 * d;
  ASSERT_EQ(0, TimeSeries_SetValue(ts, &at, &mid, 1));
  EXPECT_EQ(13u, ts->header.ringBase);
  Close(ts);
  TimeSeries* again = Open(kId);
  EXPECT_EQ(13u, again->header.ringBase);
  EXPECT_EQ(start + 2221 * d, TimeSeries_GetEndTime(again));
  at = start + 1000 * d;
  ASSERT_EQ(0, TimeSeries_GetValue(again, &at, &got, 0));
  EXPECT_FLOAT_EQ(100.0f, got.payload.f);
}

// Version 1 and 2 headers (and version 0, read the same way) are 52 bytes:
// type at 41, unit at 42, CRC at 50.
std::string OldHeader(uint8_t version, const uuid& id, uint64_t start, uint64_t interval) {
  std::string h(52, '\0');
  h[0] = (char)version;
  memcpy(&h[1], id.data, 16);
  h.replace(17, 8, BigEndianBytes(start, 8));
  h.replace(25, 8, BigEndianBytes(start, 8));
  h.replace(33, 8, BigEndianBytes(interval, 8));
  h[41] = ComValue_Type_UI16;
  h.replace(42, 2, "kW");
  uint16_t crc = crc16(0xFFFF, h.data() + 1, 49);
  h[50] = (char)(crc >> 8);
  h[51] = (char)crc;
  return h;
}

TEST_F(TimeSeriesTest, OldHeadersAreReadAndWrittenBackInTheirOwnVersion) {
  for (uint8_t version : {0, 1, 2}) {
    SCOPED_TRACE(version);
    uuid id;
    ASSERT_EQ(0, uuid_Parse(&id, kId));
    // One block: samples 0 and 2.
    std::string block = BigEndianBytes(0x0101, 2) + std::string(2, '\0') + BigEndianBytes(0x0303, 2) +
                        std::string(10, '\0') + std::string("\x05\x00", 2);
    ASSERT_TRUE(rig_.Put(TimeSeriesRig::SeriesPath(kId), OldHeader(version, id, 4000, 500) + block));
    TimeSeries* ts = Open(kId);
    EXPECT_EQ(52u, ts->dataOffset);
    EXPECT_STREQ("kW", ts->header.unit);
    EXPECT_EQ(4000u + 8 * 500, TimeSeries_GetEndTime(ts));
    ComValue got{};
    uint64_t at = 5000;
    ASSERT_EQ(0, TimeSeries_GetValue(ts, &at, &got, 0));
    EXPECT_EQ(0x0303, got.payload.ui16);
    ASSERT_EQ(0, TimeSeries_SetUnit(ts, "m3"));
    std::string f = File();
    EXPECT_EQ(version, (uint8_t)f[0]);
    EXPECT_EQ(52u + 18, f.size());
    EXPECT_EQ(block, f.substr(52));  // the samples are where they were
    EXPECT_EQ("m3", f.substr(42, 2));
    EXPECT_EQ(4000u + 8 * 500, BigEndian(f, 25, 8));  // the computed end is stored
    Close(ts);
    TimeSeries* again = Open(kId);
    EXPECT_STREQ("m3", again->header.unit);
    at = 4000;
    ASSERT_EQ(0, TimeSeries_GetValue(again, &at, &got, 0));
    EXPECT_EQ(0x0101, got.payload.ui16);
    Close(again);
  }
}

TEST_F(TimeSeriesTest, UnreadableFileIsMovedAsideAndTheSeriesStartsAfresh) {
  TimeSeries* ts = Make(kId, 60000, 1000, ComValue_Type_FLOAT);
  ComValue v = FloatValue(5.0f);
  uint64_t t = 60000;
  ASSERT_EQ(0, TimeSeries_SetValue(ts, &t, &v, 1));
  Close(ts);
  const std::string good = File();
  std::string badCrc = good;
  badCrc[20] ^= 0x01;
  std::string v4 = good;
  v4[0] = 4;
  struct Case {
    const char* what;
    std::string bytes;
    const char* log;
  } cases[] = {
      {"crc", badCrc, "TimeSeries|crc error: "},
      {"version 4", v4, "header version 4 is not supported"},
      {"short", good.substr(0, 60), "header is short (60 of 68 bytes)"},
  };
  const std::string aside = std::string("TS/") + kId + ".ts.damaged";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(rig_.Put(TimeSeriesRig::SeriesPath(kId), c.bytes));
    ASSERT_EQ(0, TimeSeriesMeta_Set(kId, "Power", NULL));
    LogCapture log;
    TimeSeries probe;
    EXPECT_EQ(-4, TimeSeries_Initialize(&probe, kId));
    EXPECT_EQ(nullptr, probe.path);
    EXPECT_TRUE(log.Contains(c.log));
    EXPECT_TRUE(log.Contains(std::string("unreadable series file moved aside to ") + aside));
    EXPECT_FALSE(rig_.Exists(TimeSeriesRig::SeriesPath(kId)));
    EXPECT_EQ(c.bytes, rig_.Bytes(aside));
    // Nothing lists or opens the aside copy: the next open is a new series.
    int listed = 0;
    TimeSeriesMeta_EnumerateAll([](const char*, const char*, const char*, void* n) { ++*(int*)n; }, &listed);
    EXPECT_EQ(0, listed);
    TimeSeries* fresh = Open(kId, 1);
    Close(fresh);
    ASSERT_EQ(0, unlink(rig_.Full(TimeSeriesRig::SeriesPath(kId)).c_str()));
  }
}

TEST_F(TimeSeriesTest, OpenFailuresHoldNothing) {
  TimeSeries ts;
  EXPECT_EQ(-6, TimeSeries_Initialize(&ts, "not-a-uuid"));
  EXPECT_EQ(-6, TimeSeries_Initialize(&ts, "../config/../../aaaaaaaaaaaaaaaaaaaa"));
  EXPECT_EQ(-6, TimeSeries_Initialize(&ts, NULL));
  TimeSeries* p = reinterpret_cast<TimeSeries*>(0x1);
  EXPECT_EQ(-2, TimeSeries_InitializePtr("nope", &p));
  EXPECT_EQ(reinterpret_cast<TimeSeries*>(0x1), p);
  // An upper-case text names the lower-case file.
  ASSERT_EQ(1, TimeSeries_InitializePtr("34D178B3-A6AE-F9D2-0B4A-3873C64ED5F9", &p));
  EXPECT_STREQ((std::string("TS/") + kId + ".ts").c_str(), p->path);
  TimeSeries_DisposePtr(&p);
  EXPECT_EQ(nullptr, p);
  // No folder "TS" can be made where a file of that name stands.
  ASSERT_EQ(0, system(("rm -rf '" + rig_.Full("TS") + "' && touch '" + rig_.Full("TS") + "'").c_str()));
  EXPECT_EQ(-1, TimeSeries_Initialize(&ts, kId));
}

TEST_F(TimeSeriesTest, NextMonotonicDeadlineIsTheNextGridBoundary) {
  TimeSeries* ts = Make(kId, kMinute, 60000, ComValue_Type_FLOAT);
  rig_.SetClock(kMinute + 12345);
  uint64_t next = TimeSeries_GetNextMonTime(ts, 1000000);
  // The real clock moves on a little between the step and the call.
  EXPECT_LE(next, 1000000u + 60000 - 12345);
  EXPECT_GT(next, 1000000u + 60000 - 12345 - 5000);
}

TEST_F(TimeSeriesTest, DeleteRemovesDataThenMeta) {
  TimeSeries* ts = Make(kId, 1000, 1000, ComValue_Type_FLOAT);
  ASSERT_EQ(0, TimeSeriesMeta_Set(kId, "Power", "kW at the meter"));
  ASSERT_EQ(0, TimeSeries_Delete(ts));
  EXPECT_FALSE(rig_.Exists(TimeSeriesRig::SeriesPath(kId)));
  EXPECT_FALSE(rig_.Exists(TimeSeriesRig::MetaPath(kId)));
  // A data file that cannot be removed keeps its meta file.
  ASSERT_EQ(0, TimeSeriesMeta_Set(kId, "Power", NULL));
  LogCapture log;
  EXPECT_EQ(-1, TimeSeries_Delete(ts));
  EXPECT_TRUE(log.Contains(std::string("TimeSeries Failed to remove file TS/") + kId + ".ts"));
  EXPECT_TRUE(rig_.Exists(TimeSeriesRig::MetaPath(kId)));
}

TEST_F(TimeSeriesTest, ExportResamplesOntoACoarserGridAndHeaderExportMatchesTheFile) {
  TimeSeries* src = Make(kId, 10000, 1000, ComValue_Type_FLOAT);
  TimeSeries_SetUnit(src, "degC");
  for (int k : {0, 1, 3, 6, 7, 8}) {
    ComValue v = FloatValue((float)k);
    uint64_t t = 10000 + (uint64_t)k * 1000;
    ASSERT_EQ(0, TimeSeries_SetValue(src, &t, &v, 1));
  }
  TimeSeries* dst = Open("00000000-0000-0000-0000-0000000000bb", 1);
  ASSERT_EQ(0, TimeSeries_Export(src, dst, 0, 100000, 2000));
  EXPECT_STREQ("degC", dst->header.unit);
  EXPECT_EQ(10000u, dst->header.start);
  // Each target time takes the source sample at or before it.
  const float expect[] = {0, 1, 3, 6, 8, 8, 8, 8};
  for (int i = 0; i < 8; i++) {
    ComValue got{};
    uint64_t at = 10000 + (uint64_t)i * 2000;
    ASSERT_EQ(0, TimeSeries_GetValue(dst, &at, &got, 0)) << i;
    EXPECT_FLOAT_EQ(expect[i], got.payload.f) << i;
  }
  EXPECT_EQ(-1, TimeSeries_Export(src, dst, 900000, 1000000, 2000));

  Buffer b{};
  ASSERT_EQ(0, Buffer_Allocate(&b, 128, 0));
  ASSERT_EQ(0, TimeSeries_ExportHeaderToBuffer(src, &b));
  std::string file = File();
  file.replace(25, 8, BigEndianBytes(TimeSeries_GetEndTime(src), 8));  // the export carries the computed end
  EXPECT_EQ(Hex(file.substr(0, 66)), Hex(std::string((const char*)b.data, 66)));
  Buffer_Free(&b);
}

}  // namespace
