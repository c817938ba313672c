#pragma once
// The notification service "Notification".
// Not built yet: starting and stopping it are accepted and do nothing.

// 0 (nothing to set up yet).
int NotificationService_Initialize(void);
// Nothing to free yet.
void NotificationService_Dispose(void);
