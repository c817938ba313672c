// Seeds of the time-answer target: a sound server answer (2024 and after the
// 2036 era change), kiss-of-death codes, a client's and a broadcast packet,
// strata 16 and 15, an unsynchronised server, a zero transmit time, an answer
// of 47 bytes before a sound one, and a sound answer without the request's
// nonce before one with it.
#include <string>

#include "FuzzSeeds.h"

namespace {

std::string Answer(unsigned char first, unsigned char stratum, const char* refid, unsigned seconds,
                   unsigned fraction = 0x80000000u) {
  std::string p(48, '\0');
  p[0] = (char)first;
  p[1] = (char)stratum;
  p[2] = 6;     // poll
  p[3] = (char)0xEC;  // precision
  for (int i = 0; i < 4; i++) p[12 + i] = refid[i];
  for (int i = 0; i < 4; i++) {
    p[32 + i] = (char)(seconds >> (24 - 8 * i));  // receive
    p[40 + i] = (char)(seconds >> (24 - 8 * i));  // transmit
    p[44 + i] = (char)(fraction >> (24 - 8 * i));
  }
  // Top bit: the harness echoes the request's nonce as the origin timestamp.
  return std::string(1, (char)(0x80 | 48)) + p;
}

void Write() {
  fuzz::WriteSeed("NTPAnswer", "sound", Answer(0x24, 2, "GPS\0", 3913056000u));
  fuzz::WriteSeed("NTPAnswer", "after-2036", Answer(0x1C, 1, "PPS\0", 5u));
  fuzz::WriteSeed("NTPAnswer", "kiss-rate", Answer(0xDC, 0, "RATE", 0, 0));
  fuzz::WriteSeed("NTPAnswer", "kiss-deny", Answer(0x24, 0, "DENY", 3913056000u));
  fuzz::WriteSeed("NTPAnswer", "client", Answer(0x23, 2, "GPS\0", 3913056000u));
  fuzz::WriteSeed("NTPAnswer", "broadcast", Answer(0x25, 2, "GPS\0", 3913056000u));
  fuzz::WriteSeed("NTPAnswer", "stratum-16", Answer(0x24, 16, "\0\0\0\0", 3913056000u));
  fuzz::WriteSeed("NTPAnswer", "stratum-15", Answer(0x24, 15, "\x7f\0\0\x01", 3913056000u));
  fuzz::WriteSeed("NTPAnswer", "unsynchronised", Answer(0xE4, 2, "GPS\0", 3913056000u));
  fuzz::WriteSeed("NTPAnswer", "no-transmit", Answer(0x24, 2, "GPS\0", 0, 0));
  fuzz::WriteSeed("NTPAnswer", "stray-then-sound",
                  std::string(1, 48) + Answer(0x24, 2, "GPS\0", 1u).substr(1, 48) + Answer(0x24, 2, "GPS\0", 3913056000u));
  fuzz::WriteSeed("NTPAnswer", "short-then-sound",
                  std::string(1, 47) + Answer(0x24, 2, "GPS\0", 1u).substr(1, 47) + Answer(0x24, 2, "GPS\0", 3913056000u));
}

const fuzz::SeedRegistration registration(Write);

}  // namespace
