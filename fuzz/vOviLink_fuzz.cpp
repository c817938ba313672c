// Link frames from a peer: the byte stream of a serial line or of the router's
// TCP connection, fed through vOviLink_ProcessRead (and whole link passes) and
// through the TCP data link, each handing its data frames up to a real network
// layer.
//
// Input: byte 0 picks the form. Even: the rest is the raw stream. Odd: the rest
// describes frames that the harness builds with correct CRCs (kind, length, body,
// optional damage), so that mutations reach the layers above the CRC checks.
// Either way the stream is handed over in reads of fuzzed sizes, with the clock
// moving between passes.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "FuzzSupport.h"
#include "crc16/crc16.h"
#include "vOvi/DataLink.h"
#include "vOvi/vOviLink.h"
#include "vOvi/vOviNetwork.h"

namespace {

struct Port {
  std::string stream;
  size_t at = 0;
  size_t nextRead = 1;  // set before each pass
  size_t written = 0;
};

int PortRead(void* context, void* buffer, int size) {
  Port* p = (Port*)context;
  size_t n = p->stream.size() - p->at;
  if (n > p->nextRead) n = p->nextRead;
  if (n > (size_t)size) n = (size_t)size;
  memcpy(buffer, p->stream.data() + p->at, n);
  p->at += n;
  return (int)n;
}

int PortWrite(void* context, const void*, int length) {
  ((Port*)context)->written += (size_t)length;
  return length;
}

void PutFrame(std::string& out, uint8_t kind, const std::string& body, uint8_t damage) {
  std::string f;
  f.push_back((char)kind);
  fuzz::PutU16(f, (uint16_t)body.size());
  fuzz::PutU16(f, crc16(VOVILINK_CRC_INIT, f.data(), 3));
  if (!body.empty()) {
    f += body;
    fuzz::PutU16(f, crc16(VOVILINK_CRC_INIT, body.data(), body.size()));
  }
  // Damage: a flipped byte, a cut frame or a wrong length.
  if (damage == 1 && f.size() > 1) f[f.size() / 2] ^= 0x5A;
  if (damage == 2 && f.size() > 2) f.resize(f.size() - 1);
  if (damage == 3) f[2] = (char)(f[2] + 1);
  out += f;
}

std::string BuildStream(FuzzedDataProvider& in) {
  static const uint8_t kinds[] = {0xFF, 0xAA, 0xAB, 0xAC};
  std::string s;
  while (in.remaining_bytes() > 0 && s.size() < 8192) {
    uint8_t op = in.ConsumeIntegral<uint8_t>();
    if (op < 16) {
      s += in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 8));  // noise between frames
      continue;
    }
    uint8_t kind = kinds[op & 3];
    size_t length = kind == 0xFF ? in.ConsumeIntegralInRange<size_t>(0, 502) : 0;
    std::string body = in.ConsumeBytesAsString(length);
    PutFrame(s, kind, body, (op >> 2) & 3);
  }
  return s;
}

void WireNetwork(vOviNetwork* network) { vOviNetwork_Initialize(network); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Setup();
  if (size == 0) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  std::string readSizes = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 16));
  std::string stream = (data[0] & 1) ? BuildStream(in) : in.ConsumeRemainingBytesAsString();

  // Serial-style link: passes of the whole link (reads, keepalives, the send
  // handshake) alternating with bare reads.
  {
    vOviNetwork network;
    WireNetwork(&network);
    Port port;
    port.stream = stream;
    vOviLink link;
    vOviLink_Initialize(&link, &port, nullptr, PortRead, PortWrite, nullptr);
    link.upper.context = &network;
    link.upper.MessageReceived = vOviNetwork_MessageReceived;
    link.upper.NextMessage = vOviNetwork_NextMessage;
    network.lower.context = &link;
    network.lower.GetMaxSize = vOviLink_GetMaxSize;
    uint64_t now = link.receiveDeadline - VOVILINK_SILENCE_MS;
    for (size_t pass = 0; port.at < port.stream.size() && pass < 20000; pass++) {
      uint8_t r = readSizes.empty() ? 64 : (uint8_t)readSizes[pass % readSizes.size()];
      port.nextRead = (size_t)(r & 0x7F) * 4 + 1;
      if (r & 0x80)
        vOviLink_ProcessRead(&link, now);
      else
        vOviLink_Work(&link, nullptr, now);
      now += (r & 3) == 0 ? 700 : 3;
    }
    vOviLink_Dispose(&link);
    vOviNetwork_Dispose(&network);
  }

  // TCP data link: the same stream, connected at once.
  {
    vOviNetwork network;
    WireNetwork(&network);
    Port port;
    port.stream = stream;
    DataLink link;
    DataLink_Initialize(&link);
    DataLinkCarrier carrier{};
    carrier.context = &port;
    carrier.read = PortRead;
    carrier.write = PortWrite;
    DataLink_Setup(&link, &carrier);
    link.upper.context = &network;
    link.upper.MessageReceived = vOviNetwork_MessageReceived;
    link.upper.NextMessage = vOviNetwork_NextMessage;
    uint64_t now = 1000000;
    for (size_t pass = 0; port.at < port.stream.size() && pass < 20000; pass++) {
      uint8_t r = readSizes.empty() ? 64 : (uint8_t)readSizes[pass % readSizes.size()];
      port.nextRead = (size_t)(r & 0x7F) * 4 + 1;
      DataLink_Work(&link, nullptr, now);
      now += (r & 3) == 0 ? 700 : 3;
    }
    DataLink_Dispose(&link);
    vOviNetwork_Dispose(&network);
  }
  return 0;
}
