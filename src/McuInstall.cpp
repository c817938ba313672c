#include "McuInstall.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Hardware/Hardware.h"
#include "NLog/NLog.h"
#include "Platform/Platform.h"
#include "Quorvane/Bootloader/QuorvaneBootloaderClient.h"

#define TAG "McuInstall"
#define MCUINSTALL_PATH_MAX 255
#define MCUINSTALL_MARKER_CHECK_MS 60000
#define MCUINSTALL_MODEL_WAIT_MS 300000
#define MCUINSTALL_ERASE_WAIT_MS 30000
#define MCUINSTALL_PROGRAM_WAIT_MS 900000
#define MCUINSTALL_BOOTLOADER_FRESH_MS 10000
#define MCUINSTALL_MAX_ATTEMPTS 3

typedef struct McuInstallState {
  int state;
  Hardware* hardware;
  char firmwareFolder[MCUINSTALL_PATH_MAX + 1];
  char markerPath[MCUINSTALL_PATH_MAX + 1];
  uint64_t nextMarkerCheck;
  uint64_t deadline;
  uint8_t givenUp;
  int programAttempts;
  int eraseAttempts;
  uint8_t programSeen;
  uint8_t programStarted;
  uint8_t bound;
  uint64_t startedAt;
  char romPath[512];
  uint32_t romVersion;
  uint8_t followGlobal;  // bound to g_Hardware, whichever board that is
} McuInstallState;

static McuInstallState s_Install = {0, NULL, PLATFORM_PATH_FIRMWARE, PLATFORM_PATH_MCU_INSTALL_MARKER};

// ---------------------------------------------------------------------------
// image lookup

// Parses "<model>_v<rev>_[<channel>_]<version>.kfw". channel: 0 none, 1 beta,
// 2 production. 0 parsed, -1 not an image name.
static int parseImageName(const char* name, char* model, size_t modelSize, unsigned* revision, unsigned* version,
                          int* channel) {
  const char* v = strstr(name, "_v");
  if (v == NULL) return -1;
  size_t modelLength = (size_t)(v - name);
  if (modelLength < 1 || modelLength > 63 || modelLength >= modelSize) return -1;
  memcpy(model, name, modelLength);
  model[modelLength] = 0;
  // Digits only where numbers stand: sscanf's %u would take signs and blanks.
  for (const char* p = v + 2; *p; p++)
    if (*p == ' ' || *p == '\t' || *p == '-' || *p == '+') return -1;

  char ext[8] = {0};
  char word[16] = {0};
  int consumed = 0;
  unsigned rev = 0, ver = 0;
  if (sscanf(v, "_v%u_%u%7s%n", &rev, &ver, ext, &consumed) == 3 && v[consumed] == 0) {
    *channel = 0;
  } else if (sscanf(v, "_v%u_%15[a-z]_%u%7s%n", &rev, word, &ver, ext, &consumed) == 4 && v[consumed] == 0) {
    if (strcmp(word, "beta") == 0) *channel = 1;
    else if (strcmp(word, "production") == 0) *channel = 2;
    else return -1;
  } else {
    return -1;
  }
  if (strcmp(ext, ".kfw") != 0) return -1;
  if (rev < 1 || rev > 255 || ver == 0) return -1;
  *revision = rev;
  *version = ver;
  return 0;
}

int McuInstall_FindRomFile(const char* model, uint8_t revision, uint8_t beta, char* path, int size,
                           uint32_t* version) {
  if (model == NULL || model[0] == 0) return -1;
  char folder[1024];
  if (Platform_ResolvePath(s_Install.firmwareFolder, folder, sizeof folder) != 0) return -2;
  DIR* dir = opendir(folder);
  if (dir == NULL) return -2;

  int wanted = beta == 1 ? 1 : 2;
  int kept = 0, bestScore = -1;
  unsigned bestVersion = 0;
  char bestName[256] = {0};
  struct dirent* e;
  while ((e = readdir(dir)) != NULL) {
    char fileModel[64];
    unsigned rev = 0, ver = 0;
    int channel = 0;
    if (parseImageName(e->d_name, fileModel, sizeof fileModel, &rev, &ver, &channel) != 0) continue;
    if (strcmp(fileModel, model) != 0 || rev != revision) continue;
    if (channel != 0 && channel != wanted) continue;
    kept++;
    int score = channel == wanted ? 2 : 0;
    if (score > bestScore || (score == bestScore && ver > bestVersion)) {
      bestScore = score;
      bestVersion = ver;
      snprintf(bestName, sizeof bestName, "%s", e->d_name);
    }
  }
  closedir(dir);
  if (kept == 0) return -3;
  if (kept > 1)
    NLOG(NLOG_WRN, TAG, "%i ROM firmware files for %s v%u (%s) in %s (image build error), using %s", kept, model,
         (unsigned)revision, wanted == 1 ? "beta" : "production", s_Install.firmwareFolder, bestName);
  if (version != NULL) *version = bestVersion;
  if (path != NULL) {
    int n = snprintf(path, size > 0 ? (size_t)size : 0, "%s/%s", folder, bestName);
    if (size <= 0 || n < 0 || n >= size) return -4;
  }
  return 0;
}

int McuInstall_RomLookup(void* context, const char* model, uint8_t revision, uint8_t beta, char* path, int size,
                         uint32_t* version) {
  return McuInstall_FindRomFile(model, revision, beta, path, size, version);
}

// ---------------------------------------------------------------------------
// install steps

void McuInstall_Initialize(Hardware* hardware) {
  s_Install.state = MCUINSTALL_STATE_WATCHING;
  s_Install.hardware = hardware;
  s_Install.followGlobal = hardware == NULL;
  s_Install.nextMarkerCheck = 0;
  s_Install.deadline = 0;
  s_Install.givenUp = 0;
  s_Install.programAttempts = 0;
  s_Install.eraseAttempts = 0;
  s_Install.programSeen = 0;
  s_Install.programStarted = 0;
  s_Install.bound = 0;
  s_Install.startedAt = 0;
  s_Install.romPath[0] = 0;
  s_Install.romVersion = 0;
}

void McuInstall_SetPaths(const char* firmwareFolder, const char* markerPath) {
  if (firmwareFolder != NULL && strlen(firmwareFolder) <= MCUINSTALL_PATH_MAX)
    snprintf(s_Install.firmwareFolder, sizeof s_Install.firmwareFolder, "%s", firmwareFolder);
  if (markerPath != NULL && strlen(markerPath) <= MCUINSTALL_PATH_MAX)
    snprintf(s_Install.markerPath, sizeof s_Install.markerPath, "%s", markerPath);
}

int McuInstall_GetState(void) { return s_Install.state; }

static QuorvaneBootloaderClient* client(void) {
  return s_Install.hardware != NULL ? s_Install.hardware->bootloader : NULL;
}

static void bind(void) {
  // The Hardware service makes and frees the board: follow whichever one is current.
  if (s_Install.followGlobal && s_Install.hardware != g_Hardware) {
    s_Install.hardware = g_Hardware;
    s_Install.bound = 0;
  }
  if (s_Install.bound) return;
  if (s_Install.hardware == NULL || s_Install.hardware->bootloader == NULL) return;
  QuorvaneBootloaderClient_SetRomLookup(s_Install.hardware->bootloader, McuInstall_RomLookup, NULL);
  s_Install.bound = 1;
}

static int inBootloader(const Hardware* hw) { return hw->mcuInfo.mode == HARDWARE_MCU_MODE_BOOTLOADER; }
static int runsApplication(const Hardware* hw) { return hw->mcuInfo.mode == HARDWARE_MCU_MODE_APPLICATION; }

static void giveUp(const char* reason) {
  NLOG(NLOG_ERR, TAG, "first-boot MCU install: %s; the marker %s stays, retried on the next boot", reason,
       s_Install.markerPath);
  QuorvaneBootloaderClient_HoldUpdates(client(), 0);
  s_Install.givenUp = 1;
  s_Install.state = MCUINSTALL_STATE_WATCHING;
}

static void dispatch(uint64_t now) {
  if (!inBootloader(s_Install.hardware)) {
    if (s_Install.eraseAttempts >= MCUINSTALL_MAX_ATTEMPTS) {
      giveUp("the MCU application never reported the bootloader after Erase");
      return;
    }
    s_Install.eraseAttempts++;
    s_Install.state = MCUINSTALL_STATE_ERASING;
    s_Install.deadline = now + MCUINSTALL_ERASE_WAIT_MS;
    QuorvaneBootloaderClient_EraseApp(client());
    return;
  }
  if (s_Install.programAttempts >= MCUINSTALL_MAX_ATTEMPTS) {
    giveUp("programming failed repeatedly");
    return;
  }
  s_Install.state = MCUINSTALL_STATE_PROGRAMMING;
  s_Install.deadline = now + MCUINSTALL_PROGRAM_WAIT_MS;
  s_Install.programSeen = 0;
  s_Install.programStarted = 0;
}

static int markerExists(void) {
  char path[1024];
  if (Platform_ResolvePath(s_Install.markerPath, path, sizeof path) != 0) return 0;
  struct stat st;
  return stat(path, &st) == 0;
}

static void removeMarker(void) {
  char path[1024];
  if (Platform_ResolvePath(s_Install.markerPath, path, sizeof path) != 0 || unlink(path) != 0)
    NLOG(NLOG_WRN, TAG, "first-boot MCU install: cannot remove %s", s_Install.markerPath);
}

static void watch(uint64_t now, QuorvaneBootloaderClient* c) {
  if (s_Install.givenUp || c == NULL) return;
  if (now < s_Install.nextMarkerCheck) return;
  s_Install.nextMarkerCheck = now + MCUINSTALL_MARKER_CHECK_MS;
  if (!markerExists()) return;
  NLOG(NLOG_WRN, TAG, "first-boot MCU install requested (%s), waiting for the MCU", s_Install.markerPath);
  QuorvaneBootloaderClient_HoldUpdates(c, 1);
  s_Install.state = MCUINSTALL_STATE_WAIT_MODEL;
  s_Install.deadline = now + MCUINSTALL_MODEL_WAIT_MS;
  s_Install.startedAt = now;
  s_Install.eraseAttempts = 0;
  s_Install.programAttempts = 0;
}

static void waitModel(uint64_t now, QuorvaneBootloaderClient* c) {
  const Hardware* hw = s_Install.hardware;
  int bootloaderHeard =
      c->lastHeartbeat != 0 && now >= c->lastHeartbeat &&
      now - c->lastHeartbeat < MCUINSTALL_BOOTLOADER_FRESH_MS;
  int ready = hw->mcuInfo.modelName[0] != 0 &&
              ((runsApplication(hw) && hw->peerOnline) || (inBootloader(hw) && bootloaderHeard));
  if (!ready) {
    if (now >= s_Install.deadline) giveUp("the MCU never reported its model");
    return;
  }
  uint32_t version = 0;
  if (McuInstall_FindRomFile(hw->mcuInfo.modelName, hw->mcuInfo.modelID, hw->mcuInfo.hwBeta, s_Install.romPath,
                             sizeof s_Install.romPath, &version) != 0) {
    NLOG(NLOG_ERR, TAG, "first-boot MCU install: no ROM firmware for %s v%u (%s) in %s", hw->mcuInfo.modelName,
         (unsigned)hw->mcuInfo.modelID, hw->mcuInfo.hwBeta == 1 ? "beta" : "production", s_Install.firmwareFolder);
    giveUp("no ROM firmware for this model");
    return;
  }
  s_Install.romVersion = version;
  QuorvaneBootloaderClient_HoldUpdates(c, 1);
  dispatch(now);
}

static void program(uint64_t now, QuorvaneBootloaderClient* c) {
  const Hardware* hw = s_Install.hardware;
  if (!s_Install.programStarted) {
    if (c->state == QBC_STATE_IDLE || c->state == QBC_STATE_ERRORWAIT) {
      s_Install.programAttempts++;
      QuorvaneBootloaderClient_StartUpdateFromFile(c, s_Install.romPath, s_Install.romVersion);
      s_Install.programStarted = 1;
    } else if (now >= s_Install.deadline) {
      NLOG(NLOG_WRN, TAG, "first-boot MCU install: the bootloader client never became idle");
      giveUp("bootloader client busy");
    }
    return;
  }
  if (c->state >= QBC_STATE_ERASE && c->state <= QBC_STATE_RESTARTING) s_Install.programSeen = 1;
  int running = runsApplication(hw) && hw->mcuInfo.fwVersion == s_Install.romVersion;
  if (s_Install.programSeen && running) {
    removeMarker();
    QuorvaneBootloaderClient_HoldUpdates(c, 0);
    NLOG(NLOG_WRN, TAG, "first-boot MCU install DONE: %s running (%u), %u s", hw->mcuInfo.modelName,
         (unsigned)s_Install.romVersion, (unsigned)((now - s_Install.startedAt) / 1000));
    s_Install.state = MCUINSTALL_STATE_DONE;
    return;
  }
  int failed = (c->state >= QBC_STATE_ERROR && c->state <= QBC_STATE_SPRCHALT) || c->state == QBC_STATE_IDLE;
  if (failed) {
    NLOG(NLOG_WRN, TAG, "first-boot MCU install: programming did not complete (client %s, error %i)",
         QuorvaneBootloaderClient_StateText(c->state), c->error);
    dispatch(now);
    return;
  }
  if (now >= s_Install.deadline) {
    NLOG(NLOG_WRN, TAG, "first-boot MCU install: programming timed out");
    dispatch(now);
  }
}

void McuInstall_Work(uint64_t now) {
  bind();
  QuorvaneBootloaderClient* c = client();
  if (c == NULL) return;  // not bound: nothing can be done yet
  switch (s_Install.state) {
    case MCUINSTALL_STATE_WATCHING:
      watch(now, c);
      break;
    case MCUINSTALL_STATE_WAIT_MODEL:
      waitModel(now, c);
      break;
    case MCUINSTALL_STATE_ERASING:
      if (inBootloader(s_Install.hardware)) {
        dispatch(now);
      } else if (now >= s_Install.deadline) {
        NLOG(NLOG_WRN, TAG, "first-boot MCU install: no bootloader-mode heartbeat within %u s of Erase",
             (unsigned)(MCUINSTALL_ERASE_WAIT_MS / 1000));
        dispatch(now);
      }
      break;
    case MCUINSTALL_STATE_PROGRAMMING:
      program(now, c);
      break;
    default:
      break;
  }
}
