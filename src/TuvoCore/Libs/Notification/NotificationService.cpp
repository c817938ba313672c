#include "Notification/NotificationService.h"

int NotificationService_Initialize(void) { return 0; }

void NotificationService_Dispose(void) {}
