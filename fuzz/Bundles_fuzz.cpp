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

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Bundles/Bundles.h"
#include "FuzzBundles.h"
#include "Logics/LogicsService.h"
#include "Quorvane/Oled/OledService.h"

namespace {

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
  fuzz::BundleKeys& keys = fuzz::TheBundleKeys();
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
  fuzz::BundleEntries entries;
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
                                               fuzz::Sha256Hex(e.second).c_str()));
      char* text = json_dumps(doc, JSON_COMPACT);
      if (text != nullptr) manifest = text;
      jansson_FreeText(text);
    }
    json_decref(doc);
  }
  if (!fuzz::WriteSignedBundle(path, manifest, entries)) return 0;
  Load(path, &keys.master);
  return 0;
}
