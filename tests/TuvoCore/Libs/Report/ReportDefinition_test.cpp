// Report definitions and their outputs: reading and normalising a definition,
// the rows of a generated output (periods, start time, states, values), the
// file's name, key order and indent, null and finite values (checked with
// Python's json module, which refuses NaN and infinity when told to), the
// newest output, and the names of outputs across the autumn change.
#include "Report/ReportDefinition.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "CryptoTestSupport.h"
#include "ReportRig.h"
#include "TestSupport.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "CalendarInterval/CalendarInterval.h"

using namespace tuvotest;

namespace {

const char* kId = "3f2a1b0c-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const char* kSeries = "00000000-0000-4000-8000-00000000a001";
const uint64_t kDay = 86400000;

std::string Def(const std::string& extra, const std::string& columns = "") {
  std::string cols = columns.empty() ? "[{\"id\":\"e\",\"label\":\"Energy\",\"unit\":\"kWh\",\"expression\":\"sum(m)\"}]"
                                     : columns;
  return std::string("{\"id\":\"") + kId + "\",\"name\":\"Energy\",\"sources\":[{\"id\":\"m\",\"ts\":\"" + kSeries +
         "\"}],\"columns\":" + cols + (extra.empty() ? "" : ",") + extra + "}";
}

// 0 and the definition, else the read result.
int Read(const std::string& text, ReportDefinition** out) {
  json_t* json = json_loads(text.c_str(), 0, nullptr);
  int r = ReportDefinition_InitializePtr(json, out);
  if (r != 0) json_decref(json);
  return r;
}

class ReportDefinitionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(world.ok()); }
  void TearDown() override { ReportDefinition_DisposePtr(&d); }
  // Takes the series handles the engine would take.
  void Acquire() {
    for (int i = 0; i < d->sourceCount; i++)
      ASSERT_GE(TimeSeriesRegistry_Acquire(d->sources[i].seriesId, TIMESERIESREGISTRY_READER, &d->sources[i].series), 0);
  }
  ReportWorld world;
  ReportDefinition* d = nullptr;
};

TEST_F(ReportDefinitionTest, ReadsClampsAndNormalises) {
  struct Case {
    std::string extra;
    int result;
    int periods;
    int kind;
  } cases[] = {
      {"\"periods\":0", 0, 1, CALENDAR_INTERVAL_MONTHLY},
      {"\"periods\":5000", 0, 1000, CALENDAR_INTERVAL_MONTHLY},
      {"", 0, 12, CALENDAR_INTERVAL_MONTHLY},
      {"\"interval\":\"daily\",\"periods\":7", 0, 7, CALENDAR_INTERVAL_DAILY},
      {"\"interval\":0", -5, 0, 0},
      {"\"interval\":\"hourly\"", -4, 0, 0},
  };
  for (const Case& c : cases) {
    ReportDefinition* r = nullptr;
    EXPECT_EQ(c.result, Read(Def(c.extra), &r)) << c.extra;
    if (r == nullptr) continue;
    EXPECT_EQ(c.periods, r->periods) << c.extra;
    EXPECT_EQ(c.kind, r->intervalKind) << c.extra;
    ReportDefinition_DisposePtr(&r);
  }
  struct Broken {
    std::string text;
    int result;
  } broken[] = {
      {"{\"name\":\"x\"}", -2},
      {"{\"id\":\"nope\"}", -3},
      {std::string("{\"id\":\"") + kId + "\",\"columns\":[]}", -6},
      {std::string("{\"id\":\"") + kId + "\",\"sources\":[],\"columns\":[]}", -7},
      {std::string("{\"id\":\"") + kId + "\",\"sources\":[{\"id\":\"m\",\"ts\":\"x\"}]}", -9},
      {Def("", "[]"), -10},
      {Def("", "[{\"id\":\"c\"}]"), -12},
      {Def("", "[{\"id\":\"c\",\"expression\":\"sum(q)\"}]"), -12},
  };
  for (const Broken& b : broken) {
    ReportDefinition* r = nullptr;
    EXPECT_EQ(b.result, Read(b.text, &r)) << b.text;
    EXPECT_EQ(nullptr, r);
  }
  ASSERT_EQ(0, Read(Def("\"startTime\":\"2024-03-15\""), &d));
  EXPECT_EQ(Local(2024, 3, 1), d->startTime);
  EXPECT_STREQ("2024-03-01", json_string_value(json_object_get(d->json, "startTime")));
  char name[64];
  EXPECT_STREQ("reports/Energy/trigger", ReportDefinition_TriggerPointName(d, name, sizeof name));
}

class ReportOutputTest : public ReportDefinitionTest {
 protected:
  // A source every 10 days through the year before May 2024, without
  // samples in August, and a wall clock in mid-May.
  void SetUp() override {
    ReportDefinitionTest::SetUp();
    start = Local(2023, 5, 1);
    TimeSeries* ts = world.Source(kSeries, start, 10 * kDay);
    ASSERT_NE(nullptr, ts);
    world.Fill(ts, start, Local(2024, 5, 15), 2.0f);
    for (uint64_t t = AugustSample(); t < Local(2023, 9, 1); t += 10 * kDay) ASSERT_EQ(0, TimeSeries_ClearValue(ts, t));
    world.SetWall(Local(2024, 5, 15, 12));
  }
  uint64_t AugustSample() const {
    uint64_t t = start;
    while (t < Local(2023, 8, 1)) t += 10 * kDay;
    return t;
  }
  std::vector<std::string> Starts(json_t* out) {
    std::vector<std::string> v;
    size_t i;
    json_t* row;
    json_array_foreach(json_object_get(out, "rows"), i, row)
        v.push_back(json_string_value(json_object_get(json_object_get(row, "period"), "start")));
    return v;
  }
  uint64_t start = 0;
  const std::string file = std::string("reports/output/") + kId + "/2024-05-01_00-00-00.json";
};

TEST_F(ReportOutputTest, MonthlyRowsOldestFirstWithTheirStatesInTheNamedFile) {
  ASSERT_EQ(0, Read(Def("\"interval\":\"monthly\",\"periods\":12",
                        "[{\"id\":\"e\",\"label\":\"Energy\",\"unit\":\"kWh\",\"expression\":\"sum(m)\"},"
                        "{\"id\":\"l\",\"label\":\"Last\",\"expression\":\"last(m)\"},"
                        "{\"id\":\"q\",\"label\":\"Quotient\",\"expression\":\"sum(m) / (count(m) - count(m))\"}]"),
                    &d));
  Acquire();
  ASSERT_EQ(0, ReportDefinition_GenBegin(d, Local(2024, 5, 1)));
  ASSERT_EQ(0, ReportDefinition_GenStep(d, nullptr));
  EXPECT_EQ(d->generationTime, d->lastGenerated);
  std::string text = world.Text(file);
  ASSERT_FALSE(text.empty());
  // Key order and the two-space indent.
  EXPECT_EQ(0u, text.find("{\n  \"id\": \"" + std::string(kId) + "\",\n  \"name\": \"Energy\",\n  \"generated\": \"2024-05-15 12:00:00\",\n  \"interval\": \"monthly\",\n  \"periods\": 12,\n  \"columns\": ["))
      << text;
  EXPECT_LT(text.find("\"rows\""), text.find("\"state\": \"incomplete\"\n}"));
  json_t* out = world.Load(file);
  ASSERT_NE(nullptr, out);
  std::vector<std::string> starts = Starts(out);
  ASSERT_EQ(12u, starts.size());
  EXPECT_EQ("2023-06-01 00:00:00", starts.front());
  EXPECT_EQ("2024-05-01 00:00:00", starts.back());
  json_t* rows = json_object_get(out, "rows");
  auto state = [&](size_t i) { return std::string(json_string_value(json_object_get(json_array_get(rows, i), "state"))); };
  EXPECT_EQ("closed", state(0));
  EXPECT_EQ("incomplete", state(2));  // August lacks its samples
  EXPECT_EQ("open", state(11));
  EXPECT_STREQ("2024-06-01 00:00:00",
               json_string_value(json_object_get(json_object_get(json_array_get(rows, 11), "period"), "end")));
  json_t* values = json_object_get(json_array_get(rows, 0), "values");
  EXPECT_TRUE(json_is_real(json_array_get(values, 0)));
  EXPECT_GT(json_real_value(json_array_get(values, 0)), 0.0);
  EXPECT_TRUE(json_is_real(json_array_get(values, 2)));  // x / 0 is 0, not infinity
  EXPECT_EQ(0.0, json_real_value(json_array_get(values, 2)));
  json_decref(out);
  // Python refuses NaN and infinity here and checks the key order.
  std::string check = "/usr/bin/python3 -c 'import json,sys\n"
                      "def bad(x): raise ValueError(x)\n"
                      "d=json.load(open(sys.argv[1]),parse_constant=bad)\n"
                      "assert list(d)==[\"id\",\"name\",\"generated\",\"interval\",\"periods\",\"columns\",\"rows\",\"state\"]\n"
                      "assert all(list(r)==[\"period\",\"state\",\"values\"] for r in d[\"rows\"])' " +
                      world.rig.Path(file);
  EXPECT_EQ(0, system(check.c_str()));
}

TEST_F(ReportOutputTest, AStartTimeDropsEarlierRowsAndAnUnevaluableColumnIsNull) {
  ASSERT_EQ(0, Read(Def("\"startTime\":\"2024-01-01\"",
                        "[{\"id\":\"l\",\"label\":\"Last\",\"expression\":\"last(m)\"}]"),
                    &d));
  Acquire();
  ASSERT_EQ(0, ReportDefinition_GenBegin(d, Local(2024, 5, 1)));
  ASSERT_EQ(0, ReportDefinition_GenStep(d, nullptr));
  json_t* out = world.Load(file);
  ASSERT_NE(nullptr, out);
  EXPECT_EQ((std::vector<std::string>{"2024-01-01 00:00:00", "2024-02-01 00:00:00", "2024-03-01 00:00:00",
                                      "2024-04-01 00:00:00", "2024-05-01 00:00:00"}),
            Starts(out));
  EXPECT_STREQ("2024-01-01", json_string_value(json_object_get(out, "startTime")));
  EXPECT_STREQ("open", json_string_value(json_object_get(out, "state")));
  json_decref(out);

  // The newest output is the greatest name.
  ASSERT_TRUE(WriteFile(world.rig.Path(std::string("reports/output/") + kId + "/2024-04-01_00-00-00.json"), "{}"));
  char path[256];
  ASSERT_EQ(0, ReportDefinition_LatestOutputPathForId(kId, path, sizeof path));
  EXPECT_EQ(file, path);
  // A pipe or a link under a newer name is not an output: a notification
  // would wait on the one and send what the other points at.
  const std::string outputs = world.rig.Path(std::string("reports/output/") + kId);
  ASSERT_EQ(0, mkfifo((outputs + "/2099-01-01_00-00-00.json").c_str(), 0644));
  ASSERT_EQ(0, symlink(file.c_str(), (outputs + "/2099-02-01_00-00-00.json").c_str()));
  ASSERT_EQ(0, ReportDefinition_LatestOutputPathForId(kId, path, sizeof path));
  EXPECT_EQ(file, path);
  EXPECT_EQ(-1, ReportDefinition_LatestOutputPathForId("../../x", path, sizeof path));
  EXPECT_EQ(-3, ReportDefinition_LatestOutputPathForId("00000000-0000-4000-8000-000000000000", path, sizeof path));

  // Without samples in a period, last() cannot be evaluated.
  ReportDefinition_DisposePtr(&d);
  ASSERT_EQ(0, Read(Def("\"interval\":\"daily\",\"periods\":2",
                        "[{\"id\":\"l\",\"label\":\"Last\",\"expression\":\"last(m)\"}]"),
                    &d));
  Acquire();
  ASSERT_EQ(0, ReportDefinition_GenBegin(d, Local(2024, 5, 13)));
  ASSERT_EQ(0, ReportDefinition_GenStep(d, nullptr));
  out = world.Load(std::string("reports/output/") + kId + "/2024-05-13_00-00-00.json");
  ASSERT_NE(nullptr, out);
  json_t* rows = json_object_get(out, "rows");
  EXPECT_TRUE(json_is_null(json_array_get(json_object_get(json_array_get(rows, 0), "values"), 0)));
  json_decref(out);

}

TEST_F(ReportDefinitionTest, TheRepeatedAutumnHourGetsNamesOfItsOwnThatSortByTime) {
  // Under CET, 01:00 and 02:00 UTC on 27 October 2024 are both 02:00 local.
  const uint64_t hours[] = {1729983600000ull, 1729987200000ull, 1729989000000ull, 1729990800000ull,
                            1729992600000ull, 1729994400000ull, 1729998000000ull};
  std::vector<std::string> names;
  for (uint64_t t : hours) {
    char path[256];
    ASSERT_EQ(0, ReportDefinition_OutputPath(kId, t, path, sizeof path));
    names.push_back(std::string(path).substr(std::string(path).rfind('/') + 1));
  }
  EXPECT_EQ((std::vector<std::string>{"2024-10-27_01-00-00.json", "2024-10-27_02-00-00.json",
                                      "2024-10-27_02-30-00.json", "2024-10-27_02b-00-00.json",
                                      "2024-10-27_02b-30-00.json", "2024-10-27_03-00-00.json",
                                      "2024-10-27_04-00-00.json"}),
            names);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names, sorted);
}

// A start its local text would move (the repeated autumn hour, milliseconds) is
// written back as ms and reads again as the same instant; a text one stays text.
TEST_F(ReportDefinitionTest, AStartKeepsItsInstantWhenWrittenBack) {
  struct {
    std::string start;
    const char* interval;
    uint64_t instant;
    const char* text;  // NULL: written back as integer ms
  } cases[] = {
      {"1729987200000", "900000", 1729987200000ull, nullptr},  // 02:00 CEST, the first 02:00 of 27 October 2024
      {"1729990800000", "900000", 1729990800000ull, nullptr},  // 02:00 CET, the second
      {"1729994400500", "500", 1729994400500ull, nullptr},
      {"\"2024-10-27 03:15\"", "900000", 1729995300000ull, "2024-10-27 03:15:00"},
  };
  for (const auto& c : cases) {
    ReportDefinition* r = nullptr;
    ASSERT_EQ(0, Read(Def("\"interval\":" + std::string(c.interval) + ",\"startTime\":" + c.start), &r)) << c.start;
    EXPECT_EQ(c.instant, r->startTime) << c.start;
    json_t* back = json_object_get(r->json, "startTime");
    if (c.text != nullptr)
      EXPECT_STREQ(c.text, json_string_value(back)) << c.start;
    else
      EXPECT_EQ((json_int_t)c.instant, json_integer_value(back)) << c.start;
    // Saved and read again: the same instant.
    char* saved = json_dumps(r->json, 0);
    ReportDefinition_DisposePtr(&r);
    ASSERT_EQ(0, Read(saved, &r));
    free(saved);
    EXPECT_EQ(c.instant, r->startTime) << c.start;
    ReportDefinition_DisposePtr(&r);
  }
}

// Every source of a list longer than 64 counts: a column over the last one
// reads its series.
TEST_F(ReportDefinitionTest, AColumnOverTheLastOfManySourcesIsEvaluated) {
  uint64_t start = Local(2024, 5, 1);
  TimeSeries* ts = world.Source(kSeries, start, kDay);
  ASSERT_NE(nullptr, ts);
  world.Fill(ts, start, Local(2024, 5, 4), 2.0f);
  world.SetWall(Local(2024, 5, 3, 12));
  for (int n : {65, 200}) {
    std::string sources;
    for (int i = 0; i < n; i++)
      sources += std::string(i ? "," : "") + "{\"id\":\"s" + std::to_string(i) + "\",\"ts\":\"" +
                 (i == n - 1 ? kSeries : "00000000-0000-4000-8000-00000000b001") + "\"}";
    std::string text = std::string("{\"id\":\"") + kId + "\",\"interval\":\"daily\",\"periods\":1,\"sources\":[" +
                       sources + "],\"columns\":[{\"id\":\"c\",\"expression\":\"sum(s" + std::to_string(n - 1) +
                       ")\"}]}";
    ASSERT_EQ(0, Read(text, &d)) << n;
    EXPECT_EQ(n, d->sourceCount);
    ASSERT_GE(TimeSeriesRegistry_Acquire(kSeries, TIMESERIESREGISTRY_READER, &d->sources[n - 1].series), 0);
    ASSERT_EQ(0, ReportDefinition_GenBegin(d, Local(2024, 5, 2)));
    ASSERT_EQ(0, ReportDefinition_GenStep(d, nullptr));
    json_t* out = world.Load(std::string("reports/output/") + kId + "/2024-05-02_00-00-00.json");
    ASSERT_NE(nullptr, out);
    json_t* row = json_array_get(json_object_get(out, "rows"), 0);
    EXPECT_EQ(2.0, json_real_value(json_array_get(json_object_get(row, "values"), 0))) << n;
    json_decref(out);
    ReportDefinition_DisposePtr(&d);
  }
}

// What the notifications mail and the details show is never read through a
// link, as the writes and removals of the outputs refuse one: not at an
// output's name, nor in place of the report's folder, "reports/output" or
// "reports".
TEST_F(ReportDefinitionTest, AnOutputIsNeverReadThroughALink) {
  const std::string own = std::string("reports/output/") + kId + "/2024-04-01_00-00-00.json";
  const std::string far = "2099-01-01_00-00-00.json";
  struct Case {
    const char* link;  // below the root, replaced by a link to the same level of the tree outside
    int latest;
  } cases[] = {{"", 0}, {"far", 0}, {"reports/output/ID", -3}, {"reports/output", -3}, {"reports", -3}};
  ASSERT_EQ(0, Read(Def(""), &d));
  for (const Case& k : cases) {
    std::string link = k.link;
    if (link.size() >= 2 && link.substr(link.size() - 2) == "ID") link = link.substr(0, link.size() - 2) + kId;
    SCOPED_TRACE(link);
    TempDir outside;
    ASSERT_EQ(0, RunCommand("rm -rf '" + world.rig.Path("reports") + "' && mkdir -p '" +
                            world.rig.Path(std::string("reports/output/") + kId) + "' '" +
                            outside.file(std::string("reports/output/") + kId) + "'"));
    ASSERT_TRUE(WriteFile(world.rig.Path(own), "{\"name\":\"own\"}"));
    ASSERT_TRUE(WriteFile(outside.file(std::string("reports/output/") + kId + "/" + far), "{\"name\":\"outside\"}"));
    if (link == "far") {
      ASSERT_EQ(0, symlink(outside.file(std::string("reports/output/") + kId + "/" + far).c_str(),
                           world.rig.Path(std::string("reports/output/") + kId + "/" + far).c_str()));
    } else if (!link.empty()) {
      ASSERT_EQ(0, RunCommand("rm -rf '" + world.rig.Path(link) + "' && ln -s '" + outside.file(link) + "' '" +
                              world.rig.Path(link) + "'"));
    }
    const std::string before = TreeOf(outside.path());
    char path[256] = "";
    EXPECT_EQ(k.latest, ReportDefinition_LatestOutputPathForId(kId, path, sizeof path));
    if (k.latest == 0) {
      EXPECT_EQ(own, path) << "the link at a newer name is passed over";
    }
    json_t* far_ = ReportDefinition_LoadOutput(kId, (std::string("reports/output/") + kId + "/" + far).c_str());
    EXPECT_EQ(nullptr, far_);
    json_decref(far_);
    json_t* details = ReportDefinition_ToDetailsJSON(d);
    const char* shown = json_string_value(json_object_get(json_object_get(details, "output"), "name"));
    EXPECT_STREQ(k.latest == 0 ? "own" : nullptr, shown);
    json_decref(details);
    EXPECT_EQ(before, TreeOf(outside.path()));
    ASSERT_EQ(0, RunCommand("rm -rf '" + world.rig.Path("reports") + "'"));
  }
}

}  // namespace
