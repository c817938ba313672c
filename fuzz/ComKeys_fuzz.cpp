// Public- and private-key records from outside: a peer's public key ("PubKey"
// answers, the auth server's key polls, a bundle's publisher record) and a
// private-key record file (a restored or handed-in "<uuid>.private").
//
// Input: byte 0 bit 0 picks the record kind (0 public, 1 private). Bit 1 clear:
// the rest is the record as received. Bit 1 set: the rest is a record body that
// the harness frames (version from bits 2-3, length, CRC), so that mutations
// reach the fields behind the CRC check.
// Checked beyond "no fault": a record that parses writes out and parses back to
// the same bytes.
#include <cstdlib>
#include <cstring>
#include <string>

#include "Communication/ComKey.h"
#include "Communication/ComPrivateKey.h"
#include "Communication/ComPublicKey.h"
#include "FuzzSupport.h"
#include "crc16/crc16.h"

namespace {

std::string Frame(uint8_t version, const std::string& body, uint16_t crcInit) {
  std::string r(1, (char)version);
  fuzz::PutU16(r, (uint16_t)body.size());
  r += body;
  fuzz::PutU16(r, crc16(crcInit, body.data(), body.size()));
  return r;
}

void Mismatch(const char* what) {
  fprintf(stderr, "%s\n", what);
  abort();
}

void Public(const std::string& bytes) {
  ComPublicKey record;
  if (ComPublicKey_Initialize(&record, nullptr, 0) < 0) return;
  size_t used = bytes.size();
  int r = ComPublicKey_FromBytes(&record, (const uint8_t*)bytes.data(), &used);
  if (r >= 0) {
    if (used > bytes.size()) Mismatch("public record consumed past its bytes");
    ComPublicKey_Printf(nullptr, &record);
    // A self-signed record is checked against its own key (as the pinning does).
    if (record.isSigned) ComPublicKey_Verify(&record, ComPublicKey_GetKey(&record));
    ComPublicKey_IsExpired(&record, 1700000000000ULL);
    uint8_t md5[16];
    ComPublicKey_GetHash(&record, md5);
    uint8_t out[COMPUBLICKEY_FILE_MAX];
    size_t n = sizeof out;
    if (ComPublicKey_ToBytes(&record, out, &n) >= 0) {
      ComPublicKey again;
      ComPublicKey_Initialize(&again, nullptr, 0);
      size_t m = n;
      if (ComPublicKey_FromBytes(&again, out, &m) < 0) Mismatch("written public record does not parse");
      uint8_t out2[COMPUBLICKEY_FILE_MAX];
      size_t n2 = sizeof out2;
      if (ComPublicKey_ToBytes(&again, out2, &n2) < 0 || n2 != n || memcmp(out, out2, n) != 0)
        Mismatch("public record does not write back the same");
      ComPublicKey_Dispose(&again);
    }
  }
  ComPublicKey_Dispose(&record);
}

void Private(const std::string& bytes) {
  ComPrivateKey record;
  if (ComPrivateKey_Initialize(&record, nullptr, 0) < 0) return;
  size_t used = bytes.size();
  int r = ComPrivateKey_FromBytes(&record, (const uint8_t*)bytes.data(), &used);
  if (r >= 0) {
    if (used > bytes.size()) Mismatch("private record consumed past its bytes");
    ComPrivateKey_Printf(nullptr, &record);
    // Only the cheap derivation is tried: a wrong passphrase through lock type 1.
    if (record.lockType == COMPRIVATEKEY_LOCK_WRAPKEY) {
      ComKey* key = ComPrivateKey_UnlockWithPassphrase(&record, "not the passphrase", 1);
      (void)key;
      ComPrivateKey_SoftLock(&record);
    }
    static uint8_t out[COMPRIVATEKEY_KEYBYTES_MAX + 512];
    size_t n = sizeof out;
    if (ComPrivateKey_ToBytes(&record, out, &n) >= 0) {
      ComPrivateKey again;
      ComPrivateKey_Initialize(&again, nullptr, 0);
      size_t m = n;
      if (ComPrivateKey_FromBytes(&again, out, &m) < 0) Mismatch("written private record does not parse");
      static uint8_t out2[COMPRIVATEKEY_KEYBYTES_MAX + 512];
      size_t n2 = sizeof out2;
      if (ComPrivateKey_ToBytes(&again, out2, &n2) < 0 || n2 != n || memcmp(out, out2, n) != 0)
        Mismatch("private record does not write back the same");
      ComPrivateKey_Dispose(&again);
    }
  }
  ComPrivateKey_Dispose(&record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Setup();
  if (size == 0) return 0;
  uint8_t mode = data[0];
  std::string rest((const char*)data + 1, size - 1);
  int isPrivate = mode & 1;
  if (mode & 2) {
    uint8_t version = (uint8_t)(1 + ((mode >> 2) & 3));  // 1..4: one beyond the known versions
    rest = Frame(version, rest.substr(0, 0xFFFF), isPrivate ? COMPRIVATEKEY_CRC_INIT : COMPUBLICKEY_CRC_INIT);
  }
  if (isPrivate)
    Private(rest);
  else
    Public(rest);
  return 0;
}
