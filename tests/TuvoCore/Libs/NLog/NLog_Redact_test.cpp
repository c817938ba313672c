#include "NLog/NLog_Redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NLog/NLog.h"

namespace {

std::string Redact(const std::string& in) {
  std::vector<char> b(in.begin(), in.end());
  b.push_back(0);
  int n = NLog_Redact(b.data(), (int)in.size());
  EXPECT_LE(n, (int)in.size());
  EXPECT_EQ(0, b[n]);
  return std::string(b.data(), (size_t)n);
}

TEST(NLogRedact, CutsSecretsAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // transfer links: the key query is cut, the rest of the URL stays
      {"PUT http://pike.example/up/f1?key=00112233445566778899aabbccddeeff done",
       "PUT http://pike.example/up/f1?key=*** done"},
      {"GET https://h/x?a=1&KEY=abcdef&b=2", "GET https://h/x?a=1&KEY=***&b=2"},
      {"url \"h/x?key=ab\"", "url \"h/x?key=**\""},
      {"h/x?key=", "h/x?key="},
      // key material: hex runs longer than any digest, PEM private keys (whole, or cut off)
      {"der 3082025c02010002818100c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4!",
       "der ***!"},
      {"key -----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY----- ok",
       "key *** ok"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA", "***"},
      {"-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZI", "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZI"},
      // setup codes, raw and in their display form
      {"code 7K3M9QZX2B4T6V8W ok", "code *** ok"},
      {"code 7K3M-9QZX-2B4T-6V8W.", "code ***."},
      {"code 7k3m9qzx2b4t6v8w", "code ***"},
      // not secrets: uuids, snapshot ids, digests lines name, words, numbers
      {"id a3d1e733-06cb-4741-8570-15393e262402 ok", "id a3d1e733-06cb-4741-8570-15393e262402 ok"},
      {"restore 5c8e1f2a-7b3d-4e9f-a1c2-d3e4f5a6b7c8 of 20240501T000000Z was cut off while committing; finishing it",
       "restore 5c8e1f2a-7b3d-4e9f-a1c2-d3e4f5a6b7c8 of 20240501T000000Z was cut off while committing; finishing it"},
      {"snapshot 20261227T000001Z", "snapshot 20261227T000001Z"},
      {"md5 9e107d9d372bb6826bd81d3542a419d6 ok", "md5 9e107d9d372bb6826bd81d3542a419d6 ok"},
      {"k=00112233445566778899AABBCCDDEEFF.", "k=00112233445566778899AABBCCDDEEFF."},
      {"put: the server hashed d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592, expected "
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "put: the server hashed d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592, expected "
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"hash 0123456789abcdef0123456789abcde", "hash 0123456789abcdef0123456789abcde"},
      {"SERVICESREGISTRY failed", "SERVICESREGISTRY failed"},
      {"t=1712345678901234 ms", "t=1712345678901234 ms"},
      {"monkey=1 key=2 turnkey=3", "monkey=1 key=2 turnkey=3"},
      {"Ünïcödé 漢字 stay", "Ünïcödé 漢字 stay"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, Redact(c.in)) << c.in;
}

// Every sink gets the cut text: the front end cuts before handing records out.
std::string g_Seen;
void captureWrite(NLogSink*, const NLogRecord* r) { g_Seen.assign(r->message, r->messageLength); }

TEST(NLogRedact, TheLogFrontEndCutsBeforeAnySink) {
  NLog_Initialize();
  NLogSink sink = {"capture", NLOG_TRC, captureWrite, nullptr, nullptr};
  NLog_AddSink(&sink);
  NLog_SetGlobalLevel(NLOG_TRC);
  NLOG(NLOG_WRN, "pikeClient", "upload %s?key=%s failed: %i", "http://h/p", "ffeeddccbbaa99887766554433221100", -3);
  EXPECT_EQ("upload http://h/p?key=*** failed: -3", g_Seen);
  NLOG(NLOG_ERR, "OwnerTrust", "code %s", "ABCD-EF12-GH34-JK56");
  EXPECT_EQ("code ***", g_Seen);
  NLog_Shutdown();
}

}  // namespace
