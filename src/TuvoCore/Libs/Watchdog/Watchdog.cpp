#include "Watchdog/Watchdog.h"

void Watchdog_Start(void) {}
void Watchdog_Beat(void) {}
void Watchdog_Busy(const char* label, uint32_t seconds) {
  (void)label;
  (void)seconds;
}
void Watchdog_Done(void) {}
void Watchdog_ReportBoot(void) {}
int Watchdog_LastBootWasWatchdog(void) { return 0; }
