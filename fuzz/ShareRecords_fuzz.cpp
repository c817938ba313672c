// Share grants, revocations and owner transfer records as the share channel
// receives them (base64url-decoded "grant" and "instruction" arguments).
//
// Input: byte 0 modulo 3 picks the record (0 grant, 1 revocation, 2
// transfer); the rest is the record. For a transfer, bit 2 of byte 0 makes the
// harness write the key length field from the record's size, so that
// mutations reach the fields behind it.
// Checked beyond "no fault": a record that parses writes back to the very
// bytes received, parses again to the same, and its signed body is the label
// followed by the received bytes.
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustShare.h"

namespace {

void Mismatch(const char* what) {
  fprintf(stderr, "%s\n", what);
  abort();
}

void Same(const uint8_t* a, const std::string& b, size_t n, const char* what) {
  if (b.size() < n || memcmp(a, b.data(), n) != 0) Mismatch(what);
}

void Grant(const std::string& in) {
  OwnerTrustShareGrant g;
  if (OwnerTrust_Share_ParseGrant(&g, (const uint8_t*)in.data(), (int)in.size()) != 0) return;
  uint8_t out[OWNERTRUST_GRANT_SIZE], again[OWNERTRUST_GRANT_SIZE];
  if (OwnerTrust_Share_SerializeGrant(&g, out, sizeof out) != OWNERTRUST_GRANT_SIZE) Mismatch("grant: no write back");
  Same(out, in, OWNERTRUST_GRANT_SIZE, "grant: written back differently");
  OwnerTrustShareGrant g2;
  if (OwnerTrust_Share_ParseGrant(&g2, out, sizeof out) != 0 ||
      OwnerTrust_Share_SerializeGrant(&g2, again, sizeof again) != OWNERTRUST_GRANT_SIZE ||
      memcmp(out, again, sizeof out) != 0)
    Mismatch("grant: second round differs");
  uint8_t body[OWNERTRUST_GRANT_BODY_SIZE];
  if (OwnerTrust_Share_GrantSignBody(&g, body, sizeof body) != OWNERTRUST_GRANT_BODY_SIZE ||
      memcmp(body, OWNERTRUST_GRANT_LABEL, 15) != 0)
    Mismatch("grant: no signed body");
  Same(body + 15, in, OWNERTRUST_GRANT_SIGNED, "grant: signed body is not the received bytes");
  OwnerTrust_Share_Install((const uint8_t*)in.data(), (int)in.size());
}

void Revocation(const std::string& in) {
  OwnerTrustShareRevoke r;
  if (OwnerTrust_Share_ParseRevoke(&r, (const uint8_t*)in.data(), (int)in.size()) != 0) return;
  uint8_t out[OWNERTRUST_REVOKE_SIZE], again[OWNERTRUST_REVOKE_SIZE];
  if (OwnerTrust_Share_SerializeRevoke(&r, out, sizeof out) != OWNERTRUST_REVOKE_SIZE)
    Mismatch("revocation: no write back");
  Same(out, in, OWNERTRUST_REVOKE_SIZE, "revocation: written back differently");
  OwnerTrustShareRevoke r2;
  if (OwnerTrust_Share_ParseRevoke(&r2, out, sizeof out) != 0 ||
      OwnerTrust_Share_SerializeRevoke(&r2, again, sizeof again) != OWNERTRUST_REVOKE_SIZE ||
      memcmp(out, again, sizeof out) != 0)
    Mismatch("revocation: second round differs");
  uint8_t body[OWNERTRUST_REVOKE_BODY_SIZE];
  if (OwnerTrust_Share_RevokeSignBody(&r, body, sizeof body) != OWNERTRUST_REVOKE_BODY_SIZE ||
      memcmp(body, OWNERTRUST_REVOKE_LABEL, 16) != 0)
    Mismatch("revocation: no signed body");
  Same(body + 16, in, OWNERTRUST_REVOKE_SIGNED, "revocation: signed body is not the received bytes");
  OwnerTrust_Share_Revoke((const uint8_t*)in.data(), (int)in.size());
}

void Transfer(const std::string& in) {
  static OwnerTrustTransfer t, t2;
  if (OwnerTrust_Share_ParseTransfer(&t, (const uint8_t*)in.data(), (int)in.size()) != 0) return;
  static uint8_t out[OWNERTRUST_TRANSFER_FIXED + OWNERTRUST_TRANSFER_KEY_MAX];
  static uint8_t again[sizeof out];
  int n = OwnerTrust_Share_SerializeTransfer(&t, out, sizeof out);
  if (n != (int)in.size()) Mismatch("transfer: written back at another length");
  Same(out, in, (size_t)n, "transfer: written back differently");
  if (OwnerTrust_Share_ParseTransfer(&t2, out, n) != 0 || OwnerTrust_Share_SerializeTransfer(&t2, again, n) != n ||
      memcmp(out, again, (size_t)n) != 0)
    Mismatch("transfer: second round differs");
  static uint8_t body[14 + 132 + OWNERTRUST_TRANSFER_KEY_MAX];
  int b = OwnerTrust_Share_TransferSignBody(&t, body, sizeof body);
  if (b != 14 + 132 + t.keyLength || memcmp(body, OWNERTRUST_TRANSFER_LABEL, 14) != 0)
    Mismatch("transfer: no signed body");
  Same(body + 14, in, (size_t)(b - 14), "transfer: signed body is not the received bytes");
  OwnerTrust_Share_Transfer((const uint8_t*)in.data(), (int)in.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Setup();
  if (size == 0 || size > OWNERTRUST_TRANSFER_FIXED + OWNERTRUST_TRANSFER_KEY_MAX + 16) return 0;
  std::string rest((const char*)data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      Grant(rest);
      break;
    case 1:
      Revocation(rest);
      break;
    default:
      if ((data[0] & 4) && rest.size() >= OWNERTRUST_TRANSFER_FIXED) {
        size_t n = rest.size() - OWNERTRUST_TRANSFER_FIXED;
        rest[114] = (char)(n & 0xFF);
        rest[115] = (char)(n >> 8);
      }
      Transfer(rest);
      break;
  }
  return 0;
}
