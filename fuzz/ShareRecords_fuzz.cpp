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

// One fixed-size record kind: its parser, writer, signed body and label.
template <typename R, int Size, int Signed, int BodySize>
struct Kind {
  const char* name;
  int (*parse)(R*, const uint8_t*, int);
  int (*write)(const R*, uint8_t*, int);
  int (*body)(const R*, uint8_t*, int);
  const char* label;
  int (*apply)(const uint8_t*, int);
};

template <typename R, int Size, int Signed, int BodySize>
void Fixed(const Kind<R, Size, Signed, BodySize>& k, const std::string& in) {
  R r;
  if (k.parse(&r, (const uint8_t*)in.data(), (int)in.size()) != 0) return;
  uint8_t out[Size], again[Size];
  if (k.write(&r, out, Size) != Size) Mismatch(k.name);
  Same(out, in, Size, "written back differently");
  R r2;
  if (k.parse(&r2, out, Size) != 0 || k.write(&r2, again, Size) != Size || memcmp(out, again, Size) != 0)
    Mismatch("second round differs");
  uint8_t body[BodySize];
  const int labelLength = BodySize - Signed;
  if (k.body(&r, body, BodySize) != BodySize || memcmp(body, k.label, (size_t)labelLength) != 0)
    Mismatch("no signed body");
  Same(body + labelLength, in, Signed, "signed body is not the received bytes");
  k.apply((const uint8_t*)in.data(), (int)in.size());
}

const Kind<OwnerTrustShareGrant, OWNERTRUST_GRANT_SIZE, OWNERTRUST_GRANT_SIGNED, OWNERTRUST_GRANT_BODY_SIZE> kGrant = {
    "grant: no write back",        OwnerTrust_Share_ParseGrant, OwnerTrust_Share_SerializeGrant,
    OwnerTrust_Share_GrantSignBody, OWNERTRUST_GRANT_LABEL,      OwnerTrust_Share_Install};
const Kind<OwnerTrustShareRevoke, OWNERTRUST_REVOKE_SIZE, OWNERTRUST_REVOKE_SIGNED, OWNERTRUST_REVOKE_BODY_SIZE>
    kRevocation = {"revocation: no write back",    OwnerTrust_Share_ParseRevoke, OwnerTrust_Share_SerializeRevoke,
                   OwnerTrust_Share_RevokeSignBody, OWNERTRUST_REVOKE_LABEL,      OwnerTrust_Share_Revoke};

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
      Fixed(kGrant, rest);
      break;
    case 1:
      Fixed(kRevocation, rest);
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
