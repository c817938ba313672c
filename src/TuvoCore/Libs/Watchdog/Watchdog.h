#pragma once
// Process watchdog interface. Supervision is done by the daemon supervisor, so
// every operation here is empty; the call sites stay so a real watchdog can be
// dropped in without touching them.
#include <cstdint>

void Watchdog_Start(void);
void Watchdog_Beat(void);
// Names what runs next (a task name, "task", "prio task", a core step). The
// main loop names something several times a pass, so while there is no
// watchdog to tell this is inline and costs the pass nothing.
inline void Watchdog_Where(const char* label) { (void)label; }
void Watchdog_Busy(const char* label, uint32_t seconds);
void Watchdog_Done(void);
void Watchdog_ReportBoot(void);
// Always 0.
int Watchdog_LastBootWasWatchdog(void);
