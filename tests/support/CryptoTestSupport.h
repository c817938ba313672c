#pragma once
// Helpers for the crypto tests: hex texts, byte files and the openssl and
// Python command-line tools used as independent references.
#include <jansson.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tuvotest {

typedef std::vector<uint8_t> Bytes;

std::string ToHex(const uint8_t* data, size_t n);
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }
Bytes FromHex(const std::string& hex);  // ignores whitespace
Bytes ToBytes(const std::string& s);
std::string FromBytes(const Bytes& b);

bool WriteBytes(const std::string& path, const Bytes& b);
Bytes ReadBytes(const std::string& path);  // empty when unreadable

// Runs a shell command; true when it exits 0. Standard output goes to out.
bool Sh(const std::string& cmd, std::string* out = nullptr);

// Debian's interpreter, not the first python3 on PATH.
#define TUVO_TEST_PYTHON "/usr/bin/python3"

// Writes an RSA key pair made by openssl below dir: <name>.pem (PKCS#8 PEM),
// <name>.priv.der (PKCS#1 RSAPrivateKey), <name>.pub.der (PKCS#1 RSAPublicKey),
// <name>.spki.der (SubjectPublicKeyInfo). True on success.
bool MakeOpensslKey(const std::string& dir, const std::string& name, int bits);

// Fields of a JSON object printed by a reference tool: the text ("<missing>"
// when absent or not a string); the integer (true 1, false 0, -999 when absent).
std::string JsonText(json_t* object, const char* key);
long long JsonInt(json_t* object, const char* key);

// Runs the independent key-record reader and writer
// tests/TuvoCore/Libs/Communication/keyrecord.py with the arguments. Its parsed
// JSON output (nullptr unless it exits 0 and prints an object); out gets what it printed.
json_t* KeyRecordTool(const std::string& args, std::string* out = nullptr);
// The same for a command that prints nothing: true when it exits 0.
bool KeyRecordToolRuns(const std::string& args);

}  // namespace tuvotest
