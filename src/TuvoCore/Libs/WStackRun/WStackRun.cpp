#include "WStackRun/WStackRun.h"

int g_WStackRun_HostDepth = 0;
int g_WStackRun_HostViolations = 0;

void WStackRun_GuardFilesystem(const char* operation, const char* path) {
  (void)operation;
  (void)path;
  if (g_WStackRun_HostDepth > 0) g_WStackRun_HostViolations++;
}

int WStackRun_OnPsramStack(void) { return g_WStackRun_HostDepth > 0 ? 1 : 0; }
