#pragma once
// A folder standing in for the kernel's sysfs GPIO interface. It points the
// platform root at a temporary folder and serves "<root>/sys/class/gpio/export"
// (a FIFO read by a thread of its own): a number written there makes the line's
// folder "gpioN" with "direction", "value", "active_low" and "edge", as the
// kernel does shortly after an export. Tests set input levels through SetLevel,
// which applies the line's active_low the way the kernel does.
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace tuvotest {

// Descriptors of this process open on GPIO line files ("gpioN/..."); a plain count
// of /proc/self/fd would race with the stand-in's own descriptors.
int OpenLineDescriptors();

class SysfsGpioStandIn {
 public:
  SysfsGpioStandIn();
  ~SysfsGpioStandIn();  // stops serving and restores the platform root
  SysfsGpioStandIn(const SysfsGpioStandIn&) = delete;
  SysfsGpioStandIn& operator=(const SysfsGpioStandIn&) = delete;

  bool ok() const { return ok_; }
  const std::string& root() const { return dir_.path(); }
  // "<root>/sys/class/gpio/gpioN/<file>"
  std::string LinePath(int gpio, const std::string& file) const;
  // The line as exported by an earlier run (before the code under test looks).
  void Export(int gpio);
  // Exports of this line are taken but its folder never appears.
  void Withhold(int gpio);
  bool Exported(int gpio) const;
  // Numbers written to "export", in order.
  std::vector<int> ExportRequests() const;
  // First line of an attribute file ("in", "1", ...), "<missing>" when absent.
  std::string Attr(int gpio, const std::string& name) const;
  // Physical level of an input line (1 high); the value file shows it inverted
  // while active_low is "1". Rewrites the value file in place.
  void SetLevel(int gpio, int level);
  // Writes raw text to the value file in place (for odd contents).
  void SetValueText(int gpio, const std::string& text);

 private:
  void Serve();
  void MakeLine(int gpio);

  TempDir dir_;
  std::string gpioDir_;
  std::string exportPath_;
  std::string oldRoot_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::vector<int> requests_;
  std::set<int> withheld_;
  std::thread thread_;
};

}  // namespace tuvotest
