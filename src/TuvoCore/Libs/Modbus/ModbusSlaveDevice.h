#pragma once
// A device of the model "MBS" with "data"/"type" "slave": the controller is a
// Modbus slave on a serial port or TCP address, through a daemon of its own
// (slave kinds of ModbusDaemon). Its consumed points (direction 0) stand in the
// daemon's tables for an outside master to read, written again after every
// daemon (re)start; what the outside master writes becomes the current value of
// the produced points (direction 1) mapped to those registers.
// Single-threaded. Log tag: "Modbus".
#include <jansson.h>

#include <cstdint>

#include "Modbus/ModbusDaemon.h"
#include "Modbus/ModbusPoint.h"
#include "VirtualDevice/VirtualManager.h"

typedef struct ModbusSlaveDevice {
  VirtualDevice* device;
  ModbusDaemon daemon;  // kind 2 or 3
  uint8_t masterConnected;
  ModbusPoint points[MODBUS_POINTS_MAX];
  int pointCount;
  ModbusRegisterIndex index[MODBUS_INDEX_MAX];
  int indexCount;
} ModbusSlaveDevice;

// 0; -1 no memory; -2 failed initialisation (logged).
int ModbusSlaveDevice_Create(VirtualDeviceModel* model, void* ctx, json_t* data, VirtualDevice* device);
// Disposes the link (daemon killed, socket removed) and frees the record. 0; -1 no such device.
int ModbusSlaveDevice_Destroy(void* ctx, const char* deviceId);
// 1 every pending value went out (or not connected); 0 a set-register frame was refused.
int ModbusSlaveDevice_Work(ModbusSlaveDevice* sd);
void ModbusSlaveDevice_OnReady(int connected, void* ctx);
void ModbusSlaveDevice_OnMessage(const uint8_t* frame, const uint8_t* payload, void* ctx);
