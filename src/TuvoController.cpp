#include "TuvoController.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "NLog/NLog.h"
#include "TuvoCore.h"

#define TAG "TuvoController"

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

int TuvoController_Init(void) {
  uint8_t mac[6];
  if (get_mac_address("eth0", mac) != 0) {
    NLOG(NLOG_ERR, TAG, "Failed to get MAC from eth0.");
    NLog_FlushAll();
    exit(1);
  }
  TuvoCore_Init(mac);
  return 0;
}

int32_t TuvoController_DaemonWork(void) {
  TuvoCore_Work();
  return g_TuvoCore.exitRequested ? 2 : 0;
}

void TuvoController_Dispose(void) {
  TuvoCore_Dispose();
  NLog_FlushAll();
}

void TuvoController_SimulateButtonPress(void) {
  // The service button is not set up yet; the press has nowhere to go.
  NLOG(NLOG_WRN, TAG, "Simulated button press (no service button yet)");
}
