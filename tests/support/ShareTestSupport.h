#pragma once
// Records for the tests of attestation and shares, made at test time: the
// device's key files from an openssl-made pair, master-signed certificates,
// and grants, revocations and self-signatures from the independent writer
// tests/support/share_records.py (signatures by "openssl pkeyutl -sign").
#include <string>

#include "CryptoTestSupport.h"
#include "cloud/AuthServerStandIn.h"

namespace tuvotest {

// The master key TestOwner::ClaimVerified installs (pair and uuid).
#define SHARE_TEST_MASTER_UUID "4d415354-4552-4000-8000-0000000000aa"
const TestKeyPair* ShareTestMaster();
// Installs the master record in process. true on success.
bool InstallShareTestMaster();

// Writes "<certs>/<id>.private" (plain record of key type 1) and an unsigned
// "<id>.public" below the platform root. true on success.
bool InstallDeviceKey(const TestKeyPair& pair, const std::string& idText);
// A type-1 certificate without mail of pair's key for uuidText, signed by the master.
std::string DeviceCertificate(const TestKeyPair& pair, const std::string& uuidText);
// The record signed again by signer with an expiry (ms since 1970 for owner
// certificates, s for share certificates); empty on failure.
std::string ReSigned(const std::string& record, uint64_t expires, const std::string& signerUuid,
                     const TestKeyPair& signer);
// The pair's private key as a DER file (made once per pair and process).
std::string KeyFileOf(const TestKeyPair& pair);
// share_records.py grant/revoke with a JSON desc (its "key" member names the
// signing key file); empty on failure.
Bytes ShareRecord(const std::string& kind, const std::string& descJson);
// The self-signature a recipient makes: over data with pair's key.
Bytes SelfSignature(const TestKeyPair& pair, const Bytes& data);
// A random uuid text.
std::string NewShareUuid();
// The 16 raw bytes of a uuid text.
Bytes UuidBytes(const std::string& text);
// The public DER (PKCS#1) of pair's key.
Bytes PublicDer(const TestKeyPair& pair);

}  // namespace tuvotest
