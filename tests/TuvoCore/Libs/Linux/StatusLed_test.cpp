#include "Linux/StatusLed.h"

#include <dirent.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "SysfsGpio/SysfsGpio.h"
#include "SysfsGpioStandIn.h"

namespace {

using tuvotest::LogCapture;
using tuvotest::SysfsGpioStandIn;

int OpenDescriptors() { return tuvotest::OpenLineDescriptors(); }

// The controller's three LEDs on GPIO 22, 18 and 23, behind the sysfs stand-in,
// driven on a stepped clock.
class StatusLedTest : public ::testing::Test {
 protected:
  static constexpr int kGpio[3] = {22, 18, 23};
  void SetUp() override {
    ASSERT_TRUE(gpio_.ok());
    SysfsGpio_ResetFailureLog();
  }
  void TearDown() override { StatusLed_Dispose(); }
  std::string Value(int channel) { return gpio_.Attr(kGpio[channel], "value"); }
  // Works every 10 ms for ms milliseconds; the value of channel after each turn.
  std::string Trace(int channel, uint64_t ms, uint64_t step = 10) {
    std::string out;
    for (uint64_t t = 0; t < ms; t += step) {
      StatusLed_Work(now_);
      out += Value(channel);
      now_ += step;
    }
    return out;
  }
  SysfsGpioStandIn gpio_;
  uint64_t now_ = 5000000;
};
constexpr int StatusLedTest::kGpio[3];

TEST_F(StatusLedTest, InitiateExportsOutputsAndSwitchesThemOff) {
  // Exported by an earlier run. (The last line: the stand-in's export FIFO
  // cannot keep two back-to-back export writes apart.)
  gpio_.Export(23);
  ASSERT_EQ(0, StatusLed_Initiate(22, 18, 23));
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(gpio_.Exported(kGpio[i]));
    EXPECT_EQ("out", gpio_.Attr(kGpio[i], "direction")) << i;
    EXPECT_EQ("0", gpio_.Attr(kGpio[i], "active_low")) << i;
    EXPECT_EQ("0", Value(i)) << i;
  }
}

TEST_F(StatusLedTest, EachModeWritesItsLevels) {
  struct Case {
    int mode;
    uint64_t step;
    const char* trace;  // value after each turn
  } cases[] = {
      {STATUSLED_OFF, 100, "0000000000"},
      {STATUSLED_ON, 100, "1111111111"},
      {STATUSLED_BLINK_SLOW, 100, "1111100000"},        // 500 ms phases
      {STATUSLED_BLINK_FAST, 50, "11001100110011001100"},  // 100 ms phases
      {7, 100, "0000000000"},                          // unknown modes show off
      {-1, 100, "0000000000"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, StatusLed_Initiate(22, 18, 23));
    StatusLed_Set(1, c.mode);
    EXPECT_EQ(c.trace, Trace(1, c.step * strlen(c.trace), c.step)) << c.mode;
    EXPECT_EQ("0", Value(0)) << c.mode;
    EXPECT_EQ("0", Value(2)) << c.mode;
    StatusLed_Dispose();
    EXPECT_EQ("0", Value(1)) << "dispose switches the LED off";
  }
}

TEST_F(StatusLedTest, LedsOfOneSpeedBlinkInStep) {
  ASSERT_EQ(0, StatusLed_Initiate(22, 18, 23));
  StatusLed_Set(0, STATUSLED_BLINK_SLOW);
  StatusLed_Set(2, STATUSLED_BLINK_FAST);
  Trace(0, 230);
  StatusLed_Set(1, STATUSLED_BLINK_SLOW);  // joins 230 ms later
  std::string a, b, fast;
  for (int i = 0; i < 200; i++) {
    StatusLed_Work(now_);
    a += Value(0);
    b += Value(1);
    fast += Value(2);
    now_ += 10;
  }
  EXPECT_EQ(a, b);
  EXPECT_NE(std::string::npos, a.find("01")) << "it does blink";
  EXPECT_NE(a, fast);
}

TEST_F(StatusLedTest, AnUnchangedLevelIsNotRewritten) {
  ASSERT_EQ(0, StatusLed_Initiate(22, 18, 23));
  StatusLed_Set(0, STATUSLED_ON);
  StatusLed_Work(now_);
  ASSERT_EQ("1", Value(0));
  // A marker in the file shows whether anything wrote it again.
  gpio_.SetValueText(22, "x\n");
  StatusLed_Set(0, STATUSLED_ON);
  for (int i = 0; i < 5; i++) StatusLed_Work(now_ += 10);
  EXPECT_EQ("x", Value(0));
  // A new mode writes once on the next turn.
  StatusLed_Set(0, STATUSLED_OFF);
  EXPECT_EQ("x", Value(0)) << "not before the turn";
  StatusLed_Work(now_ += 10);
  EXPECT_EQ("0", Value(0));
  gpio_.SetValueText(22, "x\n");
  StatusLed_Work(now_ += 10);
  EXPECT_EQ("x", Value(0));
}

TEST_F(StatusLedTest, SetOutsideTheChannelsOrBeforeInitiateChangesNothing) {
  StatusLed_Set(0, STATUSLED_ON);
  EXPECT_EQ(STATUSLED_OFF, StatusLed_Get(0));
  StatusLed_Work(now_);
  EXPECT_FALSE(gpio_.Exported(22));
  ASSERT_EQ(0, StatusLed_Initiate(22, 18, 23));
  StatusLed_Set(3, STATUSLED_ON);
  StatusLed_Set(-1, STATUSLED_ON);
  EXPECT_EQ("0000000000", Trace(0, 100));
  for (int i = 0; i < 3; i++) EXPECT_EQ("0", Value(i)) << i;
}

TEST_F(StatusLedTest, AMissingLineLeavesOnlyItsChannelSilent) {
  gpio_.Withhold(18);
  LogCapture log;
  int rc = StatusLed_Initiate(22, 18, 23);
  EXPECT_EQ(-2, rc);
  EXPECT_EQ(1u, log.Count("channel 1 (gpio18) unavailable: -2"));
  StatusLed_Set(0, STATUSLED_ON);
  StatusLed_Set(1, STATUSLED_ON);
  StatusLed_Set(2, STATUSLED_ON);
  StatusLed_Work(now_);
  EXPECT_EQ("1", Value(0));
  EXPECT_EQ("1", Value(2));
  EXPECT_EQ("<missing>", gpio_.Attr(18, "value"));
}

TEST_F(StatusLedTest, DisposeClosesEveryFileAndASecondStartReusesNone) {
  int before = OpenDescriptors();
  ASSERT_EQ(0, StatusLed_Initiate(22, 18, 23));
  EXPECT_EQ(before + 3, OpenDescriptors());
  ASSERT_EQ(0, StatusLed_Initiate(22, 18, 23));
  EXPECT_EQ(before + 3, OpenDescriptors()) << "a second start keeps no old descriptors";
  StatusLed_Set(2, STATUSLED_ON);
  StatusLed_Work(now_);
  EXPECT_EQ("1", Value(2));
  StatusLed_Dispose();
  EXPECT_EQ(before, OpenDescriptors());
  EXPECT_EQ("0", Value(2));
  StatusLed_Set(2, STATUSLED_ON);  // not initiated any more
  EXPECT_EQ(STATUSLED_OFF, StatusLed_Get(2));
}

}  // namespace
