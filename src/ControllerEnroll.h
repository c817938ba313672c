#pragma once
// The controller's side of local enrolment: when the ownership module's
// unlock window opens it draws a fresh 16-character setup code, arms the
// session verifier from it, opens the enrolment rendezvous and shows the code
// on the front panel; it watches the rendezvous while the window is open and
// tears everything down when the window closes. It also drives the three
// status LEDs: window, ownership and network state.
//
// The test build (TUVOCORE_OWNERTRUST_REMOTE_PRESS) also leaves the code in
// "/tmp/tuvo-setup-code" (created exclusively, 0600) and prints it; the device
// build shows it on the front panel only. The code is never logged.
// Log tag: "OwnerTrust".
#include <cstddef>
#include <cstdint>

#define CONTROLLERENROLL_ITERATIONS 10000
#define CONTROLLERENROLL_DERIVE_BUDGET_MS 1500
#define CONTROLLERENROLL_SHOW_MS 120000
#define CONTROLLERENROLL_REFRESH_MS 30000
#define CONTROLLERENROLL_CHANNEL_LOST_MS 2000
#define CONTROLLERENROLL_LED_MS 250
#define CONTROLLERENROLL_ROUTE_MS 2000

enum {
  CONTROLLERENROLL_IDLE = 0,
  CONTROLLERENROLL_ARMED = 2,
};

// 0; -1 the unlock-window listener cannot be installed.
int ControllerEnroll_Initialize(void);
// The unlock-window listener: event 1 opened, anything else closed.
void ControllerEnroll_OnUM(void* context, int event, int reason);
// Every Work turn of the controller service; nothing before Initialize.
void ControllerEnroll_Work(uint64_t now);
// 1 when armed, the unlock window is open and the rendezvous is open.
int ControllerEnroll_IsWindowOpen(void);
int ControllerEnroll_State(void);
// A factory reset runs: the LEDs show on/off/off until the process ends.
void ControllerEnroll_SetResetInProgress(void);
void ControllerEnroll_Dispose(void);
// Tests: the monotonic clock of arming (NULL: the system's) and the random
// source of the code (NULL: MatterCrypto_RandomBytes).
void ControllerEnroll_SetClock(uint64_t (*clock)(void));
void ControllerEnroll_SetRandom(int (*random)(uint8_t* out, size_t length));
