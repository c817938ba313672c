#pragma once
// Bundles signed with the harness's own keys: a master key of the run (the
// trust anchor, also set as the master record the loaders read) and a
// publisher key whose record the master key has signed. Shared by the bundle
// targets.
#include <jansson.h>
#include <zip.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Bundles/Bundles.h"
#include "Communication/ComKey.h"
#include "Communication/ComPrivateKey.h"
#include "Communication/ComPublicKey.h"
#include "FuzzSupport.h"

namespace fuzz {

struct BundleKeys {
  ComPrivateKey masterPrivate;
  ComPublicKey master;  // public half, as the loader holds it
  std::string masterRecord;
  ComPrivateKey publisher;
  std::string publisherRecord;  // signed by the master key
};

inline std::string KeyRecord(ComPublicKey* record) {
  uint8_t bytes[COMPUBLICKEY_FILE_MAX];
  size_t n = sizeof bytes;
  if (ComPublicKey_ToBytes(record, bytes, &n) < 0) abort();
  return std::string((const char*)bytes, n);
}

inline BundleKeys& TheBundleKeys() {
  static BundleKeys* keys = nullptr;
  if (keys != nullptr) return *keys;
  keys = new BundleKeys();
  BundleKeys& k = *keys;
  const char* masterId = "3c1f5a2e-9d47-4b8a-8e61-2f0d7c9b5a14";
  const char* publisherId = "6a9e4d2b-1c3f-4e57-9a8b-7d6c5e4f3a21";
  uuid signer;
  uuid_Parse(&signer, masterId);
  if (ComPrivateKey_Initialize(&k.masterPrivate, nullptr, COMKEY_TYPE_MASTER) < 0 ||
      ComPrivateKey_Generate(&k.masterPrivate, 1, masterId, COMKEY_TYPE_MASTER) != 0 ||
      ComPublicKey_Initialize(&k.master, nullptr, COMKEY_TYPE_MASTER) < 0 ||
      ComPrivateKey_ExportPublicKey(&k.masterPrivate, &k.master) != 0 ||
      ComPublicKey_Sign(&k.master, 0, &signer, ComPrivateKey_SoftUnlock(&k.masterPrivate)) != 0 ||
      ComPrivateKey_Initialize(&k.publisher, nullptr, COMKEY_TYPE_OWNER) < 0 ||
      ComPrivateKey_Generate(&k.publisher, 1, publisherId, COMKEY_TYPE_OWNER) != 0)
    abort();
  k.masterRecord = KeyRecord(&k.master);
  ComPublicKey record;
  ComPublicKey_Initialize(&record, nullptr, COMKEY_TYPE_OWNER);
  if (ComPrivateKey_ExportPublicKey(&k.publisher, &record) != 0 ||
      ComPublicKey_Sign(&record, 0, &signer, ComPrivateKey_SoftUnlock(&k.masterPrivate)) != 0)
    abort();
  k.publisherRecord = KeyRecord(&record);
  ComPublicKey_Dispose(&record);
  return k;
}

using BundleEntries = std::vector<std::pair<std::string, std::string>>;

inline bool WriteArchive(const std::string& path, const BundleEntries& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) return false;
  for (const auto& e : entries) {
    zip_source_t* src = zip_source_buffer(za, e.second.data(), e.second.size(), 0);
    if (src == nullptr) continue;
    if (zip_file_add(za, e.first.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) zip_source_free(src);
  }
  return zip_close(za) == 0 || (zip_discard(za), false);
}

inline std::string Sha256Hex(const std::string& data) {
  char out[65];
  Bundles_Sha256Hex((const uint8_t*)data.data(), data.size(), out);
  return out;
}

// Writes the bundle archive at path: the publisher record, the manifest text
// as given, the publisher's signature over it, then the entries.
inline bool WriteSignedBundle(const std::string& path, const std::string& manifest, BundleEntries entries) {
  BundleKeys& keys = TheBundleKeys();
  uint8_t signature[256];
  size_t signatureLength = sizeof signature;
  if (ComKey_CreateSignature(ComPrivateKey_SoftUnlock(&keys.publisher), (const uint8_t*)manifest.data(),
                             manifest.size(), signature, &signatureLength) != 0)
    abort();
  entries.insert(entries.begin(), {"signature.bin", std::string((const char*)signature, signatureLength)});
  entries.insert(entries.begin(), {"manifest.json", manifest});
  entries.insert(entries.begin(), {"publickey.cpk", keys.publisherRecord});
  return WriteArchive(path, entries);
}

}  // namespace fuzz
