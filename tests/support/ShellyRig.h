#pragma once
// Shelly units for the tests: the emulator (shelly_emulator.py) with its
// units on addresses of the loopback, its request log and knobs, inside a
// network namespace of the test's own (a fresh one per test case, holding lo
// and a made eth0 192.0.2.2/24 with its peer eth0p), so that addresses, the
// scan's /29 and mDNS never reach another test or the machine.
#include <jansson.h>

#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "TestSupport.h"

namespace tuvotest {

// Moves the calling process into a new network namespace with lo up and
// eth0 192.0.2.2/24 (veth peer eth0p). false with the reason.
bool EnterOwnNetns(std::string* why);
// true only when this network namespace is not PID 1's and holds exactly the
// interfaces lo, eth0 and eth0p. Anything that browses or scans checks this
// first and sends nothing otherwise.
bool NetnsIsPrivate(std::string* why);
// Runs an "ip" command line ("addr add 10.77.0.2/32 dev lo"); true on success.
bool Ip(const std::string& args);

struct ShellyRequestLog {
  std::string unit, path, auth;
};

class ShellyEmulator {
 public:
  ShellyEmulator() = default;
  ~ShellyEmulator() = default;
  // units: JSON array text of unit objects; every unit address gets a /32 on lo.
  bool Start(const TempDir& dir, const std::string& units, bool mdns = false);
  std::vector<ShellyRequestLog> Log();
  // Requests of one unit whose path begins with prefix.
  std::vector<std::string> Paths(const std::string& unit, const std::string& prefix = "");
  bool Clear();
  // A POST /knob body such as {"unit":"127.0.0.2","silent":true}.
  bool Knob(const std::string& json);
  std::string Output() { return process_.Log(); }

 private:
  std::string Control(const std::string& method, const std::string& path, const std::string& body);
  ServerProcess process_;
  uint16_t control_ = 0;
};

}  // namespace tuvotest
