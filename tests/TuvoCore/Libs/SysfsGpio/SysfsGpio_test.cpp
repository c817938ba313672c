#include "SysfsGpio/SysfsGpio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "SysfsGpioStandIn.h"
#include "Platform/Platform.h"
#include "TestSupport.h"

namespace {

using tuvotest::LogCapture;
using tuvotest::ReadFile;
using tuvotest::SysfsGpioStandIn;

class SysfsGpioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gpio_.ok());
    SysfsGpio_ResetFailureLog();
  }
  SysfsGpioStandIn gpio_;
};

TEST_F(SysfsGpioTest, ExportWritesNumberDirectionAndActiveLow) {
  struct Case {
    int gpio, output, activeLow;
    const char* direction;
    const char* activeLowText;
  } cases[] = {
      {24, 0, 1, "in", "1"},
      {22, 1, 0, "out", "0"},
      {0, 0, 0, "in", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gpio);
    EXPECT_EQ(SysfsGpio_Export(c.gpio, c.output, c.activeLow), 0);
    EXPECT_TRUE(gpio_.Exported(c.gpio));
    EXPECT_EQ(gpio_.Attr(c.gpio, "direction"), c.direction);
    EXPECT_EQ(gpio_.Attr(c.gpio, "active_low"), c.activeLowText);
  }
  EXPECT_EQ(gpio_.ExportRequests(), (std::vector<int>{24, 22, 0}));
}

TEST_F(SysfsGpioTest, AlreadyExportedLineSucceeds) {
  gpio_.Export(18);
  EXPECT_EQ(SysfsGpio_Export(18, 0, 0), 0);
  EXPECT_EQ(SysfsGpio_Export(18, 1, 1), 0);  // and again, now as an output
  EXPECT_EQ(gpio_.Attr(18, "direction"), "out");
  EXPECT_EQ(gpio_.Attr(18, "active_low"), "1");
}

TEST_F(SysfsGpioTest, LineThatNeverAppearsFailsAfterItsRetries) {
  LogCapture log;
  gpio_.Withhold(7);
  EXPECT_EQ(SysfsGpio_Export(7, 0, 0), -2);
  EXPECT_TRUE(log.Contains("SysfsGpio|gpio7: direction write failed errno=-2"));
  EXPECT_EQ(gpio_.ExportRequests(), (std::vector<int>{7}));  // exported once, not per retry
  EXPECT_EQ(SysfsGpio_Export(-1, 0, 0), -22);
  EXPECT_EQ(SysfsGpio_Open(-3), -22);
  EXPECT_EQ(SysfsGpio_Open(7), -2);
  EXPECT_TRUE(log.Contains("SysfsGpio|gpio7: open value failed errno=-2"));
}

TEST(SysfsGpioNoInterface, ExportWithoutTheInterfaceFails) {
  tuvotest::TempDir empty;
  std::string old = Platform_GetRoot();
  ASSERT_EQ(Platform_SetRoot(empty.path().c_str()), 0);
  LogCapture log;
  EXPECT_EQ(SysfsGpio_Export(24, 0, 1), -2);
  EXPECT_TRUE(log.Contains("SysfsGpio|gpio24: export failed errno=-2"));
  Platform_SetRoot(old.c_str());
}

TEST_F(SysfsGpioTest, ValueReadsAndWritesAtTheStartOfTheFile) {
  gpio_.Export(5);
  int fd = SysfsGpio_Open(5);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* text;
    int result;
  } cases[] = {{"1\n", 1}, {"0\n", 0}, {"0", 0}, {"x", 1}, {"10", 1}, {"01", 0}};
  for (const Case& c : cases) {
    gpio_.SetValueText(5, c.text);
    EXPECT_EQ(SysfsGpio_Read(fd), c.result) << c.text;
  }
  // One character at offset 0 (a regular file keeps what followed it).
  EXPECT_EQ(SysfsGpio_Write(fd, 7), 0);
  EXPECT_EQ(gpio_.Attr(5, "value")[0], '1');
  EXPECT_EQ(SysfsGpio_Read(fd), 1);
  EXPECT_EQ(SysfsGpio_Write(fd, 0), 0);
  EXPECT_EQ(gpio_.Attr(5, "value")[0], '0');
  EXPECT_EQ(SysfsGpio_Read(-1), -9);
  EXPECT_EQ(SysfsGpio_Write(-1, 1), -9);
  SysfsGpio_Close(fd);
  SysfsGpio_Close(-1);
}

TEST_F(SysfsGpioTest, ReadAndWriteFailuresAreLoggedOnce) {
  gpio_.Export(5);
  int fd = SysfsGpio_Open(5);
  ASSERT_GE(fd, 0);
  LogCapture log;
  gpio_.SetValueText(5, "");
  EXPECT_EQ(SysfsGpio_Read(fd), -5);
  EXPECT_EQ(SysfsGpio_Read(fd), -5);
  EXPECT_EQ(log.Count("(further read failures silenced)"), 1u);

  int readOnly = open(gpio_.LinePath(5, "value").c_str(), O_RDONLY);
  ASSERT_GE(readOnly, 0);
  EXPECT_EQ(SysfsGpio_Write(readOnly, 1), -9);  // EBADF: not open for writing
  EXPECT_EQ(SysfsGpio_Write(readOnly, 1), -9);
  EXPECT_EQ(log.Count("(further write failures silenced)"), 1u);
  close(readOnly);
  SysfsGpio_Close(fd);
}

}  // namespace
