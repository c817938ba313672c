#pragma once
// Owners for the tests of everything behind the rights gate: RSA key pairs made
// by openssl (shared per process), their key records, an in-process claim of
// the ownership record, and the independent record writer and reader
// tests/support/ownertrust_record.py for records placed before a process starts.
#include <jansson.h>

#include <cstdint>
#include <string>

#include "Communication/ComPrivateKey.h"
#include "TestSupport.h"
#include "cloud/AuthServerStandIn.h"
#include "cloud/TestClient.h"

struct ComMessage;

namespace tuvotest {

class TestOwner {
 public:
  // slot: which shared 2048-bit pair (3 and up; 0 to 2 belong to the auth
  // stand-in). A fresh random uuid unless one is given.
  explicit TestOwner(int slot = 3, const std::string& mail = "owner@example.test", int keyType = 2,
                     const std::string& uuidText = std::string());
  ~TestOwner();
  TestOwner(const TestOwner&) = delete;
  TestOwner& operator=(const TestOwner&) = delete;

  bool ok() const { return ok_; }
  const std::string& uuidText() const { return uuidText_; }
  const uint8_t* uuid() const { return uuid_; }
  const std::string& mail() const { return mail_; }
  const TestKeyPair* pair() const { return pair_; }
  // The unsigned public-key record (version 3, key type, mail).
  const std::string& record() const { return record_; }
  // The same record signed by the auth stand-in's master key.
  std::string Certificate(const AuthServerStandIn& auth) const;
  // The plain private record, unlocked (for signed sessions and key files).
  ComPrivateKey* privateKey() { return &private_; }
  // For the test client.
  const ClientSigner& signer() const { return signer_; }

  // Claims the in-process ownership record (made fresh) as its pending owner;
  // the record is disposed again at the end. With no platform root set it sets
  // one to a temporary folder of its own (undone at the end), so the record
  // never lands in the machine's "/etc".
  bool Claim();
  // Claims and promotes it with a certificate of a master key made at test
  // time, which the program takes as its master record until the end.
  bool ClaimVerified();
  // Marks an in-process message as signed by this owner, as the session layer
  // does once a signature verified.
  void Sign(ComMessage* m) const;

 private:
  bool ok_ = false;
  std::string uuidText_, mail_, record_;
  uint8_t uuid_[16] = {0};
  const TestKeyPair* pair_ = nullptr;
  ComPrivateKey private_;
  ClientSigner signer_;
  TempDir* root_ = nullptr;
  bool master_ = false;
  bool claimed_ = false;
};

// A temporary platform root holding "/etc/tuvo/certs", and a working folder
// (where "rights.groups.json" lives) made the current one; the ownership module
// starts from nothing and is disposed again at the end.
class OwnerTrustRoot {
 public:
  OwnerTrustRoot();
  ~OwnerTrustRoot();
  OwnerTrustRoot(const OwnerTrustRoot&) = delete;
  OwnerTrustRoot& operator=(const OwnerTrustRoot&) = delete;
  bool ok() const { return ok_; }
  // "/etc/tuvo/<rel>" below the root.
  std::string Etc(const std::string& rel) const { return dir.file("root/etc/tuvo/" + rel); }
  std::string Work(const std::string& rel) const { return dir.file("work/" + rel); }
  TempDir dir;

 private:
  bool ok_ = false;
  std::string old_;
};

// A key record parsed from its bytes (p is NULL when they do not parse),
// disposed at the end.
struct ParsedKey {
  struct ComPublicKey* p = nullptr;
  explicit ParsedKey(const std::string& record);
  ~ParsedKey();
  ParsedKey(const ParsedKey&) = delete;
  ParsedKey& operator=(const ParsedKey&) = delete;
};

// Registers a permissive multi-owner device-type module of this build whose
// admit and resetAllowed both answer what the callback answers, with an empty
// persisted state. true on success.
bool RegisterTestModule(int (*allow)(void*));

// Runs ownertrust_record.py: writes a record from a JSON desc (see the tool).
bool WriteOwnerRecord(const std::string& path, const std::string& specJson);
// Its reading of a record file (caller decrefs), nullptr when it failed.
json_t* ReadOwnerRecord(const std::string& path);

}  // namespace tuvotest
