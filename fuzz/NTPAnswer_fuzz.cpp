// Fuzz target: the datagrams a time server (or anyone who reaches the
// client's port) sends while the time client waits for its answer, through
// the client's datagram handling into its callback (NTPClient_TakeAnswer).
//
// Input: a sequence of datagrams, each a length byte followed by that many
// bytes (fewer at the end of the input). The length is the byte's low 7 bits
// modulo 97 (so that 47, 48 and 49 come up often); its top bit has the harness
// write the request's nonce into the datagram's origin timestamp (bytes 24 to
// 31), as a server answering the request does.
// Checked beyond "no fault": a datagram of another length than 48 bytes, or
// one whose origin timestamp is not the request's transmit timestamp, is
// ignored (no callback, the query waits on); the first 48-byte one that
// echoes it ends the query with exactly one callback; a time is handed over
// only when the
// harness's own reading finds a server's answer (mode 4) of stratum 1 to 15,
// a leap indicator other than 3 and a non-zero transmit timestamp, and it is
// then the transmit seconds as Unix ms across the 2036 era change; every
// other answer gives the error flag and time 0; the answer is kept as it came.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"
#include "NTPClient/NTPClient.h"

namespace {

[[noreturn]] void Mismatch(const char* what, uint64_t a = 0, uint64_t b = 0) {
  fprintf(stderr, "NTPAnswer: %s (%llu, %llu)\n", what, (unsigned long long)a, (unsigned long long)b);
  abort();
}

struct Seen {
  int calls = 0;
  uint8_t error = 0xFF;
  uint64_t time = 1;
  uint64_t now = 0;
};

void OnTime(NTPClient*, uint64_t now, uint8_t error, void* context, uint64_t serverTime) {
  Seen* s = (Seen*)context;
  s->calls++;
  s->error = error;
  s->time = serverTime;
  s->now = now;
}

uint32_t U32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Setup();
  NTPClient* client = nullptr;
  if (NTPClient_InitializePtr(&client) != 0) abort();
  // A query waiting for its answer (the socket's part is the loopback tests').
  Seen seen;
  client->state = NTPCLIENT_STATE_WAITING;
  client->context = &seen;
  client->callback = OnTime;
  // The request as sent, with its nonce in the transmit timestamp.
  static const uint8_t kNonce[8] = {0xE9, 0x3C, 0x1F, 0x80, 0x5A, 0x00, 0x77, 0x01};
  client->packet[0] = 0x1B;
  memcpy(client->packet + 40, kNonce, sizeof kNonce);
  size_t at = 0;
  uint64_t now = 1000;
  while (at < size) {
    const bool echo = (data[at] & 0x80) != 0;
    size_t n = (data[at++] & 0x7F) % 97;
    if (n > size - at) n = size - at;
    uint8_t d[96];
    memcpy(d, data + at, n);
    at += n;
    if (echo && n >= 32) memcpy(d + 24, kNonce, sizeof kNonce);
    now += 10;
    int r = NTPClient_TakeAnswer(client, now, d, (int)n);
    if (n != NTPCLIENT_PACKET_SIZE) {
      if (r != 0 || seen.calls != 0 || client->state != NTPCLIENT_STATE_WAITING)
        Mismatch("a datagram of another length was taken", n, (uint64_t)r);
      continue;
    }
    if (memcmp(d + 24, kNonce, sizeof kNonce) != 0) {
      if (r != 0 || seen.calls != 0 || client->state != NTPCLIENT_STATE_WAITING)
        Mismatch("a datagram that does not answer the request was taken", (uint64_t)r);
      continue;
    }
    if (seen.calls != 1 || seen.now != now) Mismatch("not one callback for the answer", (uint64_t)seen.calls);
    if (client->state != NTPCLIENT_STATE_FINISHING) Mismatch("the query did not end", (uint64_t)client->state);
    if (memcmp(client->packet, d, NTPCLIENT_PACKET_SIZE) != 0) Mismatch("the answer was not kept as it came");
    const unsigned mode = d[0] & 7, leap = d[0] >> 6, stratum = d[1];
    const bool sound = mode == 4 && stratum >= 1 && stratum <= 15 && leap != 3 && (U32(d + 40) | U32(d + 44)) != 0;
    if (sound) {
      const uint64_t expected = (uint64_t)(uint32_t)(U32(d + 40) - 2208988800u) * 1000u;
      if (r != 1 || seen.error != 0 || seen.time != expected) Mismatch("a sound answer gave no time", seen.time, expected);
    } else if (r != -1 || seen.error != 1 || seen.time != 0) {
      Mismatch("a time was taken from an answer without one", d[0], stratum);
    }
    break;
  }
  NTPClient_DisposePtr(&client);
  return 0;
}
