#pragma once
// The front panel in process: a pty whose slave is the panel's serial port
// and whose master carries the bridge simulator, the bridge (I2C_Serial) over
// that port, optionally the SH1106 driver registered on it and a frame buffer
// flushing into the driver, all on the rig's test clock. The rig plays the
// hardware master's part: a hello resets the driver's presence, presence
// brings the display up (down when it goes). Each pass waits in real time,
// with a deadline, until the simulator heard every byte written and its
// answers are readable on the slave.
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "PanelBridgeSim.h"
#include "PtyPair.h"
#include "Quorvane/Display/Display.h"
#include "Quorvane/I2C_Serial/I2C_Serial.h"
#include "Quorvane/SH1106/SH1106.h"
#include "Serial/Serial.h"

namespace tuvotest {

class PanelRig {
 public:
  // ownWorker false: the task worker is another rig's (started before this one).
  explicit PanelRig(bool withDriver = true, bool ownWorker = true);
  ~PanelRig();
  PanelRig(const PanelRig&) = delete;
  PanelRig& operator=(const PanelRig&) = delete;
  bool ok() const { return ok_; }

  // One pass at the current time: bridge, driver, then the hand-over.
  void Pass();
  // Moves the clock by ms in steps, one pass at each.
  void Run(uint64_t ms, uint64_t step = 10);
  bool RunUntil(const std::function<bool()>& cond, uint64_t ms, uint64_t step = 10);
  // Up to the running display with its frame buffer flushed until quiet.
  bool BringUp();
  // Flushes and passes until the frame buffer's blocks all went out.
  int Flush(int force = 0);

  static uint64_t now;
  PtyPair pty;
  Serial port{};
  uint64_t written = 0, read = 0;
  I2C_Serial* bridge = nullptr;
  SH1106* driver = nullptr;
  Display* display = nullptr;
  std::unique_ptr<PanelBridgeSim> sim;
  std::vector<std::pair<int, int>> events;  // (code, value)
  std::vector<int> presence;                // presence callbacks
  std::vector<std::pair<uint8_t, int>> acks;  // extra device's acks when registered by a test
  bool owner = true;                        // act as the hardware master
  bool driverRuns = true;                   // false: the driver's work is not run

 private:
  void Exchange();
  bool ok_ = false;
  bool ownWorker_ = true;
};

}  // namespace tuvotest
