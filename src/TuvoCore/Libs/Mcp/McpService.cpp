#include "Mcp/McpService.h"

#include "NLog/NLog.h"
#include "Services/Services.h"

#define TAG "McpService"

static Service* s_Service = NULL;

// Settings pass through unchanged until the service has its own.
static json_t* configure(void* context, json_t* app) { return app; }

int McpService_Initialize(void) {
  if (s_Service != NULL) return 1;
  Service* service = NULL;
  int rc = Services_Register(MCPSERVICE_UUID, MCPSERVICE_NAME, "", 0, &service);
  if (rc != 0 || service == NULL) {
    NLOG(NLOG_ERR, TAG, "McpService: Services_Register failed: %i", rc);
    return -2;
  }
  service->Configure = configure;
  s_Service = service;
  return 0;
}

void McpService_Dispose(void) {
  if (s_Service == NULL) return;
  Service* service = s_Service;
  s_Service = NULL;
  // The registry may have freed the record already (it goes with the core).
  Service* listed = NULL;
  if (Services_Get(MCPSERVICE_UUID, &listed) != 0 || listed != service) return;
  Service_Stop(service);
  Services_Unregister(service);
}
