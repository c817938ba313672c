// Seeds of the Firmware target: ".kfw" files in the layout the bootloader
// client reads, digested with the program's own MD5, for the MCU the target
// sets up ("KIO8" revision 3, "stable"), local and downloaded, production and
// beta, and one whose last chunk runs past the end.
#include <string>

#include "FuzzSeeds.h"
#include "FuzzSupport.h"
#include "md5/md5.h"

namespace {

std::string Kfw(const std::string& kind, const std::string& chunks, uint32_t count) {
  std::string payload;
  fuzz::PutU32(payload, 0);
  payload += std::string("stable") + '\0' + "KIO8" + '\0' + "hw1" + '\0';
  payload.push_back(3);
  fuzz::PutU32(payload, 7);
  payload += kind + '\0';
  fuzz::PutU32(payload, count);
  payload += chunks;
  payload += std::string("\x11\x22\x33\x44\x55\x66\x77\x88\x99\x00", 10);
  uint8_t digest[16];
  MD5_Hash(payload.data(), payload.size(), digest);
  std::string file((const char*)digest, 16);
  fuzz::PutU32(file, (uint32_t)payload.size());
  return file + payload;
}

std::string Chunks(int n, int size) {
  std::string s;
  for (int k = 0; k < n; k++) {
    s.push_back((char)size);
    for (int i = 0; i < size; i++) s.push_back((char)(k * 16 + i));
  }
  return s;
}

void Write() {
  // Flags: bit 0 the harness re-digests, bit 2 local, bit 3 beta hardware.
  fuzz::WriteSeed("Firmware", "local-4-chunks", std::string(1, 0x05) + Kfw("production", Chunks(4, 3), 4));
  fuzz::WriteSeed("Firmware", "downloaded-20-chunks", std::string(1, 0x01) + Kfw("production", Chunks(20, 48), 20));
  fuzz::WriteSeed("Firmware", "beta", std::string(1, 0x0D) + Kfw("beta", Chunks(2, 16), 2));
  fuzz::WriteSeed("Firmware", "long-last-chunk",
                  std::string(1, 0x05) + Kfw("production", Chunks(1, 3) + std::string("\xFF\x01", 2), 2));
}

fuzz::SeedRegistration registration(Write);

}  // namespace
