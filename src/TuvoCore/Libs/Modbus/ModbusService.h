#pragma once
// The Modbus integration as a service ("Modbus", enabled by default): holds the
// daemon path ("app"/"daemon_path", default "/usr/bin/ModbusDaemon", at most
// 255 characters), makes the master registry and registers the device model
// "MBS" at Start, runs the periodic work of every Modbus device (pending writes
// to the equipment and into the slave tables), and at Stop takes every Modbus
// device's record down and ends every daemon. The devices stay listed; a later
// Start gives them their records again.
// Log tag: "ModbusService".
#include <jansson.h>

#include <cstdint>

#include "Modbus/ModbusDaemon.h"

struct Service;

#define MODBUSSERVICE_UUID "a3f7c2d1-5e84-4b09-91ac-6d2e8f305c17"
#define MODBUSSERVICE_NAME "Modbus"
#define MODBUSSERVICE_ICON "5881095"
#define MODBUSSERVICE_DEFAULT_DAEMON "/usr/bin/ModbusDaemon"

typedef struct ModbusService {
  struct Service* service;
  char daemonPath[MODBUSDAEMON_PATH_MAX + 1];
} ModbusService;

extern ModbusService* g_ModbusService;

// 0, 1 exists, -1 no memory, -2 registration failed (logged).
int ModbusService_Initialize(void);
// Stops the service (devices' records, daemons) and unregisters it; the
// controller calls it before the device manager goes.
void ModbusService_Dispose(void);

// The service's operations (context: g_ModbusService).
json_t* ModbusService_Configure(void* context, json_t* app);
int ModbusService_Start(void* context);
// 1 every device's work is done; 0 something is left (run again at once).
int ModbusService_Work(void* context, uint64_t now);
int ModbusService_Stop(void* context);
