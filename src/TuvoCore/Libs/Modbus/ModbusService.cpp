#include "Modbus/ModbusService.h"

#include "NLog/NLog.h"
#include "Services/Services.h"

#define TAG "ModbusService"

static Service* s_Service = NULL;

// Settings pass through unchanged until the service has its own.
static json_t* configure(void* context, json_t* app) { return app; }

int ModbusService_Initialize(void) {
  if (s_Service != NULL) return 1;
  Service* service = NULL;
  int rc = Services_Register(MODBUSSERVICE_UUID, MODBUSSERVICE_NAME, "", 1, &service);
  if (rc != 0 || service == NULL) {
    NLOG(NLOG_ERR, TAG, "ModbusService: Services_Register failed: %i", rc);
    return -2;
  }
  service->Configure = configure;
  s_Service = service;
  return 0;
}
