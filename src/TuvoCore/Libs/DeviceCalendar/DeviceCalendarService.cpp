#include "DeviceCalendar/DeviceCalendarService.h"

int DeviceCalendarService_Initialize(void) { return 0; }

void DeviceCalendarService_Dispose(void) {}
