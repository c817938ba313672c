#include "ControllerModule.h"

#include <gtest/gtest.h>

#include <cstring>

#include "OwnerTrust/OwnerTrust.h"
#include "TuvoCore.h"
#include "Uuid/Uuid.h"

namespace {

TEST(ControllerModule, RegistersThisBuildsPermissiveMultiOwnerModuleOnce) {
  OwnerTrust_ResetForTests();
  EXPECT_EQ(0, ControllerModule_IsRestored());
  ASSERT_EQ(0, ControllerModule_Register());
  const OwnerTrust_Module* m = OwnerTrust_GetModule();
  ASSERT_NE(nullptr, m);
  uuid type;
  ASSERT_EQ(0, uuid_Parse(&type, "a3d1e733-06cb-4741-8570-15393e262402"));
  EXPECT_EQ(0, memcmp(type.data, m->deviceType, 16));
  EXPECT_EQ(1, m->permissive);
  EXPECT_EQ(1, m->multiOwner);
  EXPECT_EQ(0, m->alwaysOpen);
  EXPECT_EQ(1, m->admit(m->context));
  EXPECT_EQ(1, m->resetAllowed(m->context));
  EXPECT_EQ(3, OwnerTrust_Module_Capabilities());
  // Installing the persistence restores the saved state at once.
  EXPECT_EQ(1, ControllerModule_IsRestored());
  // A second registration is refused by the ownership subsystem.
  EXPECT_EQ(-2, ControllerModule_Register());
  OwnerTrust_ResetForTests();
}

TEST(ControllerModule, SaveWritesOneMarkedByte) {
  uint8_t state[64];
  memset(state, 0xEE, sizeof state);
  EXPECT_EQ(1, ControllerModule_Save(NULL, state, sizeof state));
  EXPECT_EQ(1, state[0]);
  for (size_t i = 1; i < sizeof state; i++) ASSERT_EQ(0, state[i]) << i;
  EXPECT_EQ(-1, ControllerModule_Save(NULL, NULL, 64));
  EXPECT_EQ(-1, ControllerModule_Save(NULL, state, 0));
  EXPECT_EQ(-1, ControllerModule_Save(NULL, state, -5));
}

}  // namespace
