#pragma once
// The I/O board in process: the device manager (VirtualDeviceRig), the board
// settings image "hardware.dat" with its file system, a pty whose slave is the
// board's serial port and whose master carries the MCU simulator, the framed
// link, and the board object in controller mode, all on the rig's test clock.
// Bytes written on one side are waited for on the other (in real time, with a
// deadline) before a pass ends, so a step of the clock sees every answer the
// previous one provoked.
#include <cstdint>
#include <memory>

#include "Hardware/Hardware.h"
#include "Hardware/HardwareStorage.h"
#include "McuSimulator.h"
#include "PtyPair.h"
#include "Serial/Serial.h"
#include "VirtualDeviceRig.h"
#include "vOvi/vOviLink.h"

namespace tuvotest {

struct CountedPort {
  Serial* port = nullptr;
  uint64_t written = 0, read = 0;
};

class BoardRig {
 public:
  BoardRig();
  ~BoardRig();
  BoardRig(const BoardRig&) = delete;
  BoardRig& operator=(const BoardRig&) = delete;
  bool ok() const { return ok_; }
  // Creates g_Hardware (mode 1 unless told). The result of Hardware_InitializeGlobal.
  int Start(int mode = HARDWARE_MODE_CONTROLLER);
  // Disposes the board (the image stays open).
  void Stop();
  // One main-loop pass at the current time, then the hand-over of the bytes.
  void Pass();
  // Moves the clock by ms in steps, with a few passes at each.
  void Run(uint64_t ms, uint64_t step = 10);
  // Runs until cond holds or ms of test time passed; whether it held.
  bool RunUntil(const std::function<bool()>& cond, uint64_t ms, uint64_t step = 10);
  Hardware* board() const { return g_Hardware; }
  uint64_t Now() const { return VirtualDeviceRig::now; }

  VirtualDeviceRig vd;
  HardwareStorage storage{};
  PtyPair pty;
  Serial port{};
  CountedPort counted;
  vOviLink link{};
  std::unique_ptr<McuSimulator> sim;
  // Hands over the bytes both ways (what Pass does after its work).
  void Exchange();

 private:
  bool ok_ = false;
};

}  // namespace tuvotest
