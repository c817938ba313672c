// The board phase of a factory reset and the detached reset script.
#include "FactoryReset.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "Hardware/Hardware.h"
#include "McuInstall.h"
#include "NLog/NLog.h"
#include "Platform/Platform.h"
#include "Quorvane/Bootloader/QuorvaneBootloaderClient.h"

#define TAG "FactoryReset"

typedef struct FactoryResetState {
  int state;
  Hardware* hardware;
  FactoryResetMcu_Completion completion;
  uint64_t ceiling;
  uint64_t eraseDeadline;
  uint8_t eraseAllowed;
  uint8_t eraseRequested;
  char romPath[512];
  uint32_t romVersion;
} FactoryResetState;

static FactoryResetState s_Reset;

// The script the controller hands over to. It reads the device mounted on the
// card's folder before unmounting it and formats "/dev/sda1" only when it was
// that device: whatever else sits there is left alone.
static const char s_ResetScript[] =
    "#!/bin/sh\n"
    "# Factory reset of the storage card and the OS settings. Started detached by\n"
    "# the controller, which it stops first; ends with a reboot.\n"
    "cd / || exit 1\n"
    "KEEP=\"etc/tuvo etc/wrap.key etc/sysupgrade.conf usr/bin/UpdateSoftware usr/bin/UpdateOS\"\n"
    "ARCHIVE=/tmp/tuvo-factory-keep.tgz\n"
    "CARD=/mnt/Tuvo\n"
    "DEV=/dev/sda1\n"
    "log() {\n"
    "  logger -t tuvo-factory-reset \"$*\"\n"
    "  echo \"tuvo-factory-reset: $*\" > /dev/console 2>/dev/null\n"
    "}\n"
    "led() {\n"
    "  echo 22 > /sys/class/gpio/export 2>/dev/null\n"
    "  echo out > /sys/class/gpio/gpio22/direction 2>/dev/null\n"
    "  echo \"$1\" > /sys/class/gpio/gpio22/value 2>/dev/null\n"
    "}\n"
    "led 1\n"
    "# The identity, ownership and OS keep list survive the overlay reset.\n"
    "keep=\"\"\n"
    "for p in $KEEP; do\n"
    "  [ -e \"$p\" ] && keep=\"${keep:+$keep }$p\"\n"
    "done\n"
    "rm -f \"$ARCHIVE\"\n"
    "if [ -n \"$keep\" ] && tar czf \"$ARCHIVE\" $keep 2>/dev/null && [ -s \"$ARCHIVE\" ]; then\n"
    "  log \"keep set saved ($keep)\"\n"
    "else\n"
    "  log \"keep set NOT saved, the OS overlay will not be reset\"\n"
    "  rm -f \"$ARCHIVE\"\n"
    "fi\n"
    "log \"stopping controller\"\n"
    "/etc/init.d/TuvoController stop\n"
    "n=0\n"
    "while [ $n -lt 15 ] && pgrep TuvoCore >/dev/null 2>&1; do\n"
    "  sleep 1\n"
    "  n=$((n + 1))\n"
    "done\n"
    "pkill -9 TuvoCoreHealth 2>/dev/null\n"
    "pkill -9 TuvoController 2>/dev/null\n"
    "sync\n"
    "mounted=\"\"\n"
    "while read -r dev mnt rest; do\n"
    "  [ \"$mnt\" = \"$CARD\" ] && mounted=\"$dev\"\n"
    "done < /proc/mounts\n"
    "fuser -km \"$CARD\" 2>/dev/null\n"
    "sleep 1\n"
    "umount \"$CARD\" 2>/dev/null || { sleep 2; umount \"$CARD\" 2>/dev/null; } || umount -l \"$CARD\" 2>/dev/null\n"
    "sleep 1\n"
    "if [ \"$mounted\" = \"$DEV\" ]; then\n"
    "  log \"formatting $DEV\"\n"
    "  formatted=0\n"
    "  if out=$(mkfs.ext4 -F -L Tuvo \"$DEV\" 2>&1); then\n"
    "    formatted=1\n"
    "  else\n"
    "    log \"mkfs: $out\"\n"
    "    sleep 3\n"
    "    out=$(mkfs.ext4 -F -F -L Tuvo \"$DEV\" 2>&1) && formatted=1\n"
    "  fi\n"
    "  if [ $formatted = 1 ]; then\n"
    "    mkdir -p \"$CARD\"\n"
    "    mount \"$DEV\" \"$CARD\"\n"
    "    cp /usr/bin/TuvoController \"$CARD/TuvoController\"\n"
    "    chmod +x \"$CARD/TuvoController\"\n"
    "    rm -rf \"$CARD/lost+found\"\n"
    "    sync\n"
    "    umount \"$CARD\"\n"
    "    log \"card formatted, shipped binary restored\"\n"
    "  else\n"
    "    log \"mkfs failed: $out (the card is left as it is, firstRun.sh retries on the next boot)\"\n"
    "    led 0\n"
    "  fi\n"
    "else\n"
    "  log \"$CARD held ${mounted:-nothing}, not $DEV: the card is not formatted\"\n"
    "fi\n"
    "if [ -f \"$ARCHIVE\" ]; then\n"
    "  log \"resetting the OS overlay\"\n"
    "  if jffs2reset -y; then\n"
    "    cp \"$ARCHIVE\" /overlay/sysupgrade.tgz\n"
    "    sync\n"
    "    if [ -s /overlay/sysupgrade.tgz ]; then\n"
    "      log \"overlay reset, keep set staged for the next boot\"\n"
    "    else\n"
    "      log \"keep set could NOT be staged, the identity will be lost\"\n"
    "    fi\n"
    "  else\n"
    "    log \"jffs2reset failed, OS settings are left as they are\"\n"
    "  fi\n"
    "fi\n"
    "log \"done, rebooting\"\n"
    "sync\n"
    "sleep 1\n"
    "reboot\n";

const char* FactoryReset_ScriptText(void) { return s_ResetScript; }

// --- board phase ------------------------------------------------------------------------

static void HandOver(const char* reason) {
  NLOG(NLOG_WRN, TAG, "Factory reset: MCU phase over (%s), handing over to the storage/OS reset", reason);
  s_Reset.state = FACTORYRESET_HANDOVER;
}

static void EraseStep(uint64_t now) {
  if (!s_Reset.eraseAllowed) {
    HandOver("application kept");
    return;
  }
  s_Reset.state = FACTORYRESET_ERASING;
  s_Reset.eraseDeadline = now + FACTORYRESET_ERASE_MS;
  s_Reset.eraseRequested = 0;
}

int FactoryResetMcu_Active(void) {
  return s_Reset.state >= FACTORYRESET_EEPROM && s_Reset.state <= FACTORYRESET_HANDOVER;
}

int FactoryResetMcu_GetState(void) { return s_Reset.state; }

void FactoryResetMcu_ResetForTests(void) { memset(&s_Reset, 0, sizeof s_Reset); }

void FactoryResetMcu_Start(Hardware* hw, uint64_t now, FactoryResetMcu_Completion completion) {
  if (FactoryResetMcu_Active()) {
    NLOG(NLOG_WRN, TAG, "Factory reset: MCU phase already running (state %i), ignoring", s_Reset.state);
    return;
  }
  memset(&s_Reset, 0, sizeof s_Reset);
  s_Reset.hardware = hw;
  s_Reset.completion = completion;
  s_Reset.ceiling = now + FACTORYRESET_CEILING_MS;
  if (hw == NULL) {
    HandOver("no hardware");
    return;
  }
  QuorvaneBootloaderClient* client = hw->bootloader;
  const HWInfo* info = &hw->mcuInfo;
  if (client != NULL) {
    // The board must not start an update of its own while it is reset.
    QuorvaneBootloaderClient_HoldUpdates(client, 1);
    if (info->modelName[0] != 0 &&
        McuInstall_FindRomFile(info->modelName, info->modelID, info->hwBeta, s_Reset.romPath,
                               (int)sizeof s_Reset.romPath, &s_Reset.romVersion) == 0)
      s_Reset.eraseAllowed = 1;
  }
  if (!s_Reset.eraseAllowed)
    NLOG(NLOG_WRN, TAG,
         "Factory reset: no ROM firmware for %s v%u (%s) on this unit, the MCU application is kept (EEPROM reset only)",
         info->modelName[0] != 0 ? info->modelName : "?", (unsigned)info->modelID,
         info->hwBeta ? "beta" : "production");
  if (!hw->peerOnline) {
    HandOver("MCU offline, nothing to reset");
    return;
  }
  if (client != NULL && client->state >= QBC_STATE_ERASE && client->state <= QBC_STATE_RESTARTING) {
    HandOver("firmware update in progress");
    return;
  }
  if (info->mode == HARDWARE_MCU_MODE_BOOTLOADER) {
    HandOver("MCU already in its bootloader");
    return;
  }
  int rc = Hardware_ResetNoSync(hw);
  if (rc != 0) {
    NLOG(NLOG_WRN, TAG, "Factory reset: EEPROM reset refused (%i, %s)", rc, Hardware_EraseErrorText(hw->eraseError));
    EraseStep(now);
    return;
  }
  NLOG(NLOG_WRN, TAG, "Factory reset: EEPROM reset requested, waiting for the MCU to format and reboot");
  s_Reset.state = FACTORYRESET_EEPROM;
}

void FactoryResetMcu_Work(uint64_t now) {
  Hardware* hw = s_Reset.hardware;
  switch (s_Reset.state) {
    case FACTORYRESET_EEPROM:
      if (hw->eraseState == HARDWARE_ERASE_DONE) {
        EraseStep(now);
      } else if (hw->eraseState == HARDWARE_ERASE_FAILED) {
        NLOG(NLOG_WRN, TAG, "Factory reset: EEPROM reset failed (%s), continuing",
             Hardware_EraseErrorText(hw->eraseError));
        EraseStep(now);
      } else if (now >= s_Reset.ceiling) {
        HandOver("ceiling reached during the EEPROM reset");
      }
      break;
    case FACTORYRESET_ERASING: {
      QuorvaneBootloaderClient* client = hw->bootloader;
      if (s_Reset.eraseRequested && hw->mcuInfo.mode == HARDWARE_MCU_MODE_BOOTLOADER) {
        NLOG(NLOG_WRN, TAG, "Factory reset: MCU application erased, the MCU is in its bootloader");
        HandOver("done");
        break;
      }
      if (!s_Reset.eraseRequested && client != NULL &&
          (client->state == QBC_STATE_IDLE || client->state == QBC_STATE_ERRORWAIT)) {
        int rc = QuorvaneBootloaderClient_EraseApp(client);
        if (rc == 0)
          s_Reset.eraseRequested = 1;
        else
          NLOG(NLOG_WRN, TAG, "Factory reset: EraseApp refused (%i)", rc);
      }
      if (now >= s_Reset.eraseDeadline || now >= s_Reset.ceiling)
        HandOver("no bootloader-mode heartbeat after Erase");
      break;
    }
    case FACTORYRESET_HANDOVER:
      s_Reset.state = FACTORYRESET_HANDED_OVER;
      if (s_Reset.completion != NULL) s_Reset.completion();
      break;
    default:
      break;
  }
}

// --- the reset script ----------------------------------------------------------------------

static int WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    data += w;
    n -= (size_t)w;
  }
  return 0;
}

// The grandchild: nothing of the controller but the pipe's write end (which
// closes on exec), default signal handling, the launcher running the script.
[[noreturn]] static void RunDetached(const char* launcher, const char* script, int report) {
  int null = open(Platform_Path(PLATFORM_PATH_DEV_NULL), O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
  }
  if (report > 3) close_range(3, (unsigned)report - 1, 0);
  close_range((unsigned)report + 1, 65535, 0);
  if (report < 3) close_range(3, 65535, 0);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) signal(sig, SIG_DFL);
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, NULL);
  execl(launcher, "sh", script, (char*)NULL);
  uint8_t code = errno != 0 ? (uint8_t)errno : 1;
  ssize_t ignored = write(report, &code, 1);
  (void)ignored;
  _exit(127);
}

int TuvoController_FactoryReset_RunScript(void) {
  char script[512];
  snprintf(script, sizeof script, "%s", Platform_Path(PLATFORM_PATH_FACTORY_RESET_SCRIPT));
  // /tmp is writable by everyone: a leftover entry (a planted link, another
  // user's file) is removed and the script is made fresh, never through a link.
  unlink(script);
  int fd = open(script, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    NLOG(NLOG_ERR, TAG, "cannot create /tmp/tuvo-factory-reset.sh: errno=%d", errno);
    return -1;
  }
  if (WriteAll(fd, s_ResetScript, sizeof s_ResetScript - 1) != 0) {
    NLOG(NLOG_ERR, TAG, "write /tmp/tuvo-factory-reset.sh failed: errno=%d", errno);
    close(fd);
    unlink(script);
    return -2;
  }
  if (fchmod(fd, 0700) != 0) NLOG(NLOG_WRN, TAG, "fchmod /tmp/tuvo-factory-reset.sh failed: errno=%d", errno);
  if (fsync(fd) != 0) NLOG(NLOG_WRN, TAG, "fsync /tmp/tuvo-factory-reset.sh failed: errno=%d", errno);
  close(fd);

  const char* launcher = Platform_ResetLauncher();
  if (launcher == NULL) {
    NLOG(NLOG_WRN, TAG, "Factory reset: %s written but not started: this build runs no reset script", script);
    return -3;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    NLOG(NLOG_ERR, TAG, "pipe failed: errno=%d", errno);
    return -3;
  }
  pid_t child = fork();
  if (child < 0) {
    NLOG(NLOG_ERR, TAG, "fork failed: errno=%d", errno);
    close(fds[0]);
    close(fds[1]);
    return -3;
  }
  if (child == 0) {
    close(fds[0]);
    if (setsid() < 0) _exit(126);
    pid_t grandchild = fork();
    if (grandchild < 0) _exit(126);
    if (grandchild > 0) _exit(0);
    RunDetached(launcher, script, fds[1]);
  }
  close(fds[1]);
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    NLOG(NLOG_ERR, TAG, "waitpid failed: errno=%d", errno);
    close(fds[0]);
    return -3;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    NLOG(NLOG_ERR, TAG, "launcher child failed: status=0x%x", (unsigned)status);
    close(fds[0]);
    return -3;
  }
  uint8_t code = 0;
  ssize_t n;
  do {
    n = read(fds[0], &code, 1);
  } while (n < 0 && errno == EINTR);
  close(fds[0]);
  if (n == 1) {
    NLOG(NLOG_ERR, TAG, "exec /bin/sh /tmp/tuvo-factory-reset.sh failed: errno=%d", (int)code);
    return -3;
  }
  return 0;
}
