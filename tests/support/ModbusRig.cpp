#include "ModbusRig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "Platform/Platform.h"
#include "ProcessTestSupport.h"
#include "StateMachineWorker/StateMachineWorker.h"

namespace tuvotest {

std::string ModbusStandInPath() { return std::string(TUVO_BINARY_DIR) + "/tests/ModbusDaemonStandIn"; }
std::string ModbusEquipmentPath() { return std::string(TUVO_BINARY_DIR) + "/tests/ModbusEquipment"; }

SerialLink::SerialLink(const std::string& dir, const std::string& nameA, const std::string& nameB)
    : a_(dir + "/" + nameA), b_(dir + "/" + nameB) {
  if (!socat_.Start({"socat", "pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_}, dir + "/socat-" + nameA + ".log"))
    return;
  ok_ = WaitUntil([&] { return access(a_.c_str(), F_OK) == 0 && access(b_.c_str(), F_OK) == 0; }, 5000);
}

static bool StartEquipment(ServerProcess* p, std::vector<std::string> argv, const std::vector<std::string>& presets,
                           const std::string& logPath) {
  argv.insert(argv.end(), presets.begin(), presets.end());
  if (!p->Start(argv, logPath)) return false;
  return WaitUntil([&] { return p->Log().find("ready") != std::string::npos; }, 5000);
}

bool ModbusEquipment::StartTcp(uint16_t port, const std::vector<std::string>& presets, const std::string& logPath) {
  return StartEquipment(&process, {ModbusEquipmentPath(), "--tcp", std::to_string(port)}, presets, logPath);
}

bool ModbusEquipment::StartRtu(const std::string& path, const std::vector<std::string>& presets,
                               const std::string& logPath) {
  return StartEquipment(&process, {ModbusEquipmentPath(), "--rtu", path}, presets, logPath);
}

ModbusRig::ModbusRig() {
  root = vd.dir.file("root");
  logPath = vd.dir.file("standin.log");
  if (mkdir(root.c_str(), 0755) != 0 || mkdir((root + "/tmp").c_str(), 0755) != 0) return;
  if (Platform_SetRoot(root.c_str()) != 0) return;
  setenv("MODBUS_STANDIN_LOG", logPath.c_str(), 1);
  unsetenv("MODBUS_STANDIN_MODE");
  unsetenv("MODBUS_STANDIN_SEND");
  ok_ = true;
}

ModbusRig::~ModbusRig() {
  unsetenv("MODBUS_STANDIN_LOG");
  unsetenv("MODBUS_STANDIN_MODE");
  unsetenv("MODBUS_STANDIN_SEND");
  Platform_SetRoot(nullptr);
}

void ModbusRig::SetMode(const std::string& mode) { setenv("MODBUS_STANDIN_MODE", mode.c_str(), 1); }
void ModbusRig::SetSend(const std::string& frames) { setenv("MODBUS_STANDIN_SEND", frames.c_str(), 1); }

bool ModbusRig::Pump(const std::function<bool()>& pred, int realMs, uint64_t stepMs) {
  return WaitUntil(
      [&] {
        for (int i = 0; i < 20; i++) {
          vd.Advance(stepMs);
          StateMachineWorker_Work(&VirtualDeviceRig::now);
          if (pred()) return true;
        }
        return false;
      },
      realMs);
}

std::string ModbusRig::StandInLog() const { return FileText(logPath); }

std::vector<std::string> ModbusRig::StandInLines(const std::string& prefix) const {
  std::vector<std::string> out;
  std::istringstream in(StandInLog());
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  return out;
}

size_t ModbusRig::StandInCount(const std::string& text) const { return CountOf(StandInLog(), text); }

}  // namespace tuvotest
