#pragma once
// Thin access to GPIO lines through the Linux sysfs interface below
// PLATFORM_PATH_GPIO (resolved with Platform_Path): export with direction and
// active-low, open, read and write of the value file. Results are 0 or more on
// success and negative errno values on failure. Log tag: "SysfsGpio"; after the
// first logged read (write) failure of any line further ones are not logged.

// Exports the line (already exported counts as success), then writes its
// direction ("out" for a non-zero output flag, else "in"), retrying while the
// line's folder has not appeared yet (20 attempts, 10 ms apart), then active_low.
// 0, -22 for a negative gpio, else the failing step's error (logged).
int SysfsGpio_Export(int gpio, int output, int activeLow);
// A descriptor of the value file (read and write), -22 for a negative gpio, or
// the error (logged).
int SysfsGpio_Open(int gpio);
// 1 when the value file starts with anything but '0', 0 for '0'; -9 for a
// negative descriptor, -5 for a short read, else the read's error.
int SysfsGpio_Read(int fd);
// Writes '1' (non-zero level) or '0'. 0; -9 for a negative descriptor, -5 for a
// short write, else the write's error.
int SysfsGpio_Write(int fd, int level);
void SysfsGpio_Close(int fd);
// Writes the whole text to an already resolved attribute path: 0, the open or
// write error, -5 for a short write.
int SysfsGpio_WriteAttr(const char* path, const char* text);

// Tests: log the next read and write failures again.
void SysfsGpio_ResetFailureLog(void);
