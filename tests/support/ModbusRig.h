#pragma once
// The Modbus integration in process: the device manager of a VirtualDeviceRig
// (its test clock drives the worker, so back-off and connection pauses pass
// at once), a platform root whose "/tmp" holds the daemons' sockets, and the
// stand-in daemon (tools/ModbusDaemonStandIn) with its log. Peers: the
// equipment tool (tools/ModbusEquipment) over TCP on 127.0.0.1 or as an RTU
// slave on a socat pty pair, and Debian's mbpoll as an outside master.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "VirtualDeviceRig.h"

namespace tuvotest {

std::string ModbusStandInPath();
std::string ModbusEquipmentPath();

// A socat pty pair: a() and b() are the two link paths.
class SerialLink {
 public:
  SerialLink(const std::string& dir, const std::string& nameA, const std::string& nameB);
  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  ServerProcess socat_;
  std::string a_, b_;
  bool ok_ = false;
};

// The equipment on TCP (port) or RTU (path). Registers preset as "h100=0x1234".
class ModbusEquipment {
 public:
  bool StartTcp(uint16_t port, const std::vector<std::string>& presets, const std::string& logPath);
  bool StartRtu(const std::string& path, const std::vector<std::string>& presets, const std::string& logPath);
  ServerProcess process;
};

class ModbusRig {
 public:
  ModbusRig();
  ~ModbusRig();
  bool ok() const { return ok_ && vd.ok(); }

  // Stand-in behaviour for daemons spawned from now on (environment).
  void SetMode(const std::string& mode);
  void SetSend(const std::string& frames);
  // Worker passes, the test clock moving stepMs per pass, until pred holds or
  // realMs of real time passed. pred's last answer.
  bool Pump(const std::function<bool()>& pred, int realMs = 10000, uint64_t stepMs = 50);
  // The stand-in's log, its lines that start with prefix.
  std::string StandInLog() const;
  std::vector<std::string> StandInLines(const std::string& prefix) const;
  size_t StandInCount(const std::string& text) const;
  // "/tmp/..." as resolved below the platform root.
  std::string Tmp(const std::string& rel) const { return root + "/tmp/" + rel; }

  VirtualDeviceRig vd;
  std::string root;
  std::string logPath;

 private:
  bool ok_ = false;
};

}  // namespace tuvotest
