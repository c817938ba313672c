// Manifest peeking and the factory-default seed.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "Bundles/Bundles.h"
#include "File/File.h"
#include "Folder/Folder.h"
#include "JSON/jansson_extend.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"

#define TAG "Bundles"
#define STAGED_FACTORY BUNDLES_STAGING_FOLDER "/_factory.bundle"

int Bundles_PeekManifestIdentity(const char* path, char* uuidOut, int wantUuid, char* versionOut, int wantVersion) {
  if (path == NULL) return -1;
  uint8_t* bytes = NULL;
  size_t length = 0;
  int rc = Bundles_ReadArchiveEntry(path, "manifest.json", &bytes, &length);
  if (rc == -2) return -2;
  if (rc != 0) return -3;
  json_error_t error;
  json_t* manifest = json_loadb((const char*)bytes, length, 0, &error);
  WAllocator_Free(bytes);
  if (manifest == NULL) return -4;
  const char* id = json_string_value(json_object_get(manifest, "uuid"));
  if (id == NULL || id[0] == 0) {
    json_decref(manifest);
    return -5;
  }
  const char* version = json_string_value(json_object_get(manifest, "version"));
  if (wantUuid && uuidOut != NULL) snprintf(uuidOut, 64, "%s", id);
  if (wantVersion && versionOut != NULL) snprintf(versionOut, 32, "%s", version != NULL ? version : "");
  json_decref(manifest);
  return 0;
}

int Bundles_WriteFactoryMarker(const char* id, const char* version) {
  json_t* marker = json_pack("{s:s, s:s}", "uuid", id != NULL ? id : "", "version", version != NULL ? version : "");
  if (marker == NULL) return -1;
  char* text = json_dumps(marker, JSON_INDENT(2));
  json_decref(marker);
  if (text == NULL) return -1;
  int rc = Folder_CreateNoLink(BUNDLES_FOLDER) >= 0 ? 0 : -1;
  if (rc == 0) rc = File_WriteAtomic(BUNDLES_FACTORY_FILE, text, (int64_t)strlen(text));
  free(text);
  return rc == 0 ? 0 : -2;
}

// The marker's uuid and version; 0 when both are read.
static int readMarker(char uuidOut[64], char versionOut[32]) {
  json_error_t error;
  json_t* marker = jansson_load_regular(BUNDLES_FACTORY_FILE, 0, &error);
  if (marker == NULL) return -1;
  const char* id = json_string_value(json_object_get(marker, "uuid"));
  const char* version = json_string_value(json_object_get(marker, "version"));
  int rc = -1;
  if (id != NULL && version != NULL) {
    snprintf(uuidOut, 64, "%s", id);
    snprintf(versionOut, 32, "%s", version);
    rc = 0;
  }
  json_decref(marker);
  return rc;
}

int Bundles_SeedFactoryDefault(const uint8_t* bytes, size_t length) {
  if (bytes == NULL || length == 0) return -1;
  // Every level is the store's own: a link there would take the seed's files out of it.
  if (Folder_CreateNoLink(BUNDLES_FOLDER) < 0) {
    NLOG(NLOG_ERR, TAG, "factory default: cannot create \"%s\"", BUNDLES_FOLDER);
    return -2;
  }
  if (Folder_CreateNoLink(BUNDLES_STAGING_FOLDER) < 0) {
    NLOG(NLOG_ERR, TAG, "factory default: cannot create \"%s\"", BUNDLES_STAGING_FOLDER);
    return -3;
  }
  FILE* f = NULL;
  // Made fresh: a leftover or a link at the name is removed, never written through.
  struct stat st;
  if (lstat(Folder_GetFullPath(STAGED_FACTORY), &st) == 0 && !S_ISDIR(st.st_mode)) File_Remove(STAGED_FACTORY);
  if (File_OpenPrivateNew(&f, STAGED_FACTORY) != 0 || f == NULL) {
    NLOG(NLOG_ERR, TAG, "factory default: cannot open \"%s\" for writing", STAGED_FACTORY);
    return -4;
  }
  size_t written = 0;
  while (written < length) {
    size_t chunk = length - written > 512 ? 512 : length - written;
    size_t n = fwrite(bytes + written, 1, chunk, f);
    written += n;
    if (n != chunk) break;
  }
  int closed = fclose(f);
  if (written != length || closed != 0) {
    NLOG(NLOG_ERR, TAG, "factory default: wrote %i of %u bytes to \"%s\"", (int)written, (unsigned)length,
         STAGED_FACTORY);
    File_Remove(STAGED_FACTORY);
    return -5;
  }

  char stagedId[64] = "", stagedVersion[32] = "";
  int peek = Bundles_PeekManifestIdentity(STAGED_FACTORY, stagedId, 1, stagedVersion, 1);
  if (peek != 0) {
    uint8_t head[4] = {0, 0, 0, 0};
    int got = 0;
    FILE* r = NULL;
    if (File_Open(&r, STAGED_FACTORY, "rb") == 0 && r != NULL) {
      got = (int)fread(head, 1, 4, r);
      fclose(r);
    }
    uint8_t blob[4] = {0, 0, 0, 0};
    memcpy(blob, bytes, length < 4 ? length : 4);
    NLOG(NLOG_ERR, TAG,
         "factory default: no readable manifest (peek=%i). Staged file starts %02X %02X %02X %02X (%i bytes read), "
         "embedded blob starts %02X %02X %02X %02X, wrote %i of %u. A zip must start 50 4B 03 04.",
         peek, head[0], head[1], head[2], head[3], got, blob[0], blob[1], blob[2], blob[3], (int)written,
         (unsigned)length);
    File_Remove(STAGED_FACTORY);
    return -6;
  }

  char markerId[64], markerVersion[32];
  if (readMarker(markerId, markerVersion) == 0 && strcmp(markerId, stagedId) == 0 &&
      Bundles_CompareVersions(markerVersion, stagedVersion) >= 0) {
    File_Remove(STAGED_FACTORY);
    return 1;
  }

  char target[FOLDER_PATH_MAX];
  snprintf(target, sizeof(target), "%s/%s.bundle", BUNDLES_FOLDER, stagedId);
  // The id comes from the archive: it names a file directly in "bundles" or nothing.
  if (!Bundles_IdIsFileName(stagedId)) {
    NLOG(NLOG_ERR, TAG, "factory default: File_Move(\"%s\" -> \"%s\") failed", STAGED_FACTORY, target);
    File_Remove(STAGED_FACTORY);
    return -7;
  }
  char installedId[64], installedVersion[32];
  int installed = lstat(Folder_GetFullPath(target), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                  Bundles_PeekManifestIdentity(target, installedId, 1, installedVersion, 1) == 0;
  // Only a copy of the same bundle counts as installed; a file of that name
  // may hold another bundle (any ".bundle" loads, whatever its name).
  if (installed && strcmp(installedId, stagedId) == 0 && Bundles_CompareVersions(installedVersion, stagedVersion) >= 0) {
    File_Remove(STAGED_FACTORY);
    Bundles_WriteFactoryMarker(stagedId, installedVersion);
    return 1;
  }
  // That other bundle keeps its file under its own name, loaded or not.
  if (Bundles_FreeTargetFor(target, stagedId) != 0 ||
      (installed && strcmp(installedId, stagedId) != 0 && Bundles_FindByID(installedId) == NULL &&
       Bundles_MoveToOwnName(target, installedId) != 0)) {
    NLOG(NLOG_ERR, TAG, "factory default: File_Move(\"%s\" -> \"%s\") failed", STAGED_FACTORY, target);
    File_Remove(STAGED_FACTORY);
    return -7;
  }
  if (lstat(Folder_GetFullPath(target), &st) == 0 && !S_ISDIR(st.st_mode)) File_Remove(target);
  if (File_Move(STAGED_FACTORY, target) != 0) {
    NLOG(NLOG_ERR, TAG, "factory default: File_Move(\"%s\" -> \"%s\") failed", STAGED_FACTORY, target);
    File_Remove(STAGED_FACTORY);
    return -7;
  }
  if (Bundles_WriteFactoryMarker(stagedId, stagedVersion) != 0) {
    NLOG(NLOG_WRN, TAG, "factory default: could not write \"%s\" — the seed will run again next boot",
         BUNDLES_FACTORY_FILE);
  }
  return 0;
}
