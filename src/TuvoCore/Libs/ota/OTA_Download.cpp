// The update's own download and install. The build is fetched into a fresh
// file (never through a link, never reusing what lies there, mode 0600) in the
// controller's own 0700 folder below /tmp. Its MD5 is checked on that open
// descriptor, and the same descriptor is copied to "<program>.new", which then
// replaces the program file by rename: what was checked is what is installed,
// and a power cut or a kill leaves the old or the new program whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Args/Args.h"
#include "File/File.h"
#include "Folder/Folder.h"
#include "HTTP/SimpleHTTPClient.h"
#include "NLog/NLog.h"
#include "Platform/Platform.h"
#include "TuvoCore.h"
#include "WAllocator/WAllocator.h"
#include "md5/md5.h"
#include "ota/OTA.h"

#define TAG "ota"
#define OTA_DOWNLOAD_TIMEOUT_MS 30000
#define OTA_RESTART_DELAY_MS 4000
#define OTA_DEFAULT_TARGET "TuvoController"
#define OTA_TARGET_SIZE 1024

static int s_State = OTA_State_Idle;
static int s_Progress = 0;
static uint8_t s_Expected[16];
// Each download carries its number as user data; the answer of one that was
// stopped or replaced is ignored.
static uintptr_t s_Generation = 0;
static SimpleHTTPClient* s_Client = NULL;
static char s_Target[OTA_TARGET_SIZE];
// The download file while a download runs (read and write), else -1.
static int s_Fd = -1;
static uint64_t s_Written = 0;
static OTA_CopyHook s_CopyHook = NULL;

void OTA_Download_SetTarget(const char* path) {
  s_Target[0] = 0;
  if (path == NULL) return;
  size_t n = strnlen(path, sizeof s_Target);
  if (n >= sizeof s_Target) {
    NLOG(NLOG_ERR, TAG, "OTA_Download_SetTarget: path too long");
    return;
  }
  memcpy(s_Target, path, n + 1);
}

const char* OTA_Download_GetTarget(void) {
  if (s_Target[0] != 0) return s_Target;
  const char* arg = Args_Read("app_path");
  if (arg != NULL && arg[0] != 0) return arg;
  return OTA_DEFAULT_TARGET;
}

void OTA_Download_SetCopyHook(OTA_CopyHook hook) { s_CopyHook = hook; }

int OTA_Download_Attach(void) {
  if (g_OTA == NULL) return -1;
  g_OTA->Start = OTA_Download_Start;
  g_OTA->Stop = OTA_Download_Stop;
  g_OTA->Status = OTA_Download_Status;
  g_OTA->Work = OTA_Download_Work;
  return 0;
}

// The download folder, made when missing, as a descriptor: 0, -1 refused.
static int OpenDownloadFolder(int* out) {
  const char* dir = Platform_Path(PLATFORM_PATH_SOFTWARE_DOWNLOAD_DIR);
  if (dir[0] == 0) return -1;
  for (int attempt = 0; attempt < 2; attempt++) {
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
      NLOG(NLOG_ERR, TAG, "OTA: download folder %s not made: %s", dir, strerror(errno));
      return -1;
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Something else holds the folder's name (a planted link or file): it
      // is removed, never followed.
      struct stat st;
      if (attempt == 0 && lstat(dir, &st) == 0 && !S_ISDIR(st.st_mode) && unlink(dir) == 0) {
        NLOG(NLOG_WRN, TAG, "OTA: removed %s, which was not a folder", dir);
        continue;
      }
      NLOG(NLOG_ERR, TAG, "OTA: download folder %s not usable: %s", dir, strerror(errno));
      return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
      NLOG(NLOG_ERR, TAG, "OTA: %s is not the controller's own folder, download refused", dir);
      close(fd);
      return -1;
    }
    if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
      NLOG(NLOG_ERR, TAG, "OTA: %s cannot be made private, download refused", dir);
      close(fd);
      return -1;
    }
    *out = fd;
    return 0;
  }
  return -1;
}

// A fresh, empty download file: its descriptor, or -1.
static int CreateDownloadFile(void) {
  int dir = -1;
  if (OpenDownloadFolder(&dir) != 0) return -1;
  const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(dir, PLATFORM_SOFTWARE_DOWNLOAD_NAME, flags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // A leftover or a planted entry (a link included) is removed, never
    // followed or reused.
    if (unlinkat(dir, PLATFORM_SOFTWARE_DOWNLOAD_NAME, 0) == 0)
      fd = openat(dir, PLATFORM_SOFTWARE_DOWNLOAD_NAME, flags, 0600);
  }
  int error = errno;
  close(dir);
  if (fd < 0) {
    NLOG(NLOG_ERR, TAG, "OTA: download file %s not made: %s", Platform_Path(PLATFORM_PATH_SOFTWARE_DOWNLOAD),
         strerror(error));
    return -1;
  }
  return fd;
}

// Ends the download file: closed and removed.
static void DropDownloadFile(void) {
  if (s_Fd >= 0) close(s_Fd);
  s_Fd = -1;
  s_Written = 0;
  unlink(Platform_Path(PLATFORM_PATH_SOFTWARE_DOWNLOAD));
}

static int WriteAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    length -= (size_t)n;
  }
  return 0;
}

// MD5 and length of everything the descriptor holds: 0, -1 read failed.
static int HashDescriptor(int fd, uint8_t* piece, uint8_t digest[16], uint64_t* size) {
  MD5_Context md5;
  MD5_Init(&md5);
  uint64_t at = 0;
  for (;;) {
    ssize_t n = pread(fd, piece, OTA_INSTALL_PIECE, (off_t)at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    MD5_Update(&md5, piece, (size_t)n);
    at += (uint64_t)n;
  }
  MD5_Final(digest, &md5);
  *size = at;
  return 0;
}

int OTA_Install(int fd, const uint8_t md5[16], const char* target) {
  if (fd < 0 || md5 == NULL || target == NULL || target[0] == 0) return -1;
  char program[OTA_TARGET_SIZE], scratch[OTA_TARGET_SIZE + 8];
  snprintf(program, sizeof program, "%s", Folder_GetFullPath(target));
  if (program[0] == 0 || (size_t)snprintf(scratch, sizeof scratch, "%s.new", program) >= sizeof scratch) return -1;
  uint8_t* piece = (uint8_t*)WAllocator_Alloc(OTA_INSTALL_PIECE);
  if (piece == NULL) return -1;
  uint8_t digest[16];
  uint64_t size = 0;
  int rc = 0;
  if (HashDescriptor(fd, piece, digest, &size) != 0) rc = -3;
  else if (memcmp(digest, md5, 16) != 0) rc = -2;
  int out = -1;
  if (rc == 0) {
    // A leftover of an interrupted install, or anything planted there, goes
    // first (unlink never follows a link); the scratch copy is always new.
    unlink(scratch);
    out = open(scratch, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      NLOG(NLOG_ERR, TAG, "OTA: %s not made: %s", scratch, strerror(errno));
      rc = -4;
    }
  }
  if (rc == 0) {
    // Nobody else can write the download (0600 in a 0700 folder) and the copy
    // reads the descriptor that was checked, never the path.
    uint64_t copied = 0;
    while (rc == 0 && copied < size) {
      size_t want = size - copied < OTA_INSTALL_PIECE ? (size_t)(size - copied) : OTA_INSTALL_PIECE;
      ssize_t n = pread(fd, piece, want, (off_t)copied);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        rc = -3;
        break;
      }
      if (WriteAll(out, piece, (size_t)n) != 0) {
        NLOG(NLOG_ERR, TAG, "OTA: writing %s failed: %s", scratch, strerror(errno));
        rc = -5;
        break;
      }
      copied += (uint64_t)n;
      if (s_CopyHook != NULL) s_CopyHook(copied, size);
    }
    // The mode goes to disk with the data: once the name points at the new
    // file after a power cut, it must be runnable.
    if (rc == 0 && (fchmod(out, 0755) != 0 || fsync(out) != 0)) {
      NLOG(NLOG_ERR, TAG, "OTA: %s not stored: %s", scratch, strerror(errno));
      rc = -5;
    }
    if (close(out) != 0 && rc == 0) rc = -5;
    if (rc == 0 && rename(scratch, program) != 0) {
      NLOG(NLOG_ERR, TAG, "OTA: %s not renamed over %s: %s", scratch, program, strerror(errno));
      rc = -6;
    }
    if (rc != 0) unlink(scratch);
  }
  WAllocator_Free(piece);
  if (rc == 0) File_SyncParentDirectory(program);
  return rc;
}

static void Install(void) {
  const char* target = OTA_Download_GetTarget();
  int rc = OTA_Install(s_Fd, s_Expected, target);
  DropDownloadFile();
  if (rc == -2 || rc == -3) {
    if (rc == -2) NLOG(NLOG_ERR, TAG, "OTA: downloaded file does not match the expected MD5, not installed");
    else NLOG(NLOG_ERR, TAG, "OTA: the downloaded file could not be read back, not installed");
    s_State = OTA_State_Dropped;
    return;
  }
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "OTA: install over %s failed: %i", target, rc);
    s_State = OTA_State_FailedInstall;
    return;
  }
  s_Progress = 100;
  s_State = OTA_State_Installed;
  NLOG(NLOG_WRN, TAG, "OTA: new software installed, restarting");
  TuvoCore_Reboot(OTA_RESTART_DELAY_MS, TUVOCORE_REBOOT_SOFTWARE_UPDATE);
}

// Body pieces of a successful answer go straight into the download file.
static int32_t Received(void* user, SimpleHTTPClient* client, const uint8_t* data, uint32_t length) {
  if ((uintptr_t)user != s_Generation || s_State != OTA_State_Downloading || s_Fd < 0) return -1;
  s_Client = client;
  if (s_Written + length > OTA_DOWNLOAD_MAX) {
    NLOG(NLOG_ERR, TAG, "OTA: the build is larger than %u bytes, refused", (unsigned)OTA_DOWNLOAD_MAX);
    return -1;
  }
  if (WriteAll(s_Fd, data, length) != 0) {
    NLOG(NLOG_ERR, TAG, "OTA: writing the download failed: %s", strerror(errno));
    return -1;
  }
  s_Written += length;
  if (client != NULL && client->contentLength > 0)
    s_Progress = (int)(s_Written * 100 / (uint64_t)client->contentLength);
  return 0;
}

static void Completed(void* user, int event, SimpleHTTPClient* client) {
  if ((uintptr_t)user != s_Generation || s_State != OTA_State_Downloading) {
    // A stopped or replaced download ends at its next piece.
    if (event == SimpleHTTPClient_Event_Progress && client != NULL) SimpleHTTPClient_Abort(client);
    return;
  }
  if (event == SimpleHTTPClient_Event_Progress) return;
  s_Client = NULL;
  if (event != SimpleHTTPClient_Event_Done) {
    NLOG(NLOG_ERR, TAG, "OTA download failed: %i %s", SimpleHTTPClient_GetCode(client),
         SimpleHTTPClient_GetErrorString(client));
    DropDownloadFile();
    s_State = OTA_State_Dropped;
    return;
  }
  Install();
}

int OTA_Download_Start(const char* url, const uint8_t md5[16]) {
  static const uint8_t zero[16] = {0};
  // Nothing is installed without a digest to check it against.
  if (url == NULL || md5 == NULL || memcmp(md5, zero, 16) == 0) {
    NLOG(NLOG_ERR, TAG, "OTA_Download_Start: no expected MD5, refused");
    return -1;
  }
  OTA_Download_Reset();
  size_t n = strnlen(url, SIMPLEHTTPCLIENT_URL_SIZE);
  if (n >= SIMPLEHTTPCLIENT_URL_SIZE) return -1;
  SimpleHTTPClient_Config* config = (SimpleHTTPClient_Config*)WAllocator_Alloc(sizeof(SimpleHTTPClient_Config));
  if (config == NULL) return -1;
  memset(config, 0, sizeof *config);
  s_Fd = CreateDownloadFile();
  if (s_Fd < 0) {
    WAllocator_Free(config);
    return -1;
  }
  memcpy(config->url, url, n + 1);
  memcpy(s_Expected, md5, 16);
  config->callback = Completed;
  config->receiveCallback = Received;
  config->user = (void*)++s_Generation;
  config->timeout = OTA_DOWNLOAD_TIMEOUT_MS;
  config->pieceSize = OTA_INSTALL_PIECE;
  s_State = OTA_State_Downloading;
  s_Progress = 0;
  s_Written = 0;
  SimpleHTTPClient* client = NULL;
  int rc = SimpleHTTPClient_GETEx(config, &client);
  SimpleHTTPClient_Config_FreeHeaders(config);
  WAllocator_Free(config);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "OTA_Download_Start: the download request was not started: %i", rc);
    DropDownloadFile();
    s_State = OTA_State_Idle;
    return -1;
  }
  s_Client = client;
  return 0;
}

void OTA_Download_Reset(void) {
  s_Generation++;
  if (s_Client != NULL) SimpleHTTPClient_Abort(s_Client);
  s_Client = NULL;
  if (s_Fd >= 0) DropDownloadFile();
  s_State = OTA_State_Idle;
  s_Progress = 0;
}

int OTA_Download_Stop(void) {
  // An installed build stays installed; the restart is already armed.
  if (s_State != OTA_State_Installed) OTA_Download_Reset();
  return 0;
}

int OTA_Download_Status(int* progress) {
  if (progress != NULL) *progress = s_Progress;
  return s_State;
}

void OTA_Download_Work(uint64_t now) { (void)now; }
