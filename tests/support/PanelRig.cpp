#include "PanelRig.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>

#include "StateMachineWorker/StateMachineWorker.h"

namespace tuvotest {

uint64_t PanelRig::now = 1000000;

namespace {
int RigOpen(void* c) { return Serial_Open(&static_cast<PanelRig*>(c)->port); }
int RigRead(void* c, void* buffer, int size) {
  PanelRig* r = static_cast<PanelRig*>(c);
  int n = Serial_PortRead(&r->port, buffer, size);
  if (n > 0) r->read += (uint64_t)n;
  return n;
}
int RigWrite(void* c, const void* data, int length) {
  PanelRig* r = static_cast<PanelRig*>(c);
  int n = Serial_PortWrite(&r->port, data, length);
  if (n > 0) r->written += (uint64_t)n;
  return n;
}
int RigClose(void* c) { return Serial_PortClose(&static_cast<PanelRig*>(c)->port); }
int RigFlush(void* c) { return Serial_FlushRX(&static_cast<PanelRig*>(c)->port); }

void OnEvent(I2C_Serial*, int event, int value, void* user) {
  PanelRig* r = static_cast<PanelRig*>(user);
  r->events.emplace_back(event, value);
  if (r->owner && event == I2C_SERIAL_EVENT_CONNECTED && r->driver != nullptr) SH1106_ResetPresence(r->driver);
}
void OnPresence(SH1106* d, int present, void* user) {
  PanelRig* r = static_cast<PanelRig*>(user);
  r->presence.push_back(present);
  if (!r->owner) return;
  SH1106_Bringdown(d);
  if (present) {
    SH1106_Bringup(d);
    if (r->display != nullptr) Display_Invalidate(r->display);
  }
}
}  // namespace

PanelRig::PanelRig(bool withDriver, bool ownWorker) : ownWorker_(ownWorker) {
  now = 1000000;
  if (!pty.ok() || (ownWorker && StateMachineWorker_Initialize() != 0)) return;
  if (Serial_Initialize(&port, pty.slavePath().c_str(), 115200, 'n', 8, 1) != 0) return;
  sim = std::make_unique<PanelBridgeSim>(pty.master(), [] { return PanelRig::now; });
  if (I2C_Serial_Initialize(OnEvent, this, &bridge) != 0) return;
  bridge->transport = {this, RigOpen, RigRead, RigWrite, RigClose, RigFlush, RigFlush};
  if (withDriver) {
    if (SH1106_Initialize(SH1106_ADDRESS, 0, I2C_Serial_Ready, I2C_Serial_Write, bridge, &driver) != 0) return;
    driver->probeEnabled = 1;
    SH1106_SetPresenceCallback(driver, OnPresence, this);
    SH1106_SetAckSource(driver, I2C_Serial_RegisterDevice);
    if (Display_Initialize(128, 64, SH1106_OnUpdate, driver, &display) != 0) return;
  }
  ok_ = true;
}

PanelRig::~PanelRig() {
  Display_Dispose(display);
  SH1106_Dispose(driver);
  I2C_Serial_Dispose(bridge);
  Serial_Dispose(&port);
  if (ownWorker_) StateMachineWorker_Dispose();
}

void PanelRig::Exchange() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    sim->Poll();
    if (sim->bytesIn < written) {
      struct pollfd p = {pty.master(), POLLIN, 0};
      poll(&p, 1, 2);
      continue;
    }
    int waiting = 0;
    if (port.fd >= 0 && ioctl(port.fd, FIONREAD, &waiting) != 0) waiting = 0;
    if (port.fd >= 0 && read + (uint64_t)waiting < sim->bytesOut) {
      struct pollfd p = {port.fd, POLLIN, 0};
      poll(&p, 1, 2);
      continue;
    }
    return;
  }
}

void PanelRig::Pass() {
  Exchange();  // what the test sent by hand is readable first
  I2C_Serial_Work(bridge, now);
  if (driver != nullptr && driverRuns) SH1106_Work(driver, now);
  Exchange();
}

void PanelRig::Run(uint64_t ms, uint64_t step) {
  for (uint64_t done = 0; done < ms; done += step) {
    now += step < ms - done ? step : ms - done;
    Pass();
  }
}

bool PanelRig::RunUntil(const std::function<bool()>& cond, uint64_t ms, uint64_t step) {
  for (uint64_t done = 0; done <= ms; done += step) {
    if (cond()) return true;
    now += step;
    Pass();
  }
  return cond();
}

int PanelRig::Flush(int force) {
  int rc = 1;
  for (int i = 0; i < 2000; i++) {
    if (I2C_Serial_Ready(bridge)) {
      rc = Display_Update(display, force);
      force = 0;
      if (rc == 1) return 1;
    }
    now += 10;
    Pass();
  }
  return rc;
}

bool PanelRig::BringUp() {
  if (!RunUntil([&] { return driver->state == SH1106_RUNNING && driver->nextStep <= now; }, 15000)) return false;
  // The four full flushes after bring-up.
  for (int i = 0; i < 4; i++) {
    if (!RunUntil([&] { return I2C_Serial_Ready(bridge) == 1; }, 10000, 1)) return false;
    if (Display_Update(display, 0) != 0) return false;
  }
  return RunUntil([&] { return I2C_Serial_Ready(bridge) == 1; }, 10000, 1);
}

}  // namespace tuvotest
