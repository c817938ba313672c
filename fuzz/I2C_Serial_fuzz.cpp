// The front-panel bridge's bytes into the panel link (I2C_Serial): hellos,
// answers, ACK/NACK, read replies and input bytes as the bridge MCU (or a line
// fault) sends them, while the owner writes frames and asks for reads, with
// the clock moving between runs of the link.
//
// Input: steps of u8 op, u16 length, that many bytes (FuzzBoard.h's PutStep).
// op % 6: 0 the bytes arrive from the bridge (one run of the link per byte
// waiting, plus one), 1 a Write frame (body: u8 address, the data), 2 a Read
// (u8 address, u8 count), 3 a register read (u8 address, u8 register, u8
// count), 4 the clock moves (u16 ms) and the link runs once, 5 a device's
// registration changes (u8 address, u8 what).
//
// Properties besides "no crash": every frame the link writes reads back, by
// the frame table, to what was asked (a Write carries its address with bit 0
// clear and its data whole, reads their address with bit 0 set and the count),
// and a read reply handed to a driver holds 1 to 32 bytes, no more than asked.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzBoard.h"
#include "FuzzSupport.h"
#include "Quorvane/I2C_Serial/I2C_Serial.h"

namespace {

struct Line {
  std::string incoming;  // bytes from the bridge not yet read
  size_t at = 0;
  std::string written;  // what the link wrote since the last check
  int shortWrites = 0;  // a write that goes out short now and then
};

int Open(void*) { return 0; }
int Close(void*) { return 0; }
int Read(void* c, void* buffer, int size) {
  Line* l = (Line*)c;
  size_t n = l->incoming.size() - l->at;
  if (n > (size_t)size) n = (size_t)size;
  memcpy(buffer, l->incoming.data() + l->at, n);
  l->at += n;
  return (int)n;
}
int Write(void* c, const void* data, int length) {
  Line* l = (Line*)c;
  if (l->shortWrites > 0 && length > 1) {
    l->shortWrites--;
    return length - 1;
  }
  l->written.append((const char*)data, (size_t)length);
  return length;
}

int g_asked = 0;  // the count of the read in flight
void OnEvent(I2C_Serial*, int, int, void*) {}
void OnAck(void* context, uint8_t, int) { (*(int*)context)++; }
void OnRead(void*, uint8_t, const uint8_t* data, int length) {
  if (data == nullptr) {
    if (length != 0) abort();
    return;
  }
  if (length < 1 || length > I2C_SERIAL_READ_MAX || length > g_asked) abort();
}

// What the link wrote must be exactly the frame asked for (or nothing).
void Expect(Line& line, const std::string& frame) {
  if (!line.written.empty() && line.written != frame) abort();
  line.written.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Setup();
  // One bridge for the run (its task is freed only by a worker pass), brought
  // back to the state of a new one for each input.
  static I2C_Serial* bridge = nullptr;
  if (bridge == nullptr && I2C_Serial_Initialize(OnEvent, nullptr, &bridge) != 0) abort();
  struct StateMachineTask* task = bridge->task;
  memset(bridge, 0, sizeof *bridge);
  bridge->task = task;
  bridge->event = OnEvent;
  Line line;
  bridge->transport = {&line, Open, Read, Write, Close, nullptr, nullptr};
  static int acks = 0;
  I2C_Serial_RegisterDevice(bridge, 0x78, OnAck, &acks);
  I2C_Serial_SetReadHandler(bridge, 0x72, OnRead, nullptr);
  uint64_t now = 1000;
  g_asked = 0;
  size_t at = 0;
  uint8_t op = 0;
  std::string b;
  for (int steps = 0; steps < 256 && fuzz::TakeStep(data, size, &at, &op, &b); steps++) {
    auto byte = [&](size_t i) { return i < b.size() ? (uint8_t)b[i] : (uint8_t)0; };
    switch (op % 6) {
      case 0:
        line.incoming += b.substr(0, 512);
        for (int guard = 0; line.at < line.incoming.size() && guard < 4096; guard++) {
          size_t before = line.at;
          now += 10;
          I2C_Serial_Work(bridge, now);
          if (line.at == before) now += 100;  // waiting for the hello: let its poll time pass
          line.written.clear();               // keepalives
        }
        break;
      case 1: {
        line.written.clear();
        if (op & 0x80) line.shortWrites = 1;
        std::string payload = b.size() > 1 ? b.substr(1) : "";
        if (I2C_Serial_Write(bridge, byte(0), (const uint8_t*)payload.data(), (int)payload.size()) == 0) {
          std::string frame = std::string(1, '\xFF') + (char)payload.size() + (char)(byte(0) & 0xFE) + payload + '\x1F';
          Expect(line, frame);
        } else if (!line.written.empty()) {
          abort();  // refused, yet written
        }
        line.shortWrites = 0;
        break;
      }
      case 2:
      case 3: {
        line.written.clear();
        int reg = op % 6 == 3;
        int count = byte(reg ? 2 : 1);
        int rc = reg ? I2C_Serial_ReadFromReg(bridge, byte(0), byte(1), count)
                     : I2C_Serial_Read(bridge, byte(0), count);
        if (rc == 0) {
          g_asked = count;
          std::string frame = reg ? std::string(1, '\xFD') + (char)(byte(0) & 0xFE) + (char)byte(1) + (char)count
                                  : std::string(1, '\xFE') + (char)(byte(0) | 1) + (char)count;
          Expect(line, frame);
        } else if (!line.written.empty()) {
          abort();
        }
        break;
      }
      case 4:
        now += ((uint64_t)byte(0) << 8) | byte(1);
        I2C_Serial_Work(bridge, now);
        line.written.clear();
        break;
      case 5:
        switch (byte(1) % 3) {
          case 0: I2C_Serial_RegisterDevice(bridge, byte(0), OnAck, &acks); break;
          case 1: I2C_Serial_SetReadHandler(bridge, byte(0), OnRead, nullptr); break;
          default: I2C_Serial_UnregisterDevice(bridge, byte(0)); break;
        }
        break;
    }
  }
  bridge->transport = {};
  return 0;
}
