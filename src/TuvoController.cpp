#include "TuvoController.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "NLog/NLog.h"
#include "Mcp/McpService.h"
#include "Modbus/ModbusService.h"
#include "NLog/NLog_Sink_VOvi.h"
#include "Services/Services.h"
#include "Shelly/ShellyService.h"
#include "TuvoCore.h"
#include "VirtualDevice/VirtualDevice.h"

#define TAG "TuvoController"
#define TUVOCONTROLLER_SERVICE_UUID "b3c99a29-8a48-4cd1-8236-475447509b44"

int get_mac_address(const char* interfaceName, uint8_t* mac) {
  if (interfaceName == NULL || mac == NULL) return -1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct ifreq req;
  memset(&req, 0, sizeof req);
  strncpy(req.ifr_name, interfaceName, IFNAMSIZ - 1);
  int rc = ioctl(fd, SIOCGIFHWADDR, &req);
  close(fd);
  if (rc < 0) return -1;
  memcpy(mac, req.ifr_hwaddr.sa_data, 6);
  return 0;
}

// The controller service, in its least form: the device manager and the
// MCP, Modbus and Shelly services come up with it and go with it (Modbus stays).
static Service* s_Service = NULL;

static int TuvoController_Start(void* context) {
  VirtualManager_Initialize();
  McpService_Initialize();
  ModbusService_Initialize();
  ShellyService_Initialize();
  return 0;
}

static int TuvoController_Stop(void* context) {
  McpService_Dispose();
  ShellyService_Dispose();
  VirtualManager_Dispose();
  return 0;
}

int TuvoController_Init(void) {
  uint8_t mac[6];
  if (get_mac_address("eth0", mac) != 0) {
    NLOG(NLOG_ERR, TAG, "Failed to get MAC from eth0.");
    NLog_FlushAll();
    exit(1);
  }
  TuvoCore_Init(mac);
  NLog_Sink_VOvi_Start();
  int rc = Services_Register(TUVOCONTROLLER_SERVICE_UUID, TAG, "5881095", 1, &s_Service);
  if (rc != 0 || s_Service == NULL) {
    NLOG(NLOG_ERR, TAG, "Services_Register: Failed to initialize Service. Errorocode: %i", rc);
    return -1;
  }
  s_Service->Start = TuvoController_Start;
  s_Service->Stop = TuvoController_Stop;
  return 0;
}

int32_t TuvoController_DaemonWork(void) {
  TuvoCore_Work();
  return g_TuvoCore.exitRequested ? 2 : 0;
}

void TuvoController_Dispose(void) {
  NLog_Sink_VOvi_Dispose();
  s_Service = NULL;  // the registry frees it with the core
  TuvoCore_Dispose();
  NLog_FlushAll();
}

void TuvoController_SimulateButtonPress(void) {
  // The service button is not set up yet; the press has nowhere to go.
  NLOG(NLOG_WRN, TAG, "Simulated button press (no service button yet)");
}
