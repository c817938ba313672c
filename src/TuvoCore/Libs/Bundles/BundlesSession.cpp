// The session "STRING(Bundles)": listing, order, details, uploads of new or
// replacing bundles through the file-transfer client, download links for a
// bundle's icon and file, and deletion; and the upload task.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Bundles/Bundles.h"
#include "Communication/ComMessage.h"
#include "Communication/ComPublicKey.h"
#include "File/File.h"
#include "Folder/Folder.h"
#include "JSON/jansson_extend.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "WAllocator/WAllocator.h"
#include "pike/Client/pikeClient.h"
#include "strlib/strlib.h"

#define TAG "Bundles"

static const OwnerTrust_MethodLevel s_Methods[] = {
    {"list", 0},   {"read", 1},   {"getIcon", 1}, {"getBundle", 1}, {"setOrder", 3},
    {"create", 3}, {"update", 3}, {"delete", 4},  {NULL, 0},
};

uint64_t Bundles_Fnv1a64(const char* text) {
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char* p = (const unsigned char*)text; p != NULL && *p; p++) {
    h ^= *p;
    h *= 1099511628211ull;
  }
  return h;
}

static int refuse(json_t** out, const char* text) {
  *out = json_string(text);
  return -1;
}

static const char* param(json_t* json, const char* name) {
  const char* s = json_string_value(json_object_get(json, name));
  return (s != NULL && s[0] != 0) ? s : NULL;
}

static void releaseTransfer(BundleUpload* u);

// A regular file of the store's own (no link in its place nor at a folder above it).
static int isOwnFile(const char* path) {
  struct stat st;
  return Bundles_InOwnFolder(path) && lstat(Folder_GetFullPath(path), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes what stands at path (a link itself, never what it points to), only
// inside the store's own folders.
static void removeIfThere(const char* path) {
  struct stat st;
  if (Bundles_InOwnFolder(path) && lstat(Folder_GetFullPath(path), &st) == 0 && !S_ISDIR(st.st_mode))
    File_Remove(path);
}

// --- uploads ------------------------------------------------------------------------------

void BundleUpload_Dispose(void* item) {
  BundleUpload* u = (BundleUpload*)item;
  if (u == NULL) return;
  releaseTransfer(u);
  WAllocator_Free(u->url);
  WAllocator_Free(u->targetId);
  WAllocator_Free(u->id);
  WAllocator_Free(u->name);
  WAllocator_Free(u->version);
  WAllocator_Free(u);
}

BundleUpload* BundleUpload_FindByURL(const char* url) {
  if (url == NULL || g_Bundles == NULL) return NULL;
  for (LinkedListNode* n = LinkedList_GetFirstNode(&g_Bundles->uploads); n != NULL; n = n->next) {
    BundleUpload* u = (BundleUpload*)n->item;
    if (strcmp(u->url, url) == 0) return u;
  }
  return NULL;
}

// Lets go of the upload's transfer; one nobody else holds is freed.
static void releaseTransfer(BundleUpload* u) {
  pikeClientFile* f = u->transfer;
  if (f == NULL) return;
  pikeClient_CloseFile(&u->transfer);
  if (pikeClientFile_IsUnheld(f)) pikeClientFile_DisposePtr(&f);
}

// A failed upload never moves again, so its transfer (which would retry its
// download every 5 s for as long as it is held) is released and its staged
// file deleted.
static void fail(BundleUpload* u, int code) {
  u->status = BundleUpload_Failed;
  u->code = code;
  releaseTransfer(u);
  if (u->stagingPath[0] != 0) removeIfThere(u->stagingPath);
}

BundleUpload* BundleUpload_CreateAndStart(const char* url, int64_t size, int update, const char* targetId) {
  if (g_Bundles == NULL || url == NULL) return NULL;
  if (Folder_CreateNoLink(BUNDLES_STAGING_FOLDER) < 0) {
    NLOG(NLOG_ERR, TAG, "upload: failed to create staging folder \"%s\"", BUNDLES_STAGING_FOLDER);
    return NULL;
  }
  BundleUpload* u = (BundleUpload*)WAllocator_Calloc(sizeof(BundleUpload));
  if (u == NULL) return NULL;
  u->url = strdup_(url);
  u->targetId = targetId != NULL ? strdup_(targetId) : NULL;
  if (u->url == NULL || (targetId != NULL && u->targetId == NULL) || LinkedList_AddLast(&g_Bundles->uploads, u) != 0) {
    BundleUpload_Dispose(u);
    return NULL;
  }
  u->size = size;
  u->update = update ? 1 : 0;
  snprintf(u->stagingPath, sizeof u->stagingPath, "%s/upload-%016llx.bundle", BUNDLES_STAGING_FOLDER,
           (unsigned long long)Bundles_Fnv1a64(url));
  // What a power cut or a hand left at the name goes first: the download makes its file fresh.
  removeIfThere(u->stagingPath);
  int rc = pikeClient_OpenFileForReceive(u->stagingPath, url, &u->transfer);
  if (rc != 0 || u->transfer == NULL) {
    NLOG(NLOG_ERR, TAG, "upload: pikeClient_OpenFileForReceive(\"%s\", \"%s\") failed: rc=%i", u->stagingPath,
         pikeClient_LogURL(url), rc);
    fail(u, rc != 0 ? rc : -1);
  }
  return u;
}

json_t* BundleUpload_BuildResponse(const BundleUpload* u) {
  if (u->status == BundleUpload_Ready) {
    return json_pack("{s:s, s:s, s:s, s:s}", "state", "ready", "id", u->id ? u->id : "", "name",
                     u->name ? u->name : "", "version", u->version ? u->version : "");
  }
  if (u->status == BundleUpload_Failed) return json_pack("{s:s, s:i}", "state", "failed", "code", (int)u->code);
  double progress = u->transfer != NULL ? (double)u->transfer->progress : 0.0;
  return json_pack("{s:s, s:f}", "state", "working", "progress", progress);
}

// A second name for a file (a hard link, so keeping it costs no copy and the
// first name can be replaced by a rename): 0 or -1.
static int keepAside(const char* path, const char* aside) {
  if (!isOwnFile(path) || !Bundles_InOwnFolder(aside)) return -1;
  char from[FOLDER_PATH_MAX], to[FOLDER_PATH_MAX];
  snprintf(from, sizeof from, "%s", Folder_GetFullPath(path));
  snprintf(to, sizeof to, "%s", Folder_GetFullPath(aside));
  unlink(to);
  return link(from, to) == 0 ? 0 : -1;
}

// The staged bytes reach the card before their new name does.
static void syncFile(const char* path) {
  int fd = open(Folder_GetFullPath(path), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Puts a replaced bundle back after its update failed: its file (from the
// name kept aside when the update had already taken its place) and its
// registration.
static void restoreOld(const char* oldPath, const char* target, const char* aside, int moved, ComPublicKey* master) {
  if (moved && strcmp(oldPath, target) == 0) {
    if (isOwnFile(aside) && Bundles_InOwnFolder(oldPath)) File_Rename(aside, oldPath);
  } else if (moved) {
    removeIfThere(target);
  }
  removeIfThere(aside);
  Bundle* again = NULL;
  if (Bundles_ProcessFile(oldPath, master, &again) != 0 || again == NULL)
    NLOG(NLOG_ERR, TAG, "update: the replaced bundle \"%s\" could not be loaded again", oldPath);
}

// An upload replaces or adds a bundle only after the whole staged file has
// been verified; an update keeps the old file under a second name until the
// new bundle is loaded, so a failure at any step puts the old one back and a
// power cut leaves one verified file for the id in "bundles".
void BundleUpload_Install(BundleUpload* u) {
  ComPublicKey* master = Bundles_LoadMasterKey();
  if (master == NULL) {
    fail(u, -20);
    return;
  }
  char id[64], target[FOLDER_PATH_MAX], oldPath[512] = "", aside[FOLDER_PATH_MAX];
  Bundle* b = NULL;
  int rc, moved = 0, keptAside = 0;
  // The download's own file in the store's own staging folder, nothing a link leads to.
  if (!isOwnFile(u->stagingPath)) {
    NLOG(NLOG_ERR, TAG, "upload: staged file \"%s\" is not a file of the store", u->stagingPath);
    fail(u, -25);
    goto done;
  }
  if (Bundles_PeekManifestIdentity(u->stagingPath, id, 1, NULL, 0) != 0 || !Bundles_IdIsFileName(id)) {
    fail(u, -21);
    goto done;
  }
  if (u->update) {
    if (u->targetId == NULL || strcmp(id, u->targetId) != 0) {
      NLOG(NLOG_ERR, TAG, "update: new bundle uuid %s does not match target %s", id,
           u->targetId != NULL ? u->targetId : "(null)");
      fail(u, -22);
      goto done;
    }
    if (Bundles_FindByID(u->targetId) == NULL) {
      fail(u, -23);
      goto done;
    }
  } else if (Bundles_FindByID(id) != NULL) {
    NLOG(NLOG_ERR, TAG, "create: bundle uuid %s already installed", id);
    fail(u, -24);
    goto done;
  }
  rc = Bundles_VerifyFile(u->stagingPath, master);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "upload: staged bundle for %s failed verification (%i) \xe2\x80\x94 nothing installed", id, rc);
    fail(u, rc);
    goto done;
  }
  snprintf(target, sizeof target, "%s/%s.bundle", BUNDLES_FOLDER, id);
  snprintf(aside, sizeof aside, "%s/replaced-%s.bundle", BUNDLES_STAGING_FOLDER, id);
  // Another loaded bundle may have been read from the target file: it keeps a
  // whole file of its own, or nothing is installed.
  if (!Bundles_InOwnFolder(target) || Bundles_FreeTargetFor(target, id) != 0) {
    fail(u, -28);
    goto done;
  }
  if (u->update) {
    Bundle* old = Bundles_FindByID(u->targetId);
    snprintf(oldPath, sizeof oldPath, "%s", old->path != NULL ? old->path : "");
    if (oldPath[0] != 0 && File_Exist(oldPath)) {
      if (keepAside(oldPath, aside) != 0) {
        NLOG(NLOG_ERR, TAG, "update: cannot keep \"%s\" aside \xe2\x80\x94 nothing replaced", oldPath);
        fail(u, -25);
        goto done;
      }
      keptAside = 1;
    }
    Bundles_UnregisterLogicsAndRemove(old);
  }
  syncFile(u->stagingPath);
  if (File_Move(u->stagingPath, target) != 0) {
    NLOG(NLOG_ERR, TAG, "upload: File_Move(\"%s\" -> \"%s\") failed", u->stagingPath, target);
    if (u->update && keptAside) restoreOld(oldPath, target, aside, 0, master);
    fail(u, -25);
    goto done;
  }
  moved = 1;
  File_SyncParentDirectory(target);
  releaseTransfer(u);
  rc = Bundles_ProcessFile(target, master, &b);
  if (rc == 0 && b != NULL) {
    if (u->update && oldPath[0] != 0 && strcmp(oldPath, target) != 0) removeIfThere(oldPath);
    if (keptAside) removeIfThere(aside);
    u->id = strdup_(b->id);
    u->name = strdup_(b->name);
    u->version = strdup_(b->version);
    u->status = BundleUpload_Ready;
  } else if (u->update && keptAside) {
    restoreOld(oldPath, target, aside, moved, master);
    fail(u, rc != 0 ? rc : -26);
  } else {
    File_Remove(target);
    fail(u, rc != 0 ? rc : -26);
  }
done:
  ComPublicKey_DisposePtr(&master);
}

void Bundles_UploadWorkTask(StateMachineTask* task, uint64_t now) {
  if (g_Bundles == NULL) return;
  for (LinkedListNode* n = LinkedList_GetFirstNode(&g_Bundles->uploads); n != NULL; n = n->next) {
    BundleUpload* u = (BundleUpload*)n->item;
    if (u->status != BundleUpload_Working) continue;
    if (u->transfer == NULL) {
      fail(u, -1);
      continue;
    }
    switch (u->transfer->state) {
      case pikeClientFile_State_SendTimeout:
      case pikeClientFile_State_SendRejected:
      case pikeClientFile_State_Expired:
      case pikeClientFile_State_Error:
      case pikeClientFile_State_Failed:
        fail(u, u->transfer->state);
        break;
      case pikeClientFile_State_Done:
      case pikeClientFile_State_Received:
        BundleUpload_Install(u);
        break;
      default:
        break;
    }
  }
}

// --- download links ---------------------------------------------------------------------------

static json_t* linkState(pikeClientFile* f) {
  switch (f->state) {
    case pikeClientFile_State_SendNotNeeded:
    case pikeClientFile_State_Sent:
    case pikeClientFile_State_Done: {
      if (f->url.text == NULL || f->url.text[0] == 0) return json_pack("{s:s, s:i}", "state", "failed", "code", -100);
      return json_pack("{s:s, s:s}", "state", "ready", "url", pikeClientFile_GetURL(f, 0));
    }
    case pikeClientFile_State_SendTimeout:
    case pikeClientFile_State_SendRejected:
    case pikeClientFile_State_Expired:
    case pikeClientFile_State_Error:
    case pikeClientFile_State_Failed:
      return json_pack("{s:s, s:i}", "state", "failed", "code", (int)f->state);
    default:
      return json_pack("{s:s, s:f}", "state", "working", "progress", (double)f->progress);
  }
}

static json_t* failed(int code) { return json_pack("{s:s, s:i}", "state", "failed", "code", code); }

// Extracts the listed, digest-checked "icon.svg" to "bundles/.staging/<id>.svg".
static int extractIcon(Bundle* b) {
  if (b->path == NULL || b->id == NULL || !Bundles_IdIsFileName(b->id)) return -1;
  // A link at "bundles" or "bundles/.staging" would take the icon out of the store.
  if (Folder_CreateNoLink(BUNDLES_STAGING_FOLDER) < 0) {
    NLOG(NLOG_ERR, TAG, "icon: failed to create staging folder \"%s\"", BUNDLES_STAGING_FOLDER);
    return -2;
  }
  uint8_t *manifestBytes = NULL, *icon = NULL;
  size_t manifestLength = 0, iconLength = 0;
  int rc = Bundles_ReadArchiveEntry(b->path, "manifest.json", &manifestBytes, &manifestLength);
  if (rc == -2) {
    NLOG(NLOG_ERR, TAG, "icon: mz_zip_reader_init_file(\"%s\") failed", b->path);
    return -3;
  }
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "icon: bundle \"%s\" missing manifest.json", b->path);
    return -4;
  }
  json_error_t error;
  json_t* manifest = json_loadb((const char*)manifestBytes, manifestLength, 0, &error);
  WAllocator_Free(manifestBytes);
  if (manifest == NULL) {
    NLOG(NLOG_ERR, TAG, "icon: manifest parse failed at line %i: %s", error.line, error.text);
    return -5;
  }
  char got[65], path[FOLDER_PATH_MAX];
  const char* expected = Bundles_LookupManifestHash(json_object_get(manifest, "files"), "icon.svg");
  if (expected == NULL) {
    rc = -6;
    goto done;
  }
  if (Bundles_ReadArchiveEntry(b->path, "icon.svg", &icon, &iconLength) != 0) {
    NLOG(NLOG_ERR, TAG, "icon: bundle \"%s\" missing %s entry", b->path, "icon.svg");
    rc = -7;
    goto done;
  }
  Bundles_Sha256Hex(icon, iconLength, got);
  if (strcmpi(expected, got) != 0) {
    NLOG(NLOG_ERR, TAG, "icon: sha256 mismatch for %s in \"%s\" (expected %s, got %s)", "icon.svg", b->path, expected,
         got);
    rc = -8;
    goto done;
  }
  snprintf(path, sizeof path, "%s/%s.svg", BUNDLES_STAGING_FOLDER, b->id);
  // Written fresh under a scratch name and renamed into place: whatever stood
  // at the icon's name (a link included) is replaced, never written through.
  rc = File_WriteAtomic(path, icon, (int64_t)iconLength);
  if (rc == -1 || rc == -2) {
    NLOG(NLOG_ERR, TAG, "icon: File_Open(\"%s\", \"wb\") failed", path);
    rc = -10;
    goto done;
  }
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "icon: File_WriteAll(\"%s\", %zu) failed", path, iconLength);
    rc = -11;
    goto done;
  }
  b->iconPath = strdup_(path);
  if (b->iconPath == NULL) {
    File_Remove(path);
    rc = -9;
    goto done;
  }
  rc = 0;
done:
  WAllocator_Free(icon);
  json_decref(manifest);
  return rc;
}

static json_t* iconLink(Bundle* b) {
  if (b->iconTransfer == NULL) {
    if (b->iconPath == NULL) {
      int rc = extractIcon(b);
      if (rc != 0) return failed(rc);
    }
    // Only the icon this module wrote is offered, not what a link put in its place.
    int rc = isOwnFile(b->iconPath) ? pikeClient_OpenFile(b->iconPath, &b->iconTransfer) : -1;
    if (rc != 0 || b->iconTransfer == NULL) {
      NLOG(NLOG_ERR, TAG, "icon: pikeClient_OpenFile(\"%s\") failed: rc=%i", b->iconPath, rc);
      return failed(rc != 0 ? rc : -1);
    }
  }
  return linkState(b->iconTransfer);
}

static json_t* bundleLink(Bundle* b) {
  if (b->bundleTransfer == NULL) {
    // The bundle's own file, not a file elsewhere that a link in its place leads to.
    int rc = isOwnFile(b->path) ? pikeClient_OpenFile(b->path, &b->bundleTransfer) : -1;
    if (rc != 0 || b->bundleTransfer == NULL) {
      NLOG(NLOG_ERR, TAG, "bundle: pikeClient_OpenFile(\"%s\") failed: rc=%i", b->path, rc);
      return failed(rc != 0 ? rc : -1);
    }
  }
  return linkState(b->bundleTransfer);
}

// --- methods ------------------------------------------------------------------------------------

static json_t* list(void) {
  json_t* out = json_array();
  if (out == NULL || g_Bundles == NULL) return out;
  int count = g_Bundles->bundles.count;
  uint8_t* marks = count > 0 ? (uint8_t*)WAllocator_Calloc((size_t)count) : NULL;
  if (marks != NULL) {
    json_error_t error;
    json_t* order = jansson_load_regular(BUNDLES_ORDER_FILE, 0, &error);
    if (json_is_array(order)) {
      size_t i;
      json_t* item;
      json_array_foreach(order, i, item) {
        const char* id = json_string_value(item);
        if (id == NULL) continue;
        int k = 0;
        for (LinkedListNode* n = LinkedList_GetFirstNode(&g_Bundles->bundles); n != NULL; n = n->next, k++) {
          Bundle* b = (Bundle*)n->item;
          if (!marks[k] && strcmp(b->id, id) == 0) {
            json_array_append_new(out, Bundle_ToSummaryJSON(b));
            marks[k] = 1;
            break;
          }
        }
      }
    }
    json_decref(order);
  }
  int k = 0;
  for (LinkedListNode* n = LinkedList_GetFirstNode(&g_Bundles->bundles); n != NULL; n = n->next, k++) {
    if (marks == NULL || !marks[k]) json_array_append_new(out, Bundle_ToSummaryJSON((Bundle*)n->item));
  }
  WAllocator_Free(marks);
  return out;
}

static int setOrder(json_t* json, json_t** out) {
  json_t* order = json_object_get(json, "order");
  if (!json_is_array(order)) return refuse(out, "Missing or invalid order array");
  char* text = json_dumps(order, JSON_INDENT(2));
  int rc = -1;
  if (text != NULL && Folder_CreateNoLink(BUNDLES_FOLDER) >= 0)
    rc = File_WriteAtomic(BUNDLES_ORDER_FILE, text, (int64_t)strlen(text));
  free(text);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "setOrder: failed to write \"%s\"", BUNDLES_ORDER_FILE);
    return refuse(out, "Could not write order file");
  }
  *out = json_pack("{s:b}", "ok", 1);
  return 0;
}

static int removeBundle(Bundle* b, json_t** out) {
  char path[512];
  snprintf(path, sizeof path, "%s", b->path != NULL ? b->path : "");
  char id[256];
  snprintf(id, sizeof id, "%s", b->id);
  Bundles_UnregisterLogicsAndRemove(b);
  if (path[0] == 0) {
    NLOG(NLOG_WRN, TAG, "delete: bundle %s has no path on record — nothing to unlink", id);
  } else {
    // Never through a link planted at a folder above the file.
    int own = Bundles_InOwnFolder(path);
    if (own && File_Remove(path) == 0) {
      *out = json_pack("{s:s}", "id", id);
      return 0;
    }
    NLOG(NLOG_ERR, TAG, "delete: File_Remove(\"%s\") failed: %s — the bundle will re-register on reboot", path,
         strerror(own ? errno : ELOOP));
  }
  *out = json_pack("{s:s, s:s}", "error", "file_remove_failed", "path", path);
  return -1;
}

static int onlyReads(const char* method) {
  static const char* const reads[] = {"list", "read", "getIcon", "getBundle", NULL};
  for (const char* const* r = reads; *r != NULL; r++)
    if (strcmp(method, *r) == 0) return 1;
  return 0;
}

int Bundles_JSONMessageReceived(void* context, ComMessage* message, json_t* json, json_t** out, uint64_t now) {
  if (message == NULL || message->method.type != ComValue_Type_STRING) return 0;
  const char* method = message->method.payload.text;
  // Listing and fetching may come in the clear; what installs, replaces,
  // orders or removes a bundle (and whatever this side does not know) is
  // taken only as it came through an encrypted session, since a clear request
  // may have been read or changed on its way.
  if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted && !onlyReads(method)) {
    NLOG(NLOG_WRN, TAG, "Bundles: \"%s\" refused: the request did not arrive decrypted", method);
    return -403;
  }
  int gate = OwnerTrust_GateChannelMethod(message, method, s_Methods, "Bundles");
  if (gate != 0) return gate;

  if (strcmp(method, "list") == 0) {
    *out = list();
    return 0;
  }
  if (strcmp(method, "setOrder") == 0) return setOrder(json, out);
  if (strcmp(method, "read") == 0 || strcmp(method, "getIcon") == 0 || strcmp(method, "getBundle") == 0 ||
      strcmp(method, "delete") == 0) {
    const char* id = param(json, "id");
    if (id == NULL) return refuse(out, "Missing id");
    Bundle* b = Bundles_FindByID(id);
    if (b == NULL) return refuse(out, "Bundle not found");
    if (method[0] == 'r') {
      json_t* summary = Bundle_ToSummaryJSON(b);
      json_object_set_new(summary, "path", json_string(b->path != NULL ? b->path : ""));
      *out = summary;
      return 0;
    }
    if (method[0] == 'd') return removeBundle(b, out);
    if (strcmp(method, "getIcon") == 0) {
      *out = iconLink(b);
      return 0;
    }
    if (b->path == NULL) return refuse(out, "Bundle not found");
    *out = bundleLink(b);
    return 0;
  }
  if (strcmp(method, "create") == 0 || strcmp(method, "update") == 0) {
    int update = method[0] == 'u';
    const char* url = param(json, "url");
    const char* id = update ? param(json, "id") : NULL;
    if (url == NULL || (update && id == NULL)) return refuse(out, update ? "Missing id or url" : "Missing url");
    json_int_t size = json_integer_value(json_object_get(json, "size"));
    BundleUpload* u = BundleUpload_FindByURL(url);
    if (u == NULL) u = BundleUpload_CreateAndStart(url, (int64_t)size, update, id);
    if (u == NULL) return refuse(out, "Upload init failed");
    *out = BundleUpload_BuildResponse(u);
    return 0;
  }
  return 0;
}
