#include "Weather/WeatherService.h"

#include "NLog/NLog.h"
#include "Services/Services.h"
#include "WAllocator/WAllocator.h"
#include "Weather/Weather.h"

#define TAG "WeatherService"

WeatherService* g_WeatherService = NULL;

static int Work(void* context, uint64_t now) { return WeatherService_Work(context, now); }

int WeatherService_Initialize(void) {
  if (g_WeatherService != NULL) return 0;
  WeatherService* cell = (WeatherService*)WAllocator_Calloc(sizeof(WeatherService));
  if (cell == NULL) return -1;
  Service* service = NULL;
  int r = Services_Register(WEATHERSERVICE_UUID, "Weather", "0000000", 0, &service);
  if (r != 0 || service == NULL) {
    NLOG(NLOG_ERR, TAG, "WeatherService: Services_Register failed: %i", r);
    WAllocator_Free(cell);
    return -2;
  }
  cell->service = service;
  service->context = cell;
  service->Start = WeatherService_Start;
  service->Work = Work;
  service->Stop = WeatherService_Stop;
  g_WeatherService = cell;
  return 0;
}

void WeatherService_Dispose(void) {
  WeatherService* cell = g_WeatherService;
  if (cell == NULL) return;
  // While the registry is torn down it may have freed the record already
  // (stopping the service on the way): only a record still listed is touched.
  Service* listed = NULL;
  if (cell->service != NULL && Services_Get(WEATHERSERVICE_UUID, &listed) == 0 && listed == cell->service) {
    Service_Stop(cell->service);
    Services_Unregister(cell->service);
  }
  // A store that outlived the unregistration (no registry) still loses this user.
  Weather_DisposeGlobal(cell);
  g_WeatherService = NULL;
  WAllocator_Free(cell);
}

int WeatherService_Start(void* context) {
  if (context == NULL) return -1;
  int r = Weather_InitializeGlobal(context);
  if (r != 0 || g_Weather == NULL) {
    NLOG(NLOG_ERR, TAG, "WeatherService: Weather_InitializeGlobal failed: %i", r);
    return -2;
  }
  return 0;
}

int WeatherService_Stop(void* context) {
  if (context == NULL) return -1;
  Weather_DisposeGlobal(context);
  return 0;
}

int WeatherService_Work(void* context, unsigned long long now) {
  (void)context;
  (void)now;
  return 1;
}
