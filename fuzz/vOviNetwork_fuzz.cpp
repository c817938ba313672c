// Network headers from a peer: packets as a link hands them up, through
// vOviNetwork_MessageReceived into a real transport, device and session (replies,
// confirmations, segment receivers, JSON bodies, the "UTC" time message), with
// the stack working between packets.
//
// Input: packets, each a big-endian u16 length and that many bytes; after each
// packet the clock moves by (length & 0xFF) ms and the stack works.
#include <cstddef>
#include <cstdint>

#include "FuzzStack.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Setup();
  fuzz::Stack stack;
  size_t at = 0;
  for (int packets = 0; at + 2 <= size && packets < 64; packets++) {
    size_t length = (size_t)data[at] << 8 | data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    stack.Receive(data + at, length);
    at += length;
    stack.Tick(length & 0xFF);
  }
  stack.Tick(1000);
  return 0;
}
