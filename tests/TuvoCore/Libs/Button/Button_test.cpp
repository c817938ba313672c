#include "Button/Button.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "Platform/Platform.h"
#include "PtyPair.h"
#include "SysfsGpio/SysfsGpio.h"
#include "SysfsGpioStandIn.h"
#include "TestSupport.h"

namespace {

using tuvotest::LogCapture;
using tuvotest::SysfsGpioStandIn;

struct Report {
  void* context;
  int presses;
  uint64_t firstPress;
  uint64_t at;  // the clock when it came
};

struct Recorder {
  std::vector<Report> reports;
  uint64_t now = 0;
};

int Record(void* context, int presses, uint64_t firstPress) {
  Recorder* r = static_cast<Recorder*>(context);
  r->reports.push_back({context, presses, firstPress, r->now});
  return 0;
}

std::vector<std::string>* g_order = nullptr;
int First(void*, int, uint64_t) {
  g_order->push_back("first");
  return 0;
}
int Second(void*, int, uint64_t) {
  g_order->push_back("second");
  return 0;
}

int OpenDescriptors() { return tuvotest::OpenLineDescriptors(); }

// One segment of a press pattern: the button held (pressed 1) or left
// (pressed 0) for ms milliseconds.
struct Segment {
  int pressed;
  uint64_t ms;
};

// The service button as the controller sets it up: GPIO 24, active low, idle
// 500 ms, read through the sysfs stand-in and sampled every 10 ms on a
// stepped clock.
class ButtonTest : public ::testing::Test {
 protected:
  static constexpr int kGpio = 24;
  static constexpr uint64_t kStep = 10;

  void SetUp() override {
    ASSERT_TRUE(gpio_.ok());
    SysfsGpio_ResetFailureLog();
    // A zeroed record would hold descriptor 0; start from a cleared one.
    ASSERT_EQ(Button_Initiate(&button_, kGpio, 500), 0);
  }
  void TearDown() override { Button_Dispose(&button_); }

  void Start(uint8_t polarity = 1, uint64_t idle = 500) {
    ASSERT_EQ(Button_InitiateLinux(&button_, kGpio, idle, polarity), 0);
    polarity_ = polarity;
    ASSERT_EQ(Button_Attach(&button_, Record, &rec_), 0);
    Press(0);
  }
  // Sets the physical line for a pressed or released button.
  void Press(int pressed) {
    int level = polarity_ ? !pressed : pressed;
    gpio_.SetLevel(kGpio, level);
  }
  // Drives the pattern and then leaves the button released for tail ms.
  // Returns the clock at the last physical release.
  uint64_t Drive(const std::vector<Segment>& pattern, uint64_t tail = 1500) {
    uint64_t lastRelease = 0;
    int was = 0;
    for (const Segment& s : pattern) {
      Press(s.pressed);
      if (was && !s.pressed) lastRelease = rec_.now;
      was = s.pressed;
      Run(s.ms);
    }
    Press(0);
    if (was) lastRelease = rec_.now;
    Run(tail);
    return lastRelease;
  }
  void Run(uint64_t ms) {
    for (uint64_t end = rec_.now + ms; rec_.now < end; rec_.now += kStep) Button_Work(&button_, rec_.now);
  }

  SysfsGpioStandIn gpio_;
  Button button_{};
  Recorder rec_;
  uint8_t polarity_ = 1;
};

TEST_F(ButtonTest, InitiateLinuxExportsTheLineAsActiveLowInput) {
  Start();
  EXPECT_EQ(gpio_.ExportRequests(), (std::vector<int>{kGpio}));
  EXPECT_EQ(gpio_.Attr(kGpio, "direction"), "in");
  EXPECT_EQ(gpio_.Attr(kGpio, "active_low"), "1");
  EXPECT_GE(button_.fd, 0);
  EXPECT_EQ(button_.gpio, kGpio);
  EXPECT_EQ(button_.idleTime, 500u);
  EXPECT_EQ(button_.polarity, 1);
}

TEST_F(ButtonTest, ClickSequencesAreReportedOnceIdle) {
  struct Case {
    const char* name;
    std::vector<Segment> pattern;
    std::vector<std::pair<int, uint64_t>> reports;  // presses, first-press length
  } cases[] = {
      {"one click", {{1, 200}}, {{1, 200}}},
      {"two presses 300 ms apart", {{1, 120}, {0, 300}, {1, 80}}, {{2, 120}}},
      {"three clicks", {{1, 100}, {0, 200}, {1, 300}, {0, 400}, {1, 80}}, {{3, 100}}},
      {"a 2 s hold", {{1, 2000}}, {{1, 2000}}},
      {"two sequences", {{1, 150}, {0, 700}, {1, 250}}, {{1, 150}, {1, 250}}},
      {"bounce only", {{1, 30}, {0, 20}, {1, 40}, {0, 30}, {1, 20}}, {}},
      // Measured from the press that settled to the release that settled.
      {"bouncing press", {{1, 20}, {0, 10}, {1, 30}, {0, 20}, {1, 400}, {0, 30}, {1, 20}}, {{1, 450}}},
      {"release bounce within a click", {{1, 200}, {0, 30}, {1, 100}}, {{1, 330}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Button_Dispose(&button_);
    rec_ = Recorder();
    rec_.now = 100000;
    Start();
    uint64_t lastRelease = Drive(c.pattern);
    ASSERT_EQ(rec_.reports.size(), c.reports.size());
    for (size_t i = 0; i < c.reports.size(); i++) {
      EXPECT_EQ(rec_.reports[i].context, &rec_);
      EXPECT_EQ(rec_.reports[i].presses, c.reports[i].first);
      EXPECT_EQ(rec_.reports[i].firstPress, c.reports[i].second);
    }
    if (!c.reports.empty()) {
      // Reported once the release has settled (51..60 ms at this sampling)
      // and the idle time has passed, not before.
      uint64_t at = rec_.reports.back().at;
      EXPECT_EQ(at, lastRelease + 60 + 500);
    }
    EXPECT_EQ(button_.presses, 0u);
    EXPECT_FALSE(button_.pending);
  }
}

TEST_F(ButtonTest, LevelCountsOnlyAfterMoreThan50ms) {
  Start();
  rec_.now = 5000;
  Press(1);
  Button_Work(&button_, 5000);
  Button_Work(&button_, 5050);
  EXPECT_EQ(button_.state, 0);
  EXPECT_EQ(button_.presses, 0u);
  Button_Work(&button_, 5051);
  EXPECT_EQ(button_.state, 1);
  EXPECT_EQ(button_.presses, 1u);
  EXPECT_EQ(button_.firstPress, 5051u);

  // A release sampled only up to 50 ms changes nothing either.
  Press(0);
  Button_Work(&button_, 6000);
  Press(1);
  Button_Work(&button_, 6050);
  Button_Work(&button_, 6100);
  EXPECT_EQ(button_.state, 1);
  EXPECT_FALSE(button_.pending);
}

TEST_F(ButtonTest, HeldPressIsNeverReportedAndShowsItsStart) {
  Start();
  rec_.now = 1000;
  Press(1);
  Run(5000);
  EXPECT_TRUE(rec_.reports.empty());
  // The long-hold timing reads the start of the first press while it is held.
  EXPECT_EQ(button_.state, 1);
  EXPECT_EQ(button_.presses, 1u);
  EXPECT_EQ(rec_.now - button_.firstPress, 5000u - 60u);
  Press(0);
  Run(1000);
  ASSERT_EQ(rec_.reports.size(), 1u);
  EXPECT_EQ(rec_.reports[0].firstPress, 5000u);
}

TEST_F(ButtonTest, PolarityDecidesWhichLevelIsPressed) {
  for (uint8_t polarity : {0, 1}) {
    SCOPED_TRACE(polarity);
    Button_Dispose(&button_);
    rec_ = Recorder();
    Start(polarity);
    EXPECT_EQ(gpio_.Attr(kGpio, "active_low"), polarity ? "1" : "0");
    // Idle line: released either way.
    Run(1000);
    EXPECT_EQ(button_.state, 0);
    // Pressed is a low line when active low, a high one otherwise.
    gpio_.SetLevel(kGpio, polarity ? 0 : 1);
    Run(300);
    EXPECT_EQ(button_.state, 1);
    gpio_.SetLevel(kGpio, polarity ? 1 : 0);
    Run(1000);
    ASSERT_EQ(rec_.reports.size(), 1u);
    EXPECT_EQ(rec_.reports[0].presses, 1);
  }
}

TEST_F(ButtonTest, SimulatedPressCompletesOnTheNextSample) {
  Start();
  rec_.now = 2000;
  Run(100);
  // As the controller simulates a press.
  button_.state = 1;
  button_.presses++;
  if (button_.presses == 1) button_.firstPress = rec_.now;
  Run(1000);
  ASSERT_EQ(rec_.reports.size(), 1u);
  EXPECT_EQ(rec_.reports[0].presses, 1);
  EXPECT_EQ(rec_.reports[0].firstPress, 0u);
  EXPECT_EQ(rec_.reports[0].at, 2100u + 500u);
}

TEST_F(ButtonTest, CallbacksRunInAttachOrderAndDetachRemovesOne) {
  std::vector<std::string> order;
  g_order = &order;
  Start();
  EXPECT_EQ(Button_Attach(&button_, NULL, &rec_), -1);
  EXPECT_EQ(Button_Attach(NULL, Record, &rec_), -1);
  ASSERT_EQ(Button_Attach(&button_, First, NULL), 0);
  ASSERT_EQ(Button_Attach(&button_, Record, &rec_), 0);  // the same pair again
  ASSERT_EQ(Button_Attach(&button_, Second, NULL), 0);
  rec_.now = 100;
  Drive({{1, 100}});
  EXPECT_EQ(rec_.reports.size(), 2u);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));

  Button_Detach(&button_, Record, &rec_);
  Button_Detach(&button_, First, &rec_);  // no such pair: nothing
  Button_Detach(&button_, Second, NULL);
  EXPECT_EQ(button_.callbacks.count, 2);
  rec_.reports.clear();
  order.clear();
  Drive({{1, 100}});
  EXPECT_EQ(rec_.reports.size(), 1u);
  EXPECT_EQ(order, (std::vector<std::string>{"first"}));
  g_order = nullptr;
}

TEST_F(ButtonTest, LineThatCannotBeSetUpNeverFires) {
  LogCapture log;
  gpio_.Withhold(kGpio);
  EXPECT_EQ(Button_InitiateLinux(&button_, kGpio, 500, 1), -1);
  EXPECT_EQ(log.Count("Button|Button_InitiateLinux: gpio24 export failed (-2); the button will never fire"), 1u);
  EXPECT_EQ(button_.fd, -1);
  ASSERT_EQ(Button_Attach(&button_, Record, &rec_), 0);
  for (rec_.now = 0; rec_.now < 3000; rec_.now += kStep) Button_Work(&button_, rec_.now);
  EXPECT_EQ(button_.state, 0);
  EXPECT_TRUE(rec_.reports.empty());
  Button_Dispose(&button_);

  // Exported, but the value cannot be opened.
  gpio_.Export(9);
  ASSERT_EQ(unlink(gpio_.LinePath(9, "value").c_str()), 0);
  EXPECT_EQ(Button_InitiateLinux(&button_, 9, 500, 0), -1);
  EXPECT_EQ(log.Count("Button|Button_InitiateLinux: gpio9 open failed (-2); the button will never fire"), 1u);
  EXPECT_EQ(button_.fd, -1);
}

TEST_F(ButtonTest, UnreadableValueCountsAsReleased) {
  Start();
  rec_.now = 100;
  Press(1);
  Run(200);
  EXPECT_EQ(button_.state, 1);
  gpio_.SetValueText(kGpio, "");  // reads fail from now on
  Run(1000);
  EXPECT_EQ(button_.state, 0);
  ASSERT_EQ(rec_.reports.size(), 1u);
}

TEST_F(ButtonTest, DisposeClosesTheLineAndClearsTheButton) {
  int before = OpenDescriptors();
  Start();
  ASSERT_EQ(Button_Attach(&button_, First, NULL), 0);
  EXPECT_EQ(OpenDescriptors(), before + 1);
  Press(1);
  Run(200);
  Button_Dispose(&button_);
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(button_.gpio, -1);
  EXPECT_EQ(button_.fd, -1);
  EXPECT_EQ(button_.presses, 0u);
  EXPECT_EQ(button_.state, 0);
  EXPECT_EQ(button_.firstPress, 0u);
  EXPECT_EQ(button_.callbacks.count, 0);
  Button_Work(&button_, 5000);  // a disposed button is inert
  Button_Dispose(&button_);
}

TEST(ButtonRecord, InitiateClearsAndPointerFormsOwnTheirButton) {
  Button b;
  memset(&b, 0x5A, sizeof(b));
  ASSERT_EQ(Button_Initiate(&b, 3, 250), 0);
  EXPECT_EQ(b.gpio, 3);
  EXPECT_EQ(b.idleTime, 250u);
  EXPECT_EQ(b.fd, -1);
  EXPECT_EQ(b.presses, 0u);
  EXPECT_EQ(b.pending, 0);
  EXPECT_EQ(b.callbacks.count, 0);
  EXPECT_EQ(Button_Initiate(NULL, 3, 250), -1);
  Button_Dispose(&b);

  Button* p = nullptr;
  ASSERT_EQ(Button_InitiatePtr(&p, 4, 500), 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->fd, -1);
  ASSERT_EQ(Button_Attach(p, First, NULL), 0);
  Button_DisposePtr(&p);
  EXPECT_EQ(p, nullptr);
  Button_DisposePtr(&p);
  EXPECT_EQ(Button_InitiatePtr(NULL, 4, 500), -1);

  ASSERT_EQ(g_Button, nullptr);
  EXPECT_EQ(Button_InitiateGlobal(24, 500), 0);
  ASSERT_NE(g_Button, nullptr);
  Button* first = g_Button;
  EXPECT_EQ(Button_InitiateGlobal(25, 100), 1);
  EXPECT_EQ(g_Button, first);
  EXPECT_EQ(g_Button->gpio, 24);
  Button_DisposeGlobal();
  EXPECT_EQ(g_Button, nullptr);
  Button_DisposeGlobal();
}

// Standard input replaced by a descriptor for the length of a test.
class StdinSwap {
 public:
  explicit StdinSwap(int fd) {
    saved_ = dup(STDIN_FILENO);
    dup2(fd, STDIN_FILENO);
    clearerr(stdin);
  }
  ~StdinSwap() {
    // Forget what the stream still holds from the stand-in.
    int c;
    int flags = fcntl(STDIN_FILENO, F_GETFL, 0);
    fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);
    while ((c = getchar()) != EOF) {
    }
    fcntl(STDIN_FILENO, F_SETFL, flags);
    dup2(saved_, STDIN_FILENO);
    close(saved_);
    clearerr(stdin);
  }

 private:
  int saved_;
};

TEST(ConsoleKeys, KeyTypedOnATerminalIsSeenAndStaysForTheRead) {
  tuvotest::PtyPair pty;
  ASSERT_TRUE(pty.ok());
  int slave = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  struct termios cooked;
  ASSERT_EQ(tcgetattr(slave, &cooked), 0);
  cooked.c_lflag |= ICANON | ECHO;
  cooked.c_oflag &= ~(tcflag_t)OPOST;
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &cooked), 0);
  StdinSwap swap(slave);

  EXPECT_EQ(kbhit(), 0);  // nothing typed yet

  // A key without Enter: a cooked line would hold it back until the line ends.
  ASSERT_TRUE(pty.Send("q"));
  ASSERT_EQ(pty.Receive(1), "q");  // its echo: the terminal has taken it
  EXPECT_EQ(kbhit(), 1);
  EXPECT_EQ(kbhit(), 1);  // polling does not consume it
  EXPECT_EQ(getchar(), 'q');
  EXPECT_EQ(kbhit(), 0);

  // The terminal is left as it was: cooked, echoing, blocking.
  struct termios after;
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), (tcflag_t)(ICANON | ECHO));
  EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(pty.Drain(), "");  // the poll itself echoed nothing
  close(slave);
}

TEST(ConsoleKeys, PipeAsStandardInputStillPolls) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    StdinSwap swap(fds[0]);
    EXPECT_EQ(kbhit(), 0);  // empty, writer still there: no blocking
    ASSERT_EQ(write(fds[1], "u", 1), 1);
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(getchar(), 'u');
    EXPECT_EQ(kbhit(), 0);
  }
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
