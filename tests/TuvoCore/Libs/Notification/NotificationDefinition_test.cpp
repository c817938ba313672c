// Notification definitions: the schedule (boundary plus offset, nothing at
// start-up, missed periods one per step), the subject's tokens, the HTML body
// (escaped paragraph, the report table with its scales and bars), the send
// statuses with their warnings, and a "report" that is not a uuid.
#include "Notification/NotificationDefinition.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>

#include "Auth/Auth_Client.h"
#include "CalendarInterval/CalendarInterval.h"
#include "Folder/Folder.h"
#include "Platform/Platform.h"
#include "NetTestSupport.h"
#include "ReportRig.h"
#include "TestSupport.h"

using namespace tuvotest;

// Series reads and period computations, counted at the link.
#define TUVO_COUNT_PERIODS
#include "CallCounters.h"

namespace {

const char* kId = "5d6e7f80-9a1b-4c2d-8e3f-405162738495";
const char* kReport = "3f2a1b0c-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const char* kRecipient = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

std::string Def(const std::string& extra) {
  return std::string("{\"id\":\"") + kId + "\",\"name\":\"Monthly\",\"recipients\":[\"" + kRecipient + "\"]" +
         (extra.empty() ? "" : ",") + extra + "}";
}

const char* kOutput =
    "{\"id\":\"3f2a1b0c-4d5e-4f60-8a7b-9c0d1e2f3a4b\",\"name\":\"Energy\",\"generated\":\"2024-06-01 00:05:12\","
    "\"columns\":[{\"id\":\"a\",\"label\":\"A<B\",\"unit\":\"kWh\"},{\"id\":\"b\",\"label\":\"Temp\",\"unit\":\"\"}],"
    "\"rows\":[{\"period\":{\"start\":\"2024-04-01 00:00:00\"},\"state\":\"closed\",\"values\":[10,null]},"
    "{\"period\":{\"start\":\"2024-05-01 00:00:00\"},\"state\":\"closed\",\"values\":[-5,0]},"
    "{\"period\":{\"start\":\"2024-06-01 00:00:00\"},\"state\":\"open\",\"values\":[100,3]}],\"state\":\"open\"}";

class NotificationDefinitionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(world.ok()); }
  void TearDown() override {
    NotificationDefinition_DisposePtr(&d);
    g_AuthClient = nullptr;
  }
  int Read(const std::string& text) {
    json_t* json = json_loads(text.c_str(), 0, nullptr);
    int r = NotificationDefinition_InitializePtr(json, &d);
    if (r != 0) json_decref(json);
    return r;
  }
  void WriteOutput() {
    ASSERT_EQ(0, Folder_CreateRecursive((std::string("reports/output/") + kReport).c_str()));
    ASSERT_TRUE(WriteFile(world.rig.Path(std::string("reports/output/") + kReport + "/2024-06-01_00-00-00.json"), kOutput));
  }
  ReportWorld world;
  LogCapture log;
  NotificationDefinition* d = nullptr;
  Auth_Client offline{};  // a client without network: every hand-over fails
};

TEST_F(NotificationDefinitionTest, SendsAtTheBoundaryPlusOffsetNeverAtStartUpAndCatchesUpOnePeriodPerStep) {
  ASSERT_EQ(0, Read(Def("\"scheduleOffsetMs\":3600000")));
  world.SetWall(Local(2024, 5, 15, 12));
  NotificationDefinition_Work(d);
  EXPECT_EQ(1, d->scheduled);
  EXPECT_EQ(0u, d->lastSent);
  EXPECT_EQ(Local(2024, 6, 1, 1), d->nextSend);
  world.SetWall(Local(2024, 6, 1, 0, 59, 58));
  NotificationDefinition_Work(d);
  EXPECT_EQ(0u, d->lastSent);
  world.SetWall(Local(2024, 6, 1, 1));
  NotificationDefinition_Work(d);
  EXPECT_NEAR((double)Local(2024, 6, 1, 1), (double)d->lastSent, 1000.0);
  EXPECT_EQ(-1, d->lastStatus);  // no auth client here
  EXPECT_EQ(Local(2024, 7, 1, 1), d->nextSend);
  // A jump of the clock: the missed periods go one per step.
  world.SetWall(Local(2024, 9, 15, 8));
  uint64_t expected[] = {Local(2024, 8, 1, 1), Local(2024, 9, 1, 1), Local(2024, 10, 1, 1), Local(2024, 10, 1, 1)};
  for (uint64_t next : expected) {
    NotificationDefinition_Work(d);
    EXPECT_EQ(next, d->nextSend);
  }
  // Nothing at start-up, even when the period's send time lies just behind.
  NotificationDefinition_DisposePtr(&d);
  ASSERT_EQ(0, Read(Def("\"interval\":\"daily\"")));
  NotificationDefinition_Work(d);
  NotificationDefinition_Work(d);
  EXPECT_EQ(0u, d->lastSent);
}

TEST_F(NotificationDefinitionTest, TokensEscapingAndTheReportTable) {
  WriteOutput();
  ASSERT_EQ(0, Read(Def(std::string("\"report\":\"") + kReport +
                        "\",\"title\":\"Report {report} ({generated}) {report}\",\"message\":\"See <b>{report}</b> & more\"")));
  wString subject, body;
  ASSERT_EQ(0, NotificationDefinition_Build(d, &subject, &body));
  EXPECT_STREQ("Report Energy (2024-06-01 00:05:12) Energy", subject.text);
  const std::string td = "<td style=\"border:1px solid #eeeeee;white-space:nowrap\">";
  const std::string th = "<th style=\"border:1px solid #dddddd;text-align:left;width:";
  auto bar = [](const char* colour, int width) {
    return std::string("<span style=\"display:block;background:") + colour + ";height:9px;width:" +
           std::to_string(width) + "px;border-radius:2px\"></span>";
  };
  auto number = [](const char* v) { return std::string("<span style=\"display:block;margin-bottom:3px\">") + v + "</span>"; };
  std::string expected =
      "<p style=\"font-family:Arial,Helvetica,sans-serif\">See &lt;b&gt;Energy&lt;/b&gt; &amp; more</p>"
      "<div style=\"font-family:Arial,Helvetica,sans-serif;color:#222222\">"
      "<h2 style=\"margin:0 0 4px 0;font-size:18px\">Energy</h2>"
      "<div style=\"font-size:12px;color:#666666;margin-bottom:10px\">Genererad: 2024-06-01 00:05:12</div>"
      "<table cellspacing=\"0\" cellpadding=\"6\" style=\"border-collapse:collapse;font-size:13px;table-layout:fixed;"
      "width:530px\"><thead><tr style=\"background:#f0f0f0\">" +
      th + "170px\">Period</th>" + th + "180px\">A&lt;B (kWh)</th>" + th + "180px\">Temp</th>" +
      "</tr></thead><tbody>"
      // The open June row is left out, and its 100 does not scale the bars.
      "<tr style=\"background:#ffffff\">" + td + "2024-04-01 00:00:00</td>" + td + number("10") +
      bar("#2563eb", 160) + "</td>" + td + "&mdash;</td></tr>" +
      "<tr style=\"background:#fafafa\">" + td + "2024-05-01 00:00:00</td>" + td + number("-5") +
      bar("#dc2626", 80) + "</td>" + td + number("0") + bar("#0891b2", 0) + "</td></tr>" +
      "</tbody></table></div>";
  EXPECT_EQ(expected, std::string(body.text));
  wString_Dispose(&subject);
  wString_Dispose(&body);
}

TEST_F(NotificationDefinitionTest, StatusesAndTheirWarnings) {
  ASSERT_EQ(0, Read(Def("")));
  EXPECT_EQ(-1, NotificationDefinition_Send(d));
  EXPECT_TRUE(log.Contains("NotificationDefinition|NotificationDefinition 'Monthly': no Auth client — cannot send"));
  g_AuthClient = &offline;
  EXPECT_EQ(-3, NotificationDefinition_Send(d));
  EXPECT_TRUE(log.Contains(std::string("NotificationDefinition 'Monthly': send to '") + kRecipient + "' failed (-1)"));
  EXPECT_EQ(-3, d->lastStatus);
  EXPECT_NE(0u, d->lastSent);
  NotificationDefinition_DisposePtr(&d);

  ASSERT_EQ(0, Read(std::string("{\"id\":\"") + kId + "\",\"name\":\"Empty\",\"recipients\":[\"nope\",\"\"]}"));
  EXPECT_EQ(0, d->recipientCount);
  EXPECT_EQ(-2, NotificationDefinition_Send(d));
  int skipped = 0;
  for (const auto& l : log.lines())
    if (l.find("skipping invalid recipient") != std::string::npos) skipped++;
  EXPECT_EQ(1, skipped);
  EXPECT_TRUE(log.Contains("NotificationDefinition 'Empty': skipping invalid recipient 'nope'"));
  EXPECT_TRUE(log.Contains("NotificationDefinition 'Empty': no valid recipients"));
  EXPECT_TRUE(log.Contains("NotificationDefinition 'Empty': no recipients — nothing to send"));
  NotificationDefinition_DisposePtr(&d);

  struct Broken {
    std::string text;
    int result;
  } broken[] = {{"{}", -2}, {"{\"id\":\"x\"}", -3}, {Def("\"interval\":\"hourly\""), -4}, {Def("\"interval\":0"), -5}};
  for (const Broken& b : broken) EXPECT_EQ(b.result, Read(b.text)) << b.text;
}

// Texts cut to their limits end on a whole character, wherever the cut falls
// in a two-, three- or four-byte one, with the tokens replaced before the cut.
TEST_F(NotificationDefinitionTest, LongTextsAreCutOnWholeCharacters) {
  for (const char* ch : {"\xc3\xa4", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
    for (size_t pad = 0; pad < 4; pad++) {
      std::string text = std::string(pad, 'x');
      for (int i = 0; i < 800; i++) text += ch;
      SCOPED_TRACE(std::string(ch) + " after " + std::to_string(pad));
      NotificationDefinition_DisposePtr(&d);
      ASSERT_EQ(0, Read(Def("\"title\":\"" + text + "\",\"message\":\"{generated}" + text + text + "\"")));
      wString subject, body;
      ASSERT_EQ(0, NotificationDefinition_Build(d, &subject, &body));
      for (const wString* w : {&subject, &body}) {
        json_t* s = json_stringn(w->text, w->length);
        EXPECT_NE(nullptr, s) << "not whole UTF-8: " << w->length << " bytes";
        json_decref(s);
      }
      EXPECT_GE(subject.length, (uint32_t)NOTIFICATION_SUBJECT_MAX - 3);
      EXPECT_LE(subject.length, (uint32_t)NOTIFICATION_SUBJECT_MAX);
      wString_Dispose(&subject);
      wString_Dispose(&body);
    }
  }
}

// A report name longer than the room for it, cut inside a two-byte character.
TEST_F(NotificationDefinitionTest, ALongReportNameIsCutOnAWholeCharacter) {
  std::string name = std::string(NOTIFICATION_REPORT_NAME_MAX - 1, 'r') + "\xc3\xa4\xc3\xa4";
  std::string output = kOutput;
  output.replace(output.find("\"Energy\""), 8, "\"" + name + "\"");
  ASSERT_EQ(0, Folder_CreateRecursive((std::string("reports/output/") + kReport).c_str()));
  ASSERT_TRUE(WriteFile(world.rig.Path(std::string("reports/output/") + kReport + "/2024-06-01_00-00-00.json"), output));
  ASSERT_EQ(0, Read(Def(std::string("\"report\":\"") + kReport + "\",\"message\":\"[{report}]\"")));
  wString subject, body;
  ASSERT_EQ(0, NotificationDefinition_Build(d, &subject, &body));
  json_t* s = json_stringn(body.text, body.length);
  EXPECT_NE(nullptr, s) << "not whole UTF-8";
  json_decref(s);
  EXPECT_NE(nullptr, strstr(body.text, ("[" + name.substr(0, NOTIFICATION_REPORT_NAME_MAX - 1) + "]").c_str()));
  wString_Dispose(&subject);
  wString_Dispose(&body);
}

// The output's "generated" and a row's start as a stored file may hold them:
// longer than their room and cut inside a character of two, three or four
// bytes, in the subject, the message and the table alike.
TEST_F(NotificationDefinitionTest, ALongGeneratedTextIsCutOnAWholeCharacter) {
  ASSERT_EQ(0, Folder_CreateRecursive((std::string("reports/output/") + kReport).c_str()));
  for (const char* ch : {"\xc3\xa4", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
    SCOPED_TRACE(ch);
    std::string generated = std::string(NOTIFICATION_GENERATED_MAX - 1, 'g') + ch;
    std::string output = kOutput;
    output.replace(output.find("\"2024-06-01 00:05:12\""), 21, "\"" + generated + "\"");
    output.replace(output.find("\"2024-04-01 00:00:00\""), 21, "\"" + generated + "\"");
    ASSERT_TRUE(
        WriteFile(world.rig.Path(std::string("reports/output/") + kReport + "/2024-06-01_00-00-00.json"), output));
    NotificationDefinition_DisposePtr(&d);
    ASSERT_EQ(0, Read(Def(std::string("\"report\":\"") + kReport +
                          "\",\"title\":\"({generated}) done\",\"message\":\"[{generated}]\"")));
    wString subject, body;
    ASSERT_EQ(0, NotificationDefinition_Build(d, &subject, &body));
    for (const wString* w : {&subject, &body}) {
      json_t* s = json_stringn(w->text, w->length);
      EXPECT_NE(nullptr, s) << "not whole UTF-8: " << w->text;
      json_decref(s);
    }
    const std::string kept = std::string(NOTIFICATION_GENERATED_MAX - 1, 'g');
    EXPECT_EQ("(" + kept + ") done", std::string(subject.text));
    EXPECT_NE(nullptr, strstr(body.text, ("[" + kept + "]").c_str()));
    EXPECT_NE(nullptr, strstr(body.text, ("Genererad: " + kept + "</div>").c_str()));
    EXPECT_NE(nullptr, strstr(body.text, (">" + kept + "</td>").c_str()));
    wString_Dispose(&subject);
    wString_Dispose(&body);
  }
}

// Markup in the output's time texts is shown as text, as in its name: a stored
// file cannot put a link or an image into the mail.
TEST_F(NotificationDefinitionTest, MarkupInTheTimeTextsIsEscaped) {
  std::string output = kOutput;
  output.replace(output.find("\"2024-06-01 00:05:12\""), 21, "\"<a href='x'>mail</a>\"");
  output.replace(output.find("\"2024-04-01 00:00:00\""), 21, "\"<img src=x>&\"");
  ASSERT_EQ(0, Folder_CreateRecursive((std::string("reports/output/") + kReport).c_str()));
  ASSERT_TRUE(WriteFile(world.rig.Path(std::string("reports/output/") + kReport + "/2024-06-01_00-00-00.json"), output));
  ASSERT_EQ(0, Read(Def(std::string("\"report\":\"") + kReport + "\"")));
  wString subject, body;
  ASSERT_EQ(0, NotificationDefinition_Build(d, &subject, &body));
  EXPECT_EQ(nullptr, strstr(body.text, "<a ")) << body.text;
  EXPECT_EQ(nullptr, strstr(body.text, "<img")) << body.text;
  EXPECT_NE(nullptr, strstr(body.text, "Genererad: &lt;a href=&#39;x&#39;&gt;mail&lt;/a&gt;</div>"));
  EXPECT_NE(nullptr, strstr(body.text, ">&lt;img src=x&gt;&amp;</td>"));
  wString_Dispose(&subject);
  wString_Dispose(&body);
}

TEST_F(NotificationDefinitionTest, AReportThatIsNoUuidIsNoReport) {
  WriteOutput();
  // A path in "report" would pick the newest ".json" of any folder and mail it.
  ASSERT_EQ(0, Read(Def("\"report\":\"../../reports/output/" + std::string(kReport) + "\",\"message\":\"{report}x\"")));
  EXPECT_EQ(nullptr, d->reportId);
  EXPECT_TRUE(log.Contains("NotificationDefinition 'Monthly': report is not a uuid — no report attached"));
  wString subject, body;
  ASSERT_EQ(0, NotificationDefinition_Build(d, &subject, &body));
  EXPECT_STREQ("Notification", subject.text);
  EXPECT_STREQ("<p style=\"font-family:Arial,Helvetica,sans-serif\">x</p>", body.text);
  wString_Dispose(&subject);
  wString_Dispose(&body);
  // A uuid without outputs: sent without table, with the warning.
  NotificationDefinition_DisposePtr(&d);
  ASSERT_EQ(0, Read(Def("\"report\":\"00000000-0000-4000-8000-000000000000\"")));
  ASSERT_EQ(0, NotificationDefinition_Build(d, &subject, &body));
  EXPECT_STREQ("", body.text);
  EXPECT_TRUE(log.Contains("no generated output for report '00000000-0000-4000-8000-000000000000' (rc=-3)"));
  wString_Dispose(&subject);
  wString_Dispose(&body);
}

// After the wall clock steps, seconds to years either way, with intervals
// down to a millisecond: each step sends at most once and makes a few period
// computations; ahead, the missed periods go one per step; back, the schedule
// is placed from the new clock (the next boundary plus offset, not the one
// years ahead), and a step back within a period sends nothing again.
TEST_F(NotificationDefinitionTest, AClockStepCostsAFewComputationsAndABackStepIsScheduledAfresh) {
  const uint64_t t0 = 1714559400000;  // 2024-05-01 10:30Z
  const int64_t day = 86400000;
  const char* intervals[] = {"1", "1000", "60000", "900000", "3600000", "\"daily\"", "\"monthly\""};
  // Back by 1.5 h to 09:00, and by 25 min to 10:05 (inside a 10 min offset).
  const int64_t steps[] = {1000, 400 * day, (int64_t)(30 * 365.25 * day), -400 * day, -1000, -5400000, -1500000};
  for (const char* interval : intervals) {
    for (int64_t step : steps) {
      for (uint64_t offset : {0ull, 1000ull, 600000ull}) {
        SCOPED_TRACE(std::string(interval) + " " + std::to_string(step) + " " + std::to_string(offset));
        NotificationDefinition_DisposePtr(&d);
        ASSERT_EQ(0, Read(Def(std::string("\"interval\":") + interval + ",\"scheduleOffsetMs\":" + std::to_string(offset))));
        Platform_HoldRealtimeMS(t0);
        NotificationDefinition_Work(d);
        for (int i = 0; i < 3; i++) NotificationDefinition_Work(d);  // a 1 ms period sends once, then waits
        uint64_t before = d->nextSend;
        uint64_t t1 = (uint64_t)((int64_t)t0 + step);
        Platform_HoldRealtimeMS(t1);
        for (int i = 0; i < 5; i++) {
          uint64_t sent = d->lastSent, next = d->nextSend;
          callcount::Count([&] { NotificationDefinition_Work(d); });
          EXPECT_LE(callcount::periodSteps, 5u);
          if (d->lastSent != sent) {
            // One period per send.
            EXPECT_EQ(CalendarInterval_NextBoundary(d->intervalKind, d->intervalLength, next - offset) + offset,
                      d->nextSend);
          }
        }
        // The end of the wall clock's period as sends count it (shifted by the offset).
        uint64_t end = CalendarInterval_NextBoundary(
            d->intervalKind, d->intervalLength,
            CalendarInterval_AlignStart(d->intervalKind, d->intervalLength, t1 - offset));
        // Back by up to a period more than the wait that was left: the schedule is kept.
        if (step < 0 && before - offset <= CalendarInterval_NextBoundary(d->intervalKind, d->intervalLength, end)) {
          EXPECT_EQ(before, d->nextSend);
        } else if (step < 0) {
          EXPECT_LE(d->nextSend, end + offset);  // not silent for the length of the step
          EXPECT_GT(d->nextSend, t1);
        }
      }
    }
  }
  Platform_HoldRealtimeMS(0);
}

}  // namespace
