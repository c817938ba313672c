// The update's own download and install: fetch the build to the download file,
// keep it only when its MD5 equals the expected one, copy it over the program
// file and arm the restart.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "Args/Args.h"
#include "File/File.h"
#include "HTTP/SimpleHTTPClient.h"
#include "NLog/NLog.h"
#include "Platform/Platform.h"
#include "TuvoCore.h"
#include "WAllocator/WAllocator.h"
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

int OTA_Download_Attach(void) {
  if (g_OTA == NULL) return -1;
  g_OTA->Start = OTA_Download_Start;
  g_OTA->Stop = OTA_Download_Stop;
  g_OTA->Status = OTA_Download_Status;
  g_OTA->Work = OTA_Download_Work;
  return 0;
}

static void Install(void) {
  const char* download = Platform_Path(PLATFORM_PATH_SOFTWARE_DOWNLOAD);
  // The client checked the digest already; a second look at the file on disk
  // keeps anything else from being installed.
  uint8_t digest[16];
  if (File_Hash(NULL, download, digest) != 0 || memcmp(digest, s_Expected, 16) != 0) {
    NLOG(NLOG_ERR, TAG, "OTA: downloaded file does not match the expected MD5, not installed");
    File_Remove(download);
    s_State = OTA_State_Dropped;
    return;
  }
  const char* target = OTA_Download_GetTarget();
  int rc = File_Copy(download, target);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "OTA: File_Copy to %s failed: %i", target, rc);
    s_State = OTA_State_FailedInstall;
    return;
  }
  if (chmod(target, 0755) != 0) NLOG(NLOG_WRN, TAG, "OTA: chmod of %s failed", target);
  File_Remove(download);
  s_Progress = 100;
  s_State = OTA_State_Installed;
  NLOG(NLOG_WRN, TAG, "OTA: new software installed, restarting");
  TuvoCore_Reboot(OTA_RESTART_DELAY_MS, TUVOCORE_REBOOT_SOFTWARE_UPDATE);
}

static void Completed(void* user, int event, SimpleHTTPClient* client) {
  if ((uintptr_t)user != s_Generation || s_State != OTA_State_Downloading) {
    // A stopped or replaced download ends at its next piece, so that it does not
    // keep writing the download file under a newer one.
    if (event == SimpleHTTPClient_Event_Progress && client != NULL) SimpleHTTPClient_Abort(client);
    return;
  }
  if (event == SimpleHTTPClient_Event_Progress) {
    s_Client = client;
    if (client != NULL && client->contentLength > 0 && client->transferred >= 0)
      s_Progress = (int)((int64_t)client->transferred * 100 / client->contentLength);
    return;
  }
  s_Client = NULL;
  if (event != SimpleHTTPClient_Event_Done) {
    NLOG(NLOG_ERR, TAG, "OTA download failed: %i %s", SimpleHTTPClient_GetCode(client),
         SimpleHTTPClient_GetErrorString(client));
    // The client refuses a file whose digest differs; nothing is installed.
    File_Remove(Platform_Path(PLATFORM_PATH_SOFTWARE_DOWNLOAD));
    s_State = OTA_State_Dropped;
    return;
  }
  Install();
}

int OTA_Download_Start(const char* url, const uint8_t md5[16]) {
  static const uint8_t zero[16] = {0};
  // An all-zero digest would switch the client's check off.
  if (url == NULL || md5 == NULL || memcmp(md5, zero, 16) == 0) {
    NLOG(NLOG_ERR, TAG, "OTA_Download_Start: no expected MD5, refused");
    return -1;
  }
  OTA_Download_Reset();
  SimpleHTTPClient_Config* config = (SimpleHTTPClient_Config*)WAllocator_Alloc(sizeof(SimpleHTTPClient_Config));
  if (config == NULL) return -1;
  memset(config, 0, sizeof *config);
  size_t n = strnlen(url, SIMPLEHTTPCLIENT_URL_SIZE);
  const char* path = Platform_Path(PLATFORM_PATH_SOFTWARE_DOWNLOAD);
  if (n >= SIMPLEHTTPCLIENT_URL_SIZE || path == NULL || strlen(path) >= SIMPLEHTTPCLIENT_PATH_SIZE) {
    WAllocator_Free(config);
    return -1;
  }
  memcpy(config->url, url, n + 1);
  strcpy(config->filePath, path);
  memcpy(config->md5, md5, 16);
  memcpy(s_Expected, md5, 16);
  config->callback = Completed;
  config->user = (void*)++s_Generation;
  config->timeout = OTA_DOWNLOAD_TIMEOUT_MS;
  s_State = OTA_State_Downloading;
  s_Progress = 0;
  int rc = SimpleHTTPClient_DOWNLOAD(config);
  SimpleHTTPClient_Config_FreeHeaders(config);
  WAllocator_Free(config);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "OTA_Download_Start: SimpleHTTPClient_DOWNLOAD failed: %i", rc);
    s_State = OTA_State_Idle;
    return -1;
  }
  return 0;
}

void OTA_Download_Reset(void) {
  s_Generation++;
  if (s_Client != NULL) SimpleHTTPClient_Abort(s_Client);
  s_Client = NULL;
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
