#include "McpTestSupport.h"

#include "TestSupport.h"
#include "Uuid/Uuid.h"
#include "base64/base64.h"
#include "sha256/sha256.h"

namespace tuvotest {

std::string McpToken(const std::string& manifestId, const Bytes& secret) {
  uuid id;
  if (!uuid_tryParse(&id, manifestId.c_str())) return "";
  Bytes raw(id.data, id.data + 16);
  raw.insert(raw.end(), secret.begin(), secret.end());
  char out[128];
  int n = base64_encode_s(raw.data(), (int)raw.size(), out, sizeof out);
  return n > 0 ? std::string(out, (size_t)n) : "";
}

std::string Sha256Hex(const Bytes& bytes) {
  sha256_hash_context ctx;
  uint8_t digest[32];
  sha256_hash_init(&ctx);
  sha256_hash_update(&ctx, bytes.data(), bytes.size());
  sha256_hash_final(&ctx, digest);
  return ToHex(digest, 32);
}

Bytes McpSecret(int seed) {
  Bytes b(32);
  for (int i = 0; i < 32; i++) b[i] = (uint8_t)(i + seed);
  return b;
}

std::string SignManifest(const std::string& descJson, const TestKeyPair& key, std::string* transcript) {
  TempDir tmp;
  if (!WriteFile(tmp.file("desc.json"), descJson) || !WriteFile(tmp.file("key.der"), key.der)) return "";
  std::string cmd = std::string(TUVO_TEST_PYTHON) + " -B '" + TUVO_TESTS_DIR + "/support/mcp_manifest.py' '" +
                    tmp.file("desc.json") + "' '" + tmp.file("key.der") + "' '" + tmp.file("out.json") + "' '" +
                    tmp.file("transcript.bin") + "'";
  if (RunCommand(cmd) != 0) return "";
  std::string out;
  if (!ReadFile(tmp.file("out.json"), &out)) return "";
  if (transcript != nullptr) ReadFile(tmp.file("transcript.bin"), transcript);
  return out;
}

}  // namespace tuvotest
