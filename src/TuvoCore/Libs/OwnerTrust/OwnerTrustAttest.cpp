// Device attestation: the unit's own key pair, its master-signed certificate
// (the public record the factory installs) and the challenge signatures.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Communication/ComID.h"
#include "Communication/ComKey.h"
#include "Communication/ComPrivateKey.h"
#include "Communication/ComPublicKey.h"
#include "File/File.h"
#include "Folder/Folder.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustInternal.h"
#include "OwnerTrust/OwnerTrustShare.h"
#include "Platform/Platform.h"
#include "TuvoCore.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"

#define TAG OWNERTRUST_TAG
#define ATTEST_PATH_MAX 300

typedef struct OwnerTrustAttest {
  uint8_t initialised;
  uint8_t valid;
  int result;
  uuid device;
  ComPrivateKey* key;  // unlocked in memory
  uint8_t* cert;
  int certLength;
} OwnerTrustAttest;

static OwnerTrustAttest s_At = {0, 0, -2, {}, NULL, NULL, 0};

static void DropCert(void) {
  WAllocator_Free(s_At.cert);
  s_At.cert = NULL;
  s_At.certLength = 0;
}

static int LoadKey(void) {
  if (s_At.key != NULL) return 0;
  if (!OwnerTrust_DeviceIdIsSet()) {
    NLOG(NLOG_ERR, TAG, "Attestation: no device identity — cannot load the device keypair");
    return -7;
  }
  char id[40];
  snprintf(id, sizeof id, "%s", ComID_ToString(&g_TuvoCore.deviceId));
  if (uuid_Parse(&s_At.device, id) != 0) {
    NLOG(NLOG_ERR, TAG, "Attestation: device id \"%s\" is not a uuid", id);
    return -7;
  }
  ComPrivateKey* key = NULL;
  int rc = ComPrivateKey_InitializePtr(id, COMKEY_TYPE_DEVICE, &key);
  if (rc != 1 || key == NULL) {
    NLOG(NLOG_ERR, TAG, "Attestation: device private key unavailable (%i)", rc);
    ComPrivateKey_DisposePtr(&key);
    return -7;
  }
  if (ComPrivateKey_SoftUnlock(key) == NULL) {
    NLOG(NLOG_ERR, TAG, "❌ OwnerTrust: device private key will not unlock — manufacturing-grade fault");
    ComPrivateKey_DisposePtr(&key);
    return -7;
  }
  s_At.key = key;
  return 0;
}

static int PublicDer(const ComKey* key, uint8_t* out, size_t* n) {
  return key != NULL && ComKey_ToBytes(key, COMKEY_KIND_PUBLIC, out, OWNERTRUST_ATTEST_CERT_MAX, n) == 0 && *n > 0
             ? 0
             : -1;
}

static int CheckCert(const uint8_t* bytes, int length) {
  ComPublicKey cert;
  ComPublicKey_Initialize(&cert, NULL, 0);
  size_t n = (size_t)length;
  int rc = ComPublicKey_FromBytes(&cert, bytes, &n);
  if (rc < 0 || !ComPublicKey_IsValid(&cert)) {
    NLOG(NLOG_ERR, TAG, "factory.cert: refused — does not parse (%i)", rc);
    ComPublicKey_Dispose(&cert);
    return -3;
  }
  int result = 0;
  uint8_t a[OWNERTRUST_ATTEST_CERT_MAX], b[OWNERTRUST_ATTEST_CERT_MAX];
  size_t na = 0, nb = 0;
  rc = OwnerTrust_VerifyDeviceCert(&cert);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "factory.cert: refused — fails the masterkey chain (%i)", rc);
    result = -4;
  } else if (uuid_Compare(&cert.uuid, &s_At.device) != 0) {
    NLOG(NLOG_ERR, TAG, "factory.cert: refused — names %s, this device is %s", cert.uuid.text, s_At.device.text);
    result = -5;
  } else if (PublicDer(ComPublicKey_GetKey(&cert), a, &na) != 0 || s_At.key == NULL ||
             PublicDer(s_At.key->key, b, &nb) != 0) {
    result = -6;
  } else if (na != nb || memcmp(a, b, na) != 0) {
    NLOG(NLOG_ERR, TAG, "factory.cert: refused — the cert is not for this device's keypair");
    result = -6;
  }
  ComPublicKey_Dispose(&cert);
  return result;
}

static const char* CertPath(char* out, size_t size) {
  snprintf(out, size, "%s", ComPublicKey_GetPath(s_At.device.text));
  return out;
}

// The whole file when 1..max bytes: its length, 0 missing or empty, -1 too long or short read.
static int ReadSmall(const char* path, uint8_t* out, int max) {
  FILE* f = NULL;
  if (File_Open(&f, path, "rb") != 0 || f == NULL) return 0;
  long size = (long)File_GetSize(f);
  int n = -1;
  if (size == 0) {
    n = 0;
  } else if (size > 0 && size <= max) {
    n = (int)fread(out, 1, (size_t)size, f) == size ? (int)size : -1;
  }
  File_Close(f);
  return n;
}

static int SelfCheck(void) {
  DropCert();
  if (s_At.key == NULL) return -7;
  if (!OwnerTrust_DeviceIdIsSet()) return -2;
  char path[ATTEST_PATH_MAX];
  uint8_t bytes[OWNERTRUST_ATTEST_CERT_MAX];
  int n = ReadSmall(CertPath(path, sizeof path), bytes, sizeof bytes);
  if (n <= 0) return -2;
  int rc = CheckCert(bytes, n);
  if (rc != 0) return rc;
  s_At.cert = (uint8_t*)WAllocator_Alloc((size_t)n);
  if (s_At.cert == NULL) return -2;
  memcpy(s_At.cert, bytes, (size_t)n);
  s_At.certLength = n;
  return 0;
}

int OwnerTrust_Attest_Initialize(void) {
  OwnerTrust_Attest_Dispose();
  s_At.initialised = 1;
  int rc = LoadKey();
  if (rc == 0) rc = SelfCheck();
  s_At.result = rc;
  s_At.valid = rc == 0;
  if (rc != 0) NLOG(NLOG_ERR, TAG, "❌ OwnerTrust: device attestation cert missing/invalid (%i)", rc);
  return rc;
}

int OwnerTrust_Attest_GetDeviceSigner(ComKey** key, uuid* id) {
  if (key == NULL && id == NULL) return -1;
  if (key != NULL) *key = NULL;
  if (LoadKey() != 0) return -7;
  if (key != NULL) *key = s_At.key->key;
  if (id != NULL) *id = s_At.device;
  return 0;
}

int OwnerTrust_Attest_GetCertBytes(const uint8_t** bytes, int* length) {
  if (bytes == NULL || length == NULL) return -1;
  *bytes = NULL;
  *length = 0;
  if (!s_At.valid || s_At.cert == NULL) return -2;
  *bytes = s_At.cert;
  *length = s_At.certLength;
  return 0;
}

int OwnerTrust_Attest_GetDevicePublicKey(uint8_t* bytes, int* capacity) {
  if (bytes == NULL || capacity == NULL || *capacity < 1) return -1;
  int rc = -7;
  ComPublicKey pub;
  ComPublicKey_Initialize(&pub, NULL, 0);
  if (OwnerTrust_DeviceIdIsSet()) {
    char id[40];
    snprintf(id, sizeof id, "%s", ComID_ToString(&g_TuvoCore.deviceId));
    ComPublicKey_Dispose(&pub);
    rc = ComPublicKey_Initialize(&pub, id, COMKEY_TYPE_DEVICE) == 1 && ComPublicKey_IsValid(&pub) ? 0 : -7;
  }
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "factory.pubkey: device public key unavailable (%i)", rc);
  } else {
    size_t n = (size_t)*capacity;
    int written = ComPublicKey_ToBytes(&pub, bytes, &n);
    if (written <= 0) {
      rc = -3;
    } else {
      *capacity = written;
    }
  }
  ComPublicKey_Dispose(&pub);
  return rc;
}

int OwnerTrust_Attest_StoreCert(const uint8_t* bytes, int length) {
  if (bytes == NULL || length < 1 || length > OWNERTRUST_ATTEST_CERT_MAX) return -1;
  if (!s_At.initialised || s_At.key == NULL) return -7;
  int rc = CheckCert(bytes, length);
  if (rc != 0) return rc;
  Folder_Create(Platform_Path(PLATFORM_PATH_CERTS));
  char path[ATTEST_PATH_MAX], scratch[ATTEST_PATH_MAX + 8], full[FOLDER_BUFFER_SIZE];
  CertPath(path, sizeof path);
  snprintf(scratch, sizeof scratch, "%s.tmp", path);
  snprintf(full, sizeof full, "%s", Folder_GetFullPath(scratch));
  int fd = open(full, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  FILE* f = fd >= 0 ? fdopen(fd, "wb") : NULL;
  if (f == NULL) {
    NLOG(NLOG_ERR, TAG, "factory.cert: could not open the scratch file: %s", strerror(errno));
    if (fd >= 0) close(fd);
    return -9;
  }
  int failed = 0;
  if (fwrite(bytes, 1, (size_t)length, f) != (size_t)length) {
    NLOG(NLOG_ERR, TAG, "factory.cert: short write to the scratch file");
    failed = 1;
  } else if (fflush(f) != 0) {
    NLOG(NLOG_ERR, TAG, "factory.cert: fflush failed: %s", strerror(errno));
    failed = 1;
  } else if (fsync(fileno(f)) != 0) {
    NLOG(NLOG_ERR, TAG, "factory.cert: fsync failed: %s", strerror(errno));
    failed = 1;
  }
  fclose(f);
  if (failed) {
    File_Remove(scratch);
    return -9;
  }
  // The rename replaces the old certificate in one step: a power cut leaves
  // either the old or the new one, never none.
  char target[FOLDER_BUFFER_SIZE];
  snprintf(target, sizeof target, "%s", Folder_GetFullPath(path));
  if (rename(full, target) != 0) {
    NLOG(NLOG_ERR, TAG, "factory.cert: could not promote the scratch file: %s", strerror(errno));
    File_Remove(scratch);
    return -9;
  }
  File_SyncParentDirectory(path);
  rc = SelfCheck();
  s_At.result = rc;
  s_At.valid = rc == 0;
  if (rc != 0) NLOG(NLOG_ERR, TAG, "❌ factory.cert stored but the self-check refused it (%i)", rc);
  return rc;
}

int OwnerTrust_Attest_LoadCert(ComPublicKey* record) {
  if (record == NULL) return -1;
  if (!OwnerTrust_DeviceIdIsSet()) return -2;
  char id[40], path[ATTEST_PATH_MAX];
  snprintf(id, sizeof id, "%s", ComID_ToString(&g_TuvoCore.deviceId));
  snprintf(path, sizeof path, "%s", ComPublicKey_GetPath(id));
  FILE* f = NULL;
  if (File_Open(&f, path, "rb") != 0 || f == NULL) return -2;
  long size = (long)File_GetSize(f);
  uint8_t bytes[OWNERTRUST_ATTEST_CERT_MAX];
  if (size <= 0 || size > OWNERTRUST_ATTEST_CERT_MAX) {
    File_Close(f);
    NLOG(NLOG_ERR, TAG, "Device cert has an impossible size (%u bytes)", (unsigned)(size < 0 ? 0 : size));
    return -3;
  }
  int n = (int)fread(bytes, 1, (size_t)size, f);
  File_Close(f);
  if (n != size) {
    NLOG(NLOG_ERR, TAG, "Short read on the device cert (%i of %u)", n, (unsigned)size);
    return -3;
  }
  size_t len = (size_t)n;
  int rc = ComPublicKey_FromBytes(record, bytes, &len);
  if (rc < 0) {
    NLOG(NLOG_ERR, TAG, "Device cert does not parse (%i)", rc);
    return -3;
  }
  return 0;
}

// Label, challenge, device uuid.
static int Transcript(const uint8_t* challenge, int length, const uint8_t device[16], uint8_t* out) {
  memcpy(out, OWNERTRUST_ATTEST_LABEL, 18);
  memcpy(out + 18, challenge, (size_t)length);
  memcpy(out + 18 + length, device, 16);
  return 18 + length + 16;
}

int OwnerTrust_Attest_SignChallenge(const uint8_t* challenge, int length, uint8_t* signature, int* size) {
  if (challenge == NULL || signature == NULL || size == NULL || *size <= 0 || length < OWNERTRUST_CHALLENGE_MIN ||
      length > OWNERTRUST_CHALLENGE_MAX)
    return -1;
  if (LoadKey() != 0) return -7;
  uint8_t t[18 + OWNERTRUST_CHALLENGE_MAX + 16];
  int n = Transcript(challenge, length, s_At.device.data, t);
  size_t out = (size_t)*size;
  int rc = ComKey_CreateSignature(s_At.key->key, t, (size_t)n, signature, &out);
  if (rc != 0) {
    NLOG(NLOG_WRN, TAG, "Attestation challenge: signing failed (%i)", rc);
    return -8;
  }
  *size = (int)out;
  return 0;
}

int OwnerTrust_Attest_VerifyChallenge(ComPublicKey* devicePublic, const uint8_t device[16], const uint8_t* challenge,
                                      int length, const uint8_t* signature, int signatureLength) {
  if (devicePublic == NULL || ComPublicKey_GetKey(devicePublic) == NULL || device == NULL || challenge == NULL ||
      signature == NULL || signatureLength <= 0 || length < OWNERTRUST_CHALLENGE_MIN ||
      length > OWNERTRUST_CHALLENGE_MAX)
    return -1;
  uint8_t t[18 + OWNERTRUST_CHALLENGE_MAX + 16];
  int n = Transcript(challenge, length, device, t);
  return ComKey_VerifySignature(ComPublicKey_GetKey(devicePublic), t, (size_t)n, signature,
                                (size_t)signatureLength) == 0
             ? 0
             : -8;
}

int OwnerTrust_Attest_IsValid(void) { return s_At.valid; }
int OwnerTrust_Attest_SelfCheckResult(void) { return s_At.initialised ? s_At.result : -2; }

void OwnerTrust_Attest_Dispose(void) {
  DropCert();
  ComPrivateKey_DisposePtr(&s_At.key);
  s_At.initialised = 0;
  s_At.valid = 0;
  s_At.result = -2;
  memset(&s_At.device, 0, sizeof s_At.device);
}
