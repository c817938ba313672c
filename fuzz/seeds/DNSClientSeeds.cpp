// Seeds of the resolver client target: scripts of queries, replies and turns
// (see DNSClient_fuzz.cpp for the steps): a plain answer, a second reply and a
// late repeat under an answered id, replies for another name and in another
// case, foreign datagrams before the answer, a wrong id, a reply after the
// query timed out, and a reply as the program's own query writer lays it out.
#include <cstdint>
#include <string>

#include "FuzzSeeds.h"
#include "Tuvo_DNSClient/Tuvo_DNSClient.h"

namespace {

std::string U16(unsigned v) { return std::string{(char)(v >> 8), (char)v}; }
std::string U32(uint32_t v) { return U16(v >> 16) + U16(v & 0xFFFF); }

// Step makers.
std::string Resolve(int name) { return std::string{0, (char)name}; }
std::string Wait10ms(int steps) { return std::string{1, (char)steps}; }
std::string WaitSeconds(unsigned s) { return std::string(1, 2) + U16(s); }
std::string Reply(int op, int name, uint8_t mode, uint32_t address, uint32_t ttl, unsigned xorId = 0) {
  std::string s{(char)op, (char)name, (char)mode};
  if (mode & 1) s += U16(xorId);
  return s + U32(address) + U32(ttl);
}
std::string FromResolver(int name, uint8_t mode, uint32_t address, uint32_t ttl = 300) {
  return Reply(3, name, mode, address, ttl);
}
std::string FromOther(int name, uint32_t address) { return Reply(5, name, 0, address, 300); }
std::string Junk(int count) { return std::string{6, (char)count}; }
const std::string kTurn(1, 7);
std::string Poll() { return Wait10ms(10) + kTurn; }

const uint32_t kGood = 0xC000020Au;  // 192.0.2.10
const uint32_t kEvil = 0x06060606u;

void Write() {
  fuzz::WriteSeed("DNSClient", "answered", Resolve(0) + FromResolver(0, 0, kGood) + Poll() + Resolve(0));
  fuzz::WriteSeed("DNSClient", "repeat-after-answer",
                  Resolve(0) + FromResolver(0, 0, kGood) + Poll() + WaitSeconds(60) + FromResolver(0, 0, kEvil) +
                      Poll() + WaitSeconds(190) + FromResolver(0, 0, kGood) + Poll() + WaitSeconds(50) + Resolve(0) +
                      Poll());
  fuzz::WriteSeed("DNSClient", "other-name-then-case",
                  Resolve(1) + FromResolver(1, 4, kEvil) + FromResolver(1, 6, kEvil) + FromResolver(1, 8, kEvil) +
                      FromResolver(1, 16, kEvil) + FromResolver(1, 32, kEvil) + Poll() + FromResolver(1, 2, kGood) +
                      Poll());
  fuzz::WriteSeed("DNSClient", "foreign-first",
                  Resolve(2) + Junk(63) + FromOther(2, kEvil) + FromResolver(2, 0, kGood) + Poll() + Junk(63) +
                      Junk(63) + Resolve(3) + FromResolver(3, 0, kGood) + Poll() + Poll());
  fuzz::WriteSeed("DNSClient", "wrong-id", Resolve(0) + Reply(3, 0, 1, kEvil, 300, 0x0001) + Poll());
  std::string timeout = Resolve(1) + Resolve(0);
  for (int i = 0; i < 5; i++) timeout += Wait10ms(250) + kTurn;
  timeout += FromResolver(1, 0, kEvil) + FromResolver(0, 0, kEvil) + Poll() + Resolve(1) + Resolve(0) + Poll();
  fuzz::WriteSeed("DNSClient", "late-after-timeout", timeout);

  // A reply laid out by the program's own query writer: the query with the
  // response flags, one answer record after it.
  uint8_t q[300];
  int n = Tuvo_DNSClient_BuildQuery(q, sizeof q, 0, "a.b");
  std::string reply((const char*)q, (size_t)n);
  reply[2] = (char)0x81;
  reply[3] = (char)0x80;
  reply[7] = 1;
  reply += U16(0xC00C) + U16(1) + U16(1) + U32(60) + U16(4) + U32(kGood);
  // 0x83: the in-flight id of name 3 ("a.b") in the first two bytes.
  fuzz::WriteSeed("DNSClient", "program-writer",
                  Resolve(3) + std::string{4, (char)0x83, (char)reply.size()} + reply + Poll());
}

const fuzz::SeedRegistration registration(Write);

}  // namespace
