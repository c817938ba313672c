#include "Hardware/HardwareService.h"

#include <cstring>

#include "NLog/NLog.h"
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

int HardwareMaster_Initialize(HardwareMaster* master, Hardware* board) {
  memset(master, 0, sizeof *master);
  master->board = board;
  master->task = StateMachineWorker_CreatePrio(master, HardwareMaster_Work);
  return master->task != NULL ? 0 : -2;
}

void HardwareMaster_Dispose(HardwareMaster* master) {
  if (master->task != NULL) StateMachineWorker_DeleteTask(master->task);
  master->task = NULL;
  master->board = NULL;
}

void HardwareMaster_Work(StateMachineTask* task, uint64_t now) {
  HardwareService* hs = g_HardwareService;
  HardwareMaster* master = (HardwareMaster*)task->context;
  if (hs == NULL || master == NULL || master->board == NULL) return;
  vOviLink_Work(&hs->link, NULL, now);
  Hardware_Work(master->board, now);
  master->lastPeerOnline = master->board->peerOnline;
  master->lastEraseState = master->board->eraseState;
}
