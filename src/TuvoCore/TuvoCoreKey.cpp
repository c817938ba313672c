// The device key pair: loaded and tested at every start, made on first start.
#include <cstdio>
#include <cstring>

#include "Auth/Auth_Client.h"
#include "Communication/ComPrivateKey.h"
#include "Communication/ComPublicKey.h"
#include "File/File.h"
#include "NLog/NLog.h"
#include "TuvoCoreSession.h"
#include "wrap_key/wrap_key.h"

#define TAG "TuvoCore"
#define KEY_PATH_MAX 256

static void wipe(void* p, size_t n) {
  volatile uint8_t* v = (volatile uint8_t*)p;
  while (n-- > 0) *v++ = 0;
}

void TuvoCore_SetAsideKeyFile(const char* path) {
  if (path == NULL || strlen(path) >= KEY_PATH_MAX) return;
  char file[KEY_PATH_MAX], other[KEY_PATH_MAX + 8];
  snprintf(file, sizeof file, "%s", path);  // path may live in a shared buffer
  snprintf(other, sizeof other, "%s.tmp", file);
  File_Remove(other);
  if (!File_Exist(file)) return;
  snprintf(other, sizeof other, "%s.bad", file);
  File_Remove(other);
  if (File_Rename(file, other) == 0) {
    NLOG(NLOG_WRN, TAG, "Set the unreadable key aside as \"%s\"", other);
    return;
  }
  File_Remove(file);
  NLOG(NLOG_ERR, TAG, "Could not set \"%s\" aside; removing it", file);
}

void TuvoCore_SetAsideKeyFiles(const char* id) {
  char path[KEY_PATH_MAX + 64];
  snprintf(path, sizeof path, "%s", ComPrivateKey_GetPath(id));
  TuvoCore_SetAsideKeyFile(path);
  snprintf(path, sizeof path, "%s", ComPublicKey_GetPath(id));
  TuvoCore_SetAsideKeyFile(path);
}

static int keyFileExists(const char* id) {
  char path[KEY_PATH_MAX + 64];
  snprintf(path, sizeof path, "%s", ComPrivateKey_GetPath(id));
  if (File_Exist(path)) return 1;
  snprintf(path, sizeof path, "%s", ComPublicKey_GetPath(id));
  return File_Exist(path);
}

// Tries to load and unlock the stored device key. 0 usable; 1 a new pair is
// needed (files set aside where they could not be used).
static int loadKey(const char* id) {
  for (int attempt = 1; attempt <= TUVOCORE_KEY_TRIES; attempt++) {
    ComPrivateKey* key = NULL;
    int rc = ComPrivateKey_InitializePtr(id, COMKEY_TYPE_DEVICE, &key);
    int unlockFailed = 0;
    if (rc == 0) {
      ComPrivateKey_DisposePtr(&key);
      // Nothing loaded: a file that is there but does not parse is set aside
      // rather than overwritten, so it can still be looked at.
      if (keyFileExists(id)) TuvoCore_SetAsideKeyFiles(id);
      return 1;
    }
    if (rc == 1) {
      ComKey* unlocked = ComPrivateKey_SoftUnlock(key);
      if (unlocked != NULL && key->keySize == 2 && ComKey_GetSizeIndex(unlocked) == 2) {
        ComPrivateKey_DisposePtr(&key);
        return 0;
      }
      if (unlocked != NULL) {
        ComPrivateKey_DisposePtr(&key);
        NLOG(NLOG_ERR, TAG, "Private key is not 2048 bits. Regenerating key pair.");
        TuvoCore_SetAsideKeyFiles(id);
        return 1;
      }
      unlockFailed = 1;
    }
    ComPrivateKey_DisposePtr(&key);
    if (attempt < TUVOCORE_KEY_TRIES) {
      NLOG(NLOG_WRN, TAG, "Device key did not load (%i), attempt %i of %i", unlockFailed ? -1 : rc, attempt + 1,
           TUVOCORE_KEY_TRIES);
      continue;
    }
    if (unlockFailed)
      NLOG(NLOG_ERR, TAG, "Failed to unlock private key. Wrong wrap key or corrupted key file.");
    else
      NLOG(NLOG_ERR, TAG, "ComPrivateKey_InitializePtr failed with error code: %i", rc);
    TuvoCore_SetAsideKeyFiles(id);
  }
  return 1;
}

// A new 2048-bit pair: the public record saved, the wrap key stored, the
// private record saved only once it is locked.
static int makeKey(const char* id, const uint8_t wrap[WRAP_KEY_SIZE]) {
  ComPrivateKey* key = NULL;
  ComPublicKey* pub = NULL;
  int result = 0;
  int rc = ComPrivateKey_InitializePtr(id, COMKEY_TYPE_DEVICE, &key);
  if (rc == 1) {
    TuvoCore_SetAsideKeyFiles(id);
  } else if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "ComPrivateKey_Initialize failed with error code: %i", rc);
    result = -3;
    goto done;
  }
  rc = ComPrivateKey_Generate(key, 2, id, COMKEY_TYPE_DEVICE);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "ComPrivateKey_Generate failed with error code: %i", rc);
    result = -4;
    goto done;
  }
  rc = ComPublicKey_InitializePtr(id, COMKEY_TYPE_DEVICE, &pub);
  if (rc < 0 || pub == NULL) {
    char path[KEY_PATH_MAX + 64];
    snprintf(path, sizeof path, "%s", ComPublicKey_GetPath(id));
    File_Remove(path);
    NLOG(NLOG_ERR, TAG, "ComPublicKey_InitializePtr failed with error code: %i", rc);
    ComPublicKey_DisposePtr(&pub);
    ComPublicKey_InitializePtr(NULL, COMKEY_TYPE_DEVICE, &pub);
  }
  rc = pub != NULL ? ComPrivateKey_ExportPublicKey(key, pub) : -3;
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "ComPrivateKey_ExportPublicKey failed with error code: %i", rc);
    result = -6;
    goto done;
  }
  ComPrivateKey_SetMail(key, "");
  ComPublicKey_SetMail(pub, "");
  rc = ComPublicKey_Save(pub);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "ComPublicKey_Save failed with error code: %i", rc);
    result = -8;
    goto done;
  }
  {
    // A wrap-key file that already holds this key stays as it is.
    uint8_t stored[WRAP_KEY_SIZE];
    int same = wrap_key_read(id, stored) == 0 && memcmp(stored, wrap, WRAP_KEY_SIZE) == 0;
    wipe(stored, sizeof stored);
    if (!same) {
      rc = wrap_key_write(id, wrap);
      if (rc < 0) {
        NLOG(NLOG_ERR, TAG, "Failed to write wrap key: %i", rc);
        result = -9;
        goto done;
      }
    }
  }
  // The private key reaches the disk only in its locked form.
  rc = ComPrivateKey_Lock(key);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "ComPrivateKey_Lock failed with error code: %i", rc);
    result = -10;
    goto done;
  }
  rc = ComPrivateKey_Save(key);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "ComPrivateKey_Save failed with error code: %i", rc);
    result = -10;
  }
done:
  ComPrivateKey_DisposePtr(&key);
  ComPublicKey_DisposePtr(&pub);
  return result;
}

int TuvoCore_InitializeKey(void) {
  char id[40];
  snprintf(id, sizeof id, "%s", ComID_ToString(&g_TuvoCore.deviceId));
  uint8_t wrap[WRAP_KEY_SIZE];
  int result = 0;
  int rc = wrap_key_read(id, wrap);
  if (rc == -2 || rc == -4) {
    // A wrap-key file of the wrong length (a start cut off while it was made,
    // or damage) would stop every later start from making or unlocking a key:
    // set it aside like a damaged key file and start as without one. Nothing
    // stored can be unlocked without the old key, so the pair is made anew.
    char path[KEY_PATH_MAX];
    if (wrap_key_file(id, path, sizeof path) != NULL) {
      NLOG(NLOG_ERR, TAG, "Wrap key file \"%s\" is unusable (%i); setting it aside and making a new key pair", path,
           rc);
      TuvoCore_SetAsideKeyFile(path);
    }
    if (keyFileExists(id)) TuvoCore_SetAsideKeyFiles(id);
    rc = 1;
  }
  if (rc < 0) {
    NLOG(NLOG_ERR, TAG, "Failed to get wrap key: %i", rc);
    result = -1;
  } else if (rc != 0 && rc != 1) {
    NLOG(NLOG_WRN, TAG, "wrap_key_read returned unexpected value: %i", rc);
    result = -11;
  } else if (rc == 1) {
    if (wrap_key_generate(id, wrap) < 0) {
      result = -1;
    } else {
      result = makeKey(id, wrap);
    }
  } else if (loadKey(id) != 0) {
    result = makeKey(id, wrap);
  }
  Auth_Client_AddKey(id, 1, NULL);
  wipe(wrap, sizeof wrap);
  return result;
}
