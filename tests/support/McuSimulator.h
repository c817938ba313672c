#pragma once
// The I/O board's microcontroller as the controller meets it on its serial
// line: a simulator on the master side of a pty, written on the stand-ins' own
// vOvi wire (VoviWire, VoviPeer), never on the controller's layers.
//
// It sends "Heartbeat" every 1000 ms while it runs, answers "Device" and
// "Peripheral" requests from its own records (the newer saveTime wins: 0 taken,
// 1 equal, 2 and its own record when older; 3 and its record for a "Device"
// with another I/O count), asks with its own requests, reports values, sends
// "Firmware" and "UTC" on demand, and answers "EraseEEPROM", falls silent and
// restarts with its default records stamped with the wall clock.
// Every message it hears is logged with the time of its clock.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cloud/VoviPeer.h"
#include "cloud/VoviWire.h"

namespace tuvotest {

// The 32-byte board settings record.
std::string BoardRecord(uint64_t saveTime, uint16_t count, int32_t fwTarget, const std::string& release);
// An I/O settings record (version 3) with the type's settings bytes appended.
std::string IoRecord(uint64_t saveTime, uint8_t type, uint8_t id, uint8_t direction, bool enabled,
                     const std::string& name, uint32_t logInterval = 0, const std::string& settings = "");
std::string U16(uint16_t v);
std::string U64(uint64_t v);

class McuSimulator {
 public:
  struct Heard {
    uint64_t time;
    WireMessage m;
  };
  // fd: the pty master (non-blocking reads are arranged here).
  McuSimulator(int fd, MsClock clock);

  // Reads and handles what waits, runs its timers and sends what is due.
  void Poll();
  // Bytes moved on the line, for the rig's hand-over.
  uint64_t bytesIn = 0, bytesOut = 0;

  // The board's state.
  uint64_t saveTime = 0;
  uint16_t count = 0;
  int32_t fwTarget = -1;
  std::string release = "stable";
  std::map<uint16_t, std::string> records;  // index -> I/O record
  // What a restart after "EraseEEPROM" brings back (saveTimes are stamped then).
  uint16_t defaultCount = 0;
  std::map<uint16_t, std::string> defaultRecords;

  bool heartbeats = true;      // sends "Heartbeat" every 1000 ms while running
  bool answerDevice = true;    // answers the controller's "Device"
  bool answerPeripheral = true;
  bool answerErase = true;
  int deviceCode = -100;       // a fixed answer code for "Device" (-100: by the rules; -101: an answer without a code)
  int peripheralCode = -100;   // a fixed answer code for "Peripheral" (-100: by the rules), its record after a 2
                               // (-101: an answer without a code)
  uint64_t eraseSilenceMs = 5000;  // silent this long after "EraseEEPROM"
  bool running = true;

  // The bootloader (function "QRV-BTL"): heartbeats every 1000 ms in mode 1
  // (bootloader) or 2 (application), "Erased", "Programmed" and "Verified"
  // answers, each of which can be dropped (drop[method] answers) or delayed.
  bool btlHeartbeats = false;
  uint8_t btlMode = 2;
  std::string modelName = "KIO8";
  uint8_t modelID = 3;
  uint8_t hwVersion = 1;
  bool hwBeta = false;
  uint32_t fwVersion = 5;
  std::map<std::string, int> drop;  // "Erased", "Programmed", "Verified": answers left out
  uint64_t answerDelayMs = 0;
  std::string programmed;  // the bytes programmed since the last "Erase"
  std::vector<std::string> programBodies;  // every "Program" body heard
  std::vector<std::string> verifyBodies;
  uint32_t erases = 0, reboots = 0;
  // An erase leaves the MCU in its bootloader; a reboot after programming runs this version.
  uint32_t rebootVersion = 7;
  void SendBootloaderHeartbeat();

  // Board-initiated traffic.
  void SendHeartbeat();
  void SendValue(uint16_t index, const ComValue& v);
  void SendRaw(const WireMessage& m);
  void SendUtc(uint64_t ms);
  void SendFirmware(const std::string& body);
  // A "Peripheral" or "Device" request of its own; the answer code (or -1000
  // for a timeout) and the body after it reach done.
  void RequestPeripheral(uint16_t index, const std::string& record, std::function<void(int, std::string)> done);
  void RequestDevice(const std::string& record, std::function<void(int, std::string)> done);

  std::vector<Heard> heard;
  std::vector<Heard> Of(const std::string& method) const;
  std::vector<uint64_t> TimesOf(const std::string& method) const;
  // Raw value messages (no method) heard: index and value bytes.
  std::vector<Heard> Values() const;
  uint32_t restarts = 0;

 private:
  void Write(const std::string& bytes);
  bool Handle(const WireMessage& m);
  void Restart();
  int fd_;
  MsClock clock_;
  ComValue ownId_;
  VoviPeer peer_;
  FrameReader reader_;
  uint64_t nextHeartbeat_ = 0;
  uint64_t nextBtlHeartbeat_ = 0;
  std::vector<std::pair<uint64_t, std::string>> answers_;  // due time, method
  std::string lastProgress_;
  void HandleBootloader(const WireMessage& m);
  void SendBootloader(const std::string& method, const std::string& body);
  uint64_t restartAt_ = 0;
};

}  // namespace tuvotest
