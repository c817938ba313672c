// The board object against the MCU simulator on a pty, on the rig's test
// clock: heartbeats, online state and muting, the "Device" and "Peripheral"
// exchanges, values both ways, the device "IO" and its data, and the EEPROM
// reset. The device data and its commit go through the device manager's model
// operations in process (the client road is tested with it elsewhere).
#include "Hardware/Hardware.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <chrono>

#include <cstring>
#include <string>
#include <vector>

#include "BoardRig.h"
#include "Hardware/SensorCurve.h"
#include "Platform/Platform.h"
#include "TuvoCore.h"
#include "VirtualDevice/VirtualDevice.h"
#include "VirtualDevice/VirtualManager.h"
#include "VirtualDevice/VirtualPoint.h"
#include "portability/portability.h"

using namespace tuvotest;

namespace {

std::string Hx(const std::string& bytes) { return Hex(bytes); }

int FailingWrite(void*, uint32_t, const uint8_t*, uint32_t) { return -1; }

// A table case's name as a test name: its letters and digits.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& i) {
  std::string n;
  for (const char* p = i.param.name; *p; p++)
    if (isalnum((unsigned char)*p)) n += *p;
  return n;
}

// An analog input's settings: "Linear", unit 5, 0..10 to 0..100.
std::string LinearInputSettings() {
  return Unhex("04 00") + "Linear" + '\0' +
         Unhex("05 00 00 00 00 41 20 00 00 00 00 00 00 42 C8 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.ok()); }
  void TearDown() override { SensorCurve_Dispose(); }

  // Starts the board and runs its first pass at the start time.
  void Start() {
    ASSERT_EQ(0, rig.Start());
    start = rig.Now();
    for (int i = 0; i < 4; i++) rig.Pass();
  }
  // A board with count I/Os whose records the simulator holds; synced.
  void StartSynced(uint16_t count, const std::map<uint16_t, std::string>& records = {}) {
    rig.sim->count = count;
    rig.sim->saveTime = 1700000000000ULL;
    rig.sim->deviceCode = 2;
    rig.sim->records = records;
    Start();
    ASSERT_TRUE(rig.RunUntil([&] { return Board()->synced && (int)Board()->peripherals.count == count; }, 3000));
    rig.sim->deviceCode = -100;
    ASSERT_TRUE(rig.RunUntil(
        [&] {
          for (LinkedListNode* n = Board()->peripherals.first; n != nullptr; n = n->next)
            if (((Peripheral*)n->item)->syncState != PERIPHERAL_SYNC_DONE) return false;
          return true;
        },
        30000));
  }
  Hardware* Board() { return rig.board(); }
  // An image that takes no write, or takes them again.
  void FailImage(bool on) {
    if (on && original == nullptr) original = rig.storage.memory.write;
    rig.storage.memory.write = on ? FailingWrite : original;
  }
  HardwareMemory_WriteOperation original = nullptr;
  Peripheral* Io(uint16_t i) { return Hardware_GetPeripheral(Board(), i); }
  VirtualPoint* PointNamed(const char* name) {
    VirtualPoint* p = nullptr;
    if (Board()->device == nullptr || VirtualDevice_GetPoint(Board()->device, name, &p) != 0) return nullptr;
    return p;
  }
  std::string FileBytes(const char* path) {
    int h = HWFS_Open(&rig.storage.fs, path, "r");
    if (h < 0) return "<none>";
    char buf[256];
    int n = HWFS_Read(&rig.storage.fs, h, buf, sizeof buf);
    HWFS_Close(&rig.storage.fs, h);
    return n > 0 ? std::string(buf, (size_t)n) : "";
  }
  // Values heard since the given time for an I/O.
  std::vector<McuSimulator::Heard> ValuesOf(uint16_t index, uint64_t since = 0) {
    std::vector<McuSimulator::Heard> out;
    for (auto& h : rig.sim->Values())
      if (h.time >= since && h.m.body.size() >= 2 && h.m.body.substr(0, 2) == U16(index)) out.push_back(h);
    return out;
  }

  BoardRig rig;
  uint64_t start = 0;
};

// --- link --------------------------------------------------------------------------

TEST_F(BoardTest, HeartbeatsAndTheFirstDeviceRequestOnAFreshImage) {
  rig.sim->answerDevice = false;
  Start();
  rig.Run(7500);
  std::vector<uint64_t> beats = rig.sim->TimesOf("Heartbeat");
  ASSERT_GE(beats.size(), 7u);
  for (size_t i = 0; i < 7; i++) EXPECT_EQ(start + 1000 * i, beats[i]) << i;
  EXPECT_EQ(-1, Board()->fwTarget);
  EXPECT_STREQ("stable", Board()->fwRelease);
  EXPECT_NE(0u, Board()->saveTime);

  std::vector<McuSimulator::Heard> device = rig.sim->Of("Device");
  ASSERT_GE(device.size(), 2u);
  EXPECT_EQ(start + 1000, device[0].time);
  EXPECT_EQ(kTypeRequest, device[0].m.type);
  EXPECT_EQ("04" + Hx(U64(Board()->saveTime)) + "0000ffffffff737461626c65" + std::string(22, '0'),
            Hx(device[0].m.body));
  // Unanswered: the transport's one resend, and a fresh request 6000 ms after the first.
  std::vector<uint64_t> fresh;
  for (auto& h : device)
    if (fresh.empty() || !SameValue(h.m.id, device[0].m.id)) fresh.push_back(h.time);
  ASSERT_GE(fresh.size(), 2u);
  EXPECT_EQ(start + 7000, fresh[1]);
}

TEST_F(BoardTest, OnlineWhileTheLastHeartbeatIsUnder3000MsOld) {
  Start();
  rig.Run(100);
  ASSERT_TRUE(Board()->peerOnline);
  uint64_t last = Board()->lastHeartbeat;
  rig.sim->heartbeats = false;
  rig.Run(last + 2999 - rig.Now(), 1);
  EXPECT_EQ(1, Board()->peerOnline);
  rig.Run(1, 1);
  EXPECT_EQ(0, Board()->peerOnline);
}

TEST_F(BoardTest, ADroppedBoardGetsNothingUntilItSendsAFrame) {
  Start();
  rig.Run(2000);
  rig.sim->heartbeats = false;
  rig.Run(3500);
  ASSERT_EQ(0, Board()->peerOnline);
  ASSERT_EQ(1, Board()->linkMuted);
  uint64_t mutedBytes = rig.counted.written;
  rig.Run(8000);  // keepalives and heartbeats would both be due many times over
  EXPECT_EQ(mutedBytes, rig.counted.written);
  // Any frame from the board lifts the hold.
  rig.sim->SendValue(0, ParseValue("UI8(1)"));
  rig.Run(1100);
  EXPECT_EQ(0, Board()->linkMuted);
  EXPECT_GT(rig.counted.written, mutedBytes);
}

TEST_F(BoardTest, ABoardTimeMessageLeavesTheClockAlone) {
  Start();
  rig.Run(200);
  int64_t before = Platform_ClockOffsetMS();
  rig.sim->SendUtc(SystemTimeMS(NULL) + 3600000ULL * 24 * 400);
  rig.Run(200);
  EXPECT_EQ(before, Platform_ClockOffsetMS());
  EXPECT_EQ(0u, Board()->network.utc.count);
}

// --- settings sync --------------------------------------------------------------------

TEST_F(BoardTest, ABoardOfTwelveIOsMakesTheirFilesAndAsksOneAtATime) {
  rig.sim->answerPeripheral = false;
  rig.sim->count = 12;
  rig.sim->saveTime = 946684799999ULL;
  rig.sim->fwTarget = 0;
  rig.sim->deviceCode = 2;
  Start();
  ASSERT_TRUE(rig.RunUntil([&] { return Board()->synced; }, 3000));
  EXPECT_EQ(12, Board()->peripherals.count);
  EXPECT_EQ(12, Board()->peripheralCount);
  EXPECT_EQ(-1, Board()->fwTarget);  // a board clock that never ran asks for no automatic update
  EXPECT_EQ(946684799999ULL, Board()->saveTime);
  for (int i = 0; i < 12; i++) {
    std::string path = "/PIO/" + std::to_string(i) + ".pio";
    EXPECT_EQ("03" + std::string(34, '0'), Hx(FileBytes(path.c_str()))) << path;
  }
  // The board answers none: each I/O asks, times out after its resend, and the next one goes.
  rig.sim->answerPeripheral = true;
  rig.RunUntil([&] { return rig.sim->records.size() == 12; }, 60000);
  std::vector<McuSimulator::Heard> asks = rig.sim->Of("Peripheral");
  ASSERT_GE(asks.size(), 12u);
  std::vector<int> order;
  for (auto& h : asks) {
    int index = ((uint8_t)h.m.body[0] << 8) | (uint8_t)h.m.body[1];
    if (order.empty() || order.back() != index) order.push_back(index);
    EXPECT_EQ(U16((uint16_t)index) + "\x03" + std::string(17, '\0'), h.m.body);
  }
  std::vector<int> want;
  for (int i = 0; i < 12; i++) want.push_back(i);
  std::vector<int> first(order.begin(), order.begin() + std::min<size_t>(order.size(), 12));
  EXPECT_EQ(want, first);
}

// A board, or the stored settings record, naming more I/Os than the file table
// has room for: the I/Os that fit are made, the stated count is kept, one
// warning says so, and the board works on with what it holds.
struct CountCase {
  const char* name;
  uint16_t count;
  bool stored;  // the count comes from "device" in the image, not the board's answer
};

class BoardCountTest : public BoardTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(BoardCountTest, ACountBeyondTheFileTableIsCutToWhatFits) {
  const CountCase& c = GetParam();
  const uint64_t saved = 1700000000000ULL;
  rig.sim->count = c.count;
  rig.sim->saveTime = saved;
  if (c.stored) {
    std::string record = BoardRecord(saved, c.count, -1, "stable");
    int h = HWFS_Open(&rig.storage.fs, HARDWARE_DEVICE_FILE, "w");
    ASSERT_GE(h, 0);
    ASSERT_EQ(0, HWFS_Write(&rig.storage.fs, h, record.data(), (uint32_t)record.size()));
    HWFS_Close(&rig.storage.fs, h);
  } else {
    rig.sim->deviceCode = 2;
  }
  const std::string warning = "Hardware|WRN|Hardware: the board names " + std::to_string(c.count) + " I/Os";
  auto allInStep = [&] {
    if (Board()->peripherals.count != HARDWARE_PERIPHERAL_MAX) return false;
    for (LinkedListNode* n = Board()->peripherals.first; n != nullptr; n = n->next)
      if (((Peripheral*)n->item)->syncState != PERIPHERAL_SYNC_DONE) return false;
    return true;
  };
  for (int life = 0; life < (c.stored ? 2 : 1); life++) {
    if (life == 1) rig.Stop();  // a restart reads the same image again
    Start();
    ASSERT_TRUE(rig.RunUntil([&] { return Board()->synced; }, 3000));
    rig.sim->deviceCode = -100;
    ASSERT_TRUE(rig.RunUntil(allInStep, 60000));
    EXPECT_EQ(c.count, Board()->peripheralCount);
    EXPECT_EQ(nullptr, Io(HARDWARE_PERIPHERAL_MAX));
    EXPECT_EQ(life + 1, rig.vd.LogCount(warning)) << "once per board object";
  }
  EXPECT_EQ(0, rig.vd.LogCount("Failed to initialize peripheral"));

  // The last I/O that fits takes values both ways; one beyond it is ignored.
  const uint16_t last = HARDWARE_PERIPHERAL_MAX - 1;
  uint64_t t = rig.Now();
  ComValue on;
  ComValue_SetBool(&on, 1);
  EXPECT_EQ(0, Peripheral_SetValue(Io(last), &on));
  // The rotation looks at one I/O per offer of the link, so the last one waits its turn.
  ASSERT_TRUE(rig.RunUntil([&] { return !ValuesOf(last, t).empty(); }, 5000));
  EXPECT_EQ(Hx(U16(last)) + "0901", Hx(ValuesOf(last, t)[0].m.body));
  rig.sim->SendValue(last, ParseValue("UI8(7)"));
  rig.sim->SendValue(last + 1, ParseValue("UI8(8)"));
  rig.Run(50);
  EXPECT_EQ(1, Io(last)->remoteReceived);
  EXPECT_EQ(1, Board()->peerOnline);
  rig.Run(3000);
  EXPECT_EQ(c.stored ? 2 : 1, rig.vd.LogCount(warning));
  rig.Stop();
}

INSTANTIATE_TEST_SUITE_P(Counts, BoardCountTest,
                         ::testing::Values(CountCase{"Answer124", 124, false}, CountCase{"Answer200", 200, false},
                                           CountCase{"Stored124", 124, true}, CountCase{"Stored200", 200, true}),
                         [](const ::testing::TestParamInfo<CountCase>& i) { return std::string(i.param.name); });

// A table that is full before the count is reached (other files in the
// image): the I/O whose file cannot be written never joins the list.
TEST_F(BoardTest, AnIOWhoseFileCannotBeMadeNeverJoins) {
  // Root, "device", "/PIO" and "/X" take four entries; files in "/X" all but 6 of the rest.
  ASSERT_EQ(0, HWFS_MakeDir(&rig.storage.fs, "/X"));
  for (int i = 0; i < HWFS_TABLE_SIZE - 4 - 6; i++) {
    std::string path = "/X/" + std::to_string(i);
    int h = HWFS_Open(&rig.storage.fs, path.c_str(), "w");
    ASSERT_GE(h, 0) << path;
    HWFS_Close(&rig.storage.fs, h);
  }
  rig.sim->count = 20;
  rig.sim->saveTime = 1700000000000ULL;
  rig.sim->deviceCode = 2;
  Start();
  ASSERT_TRUE(rig.RunUntil([&] { return Board()->synced; }, 3000));
  rig.sim->deviceCode = -100;
  EXPECT_EQ(6, Board()->peripherals.count);
  EXPECT_EQ(nullptr, Io(6));
  EXPECT_GE(rig.vd.LogCount("Failed to initialize peripheral: -2"), 1);
  // The I/Os it holds still sync with the board.
  EXPECT_TRUE(rig.RunUntil(
      [&] {
        for (LinkedListNode* n = Board()->peripherals.first; n != nullptr; n = n->next)
          if (((Peripheral*)n->item)->syncState != PERIPHERAL_SYNC_DONE) return false;
        return true;
      },
      10000));
  EXPECT_EQ(1, Board()->peerOnline);
  rig.Stop();
}

// A smaller count removes the I/Os past it, not the last ones in work order.
TEST_F(BoardTest, AShrinkingCountRemovesTheHighestIndexes) {
  StartSynced(4);
  // I/O 1 asks again and goes to the end of the work order.
  Io(1)->syncState = PERIPHERAL_SYNC_NEEDED;
  ASSERT_TRUE(rig.RunUntil([&] { return Io(1)->syncState == PERIPHERAL_SYNC_DONE; }, 3000));
  rig.Run(20);
  ASSERT_EQ(Io(1), (Peripheral*)Board()->peripherals.last->item);
  Board()->peripheralCount = 3;
  EXPECT_EQ(0, Hardware_ConfigurePeripherals(Board()));
  EXPECT_EQ(3, Board()->peripherals.count);
  for (uint16_t i = 0; i < 3; i++) EXPECT_NE(nullptr, Io(i)) << i;
  EXPECT_EQ(nullptr, Io(3));
  Board()->peripheralCount = 4;
  EXPECT_EQ(0, Hardware_ConfigurePeripherals(Board()));
  EXPECT_EQ(4, Board()->peripherals.count);
  EXPECT_NE(nullptr, Io(3));
  EXPECT_EQ(0, rig.vd.LogCount("Failed to register peripheral"));
}

TEST_F(BoardTest, NewerBoardRecordsAreAdoptedAndSaved) {
  std::string ai = IoRecord(1700000000500ULL, PERIPHERAL_TYPE_ANALOG_INPUT, 1, 1, true, "AI1");
  StartSynced(4, {{2, ai}});
  Peripheral* p = Io(2);
  EXPECT_STREQ("AI1", p->name);
  EXPECT_EQ(1700000000500ULL, p->saveTime);
  EXPECT_EQ(PERIPHERAL_TYPE_ANALOG_INPUT, p->type);
  EXPECT_NE(nullptr, p->settings);
  EXPECT_NE(nullptr, PointNamed("AI1"));
  std::string stored = FileBytes("/PIO/2.pio");
  EXPECT_EQ(Hx(ai.substr(0, 18)), Hx(stored.substr(0, 18)));
}

TEST_F(BoardTest, IOsInStepAreNotAskedAgain) {
  // Fresh I/Os take the board's newer records (code 2) on their first ask.
  std::map<uint16_t, std::string> records;
  for (uint16_t i = 0; i < 4; i++)
    records[i] = IoRecord(1700000000500ULL, PERIPHERAL_TYPE_ANALOG_INPUT, (uint8_t)(i + 1), 1, true,
                          "AI" + std::to_string(i));
  StartSynced(4, records);
  size_t asked = rig.sim->Of("Peripheral").size();
  // Well past the requests' time-out and resend: nothing is due any more.
  rig.Run(5000);
  EXPECT_EQ(asked, rig.sim->Of("Peripheral").size());
  for (uint16_t i = 0; i < 4; i++) EXPECT_EQ(PERIPHERAL_SYNC_DONE, Io(i)->syncState) << i;
}

TEST_F(BoardTest, TheBoardsOwnRequestsGetZeroOneOrTwoWithTheRecord) {
  StartSynced(2);
  uint64_t mine = Io(1)->saveTime;
  struct Case {
    uint64_t saveTime;
    int code;
  } cases[] = {{mine, 1}, {mine + 10, 0}, {mine, 2}};
  for (const Case& c : cases) {
    int code = -99;
    std::string rest;
    rig.sim->RequestPeripheral(1, IoRecord(c.saveTime, PERIPHERAL_TYPE_DIGITAL_OUTPUT, 2, 2, true, "DO2"),
                               [&](int k, std::string body) {
                                 code = k;
                                 rest = body;
                               });
    ASSERT_TRUE(rig.RunUntil([&] { return code != -99; }, 2000));
    EXPECT_EQ(c.code, code) << c.saveTime;
    if (c.code == 2) {
      std::string own;
      Buffer b;
      Buffer_Allocate(&b, 128, 1);
      Peripheral_BuildBuffer(Io(1), &b);
      own.assign((const char*)b.data, b.length);
      Buffer_Free(&b);
      EXPECT_EQ(Hx(own), Hx(rest));
    }
  }
  EXPECT_STREQ("DO2", Io(1)->name);
  EXPECT_EQ(mine + 10, Io(1)->saveTime);
}

TEST_F(BoardTest, RecordsFromTheBoardAreReadWithinTheirLimits) {
  StartSynced(2);
  // A name that never ends: refused, never read past.
  std::string noNul = "\x03" + U64(Io(0)->saveTime + 5) + std::string("\x02\x01\x01\x03", 4) + std::string(120, 'N');
  int code = -99;
  rig.sim->RequestPeripheral(0, noNul, [&](int k, std::string) { code = k; });
  rig.Run(2500);
  EXPECT_EQ(-1000, code);  // no answer
  EXPECT_STREQ("", Io(0)->name);
  // A 40-character name is cut to 32.
  code = -99;
  rig.sim->RequestPeripheral(0, IoRecord(Io(0)->saveTime + 5, 3, 1, 2, true, std::string(40, 'L')),
                             [&](int k, std::string) { code = k; });
  ASSERT_TRUE(rig.RunUntil([&] { return code != -99; }, 2000));
  EXPECT_EQ(0, code);
  EXPECT_EQ(std::string(32, 'L'), Io(0)->name);
  // A name cut at 32 bytes ends on a whole character.
  code = -99;
  rig.sim->RequestPeripheral(0, IoRecord(Io(0)->saveTime + 5, 3, 1, 2, true, std::string(31, 'L') + "\xC3\xA4"),
                             [&](int k, std::string) { code = k; });
  ASSERT_TRUE(rig.RunUntil([&] { return code != -99; }, 2000));
  EXPECT_EQ(0, code);
  EXPECT_EQ(std::string(31, 'L'), Io(0)->name);
  // A byte of no UTF-8 character shows as '?', so the device data can show the name.
  code = -99;
  rig.sim->RequestPeripheral(0, IoRecord(Io(0)->saveTime + 5, 3, 1, 2, true, "AI\xFFx"), [&](int k, std::string) { code = k; });
  ASSERT_TRUE(rig.RunUntil([&] { return code != -99; }, 2000));
  EXPECT_EQ(0, code);
  EXPECT_STREQ("AI?x", Io(0)->name);
  // Settings with a NaN float are refused: answered -1, the I/O keeps its whole record.
  const uint64_t kept = Io(0)->saveTime;
  const std::string stored = FileBytes("/PIO/0.pio");
  const std::string nanSettings = Unhex("02 01 00 7F C0 00 00 42 C8 00 00 00 00 00 00 41 20 00 00 "
                                        "00 00 00 00 00 00 00 00 00 00 00 00");
  code = -99;
  rig.sim->RequestPeripheral(0, IoRecord(kept + 5, PERIPHERAL_TYPE_ANALOG_OUTPUT, 1, 2, true, "AO1", 0, nanSettings),
                             [&](int k, std::string) { code = k; });
  ASSERT_TRUE(rig.RunUntil([&] { return code != -99; }, 2000));
  EXPECT_EQ(-1, code);
  EXPECT_EQ(3, Io(0)->type);
  EXPECT_EQ(kept, Io(0)->saveTime);
  EXPECT_STREQ("AI?x", Io(0)->name);
  EXPECT_EQ(Hx(stored), Hx(FileBytes("/PIO/0.pio")));
  EXPECT_EQ(1, rig.vd.LogCount("refused the settings of"));
  // A "Firmware" report with an overlong model name does no harm.
  rig.sim->SendFirmware(std::string("\x01\x02\x07", 3) + std::string(300, 'M'));
  rig.Run(100);
  EXPECT_EQ(1, Board()->peerOnline);
}

// The board answers an I/O's settings request with something the controller
// refuses: a record (code 2) it cannot take, or an error code. The I/O keeps
// its own settings and asks again at a pace that grows from 1 s to a minute,
// with one log line for the episode; a sound record after that is taken.
struct RefusalCase {
  const char* name;
  std::string record;  // what the board holds and answers with (code 2)
  int code;            // the board's fixed answer code, -100 by the rules
  const char* line;    // the episode's one log line
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class BoardRefusalTest : public BoardTest, public ::testing::WithParamInterface<RefusalCase> {};

const uint64_t kBoardTime = 1700000000500ULL;

TEST_P(BoardRefusalTest, ARefusedAnswerIsAskedForAgainAtAGrowingPace) {
  const RefusalCase& c = GetParam();
  rig.sim->count = 1;
  rig.sim->saveTime = 1700000000000ULL;
  rig.sim->deviceCode = 2;
  rig.sim->records = {{0, c.record}};
  rig.sim->peripheralCode = c.code;
  Start();
  ASSERT_TRUE(rig.RunUntil([&] { return Board()->synced && Board()->peripherals.count == 1; }, 3000));
  rig.sim->deviceCode = -100;
  ASSERT_TRUE(rig.RunUntil([&] { return !rig.sim->Of("Peripheral").empty(); }, 3000));
  const std::string fresh = FileBytes("/PIO/0.pio");
  const uint64_t first = rig.sim->Of("Peripheral")[0].time;
  rig.Run(first + 10000 - rig.Now());

  std::vector<uint64_t> asks;
  for (auto& h : rig.sim->Of("Peripheral"))
    if (h.time < first + 10000) asks.push_back(h.time);
  ASSERT_GE(asks.size(), 2u) << "asked again";
  EXPECT_LE(asks.size(), 5u);
  for (size_t i = 2; i < asks.size(); i++) EXPECT_GE(asks[i] - asks[i - 1], asks[i - 1] - asks[i - 2]) << i;
  EXPECT_GE(asks[1] - asks[0], (uint64_t)PERIPHERAL_SYNC_BACKOFF_MIN_MS);
  EXPECT_EQ(1, rig.vd.LogCount(c.line));
  // The controller's settings stay as they were.
  EXPECT_EQ(0u, Io(0)->saveTime);
  EXPECT_EQ(PERIPHERAL_TYPE_NONE, Io(0)->type);
  EXPECT_STREQ("", Io(0)->name);
  EXPECT_EQ(Hx(fresh), Hx(FileBytes("/PIO/0.pio")));

  // The board's record becomes sound: the next ask, at most a minute on, takes it.
  const std::string sound = IoRecord(kBoardTime + 100, PERIPHERAL_TYPE_ANALOG_INPUT, 1, 1, true, "AI1");
  rig.sim->records[0] = sound;
  rig.sim->peripheralCode = -100;
  ASSERT_TRUE(rig.RunUntil([&] { return Io(0)->syncState == PERIPHERAL_SYNC_DONE; }, 65000, 50));
  EXPECT_EQ(kBoardTime + 100, Io(0)->saveTime);
  EXPECT_STREQ("AI1", Io(0)->name);
  EXPECT_EQ(Hx(sound.substr(0, 18)), Hx(FileBytes("/PIO/0.pio").substr(0, 18)));
  EXPECT_EQ(1, rig.vd.LogCount(c.line));
  // In step: nothing more is asked.
  size_t asked = rig.sim->Of("Peripheral").size();
  rig.Run(5000, 50);
  EXPECT_EQ(asked, rig.sim->Of("Peripheral").size());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BoardRefusalTest,
    ::testing::Values(
        // An analog output whose scaling holds a NaN.
        RefusalCase{"NaNScaling",
                    IoRecord(kBoardTime, PERIPHERAL_TYPE_ANALOG_OUTPUT, 1, 2, true, "AO1", 0,
                             Unhex("02 01 00 7F C0 00 00 42 C8 00 00 00 00 00 00 41 20 00 00 "
                                   "00 00 00 00 00 00 00 00 00 00 00 00")),
                    -100, "refused the settings of"},
        RefusalCase{"UnknownVersion",
                    "\x09" + IoRecord(kBoardTime, PERIPHERAL_TYPE_DIGITAL_OUTPUT, 1, 2, true, "DO1").substr(1), -100,
                    "record of I/O 0 does not read: -2"},
        // A name that never ends inside the record.
        RefusalCase{"HeaderDoesNotParse",
                    "\x03" + U64(kBoardTime) + std::string("\x03\x01\x02\x03", 4) + std::string(40, 'N'), -100,
                    "record of I/O 0 does not read: -1"},
        RefusalCase{"TypeOver10", IoRecord(kBoardTime, 11, 1, 2, true, "X"), -100, "record of I/O 0 names type 11"},
        RefusalCase{"NegativeCode", IoRecord(kBoardTime, PERIPHERAL_TYPE_DIGITAL_OUTPUT, 1, 2, true, "DO1"), -3,
                    "Sync peripheral response error: -3"},
        RefusalCase{"UnknownCode", IoRecord(kBoardTime, PERIPHERAL_TYPE_DIGITAL_OUTPUT, 1, 2, true, "DO1"), 7,
                    "Sync peripheral response unknown code: 7"}),
    CaseName<RefusalCase>);

// The board refuses the controller's "Device" request: the settings stay
// unsynced and are sent again at a pace growing from 6 s to a minute, with one
// log line for the episode; an answer by the rules after that syncs them.
struct DeviceRefusalCase {
  const char* name;
  int code;
  const char* line;
};

void PrintTo(const DeviceRefusalCase& c, std::ostream* os) { *os << c.name; }

class BoardDeviceRefusalTest : public BoardTest, public ::testing::WithParamInterface<DeviceRefusalCase> {};

TEST_P(BoardDeviceRefusalTest, ARefusedDeviceAnswerIsSentAgainAtAGrowingPace) {
  const DeviceRefusalCase& c = GetParam();
  rig.sim->deviceCode = c.code;
  Start();
  ASSERT_TRUE(rig.RunUntil([&] { return !rig.sim->Of("Device").empty(); }, 3000));
  const uint64_t first = rig.sim->Of("Device")[0].time;
  rig.Run(first + 60000 - rig.Now(), 50);
  std::vector<uint64_t> asks;
  for (auto& h : rig.sim->Of("Device"))
    if (h.time < first + 60000) asks.push_back(h.time);
  ASSERT_GE(asks.size(), 2u);
  EXPECT_LE(asks.size(), 5u);
  EXPECT_GE(asks[1] - asks[0], (uint64_t)HARDWARE_SYNC_WAIT_MS);
  for (size_t i = 2; i < asks.size(); i++) EXPECT_GE(asks[i] - asks[i - 1], asks[i - 1] - asks[i - 2]) << i;
  EXPECT_EQ(1, rig.vd.LogCount(c.line));
  EXPECT_EQ(0, Board()->synced);
  EXPECT_EQ(-1, Board()->fwTarget);
  rig.sim->deviceCode = -100;
  ASSERT_TRUE(rig.RunUntil([&] { return Board()->synced == 1; }, 65000, 50));
  EXPECT_EQ(1, rig.vd.LogCount(c.line));
}

INSTANTIATE_TEST_SUITE_P(Answers, BoardDeviceRefusalTest,
                         ::testing::Values(DeviceRefusalCase{"NegativeCode", -2, "Sync device response error: -2"},
                                           DeviceRefusalCase{"NoCode", -101, "Sync device response holds no code"},
                                           DeviceRefusalCase{"UnknownCode", 5, "Sync device response unknown code: 5"}),
                         CaseName<DeviceRefusalCase>);

// A refusal holds back only the same record: a change made on the controller
// is news for the board and goes at once.
TEST_F(BoardTest, AChangeOnTheControllerEndsTheRefusalWait) {
  rig.sim->count = 1;
  rig.sim->saveTime = 1700000000000ULL;
  rig.sim->deviceCode = 2;
  rig.sim->peripheralCode = -3;
  Start();
  ASSERT_TRUE(rig.RunUntil([&] { return Board()->synced && Board()->peripherals.count == 1; }, 3000));
  rig.sim->deviceCode = -100;
  // Refused twice: the next ask waits 4 s.
  ASSERT_TRUE(rig.RunUntil([&] { return rig.sim->Of("Peripheral").size() >= 3; }, 5000));
  size_t asked = rig.sim->Of("Peripheral").size();
  rig.Run(500);
  EXPECT_EQ(asked, rig.sim->Of("Peripheral").size());
  rig.sim->peripheralCode = -100;
  Io(0)->saveTime = SystemTimeMS(nullptr);
  Io(0)->syncState = PERIPHERAL_SYNC_NEEDED;
  ASSERT_TRUE(rig.RunUntil([&] { return Io(0)->syncState == PERIPHERAL_SYNC_DONE; }, 500));
  EXPECT_EQ(asked + 1, rig.sim->Of("Peripheral").size());
  EXPECT_EQ(1, rig.vd.LogCount("Sync peripheral response error: -3"));
}

// --- values ------------------------------------------------------------------------------

TEST_F(BoardTest, ASetValueGoesAtOnceAndEveryValueAgainEvery10s) {
  StartSynced(3, {{1, IoRecord(1700000000500ULL, PERIPHERAL_TYPE_DIGITAL_OUTPUT, 1, 2, true, "DO1")}});
  rig.Run(10500);
  uint64_t t = rig.Now();
  ComValue on;
  ComValue_SetBool(&on, 1);
  EXPECT_EQ(0, Peripheral_SetValue(Io(1), &on));
  EXPECT_EQ(1, Peripheral_SetValue(Io(1), &on));
  rig.Run(10);
  std::vector<McuSimulator::Heard> v = ValuesOf(1, t);
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ("0001" "0901", Hx(v[0].m.body));
  rig.Run(10000);
  v = ValuesOf(1, t);
  ASSERT_EQ(2u, v.size());
  EXPECT_EQ(10000u, v[1].time - v[0].time);
  // The I/Os nobody set go round too.
  EXPECT_GE(ValuesOf(0, t).size(), 1u);
  EXPECT_GE(ValuesOf(2, t).size(), 1u);
}

TEST_F(BoardTest, AnAnalogInputConvertsThroughItsSensorCurve) {
  ASSERT_EQ(0, RunCommand("mkdir -p sensors"));
  ASSERT_TRUE(WriteFile(rig.vd.Path("sensors/T3.json"), "{\"start\":-50,\"step\":10,\"values\":[803.1,842.7,882.2]}"));
  // Analog input settings: version 4, measurement Ohm, sensor "T3", unit, scaling, filter.
  std::string settings = std::string("\x04\x01", 2) + "T3" + std::string(1, '\0') + std::string(1, '\0') +
                         std::string(16, '\0') + std::string(12, '\0');
  StartSynced(6, {{5, IoRecord(1700000000500ULL, PERIPHERAL_TYPE_ANALOG_INPUT, 1, 1, true, "AI", 0, settings)}});
  ASSERT_STREQ("T3", ((Peripheral_AnalogInput*)Io(5)->settings)->sensor);
  WireMessage m;
  m.type = kTypeUnAck;
  m.body = Unhex("00050A44579CCD");
  rig.sim->SendRaw(m);
  rig.Run(50);
  VirtualPoint* point = PointNamed("AI");
  ASSERT_NE(nullptr, point);
  EXPECT_STREQ("FLOAT(-35.00)", ComValue_ToString(&point->value));
  EXPECT_NEAR(862.45, Io(5)->remoteValue.payload.f, 0.001);
  // The same report again changes nothing.
  Io(5)->remoteReceived = 0;
  rig.sim->SendRaw(m);
  rig.Run(50);
  EXPECT_EQ(0, Io(5)->remoteReceived);
}

TEST_F(BoardTest, AFreeOutputFollowsItsPointAnOwnedOneDoesNot) {
  StartSynced(2, {{1, IoRecord(1700000000500ULL, PERIPHERAL_TYPE_DIGITAL_OUTPUT, 1, 2, true, "DO1")}});
  VirtualPoint* point = PointNamed("DO1");
  ASSERT_NE(nullptr, point);
  ComValue on, off;
  ComValue_SetBool(&on, 1);
  ComValue_SetBool(&off, 0);
  ASSERT_EQ(0, VirtualPoint_WriteValue(point, &on));
  rig.Run(20);
  EXPECT_EQ(1, Io(1)->value.payload.b);
  int block = 0, other = 0;
  ASSERT_EQ(0, Peripheral_TakeOwnership(Io(1), nullptr, &block));
  EXPECT_EQ(1, Peripheral_TakeOwnership(Io(1), nullptr, &block));
  EXPECT_EQ(-1, Peripheral_TakeOwnership(Io(1), nullptr, &other));
  EXPECT_EQ(-1, Peripheral_ReleaseOwnership(Io(1), nullptr, &other));
  ASSERT_EQ(0, VirtualPoint_WriteValue(point, &off));
  rig.Run(20);
  EXPECT_EQ(1, Io(1)->value.payload.b);
  ASSERT_EQ(0, Peripheral_ReleaseOwnership(Io(1), nullptr, &block));
}

TEST_F(BoardTest, RenamingAnEnabledIOReplacesItsPointInTheSamePass) {
  StartSynced(2, {{1, IoRecord(1700000000500ULL, PERIPHERAL_TYPE_DIGITAL_OUTPUT, 1, 2, true, "DO1")}});
  ASSERT_NE(nullptr, PointNamed("DO1"));
  snprintf(Io(1)->name, sizeof Io(1)->name, "Pump");
  ASSERT_EQ(0, Peripheral_SyncVirtualPoint(Io(1)));
  EXPECT_EQ(nullptr, PointNamed("DO1"));
  EXPECT_NE(nullptr, PointNamed("Pump"));
  EXPECT_EQ(Io(1)->point, PointNamed("Pump"));
}

TEST_F(BoardTest, TheClockIOGoesOutOnlyWhenSet) {
  StartSynced(2, {{1, IoRecord(1700000000500ULL, PERIPHERAL_TYPE_RTC, 1, 0, true, "INT/RTC", 0, std::string("\x01\x00\x00", 3))}});
  ASSERT_EQ(1, Io(1)->isRtc);
  uint64_t t = rig.Now();
  ComValue board;
  ComValue_SetUInt64(&board, 1700000000000ULL);
  rig.sim->SendValue(1, board);  // the board's own clock reading
  rig.Run(25000);
  for (auto& h : ValuesOf(1, t)) ADD_FAILURE() << "sent at " << h.time - t << ": " << Hx(h.m.body);
  EXPECT_EQ(0, Peripheral_GetValue(Io(1), ComValue_Type_UI64, nullptr, 1));
  ComValue set;
  ComValue_SetUInt64(&set, 1800000000000ULL);
  ASSERT_EQ(0, Peripheral_SetValue(Io(1), &set));
  rig.Run(25000);
  std::vector<McuSimulator::Heard> v = ValuesOf(1, t);
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ("0001" "04" + Hx(U64(1800000000000ULL)), Hx(v[0].m.body));
}

TEST_F(BoardTest, WhileTheBootloaderProgramsOnlyHeartbeatsGoOut) {
  StartSynced(2);
  rig.Run(100);
  // Held in place: the client itself would move on (nothing to program here).
  Board()->bootloader->disabled = 1;
  Board()->bootloader->state = QBC_STATE_PROGRAMING;
  uint64_t t = rig.Now();
  ComValue v;
  ComValue_SetBool(&v, 1);
  Peripheral_SetValue(Io(0), &v);
  Io(1)->syncState = PERIPHERAL_SYNC_NEEDED;
  Board()->synced = 0;
  rig.Run(12000);
  EXPECT_EQ(0u, ValuesOf(0, t).size());
  int asks = 0;
  for (auto& h : rig.sim->Of("Peripheral")) asks += h.time >= t;
  for (auto& h : rig.sim->Of("Device")) asks += h.time >= t;
  EXPECT_EQ(0, asks);
  int beats = 0;
  for (uint64_t b : rig.sim->TimesOf("Heartbeat")) beats += b >= t;
  EXPECT_GE(beats, 11);
  Board()->bootloader->state = QBC_STATE_IDLE;
  Board()->bootloader->disabled = 0;
  rig.Run(2000);
  EXPECT_GE(ValuesOf(0, t).size(), 1u);
}

// --- the quiet pass -------------------------------------------------------------------------

// A pass that waits (here for the next "Device" try, the board online but not
// answering it) skips everything past the transport until its kept due time.
// Each change below must be seen by the first pass after it, with the clock
// standing still: the kept time can never hide new work.
struct QuietCase {
  const char* name;
  bool mute;   // the board falls silent first, so the link is muted
  bool frame;  // the change is a frame from the board
  std::function<void(tuvotest::BoardRig&)> change;
  std::function<bool(Hardware*)> seen;
};

void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }

class BoardQuietTest : public BoardTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(BoardQuietTest, TheFirstPassAfterAChangeSeesIt) {
  const QuietCase& c = GetParam();
  rig.sim->answerDevice = false;
  Start();
  rig.Run(2000);
  ASSERT_EQ(1, Board()->peerOnline);
  if (c.mute) {
    rig.sim->heartbeats = false;
    rig.Run(3500);
    ASSERT_EQ(1, Board()->linkMuted);
  }
  rig.Pass();
  ASSERT_GT(Board()->quietUntil, rig.Now()) << "the pass before the change must be a quiet one";
  uint32_t frames = rig.link.framesReceived;
  c.change(rig);
  ASSERT_FALSE(c.seen(Board()));
  // A frame the board sent is checked in the pass that reads it.
  rig.Pass();
  for (int i = 0; i < 200 && c.frame && rig.link.framesReceived == frames; i++) rig.Pass();
  EXPECT_TRUE(c.seen(Board())) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, BoardQuietTest,
    ::testing::Values(
        QuietCase{"EEPROM reset asked", false, false, [](BoardRig&) { Hardware_ResetEx(g_Hardware, 1); },
                  [](Hardware* b) { return b->eraseSendAt != 0; }},
        QuietCase{"bootloader told to erase", false, false,
                  [](BoardRig&) { QuorvaneBootloaderClient_EraseApp(g_Hardware->bootloader); },
                  // Only the client's work moves lastState: it took up the new state.
                  [](Hardware* b) { return b->bootloader->lastState != QBC_STATE_IDLE; }},
        QuietCase{"board reports its running firmware", false, true,
                  [](BoardRig& r) {
                    r.sim->fwVersion = 7;
                    r.sim->SendBootloaderHeartbeat();
                  },
                  [](Hardware* b) { return b->fwTarget == 7; }},
        QuietCase{"a frame reaches the muted link", true, true,
                  [](BoardRig& r) { r.sim->SendValue(0, ParseValue("UI8(1)")); },
                  [](Hardware* b) { return b->linkMuted == 0; }}),
    CaseName<QuietCase>);

// The kept time is exact: the "Device" try and the end of the online window
// come in the very millisecond they are due, not a pass later.
TEST_F(BoardTest, TheQuietPassEndsAtTheDueMillisecond) {
  rig.sim->answerDevice = false;
  Start();
  rig.Run(2000);
  uint64_t due = Board()->nextSync;
  ASSERT_GT(due, rig.Now());
  rig.Run(due - 1 - rig.Now(), 1);
  EXPECT_EQ(due, Board()->nextSync);
  rig.Run(1, 1);
  EXPECT_EQ(rig.Now() + HARDWARE_SYNC_WAIT_MS, Board()->nextSync);
  rig.sim->heartbeats = false;
  rig.Run(10);
  uint64_t last = Board()->lastHeartbeat;
  rig.Run(last + HARDWARE_ONLINE_MS - 1 - rig.Now(), 1);
  EXPECT_EQ(1, Board()->peerOnline);
  EXPECT_EQ(0, Board()->linkMuted);
  rig.Run(1, 1);
  EXPECT_EQ(0, Board()->peerOnline);
  EXPECT_EQ(1, Board()->linkMuted);
}

// --- the device "IO" ----------------------------------------------------------------------

TEST_F(BoardTest, TheDeviceIOAndItsData) {
  ASSERT_EQ(0, RunCommand("mkdir -p sensors"));
  StartSynced(4, {{3, IoRecord(1700000000500ULL, PERIPHERAL_TYPE_DIGITAL_OUTPUT, 3, 2, true, "DO3")}});
  VirtualDevice* d = Board()->device;
  ASSERT_NE(nullptr, d);
  EXPECT_STREQ(ComID_ToString(&g_TuvoCore.deviceId), d->id.text);
  EXPECT_STREQ("I/O Controller", json_string_value(json_object_get(d->json, "name")));
  // The board keeps its own settings: its device file never holds them.
  json_t* file = rig.vd.Load(std::string("virtual/") + d->id.text + ".IO");
  if (file != nullptr) {
    EXPECT_EQ(nullptr, json_object_get(file, "data"));
  }
  json_decref(file);

  json_t* data = json_object_get(d->json, "data");
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(2, json_integer_value(json_object_get(data, "version")));
  json_t* hw = json_object_get(data, "hardware");
  for (const char* k : {"fwTarget", "fwRelease", "deviceType", "revision", "mode", "modelName", "modelID", "hwVersion",
                        "hwBeta", "fwVersion", "fwLatest"})
    EXPECT_NE(nullptr, json_object_get(hw, k)) << k;
  EXPECT_STREQ(HARDWARE_DEVICE_TYPE, json_string_value(json_object_get(hw, "deviceType")));
  json_t* list = json_object_get(data, "peripherals");
  ASSERT_EQ(4u, json_array_size(list));
  json_t* io3 = nullptr;
  for (size_t i = 0; i < json_array_size(list); i++)
    if (json_integer_value(json_object_get(json_array_get(list, i), "index")) == 3) io3 = json_array_get(list, i);
  EXPECT_EQ("{\"configured\":true,\"direction\":\"MWSR\",\"enabled\":true,\"id\":3,\"index\":3,\"logInterval\":0,"
            "\"name\":\"DO3\",\"settings\":{\"inverted\":false,\"maxOffTime\":0,\"maxOnTime\":0,\"minOffTime\":0,"
            "\"minOnTime\":0},\"type\":\"DigitalOutput\"}",
            VirtualDeviceRig::Compact(io3));
  EXPECT_EQ(0u, json_array_size(json_object_get(data, "sensors")));

  // Disabling I/O 3 by commit removes its point and sends its record.
  ASSERT_NE(nullptr, PointNamed("DO3"));
  json_t* commit = json_loads("{\"peripherals\":[{\"index\":3,\"enabled\":false}]}", 0, nullptr);
  ASSERT_EQ(0, VirtualDevice_SetData(d, commit));
  json_decref(commit);
  uint64_t t = rig.Now();
  ASSERT_EQ(0, VirtualDevice_CommitData(d));
  EXPECT_EQ(nullptr, PointNamed("DO3"));
  EXPECT_STREQ("DO3", Io(3)->name);
  rig.Run(1500);
  bool sent = false;
  for (auto& h : rig.sim->Of("Peripheral"))
    if (h.time >= t && h.m.body.substr(0, 2) == U16(3)) sent = (h.m.body[14] & 2) == 0;
  EXPECT_TRUE(sent);

  // An equal fwTarget saves nothing.
  uint64_t saved = Board()->saveTime;
  std::string before = FileBytes("device");
  json_t* same = json_pack("{s:{s:i}}", "hardware", "fwTarget", -1);
  EXPECT_EQ(0, Hardware_CreateHandle(Board()->model, Board(), same, d));
  json_decref(same);
  EXPECT_EQ(saved, Board()->saveTime);
  EXPECT_EQ(Hx(before), Hx(FileBytes("device")));

  // Sensor curves through the model's operations.
  json_t* curve = json_loads("{\"start\":0,\"step\":1,\"values\":[1,2]}", 0, nullptr);
  EXPECT_EQ(0, Board()->model->sensorInstall(Board(), "PT9", curve));
  json_decref(curve);
  json_t* sensors = json_object_get(json_object_get(d->json, "data"), "sensors");
  ASSERT_EQ(1u, json_array_size(sensors));
  EXPECT_STREQ("PT9", json_string_value(json_object_get(json_array_get(sensors, 0), "name")));
  EXPECT_EQ(0, Board()->model->sensorDelete(Board(), "PT9"));
  EXPECT_EQ(0u, json_array_size(json_object_get(json_object_get(d->json, "data"), "sensors")));
}

// The board's release fills its 16 bytes without a NUL; one cut there inside a
// character is kept to its whole characters, so the device data still shows it.
TEST_F(BoardTest, ABoardReleaseCutInsideACharacterIsShown) {
  rig.sim->release = "beta-pohjoissei\xC3\xA4";  // 17 bytes: the 16 end inside "ä"
  StartSynced(1);
  EXPECT_STREQ("beta-pohjoissei", Board()->fwRelease);
  json_t* data = Hardware_GetHandle(Board());
  EXPECT_STREQ("beta-pohjoissei", json_string_value(json_object_get(json_object_get(data, "hardware"), "fwRelease")));
  json_decref(data);
}

// Committed settings the I/O cannot hold as given never leave it showing nothing:
// a number past the float range is refused whole (the old settings kept), a
// long name or sensor is cut on a whole character.
TEST_F(BoardTest, CommittedSettingsAreShownBackOrRefusedWhole) {
  ASSERT_EQ(0, RunCommand("mkdir -p sensors"));
  const std::string settings = LinearInputSettings();
  StartSynced(2, {{1, IoRecord(1700000000500ULL, PERIPHERAL_TYPE_ANALOG_INPUT, 1, 1, true, "AI1", 0, settings)}});
  VirtualDevice* d = Board()->device;
  ASSERT_NE(nullptr, d);
  // The I/O's settings as the device data shows them.
  auto shown = [&] {
    json_t* data = json_incref(json_object_get(d->json, "data"));
    json_t* list = json_object_get(data, "peripherals");
    std::string s = "<none>";
    for (size_t i = 0; i < json_array_size(list); i++)
      if (json_integer_value(json_object_get(json_array_get(list, i), "index")) == 1)
        s = VirtualDeviceRig::Compact(json_object_get(json_array_get(list, i), "settings"));
    json_decref(data);
    return s;
  };
  auto commit = [&](const char* text) {
    json_t* j = json_loads(text, 0, nullptr);
    ASSERT_NE(nullptr, j) << text;
    ASSERT_EQ(0, VirtualDevice_SetData(d, j));
    json_decref(j);
    ASSERT_EQ(0, VirtualDevice_CommitData(d));
  };
  const std::string before = shown();
  EXPECT_NE(before.find("\"inMax\":10.0"), std::string::npos) << before;
  commit(R"({"peripherals":[{"index":1,"name":"Ulkoanturi, pohjoisseinä, katoäx","settings":{"sensor":"Linear","linear":{"inMax":1e39}}}]})");
  EXPECT_EQ(before, shown());
  EXPECT_EQ(1, rig.vd.LogCount("Hardware: refused the settings of I/O 1"));
  EXPECT_STREQ("Ulkoanturi, pohjoisseinä, kato", Io(1)->name);  // 34 bytes, the cut at 32 inside "ä"
  commit(R"({"peripherals":[{"index":1,"settings":{"sensor":"Ulkoanturi, pohjoisseinä","linear":{"inMin":-1e38}}}]})");
  const std::string after = shown();
  EXPECT_NE(after.find("\"sensor\":\"Ulkoanturi, pohjoissein\""), std::string::npos) << after;
  EXPECT_NE(after.find("\"inMin\":-9.99999968"), std::string::npos) << after;
}

// --- saves the image does not take ------------------------------------------------------

// Every place that saves the board settings or an I/O's record, with an image
// that takes no write: what the caller is told, then the save owed until the
// image takes writes again, when the image comes to hold what the board holds.
struct SaveCase {
  const char* name;
  // Acts with the image failing; checks what the caller was told.
  std::function<void(tuvotest::BoardRig&, Hardware*)> act;
};

void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class BoardSaveTest : public BoardTest, public ::testing::WithParamInterface<SaveCase> {
 protected:
  // The image holds the settings and every I/O's record as the board has them.
  void ExpectImageHolds() {
    uint8_t record[HARDWARE_DEVICE_RECORD_SIZE];
    Hardware_BuildRecord(Board(), record);
    EXPECT_EQ(Hx(std::string((const char*)record, sizeof record)), Hx(FileBytes("device")));
    for (LinkedListNode* n = Board()->peripherals.first; n != nullptr; n = n->next) {
      Peripheral* p = (Peripheral*)n->item;
      Buffer b;
      ASSERT_EQ(0, Buffer_Allocate(&b, 128, 1));
      ASSERT_EQ(0, Peripheral_BuildBuffer(p, &b));
      std::string path = "/PIO/" + std::to_string(p->index) + ".pio";
      EXPECT_EQ(Hx(std::string((const char*)b.data, b.length)), Hx(FileBytes(path.c_str()))) << path;
      Buffer_Free(&b);
    }
  }
};

TEST_P(BoardSaveTest, AFailedSaveIsOwedUntilTheImageHoldsIt) {
  ASSERT_EQ(0, RunCommand("mkdir -p sensors"));
  StartSynced(2, {{1, IoRecord(1700000000500ULL, PERIPHERAL_TYPE_DIGITAL_OUTPUT, 1, 2, true, "Pump")}});
  rig.Run(100);
  ASSERT_FALSE(Hardware_SavesPending(Board()));
  FailImage(true);
  GetParam().act(rig, Board());
  EXPECT_TRUE(Hardware_SavesPending(Board()));
  // Tried again and again while the image fails, logged when it first failed.
  int logged = rig.vd.LogCount("could not be saved");
  EXPECT_GE(logged, 1);
  rig.Run(3000);
  EXPECT_TRUE(Hardware_SavesPending(Board()));
  EXPECT_EQ(logged, rig.vd.LogCount("could not be saved"));
  FailImage(false);
  rig.Run(HARDWARE_SAVE_RETRY_MS + 20);
  EXPECT_FALSE(Hardware_SavesPending(Board()));
  ExpectImageHolds();
  // The controller's next start reads what it had.
  uint64_t saveTime = Board()->saveTime;
  int32_t target = Board()->fwTarget;
  std::string name = Io(1)->name;
  rig.Stop();
  rig.sim->answerDevice = false;
  ASSERT_EQ(0, rig.Start());
  EXPECT_EQ(saveTime, Board()->saveTime);
  EXPECT_EQ(target, Board()->fwTarget);
  ASSERT_NE(nullptr, Io(1));
  EXPECT_EQ(name, Io(1)->name);
}

void Commit(VirtualDevice* d, const char* text, int expect) {
  json_t* j = json_loads(text, 0, nullptr);
  ASSERT_NE(nullptr, j) << text;
  ASSERT_EQ(0, VirtualDevice_SetData(d, j));
  json_decref(j);
  EXPECT_EQ(expect, VirtualDevice_CommitData(d)) << text;
}

// What a client reads back with "get": pending or committed, and its text.
std::string ClientData(VirtualDevice* d) {
  json_t* j = VirtualDevice_GetData(d);
  std::string s = VirtualDeviceRig::Compact(j);
  json_decref(j);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Places, BoardSaveTest,
    ::testing::Values(
        // Not answered as done: the I/O keeps its old settings and the commit stays pending.
        SaveCase{"a committed I/O",
                 [](BoardRig&, Hardware* b) {
                   Commit(b->device, R"({"peripherals":[{"index":1,"name":"Fan"}]})", -4);
                   EXPECT_STREQ("Pump", Hardware_GetPeripheral(b, 1)->name);
                   std::string got = ClientData(b->device);
                   EXPECT_NE(got.find("\"commited\":false"), std::string::npos) << got;
                   EXPECT_NE(got.find("\"Fan\""), std::string::npos) << got;
                 }},
        SaveCase{"a committed firmware target",
                 [](BoardRig&, Hardware* b) {
                   Commit(b->device, R"({"hardware":{"fwTarget":7}})", -4);
                   EXPECT_EQ(-1, b->fwTarget);
                   EXPECT_EQ(-1, b->mcuInfo.fwTarget);
                 }},
        SaveCase{"a firmware start",
                 [](BoardRig&, Hardware* b) {
                   uint64_t saved = b->saveTime;
                   json_t* params = json_pack("{s:i}", "version", 9);
                   EXPECT_EQ(-1, b->model->firmwareStart(b, "x", params));
                   json_decref(params);
                   EXPECT_EQ(-1, b->fwTarget);
                   EXPECT_EQ(saved, b->saveTime);
                   EXPECT_EQ(1, b->synced);
                   EXPECT_EQ(QBC_STATE_IDLE, b->bootloader->state);
                 }},
        // Kept in the board's memory and sent to the board; the image gets it later.
        SaveCase{"the pin of the running firmware",
                 [](BoardRig& r, Hardware* b) {
                   r.sim->fwVersion = 7;
                   r.sim->SendBootloaderHeartbeat();
                   ASSERT_TRUE(r.RunUntil([&] { return b->fwTarget == 7; }, 2000));
                 }},
        SaveCase{"a logic block's change",
                 [](BoardRig&, Hardware* b) {
                   Peripheral* p = Hardware_GetPeripheral(b, 1);
                   ((Peripheral_DigitalOutput*)p->settings)->inverted = 1;
                   p->saveTime = SystemTimeMS(nullptr);
                   EXPECT_NE(0, Peripheral_Save(p));
                   p->syncState = PERIPHERAL_SYNC_NEEDED;
                 }},
        SaveCase{"the erase of the settings times", [](BoardRig&, Hardware* b) {
                   Hardware_EraseConfig(b);
                   EXPECT_EQ(0u, b->saveTime);
                 }}),
    CaseName<SaveCase>);

// Right after a commit the device data shows what the board holds: a setting
// refused or cut shows as kept, members left out still show, and what the
// client reads back is that same data.
// The board refuses the "Device" request long enough for the wait to reach a
// minute; a change committed on the controller meanwhile is news for the board
// and goes at the pace of an unrefused request, not after that minute.
TEST_F(BoardTest, ACommittedChangeDuringADeviceRefusalWaitGoesAtTheUsualPace) {
  rig.sim->deviceCode = -2;
  Start();
  ASSERT_TRUE(rig.RunUntil([&] { return rig.sim->Of("Device").size() >= 5; }, 200000, 50));
  rig.Run(1000, 50);
  ASSERT_EQ(0, Board()->synced);
  rig.sim->deviceCode = -100;
  const size_t asked = rig.sim->Of("Device").size();
  const uint64_t t = rig.Now();
  Commit(Board()->device, R"({"hardware":{"fwRelease":"beta"}})", 0);
  ASSERT_TRUE(rig.RunUntil([&] { return rig.sim->Of("Device").size() > asked; }, 60000, 50));
  EXPECT_LE(rig.sim->Of("Device")[asked].time - t, (uint64_t)HARDWARE_SYNC_WAIT_MS);
  ASSERT_TRUE(rig.RunUntil([&] { return Board()->synced == 1; }, 3000, 50));
  EXPECT_EQ(1, rig.vd.LogCount("Sync device response error: -2"));
}

// A board that refused the "Device" request for a minute's wait restarts (new
// firmware): back online, it is asked at once, not at the end of that wait.
TEST_F(BoardTest, ABoardBackOnlineEndsTheDeviceRefusalWait) {
  rig.sim->deviceCode = -2;
  Start();
  ASSERT_TRUE(rig.RunUntil([&] { return rig.sim->Of("Device").size() >= 5; }, 200000, 50));
  ASSERT_EQ(0, Board()->synced);
  rig.sim->running = false;
  ASSERT_TRUE(rig.RunUntil([&] { return Board()->peerOnline == 0; }, 10000, 50));
  rig.Run(2000, 50);
  rig.sim->deviceCode = -100;
  rig.sim->running = true;
  const size_t asked = rig.sim->Of("Device").size();
  ASSERT_TRUE(rig.RunUntil([&] { return Board()->peerOnline == 1; }, 5000, 10));
  const uint64_t back = rig.Now();
  ASSERT_TRUE(rig.RunUntil([&] { return rig.sim->Of("Device").size() > asked; }, 70000, 50));
  EXPECT_LE(rig.Now() - back, (uint64_t)HARDWARE_SYNC_RETRY_MS);
  ASSERT_TRUE(rig.RunUntil([&] { return Board()->synced == 1; }, 3000, 50));
  EXPECT_EQ(1, rig.vd.LogCount("Sync device response error: -2"));
}

// The same for an I/O whose answers were refused: back online, asked at once.
TEST_F(BoardTest, ABoardBackOnlineEndsTheIoRefusalWait) {
  rig.sim->count = 1;
  rig.sim->saveTime = 1700000000000ULL;
  rig.sim->deviceCode = 2;
  rig.sim->peripheralCode = -3;
  Start();
  ASSERT_TRUE(rig.RunUntil([&] { return Board()->synced && Board()->peripherals.count == 1; }, 3000));
  rig.sim->deviceCode = -100;
  ASSERT_TRUE(rig.RunUntil([&] { return rig.sim->Of("Peripheral").size() >= 6; }, 60000, 50));
  ASSERT_GT(Io(0)->retryAt, rig.Now() + 10000);
  rig.sim->running = false;
  ASSERT_TRUE(rig.RunUntil([&] { return Board()->peerOnline == 0; }, 10000, 50));
  rig.sim->peripheralCode = -100;
  rig.sim->running = true;
  const size_t asked = rig.sim->Of("Peripheral").size();
  ASSERT_TRUE(rig.RunUntil([&] { return Board()->peerOnline == 1; }, 5000, 10));
  const uint64_t back = rig.Now();
  ASSERT_TRUE(rig.RunUntil([&] { return rig.sim->Of("Peripheral").size() > asked; }, 70000, 50));
  EXPECT_LE(rig.Now() - back, (uint64_t)PERIPHERAL_SYNC_BACKOFF_MIN_MS);
  ASSERT_TRUE(rig.RunUntil([&] { return Io(0)->syncState == PERIPHERAL_SYNC_DONE; }, 3000, 50));
  EXPECT_EQ(1, rig.vd.LogCount("Sync peripheral response error: -3"));
}

// An answer without a code is refused like any other: asked again at the
// growing pace with one line, not at every time-out without any.
TEST_F(BoardTest, AnAnswerWithoutACodeIsRefused) {
  rig.sim->count = 1;
  rig.sim->saveTime = 1700000000000ULL;
  rig.sim->deviceCode = 2;
  rig.sim->peripheralCode = -101;
  Start();
  ASSERT_TRUE(rig.RunUntil([&] { return Board()->synced && Board()->peripherals.count == 1; }, 3000));
  rig.sim->deviceCode = -100;
  ASSERT_TRUE(rig.RunUntil([&] { return !rig.sim->Of("Peripheral").empty(); }, 3000));
  const uint64_t first = rig.sim->Of("Peripheral")[0].time;
  rig.Run(first + 20000 - rig.Now(), 50);
  EXPECT_LE(rig.sim->Of("Peripheral").size(), 5u) << "every time-out would be 10 or more";
  EXPECT_EQ(1, rig.vd.LogCount("holds no code"));
  rig.sim->peripheralCode = -100;
  ASSERT_TRUE(rig.RunUntil([&] { return Io(0)->syncState == PERIPHERAL_SYNC_DONE; }, 65000, 50));
}

// A change committed while a request is on its way is not what the board
// refused: when the answer refuses the old record, the changed one still goes
// at once, not after the episode's grown wait.
TEST_F(BoardTest, AChangeCommittedWhileARefusedRequestIsOnItsWayGoesAtOnce) {
  rig.sim->count = 1;
  rig.sim->saveTime = 1700000000000ULL;
  rig.sim->deviceCode = 2;
  rig.sim->peripheralCode = -3;
  Start();
  ASSERT_TRUE(rig.RunUntil([&] { return Board()->synced && Board()->peripherals.count == 1; }, 3000));
  rig.sim->deviceCode = -100;
  // Refused four times: the wait before the fifth ask is 8 s, the next 16 s.
  ASSERT_TRUE(rig.RunUntil([&] { return rig.sim->Of("Peripheral").size() >= 4; }, 30000, 50));
  size_t asked = rig.sim->Of("Peripheral").size();
  // The fifth ask goes out and the board answers it; the answer waits on the
  // line, unread by the controller, while the change is committed.
  ASSERT_TRUE(rig.RunUntil([&] { return rig.Now() + 20 >= Io(0)->retryAt; }, 30000));
  for (int i = 0; i < 10 && Io(0)->syncState != PERIPHERAL_SYNC_INFLIGHT; i++) {
    VirtualDeviceRig::now += 10;
    vOviLink_Work(&rig.link, nullptr, VirtualDeviceRig::now);
    Hardware_Work(Board(), VirtualDeviceRig::now);
  }
  ASSERT_EQ(PERIPHERAL_SYNC_INFLIGHT, Io(0)->syncState);
  vOviLink_Work(&rig.link, nullptr, VirtualDeviceRig::now);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (rig.sim->Of("Peripheral").size() == asked && std::chrono::steady_clock::now() < deadline) {
    rig.sim->Poll();
    usleep(1000);
  }
  ASSERT_EQ(asked + 1, rig.sim->Of("Peripheral").size());
  rig.sim->peripheralCode = -100;
  const uint64_t t = rig.Now();
  Commit(Board()->device, R"({"peripherals":[{"index":0,"name":"Fan"}]})", 0);
  ASSERT_TRUE(rig.RunUntil([&] { return Io(0)->syncState == PERIPHERAL_SYNC_DONE; }, 60000, 50));
  EXPECT_LE(rig.Now() - t, (uint64_t)PERIPHERAL_SYNC_BACKOFF_MIN_MS + 500);
  EXPECT_EQ(1, rig.vd.LogCount("Sync peripheral response error: -3"));
}

TEST_F(BoardTest, TheDeviceDataAfterACommitShowsWhatTheBoardKept) {
  ASSERT_EQ(0, RunCommand("mkdir -p sensors"));
  const std::string settings = LinearInputSettings();
  StartSynced(2, {{1, IoRecord(1700000000500ULL, PERIPHERAL_TYPE_ANALOG_INPUT, 1, 1, true, "AI1", 0, settings)}});
  VirtualDevice* d = Board()->device;
  ASSERT_NE(nullptr, d);
  auto boardShows = [&] {
    json_t* j = Hardware_GetHandle(Board());
    std::string s = VirtualDeviceRig::Compact(j);
    json_decref(j);
    return s;
  };
  auto deviceShows = [&] { return VirtualDeviceRig::Compact(json_object_get(d->json, "data")); };
  struct Case {
    const char* commit;
    int code;
  } cases[] = {
      {"[1,2]", -4},  // no board settings at all: refused, the data as it was
      {R"({"peripherals":[{"index":1,"settings":{"sensor":"Linear","linear":{"inMax":1e39}}}]})", 0},
      {R"({"peripherals":[{"index":1,"name":"Ulkoanturi, pohjoisseinä, katoäx"}]})", 0},
      {R"({"hardware":{"fwTarget":5}})", 0},
      {R"({"hardware":{"fwRelease":"../x"}})", 0},
      {R"({"unknown":1})", 0},
      {R"({"peripherals":[{"index":1,"logInterval":60}]})", 0},
      // Outside the record's 32 bits: refused, the 60 kept (not wrapped to 1 or 2^32 - 1).
      {R"({"peripherals":[{"index":1,"logInterval":4294967297}]})", 0},
      {R"({"peripherals":[{"index":1,"logInterval":-1}]})", 0},
  };
  for (const Case& c : cases) {
    Commit(d, c.commit, c.code);
    EXPECT_EQ(boardShows(), deviceShows()) << c.commit;
    if (c.code != 0) continue;
    std::string got = ClientData(d);
    EXPECT_NE(got.find("\"peripherals\""), std::string::npos) << c.commit << " -> " << got;
    EXPECT_EQ(std::string::npos, got.find("1e39")) << got;
    EXPECT_EQ(std::string::npos, got.find("../x")) << got;
    EXPECT_EQ(std::string::npos, got.find("unknown")) << got;
  }
  std::string got = ClientData(d);
  EXPECT_NE(got.find("\"commited\":true"), std::string::npos) << got;
  EXPECT_NE(got.find("\"inMax\":10.0"), std::string::npos) << got;
  EXPECT_NE(got.find("\"fwTarget\":5"), std::string::npos) << got;
  EXPECT_NE(got.find("\"name\":\"Ulkoanturi, pohjoisseinä, kato\""), std::string::npos) << got;
  EXPECT_NE(got.find("\"logInterval\":60"), std::string::npos) << got;
  EXPECT_EQ(60u, Hardware_GetPeripheral(Board(), 1)->logInterval);
}

// --- EEPROM reset ---------------------------------------------------------------------------

class ResetTest : public BoardTest {
 protected:
  std::string Status() {
    json_t* j = Board()->model->resetStatus(Board());
    std::string s = VirtualDeviceRig::Compact(j);
    json_decref(j);
    return s;
  }
  void RunToError(int error, uint64_t after);
};

TEST_F(ResetTest, AnOfflineBoardFailsAtOnce) {
  rig.sim->heartbeats = false;
  Start();
  rig.Run(100);
  EXPECT_EQ(-2, Board()->model->reset(Board(), "x"));
  EXPECT_EQ("{\"error\":1,\"errorStr\":\"MCU offline\",\"peerOnline\":false,\"state\":5,\"stateStr\":\"Failed\"}", Status());
}

TEST_F(ResetTest, EraseRestartAndResyncEndInDone) {
  rig.sim->defaultCount = 2;
  rig.sim->defaultRecords = {{0, IoRecord(1, PERIPHERAL_TYPE_DIGITAL_INPUT, 1, 1, true, "DI1")},
                             {1, IoRecord(1, PERIPHERAL_TYPE_DIGITAL_OUTPUT, 1, 2, true, "DO1")}};
  StartSynced(2, {{1, IoRecord(1700000000500ULL, PERIPHERAL_TYPE_DIGITAL_OUTPUT, 1, 2, true, "Pump")}});
  rig.Run(100);
  uint64_t asked = rig.Now();
  ASSERT_EQ(0, Board()->model->reset(Board(), "x"));
  EXPECT_EQ(HARDWARE_ERASE_SENT, Board()->eraseState);
  ASSERT_TRUE(rig.RunUntil([&] { return !rig.sim->Of("EraseEEPROM").empty(); }, 1000));
  uint64_t sentAt = rig.sim->Of("EraseEEPROM")[0].time;
  EXPECT_GE(sentAt, asked + 300);
  EXPECT_LE(sentAt, asked + 320);
  std::vector<int> states;
  rig.RunUntil(
      [&] {
        if (states.empty() || states.back() != Board()->eraseState) states.push_back(Board()->eraseState);
        return Board()->eraseState == HARDWARE_ERASE_DONE || Board()->eraseState == HARDWARE_ERASE_FAILED;
      },
      60000, 20);
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), states);
  EXPECT_EQ(1u, rig.sim->restarts);
  EXPECT_STREQ("DO1", Io(1)->name);  // the board's defaults won
  EXPECT_STREQ("DI1", Io(0)->name);
  EXPECT_EQ("{\"error\":0,\"errorStr\":\"\",\"peerOnline\":true,\"state\":4,\"stateStr\":\"Done\"}", Status());
}

// The board's defaults re-synced but not yet in the image are no finished
// reset: it is done once the image holds them.
TEST_F(ResetTest, DoneOnlyOnceTheImageHoldsTheResyncedSettings) {
  rig.sim->defaultCount = 1;
  rig.sim->defaultRecords = {{0, IoRecord(1, PERIPHERAL_TYPE_DIGITAL_INPUT, 1, 1, true, "DI1")}};
  StartSynced(1, {{0, IoRecord(1700000000500ULL, PERIPHERAL_TYPE_DIGITAL_OUTPUT, 1, 2, true, "Pump")}});
  ASSERT_EQ(0, Hardware_ResetEx(Board(), 1));
  ASSERT_TRUE(rig.RunUntil([&] { return Board()->eraseState == HARDWARE_ERASE_REBOOTING; }, 20000));
  FailImage(true);
  ASSERT_TRUE(rig.RunUntil(
      [&] { return Board()->eraseState == HARDWARE_ERASE_SYNCING && Board()->synced && Io(0)->syncState == PERIPHERAL_SYNC_DONE; },
      30000));
  EXPECT_STREQ("DI1", Io(0)->name);
  rig.Run(5000, 50);
  EXPECT_EQ(HARDWARE_ERASE_SYNCING, Board()->eraseState);
  EXPECT_TRUE(Hardware_SavesPending(Board()));
  FailImage(false);
  ASSERT_TRUE(rig.RunUntil([&] { return Board()->eraseState == HARDWARE_ERASE_DONE; }, HARDWARE_SAVE_RETRY_MS + 100));
  EXPECT_FALSE(Hardware_SavesPending(Board()));
  EXPECT_EQ("DI1", FileBytes("/PIO/0.pio").substr(13, 3));
}

TEST_F(ResetTest, ASecondRequestWhileRebootingIsAlreadyInProgress) {
  StartSynced(1);
  rig.sim->eraseSilenceMs = 20000;
  ASSERT_EQ(0, Hardware_ResetEx(Board(), 1));
  ASSERT_TRUE(rig.RunUntil([&] { return Board()->eraseState == HARDWARE_ERASE_REBOOTING; }, 10000));
  EXPECT_EQ(0, Hardware_ResetEx(Board(), 1));
  EXPECT_EQ(1, rig.vd.LogCount("Hardware_Reset: EEPROM reset already in progress (Rebooting)"));
  EXPECT_EQ(HARDWARE_ERASE_REBOOTING, Board()->eraseState);
}

// Each wait of the reset ends in its own error when its deadline passes: the
// state is entered at `entered`, the deadline lies `after` ms later, one ms
// before it nothing has failed.
void ResetTest::RunToError(int error, uint64_t after) {
  rig.sim->defaultCount = 1;
  rig.sim->defaultRecords = {{0, IoRecord(1, PERIPHERAL_TYPE_DIGITAL_INPUT, 1, 1, true, "DI1")}};
  StartSynced(1);
  if (error == 4) rig.sim->answerErase = false;  // the request is lost: no restart
  if (error == 5) rig.sim->eraseSilenceMs = 10000000;
  if (error == 6) rig.sim->answerPeripheral = false;
  ASSERT_EQ(0, Hardware_ResetEx(Board(), 1));
  int state = error == 4 ? HARDWARE_ERASE_SENT : error == 5 ? HARDWARE_ERASE_REBOOTING : HARDWARE_ERASE_SYNCING;
  ASSERT_TRUE(rig.RunUntil([&] { return Board()->eraseState == state && Board()->eraseDeadline != 0; }, 20000, 1));
  uint64_t entered = rig.Now();
  uint64_t deadline = Board()->eraseDeadline;
  EXPECT_EQ(after, deadline - entered);
  rig.Run(deadline - 1 - rig.Now(), 100);
  while (rig.Now() < deadline - 1) rig.Run(1, 1);
  EXPECT_EQ(state, Board()->eraseState);
  rig.Run(1, 1);
  EXPECT_EQ(HARDWARE_ERASE_FAILED, Board()->eraseState);
  EXPECT_EQ(error, Board()->eraseError);
}

TEST_F(ResetTest, ABoardThatStaysOnlineFailsWith4) { RunToError(4, 15000); }
TEST_F(ResetTest, ABoardThatNeverComesBackFailsWith5) { RunToError(5, 600000); }
TEST_F(ResetTest, ABoardThatNeverResyncsFailsWith6) { RunToError(6, 120000); }

TEST_F(ResetTest, FirmwareStatusFromTheBootloaderClient) {
  StartSynced(1);
  Board()->bootloader->state = 99;
  json_t* j = Board()->model->firmwareStatus(Board());
  EXPECT_EQ(0, json_integer_value(json_object_get(j, "state")));
  EXPECT_STREQ("Idle", json_string_value(json_object_get(j, "stateStr")));
  for (const char* k : {"deviceType", "revision", "mode", "modelName", "modelID", "hwVersion", "hwBeta", "progress",
                        "current", "target", "latest", "error"})
    EXPECT_NE(nullptr, json_object_get(j, k)) << k;
  json_decref(j);
  Board()->bootloader->state = 0;
  // A busy updater refuses the reset.
  Board()->bootloader->state = QBC_STATE_ERASING;
  EXPECT_EQ(-1, Hardware_ResetEx(Board(), 1));
  EXPECT_EQ(2, Board()->eraseError);
  Board()->bootloader->state = QBC_STATE_IDLE;
}

TEST_F(BoardTest, ASecondInitializeChangesNothing) {
  Start();
  Hardware* first = Board();
  EXPECT_EQ(1, Hardware_InitializeGlobal(HARDWARE_MODE_CONTROLLER, &rig.link, &rig.storage.fs));
  EXPECT_EQ(first, Board());
}

}  // namespace

// --- both sides of the protocol back to back -------------------------------------------------

namespace {

int MasterRead(void* c, void* buffer, int size) {
  ssize_t n = read(*(int*)c, buffer, (size_t)size);
  return n > 0 ? (int)n : 0;
}
int MasterWrite(void* c, const void* data, int length) {
  ssize_t n = write(*(int*)c, data, (size_t)length);
  return n > 0 ? (int)n : 0;
}
uint64_t BackToBackClock(void*) { return VirtualDeviceRig::now; }

// The board side (mode 2) offers four I/Os of its own; a fresh controller takes
// the count and every record from it.
TEST(BoardBackToBack, AFreshControllerTakesTheBoardSidesSettings) {
  VirtualDeviceRig vd;
  ASSERT_TRUE(vd.ok());
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  int master = pty.master();
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  HardwareStorage mine{}, theirs{};
  ASSERT_EQ(0, HardwareStorage_Start(&mine, "controller.dat"));
  ASSERT_EQ(0, HardwareStorage_Start(&theirs, "board.dat"));
  Serial port{};
  ASSERT_EQ(0, Serial_Initialize(&port, pty.slavePath().c_str(), 115200, 'n', 8, 1));
  vOviLink controllerLink{}, boardLink{};
  ASSERT_EQ(0, vOviLink_Initialize(&controllerLink, &port, Serial_PortOpen, Serial_PortRead, Serial_PortWrite,
                                   Serial_PortClose));
  ASSERT_EQ(0, vOviLink_Initialize(&boardLink, &master, nullptr, MasterRead, MasterWrite, nullptr));

  Hardware* board = nullptr;
  ASSERT_EQ(0, Hardware_InitializePtr(2, &boardLink, &theirs.fs, &board));
  const char* names[] = {"DI1", "DO1", "AI1", "INT/RTC"};
  uint8_t types[] = {PERIPHERAL_TYPE_DIGITAL_INPUT, PERIPHERAL_TYPE_DIGITAL_OUTPUT, PERIPHERAL_TYPE_ANALOG_INPUT,
                     PERIPHERAL_TYPE_RTC};
  uint8_t dirs[] = {1, 2, 1, 0};
  for (uint16_t i = 0; i < 4; i++) {
    Peripheral* p = nullptr;
    ASSERT_GE(Peripheral_InitializePtr(board, i, &p), 0);
    ASSERT_EQ(0, Peripheral_Setup(p, 1, types[i], dirs[i], names[i]));
    p->enabled = 1;
    p->configured = 1;
    ASSERT_EQ(0, Peripheral_Save(p));
  }
  ASSERT_EQ(0, Hardware_ConfigurePeripherals(board));
  ASSERT_EQ(4, board->peripheralCount);
  vOviTransport_SetClock(&board->transport, BackToBackClock, nullptr);

  ASSERT_EQ(0, Hardware_InitializeGlobal(HARDWARE_MODE_CONTROLLER, &controllerLink, &mine.fs));
  vOviTransport_SetClock(&g_Hardware->transport, BackToBackClock, nullptr);
  auto inStep = [&] {
    if (!g_Hardware->synced || g_Hardware->peripherals.count != 4) return false;
    for (uint16_t i = 0; i < 4; i++) {
      Peripheral* p = Hardware_GetPeripheral(g_Hardware, i);
      if (p == nullptr || p->syncState != PERIPHERAL_SYNC_DONE || strcmp(p->name, names[i]) != 0) return false;
    }
    return true;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!inStep() && std::chrono::steady_clock::now() < until && VirtualDeviceRig::now < 5000000 + 60000) {
    VirtualDeviceRig::now += 10;
    for (int k = 0; k < 3; k++) {
      vOviLink_Work(&controllerLink, nullptr, VirtualDeviceRig::now);
      Hardware_Work(g_Hardware, VirtualDeviceRig::now);
      vOviLink_Work(&boardLink, nullptr, VirtualDeviceRig::now);
      Hardware_Work(board, VirtualDeviceRig::now);
      usleep(200);
    }
  }
  EXPECT_TRUE(inStep());
  EXPECT_EQ(1, board->peerOnline);
  EXPECT_EQ(1, g_Hardware->peerOnline);
  Peripheral* rtc = Hardware_SearchPeripheralByName(g_Hardware, "INT/RTC");
  ASSERT_NE(nullptr, rtc);
  EXPECT_EQ(1, rtc->isRtc);
  EXPECT_EQ(Hardware_GetPeripheral(g_Hardware, 1), Hardware_SearchPeripheral(g_Hardware, PERIPHERAL_TYPE_DIGITAL_OUTPUT, 1, 2));

  Hardware_DisposeGlobal();
  Hardware_DisposePtr(&board);
  Serial_Dispose(&port);
  HardwareStorage_Stop(&mine);
  HardwareStorage_Stop(&theirs);
  SensorCurve_Dispose();
}

}  // namespace

// A board whose link drops for a few seconds again and again while it keeps
// refusing: each return asks it again, but the refusal it repeats is the same
// episode, so it is logged once and the wait after it keeps growing; were the
// episode ended at each return, every flap would log a line and reset the wait.
struct FlapCase {
  const char* name;
  bool io;
};
class BoardFlapTest : public BoardTest, public ::testing::WithParamInterface<FlapCase> {};

TEST_P(BoardFlapTest, ARefusalRepeatedAcrossReturnsIsLoggedOnce) {
  const bool io = GetParam().io;
  if (io) {
    rig.sim->count = 1;
    rig.sim->saveTime = 1700000000000ULL;
    rig.sim->deviceCode = 2;
    rig.sim->peripheralCode = -3;
  } else {
    rig.sim->deviceCode = -2;
  }
  Start();
  const char* method = io ? "Peripheral" : "Device";
  if (io) {
    ASSERT_TRUE(rig.RunUntil([&] { return Board()->synced && Board()->peripherals.count == 1; }, 3000));
    rig.sim->deviceCode = -100;
  }
  ASSERT_TRUE(rig.RunUntil([&] { return !rig.sim->Of(method).empty(); }, 3000));
  const uint64_t first = rig.sim->Of(method)[0].time;
  int flaps = 0;
  while (rig.Now() < first + 120000) {
    rig.Run(4000, 50);
    rig.sim->running = false;
    ASSERT_TRUE(rig.RunUntil([&] { return Board()->peerOnline == 0; }, 10000, 50));
    rig.sim->running = true;
    ASSERT_TRUE(rig.RunUntil([&] { return Board()->peerOnline == 1; }, 5000, 10));
    flaps++;
  }
  ASSERT_GE(flaps, 10);
  EXPECT_EQ(1, rig.vd.LogCount(io ? "Sync peripheral response error: -3" : "Sync device response error: -2"));
  if (io) {
    EXPECT_GT(Io(0)->backoff, (uint32_t)PERIPHERAL_SYNC_BACKOFF_MIN_MS * 4);
  } else {
    EXPECT_GT(Board()->syncBackoff, (uint32_t)HARDWARE_SYNC_WAIT_MS * 4);
  }
  // The board that answers at last is in step at the next return.
  if (io) rig.sim->peripheralCode = -100; else rig.sim->deviceCode = -100;
  rig.sim->running = false;
  ASSERT_TRUE(rig.RunUntil([&] { return Board()->peerOnline == 0; }, 10000, 50));
  rig.sim->running = true;
  ASSERT_TRUE(rig.RunUntil([&] { return io ? Io(0)->syncState == PERIPHERAL_SYNC_DONE : Board()->synced == 1; }, 5000, 10));
}

INSTANTIATE_TEST_SUITE_P(Exchanges, BoardFlapTest,
                         ::testing::Values(FlapCase{"Device", false}, FlapCase{"Io", true}), CaseName<FlapCase>);
