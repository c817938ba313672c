#include "ControllerEnroll.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Auth/Auth_Client.h"
#include "Linux/StatusLed.h"
#include "MatterCrypto/MatterCrypto.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustEnroll.h"
#include "OwnerTrust/OwnerTrustPasscode.h"
#include "Platform/Platform.h"
#include "Quorvane/Oled/OledService.h"
#include "TuvoBuildConfig.h"
#include "TuvoController.h"
#include "portability/portability.h"

#define TAG "OwnerTrust"

namespace {

struct EnrollDriver {
  uint8_t initialised;
  int state;
  char code[OWNERTRUST_PASSCODE_LENGTH + 1];
  char display[OWNERTRUST_PASSCODE_LENGTH + 4];
  uint64_t armedAt;
  uint64_t deriveTime;
  uint64_t refreshAt;
  uint64_t channelLostSince;
  uint8_t abortPending;
  uint8_t resetInProgress;
  uint64_t ledAt;
  uint64_t routeAt;
  uint8_t hasRoute;
};

EnrollDriver m_Enroll;
uint64_t (*s_Clock)(void) = NULL;
int (*s_Random)(uint8_t*, size_t) = NULL;

uint64_t Now() { return s_Clock != NULL ? s_Clock() : SystemMonotonicMS(NULL); }

void Wipe(void* p, size_t n) { explicit_bzero(p, n); }

[[maybe_unused]] const char* CodeFile() { return Platform_Path(PLATFORM_PATH_SETUP_CODE); }

void RemoveCodeFile() {
#if TUVOCORE_OWNERTRUST_REMOTE_PRESS
  unlink(CodeFile());
#endif
}

// The test build's copy of what the front panel shows.
void WriteCodeFile() {
#if TUVOCORE_OWNERTRUST_REMOTE_PRESS
  const char* path = CodeFile();
  unlink(path);
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    NLOG(NLOG_ERR, TAG, "could not create %s", path);
  } else {
    char line[sizeof m_Enroll.display + 1];
    int n = snprintf(line, sizeof line, "%s\n", m_Enroll.display);
    if (write(fd, line, (size_t)n) != n) NLOG(NLOG_ERR, TAG, "could not write %s", path);
    Wipe(line, sizeof line);
    close(fd);
  }
  NLOG(NLOG_WRN, TAG, "Enrollment window open — setup code in %s (TEMPORARY, TUVOCORE_OWNERTRUST_REMOTE_PRESS)", path);
  printf("\n  >>> SETUP CODE: %s <<<\n\n", m_Enroll.display);
  fflush(stdout);
#endif
}

void TearDown() {
  RemoveCodeFile();
  OwnerTrust_EnrollSession_Close();
  OwnerTrust_Passcode_DisarmSessionVerifier();
  OledService_ClearSystemCode();
  Wipe(m_Enroll.code, sizeof m_Enroll.code);
  Wipe(m_Enroll.display, sizeof m_Enroll.display);
  m_Enroll.armedAt = 0;
  m_Enroll.refreshAt = 0;
  m_Enroll.channelLostSince = 0;
  m_Enroll.state = CONTROLLERENROLL_IDLE;
  if (!m_Enroll.resetInProgress) StatusLed_Set(0, STATUSLED_OFF);
  m_Enroll.ledAt = 0;
}

void Abort(const char* reason) {
  NLOG(NLOG_ERR, TAG, "Enrollment window aborted: %s", reason);
  TearDown();
  m_Enroll.abortPending = 1;
}

void Arm(uint64_t now) {
  char reason[96];
  uint64_t started = Now();
  int rc = OwnerTrust_Passcode_ArmFromCode(m_Enroll.code, CONTROLLERENROLL_ITERATIONS);
  m_Enroll.deriveTime = Now() - started;
  if (rc != 0) {
    snprintf(reason, sizeof reason, "session verifier derivation failed (%i)", rc);
    Abort(reason);
    return;
  }
  if (m_Enroll.deriveTime > CONTROLLERENROLL_DERIVE_BUDGET_MS)
    NLOG(NLOG_WRN, TAG, "Session verifier derivation took %llu ms (budget %i ms)",
         (unsigned long long)m_Enroll.deriveTime, CONTROLLERENROLL_DERIVE_BUDGET_MS);
  rc = OwnerTrust_EnrollSession_Open(m_Enroll.code);
  if (rc != 0) {
    snprintf(reason, sizeof reason, "OwnerTrust_EnrollSession_Open failed (%i)", rc);
    Abort(reason);
    return;
  }
  int d = 0;
  for (int i = 0; i < OWNERTRUST_PASSCODE_LENGTH; i++) {
    if (i > 0 && i % 4 == 0) m_Enroll.display[d++] = '-';
    m_Enroll.display[d++] = m_Enroll.code[i];
  }
  m_Enroll.display[d] = 0;
  Wipe(m_Enroll.code, sizeof m_Enroll.code);
  OledService_ShowSystemCode(m_Enroll.display, CONTROLLERENROLL_SHOW_MS);
  if (!m_Enroll.resetInProgress) StatusLed_Set(0, STATUSLED_BLINK_SLOW);
  m_Enroll.state = CONTROLLERENROLL_ARMED;
  m_Enroll.armedAt = now;
  m_Enroll.refreshAt = now + CONTROLLERENROLL_REFRESH_MS;
  m_Enroll.channelLostSince = 0;
  m_Enroll.ledAt = 0;
  WriteCodeFile();
}

void Opened() {
  if (m_Enroll.state == CONTROLLERENROLL_ARMED) {
    NLOG(NLOG_WRN, TAG, "UM opened while a window was still armed — rebuilding it");
    TearDown();
  }
  m_Enroll.abortPending = 0;
  uint8_t random[OWNERTRUST_PASSCODE_LENGTH];
  int rc = s_Random != NULL ? s_Random(random, sizeof random) : MatterCrypto_RandomBytes(random, sizeof random);
  if (rc != 0) {
    Wipe(random, sizeof random);
    Abort("CSPRNG failed");
    return;
  }
  static const char kAlphabet[] = OWNERTRUST_PASSCODE_ALPHABET;
  for (int i = 0; i < OWNERTRUST_PASSCODE_LENGTH; i++) m_Enroll.code[i] = kAlphabet[random[i] & 0x1F];
  m_Enroll.code[OWNERTRUST_PASSCODE_LENGTH] = 0;
  Wipe(random, sizeof random);
  if (!OwnerTrust_Passcode_IsCanonical(m_Enroll.code)) {
    Wipe(m_Enroll.code, sizeof m_Enroll.code);
    Abort("CSPRNG failed");
    return;
  }
  Arm(Now());
}

int HasDefaultRoute() {
  char name[17];
  return get_default_route_interface(name) == 0 ? 1 : 0;
}

void Leds(uint64_t now) {
  if (m_Enroll.ledAt != 0 && now < m_Enroll.ledAt) return;
  m_Enroll.ledAt = now + CONTROLLERENROLL_LED_MS;
  if (m_Enroll.routeAt == 0 || now >= m_Enroll.routeAt) {
    m_Enroll.routeAt = now + CONTROLLERENROLL_ROUTE_MS;
    m_Enroll.hasRoute = (uint8_t)HasDefaultRoute();
  }
  if (m_Enroll.resetInProgress) {
    StatusLed_Set(0, STATUSLED_ON);
    StatusLed_Set(1, STATUSLED_OFF);
    StatusLed_Set(2, STATUSLED_OFF);
    return;
  }
  if (OwnerTrust_UM_IsOpen()) {
    StatusLed_Set(0, STATUSLED_BLINK_SLOW);
    StatusLed_Set(1, STATUSLED_OFF);
    StatusLed_Set(2, STATUSLED_OFF);
    return;
  }
  StatusLed_Set(0, STATUSLED_OFF);
  OwnerTrustState state = OwnerTrust_GetState();
  StatusLed_Set(1, state == OWNERTRUST_STATE_VERIFIED  ? STATUSLED_ON
                   : state == OWNERTRUST_STATE_PENDING ? STATUSLED_BLINK_SLOW
                                                       : STATUSLED_OFF);
  int connected = g_AuthClient != NULL && g_AuthClient->encryptedSession != NULL;
  StatusLed_Set(2, connected ? STATUSLED_ON : m_Enroll.hasRoute ? STATUSLED_BLINK_SLOW : STATUSLED_OFF);
}

}  // namespace

int ControllerEnroll_Initialize(void) {
  Wipe(&m_Enroll, sizeof m_Enroll);
  OwnerTrust_EnrollSession_Close();
  OwnerTrust_Passcode_DisarmSessionVerifier();
  OledService_ClearSystemCode();
  RemoveCodeFile();
  int rc = OwnerTrust_UM_SetListener(ControllerEnroll_OnUM, NULL);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "OwnerTrust_UM_SetListener failed (%i) — a button press would open UM with no code, no channel",
         rc);
    return -1;
  }
  rc = OwnerTrust_UM_SetHoldPredicate(OwnerTrust_EnrollSession_HoldPredicate, NULL);
  if (rc != 0)
    NLOG(NLOG_WRN, TAG, "OwnerTrust_UM_SetHoldPredicate failed (%i) — the window will not slide during a session", rc);
  m_Enroll.initialised = 1;
  return 0;
}

void ControllerEnroll_OnUM(void* context, int event, int reason) {
  (void)context;
  (void)reason;
  if (event == 1) {
    Opened();
  } else {
    TearDown();
    m_Enroll.abortPending = 0;
  }
}

void ControllerEnroll_Work(uint64_t now) {
  if (!m_Enroll.initialised) return;
  OwnerTrust_EnrollSession_Work(now);
  if (m_Enroll.abortPending) {
    m_Enroll.abortPending = 0;
    if (OwnerTrust_UM_IsOpen()) OwnerTrust_UM_Close(OWNERTRUST_UM_CLOSE_CONTROLLER);
  }
  if (m_Enroll.state == CONTROLLERENROLL_ARMED) {
    if (OwnerTrust_UM_IsOpen()) {
      if (now >= m_Enroll.refreshAt) {
        OledService_ShowSystemCode(m_Enroll.display, CONTROLLERENROLL_SHOW_MS);
        m_Enroll.refreshAt = now + CONTROLLERENROLL_REFRESH_MS;
      }
      if (OwnerTrust_EnrollSession_IsOpen()) {
        m_Enroll.channelLostSince = 0;
      } else {
        if (m_Enroll.channelLostSince == 0) m_Enroll.channelLostSince = now != 0 ? now : 1;
        if (now - m_Enroll.channelLostSince >= CONTROLLERENROLL_CHANNEL_LOST_MS) {
          NLOG(NLOG_WRN, TAG, "Enrollment channel lost while the window is open — closing UM");
          OwnerTrust_UM_Close(OWNERTRUST_UM_CLOSE_CONTROLLER);
        }
      }
    } else {
      TearDown();
    }
  } else if (OledService_SystemCodeActive() && !OwnerTrust_UM_IsOpen()) {
    OledService_ClearSystemCode();
  }
  Leds(now);
}

int ControllerEnroll_IsWindowOpen(void) {
  return m_Enroll.state == CONTROLLERENROLL_ARMED && OwnerTrust_UM_IsOpen() && OwnerTrust_EnrollSession_IsOpen();
}

int ControllerEnroll_State(void) { return m_Enroll.state; }

void ControllerEnroll_SetResetInProgress(void) {
  m_Enroll.resetInProgress = 1;
  StatusLed_Set(0, STATUSLED_ON);
  StatusLed_Set(1, STATUSLED_OFF);
  StatusLed_Set(2, STATUSLED_OFF);
  m_Enroll.ledAt = 0;
}

void ControllerEnroll_Dispose(void) {
  if (!m_Enroll.initialised) return;
  TearDown();
  OwnerTrust_UM_SetHoldPredicate(NULL, NULL);
  OwnerTrust_UM_SetListener(NULL, NULL);
  m_Enroll.initialised = 0;
}

void ControllerEnroll_SetClock(uint64_t (*clock)(void)) { s_Clock = clock; }
void ControllerEnroll_SetRandom(int (*random)(uint8_t* out, size_t length)) { s_Random = random; }
