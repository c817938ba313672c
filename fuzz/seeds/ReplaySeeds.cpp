// Seeds of the replay target: step programs (see Replay_fuzz.cpp for their
// layout) whose fields the program's own buffer writer puts in, for the
// windows that matter: a short stream to its end, the largest counts (past
// 2^31 and 2^32 - 1), one slot too many, an end past the last instant, the
// 1 ms, 2^33 ms and ring series, refused bodies, and a session left to expire.
#include <cstdint>
#include <string>

#include "Buffer/Buffer.h"
#include "FuzzSeeds.h"

namespace {

const uint64_t kStart = 1767225600000ull;  // the target's series start
enum : uint8_t { kLoad = 0, kSetFrame = 1, kHeartbeat = 2, kTurn = 3 };
const uint8_t kVersion2 = 4, kCut = 8;

struct Program {
  Buffer b;
  Program() { Buffer_Allocate(&b, 256, 1); }
  ~Program() { Buffer_Free(&b); }
  Program& Load(int series, uint8_t flags = 0) {
    Buffer_AddUInt8(&b, kLoad | flags);
    Buffer_AddUInt8(&b, (uint8_t)series);
    return *this;
  }
  // A window of slots-1 whole intervals after from (slots - 1 below 2^32).
  Program& Window(int series, uint64_t from, uint32_t slotsLess1, uint8_t into = 0, uint8_t flags = 0) {
    Buffer_AddUInt8(&b, kSetFrame | flags);
    Buffer_AddUInt8(&b, (uint8_t)series);
    Buffer_AddUInt64(&b, from);
    Buffer_AddUInt8(&b, 0);
    Buffer_AddUInt32(&b, slotsLess1);
    Buffer_AddUInt8(&b, into);
    return *this;
  }
  Program& Span(int series, uint64_t from, uint64_t to, uint8_t flags = 0) {
    Buffer_AddUInt8(&b, kSetFrame | flags);
    Buffer_AddUInt8(&b, (uint8_t)series);
    Buffer_AddUInt64(&b, from);
    Buffer_AddUInt8(&b, 0x80);
    Buffer_AddUInt64(&b, to);
    return *this;
  }
  Program& Cut(uint8_t length) {
    Buffer_AddUInt8(&b, length);
    return *this;
  }
  Program& Heartbeat(bool request) {
    Buffer_AddUInt8(&b, kHeartbeat | (request ? 4 : 0));
    return *this;
  }
  Program& Turns(int n, uint8_t tensOfMs = 11) {
    for (int i = 0; i < n; i++) Buffer_AddUInt8(&b, (uint8_t)(kTurn | tensOfMs << 2));
    return *this;
  }
  void Write(const char* name) {
    fuzz::WriteSeed("Replay", name, std::string((const char*)b.data, Buffer_GetWriteAddress(&b)));
  }
};

void Write() {
  Program().Load(0).Window(0, kStart, 8).Turns(3).Write("nine-slots");
  Program().Load(0).Window(0, kStart, 1).Turns(2).Window(0, kStart + 60000, 2, 7).Turns(2).Write("two-and-three");
  Program().Load(0).Window(0, kStart, (1u << 31) + 5).Turns(3).Write("past-2-31");
  Program().Load(0).Window(0, kStart, 1u << 31).Turns(3).Write("2-31-plus-1");
  Program().Load(0).Window(0, kStart, UINT32_MAX - 1).Turns(3).Write("largest");
  Program().Load(0).Window(0, kStart, UINT32_MAX).Turns(2).Write("one-slot-too-many");
  Program().Load(0).Span(0, UINT64_MAX - 120000, UINT64_MAX).Turns(2).Write("end-past-last-instant");
  Program().Load(1).Span(1, 0, kStart + 3).Turns(2).Span(1, kStart, kStart + 300).Turns(3).Write("one-ms-slots");
  Program().Load(2).Span(2, 0, UINT64_MAX).Turns(2).Span(2, kStart, kStart + (5ull << 33)).Turns(2).Write("long-slots");
  Program().Load(3).Window(3, kStart - 5000, 299).Turns(4).Write("ring");
  Program().Load(0).Load(0).Load(4).Load(1, kVersion2).Load(2, kCut).Turns(1).Write("loads");
  Program().Load(0).Window(0, kStart, 8, 0, kVersion2).Window(0, kStart, 8, 0, kCut).Cut(17).Window(4, kStart, 8).Span(0, kStart + 60000, kStart)
      .Window(0, kStart + 10, 0, 20).Turns(1).Write("refusals");
  Program().Load(0).Window(0, kStart, 600).Turns(2).Heartbeat(true).Turns(2).Heartbeat(false).Window(0, kStart, 3)
      .Turns(3).Write("restart-and-heartbeats");
  Program().Load(0).Turns(100, 63).Load(0).Window(0, kStart, 20).Turns(2).Write("expiry");
}

fuzz::SeedRegistration registration(Write);

}  // namespace
