// Seeds of the file-transfer reply target: the server's replies to "req"
// written with the program's byte buffer (code 0 with both keys, code 1 with
// the read key, a refusal, a cut one), each encrypted, in plain and cut so it
// does not decrypt, with the upload's answer behind them; and downloads
// answered 200 with a Content-Length and a chunked body, 206, 404 and 500.
#include <string>

#include "Buffer/Buffer.h"
#include "FuzzSeeds.h"

namespace {

std::string Reply(int code, const char* url, bool writeKey) {
  Buffer b;
  Buffer_Allocate(&b, 64, 1);
  uint8_t rk[16], wk[16];
  for (int i = 0; i < 16; i++) {
    rk[i] = (uint8_t)i;
    wk[i] = (uint8_t)(0xF0 - i);
  }
  Buffer_AddUInt8(&b, 1);
  Buffer_AddInt8(&b, (int8_t)code);
  Buffer_AddString(&b, url);
  Buffer_AddBuffer(&b, rk, 16);
  if (writeKey) Buffer_AddBuffer(&b, wk, 16);
  std::string out((const char*)b.data, b.length);
  Buffer_Free(&b);
  return out;
}

// Flags (kind, receive, chunked, status index), the reply, the HTTP body.
std::string Input(int kind, bool receive, bool chunked, int status, const std::string& reply, const std::string& body) {
  std::string s;
  s += (char)(kind | (receive ? 4 : 0) | (chunked ? 8 : 0) | (status << 4));
  s += (char)(reply.size() >> 8);
  s += (char)(reply.size() & 0xFF);
  return s + reply + body;
}

void Write() {
  const std::string url = "https://files.example/f/8c1d2e3f.bin";
  const std::string accepted = Reply(0, url.c_str(), true);
  const std::string held = Reply(1, url.c_str(), false);
  const std::string refused = Reply(-3, url.c_str(), false);
  const std::string cut = accepted.substr(0, accepted.size() - 5);
  const char* kinds[] = {"encrypted", "plain", "undecryptable", "wire"};
  for (int kind = 0; kind < 4; kind++) {
    std::string k = kinds[kind];
    fuzz::WriteSeed("PikeReply", (k + "-accepted-200").c_str(), Input(kind, false, false, 0, accepted, "ok"));
    fuzz::WriteSeed("PikeReply", (k + "-held").c_str(), Input(kind, false, false, 0, held, ""));
    fuzz::WriteSeed("PikeReply", (k + "-refused").c_str(), Input(kind, false, false, 0, refused, ""));
    fuzz::WriteSeed("PikeReply", (k + "-cut").c_str(), Input(kind, false, false, 0, cut, ""));
  }
  fuzz::WriteSeed("PikeReply", "accepted-403", Input(0, false, false, 12, accepted, "denied"));
  fuzz::WriteSeed("PikeReply", "accepted-201-chunked", Input(0, false, true, 1, accepted, "stored"));
  const std::string bundle(2000, 'b');
  fuzz::WriteSeed("PikeReply", "download-200", Input(0, true, false, 0, "", bundle));
  fuzz::WriteSeed("PikeReply", "download-200-chunked", Input(0, true, true, 0, "", bundle));
  fuzz::WriteSeed("PikeReply", "download-206", Input(0, true, false, 5, "", bundle.substr(0, 100)));
  fuzz::WriteSeed("PikeReply", "download-404", Input(0, true, false, 13, "", "not found"));
  fuzz::WriteSeed("PikeReply", "download-500-chunked", Input(0, true, true, 14, "", "server error"));
  fuzz::WriteSeed("PikeReply", "download-204", Input(0, true, false, 4, "", ""));
}

fuzz::SeedRegistration registration(Write);

}  // namespace
