#pragma once
// File-system guard: counts file-system operations made while code that must not
// touch the file system (long cryptographic computations) is running.

extern int g_WStackRun_HostDepth;
extern int g_WStackRun_HostViolations;

// Adds 1 to the violation count while the depth is above 0; the arguments are for diagnosis.
void WStackRun_GuardFilesystem(const char* operation, const char* path);
// 1 while the depth is above 0.
int WStackRun_OnPsramStack(void);
