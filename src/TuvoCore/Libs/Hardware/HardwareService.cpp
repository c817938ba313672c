#include "Hardware/HardwareService.h"

#include <cstring>

#include "NLog/NLog.h"
#include "NTPClient/NTPClient.h"
#include "Quorvane/Display/Display.h"
#include "Quorvane/I2C_Serial/I2C_Serial.h"
#include "Quorvane/Oled/OledService.h"
#include "Quorvane/SH1106/SH1106.h"
#include "Scheduler/Scheduler.h"
#include "TuvoCore.h"
#include "portability/portability.h"
#include "vOvi/Client/CloudClient.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviSession.h"
#include "Platform/Platform.h"
#include "Services/Services.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "WAllocator/WAllocator.h"

#define TAG "HardwareService"

HardwareService* g_HardwareService = NULL;

int HardwareService_Initialize(void) {
  if (g_HardwareService != NULL) return 1;
  HardwareService* hs = (HardwareService*)WAllocator_Calloc(sizeof(HardwareService));
  if (hs == NULL) return -1;
  Service* service = NULL;
  int rc = Services_Register(HARDWARESERVICE_UUID, HARDWARESERVICE_NAME, HARDWARESERVICE_ICON, 1, &service);
  if (rc != 0 || service == NULL) {
    NLOG(NLOG_ERR, TAG, "Services_Register: Failed to initialize Service for %s. Errorocode: %i", HARDWARESERVICE_NAME,
         rc);
    WAllocator_Free(hs);
    return -2;
  }
  hs->service = service;
  service->Start = HardwareService_Start;
  service->Stop = HardwareService_Stop;
  g_HardwareService = hs;
  return 0;
}

int HardwareService_Start(void* context) {
  (void)context;
  HardwareService* hs = g_HardwareService;
  if (hs == NULL) return -1;
  if (hs->started) return 0;
  Serial_Initialize(&hs->port, Platform_Path(PLATFORM_PATH_TTY_BOARD), HARDWARESERVICE_BAUD, 'n', 8, 1);
  vOviLink_Initialize(&hs->link, &hs->port, Serial_PortOpen, Serial_PortRead, Serial_PortWrite, Serial_PortClose);
  // An unsound image is formatted by the file system; the board starts on what there is.
  HardwareStorage_Start(&hs->storage, HARDWARESTORAGE_FILE);
  Hardware_InitializeGlobal(HARDWARE_MODE_CONTROLLER, &hs->link, hs->storage.open ? &hs->storage.fs : NULL);
  HardwareMaster_Initialize(&hs->master, g_Hardware);
  hs->started = 1;
  return 0;
}

int HardwareService_Stop(void* context) {
  (void)context;
  HardwareService* hs = g_HardwareService;
  if (hs == NULL) return -1;
  if (!hs->started) return 0;
  Hardware_DisposeGlobal();
  HardwareMaster_Dispose(&hs->master);
  vOviLink_Dispose(&hs->link);
  Serial_Dispose(&hs->port);
  // The image is flushed and closed so that a later start reads what was written.
  HardwareStorage_Stop(&hs->storage);
  hs->started = 0;
  return 0;
}

void HardwareService_StopService(void) {
  HardwareService* hs = g_HardwareService;
  // Not running: nothing to stop, and its record may be gone with the registry.
  if (hs == NULL || !hs->started) return;
  if (hs->service != NULL && g_Services != NULL && !g_Services->disposing) {
    Service_Stop(hs->service);
  } else {
    HardwareService_Stop(NULL);
  }
}

void HardwareService_Dispose(void) {
  HardwareService* hs = g_HardwareService;
  if (hs == NULL) return;
  if (hs->service != NULL) Service_Stop(hs->service);
  HardwareService_Stop(NULL);
  if (hs->service != NULL) Services_Unregister(hs->service);
  WAllocator_Free(hs);
  g_HardwareService = NULL;
}

// --- the hardware master ------------------------------------------------------------

#undef TAG
#define TAG "HardwareMaster"

int I2C_Serial_RegisterDeviceVoid(void* bridge, uint8_t address, void (*handler)(void*, uint8_t, int), void* context) {
  return I2C_Serial_RegisterDevice(bridge, address, handler, context);
}

static void ClockTimer(void* context, uint64_t monotonicNow, uint64_t wallNow, uint64_t next) {
  (void)monotonicNow;
  (void)wallNow;
  (void)next;
  HardwareMaster_SchedulerTask((HardwareMaster*)context);
}

static int PanelOpen(void* c) { return Serial_Open((Serial*)c); }
static int PanelRead(void* c, void* buffer, int size) { return Serial_PortRead(c, buffer, size); }
static int PanelWrite(void* c, const void* data, int length) { return Serial_PortWrite(c, data, length); }
static int PanelClose(void* c) { return Serial_Close((Serial*)c); }
static int PanelFlushRX(void* c) { return Serial_FlushRX((Serial*)c); }
static int PanelFlushTX(void* c) { return Serial_FlushTX((Serial*)c); }

int HardwareMaster_Initialize(HardwareMaster* master, Hardware* board) {
  memset(master, 0, sizeof *master);
  master->board = board;
  int rc = 0;
  if (g_CloudNetwork != NULL && g_CloudNetwork->device != NULL) {
    ComValue* function = ComValue_QuickParse(HARDWAREMASTER_FUNCTION);
    ComValue fn;
    ComValue_Clear(&fn);
    if (function != NULL) fn = *function;
    ComValue* channel = ComValue_QuickParse(HARDWAREMASTER_CHANNEL);
    ComValue ch;
    ComValue_Clear(&ch);
    if (channel != NULL) ch = *channel;
    if (vOviDevice_CreateSession(g_CloudNetwork->device, HARDWAREMASTER_UTILIZER, &fn, &ch, NULL, &master->session) ==
            0 &&
        master->session != NULL) {
      master->session->context = master;
      master->session->messageReceived = HardwareMaster_MessageReceived;
    } else {
      master->session = NULL;
      rc = -1;
    }
  }
  master->task = StateMachineWorker_CreatePrio(master, HardwareMaster_Work);
  if (master->task == NULL) return -2;
  master->timer = Scheduler_New(master, ClockTimer, HARDWAREMASTER_CLOCK_PERIOD_MS, SCHEDULER_FLAG_REPEAT) != NULL;
  // The front panel on its own serial line.
  if (I2C_Serial_Initialize(I2C_Serial_Callback, master, &master->bridge) == 0) {
    Serial_Initialize(&master->panelPort, Platform_Path(PLATFORM_PATH_TTY_PANEL), HARDWARESERVICE_BAUD, 'n', 8, 1);
    master->bridge->transport = {&master->panelPort, PanelOpen,    PanelRead,   PanelWrite,
                                 PanelClose,         PanelFlushRX, PanelFlushTX};
    if (SH1106_Initialize(SH1106_ADDRESS, 0, I2C_Serial_Ready, I2C_Serial_Write, master->bridge, &master->driver) == 0) {
      master->driver->probeEnabled = 1;
      SH1106_SetPresenceCallback(master->driver, HardwareMaster_OnDisplayPresence, master);
      SH1106_SetAckSource(master->driver, I2C_Serial_RegisterDeviceVoid);
      Display_Initialize(128, 64, SH1106_OnUpdate, master->driver, &master->display);
    }
  }
  return rc;
}

void HardwareMaster_Dispose(HardwareMaster* master) {
  if (master->timer) Scheduler_Remove(master);
  master->timer = 0;
  if (master->session != NULL && g_CloudNetwork != NULL && g_CloudNetwork->device != NULL)
    vOviDevice_DestroySession(g_CloudNetwork->device, master->session);
  master->session = NULL;
  if (master->task != NULL) StateMachineWorker_DeleteTask(master->task);
  master->task = NULL;
  Display_Dispose(master->display);
  master->display = NULL;
  SH1106_Dispose(master->driver);
  master->driver = NULL;
  I2C_Serial_Dispose(master->bridge);
  if (master->bridge != NULL) Serial_Dispose(&master->panelPort);
  master->bridge = NULL;
  master->board = NULL;
}

void HardwareMaster_Pass(HardwareMaster* master, uint64_t now) {
  if (master == NULL || master->board == NULL) return;
  master->now = now;
  if (master->board->link != NULL) vOviLink_Work(master->board->link, NULL, now);
  Hardware_Work(master->board, now);
  Hardware* b = master->board;
  if (b->peerOnline && !master->lastPeerOnline && master->driver != NULL && master->driver->present) {
    // The board restarted: the panel may have lost power with it.
    SH1106_ResetPresence(master->driver);
  }
  master->lastPeerOnline = b->peerOnline;
  if (b->eraseState == HARDWARE_ERASE_SENT && master->lastEraseState != HARDWARE_ERASE_SENT && g_OledService != NULL)
    g_OledService->wake = 1;
  master->lastEraseState = b->eraseState;
  if (master->driver != NULL) SH1106_Work(master->driver, now);
  if (now >= master->nextRender) {
    master->nextRender = now + HARDWAREMASTER_RENDER_MS;
    if (master->display != NULL) OledService_RenderTick(master->display, now);
  }
}

void HardwareMaster_Work(StateMachineTask* task, uint64_t now) {
  HardwareMaster_Pass((HardwareMaster*)task->context, now);
}

void I2C_Serial_Callback(I2C_Serial* bridge, int event, int input, void* context) {
  (void)bridge;
  HardwareMaster* master = (HardwareMaster*)context;
  if (master == NULL || master->driver == NULL) return;
  if (event == I2C_SERIAL_EVENT_CONNECTED) {
    SH1106_ResetPresence(master->driver);
    return;
  }
  if (event != I2C_SERIAL_EVENT_INPUT) return;
  switch (input) {
    case 0: OledService_OnRotary(-1); break;
    case 1: OledService_OnRotary(-4); break;
    case 7: OledService_OnRotary(1); break;
    case 8: OledService_OnRotary(4); break;
    // The bridge runs in the same pass as the master: its time is the pass's.
    case 2: OledService_OnButtonDown(master->now != 0 ? master->now : SystemMonotonicMS(NULL)); break;
    case 3: OledService_OnButtonUp(master->now != 0 ? master->now : SystemMonotonicMS(NULL)); break;
    default: break;
  }
}

void HardwareMaster_OnDisplayPresence(SH1106* driver, int present, void* context) {
  HardwareMaster* master = (HardwareMaster*)context;
  SH1106_Bringdown(driver);
  if (!present) return;
  if (SH1106_Bringup(driver) == 1) {
    if (master != NULL && master->display != NULL) Display_Invalidate(master->display);
    if (g_OledService != NULL) {
      g_OledService->code.forced = 1;
      g_OledService->wake = 1;
    }
  }
}

static void AddConfigText(Buffer* body, json_t* config, const char* key) {
  const char* text = json_string_value(json_object_get(config, key));
  Buffer_AddString(body, text != NULL ? text : "");
}

int HardwareMaster_MessageReceived(void* context, ComMessage* m, uint64_t now) {
  (void)now;
  HardwareMaster* master = (HardwareMaster*)context;
  if (master == NULL || m == NULL || m->method.type != ComValue_Type_STRING) return 0;
  if (strcmp(m->method.payload.text, "Discover") != 0) {
    ComMessage_Print("HardwareMaster_MessageReceived", m);
    return 0;
  }
  uint8_t version = 0;
  if (Buffer_ReadUInt8(&m->body, &version) != 0 || version != 1) return 0;
  ComMessage* reply = NULL;
  if (master->session == NULL || vOviSession_CreateResponseMessage(master->session, -1, m, &reply) != 0 ||
      reply == NULL) {
    NLOG(NLOG_ERR, TAG, "Failed to create reponse message!");
    return 0;
  }
  Buffer_AddUInt8(&reply->body, 1);
  // The identity slot carries the controller's packed device id.
  uint8_t id[COMID_PACKED_SIZE];
  ComID_Pack(&g_TuvoCore.deviceId, id);
  Buffer_AddBuffer(&reply->body, id, sizeof id);
  json_t* config = NULL;
  TuvoCore_ReadConfig(&config);
  AddConfigText(&reply->body, config, "name");
  AddConfigText(&reply->body, config, "area");
  json_decref(config);
  if (vOviSession_SendMessage(master->session, reply, 1000, 1, NULL, NULL) != 0)
    vOviSession_DestroyMessage(master->session, reply);
  return 1;
}

int HardwareMaster_SchedulerTask(HardwareMaster* master) {
  if (master == NULL || g_NTPClient == NULL) return -1;
  return NTPClient_Get(g_NTPClient, master, HardwareMaster_NTP_Callback);
}

static uint64_t Distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

void HardwareMaster_NTP_Callback(NTPClient* client, uint64_t now, uint8_t error, void* context, uint64_t networkTime) {
  (void)client;
  (void)now;
  HardwareMaster* master = (HardwareMaster*)context;
  if (master == NULL || master->board == NULL) return;
  Peripheral* rtc = Hardware_SearchPeripheralByName(master->board, HARDWAREMASTER_RTC_NAME);
  if (rtc == NULL) return;
  ComValue reported;
  int fresh = Peripheral_GetValue(rtc, ComValue_Type_UI64, &reported, 1) == 0;
  uint64_t rtcMs = fresh ? reported.payload.ui64 : 0;
  if (fresh && !g_SystemTimeMS_IsSet && Distance(rtcMs, SystemTimeMS(NULL)) > HARDWAREMASTER_CLOCK_TOLERANCE_MS) {
    // Only a clock that no trusted source has set takes the board's time.
    NLOG(NLOG_WRN, TAG, "System clock set from the board's RTC (never set from network time)");
    SetSystemTimeMS(&rtcMs);
  }
  if (error) return;
  // Without a fresh report the board's clock is unknown: it gets network time.
  if (fresh && Distance(networkTime, rtcMs) <= HARDWAREMASTER_CLOCK_TOLERANCE_MS) return;
  int taken = Peripheral_TakeOwnership(rtc, NULL, master);
  if (taken != 0 && taken != 1) {
    NLOG(NLOG_ERR, TAG, "Failed to take ownership of RTC!");
    return;
  }
  ComValue v;
  ComValue_Clear(&v);
  ComValue_SetUInt64(&v, networkTime);
  Peripheral_SetValue(rtc, &v);
  Peripheral_ReleaseOwnership(rtc, NULL, master);
}
