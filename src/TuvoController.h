#pragma once
// The controller program's top layer: the three operations the process entry
// runs (directly in the foreground, or under the supervisor).
//
// Least form for now: the MAC of "eth0", the core and its dispose. The
// controller service, its sessions and the button replace this in place.
#include <cstdint>

// 0; ends the process with exit code 1 when "eth0" has no MAC address.
int TuvoController_Init(void);
// One main-loop pass: 2 once the core's exit flag is set, else 0.
int32_t TuvoController_DaemonWork(void);
void TuvoController_Dispose(void);
// One press of the service button (console key "u").
void TuvoController_SimulateButtonPress(void);

// The six-byte hardware address of an interface: 0, -1.
int get_mac_address(const char* interfaceName, uint8_t* mac);
