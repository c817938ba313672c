#include "Bundles/Bundles.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Communication/ComKey.h"
#include "Communication/ComPublicKey.h"
#include "Communication/ComValue.h"
#include "File/File.h"
#include "Folder/Folder.h"
#include "NLog/NLog.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "TuvoCore.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"
#include "hex/hex.h"
#include "sha256/sha256.h"
#include "strlib/strlib.h"
#include "vOvi/vOviSession.h"
#include "Logics/LogicsService.h"
#include "Quorvane/Oled/OledService.h"
#include "pike/Client/pikeClient.h"

#define TAG "Bundles"
#define ASSET_NAME_MAX 256

BundlesRegistry* g_Bundles = NULL;
static StateMachineTask* s_UploadTask = NULL;

// --- small helpers -------------------------------------------------------------------

int Bundles_EndsWithCI(const char* text, const char* suffix) {
  if (text == NULL || suffix == NULL) return 0;
  size_t n = strlen(text), m = strlen(suffix);
  if (m > n) return 0;
  for (size_t i = 0; i < m; i++) {
    if (tolower((unsigned char)text[n - m + i]) != tolower((unsigned char)suffix[i])) return 0;
  }
  return 1;
}

int Bundles_AssetNameFromPath(const char* entryName, char* buffer, size_t size) {
  if (entryName == NULL || buffer == NULL || size == 0) return 0;
  const char* base = strrchr(entryName, '/');
  base = base != NULL ? base + 1 : entryName;
  size_t n = strlen(base);
  if (n > ASSET_NAME_MAX - 1) n = ASSET_NAME_MAX - 1;
  if (n > size - 1) n = size - 1;
  memcpy(buffer, base, n);
  buffer[n] = 0;
  char* dot = strrchr(buffer, '.');
  if (dot != NULL) *dot = 0;
  return buffer[0] != 0 ? 1 : 0;
}

int Bundles_Sha256Hex(const uint8_t* data, size_t length, char out[65]) {
  sha256_hash_context ctx;
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_hash_init(&ctx);
  if (length > 0) sha256_hash_update(&ctx, data, length);
  sha256_hash_final(&ctx, digest);
  static const char* digits = "0123456789abcdef";
  for (int i = 0; i < SHA256_DIGEST_SIZE; i++) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 15];
  }
  out[64] = 0;
  return 0;
}

const char* Bundles_LookupManifestHash(json_t* files, const char* name) {
  if (!json_is_array(files) || name == NULL) return NULL;
  size_t i;
  json_t* item;
  json_array_foreach(files, i, item) {
    const char* p = json_string_value(json_object_get(item, "path"));
    if (p != NULL && strcmp(p, name) == 0) return json_string_value(json_object_get(item, "sha256"));
  }
  return NULL;
}

// major.minor.patch, each part read as a number (0 when it does not read as one).
static void versionParts(const char* v, long parts[3]) {
  parts[0] = parts[1] = parts[2] = 0;
  if (v == NULL) return;
  const char* p = v;
  for (int i = 0; i < 3 && p != NULL; i++) {
    char* end = NULL;
    long x = strtol(p, &end, 10);
    parts[i] = (end != p) ? x : 0;
    p = strchr(p, '.');
    if (p != NULL) p++;
  }
}

int Bundles_CompareVersions(const char* a, const char* b) {
  long x[3], y[3];
  versionParts(a, x);
  versionParts(b, y);
  for (int i = 0; i < 3; i++) {
    if (x[i] < y[i]) return -1;
    if (x[i] > y[i]) return 1;
  }
  return 0;
}

int Bundles_IdIsFileName(const char* id) {
  if (id == NULL || id[0] == 0 || strcmp(id, ".") == 0 || strcmp(id, "..") == 0) return 0;
  if (strlen(id) > 200) return 0;
  for (const char* p = id; *p; p++) {
    if (*p == '/' || *p == '\\' || (unsigned char)*p < 0x20) return 0;
  }
  return 1;
}

static char* dupOrEmpty(const char* text) { return strdup_(text != NULL ? text : ""); }

static const char* memberText(json_t* object, const char* name) {
  const char* s = json_string_value(json_object_get(object, name));
  return s != NULL ? s : "";
}

// --- archive access --------------------------------------------------------------------

static zip_t* openArchive(const char* path) {
  int err = 0;
  return zip_open(Folder_GetFullPath(path), ZIP_RDONLY, &err);
}

// Whole entry by index into a new heap block with a terminating zero (not counted).
static int readEntryIndex(zip_t* za, zip_uint64_t index, uint8_t** bytes, size_t* length) {
  *bytes = NULL;
  *length = 0;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return -3;
  if (st.size > BUNDLES_ENTRY_MAX) return -3;
  size_t size = (size_t)st.size;
  uint8_t* buffer = (uint8_t*)WAllocator_Alloc(size + 1);
  if (buffer == NULL) return -3;
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (zf == NULL) {
    WAllocator_Free(buffer);
    return -3;
  }
  size_t got = 0;
  while (got < size) {
    zip_int64_t n = zip_fread(zf, buffer + got, size - got);
    if (n <= 0) break;
    got += (size_t)n;
  }
  // A stored size that does not match what decompresses (or a CRC error) is unreadable.
  int rc = (got == size && zip_fclose(zf) == 0) ? 0 : -3;
  if (got != size) zip_fclose(zf);
  if (rc != 0) {
    WAllocator_Free(buffer);
    return rc;
  }
  buffer[size] = 0;
  *bytes = buffer;
  *length = size;
  return 0;
}

static int readEntryName(zip_t* za, const char* name, uint8_t** bytes, size_t* length) {
  zip_int64_t index = zip_name_locate(za, name, 0);
  if (index < 0) {
    *bytes = NULL;
    *length = 0;
    return -3;
  }
  return readEntryIndex(za, (zip_uint64_t)index, bytes, length);
}

int Bundles_ReadArchiveEntry(const char* path, const char* name, uint8_t** bytes, size_t* length) {
  if (path == NULL || name == NULL || bytes == NULL || length == NULL) return -3;
  zip_t* za = openArchive(path);
  if (za == NULL) return -2;
  int rc = readEntryName(za, name, bytes, length);
  zip_discard(za);
  return rc;
}

// --- bundle records -------------------------------------------------------------------------

static void freeAuthors(Bundle* b) {
  for (size_t i = 0; i < b->authorCount; i++) WAllocator_Free(b->authors[i]);
  WAllocator_Free(b->authors);
  b->authors = NULL;
  b->authorCount = 0;
}

static void collectAuthors(Bundle* b, json_t* manifest) {
  json_t* authors = json_object_get(manifest, "authors");
  if (!json_is_array(authors)) return;
  size_t usable = 0, i;
  json_t* item;
  json_array_foreach(authors, i, item) {
    const char* s = json_string_value(item);
    if (s != NULL && s[0] != 0) usable++;
  }
  if (usable == 0) return;
  b->authors = (char**)WAllocator_Calloc(usable * sizeof(char*));
  if (b->authors == NULL) {
    NLOG(NLOG_ERR, TAG, "authors: allocation failed for %zu entries — bundle keeps no authors", usable);
    return;
  }
  json_array_foreach(authors, i, item) {
    const char* s = json_string_value(item);
    if (s == NULL || s[0] == 0) continue;
    char* copy = strdup_(s);
    if (copy == NULL) {
      NLOG(NLOG_ERR, TAG, "authors: strdup_ failed at entry %zu — bundle keeps no authors", i);
      freeAuthors(b);
      return;
    }
    b->authors[b->authorCount++] = copy;
  }
}

// Lets go of a transfer handle; a transfer nobody else holds is freed at once.
static void closeTransfer(pikeClientFile** handle) {
  pikeClientFile* f = *handle;
  if (f == NULL) return;
  pikeClient_CloseFile(handle);
  if (pikeClientFile_IsUnheld(f)) pikeClientFile_DisposePtr(&f);
}

void Bundle_Dispose(Bundle* b) {
  if (b == NULL) return;
  closeTransfer(&b->iconTransfer);
  closeTransfer(&b->bundleTransfer);
  if (b->iconPath != NULL) {
    // A link planted at the staging folder since the icon was written is not followed.
    if (Bundles_InOwnFolder(b->iconPath)) File_Remove(b->iconPath);
    WAllocator_Free(b->iconPath);
  }
  WAllocator_Free(b->id);
  WAllocator_Free(b->name);
  WAllocator_Free(b->version);
  WAllocator_Free(b->description);
  WAllocator_Free(b->entry);
  WAllocator_Free(b->path);
  freeAuthors(b);
  for (LinkedListNode* n = LinkedList_GetFirstNode(&b->logicIds); n != NULL; n = n->next) WAllocator_Free(n->item);
  LinkedList_Clear(&b->logicIds);
  WAllocator_Free(b);
}

Bundle* Bundles_FindByID(const char* id) {
  if (id == NULL || g_Bundles == NULL) return NULL;
  for (LinkedListNode* n = LinkedList_GetFirstNode(&g_Bundles->bundles); n != NULL; n = n->next) {
    Bundle* b = (Bundle*)n->item;
    if (b->id != NULL && strcmp(b->id, id) == 0) return b;
  }
  return NULL;
}

json_t* Bundle_ToSummaryJSON(const Bundle* b) {
  if (b == NULL) return NULL;
  json_t* authors = json_array();
  for (size_t i = 0; authors != NULL && i < b->authorCount; i++) json_array_append_new(authors, json_string(b->authors[i]));
  return json_pack("{s:s, s:s, s:s, s:s, s:s, s:b, s:o*}", "id", b->id ? b->id : "", "name", b->name ? b->name : "",
                   "version", b->version ? b->version : "", "description", b->description ? b->description : "",
                   "entry", b->entry ? b->entry : "", "autostart", b->autostart ? 1 : 0, "authors", authors);
}

void Bundles_UnregisterLogicsAndRemove(Bundle* b) {
  if (b == NULL) return;
  OledService_UnregisterBundle(b->id);
  for (LinkedListNode* n = LinkedList_GetFirstNode(&b->logicIds); n != NULL; n = n->next) {
    LogicsService_UnregisterLogic((const char*)n->item);
  }
  if (g_Bundles != NULL) LinkedList_Remove(&g_Bundles->bundles, b);
  Bundle_Dispose(b);
}

// --- the files of the store ------------------------------------------------------------------

int Bundles_InOwnFolder(const char* path) {
  if (path == NULL) return 0;
  char folder[FOLDER_BUFFER_SIZE];
  size_t n = strlen(path);
  if (n == 0 || n >= sizeof folder) return 0;
  memcpy(folder, path, n + 1);
  char* slash = strrchr(folder, '/');
  if (slash == NULL || slash == folder) return 1;  // the storage root or "/" itself
  *slash = 0;
  if (Folder_CreateNoLink(folder) >= 0) return 1;
  NLOG(NLOG_ERR, TAG, "\"%s\": its folder is not a folder of the store \xe2\x80\x94 left alone", path);
  return 0;
}

// Two spellings of one file: the same resolved text, or the same file that has
// no other name.
static int sameFile(const char* a, const char* b) {
  char x[FOLDER_BUFFER_SIZE];
  snprintf(x, sizeof x, "%s", Folder_GetFullPath(a));
  if (strcmp(x, Folder_GetFullPath(b)) == 0) return 1;
  struct stat sa, sb;
  return lstat(x, &sa) == 0 && lstat(Folder_GetFullPath(b), &sb) == 0 && S_ISREG(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && sa.st_nlink == 1;
}

int Bundles_MoveToOwnName(const char* path, const char* id) {
  if (path == NULL || !Bundles_IdIsFileName(id)) return -1;
  char own[FOLDER_PATH_MAX], from[FOLDER_BUFFER_SIZE], to[FOLDER_BUFFER_SIZE];
  snprintf(own, sizeof own, "%s/%s.bundle", BUNDLES_FOLDER, id);
  if (!Bundles_InOwnFolder(path) || !Bundles_InOwnFolder(own)) return -1;
  snprintf(from, sizeof from, "%s", Folder_GetFullPath(path));
  snprintf(to, sizeof to, "%s", Folder_GetFullPath(own));
  // A second name first, then the old one goes: a power cut leaves the file
  // under one name or both, never under none, and nothing at the own name is
  // replaced.
  if (link(from, to) != 0) {
    // The own name already names this very file: a move cut short by a power
    // cut, finished now.
    struct stat a, b;
    if (errno != EEXIST || lstat(from, &a) != 0 || lstat(to, &b) != 0 || !S_ISREG(a.st_mode) ||
        a.st_dev != b.st_dev || a.st_ino != b.st_ino)
      return -1;
  }
  if (unlink(from) != 0) {
    unlink(to);  // the file keeps its old name
    return -1;
  }
  File_SyncParentDirectory(own);
  File_SyncParentDirectory(path);
  return 0;
}

int Bundles_FreeTargetFor(const char* target, const char* id) {
  if (target == NULL || id == NULL || g_Bundles == NULL) return 0;
  for (LinkedListNode* n = LinkedList_GetFirstNode(&g_Bundles->bundles); n != NULL; n = n->next) {
    Bundle* b = (Bundle*)n->item;
    if (b->path == NULL || strcmp(b->id, id) == 0 || !sameFile(b->path, target)) continue;
    char own[FOLDER_PATH_MAX];
    snprintf(own, sizeof own, "%s/%s.bundle", BUNDLES_FOLDER, b->id);
    char* copy = strdup_(own);
    if (copy == NULL || Bundles_MoveToOwnName(b->path, b->id) != 0) {
      WAllocator_Free(copy);
      NLOG(NLOG_ERR, TAG,
           "install: \"%s\" holds the loaded bundle %s, which cannot move to its own name \"%s\" \xe2\x80\x94 "
           "nothing installed",
           target, b->id, own);
      return -1;
    }
    NLOG(NLOG_INF, TAG, "install: the loaded bundle %s moved from \"%s\" to its own name \"%s\"", b->id, b->path, own);
    // A link being prepared names the old file, which another bundle is about to take.
    closeTransfer(&b->bundleTransfer);
    WAllocator_Free(b->path);
    b->path = copy;
    return 0;
  }
  return 0;
}

// --- page point resolution -----------------------------------------------------------------

// A point "<asset>.<rest>" naming a logic file of this bundle by its asset name
// becomes "<logic id>.<rest>"; the longest matching asset name wins.
static void resolvePagePoints(const char* bundleId, json_t* page, json_t* nameMap) {
  json_t* elements = json_object_get(page, "elements");
  if (!json_is_array(elements)) return;
  for (size_t i = 0;; i++) {
    json_t* element = json_array_get(elements, i);
    if (element == NULL) break;
    if (!json_is_object(element)) continue;
    const char* point = json_string_value(json_object_get(element, "point"));
    if (point == NULL || point[0] == 0) continue;
    const char* dot = strchr(point, '.');
    size_t prefixLength = dot != NULL ? (size_t)(dot - point) : strlen(point);
    if (prefixLength < 37) {
      char prefix[37];
      memcpy(prefix, point, prefixLength);
      prefix[prefixLength] = 0;
      uuid u;
      if (uuid_tryParse(&u, prefix) == 1) continue;
    }
    size_t pointLength = strlen(point);
    const char* bestKey = NULL;
    size_t bestLength = 0;
    const char* key;
    json_t* value;
    json_object_foreach(nameMap, key, value) {
      if (!json_is_string(value)) continue;
      size_t k = strlen(key);
      if (pointLength > k + 1 && strncmp(point, key, k) == 0 && point[k] == '.' && (bestKey == NULL || k > bestLength)) {
        bestKey = key;
        bestLength = k;
      }
    }
    const char* logicId = bestKey != NULL ? json_string_value(json_object_get(nameMap, bestKey)) : NULL;
    if (logicId == NULL || logicId[0] == 0) {
      NLOG(NLOG_WRN, TAG,
           "bundle %s: .oled point '%s' — no .logic named matching its prefix in this bundle; value will render "
           "placeholder",
           bundleId, point);
      continue;
    }
    const char* rest = point + bestLength + 1;
    size_t n = strlen(logicId) + 1 + strlen(rest) + 1;
    char* text = (char*)WAllocator_Alloc(n);
    if (text == NULL) {
      NLOG(NLOG_ERR, TAG, "bundle %s: OOM resolving .oled point '%s'", bundleId, point);
      continue;
    }
    snprintf(text, n, "%s.%s", logicId, rest);
    json_object_set_new(element, "point", json_string(text));
    WAllocator_Free(text);
  }
}

// --- content entries -------------------------------------------------------------------------

static json_t* parseEntry(const char* path, const char* name, const uint8_t* bytes, size_t length) {
  json_error_t error;
  json_t* doc = json_loadb((const char*)bytes, length, 0, &error);
  if (doc == NULL) {
    NLOG(NLOG_ERR, TAG, "bundle \"%s\": failed to parse \"%s\" as JSON at line %i: %s", path, name, error.line,
         error.text);
  }
  return doc;
}

static void loadLogic(Bundle* b, const char* path, const char* name, const uint8_t* bytes, size_t length,
                      json_t* nameMap) {
  json_t* doc = parseEntry(path, name, bytes, length);
  if (doc == NULL) return;
  const char* id = json_string_value(json_object_get(doc, "id"));
  char asset[ASSET_NAME_MAX];
  int hasAsset = Bundles_AssetNameFromPath(name, asset, sizeof(asset));
  if (id == NULL || id[0] == 0) {
    NLOG(NLOG_ERR, TAG, "bundle \"%s\": logic \"%s\" missing required id", path, name);
  } else {
    const char* display = json_string_value(json_object_get(doc, "name"));
    if (display == NULL || display[0] == 0) display = hasAsset ? asset : NULL;
    if (display == NULL) {
      NLOG(NLOG_ERR, TAG, "bundle \"%s\": logic \"%s\" has empty name and unusable filename", path, name);
    } else if (LogicsService_RegisterLogic(id, display, doc) != 0) {
      NLOG(NLOG_ERR, TAG, "bundle \"%s\": failed to register \"%s\"", path, name);
    } else {
      char* copy = strdup_(id);
      if (copy != NULL && LinkedList_AddLast(&b->logicIds, copy) != 0) WAllocator_Free(copy);
      if (hasAsset && json_object_get(nameMap, asset) == NULL) json_object_set_new(nameMap, asset, json_string(id));
    }
  }
  json_decref(doc);
}

static void loadPage(const char* path, const char* name, const uint8_t* bytes, size_t length, json_t* pages) {
  json_t* doc = parseEntry(path, name, bytes, length);
  if (doc == NULL) return;
  const char* id = json_string_value(json_object_get(doc, "id"));
  if (id == NULL || id[0] == 0) {
    NLOG(NLOG_ERR, TAG, "bundle \"%s\": page \"%s\" missing required id", path, name);
  } else if (json_array_append(pages, doc) != 0) {
    NLOG(NLOG_ERR, TAG, "bundle \"%s\": failed to stash page \"%s\" for deferred registration", path, name);
  }
  json_decref(doc);
}

static void loadContent(Bundle* b, zip_t* za, const char* path, json_t* files, json_t* nameMap, json_t* pages) {
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; i++) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, (zip_uint64_t)i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || st.name == NULL) continue;
    const char* name = st.name;
    size_t nameLength = strlen(name);
    if (nameLength == 0 || name[nameLength - 1] == '/') continue;
    const char* kind;
    if (Bundles_EndsWithCI(name, ".font")) {
      kind = ".font";
    } else if (Bundles_EndsWithCI(name, ".oled")) {
      kind = ".oled";
    } else if (Bundles_EndsWithCI(name, ".logic")) {
      kind = ".logic";
    } else {
      continue;
    }
    const char* expected = Bundles_LookupManifestHash(files, name);
    if (expected == NULL) {
      NLOG(NLOG_ERR, TAG, "bundle \"%s\": %s file \"%s\" not listed in manifest", path, kind, name);
      continue;
    }
    uint8_t* bytes = NULL;
    size_t length = 0;
    if (readEntryIndex(za, (zip_uint64_t)i, &bytes, &length) != 0) {
      NLOG(NLOG_ERR, TAG, "bundle \"%s\": failed to extract \"%s\"", path, name);
      continue;
    }
    char got[65];
    Bundles_Sha256Hex(bytes, length, got);
    if (strcmpi(expected, got) != 0) {
      NLOG(NLOG_ERR, TAG, "bundle \"%s\": sha256 mismatch for \"%s\" (expected %s, got %s)", path, name, expected, got);
    } else if (kind[1] == 'f') {
      char asset[ASSET_NAME_MAX];
      if (!Bundles_AssetNameFromPath(name, asset, sizeof(asset))) {
        NLOG(NLOG_ERR, TAG, "bundle \"%s\": .font \"%s\" yields an empty name", path, name);
      } else if (OledService_RegisterFont(b->id, asset, bytes, length) != 0) {
        NLOG(NLOG_ERR, TAG, "bundle \"%s\": failed to register font \"%s\"", path, name);
      }
    } else if (kind[1] == 'o') {
      loadPage(path, name, bytes, length, pages);
    } else {
      loadLogic(b, path, name, bytes, length, nameMap);
    }
    WAllocator_Free(bytes);
  }
}

// --- verification and loading -------------------------------------------------------------

// The signed part of an open bundle: the publisher record signed by the master
// key and the publisher's signature over "manifest.json". 0 and the parsed
// manifest (the caller releases it) with its array "files", else the
// Bundles_ProcessFile code (-3 to -13), logged.
static int verifySignedManifest(zip_t* za, const char* path, ComPublicKey* master, json_t** manifestOut) {
  *manifestOut = NULL;
  int rc = 0;
  uint8_t *keyBytes = NULL, *manifestBytes = NULL, *signature = NULL;
  size_t keyLength = 0, manifestLength = 0, signatureLength = 0;
  ComPublicKey publisher;
  int publisherReady = 0;
  json_t* manifest = NULL;

  if (readEntryName(za, "publickey.cpk", &keyBytes, &keyLength) != 0) {
    NLOG(NLOG_ERR, TAG, "bundle \"%s\": missing publickey.cpk", path);
    rc = -3;
    goto done;
  }
  if (readEntryName(za, "manifest.json", &manifestBytes, &manifestLength) != 0) {
    NLOG(NLOG_ERR, TAG, "bundle \"%s\": missing manifest.json", path);
    rc = -4;
    goto done;
  }
  if (readEntryName(za, "signature.bin", &signature, &signatureLength) != 0) {
    NLOG(NLOG_ERR, TAG, "bundle \"%s\": missing signature.bin", path);
    rc = -5;
    goto done;
  }
  if (ComPublicKey_Initialize(&publisher, NULL, 0) < 0) {
    NLOG(NLOG_ERR, TAG, "bundle \"%s\": ComPublicKey_Initialize failed", path);
    rc = -6;
    goto done;
  }
  publisherReady = 1;
  {
    size_t consumed = keyLength;
    int r = ComPublicKey_FromBytes(&publisher, keyBytes, &consumed);
    if (r < 0) {
      NLOG(NLOG_ERR, TAG, "bundle \"%s\": ComPublicKey_FromBytes failed: %i", path, r);
      rc = -7;
      goto done;
    }
  }
  if (!publisher.isSigned) {
    NLOG(NLOG_ERR, TAG, "bundle \"%s\": publisher key is not signed by the TuvoSystem master key", path);
    rc = -8;
    goto done;
  }
  publisher.verified = 0;
  if (ComPublicKey_Verify(&publisher, ComPublicKey_GetKey(master)) != 0 || !publisher.verified) {
    NLOG(NLOG_ERR, TAG, "bundle \"%s\": publisher key failed verification against TuvoSystem master key", path);
    rc = -9;
    goto done;
  }
  if (ComKey_VerifySignature(ComPublicKey_GetKey(&publisher), manifestBytes, manifestLength, signature,
                             signatureLength) != 0) {
    NLOG(NLOG_ERR, TAG, "bundle \"%s\": manifest.json signature verification failed", path);
    rc = -10;
    goto done;
  }
  {
    json_error_t error;
    manifest = json_loadb((const char*)manifestBytes, manifestLength, 0, &error);
    if (manifest == NULL) {
      NLOG(NLOG_ERR, TAG, "bundle \"%s\": manifest.json parse failed at line %i: %s", path, error.line, error.text);
      rc = -11;
      goto done;
    }
  }
  if (!json_is_array(json_object_get(manifest, "files"))) {
    NLOG(NLOG_ERR, TAG, "bundle \"%s\": manifest.json missing files[]", path);
    rc = -12;
    goto done;
  }
  *manifestOut = manifest;
  manifest = NULL;

done:
  if (publisherReady) ComPublicKey_Dispose(&publisher);
  json_decref(manifest);
  WAllocator_Free(keyBytes);
  WAllocator_Free(manifestBytes);
  WAllocator_Free(signature);
  return rc;
}

static int isContentEntry(const char* name) {
  return Bundles_EndsWithCI(name, ".font") || Bundles_EndsWithCI(name, ".oled") ||
         Bundles_EndsWithCI(name, ".logic") || strcmp(name, "icon.svg") == 0;
}

int Bundles_VerifyFile(const char* path, ComPublicKey* master) {
  if (master == NULL || path == NULL) return -1;
  zip_t* za = openArchive(path);
  if (za == NULL) {
    NLOG(NLOG_ERR, TAG, "bundle \"%s\": mz_zip_reader_init_file failed", path);
    return -2;
  }
  json_t* manifest = NULL;
  int rc = verifySignedManifest(za, path, master, &manifest);
  if (rc == 0 && memberText(manifest, "uuid")[0] == 0) {
    NLOG(NLOG_ERR, TAG, "bundle \"%s\": manifest missing required uuid", path);
    rc = -14;
  }
  json_t* files = json_object_get(manifest, "files");
  // Every content entry must be listed and match its digest.
  zip_int64_t count = rc == 0 ? zip_get_num_entries(za, 0) : 0;
  for (zip_int64_t i = 0; rc == 0 && i < count; i++) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, (zip_uint64_t)i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || st.name == NULL) {
      NLOG(NLOG_ERR, TAG, "bundle \"%s\": entry #%lld unreadable", path, (long long)i);
      rc = -27;
      break;
    }
    size_t nameLength = strlen(st.name);
    if (nameLength == 0 || st.name[nameLength - 1] == '/' || !isContentEntry(st.name)) continue;
    if (Bundles_LookupManifestHash(files, st.name) == NULL) {
      NLOG(NLOG_ERR, TAG, "bundle \"%s\": content file \"%s\" not listed in manifest", path, st.name);
      rc = -27;
    }
  }
  // Every listed file must be there with the listed digest.
  size_t k;
  json_t* item;
  json_array_foreach(files, k, item) {
    if (rc != 0) break;
    const char* name = json_string_value(json_object_get(item, "path"));
    const char* expected = json_string_value(json_object_get(item, "sha256"));
    uint8_t* bytes = NULL;
    size_t length = 0;
    if (name == NULL || expected == NULL || readEntryName(za, name, &bytes, &length) != 0) {
      NLOG(NLOG_ERR, TAG, "bundle \"%s\": listed file \"%s\" missing or unreadable", path, name ? name : "(none)");
      rc = -27;
      break;
    }
    char got[65];
    Bundles_Sha256Hex(bytes, length, got);
    WAllocator_Free(bytes);
    if (strcmpi(expected, got) != 0) {
      NLOG(NLOG_ERR, TAG, "bundle \"%s\": sha256 mismatch for \"%s\" (expected %s, got %s)", path, name, expected, got);
      rc = -27;
    }
  }
  json_decref(manifest);
  zip_discard(za);
  return rc;
}

int Bundles_ProcessFile(const char* path, ComPublicKey* master, Bundle** out) {
  if (out != NULL) *out = NULL;
  if (master == NULL || path == NULL || g_Bundles == NULL) return -1;
  zip_t* za = openArchive(path);
  if (za == NULL) {
    NLOG(NLOG_ERR, TAG, "bundle \"%s\": mz_zip_reader_init_file failed", path);
    return -2;
  }
  int rc = 0;
  json_t* manifest = NULL;
  json_t* files = NULL;
  Bundle* b = NULL;
  json_t* nameMap = json_object();
  json_t* pages = json_array();

  if (nameMap == NULL || pages == NULL) {
    rc = -13;
    goto done;
  }
  rc = verifySignedManifest(za, path, master, &manifest);
  if (rc != 0) goto done;
  files = json_object_get(manifest, "files");
  b = (Bundle*)WAllocator_Calloc(sizeof(Bundle));
  if (b == NULL) {
    rc = -13;
    goto done;
  }
  LinkedList_Initialize(&b->logicIds);
  b->id = dupOrEmpty(memberText(manifest, "uuid"));
  b->name = dupOrEmpty(memberText(manifest, "name"));
  b->version = dupOrEmpty(memberText(manifest, "version"));
  b->description = dupOrEmpty(memberText(manifest, "description"));
  b->entry = dupOrEmpty(memberText(manifest, "entry"));
  b->path = strdup_(path);
  b->autostart = json_is_true(json_object_get(manifest, "autostart")) ? 1 : 0;
  if (b->id == NULL || b->name == NULL || b->version == NULL || b->description == NULL || b->entry == NULL ||
      b->path == NULL) {
    rc = -13;
    goto done;
  }
  collectAuthors(b, manifest);
  if (b->id[0] == 0) {
    NLOG(NLOG_ERR, TAG, "bundle \"%s\": manifest missing required uuid", path);
    rc = -14;
    goto done;
  }
  if (Bundles_FindByID(b->id) != NULL) {
    NLOG(NLOG_ERR, TAG, "bundle \"%s\": id %s already installed", path, b->id);
    rc = -15;
    goto done;
  }
  loadContent(b, za, path, files, nameMap, pages);
  for (size_t i = 0; i < json_array_size(pages); i++) {
    json_t* page = json_array_get(pages, i);
    resolvePagePoints(b->id, page, nameMap);
    if (OledService_RegisterPage(b->id, page) != 0) {
      NLOG(NLOG_ERR, TAG, "bundle \"%s\": failed to register deferred page #%zu", path, i);
    }
  }
  if (LinkedList_AddLast(&g_Bundles->bundles, b) != 0) {
    Bundles_UnregisterLogicsAndRemove(b);
    b = NULL;
    rc = -13;
    goto done;
  }
  if (out != NULL) *out = b;
  b = NULL;

done:
  if (b != NULL) Bundle_Dispose(b);
  json_decref(manifest);
  json_decref(nameMap);
  json_decref(pages);
  zip_discard(za);
  return rc;
}

// --- folder scan and start-up ---------------------------------------------------------------

int Bundles_ScanFolder(ComPublicKey* master) {
  char folder[FOLDER_PATH_MAX];
  const char* full = Folder_GetFullPath(BUNDLES_FOLDER);
  if (full == NULL || strlen(full) >= FOLDER_PATH_MAX) {
    NLOG(NLOG_ERR, TAG, "tinydir_open failed for \"%s\"", BUNDLES_FOLDER);
    return -1;
  }
  snprintf(folder, sizeof(folder), "%s", full);
  DIR* dir = opendir(folder);
  if (dir == NULL) {
    NLOG(NLOG_ERR, TAG, "tinydir_open failed for \"%s\"", BUNDLES_FOLDER);
    return -1;
  }
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    size_t n = strlen(entry->d_name);
    if (n >= FOLDER_NAME_MAX || strlen(folder) + 1 + n >= FOLDER_PATH_MAX) continue;
    char path[FOLDER_PATH_MAX + FOLDER_NAME_MAX];
    snprintf(path, sizeof(path), "%s/%s", folder, entry->d_name);
    struct stat st;
    // lstat: a link placed in the folder is not followed out of it.
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!Bundles_EndsWithCI(entry->d_name, ".bundle")) continue;
    Bundles_ProcessFile(path, master, NULL);
  }
  closedir(dir);
  return 0;
}

ComPublicKey* Bundles_LoadMasterKey(void) {
  uuid master;
  ComPublicKey_GetMasterUUID(&master);
  ComPublicKey* key = NULL;
  int rc = ComPublicKey_InitializePtr(master.text, 0, &key);
  if (rc <= 0 || key == NULL || !ComPublicKey_IsValid(key)) {
    NLOG(NLOG_ERR, TAG, "Master public key (%s) unavailable (result=%i) — .bundle ingest disabled this boot",
         master.text, rc);
    ComPublicKey_DisposePtr(&key);
    return NULL;
  }
  return key;
}

int Bundles_Initialize(void) {
  if (g_Bundles != NULL) return 1;
  g_Bundles = (BundlesRegistry*)WAllocator_Calloc(sizeof(BundlesRegistry));
  if (g_Bundles == NULL) return -1;
  LinkedList_Initialize(&g_Bundles->bundles);
  LinkedList_Initialize(&g_Bundles->uploads);
  s_UploadTask = StateMachineWorker_CreateTask(g_Bundles, Bundles_UploadWorkTask, "Bundles", "uploads");

  ComPublicKey* master = Bundles_LoadMasterKey();
  if (master != NULL) {
    // A link at "bundles" would load bundles from elsewhere and let a delete remove files there.
    if (Folder_CreateNoLink(BUNDLES_FOLDER) < 0) {
      NLOG(NLOG_ERR, TAG, "Failed to create bundles folder \"%s\"", BUNDLES_FOLDER);
    } else {
      Bundles_ScanFolder(master);
    }
    ComPublicKey_DisposePtr(&master);
  }

  vOviSession* session = NULL;
  ComValue* channel = ComValue_QuickParse("STRING(Bundles)");
  int rc = channel != NULL ? TuvoCore_SpawnSession(channel, "00000000-0000-0000-0000-000000000000", &session) : -3;
  if (rc != 0 || session == NULL) {
    NLOG(NLOG_ERR, TAG, "TuvoCore_SpawnSession(%s): %i", "STRING(Bundles)", rc);
    return 0;
  }
  g_Bundles->session = session;
  session->context = g_Bundles;
  session->messageReceived = NULL;
  session->jsonReceived = Bundles_JSONMessageReceived;
  return 0;
}

void Bundles_Dispose(void) {
  if (s_UploadTask != NULL) StateMachineWorker_DeleteTask(s_UploadTask);
  s_UploadTask = NULL;
  if (g_Bundles == NULL) return;
  for (LinkedListNode* n = LinkedList_GetFirstNode(&g_Bundles->bundles); n != NULL; n = n->next) {
    Bundle_Dispose((Bundle*)n->item);
  }
  LinkedList_Clear(&g_Bundles->bundles);
  for (LinkedListNode* n = LinkedList_GetFirstNode(&g_Bundles->uploads); n != NULL; n = n->next) {
    BundleUpload_Dispose(n->item);
  }
  LinkedList_Clear(&g_Bundles->uploads);
  WAllocator_Free(g_Bundles);
  g_Bundles = NULL;
}
