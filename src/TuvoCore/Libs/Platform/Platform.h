#pragma once
// The one place that names the absolute system paths the controller touches and
// the one place that may step the wall clock.
//
// Paths: every absolute system path is resolved through Platform_Path. On the
// device (and in process tests that run the program inside a mount namespace)
// the root is empty and paths are used as they are; unit tests point the root at
// a temporary folder so that nothing outside it is touched.
//
// Clock: a host build never steps the machine's clock; Platform_SetRealtimeMS
// keeps the step as an in-process offset that Platform_RealtimeMS applies.
#include <cstddef>
#include <cstdint>

#define PLATFORM_PATH_ETC "/etc"
#define PLATFORM_PATH_ETC_TUVO "/etc/tuvo"
#define PLATFORM_PATH_CERTS "/etc/tuvo/certs"
#define PLATFORM_PATH_WRAP_KEY "/etc/wrap.key"
// Master public-key record of builds without a built-in one (test builds only).
#define PLATFORM_PATH_MASTER_KEY "/etc/tuvo/master.public"
#define PLATFORM_PATH_SYSUPGRADE_CONF "/etc/sysupgrade.conf"
#define PLATFORM_PATH_INIT_SCRIPT "/etc/init.d/TuvoController"
#define PLATFORM_PATH_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt"
#define PLATFORM_PATH_OLD_STORAGE "/mnt/Tuvo"
#define PLATFORM_PATH_TMP "/tmp"
// Where a software update is downloaded before it is checked and installed: a
// folder of the controller's own (0700) inside the world-writable /tmp, so that
// nobody else can plant, swap or read the file between download and install.
#define PLATFORM_PATH_SOFTWARE_DOWNLOAD_DIR "/tmp/tuvo-software"
#define PLATFORM_SOFTWARE_DOWNLOAD_NAME "software.bin"
#define PLATFORM_PATH_SOFTWARE_DOWNLOAD PLATFORM_PATH_SOFTWARE_DOWNLOAD_DIR "/" PLATFORM_SOFTWARE_DOWNLOAD_NAME
// Trigger files a root process of the machine drops for the controller: one
// press of the service button, and a factory-reset request.
#define PLATFORM_PATH_BUTTON_PRESS_TRIGGER "/tmp/tuvo-button-press"
#define PLATFORM_PATH_FACTORY_RESET_TRIGGER "/tmp/tuvo-factory-reset"
#define PLATFORM_PATH_SETUP_CODE "/tmp/tuvo-setup-code"
#define PLATFORM_PATH_FACTORY_RESET_SCRIPT "/tmp/tuvo-factory-reset.sh"
#define PLATFORM_PATH_FACTORY_KEEP_ARCHIVE "/tmp/tuvo-factory-keep.tgz"
#define PLATFORM_PATH_FIRMWARE "/usr/lib/tuvo/firmware"
// Marker that asks for the first-boot install of the I/O board firmware.
#define PLATFORM_PATH_MCU_INSTALL_MARKER "/etc/tuvo/mcu-install"
#define PLATFORM_PATH_GPIO "/sys/class/gpio"
#define PLATFORM_PATH_TTY_PANEL "/dev/ttyUSB3"
#define PLATFORM_PATH_TTY_BOARD "/dev/ttyUSB4"
#define PLATFORM_PATH_NET_ROUTE "/proc/net/route"
#define PLATFORM_PATH_DEV_NULL "/dev/null"
#define PLATFORM_PATH_SHELL "/bin/sh"
#define PLATFORM_PATH_MODBUS_DAEMON "/usr/bin/ModbusDaemon"

// Sets the folder that absolute system paths are resolved under; NULL or "" uses
// them as they are. Returns 0, -1 when the root does not fit.
int Platform_SetRoot(const char* root);
const char* Platform_GetRoot(void);

// Resolves an absolute system path (or any path below one) into out. Relative
// paths are copied unchanged. Returns 0, -1 for a bad argument or when the
// result does not fit.
int Platform_ResolvePath(const char* systemPath, char* out, size_t size);

// Same, into one of a few rotating static buffers (valid for the next 7 calls).
const char* Platform_Path(const char* systemPath);

// Wall clock in ms since 1970 as the controller sees it (CLOCK_REALTIME plus the
// host build's offset).
uint64_t Platform_RealtimeMS(void);

// Steps the wall clock to ms since 1970. Returns 0, -1 when the system refuses.
// Host build: only the in-process offset changes.
int Platform_SetRealtimeMS(uint64_t ms);

// Offset of the host build's wall clock from the machine's, in ms (0 on the device).
int64_t Platform_ClockOffsetMS(void);

// Tests: hold the wall clock at ms (it reads ms, steps move the held value) until
// released with 0, so a decision measured on the wall clock does not drift with
// the machine's load between a test's step and the code that reads the clock.
// On release the clock runs on from the held value.
void Platform_HoldRealtimeMS(uint64_t ms);

// Tests: make the next clock steps fail as a refused settimeofday would (1), or succeed (0).
void Platform_SetClockRefused(int refused);

// The program that runs the factory-reset script (called as "sh <script>"):
// "/bin/sh" on the device. A host build formats and reboots nothing, so it
// starts the script only through a launcher a test names here (a recording
// stand-in); without one there is none (NULL).
void Platform_SetResetLauncher(const char* path);
const char* Platform_ResetLauncher(void);
