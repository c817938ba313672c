#include "TuvoController.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Alarms/Alarms.h"
#include "Args/Args.h"
#include "BVS/BVSService.h"
#include "Bash/Bash.h"
#include "Bundles/Bundles.h"
#include "ControllerEnroll.h"
#include "ControllerModule.h"
#include "DeviceCalendar/DeviceCalendarService.h"
#include "FactoryReset.h"
#include "File/File.h"
#include "Hardware/Hardware.h"
#include "Hardware/HardwareService.h"
#include "Linux/StatusLed.h"
#include "Logics/LogicsService.h"
#include "Mcp/McpService.h"
#include "McuInstall.h"
#include "Metrics/MetricsService.h"
#include "Modbus/ModbusService.h"
#include "NLog/NLog.h"
#include "NLog/NLog_Sink_VOvi.h"
#include "Notification/NotificationService.h"
#include "OwnerTrust/OwnerTrust.h"
#include "OwnerTrust/OwnerTrustStore.h"
#include "Platform/Platform.h"
#include "Progress/ProgressService.h"
#include "Quorvane/Oled/OledService.h"
#include "Replay/Replay.h"
#include "Report/ReportService.h"
#include "Services/Services.h"
#include "Shelly/ShellyService.h"
#include "Snapshots/SnapshotsService.h"
#include "Spotprice/Spotprice.h"
#include "Spotprice/SpotpriceService.h"
#include "Storage_Migrate.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "TuvoCore.h"
#include "VirtualDevice/VirtualManager.h"
#include "Weather/Weather.h"
#include "Weather/WeatherService.h"
#include "ota/OTA.h"
#include "portability/portability.h"

#define TAG "TuvoController"

TuvoController g_TuvoController;

// Next check of each trigger file (monotonic ms); 0 checks on the first turn.
static uint64_t s_NextPressCheck = 0;
static uint64_t s_NextResetCheck = 0;
// Long-hold countdown: warned once, fired once per hold.
static uint8_t s_HoldWarned = 0;
static uint8_t s_HoldFired = 0;
// The button record holds a descriptor and callbacks only between Start and Stop.
static uint8_t s_ButtonUp = 0;

int get_mac_address(const char* interfaceName, uint8_t* mac) {
  if (interfaceName == NULL || mac == NULL) return -1;
  // A name that does not fit is no interface; cut short it could name another one.
  size_t length = strnlen(interfaceName, IFNAMSIZ);
  if (length >= IFNAMSIZ) return -1;
  struct ifreq req;
  memset(&req, 0, sizeof req);
  memcpy(req.ifr_name, interfaceName, length);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int rc = ioctl(fd, SIOCGIFHWADDR, &req);
  close(fd);
  if (rc < 0) return -1;
  memcpy(mac, req.ifr_hwaddr.sa_data, 6);
  return 0;
}

int get_default_route_interface(char* name) {
  if (name == NULL) return -1;
  FILE* file = fopen(Platform_Path(PLATFORM_PATH_NET_ROUTE), "r");
  if (file == NULL) return -1;
  char line[512];
  int rc = -1;
  // The first line is the header.
  if (fgets(line, sizeof line, file) != NULL) {
    while (fgets(line, sizeof line, file) != NULL) {
      char interfaceName[17];
      unsigned long destination = 0;
      if (sscanf(line, "%16s %lx", interfaceName, &destination) != 2) continue;
      if (destination == 0) {
        memcpy(name, interfaceName, sizeof interfaceName);
        rc = 0;
        break;
      }
    }
  }
  fclose(file);
  return rc;
}

int get_mac_default_route(uint8_t* mac) {
  char name[17];
  if (mac == NULL || get_default_route_interface(name) != 0) return -1;
  return get_mac_address(name, mac);
}

int TuvoController_ButtonEvent(void* context, int presses, uint64_t firstPressMs) {
  (void)context;
  (void)presses;
  (void)firstPressMs;
  return 0;
}

int TuvoController_Start(void* context) {
  (void)context;
  TimeSeriesRegistry_Initialize();
  Alarms_Initialize();
  Replay_Initialize();
  VirtualManager_Initialize();
  // The service framework starts the board on its next visit.
  HardwareService_Initialize();
  McuInstall_Initialize(g_Hardware);
  DeviceCalendarService_Initialize();
  BVSService_Initialize();
  LogicsService_Initialize();
  OledService_Initialize();
  Bundles_Initialize();
  // The outside price and forecast servers: "spotprice-server" and
  // "weather-server" name other base addresses than the built-in ones.
  Spotprice_SetServer(Args_Read("spotprice-server"));
  Weather_SetServer(Args_Read("weather-server"));
  SpotpriceService_Initialize();
  WeatherService_Initialize();
  SnapshotsService_Initialize();
  MetricsService_Initialize();
  ReportService_Initialize();
  NotificationService_Initialize();
  McpService_Initialize();
  ModbusService_Initialize();
  ShellyService_Initialize();
  ControllerModule_Register();
  OwnerTrust_UM_SetButtonMaxHold(TUVOCONTROLLER_UM_MAX_HOLD_MS);
  StatusLed_Initiate(22, 18, 23);

  Button* button = &g_TuvoController.serviceButton;
  int r = Button_InitiateLinux(button, TUVOCONTROLLER_BUTTON_GPIO, TUVOCONTROLLER_BUTTON_IDLE_MS, 1);
  if (r != 0) {
    // The record is still a cleared button without a descriptor, so remote
    // presses keep working.
    NLOG(NLOG_ERR, TAG, "Button_InitiateLinux(gpio%i) failed (%i) — the button will never fire and UM can never open",
         TUVOCONTROLLER_BUTTON_GPIO, r);
  }
  s_ButtonUp = 1;
  Button_Attach(button, TuvoController_ButtonEvent, NULL);
  r = TuvoCore_RegisterButton(button);
  if (r != 0) NLOG(NLOG_ERR, TAG, "TuvoCore_RegisterButton failed (%i) — the button is unpumped and UM can never open", r);
  s_HoldWarned = 0;
  s_HoldFired = 0;
  ControllerEnroll_Initialize();
  return 0;
}

// Each step of the shut-down is logged so an interrupted stop shows where it hung.
#define STOP_STEP(call)                          \
  do {                                           \
    NLOG(NLOG_WRN, TAG, "Stop: %s", #call);      \
    call;                                        \
  } while (0)

int TuvoController_Stop(void* context) {
  (void)context;
  STOP_STEP(ControllerEnroll_Dispose());
  STOP_STEP(TuvoCore_UnregisterButton(&g_TuvoController.serviceButton));
  STOP_STEP(Button_Dispose(&g_TuvoController.serviceButton));
  s_ButtonUp = 0;
  STOP_STEP(StatusLed_Dispose());
  STOP_STEP(McpService_Dispose());
  STOP_STEP(NotificationService_Dispose());
  STOP_STEP(ReportService_Dispose());
  STOP_STEP(MetricsService_Dispose());
  STOP_STEP(SnapshotsService_Dispose());
  STOP_STEP(WeatherService_Dispose());
  STOP_STEP(SpotpriceService_Dispose());
  STOP_STEP(OledService_Dispose());
  STOP_STEP(LogicsService_Dispose());
  STOP_STEP(BVSService_Dispose());
  STOP_STEP(DeviceCalendarService_Dispose());
  STOP_STEP(ShellyService_Dispose());
  // Modbus records and daemon links deliver frames into points: down before the manager.
  STOP_STEP(ModbusService_Dispose());
  // The board holds its device and points in the manager: it goes down first.
  STOP_STEP(HardwareService_StopService());
  STOP_STEP(VirtualManager_Dispose());
  STOP_STEP(Alarms_Dispose());
  STOP_STEP(TimeSeriesRegistry_Dispose());
  return 0;
}

// 1 when the trigger file was there (it is removed at once), with *trusted set
// when it was a regular file owned by root with no other name. Links are not
// followed; a hard link is refused like a symbolic one, since anyone who may
// write /tmp could link a root-owned file there.
static int ConsumeTrigger(const char* path, int* trusted) {
  struct stat st;
  *trusted = 0;
  if (lstat(path, &st) != 0) return 0;
  unlink(path);
  *trusted = S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1;
  return 1;
}

int TuvoController_Work(void* context, uint64_t now) {
  (void)context;
  ControllerEnroll_Work(now);
  // A stop signal is only recorded by its handler; the series are flushed and
  // the signal re-raised here, outside it.
  TimeSeriesRegistry_CheckSignal();
  StatusLed_Work(now);

  int trusted = 0;
  if (now >= s_NextPressCheck) {
    s_NextPressCheck = now + TUVOCONTROLLER_TRIGGER_CHECK_MS;
    const char* path = Platform_Path(PLATFORM_PATH_BUTTON_PRESS_TRIGGER);
    if (ConsumeTrigger(path, &trusted)) {
      if (trusted) {
        NLOG(NLOG_WRN, TAG, "Remote press: trigger file consumed (TEMPORARY, TUVOCORE_OWNERTRUST_REMOTE_PRESS)");
        TuvoController_SimulateButtonPress();
      } else {
        NLOG(NLOG_WRN, TAG, "Remote press: %s is not a root-owned regular file — ignored", path);
      }
    }
  }

  TuvoController_ResetHold_Work(now);

  if (now >= s_NextResetCheck) {
    s_NextResetCheck = now + TUVOCONTROLLER_TRIGGER_CHECK_MS;
    const char* path = Platform_Path(PLATFORM_PATH_FACTORY_RESET_TRIGGER);
    if (ConsumeTrigger(path, &trusted)) {
      if (trusted) {
        NLOG(NLOG_WRN, TAG, "Factory reset: requested by factory_reset");
        TuvoController_StartFactoryReset();
      } else {
        NLOG(NLOG_WRN, TAG, "Factory reset: %s is not a root-owned regular file, ignored", path);
      }
    }
  }

  FactoryResetMcu_Work(now);
  McuInstall_Work(now);
  return 0;
}

void TuvoController_SimulateButtonPress(void) {
  Button* button = &g_TuvoController.serviceButton;
  if (!s_ButtonUp) {
    NLOG(NLOG_WRN, TAG, "Simulated button press ignored: the service button is not up");
    return;
  }
  if (button->state) return;
  button->presses++;
  if (button->presses == 1) button->firstPress = SystemMonotonicMS(NULL);
  button->state = 1;
  NLOG(NLOG_WRN, TAG, "Simulated button press (click %u of this window)", button->presses);
}

void TuvoController_ResetHold_Work(uint64_t now) {
  const Button* button = &g_TuvoController.serviceButton;
  if (s_ButtonUp && button->state && button->presses == 1) {
    if (s_HoldFired) return;
    if (button->firstPress > now) return;
    uint64_t held = now - button->firstPress;
    if (held < TUVOCONTROLLER_RESET_WARN_MS) return;
    if (!s_HoldWarned) {
      s_HoldWarned = 1;
      NLOG(NLOG_WRN, TAG, "Factory reset: button held %u s, the reset starts in %u s unless it is released",
           (unsigned)(held / 1000), (unsigned)((TUVOCONTROLLER_RESET_HOLD_MS - TUVOCONTROLLER_RESET_WARN_MS) / 1000));
    }
    if (held >= TUVOCONTROLLER_RESET_HOLD_MS) {
      s_HoldFired = 1;
      NLOG(NLOG_WRN, TAG, "Factory reset: button held %u s", (unsigned)(TUVOCONTROLLER_RESET_HOLD_MS / 1000));
      TuvoController_StartFactoryReset();
      return;
    }
    OledService_ShowSystemCountdown("FACTORY RESET", "Release to cancel", TUVOCONTROLLER_RESET_HOLD_MS - held,
                                    TUVOCONTROLLER_RESET_HOLD_MS - TUVOCONTROLLER_RESET_WARN_MS,
                                    TUVOCONTROLLER_COUNTDOWN_SHOWN_MS);
    return;
  }
  if (s_HoldWarned && !s_HoldFired) OledService_ClearSystemCountdown();
  s_HoldWarned = 0;
  s_HoldFired = 0;
}

void TuvoController_StartFactoryReset(void) {
  if (FactoryResetMcu_Active()) {
    NLOG(NLOG_WRN, TAG, "Factory reset: already in progress");
    return;
  }
  if (TuvoController_FactoryReset() == 0)
    OledService_ShowSystemCountdown("FACTORY RESET", "Resetting...", 0, 0, TUVOCONTROLLER_RESETTING_SHOWN_MS);
  else
    OledService_ClearSystemCountdown();
}

int TuvoController_FactoryReset(void) {
  const OwnerTrust_Module* module = OwnerTrust_GetModule();
  if (module == NULL || module->resetAllowed == NULL || module->resetAllowed(module->context) == 0) {
    NLOG(NLOG_WRN, TAG, "Factory reset refused by the module");
    StatusLed_Set(0, STATUSLED_BLINK_FAST);
    return -1;
  }
  ControllerEnroll_SetResetInProgress();
  if (OwnerTrust_UM_IsOpen()) OwnerTrust_UM_Close(OWNERTRUST_UM_CLOSE_CONTROLLER);
  int rc = OwnerTrust_Reset();
  if (rc != 0) NLOG(NLOG_WRN, TAG, "OwnerTrust_Reset: %i — enrollment may need one power cycle", rc);
  File_Remove(Platform_Path(OWNERTRUST_STORE_BACKUP_PATH));
  File_Remove(Platform_Path(OWNERTRUST_STORE_SCRATCH_PATH));
  rc = OwnerTrust_PurgeForeignCerts();
  if (rc < 0) NLOG(NLOG_WRN, TAG, "Factory reset: cert purge failed (%i) — a previous owner's share certs may remain", rc);
  FactoryResetMcu_Start(g_Hardware, SystemMonotonicMS(NULL), TuvoController_FactoryReset_Finish);
  return 0;
}

void TuvoController_FactoryReset_Finish(void) {
  NLog_FlushAll();
  NLOG(NLOG_WRN, TAG, "Factory reset: handing over to the embedded reset script (/tmp)");
  int rc = TuvoController_FactoryReset_RunScript();
  if (rc != 0) NLOG(NLOG_ERR, TAG, "Factory reset: the reset script could not be started (%i)", rc);
}

void TuvoController_SetButtonUpForTests(int up) { s_ButtonUp = up ? 1 : 0; }

int TuvoController_Init(void) {
  Storage_Migrate_Run();
  uint8_t mac[6];
  if (get_mac_address("eth0", mac) != 0) {
    NLOG(NLOG_ERR, TAG, "Failed to get MAC from eth0.");
    NLog_FlushAll();
    exit(1);
  }
  TuvoCore_Init(mac);
  Bash_Init();
  NLog_Sink_VOvi_Start();
  ProgressService_Start();
  // The status LED and button records hold no descriptors until Start.
  Button_Initiate(&g_TuvoController.serviceButton, TUVOCONTROLLER_BUTTON_GPIO, TUVOCONTROLLER_BUTTON_IDLE_MS);
  s_ButtonUp = 0;
  s_NextPressCheck = 0;
  s_NextResetCheck = 0;
  Service* service = NULL;
  int rc = Services_Register(TUVOCONTROLLER_SERVICE_UUID, TAG, "5881095", 1, &service);
  if (rc != 0 || service == NULL) {
    NLOG(NLOG_ERR, TAG, "Services_Register: Failed to initialize Service. Errorocode: %i", rc);
    return -1;
  }
  g_TuvoController.service = service;
  service->Start = TuvoController_Start;
  service->Work = TuvoController_Work;
  service->Stop = TuvoController_Stop;
  // Program updates: the software-update module downloads to its file, checks
  // the digest, installs over the program file and arms the restart.
  OTA_Download_Attach();
  return 0;
}

int32_t TuvoController_DaemonWork(void) {
  TuvoCore_Work();
  return g_TuvoCore.exitRequested ? 2 : 0;
}

void TuvoController_Dispose(void) {
  Bash_Dispose();
  ProgressService_Dispose();
  NLog_Sink_VOvi_Dispose();
  g_TuvoController.service = NULL;  // the registry frees it with the core
  TuvoCore_Dispose();
  NLog_FlushAll();
}
