#pragma once
// The service "Hardware": brings the I/O board up and down. Start opens the
// board's serial port ("/dev/ttyUSB4", 115200 8N1) and the framed link over it,
// the settings image "hardware.dat" with its block layer and file system, the
// board object (g_Hardware) and the hardware master. The master's priority
// task pumps, on every main-loop pass, the link, the board, the front panel's
// display driver and, every 10 ms, the front-panel render tick; it opens the
// panel's serial bridge on "/dev/ttyUSB3" and routes knob and button input to
// the service "Oled"; it answers "Discover" on the cloud session
// "STRING(Hardware)"; once an hour it compares the board's RTC ("INT/RTC")
// with network time. Stop releases everything it made (ports, image, panel).
//
// Clock check: the RTC sets the system clock only while the clock was never
// set from a trusted source (g_SystemTimeMS_IsSet 0): an unauthenticated,
// possibly stale board clock never overrides network or cloud time. The RTC
// follows network time whenever they differ by more than 4000 ms, and also
// when the board sent no RTC report since the last check.
// Log tags: "HardwareService", "HardwareMaster".
#include <cstdint>

#include "Hardware/Hardware.h"
#include "Hardware/HardwareStorage.h"
#include "Serial/Serial.h"
#include "vOvi/vOviLink.h"

struct Service;
struct StateMachineTask;
struct vOviSession;
struct ComMessage;
struct NTPClient;
struct I2C_Serial;
struct SH1106;
struct Display;

#define HARDWARESERVICE_UUID "0efaeefa-135f-487b-aea1-4067078e4d5f"
#define HARDWARESERVICE_NAME "Hardware"
#define HARDWARESERVICE_ICON "5807222"
#define HARDWARESERVICE_BAUD 115200
#define HARDWAREMASTER_UTILIZER "420e25aa-b2ae-4ea8-9db0-5487dc11fb35"
#define HARDWAREMASTER_FUNCTION "STRING(Hardware)"
#define HARDWAREMASTER_CHANNEL "UI8(1)"
#define HARDWAREMASTER_CLOCK_PERIOD_MS 3600000ull
#define HARDWAREMASTER_CLOCK_TOLERANCE_MS 4000
#define HARDWAREMASTER_RENDER_MS 10
#define HARDWAREMASTER_RTC_NAME "INT/RTC"

typedef struct HardwareMaster {
  Hardware* board;
  struct vOviSession* session;    // "STRING(Hardware)" on the cloud network's device
  struct StateMachineTask* task;  // priority task running HardwareMaster_Work
  uint64_t nextRender;
  uint64_t now;  // the time of the current pass: button presses are stamped with it
  uint8_t lastPeerOnline;
  uint8_t lastEraseState;
  uint8_t timer;  // the hourly clock check is scheduled
  Serial panelPort;  // "/dev/ttyUSB3"
  struct I2C_Serial* bridge;
  struct Display* display;
  struct SH1106* driver;
} HardwareMaster;

typedef struct HardwareService {
  struct Service* service;
  Serial port;
  vOviLink link;
  HardwareStorage storage;  // "hardware.dat", its block layer and file system
  HardwareMaster master;
  uint8_t started;
} HardwareService;

extern HardwareService* g_HardwareService;

// 0; 1 registered already; -1 no memory; -2 registration failed (logged).
int HardwareService_Initialize(void);
// -1 without the record; 0.
int HardwareService_Start(void* context);
int HardwareService_Stop(void* context);
// Stops the running service through the framework (it starts again on the
// framework's next visit while it stays enabled).
void HardwareService_StopService(void);
// Stops the service and frees the record.
void HardwareService_Dispose(void);

// 0; -1 the session cannot be made (without a cloud network the master runs
// without it), -2 the task cannot be made.
int HardwareMaster_Initialize(HardwareMaster* master, Hardware* board);
// Removes the timer, the session and the task and frees the panel (bridge, driver, frame buffer, port).
void HardwareMaster_Dispose(HardwareMaster* master);
void HardwareMaster_Work(struct StateMachineTask* task, uint64_t now);
// One pass with a given time (the task's work; tests call it).
void HardwareMaster_Pass(HardwareMaster* master, uint64_t now);
int HardwareMaster_MessageReceived(void* master, struct ComMessage* message, uint64_t now);
// The hourly timer: starts a network-time query; its start result.
int HardwareMaster_SchedulerTask(HardwareMaster* master);
void HardwareMaster_NTP_Callback(struct NTPClient* client, uint64_t now, uint8_t error, void* master,
                                 uint64_t networkTime);
void I2C_Serial_Callback(struct I2C_Serial* bridge, int event, int input, void* master);
void HardwareMaster_OnDisplayPresence(struct SH1106* driver, int present, void* master);
int I2C_Serial_RegisterDeviceVoid(void* bridge, uint8_t address, void (*handler)(void*, uint8_t, int), void* context);
