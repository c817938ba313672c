// The controller's enrolment driver in process: aborts on a failed random
// source or rendezvous, the code's alphabet, and the tear-down on close.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ControllerEnroll.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustEnroll.h"
#include "OwnerTrust/OwnerTrustPasscode.h"
#include "OwnerTrustTestSupport.h"
#include "Quorvane/Oled/OledService.h"
#include "Services/Services.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "Uuid/Uuid.h"

using namespace tuvotest;

namespace {

uint64_t g_now = 0;
uint64_t Clock() { return g_now; }
std::vector<std::string> g_lines;
void CaptureWrite(NLogSink*, const NLogRecord* r) { g_lines.push_back(r->message); }
NLogSink g_capture = {"capture", NLOG_TRC, CaptureWrite, NULL, NULL};
int FailingRandom(uint8_t*, size_t) { return -1; }
int Admit(void*) { return 1; }
int SaveNothing(void*, uint8_t*, int) { return 0; }
void RestoreNothing(void*, const uint8_t*, int) {}

bool Logged(const std::string& needle) {
  for (const std::string& l : g_lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    NLog_Shutdown();
    NLog_Initialize();
    NLog_AddSink(&g_capture);
    g_lines.clear();
    g_now = 10000;
    OwnerTrust_SetClock(Clock);
    ControllerEnroll_SetClock(Clock);
    OledService_SetClock(Clock);
    // The front-panel service registers with the service registry.
    ASSERT_EQ(0, StateMachineWorker_Initialize());
    ASSERT_EQ(0, Services_InitializeGlobal());
    ASSERT_EQ(0, OledService_Initialize());
    ASSERT_EQ(0, OwnerTrust_Initialize());
    OwnerTrust_Module m;
    memset(&m, 0, sizeof m);
    uuid type;
    uuid_Parse(&type, OWNERTRUST_DEVICE_TYPE);
    memcpy(m.deviceType, type.data, 16);
    m.permissive = 1;
    m.multiOwner = 1;
    m.admit = Admit;
    m.resetAllowed = Admit;
    ASSERT_EQ(0, OwnerTrust_RegisterModule(&m));
    ASSERT_EQ(0, OwnerTrust_Module_SetPersistence(SaveNothing, RestoreNothing));
    ASSERT_EQ(0, ControllerEnroll_Initialize());
  }
  void TearDown() override {
    ControllerEnroll_Dispose();
    ControllerEnroll_SetRandom(nullptr);
    ControllerEnroll_SetClock(nullptr);
    OledService_Dispose();
    OledService_SetClock(nullptr);
    Services_DisposeGlobal();
    StateMachineWorker_Dispose();
    OwnerTrust_Enrollment_ResetForTests();
    OwnerTrust_SetClock(nullptr);
    NLog_Shutdown();
  }
  OwnerTrustRoot root_;
};

TEST_F(DriverTest, AFailedRandomSourceAbortsAndClosesTheWindowOnTheNextTurn) {
  ControllerEnroll_SetRandom(FailingRandom);
  ASSERT_EQ(1, OwnerTrust_UM_OnButton(1, 0));
  EXPECT_TRUE(Logged("Enrollment window aborted: CSPRNG failed"));
  EXPECT_EQ(CONTROLLERENROLL_IDLE, ControllerEnroll_State());
  EXPECT_EQ(1, OwnerTrust_UM_IsOpen()) << "closed on the next turn, not under the listener";
  ControllerEnroll_Work(g_now);
  EXPECT_EQ(0, OwnerTrust_UM_IsOpen());
  EXPECT_EQ(0, OwnerTrust_Passcode_SessionVerifierArmed());
  EXPECT_EQ(0, OledService_SystemCodeActive());
}

TEST_F(DriverTest, WithoutARendezvousTheArmedVerifierAndTheOverlayGoAgain) {
  // No cloud client here: the rendezvous cannot open.
  ASSERT_EQ(1, OwnerTrust_UM_OnButton(1, 0));
  EXPECT_TRUE(Logged("Enrollment window aborted: OwnerTrust_EnrollSession_Open failed (-3)"));
  EXPECT_EQ(0, OwnerTrust_Passcode_SessionVerifierArmed());
  EXPECT_EQ(0, OledService_SystemCodeActive());
  ControllerEnroll_Work(g_now);
  EXPECT_EQ(0, OwnerTrust_UM_IsOpen());
  // Nothing in any log line looks like a setup code.
  for (const std::string& l : g_lines) EXPECT_EQ(std::string::npos, l.find("SETUP CODE")) << l;
}

TEST_F(DriverTest, TheSameCodeGivesTheSameNetworkAndOneCharacterAnother) {
  uint8_t a[16], b[16], c[16];
  ASSERT_EQ(0, OwnerTrust_EnrollSession_NetworkIdFromCode("0123456789ABCDEF", a));
  ASSERT_EQ(0, OwnerTrust_EnrollSession_NetworkIdFromCode("0123456789ABCDEF", b));
  ASSERT_EQ(0, OwnerTrust_EnrollSession_NetworkIdFromCode("0123456789ABCDEG", c));
  char text[UUID_TEXT_SIZE];
  uuid_ToString(a, text);
  EXPECT_STREQ("fac3d540-beed-564b-9e0b-24de55183186", text);
  EXPECT_EQ(0, memcmp(a, b, 16));
  EXPECT_NE(0, memcmp(a, c, 16));
  EXPECT_EQ(-1, OwnerTrust_EnrollSession_NetworkIdFromCode("0123-4567-89AB-CDEF", a)) << "only canonical codes";
}

}  // namespace
