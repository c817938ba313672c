#include "ShareTestSupport.h"

#include <map>

#include "Communication/ComKey.h"
#include "Communication/ComPrivateKey.h"
#include "Communication/ComPublicKey.h"
#include "Platform/Platform.h"
#include "TestSupport.h"
#include "Uuid/Uuid.h"
#include "crc16/crc16.h"

namespace tuvotest {

const TestKeyPair* ShareTestMaster() { return SharedTestKey(2048, 0); }

bool InstallShareTestMaster() {
  const TestKeyPair* m = ShareTestMaster();
  if (m == nullptr) return false;
  std::string rec = MakePublicRecord(*m, SHARE_TEST_MASTER_UUID, 255, SHARE_TEST_MASTER_UUID, m);
  return !rec.empty() && ComPublicKey_SetMasterRecord((const uint8_t*)rec.data(), rec.size()) == 0;
}

std::string NewShareUuid() {
  uuid u;
  uuid_Generate(&u);
  return u.text;
}

Bytes UuidBytes(const std::string& text) {
  uuid u;
  if (uuid_Parse(&u, text.c_str()) != 0) return Bytes();
  return Bytes(u.data, u.data + 16);
}

Bytes PublicDer(const TestKeyPair& pair) {
  uint8_t der[1024];
  size_t n = 0;
  if (ComKey_ToBytes(pair.key, COMKEY_KIND_PUBLIC, der, sizeof der, &n) != 0) return Bytes();
  return Bytes(der, der + n);
}

bool InstallDeviceKey(const TestKeyPair& pair, const std::string& idText) {
  Bytes id = UuidBytes(idText);
  if (id.size() != 16) return false;
  // Version 3, body length, uuid, no mail, key type 1, lock type 0 (plain),
  // 2048 bits, the DER, CRC16 (0xFAFA) of the body; big-endian.
  Bytes body(id);
  const std::string& der = pair.der;
  body.push_back(0);
  body.push_back(1);
  body.push_back(0);
  body.push_back(2048 >> 8);
  body.push_back(2048 & 0xFF);
  body.push_back((uint8_t)(der.size() >> 8));
  body.push_back((uint8_t)der.size());
  body.insert(body.end(), der.begin(), der.end());
  Bytes rec = {3, (uint8_t)(body.size() >> 8), (uint8_t)body.size()};
  rec.insert(rec.end(), body.begin(), body.end());
  uint16_t crc = crc16(0xFAFA, body.data(), body.size());
  rec.push_back((uint8_t)(crc >> 8));
  rec.push_back((uint8_t)crc);
  std::string certs = std::string(Platform_Path("/etc/tuvo/certs"));
  std::string pub = MakePublicRecord(pair, idText, 1, std::string(), nullptr);
  return !pub.empty() && WriteBytes(certs + "/" + idText + ".private", rec) &&
         WriteFile(certs + "/" + idText + ".public", pub);
}

std::string DeviceCertificate(const TestKeyPair& pair, const std::string& uuidText) {
  return MakePublicRecord(pair, uuidText, 1, SHARE_TEST_MASTER_UUID, ShareTestMaster());
}

std::string ReSigned(const std::string& record, uint64_t expires, const std::string& signerUuid,
                     const TestKeyPair& signer) {
  ComPublicKey r;
  ComPublicKey_Initialize(&r, nullptr, 0);
  size_t n = record.size();
  std::string out;
  uuid s;
  if (ComPublicKey_FromBytes(&r, (const uint8_t*)record.data(), &n) > 0 && uuid_Parse(&s, signerUuid.c_str()) == 0 &&
      ComPublicKey_Sign(&r, expires, &s, signer.key) == 0) {
    uint8_t buf[COMPUBLICKEY_FILE_MAX];
    size_t length = sizeof buf;
    int written = ComPublicKey_ToBytes(&r, buf, &length);
    if (written > 0) out.assign((const char*)buf, (size_t)written);
  }
  ComPublicKey_Dispose(&r);
  return out;
}

std::string KeyFileOf(const TestKeyPair& pair) {
  static TempDir dir;
  static std::map<const TestKeyPair*, std::string> files;
  auto it = files.find(&pair);
  if (it != files.end()) return it->second;
  std::string path = dir.file("key" + std::to_string(files.size()) + ".der");
  if (!WriteFile(path, pair.der)) return std::string();
  files[&pair] = path;
  return path;
}

Bytes ShareRecord(const std::string& kind, const std::string& descJson) {
  std::string out;
  if (!Sh(std::string(TUVO_TEST_PYTHON " ") + TUVO_TESTS_DIR "/support/share_records.py " + kind + " '" + descJson +
              "'",
          &out))
    return Bytes();
  return FromHex(out);
}

Bytes SelfSignature(const TestKeyPair& pair, const Bytes& data) {
  std::string out;
  if (!Sh(std::string(TUVO_TEST_PYTHON " ") + TUVO_TESTS_DIR "/support/share_records.py selfsig " + KeyFileOf(pair) +
              " " + ToHex(data),
          &out))
    return Bytes();
  return FromHex(out);
}

}  // namespace tuvotest
