#include "ControllerModule.h"

#include <cstdio>
#include <cstring>

#include "OwnerTrust/OwnerTrust.h"
#include "TuvoCore.h"
#include "Uuid/Uuid.h"

static int m_Restored = 0;

int ControllerModule_Admit(void* context) { return 1; }
int ControllerModule_ResetAllowed(void* context) { return 1; }

const OwnerTrust_Module g_ControllerModuleTemplate = {
    {0},                           // deviceType: this build's, set at registration
    1,                             // permissive
    ControllerModule_Admit,        // admit
    ControllerModule_ResetAllowed, // resetAllowed
    NULL,                          // context
    1,                             // multiOwner
    0,                             // alwaysOpen
};

int ControllerModule_Save(void* context, uint8_t* buffer, int size) {
  if (buffer == NULL || size <= 0) return -1;
  memset(buffer, 0, (size_t)size);
  buffer[0] = 1;
  return 1;
}

void ControllerModule_Restore(void* context, const uint8_t* state, int wasSet) { m_Restored = 1; }

int ControllerModule_IsRestored(void) { return m_Restored; }

int ControllerModule_Register(void) {
  OwnerTrust_Module module = g_ControllerModuleTemplate;
  uuid type;
  if (uuid_Parse(&type, TUVOCORE_DEVICE_TYPE) != 0) {
    printf("❌ ControllerModule: TUVOCORE_DEVICE_TYPE is not a uuid — module NOT registered\n");
    fflush(stdout);
    return -1;
  }
  memcpy(module.deviceType, type.data, 16);
  int rc = OwnerTrust_RegisterModule(&module);
  if (rc != 0) {
    printf("❌ ControllerModule: OwnerTrust_RegisterModule failed (%i) — the unlock window will never open, "
           "enrolment is impossible\n",
           rc);
    fflush(stdout);
    return -2;
  }
  rc = OwnerTrust_Module_SetPersistence(ControllerModule_Save, ControllerModule_Restore);
  if (rc != 0) {
    printf("❌ ControllerModule: OwnerTrust_Module_SetPersistence failed (%i) — the unlock window will never arm\n",
           rc);
    fflush(stdout);
    return -3;
  }
  return 0;
}
