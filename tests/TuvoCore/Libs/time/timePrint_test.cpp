#include <gtest/gtest.h>

#include <string>

#include "time/time.h"
#include "wString/wString.h"

namespace {

TEST(timePrint, DurationTexts) {
  struct Case {
    uint32_t seconds;
    const char* text;
  } cases[] = {
      {0, "0s"},          {59, "59s"},          {60, "1m 0s"},
      {3725, "1h 2m 5s"}, {3600, "1h 0m 0s"},   {86400, "1d 0h 0m 0s"},
      {90061, "1d 1h 1m 1s"}, {4294967295u, "49710d 6h 28m 15s"},
  };
  for (const auto& c : cases) {
    wString s;
    ASSERT_EQ(wString_Initialize(&s, 4), 0);
    wString_Put(&s, "up ");
    time_PrintFromSeconds(&s, c.seconds);
    EXPECT_EQ(std::string(s.data, s.length), std::string("up ") + c.text) << c.seconds;
    EXPECT_EQ(s.size, s.length);
    wString_Dispose(&s);
  }
  time_PrintFromSeconds(NULL, 5);
}

}  // namespace
