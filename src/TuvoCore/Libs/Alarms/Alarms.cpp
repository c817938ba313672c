#include "Alarms/Alarms.h"

int Alarms_Initialize(void) { return 0; }

void Alarms_Dispose(void) {}
