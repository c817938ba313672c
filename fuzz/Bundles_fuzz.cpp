// Content bundles as they arrive (an upload or a factory file): the zip
// archive, its manifest, the publisher key record and the content files the
// manifest lists (logic applications, display pages, fonts).
//
// Input: byte 0 bit 0 set: the rest is the archive file as received (read by
// the manifest peek of an upload and by the loader, which refuses it at the
// signatures). Bit 0 clear: the rest describes a bundle that the harness builds
// and signs with a publisher key the harness's own master key has signed, so
// that the loader gets past the signatures: u16 manifest length and the
// manifest text, then entries (u8 name length, name, u16 data length, data).
// Bit 1 set: the harness adds each entry's true SHA-256 to the manifest's
// "files" (when the manifest is a JSON object), so the content loaders run.
#include <jansson.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Bundles/Bundles.h"
#include "Communication/ComKey.h"
#include "Communication/ComPrivateKey.h"
#include "Communication/ComPublicKey.h"
#include "FuzzSupport.h"
#include "Logics/LogicsService.h"
#include "Quorvane/Oled/OledService.h"

namespace {

const char* kMasterId = "3c1f5a2e-9d47-4b8a-8e61-2f0d7c9b5a14";
const char* kPublisherId = "6a9e4d2b-1c3f-4e57-9a8b-7d6c5e4f3a21";

struct Keys {
  ComPublicKey master;   // public half, as the loader holds it
  ComPrivateKey publisher;
  std::string publisherRecord;  // signed by the master key
  bool ok = false;
};

Keys& TheKeys() {
  static Keys k;
  static bool made = false;
  if (made) return k;
  made = true;
  ComPrivateKey masterPrivate;
  if (ComPrivateKey_Initialize(&masterPrivate, nullptr, COMKEY_TYPE_MASTER) < 0 ||
      ComPrivateKey_Generate(&masterPrivate, 1, kMasterId, COMKEY_TYPE_MASTER) != 0 ||
      ComPublicKey_Initialize(&k.master, nullptr, COMKEY_TYPE_MASTER) < 0 ||
      ComPrivateKey_ExportPublicKey(&masterPrivate, &k.master) != 0 ||
      ComPrivateKey_Initialize(&k.publisher, nullptr, COMKEY_TYPE_OWNER) < 0 ||
      ComPrivateKey_Generate(&k.publisher, 1, kPublisherId, COMKEY_TYPE_OWNER) != 0)
    abort();
  ComPublicKey record;
  ComPublicKey_Initialize(&record, nullptr, COMKEY_TYPE_OWNER);
  uuid signer;
  uuid_Parse(&signer, kMasterId);
  if (ComPrivateKey_ExportPublicKey(&k.publisher, &record) != 0 ||
      ComPublicKey_Sign(&record, 0, &signer, ComPrivateKey_SoftUnlock(&masterPrivate)) != 0)
    abort();
  uint8_t bytes[COMPUBLICKEY_FILE_MAX];
  size_t n = sizeof bytes;
  if (ComPublicKey_ToBytes(&record, bytes, &n) < 0) abort();
  k.publisherRecord.assign((const char*)bytes, n);
  ComPublicKey_Dispose(&record);
  ComPrivateKey_Dispose(&masterPrivate);
  k.ok = true;
  return k;
}

struct Reader {
  const uint8_t* data;
  size_t size, at = 0;
  bool More() const { return at < size; }
  uint8_t U8() { return at < size ? data[at++] : 0; }
  uint16_t U16() { return (uint16_t)(U8() << 8 | U8()); }
  std::string Bytes(size_t n) {
    if (n > size - at) n = size - at;
    std::string s((const char*)data + at, n);
    at += n;
    return s;
  }
};

bool WriteArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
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

std::string Sha256Hex(const std::string& data) {
  char out[65];
  Bundles_Sha256Hex((const uint8_t*)data.data(), data.size(), out);
  return out;
}

void Load(const std::string& path, ComPublicKey* master) {
  char id[64] = {0}, version[64] = {0};
  Bundles_PeekManifestIdentity(path.c_str(), id, 1, version, 1);
  Bundle* b = nullptr;
  if (Bundles_ProcessFile(path.c_str(), master, &b) == 0 && b != nullptr) {
    json_t* summary = Bundle_ToSummaryJSON(b);
    json_decref(summary);
    Bundles_UnregisterLogicsAndRemove(b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Setup();
  static BundlesRegistry registry;
  if (g_Bundles == nullptr) {
    LinkedList_Initialize(&registry.bundles);
    LinkedList_Initialize(&registry.uploads);
    g_Bundles = &registry;
    OledService_Initialize();
    LogicsService_Initialize();
  }
  Keys& keys = TheKeys();
  if (size == 0) return 0;
  std::string path = fuzz::Root() + "/fuzz.bundle";

  if (data[0] & 1) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) abort();
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    Load(path, &keys.master);
    return 0;
  }

  Reader in{data + 1, size - 1};
  std::string manifest = in.Bytes(in.U16());
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 8 && in.More(); i++) {
    std::string name = in.Bytes(in.U8());
    std::string bytes = in.Bytes(in.U16());
    entries.emplace_back(name, bytes);
  }
  if (data[0] & 2) {
    json_error_t error;
    json_t* doc = json_loadb(manifest.data(), manifest.size(), 0, &error);
    if (json_is_object(doc)) {
      json_t* files = json_object_get(doc, "files");
      if (!json_is_array(files)) {
        files = json_array();
        json_object_set_new(doc, "files", files);
      }
      for (const auto& e : entries)
        json_array_append_new(files, json_pack("{s:s#, s:s}", "path", e.first.data(), e.first.size(), "sha256",
                                               Sha256Hex(e.second).c_str()));
      char* text = json_dumps(doc, JSON_COMPACT);
      if (text != nullptr) manifest = text;
      jansson_FreeText(text);
    }
    json_decref(doc);
  }
  uint8_t signature[256];
  size_t signatureLength = sizeof signature;
  if (ComKey_CreateSignature(ComPrivateKey_SoftUnlock(&keys.publisher), (const uint8_t*)manifest.data(),
                             manifest.size(), signature, &signatureLength) != 0)
    abort();
  entries.insert(entries.begin(), {"signature.bin", std::string((const char*)signature, signatureLength)});
  entries.insert(entries.begin(), {"manifest.json", manifest});
  entries.insert(entries.begin(), {"publickey.cpk", keys.publisherRecord});
  if (!WriteArchive(path, entries)) return 0;
  Load(path, &keys.master);
  return 0;
}
