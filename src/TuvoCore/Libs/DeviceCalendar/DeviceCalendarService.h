#pragma once
// The device calendar service "Calendar".
// Not built yet: starting and stopping it are accepted and do nothing.

// 0 (nothing to set up yet).
int DeviceCalendarService_Initialize(void);
// Nothing to free yet.
void DeviceCalendarService_Dispose(void);
