#pragma once
// Two real vOvi stacks (transport over network layer) joined back to back for
// the session, device and segment tests: every packet a transport gives up is
// built into its network header, parsed by the other side's network layer and
// handed to that side's transport, as a link would. A test clock drives both.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Communication/ComMessage.h"
#include "Communication/ComValue.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviNetwork.h"
#include "vOvi/vOviTransport.h"

namespace tuvotest {

// One message as it crossed between the stacks (taken before the header was built).
struct VoviCrossing {
  int direction = 0;  // 0: a -> b, 1: b -> a
  uint64_t time = 0;
  int type = 0;
  int content = 0;
  ComValue id{}, src{}, dst{}, function{}, channel{}, method{}, segmentId{};
  uint32_t segmentAddress = 0, segmentSize = 0;
  uint8_t rsaSigned = 0, rsaEncrypted = 0, aesEncrypted = 0;
  std::string body;
  std::string Method() const { return method.type == ComValue_Type_STRING ? method.payload.text : ""; }
};

struct VoviStack {
  vOviTransport transport;
  vOviNetwork network;
  uint64_t* clock = nullptr;
  explicit VoviStack(uint64_t* clock);
  ~VoviStack();
  VoviStack(const VoviStack&) = delete;
  VoviStack& operator=(const VoviStack&) = delete;
  vOviDevice* AddDevice(const ComValue* ownId, const ComValue* networkId = nullptr);
  void Work();
};

class VoviPair {
 public:
  VoviPair();
  uint64_t now = 1000000;
  VoviStack a{&now};
  VoviStack b{&now};
  // Called for every message before it crosses; false drops it. The message may be changed.
  std::function<bool(int direction, ComMessage* m)> filter;
  std::vector<VoviCrossing> log;

  // Moves everything both transports have to send, repeatedly, until quiet.
  int Pump();
  // Both transports' work, then a pump.
  void Tick();
  // Advances the clock in steps, ticking at each.
  void Run(uint64_t ms, uint64_t step = 10);
  // Crossings matching a method (and direction, -1 for both).
  std::vector<VoviCrossing> Crossed(const std::string& method, int direction = -1, int type = -1) const;
  // Moves at most one message the given way (0: a -> b, 1: b -> a), as a bus
  // pass does; 1 when one moved.
  int Move(int direction);
};

// Collects the log lines ("tag|LVL|message") written while it lives.
class VoviLogCapture {
 public:
  VoviLogCapture();
  ~VoviLogCapture();
  std::vector<std::string> lines;
  // Lines containing the text.
  int Count(const std::string& text) const;
};

// Writes the openssl key <keyDir>/<name>.priv.der (PKCS#1) as the key records of
// the uuid into the certs folder of the current platform root: the private
// record (plain) and/or the public record. True on success.
bool InstallKeyRecords(const std::string& keyDir, const std::string& name, const char* uuidText, bool withPrivate,
                       bool withPublic, uint8_t keyType);

// A UUID value from its text.
ComValue UuidValue(const char* text);
ComValue StringValue(const char* text);

}  // namespace tuvotest
