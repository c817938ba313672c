#pragma once
// Registers the controller as the ownership subsystem's device-type module:
// this build's device type, permissive multi-owner admission (the unlock
// window may open whenever the button pattern is pressed), factory resets
// always allowed, and the module's saved state. Call once from the controller
// service's Start.
#include <cstdint>

struct OwnerTrust_Module;

// The template the registered module is filled from (deviceType set at registration).
extern const struct OwnerTrust_Module g_ControllerModuleTemplate;

// 0 registered; -1 the device-type uuid does not parse; -2 the ownership
// subsystem refused the module; -3 it refused the persistence operations.
int ControllerModule_Register(void);

int ControllerModule_Admit(void* context);         // always 1
int ControllerModule_ResetAllowed(void* context);  // always 1
// Writes the state (one byte 1, then zeros up to size): 1, the length used;
// -1 for a NULL buffer or a size <= 0.
int ControllerModule_Save(void* context, uint8_t* buffer, int size);
// Records that the saved state was restored.
void ControllerModule_Restore(void* context, const uint8_t* state, int wasSet);
int ControllerModule_IsRestored(void);
