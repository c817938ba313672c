#pragma once
// The apps' side of MCP for the tests: bearer tokens, and manifests laid out
// and signed by tests/support/mcp_manifest.py (its own transcript writer and
// openssl pkeyutl over the SHA-256 digest).
#include <string>

#include "CryptoTestSupport.h"
#include "cloud/AuthServerStandIn.h"

namespace tuvotest {

// base64 (with "=") of the manifest id's 16 bytes and the 32-byte secret.
std::string McpToken(const std::string& manifestId, const Bytes& secret);
// SHA-256 of the bytes, lower-case hex.
std::string Sha256Hex(const Bytes& bytes);
// The secret 00 01 ... 1f shifted by seed (each byte + seed).
Bytes McpSecret(int seed = 0);
// The signed manifest document (JSON text) from the description (the
// manifest's members, optionally "signSize" and "signatureBytes"), signed with
// key; "" on failure. transcript, when given, gets the bytes that were signed.
std::string SignManifest(const std::string& descJson, const TestKeyPair& key, std::string* transcript = nullptr);

}  // namespace tuvotest
