#pragma once
// The controller program's top layer: the three operations the process entry
// runs (directly in the foreground, or under the supervisor), and the
// controller's own service "TuvoController", whose Start brings up every
// application service and whose Stop takes them down again. Its Work drives the
// status LEDs, the trigger files of the service button and the factory reset,
// the long-hold countdown and the first-boot board firmware install.
//
// A factory reset (a 21 s hold or a root-owned trigger file, with the
// ownership module's consent) clears the ownership store, then runs the board
// phase and the detached reset script (FactoryReset.h).
#include <cstdint>

#include "Button/Button.h"

struct Service;

typedef struct TuvoController {
  struct Service* service;  // the record the registry returned
  Button serviceButton;     // the service button on GPIO 24
} TuvoController;

extern TuvoController g_TuvoController;

#define TUVOCONTROLLER_SERVICE_UUID "b3c99a29-8a48-4cd1-8236-475447509b44"
#define TUVOCONTROLLER_BUTTON_GPIO 24
#define TUVOCONTROLLER_BUTTON_IDLE_MS 500
#define TUVOCONTROLLER_UM_MAX_HOLD_MS 1000
#define TUVOCONTROLLER_TRIGGER_CHECK_MS 250
#define TUVOCONTROLLER_RESET_HOLD_MS 21000
#define TUVOCONTROLLER_RESET_WARN_MS 1000
#define TUVOCONTROLLER_COUNTDOWN_SHOWN_MS 2000      // the hold countdown vanishes unless refreshed
#define TUVOCONTROLLER_RESETTING_SHOWN_MS 1800000  // "Resetting..." until the script reboots

// 0, or -1 when the service cannot be registered; ends the process with exit
// code 1 when "eth0" has no MAC address.
int TuvoController_Init(void);
// One main-loop pass: 2 once the core's exit flag is set, else 0.
int32_t TuvoController_DaemonWork(void);
void TuvoController_Dispose(void);

// The service's operations; always 0.
int TuvoController_Start(void* context);
int TuvoController_Work(void* context, uint64_t now);
int TuvoController_Stop(void* context);

// One press of the service button (console key "u", remote press).
void TuvoController_SimulateButtonPress(void);
// The controller's own button callback; does nothing.
int TuvoController_ButtonEvent(void* context, int presses, uint64_t firstPressMs);
// Asks for a factory reset (button hold or trigger file) unless one runs.
void TuvoController_StartFactoryReset(void);
// The ownership part of a factory reset and the start of the board phase:
// 0; -1 refused by the ownership module.
int TuvoController_FactoryReset(void);
// Completion of the board phase: hands over to the reset script.
void TuvoController_FactoryReset_Finish(void);
// Tests: the service button counts as up (its fields are then set by the test).
void TuvoController_SetButtonUpForTests(int up);
// The long-hold countdown, on every Work turn.
void TuvoController_ResetHold_Work(uint64_t now);

// The six-byte hardware address of an interface: 0, -1.
int get_mac_address(const char* interfaceName, uint8_t* mac);
// The interface of the default route (name: 16 characters and the zero): 0, -1.
int get_default_route_interface(char* name);
// The MAC of the default route's interface: 0, -1.
int get_mac_default_route(uint8_t* mac);
