#include "BoardRig.h"

#include <poll.h>

#include <chrono>

#include "VirtualDevice/VirtualManager.h"

namespace tuvotest {

namespace {
int CountedOpen(void* c) { return Serial_PortOpen(static_cast<CountedPort*>(c)->port); }
int CountedRead(void* c, void* buffer, int size) {
  CountedPort* p = static_cast<CountedPort*>(c);
  int n = Serial_PortRead(p->port, buffer, size);
  if (n > 0) p->read += (uint64_t)n;
  return n;
}
int CountedWrite(void* c, const void* data, int length) {
  CountedPort* p = static_cast<CountedPort*>(c);
  int n = Serial_PortWrite(p->port, data, length);
  if (n > 0) p->written += (uint64_t)n;
  return n;
}
int CountedClose(void* c) { return Serial_PortClose(static_cast<CountedPort*>(c)->port); }
uint64_t RigClock(void*) { return VirtualDeviceRig::now; }
}  // namespace

BoardRig::BoardRig() {
  if (!vd.ok() || !pty.ok()) return;
  if (HardwareStorage_Start(&storage, HARDWARESTORAGE_FILE) != 0) return;
  if (Serial_Initialize(&port, pty.slavePath().c_str(), 115200, 'n', 8, 1) != 0) return;
  counted.port = &port;
  if (vOviLink_Initialize(&link, &counted, CountedOpen, CountedRead, CountedWrite, CountedClose) != 0) return;
  sim = std::make_unique<McuSimulator>(pty.master(), [] { return VirtualDeviceRig::now; });
  ok_ = true;
}

BoardRig::~BoardRig() {
  Stop();
  Serial_Dispose(&port);
  HardwareStorage_Stop(&storage);
}

int BoardRig::Start(int mode) {
  int rc = Hardware_InitializeGlobal(mode, &link, &storage.fs);
  if (g_Hardware != nullptr) vOviTransport_SetClock(&g_Hardware->transport, RigClock, nullptr);
  return rc;
}

void BoardRig::Stop() { Hardware_DisposeGlobal(); }

void BoardRig::Exchange() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    sim->Poll();
    if (counted.read < sim->bytesOut) {
      struct pollfd p = {port.fd, POLLIN, 0};
      poll(&p, 1, 2);
      vOviLink_ProcessRead(&link, VirtualDeviceRig::now);
      continue;
    }
    if (sim->bytesIn < counted.written) {
      struct pollfd p = {pty.master(), POLLIN, 0};
      poll(&p, 1, 2);
      continue;
    }
    return;
  }
}

void BoardRig::Pass() {
  vOviLink_Work(&link, nullptr, VirtualDeviceRig::now);
  if (g_Hardware != nullptr) Hardware_Work(g_Hardware, VirtualDeviceRig::now);
  Exchange();
}

void BoardRig::Run(uint64_t ms, uint64_t step) {
  for (uint64_t done = 0; done < ms; done += step) {
    if (step > ms - done) step = ms - done;
    VirtualDeviceRig::now += step;
    for (int i = 0; i < 4; i++) Pass();
    VirtualManager_Work(VirtualDeviceRig::now);
  }
}

bool BoardRig::RunUntil(const std::function<bool()>& cond, uint64_t ms, uint64_t step) {
  for (uint64_t done = 0; done < ms; done += step) {
    if (cond()) return true;
    Run(step, step);
  }
  return cond();
}

}  // namespace tuvotest
