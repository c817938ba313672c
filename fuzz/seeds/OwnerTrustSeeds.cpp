// Seeds of the ownership targets, made by the program's own encoders: store
// records of every version written ("OwnerTrustStore") with key records, a
// shares region and a root ACL, and share grants, revocations and transfers
// ("ShareRecords").
#include <cstdlib>
#include <cstring>
#include <string>

#include "Communication/ComPrivateKey.h"
#include "Communication/ComPublicKey.h"
#include "FuzzSeeds.h"
#include "FuzzSupport.h"
#include "OwnerTrust/OwnerTrustShare.h"
#include "OwnerTrust/OwnerTrustStore.h"
#include "Uuid/Uuid.h"

namespace {

// A key record of a fresh small pair: unsigned, or signed by its own key.
std::string KeyRecord(const char* uuidText, uint8_t type, const char* mail, bool sign) {
  ComPrivateKey priv;
  ComPrivateKey_Initialize(&priv, nullptr, type);
  if (ComPrivateKey_Generate(&priv, 1, uuidText, type) != 0) exit(1);
  ComPrivateKey_SetMail(&priv, mail);
  ComPublicKey pub;
  ComPublicKey_Initialize(&pub, nullptr, type);
  ComPrivateKey_ExportPublicKey(&priv, &pub);
  if (sign) {
    uuid self = priv.uuid;
    ComPublicKey_Sign(&pub, 0, &self, ComPrivateKey_SoftUnlock(&priv));
  }
  static uint8_t bytes[COMPUBLICKEY_FILE_MAX];
  size_t n = sizeof bytes;
  if (ComPublicKey_ToBytes(&pub, bytes, &n) < 0) exit(1);
  ComPublicKey_Dispose(&pub);
  ComPrivateKey_Dispose(&priv);
  return std::string((const char*)bytes, n);
}

std::string Serialised(const OwnerTrustStoreRecord& r) {
  static uint8_t out[OWNERTRUST_STORE_MAX];
  int n = OwnerTrust_Store_Serialize(&r, out, sizeof out);
  if (n < 0) exit(1);
  return std::string((const char*)out, (size_t)n);
}

void Uuid(const char* text, uint8_t out[16]) {
  uuid u;
  if (uuid_Parse(&u, text) != 0) exit(1);
  memcpy(out, u.data, 16);
}

OwnerTrustShareGrant MakeGrant(const char* id, const char* mail, uint32_t scope) {
  OwnerTrustShareGrant g;
  memset(&g, 0, sizeof g);
  g.version = 1;
  Uuid(id, g.grantId);
  Uuid("a3d1e733-0001-0000-0000-0242ac110002", g.device);
  Uuid("5a5a5a5a-0000-4000-8000-00000000000a", g.recipient);
  strncpy(g.mail, mail, 64);
  g.scope = scope;
  g.issuedAt = 1900000000;
  g.expiresAt = 1900086400;
  g.signatureType = 2;
  for (int i = 0; i < 256; i++) g.signature[i] = (uint8_t)(i * 7 + 1);
  return g;
}

std::string GrantBytes(const OwnerTrustShareGrant& g) {
  uint8_t out[OWNERTRUST_GRANT_SIZE];
  if (OwnerTrust_Share_SerializeGrant(&g, out, sizeof out) != OWNERTRUST_GRANT_SIZE) exit(1);
  return std::string((const char*)out, sizeof out);
}

// Two grants and one revoked id, as the share table commits them.
std::string SharesRegion() {
  std::string r(16, '\0');
  r[0] = 1;
  r[5] = 2;
  r[6] = 1;
  r += GrantBytes(MakeGrant("0b0b0b0b-0000-4000-8000-000000000001", "alice@example.test", 1));
  OwnerTrustShareGrant padded = MakeGrant("0b0b0b0b-0000-4000-8000-000000000002", "bob@example.test", 3);
  std::string b = GrantBytes(padded);
  b[53 + 17] = 0x5a;  // a byte after the mail's NUL: kept as received
  r += b;
  r += std::string(16, '\x0c');
  return r;
}

const char kRights[] = "00000000-0000-0000-0000-000000000000#LR;";

void StoreSeeds() {
  const char* target = "OwnerTrustStore";
  const std::string first = KeyRecord("6a9e4d2b-1c3f-4e57-9a8b-7d6c5e4f3a21", COMKEY_TYPE_OWNER, "a@example.test", false);
  const std::string firstCert =
      KeyRecord("6a9e4d2b-1c3f-4e57-9a8b-7d6c5e4f3a21", COMKEY_TYPE_OWNER, "a@example.test", true);
  const std::string account =
      KeyRecord("7b8c9d0e-1f2a-4b3c-8d4e-5f6a7b8c9d0e", COMKEY_TYPE_ACCOUNT, "b@example.test", false);
  const std::string team = KeyRecord("8c9d0e1f-2a3b-4c4d-9e5f-6a7b8c9d0e1f", COMKEY_TYPE_TEAM, "c@example.test", true);
  const std::string shares = SharesRegion();

  OwnerTrustStoreRecord r;
  OwnerTrust_Store_RecordDefault(&r);
  r.sequence = 1;
  fuzz::WriteSeed(target, "fresh", std::string(1, 0) + Serialised(r));

  // One pending owner (version 2), the rights region and shares.
  r.sequence = 2;
  r.state = 1;
  r.ownerCount = 1;
  r.firstState = 1;
  Uuid("6a9e4d2b-1c3f-4e57-9a8b-7d6c5e4f3a21", r.ownerUuid);
  r.keyBlob = r.firstBlob = (const uint8_t*)first.data();
  r.keyLength = r.firstLength = (uint32_t)first.size();
  r.rights = (const uint8_t*)kRights;
  r.rightsLength = sizeof kRights;
  r.shares = (const uint8_t*)shares.data();
  r.sharesLength = (uint32_t)shares.size();
  const std::string pending = Serialised(r);
  fuzz::WriteSeed(target, "pending-v2", std::string(1, 0) + pending);

  // Verified with its certificate beside the claimed key.
  r.sequence = 3;
  r.state = 2;
  r.firstState = 2;
  r.certBlob = r.firstBlob = (const uint8_t*)firstCert.data();
  r.certLength = r.firstLength = (uint32_t)firstCert.size();
  const std::string verified = Serialised(r);
  fuzz::WriteSeed(target, "verified-v2", std::string(1, 0) + verified);

  // A verified Account owner without a certificate in version 2 (first blob
  // left out, so the writer keeps version 2): it must come through saves.
  OwnerTrustStoreRecord a;
  OwnerTrust_Store_RecordDefault(&a);
  a.sequence = 4;
  a.state = 2;
  a.ownerCount = 1;
  a.firstState = 2;
  Uuid("7b8c9d0e-1f2a-4b3c-8d4e-5f6a7b8c9d0e", a.ownerUuid);
  a.keyBlob = (const uint8_t*)account.data();
  a.keyLength = (uint32_t)account.size();
  fuzz::WriteSeed(target, "account-verified-v2", std::string(1, 0) + Serialised(a));

  // Three owners (version 3): a pending first owner, an Account and a verified Team owner.
  r.sequence = 5;
  r.certBlob = NULL;
  r.certLength = 0;
  r.firstState = 1;
  r.firstBlob = (const uint8_t*)first.data();
  r.firstLength = (uint32_t)first.size();
  r.ownerCount = 3;
  r.owners[0] = {1, (const uint8_t*)account.data(), (uint32_t)account.size()};
  r.owners[1] = {2, (const uint8_t*)team.data(), (uint32_t)team.size()};
  const std::string three = Serialised(r);
  fuzz::WriteSeed(target, "three-owners-v3", std::string(1, 0) + three);
  fuzz::WriteSeed(target, "three-owners-v3-crc", std::string(1, 2) + three);

  // A damaged primary beside its valid backup.
  std::string damaged = verified;
  damaged[60] ^= 0x10;
  std::string split(1, 1);
  split.push_back((char)(damaged.size() >> 8));
  split.push_back((char)damaged.size());
  fuzz::WriteSeed(target, "damaged-primary-and-backup", split + damaged + pending);
}

void ShareSeeds() {
  const char* target = "ShareRecords";
  OwnerTrustShareGrant g = MakeGrant("0b0b0b0b-0000-4000-8000-000000000003", "carol@example.test", 1);
  fuzz::WriteSeed(target, "grant", std::string(1, 0) + GrantBytes(g));
  OwnerTrustShareGrant invite = MakeGrant("0b0b0b0b-0000-4000-8000-000000000004", "dave@example.test", 2);
  memset(invite.recipient, 0, 16);
  invite.signatureType = 1;
  std::string inviteBytes = GrantBytes(invite);
  inviteBytes[53 + 18] = 0x33;  // after the mail's NUL
  inviteBytes[413] = 0x01;      // reserved
  fuzz::WriteSeed(target, "grant-invite-padded", std::string(1, 0) + inviteBytes);

  OwnerTrustShareRevoke r;
  memset(&r, 0, sizeof r);
  r.version = 1;
  Uuid("a3d1e733-0001-0000-0000-0242ac110002", r.device);
  Uuid("0b0b0b0b-0000-4000-8000-000000000003", r.grantId);
  r.issuedAt = 1900000100;
  r.signatureType = 2;
  for (int i = 0; i < 256; i++) r.signature[i] = (uint8_t)(255 - i);
  uint8_t out[OWNERTRUST_REVOKE_SIZE];
  if (OwnerTrust_Share_SerializeRevoke(&r, out, sizeof out) != OWNERTRUST_REVOKE_SIZE) exit(1);
  fuzz::WriteSeed(target, "revocation", std::string(1, 1) + std::string((const char*)out, sizeof out));
  memset(r.grantId, 0, 16);
  r.epoch = 1;
  OwnerTrust_Share_SerializeRevoke(&r, out, sizeof out);
  fuzz::WriteSeed(target, "revoke-all", std::string(1, 1) + std::string((const char*)out, sizeof out));

  static OwnerTrustTransfer t;
  memset(&t, 0, sizeof t);
  t.version = 1;
  Uuid("a3d1e733-0001-0000-0000-0242ac110002", t.device);
  Uuid("7b8c9d0e-1f2a-4b3c-8d4e-5f6a7b8c9d0e", t.secondOwner);
  Uuid("6a9e4d2b-1c3f-4e57-9a8b-7d6c5e4f3a21", t.newOwnerId);
  strncpy(t.newOwnerMail, "a@example.test", 64);
  std::string key = KeyRecord("6a9e4d2b-1c3f-4e57-9a8b-7d6c5e4f3a21", COMKEY_TYPE_OWNER, "a@example.test", false);
  t.keyLength = (uint16_t)key.size();
  memcpy(t.key, key.data(), key.size());
  t.issuedAt = 1;
  t.signatureType = 2;
  for (int i = 0; i < 256; i++) t.signature[i] = (uint8_t)(i ^ 0x5a);
  static uint8_t rec[OWNERTRUST_TRANSFER_FIXED + OWNERTRUST_TRANSFER_KEY_MAX];
  int n = OwnerTrust_Share_SerializeTransfer(&t, rec, sizeof rec);
  if (n <= 0) exit(1);
  fuzz::WriteSeed(target, "transfer", std::string(1, 2) + std::string((const char*)rec, (size_t)n));
  fuzz::WriteSeed(target, "transfer-framed", std::string(1, 2 | 4) + std::string((const char*)rec, (size_t)n));
}

void Seeds() {
  StoreSeeds();
  ShareSeeds();
}

const fuzz::SeedRegistration kRegistration(Seeds);

}  // namespace
