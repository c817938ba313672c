#pragma once
// The Modbus service as the controller sees it: registered as "Modbus"
// (enabled by default). Present form: the registration only; the daemon links
// and their devices are not here yet.
// Log tag: "ModbusService".
#define MODBUSSERVICE_UUID "a3f7c2d1-5e84-4b09-91ac-6d2e8f305c17"
#define MODBUSSERVICE_NAME "Modbus"

// 0, 1 exists, -1 no memory, -2 registration failed.
int ModbusService_Initialize(void);
