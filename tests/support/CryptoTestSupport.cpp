#include "CryptoTestSupport.h"

#include <cctype>
#include <cstdio>

#include "TestSupport.h"

namespace tuvotest {

std::string ToHex(const uint8_t* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 15]);
  }
  return s;
}

Bytes FromHex(const std::string& hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    if (isspace((unsigned char)c)) continue;
    int v = isdigit((unsigned char)c) ? c - '0' : (tolower((unsigned char)c) - 'a' + 10);
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back((uint8_t)(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string FromBytes(const Bytes& b) { return std::string(b.begin(), b.end()); }

bool WriteBytes(const std::string& path, const Bytes& b) { return WriteFile(path, FromBytes(b)); }

Bytes ReadBytes(const std::string& path) {
  std::string s;
  if (!ReadFile(path, &s)) return Bytes();
  return ToBytes(s);
}

bool Sh(const std::string& cmd, std::string* out) { return RunCommand(cmd + " 2>/dev/null", out) == 0; }

bool MakeOpensslKey(const std::string& dir, const std::string& name, int bits) {
  std::string base = dir + "/" + name;
  return Sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out " + base +
            ".pem") &&
         Sh("openssl rsa -in " + base + ".pem -traditional -outform DER -out " + base + ".priv.der") &&
         Sh("openssl rsa -in " + base + ".pem -RSAPublicKey_out -outform DER -out " + base + ".pub.der") &&
         Sh("openssl rsa -in " + base + ".pem -pubout -outform DER -out " + base + ".spki.der");
}

std::string JsonText(json_t* object, const char* key) {
  json_t* v = json_object_get(object, key);
  return json_is_string(v) ? json_string_value(v) : "<missing>";
}

long long JsonInt(json_t* object, const char* key) {
  json_t* v = json_object_get(object, key);
  return json_is_integer(v) ? json_integer_value(v) : (json_is_true(v) ? 1 : (json_is_false(v) ? 0 : -999));
}

static std::string KeyRecordCommand(const std::string& args) {
  return std::string(TUVO_TEST_PYTHON) + " -B " + TUVO_TESTS_DIR + "/TuvoCore/Libs/Communication/keyrecord.py " + args;
}

json_t* KeyRecordTool(const std::string& args, std::string* out) {
  std::string text;
  bool ran = Sh(KeyRecordCommand(args), &text);
  if (out != nullptr) *out = text;
  if (!ran) return nullptr;
  json_error_t error;
  return json_loads(text.c_str(), 0, &error);
}

bool KeyRecordToolRuns(const std::string& args) { return Sh(KeyRecordCommand(args)); }

}  // namespace tuvotest
