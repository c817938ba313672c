#pragma once
// The service "Hardware": brings the I/O board up and down. Start opens the
// board's serial port ("/dev/ttyUSB4", 115200 8N1) and the framed link over it,
// the settings image "hardware.dat" with its block layer and file system, the
// board object (g_Hardware) and the hardware master, whose priority task pumps
// the link and the board on every main-loop pass. Stop disposes the board, the
// master and the port. The controller service registers it at start; the
// service framework starts and stops it.
// Log tag: "HardwareService".
#include <cstdint>

#include "Hardware/Hardware.h"
#include "Hardware/HardwareStorage.h"
#include "Serial/Serial.h"
#include "vOvi/vOviLink.h"

struct Service;
struct StateMachineTask;

#define HARDWARESERVICE_UUID "0efaeefa-135f-487b-aea1-4067078e4d5f"
#define HARDWARESERVICE_NAME "Hardware"
#define HARDWARESERVICE_ICON "5807222"
#define HARDWARESERVICE_BAUD 115200

typedef struct HardwareMaster {
  Hardware* board;
  struct StateMachineTask* task;  // priority task running HardwareMaster_Work
  uint8_t lastPeerOnline;
  uint8_t lastEraseState;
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

// 0; -2 the task cannot be made.
int HardwareMaster_Initialize(HardwareMaster* master, Hardware* board);
void HardwareMaster_Dispose(HardwareMaster* master);
void HardwareMaster_Work(struct StateMachineTask* task, uint64_t now);
