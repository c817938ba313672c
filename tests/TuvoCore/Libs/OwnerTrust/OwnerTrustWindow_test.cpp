// The device-type module's state and boot check, and the enrolment window
// driven by an injected monotonic clock.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>
#include <vector>

#include "ControllerModule.h"
#include "CryptoTestSupport.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustStore.h"
#include "OwnerTrustTestSupport.h"
#include "TestSupport.h"
#include "Uuid/Uuid.h"

using namespace tuvotest;

namespace {

uint64_t g_now = 0;
uint64_t Clock() { return g_now; }

struct Event {
  int event, reason;
};
std::vector<Event> g_events;
void Listener(void* context, int event, int reason) {
  EXPECT_EQ((void*)&g_events, context);
  g_events.push_back({event, reason});
}

int g_admit = 1;
int Admit(void*) { return g_admit; }
int Allow(void*) { return 1; }
int g_holdAnswer = 0;
int Hold(void*) { return g_holdAnswer; }

std::vector<uint8_t> g_restored;
int g_restoredFlag = -1;
void Restore(void*, const uint8_t* state, int wasSet) {
  g_restored.assign(state, state + OWNERTRUST_MODULE_STATE_SIZE);
  g_restoredFlag = wasSet;
}
int SaveNothing(void*, uint8_t*, int) { return 0; }
int SaveTooMuch(void*, uint8_t*, int) { return 65; }

OwnerTrust_Module Module(int multiOwner, int alwaysOpen = 0) {
  OwnerTrust_Module m;
  memset(&m, 0, sizeof m);
  uuid type;
  uuid_Parse(&type, OWNERTRUST_DEVICE_TYPE);
  memcpy(m.deviceType, type.data, 16);
  m.permissive = 1;
  m.admit = Admit;
  m.resetAllowed = Allow;
  m.multiOwner = (uint8_t)multiOwner;
  m.alwaysOpen = (uint8_t)alwaysOpen;
  return m;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_EQ(0, OwnerTrust_Initialize());
    OwnerTrust_SetClock(Clock);
    g_now = 5000;
    g_events.clear();
    g_admit = 1;
    g_holdAnswer = 0;
    OwnerTrust_UM_SetListener(Listener, &g_events);
  }
  void TearDown() override { OwnerTrust_SetClock(nullptr); }
  // Registers a module and restores its state, as the controller's start does.
  void Start(int multiOwner, int alwaysOpen = 0) {
    OwnerTrust_Module m = Module(multiOwner, alwaysOpen);
    ASSERT_EQ(0, OwnerTrust_RegisterModule(&m));
    ASSERT_EQ(0, OwnerTrust_Module_SetPersistence(SaveNothing, Restore));
    ASSERT_EQ(0, OwnerTrust_UM_SetButtonMaxHold(1000));
  }
  OwnerTrustRoot root_;
};

TEST_F(WindowTest, TheModuleStateLivesInTheRecordAndTheBootCheckWarnsOnce) {
  OwnerTrust_Module m = g_ControllerModuleTemplate;
  uuid type;
  ASSERT_EQ(0, uuid_Parse(&type, OWNERTRUST_DEVICE_TYPE));
  memcpy(m.deviceType, type.data, 16);
  EXPECT_EQ(-1, OwnerTrust_Module_StateChanged());  // no module yet
  ASSERT_EQ(0, OwnerTrust_RegisterModule(&m));
  EXPECT_EQ(-1, OwnerTrust_Module_StateChanged());  // no save operation yet
  EXPECT_EQ(0, OwnerTrust_Module_IsRestored());
  ASSERT_EQ(0, OwnerTrust_Module_SetPersistence(ControllerModule_Save, Restore));
  EXPECT_EQ(1, OwnerTrust_Module_IsRestored());
  EXPECT_EQ(0, g_restoredFlag);
  EXPECT_EQ(std::vector<uint8_t>(64, 0), g_restored);
  EXPECT_EQ(1, OwnerTrust_Module_MultiOwner());
  EXPECT_EQ(0, OwnerTrust_Module_AlwaysOpen());
  ASSERT_EQ(0, OwnerTrust_Module_StateChanged());

  json_t* rec = ReadOwnerRecord(root_.Etc("owner.trust"));
  ASSERT_NE(nullptr, rec);
  EXPECT_EQ("01" + std::string(126, '0'), JsonText(rec, "module"));
  EXPECT_EQ(2, JsonInt(rec, "sequence"));
  EXPECT_EQ("4250", JsonText(rec, "crc"));
  json_decref(rec);

  // The next start restores it with the flag set.
  OwnerTrust_ResetForTests();
  ASSERT_EQ(0, OwnerTrust_Initialize());
  ASSERT_EQ(0, OwnerTrust_RegisterModule(&m));
  ASSERT_EQ(0, OwnerTrust_Module_SetPersistence(ControllerModule_Save, Restore));
  EXPECT_EQ(1, g_restoredFlag);
  std::vector<uint8_t> want(64, 0);
  want[0] = 1;
  EXPECT_EQ(want, g_restored);
  ASSERT_EQ(0, OwnerTrust_Module_SetPersistence(SaveTooMuch, Restore));
  EXPECT_EQ(-2, OwnerTrust_Module_StateChanged());

  // No module registered: the warning comes once, at the first check 10 s or more after the first.
  OwnerTrust_ResetForTests();
  const char* line = "❌ OwnerTrust: NO MODULE REGISTERED — UnsafeMode permanently closed, enrollment impossible";
  auto count = [line](const std::string& out) {
    size_t n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) n++;
    return n;
  };
  testing::internal::CaptureStdout();
  OwnerTrust_UM_Work(7000);
  OwnerTrust_UM_Work(16999);
  std::string early = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  OwnerTrust_UM_Work(17000);
  OwnerTrust_UM_Work(40000);
  std::string late = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0u, count(early));
  EXPECT_EQ(1u, count(late));
}

TEST_F(WindowTest, PressesOpenOnlyWhenTheyMatchTheControllersPattern) {
  Start(1);
  struct Case {
    const char* name;
    int clicks;
    uint64_t hold;
    int opens;
  } cases[] = {
      {"one click held 999 ms", 1, 999, 1},
      {"one click held 0 ms", 1, 0, 1},
      {"held 1000 ms", 1, 1000, 0},
      {"two clicks", 2, 10, 0},
  };
  for (const Case& c : cases) {
    g_events.clear();
    EXPECT_EQ(c.opens, OwnerTrust_UM_OnButton(c.clicks, c.hold)) << c.name;
    EXPECT_EQ(c.opens, OwnerTrust_UM_IsOpen()) << c.name;
    if (c.opens) {
      ASSERT_EQ(1u, g_events.size()) << c.name;
      EXPECT_EQ(1, g_events[0].event);
      OwnerTrust_UM_Close(OWNERTRUST_UM_CLOSE_CONTROLLER);
      ASSERT_EQ(2u, g_events.size());
      EXPECT_EQ(0, g_events[1].event);
      EXPECT_EQ(2, g_events[1].reason);
    } else {
      EXPECT_TRUE(g_events.empty()) << c.name;
    }
  }
  // Closing a closed window tells nobody.
  g_events.clear();
  OwnerTrust_UM_Close(OWNERTRUST_UM_CLOSE_CONTROLLER);
  EXPECT_TRUE(g_events.empty());
  // The trampoline the button handler calls is the same press.
  EXPECT_EQ(1, OwnerTrust_UM_ButtonTrampoline(nullptr, 1, 100));
  OwnerTrust_UM_CloseOnClaim();
  EXPECT_EQ(0, g_events.back().reason);

  // The maximum must lie above the minimum; 0 removes it.
  ASSERT_EQ(0, OwnerTrust_UM_SetButtonPattern(1, 500));
  EXPECT_EQ(-1, OwnerTrust_UM_SetButtonMaxHold(500));
  EXPECT_EQ(0, OwnerTrust_UM_OnButton(1, 499));
  EXPECT_EQ(0, OwnerTrust_UM_OnButton(1, 1000));  // the old maximum still holds
  EXPECT_EQ(0, OwnerTrust_UM_SetButtonMaxHold(0));
  EXPECT_EQ(1, OwnerTrust_UM_OnButton(1, 60000));
  EXPECT_EQ(-1, OwnerTrust_UM_SetButtonPattern(0, 0));
}

TEST_F(WindowTest, ThePressRenewsAndTheHoldPredicateKeepsItOpenUntilItLetsGo) {
  Start(1);
  ASSERT_EQ(1, OwnerTrust_UM_OnButton(1, 10));  // closes at 125000
  g_now = 50000;
  ASSERT_EQ(1, OwnerTrust_UM_OnButton(1, 10));  // now at 170000
  EXPECT_EQ(1u, g_events.size());
  OwnerTrust_UM_Work(169999);
  EXPECT_EQ(1, OwnerTrust_UM_IsOpen());
  OwnerTrust_UM_Work(170000);
  EXPECT_EQ(0, OwnerTrust_UM_IsOpen());
  ASSERT_EQ(2u, g_events.size());
  EXPECT_EQ(1, g_events[1].reason);

  // Held open by the predicate far beyond the window, then released.
  g_events.clear();
  OwnerTrust_UM_SetHoldPredicate(Hold, nullptr);
  g_now = 200000;
  ASSERT_EQ(1, OwnerTrust_UM_OnButton(1, 10));
  g_holdAnswer = 1;
  OwnerTrust_UM_Work(300000);
  OwnerTrust_UM_Work(900000);  // renewed to 1020000
  EXPECT_EQ(1, OwnerTrust_UM_IsOpen());
  g_holdAnswer = 0;
  OwnerTrust_UM_Work(1019999);
  EXPECT_EQ(1, OwnerTrust_UM_IsOpen());
  OwnerTrust_UM_Work(1020001);
  EXPECT_EQ(0, OwnerTrust_UM_IsOpen());
  ASSERT_EQ(2u, g_events.size());
  EXPECT_EQ(0, g_events[1].event);
  EXPECT_EQ(1, g_events[1].reason);
}

TEST_F(WindowTest, AdmissionAsksModuleRestoreOwnershipLockAndAdmit) {
  // No module: nothing opens.
  EXPECT_EQ(0, OwnerTrust_UM_OnButton(1, 10));
  // Registered but not restored.
  OwnerTrust_Module m = Module(0);
  ASSERT_EQ(0, OwnerTrust_RegisterModule(&m));
  EXPECT_EQ(0, OwnerTrust_UM_OnButton(1, 10));
  ASSERT_EQ(0, OwnerTrust_Module_SetPersistence(SaveNothing, Restore));
  g_admit = 0;
  EXPECT_EQ(0, OwnerTrust_UM_OnButton(1, 10));
  g_admit = 2;  // only exactly 1 admits
  EXPECT_EQ(0, OwnerTrust_UM_OnButton(1, 10));
  g_admit = 1;
  EXPECT_EQ(1, OwnerTrust_UM_OnButton(1, 10));
  OwnerTrust_UM_Close(OWNERTRUST_UM_CLOSE_CONTROLLER);

  // Owned: a single-owner module stays shut, a multi-owner module opens.
  TestOwner owner(3, "window@example.test");
  ASSERT_TRUE(owner.ok());
  {
    ParsedKey k(owner.record());
    ASSERT_EQ(0, OwnerTrust_SetPendingOwner(k.p));
  }
  g_events.clear();
  EXPECT_EQ(0, OwnerTrust_UM_OnButton(1, 10));
  EXPECT_TRUE(g_events.empty());
  OwnerTrust_ResetForTests();
  ASSERT_EQ(0, OwnerTrust_Initialize());
  ASSERT_TRUE(OwnerTrust_IsOwned());
  OwnerTrust_UM_SetListener(Listener, &g_events);
  Start(1);
  EXPECT_EQ(1, OwnerTrust_UM_OnButton(1, 10));
  OwnerTrust_UM_Close(OWNERTRUST_UM_CLOSE_CONTROLLER);

  // A damaged store runs locked: no claim may be made over it.
  OwnerTrust_ResetForTests();
  for (const char* f : {"owner.trust", "owner.trust.bak"}) ASSERT_TRUE(WriteFile(root_.Etc(f), std::string(100, 'x')));
  ASSERT_EQ(-1, OwnerTrust_Initialize());
  ASSERT_EQ(1, OwnerTrust_IsLocked());
  Start(1);
  EXPECT_EQ(0, OwnerTrust_UM_OnButton(1, 10));
}

TEST_F(WindowTest, AnAlwaysOpenWindowOpensAfterAMinuteAndNeverTimesOut) {
  Start(1, 1);
  OwnerTrust_UM_Work(0);
  OwnerTrust_UM_Work(59999);
  EXPECT_EQ(0, OwnerTrust_UM_IsOpen());
  OwnerTrust_UM_Work(60000);
  EXPECT_EQ(1, OwnerTrust_UM_IsOpen());
  OwnerTrust_UM_Work(60000 + 10 * OWNERTRUST_UM_HOLD_MS);
  EXPECT_EQ(1, OwnerTrust_UM_IsOpen());
  // Closed by the controller, it opens again at the next step.
  OwnerTrust_UM_Close(OWNERTRUST_UM_CLOSE_CONTROLLER);
  OwnerTrust_UM_Work(2000000);
  EXPECT_EQ(1, OwnerTrust_UM_IsOpen());
  ASSERT_EQ(3u, g_events.size());
}

}  // namespace
