#include "NLog/NLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "HeapCounter.h"
#include "TestSupport.h"

namespace {

// A sink that keeps a copy of what it is given.
struct Captured {
  std::string sink;
  int level;
  std::string tag;
  std::string message;
  unsigned length;
  unsigned line;
};
std::vector<Captured> g_Seen;

void captureWrite(NLogSink* sink, const NLogRecord* r) {
  g_Seen.push_back({sink->name, r->level, r->tag ? r->tag : "(null)", r->message ? r->message : "(null)",
                    r->messageLength, r->line});
}

int g_Flushes;
void countFlush(NLogSink*) { g_Flushes++; }

// Fixed-size capture with no heap use, for the allocation test.
char g_LastMessage[2048];
unsigned g_LastLength;
void quietWrite(NLogSink*, const NLogRecord* r) {
  memcpy(g_LastMessage, r->message, (size_t)r->messageLength + 1);
  g_LastLength = r->messageLength;
}

class NLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NLog_Shutdown();
    ASSERT_EQ(0, NLog_Initialize());
    g_Seen.clear();
    g_Flushes = 0;
  }
  void TearDown() override { NLog_Shutdown(); }
};

// The date part of a log line as an independent implementation writes it.
std::vector<std::string> PythonUtcStamps(const std::vector<uint64_t>& ms) {
  std::string cmd =
      "/usr/bin/python3 -c 'import datetime,sys\n"
      "for a in sys.argv[1:]:\n"
      "  m=int(a); d=datetime.datetime.fromtimestamp(m//1000, datetime.timezone.utc)\n"
      "  print(\"{%04d-%02d-%02d %02d:%02d:%02d.%03d}\" % (d.year,d.month,d.day,d.hour,d.minute,d.second,m%1000))'";
  for (uint64_t v : ms) cmd += " " + std::to_string(v);
  std::string out;
  EXPECT_EQ(0, tuvotest::RunCommand(cmd, &out));
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace

TEST_F(NLogTest, FormatLineMatchesUtcStampsAndLayout) {
  // A zone far from UTC shows that the line is not written in local time.
  const char* oldTz = getenv("TZ");
  std::string savedTz = oldTz ? oldTz : "";
  setenv("TZ", "NZST-12NZDT,M9.5.0,M4.1.0/3", 1);
  tzset();

  struct Case {
    uint64_t wall;
    int level;
    const char* tag;
    const char* file;
    unsigned line;
    const char* message;
    const char* rest;  // the line after the date part
  } cases[] = {
      {1714564800123ull, NLOG_WRN, "File", "src/x.cpp", 42, "disk full", "{WRN}{File} disk full (src/x.cpp:42)"},
      {0, NLOG_TRC, "main", "m.cpp", 1, "start", "{TRC}{main} start"},
      {999, NLOG_DBG, "T", "m.cpp", 1, "x", "{DBG}{T} x"},
      {951782400000ull, NLOG_INF, "Scheduler", "s.cpp", 7, "leap day", "{INF}{Scheduler} leap day"},
      {4102444799999ull, NLOG_ERR, "E", "e.cpp", 65535, "late", "{ERR}{E} late (e.cpp:65535)"},
      {253402300799999ull, NLOG_FTL, "F", "f.cpp", 0, "end", "{FTL}{F} end (f.cpp:0)"},
      {1000, NLOG_OFF, "O", "o.cpp", 3, "off", "{OFF}{O} off (o.cpp:3)"},
      {1000, NLOG_ERR, "E", NULL, 3, "no file", "{ERR}{E} no file"},
      {1000, 7, "Q", "q.cpp", 9, "odd", "{???}{Q} odd (q.cpp:9)"},
      {1000, -1, "Q", "q.cpp", 9, "neg", "{???}{Q} neg"},
      {1000, NLOG_INF, NULL, "n.cpp", 2, "no tag", "{INF}{-} no tag"},
      {1000, NLOG_INF, "T", "n.cpp", 2, NULL, "{INF}{T} "},
      {1000, NLOG_WRN, "T", "n.cpp", 2, "", "{WRN}{T}  (n.cpp:2)"},
  };
  std::vector<uint64_t> walls;
  for (const Case& c : cases) walls.push_back(c.wall);
  std::vector<std::string> stamps = PythonUtcStamps(walls);
  ASSERT_EQ(walls.size(), stamps.size());
  EXPECT_EQ("{2024-05-01 12:00:00.123}", stamps[0]);

  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    const Case& c = cases[i];
    NLogRecord r = {};
    r.wallMS = c.wall;
    r.level = c.level;
    r.tag = c.tag;
    r.file = c.file;
    r.line = (uint16_t)c.line;
    r.message = c.message;
    r.messageLength = c.message ? (uint16_t)strlen(c.message) : 0;
    char buf[1152];
    int n = NLog_FormatLine(&r, buf, sizeof buf);
    std::string want = stamps[i] + c.rest;
    EXPECT_EQ(want, buf) << "case " << i;
    EXPECT_EQ((int)want.size(), n) << "case " << i;
  }

  // The date part across the whole range Python can write, leap days and
  // century years included.
  std::vector<uint64_t> many = {68169599999ull,   68256000000ull,    951868799999ull,  4107542399999ull,
                                4107542400000ull, 13574563199999ull, 253402214400000ull};
  uint64_t state = 88172645463325252ull;
  for (int i = 0; i < 400; i++) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    many.push_back(state % 253402300800000ull);
  }
  std::vector<std::string> manyStamps = PythonUtcStamps(many);
  ASSERT_EQ(many.size(), manyStamps.size());
  for (size_t i = 0; i < many.size(); i++) {
    NLogRecord r = {};
    r.wallMS = many[i];
    r.level = NLOG_INF;
    r.tag = "T";
    r.message = "m";
    char buf[128];
    NLog_FormatLine(&r, buf, sizeof buf);
    ASSERT_EQ(manyStamps[i] + "{INF}{T} m", buf) << many[i];
  }

  if (oldTz) setenv("TZ", savedTz.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST_F(NLogTest, FormatLineCutsToEveryBufferSize) {
  NLogRecord r = {};
  r.wallMS = 1714564800123ull;
  r.level = NLOG_ERR;
  r.tag = "File";
  r.file = "src/TuvoCore/Libs/File/File.cpp";
  r.line = 321;
  r.message = "write failed";
  char full[256];
  int fullLen = NLog_FormatLine(&r, full, sizeof full);
  ASSERT_EQ(std::string("{2024-05-01 12:00:00.123}{ERR}{File} write failed (src/TuvoCore/Libs/File/File.cpp:321)"),
            full);
  // Whatever the size, the buffer holds the first size-1 characters (or the
  // whole line) and the result counts exactly those.
  for (size_t size = 1; size <= (size_t)fullLen + 3; size++) {
    std::vector<char> buf(size + 8, '#');
    int n = NLog_FormatLine(&r, buf.data(), size);
    size_t want = std::min((size_t)fullLen, size - 1);
    ASSERT_EQ((int)want, n) << "size " << size;
    ASSERT_EQ(std::string(full, want), std::string(buf.data())) << "size " << size;
    ASSERT_EQ('#', buf[size]) << "wrote past the buffer at size " << size;
  }
  char ten[10];
  EXPECT_EQ(9, NLog_FormatLine(&r, ten, sizeof ten));
  EXPECT_STREQ("{2024-05-", ten);

  char keep[4] = "abc";
  EXPECT_EQ(0, NLog_FormatLine(&r, NULL, 10));
  EXPECT_EQ(0, NLog_FormatLine(&r, keep, 0));
  EXPECT_STREQ("abc", keep);
  EXPECT_EQ(0, NLog_FormatLine(NULL, keep, sizeof keep));
  EXPECT_STREQ("", keep);
}

TEST_F(NLogTest, LifecycleAndSinkList) {
  static NLogSink a = {"a", 0, captureWrite, countFlush, NULL};
  static NLogSink b = {"b", 0, captureWrite, NULL, NULL};
  NLog_Shutdown();
  NLog_AddSink(&a);
  NLog_Write(NLOG_ERR, "T", __FILE__, __LINE__, "before init");
  EXPECT_TRUE(g_Seen.empty()) << "nothing is written before initialisation";

  ASSERT_EQ(0, NLog_Initialize());
  EXPECT_EQ(nullptr, g_NLog_Sinks) << "initialisation empties the sink list";
  NLog_AddSink(&a);
  NLog_AddSink(&b);
  NLog_AddSink(&a);
  NLog_AddSink(NULL);
  NLog_SetGlobalLevel(NLOG_ERR);
  EXPECT_EQ(1, NLog_Initialize()) << "a second initialisation changes nothing";
  EXPECT_EQ(NLOG_ERR, NLog_GetGlobalLevel());

  NLog_Write(NLOG_INF, "T", __FILE__, __LINE__, "n=%d", 5);
  ASSERT_EQ(2u, g_Seen.size()) << "each sink once, the global level does not gate NLog_Write";
  EXPECT_EQ("a", g_Seen[0].sink);
  EXPECT_EQ("b", g_Seen[1].sink);
  EXPECT_EQ("n=5", g_Seen[0].message);

  NLog_FlushAll();
  EXPECT_EQ(1, g_Flushes);
  NLog_Shutdown();
  EXPECT_EQ(2, g_Flushes) << "shutdown flushes first";
  EXPECT_EQ(nullptr, a.next);
  EXPECT_EQ(nullptr, b.next);
  EXPECT_EQ(0, g_NLog_Initialized);
  ASSERT_EQ(0, NLog_Initialize());
  EXPECT_EQ(NLOG_TRC, NLog_GetGlobalLevel());
}

TEST_F(NLogTest, SinkMinimumLevels) {
  static NLogSink ring = {"ring", NLOG_TRC, captureWrite, NULL, NULL};
  static NLogSink file = {"file", NLOG_INF, captureWrite, NULL, NULL};
  static NLogSink mute = {"mute", NLOG_TRC, NULL, NULL, NULL};
  NLog_AddSink(&ring);
  NLog_AddSink(&mute);
  NLog_AddSink(&file);
  struct {
    int level;
    size_t sinks;
  } cases[] = {{NLOG_TRC, 1}, {NLOG_DBG, 1}, {NLOG_INF, 2}, {NLOG_ERR, 2}, {-5, 0}, {100, 2}};
  for (auto c : cases) {
    g_Seen.clear();
    NLog_Write(c.level, "T", "f.cpp", 1, "x");
    EXPECT_EQ(c.sinks, g_Seen.size()) << "level " << c.level;
  }
}

TEST_F(NLogTest, MessageIsCutAt1023Characters) {
  static NLogSink s = {"s", 0, captureWrite, NULL, NULL};
  NLog_AddSink(&s);
  std::string exact(1023, 'a');
  std::string longer = std::string(1023, 'b') + std::string(477, 'c');
  struct {
    std::string text;
    std::string want;
  } cases[] = {{exact, exact}, {longer, std::string(1023, 'b')}, {std::string(1024, 'd'), std::string(1023, 'd')},
               {"", ""},
               // A character the cut would split is left out whole.
               {std::string(1022, 'e') + "\xc3\xa4", std::string(1022, 'e')},
               {std::string(1021, 'e') + "\xe2\x82\xac", std::string(1021, 'e')},
               {std::string(1020, 'e') + "\xf0\x9f\x98\x80!", std::string(1020, 'e')},
               {std::string(1021, 'e') + "\xc3\xa4x", std::string(1021, 'e') + "\xc3\xa4"}};
  for (auto& c : cases) {
    g_Seen.clear();
    NLog_Write(NLOG_INF, "T", "f.cpp", 1, "%s", c.text.c_str());
    ASSERT_EQ(1u, g_Seen.size());
    EXPECT_EQ(c.want, g_Seen[0].message);
    EXPECT_EQ(c.want.size(), g_Seen[0].length);
  }
  // A formatting error (a wide character the C locale cannot encode) gives an
  // empty message.
  g_Seen.clear();
  const wchar_t wide[] = {0x20AC, 0};
  NLog_Write(NLOG_INF, "T", "f.cpp", 1, "%ls", wide);
  ASSERT_EQ(1u, g_Seen.size());
  EXPECT_EQ("", g_Seen[0].message);
  EXPECT_EQ(0u, g_Seen[0].length);
  // The line number is kept in 16 bits.
  g_Seen.clear();
  NLog_Write(NLOG_INF, "T", "f.cpp", 70000, "x");
  EXPECT_EQ(70000u & 0xFFFF, g_Seen[0].line);
}

// A peer's text reaches the log inside messages: its line breaks must not
// start lines of their own in any sink.
TEST_F(NLogTest, ControlCharactersOfAMessageAreShownEscaped) {
  static NLogSink s = {"s", 0, captureWrite, NULL, NULL};
  NLog_AddSink(&s);
  const std::string a1020(1020, 'a'), a1021(1021, 'a'), a1022(1022, 'a');
  struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"url\n{2026-01-01 00:00:00.000}{ERR}{Core} forged line", "url\\n{2026-01-01 00:00:00.000}{ERR}{Core} forged line"},
      {"a\r\nb", "a\\r\\nb"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\x7f"},
      {"tab\tstays, \xc3\xa4 too", "tab\tstays, \xc3\xa4 too"},
      // Cut to the buffer once escaped, never inside an escape or a character.
      {a1021 + "\n", a1021 + "\\n"},
      {a1022 + "\n", a1022},
      {a1020 + "\n\xc3\xa4", a1020 + "\\n"},
      {a1020 + "\x01", a1020},
  };
  for (auto& c : cases) {
    g_Seen.clear();
    NLog_Write(NLOG_WRN, "T", "f.cpp", 1, "%.*s", (int)c.text.size(), c.text.data());
    ASSERT_EQ(1u, g_Seen.size());
    EXPECT_EQ(c.want, g_Seen[0].message) << c.want.size();
    EXPECT_EQ(c.want.size(), g_Seen[0].length);
    char line[1200];
    NLogRecord r = {};
    r.level = NLOG_WRN;
    r.tag = "T";
    r.message = g_Seen[0].message.c_str();
    r.messageLength = (uint16_t)g_Seen[0].message.size();
    int n = NLog_FormatLine(&r, line, sizeof line);
    EXPECT_EQ(nullptr, memchr(line, '\n', (size_t)n));
    EXPECT_EQ(nullptr, memchr(line, '\r', (size_t)n));
  }
  // A NUL formatted into a message (from "%c") is shown too.
  g_Seen.clear();
  NLog_Write(NLOG_WRN, "T", "f.cpp", 1, "nul%cx", 0);
  ASSERT_EQ(1u, g_Seen.size());
  EXPECT_EQ("nul\\x00x", g_Seen[0].message);
}

TEST_F(NLogTest, LevelAndTagGates) {
  static const char kTag[] = "Scheduler";
  char sameText[] = "Scheduler";  // equal text, another object
  struct {
    int global;
    int level;
    int want;
  } cases[] = {{3, 2, 0}, {3, 3, 1}, {3, 5, 1}, {6, 5, 0}, {6, 6, 1}, {0, 0, 1}, {0, -1, 0}, {-3, -2, 1}};
  for (auto c : cases) {
    NLog_SetGlobalLevel(c.global);
    EXPECT_EQ(c.want, NLog_ShouldLog(c.level, kTag)) << c.global << "/" << c.level;
    EXPECT_EQ(c.want, NLog_ShouldLog(c.level, NULL)) << c.global << "/" << c.level;
  }

  NLog_SetGlobalLevel(NLOG_WRN);
  NLog_SetTagLevel(kTag, NLOG_TRC);
  EXPECT_EQ(1, NLog_ShouldLog(NLOG_TRC, kTag)) << "the override of this tag decides";
  EXPECT_EQ(0, NLog_ShouldLog(NLOG_TRC, sameText)) << "overrides match by pointer, not by text";
  NLog_SetTagLevel(sameText, NLOG_ERR);
  EXPECT_EQ(1, g_NLog_TagOverrideCount) << "an equal text updates the override";
  EXPECT_EQ(0, NLog_ShouldLog(NLOG_WRN, sameText));
  EXPECT_EQ(1, NLog_ShouldLog(NLOG_ERR, sameText));
  EXPECT_EQ(1, NLog_ShouldLog(NLOG_WRN, kTag)) << "the override now holds the other text object";
  NLog_SetTagLevel(NULL, NLOG_OFF);
  EXPECT_EQ(1, g_NLog_TagOverrideCount);

  static char tags[40][8];
  for (int i = 0; i < 40; i++) {
    snprintf(tags[i], sizeof tags[i], "t%d", i);
    NLog_SetTagLevel(tags[i], NLOG_OFF);
  }
  EXPECT_EQ(NLOG_MAX_TAG_OVERRIDES, g_NLog_TagOverrideCount);
  EXPECT_EQ(0, NLog_ShouldLog(NLOG_FTL, tags[30]));
  EXPECT_EQ(1, NLog_ShouldLog(NLOG_FTL, tags[31])) << "a 33rd override is ignored";
  EXPECT_EQ(3, NLog_GetCompileLevel());
}

TEST_F(NLogTest, CallSiteFormatsOnlyWhatPasses) {
  static NLogSink s = {"s", 0, captureWrite, NULL, NULL};
  NLog_AddSink(&s);
  int evaluated = 0;
  auto arg = [&]() { return ++evaluated; };
  NLog_SetGlobalLevel(NLOG_WRN);
  NLOG(NLOG_INF, "T", "%d", arg());
  EXPECT_EQ(0, evaluated);
  EXPECT_TRUE(g_Seen.empty());
  NLOG_ERROR("T", "%d", arg());
  EXPECT_EQ(1, evaluated);
  ASSERT_EQ(1u, g_Seen.size());
  EXPECT_EQ(NLOG_ERR, g_Seen[0].level);
  EXPECT_EQ("1", g_Seen[0].message);
}

TEST_F(NLogTest, LevelNames) {
  struct {
    int level;
    const char* name;
  } names[] = {{0, "TRC"}, {1, "DBG"}, {2, "INF"}, {3, "WRN"}, {4, "ERR"},
               {5, "FTL"}, {6, "OFF"}, {7, "???"}, {-1, "???"}, {1 << 30, "???"}};
  for (auto n : names) EXPECT_STREQ(n.name, NLog_LevelString(n.level));
  struct {
    const char* text;
    int result;
    int level;
  } parses[] = {{"TRC", 0, 0}, {"WRN", 0, 3}, {"OFF", 0, 6}, {"wrn", -1, 99}, {"Wrn", -1, 99},
                {"WRN ", -1, 99}, {"", -1, 99}, {"???", -1, 99}, {NULL, -1, 99}};
  for (auto p : parses) {
    int out = 99;
    EXPECT_EQ(p.result, NLog_LevelFromString(p.text, &out)) << (p.text ? p.text : "NULL");
    EXPECT_EQ(p.level, out) << (p.text ? p.text : "NULL");
  }
  EXPECT_EQ(-1, NLog_LevelFromString("ERR", NULL));
}

TEST_F(NLogTest, WritingUsesNoHeap) {
  if (!tuvotest::HeapCounter::Available()) GTEST_SKIP() << "no allocation hooks in this build";
  static NLogSink s = {"s", 0, quietWrite, NULL, NULL};
  NLog_AddSink(&s);
  // The counter sees an allocation when there is one.
  tuvotest::HeapCounter::Start();
  std::string* probe = new std::string(100, 'x');
  delete probe;
  ASSERT_LE(1u, tuvotest::HeapCounter::Stop());

  static const char big[] = "................................................................";
  tuvotest::HeapCounter::Start();
  for (int i = 0; i < 40; i++) {
    NLOG(NLOG_ERR, "T", "%s %d %u %x %llu %c %p %5.3f %e %s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s", "text", -i, 7u,
         0xBEEFu, 123456789012345ull, 'z', (void*)&s, 3.14159, 1e300, big, big, big, big, big, big, big, big, big, big,
         big, big, big, big, big, big, big, big);
  }
  size_t allocations = tuvotest::HeapCounter::Stop();
  EXPECT_EQ(0u, allocations);
  EXPECT_EQ(1023u, g_LastLength);
  EXPECT_EQ(0, strncmp(g_LastMessage, "text -39 7 beef 123456789012345 z ", 34));
}
