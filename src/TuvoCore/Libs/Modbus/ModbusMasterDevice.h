#pragma once
// Devices of the model "MBS" (description "Modbus Device"): "data"/"type"
// "master" makes the controller Modbus master of one unit on a bus (this
// file), "slave" makes it a Modbus slave itself (ModbusSlaveDevice.h). A
// master device maps its points to registers of its unit: produced points
// (direction 1) are subscribed at their poll interval and set from value
// frames; consumed points (direction 0) are written to the unit whenever a
// new value was written to them, and again on the next pass while a write is
// refused.
//
// A commit of new data keeps the device's points whose name stays (their
// connections with them), remakes those whose direction or type changed and
// removes the rest.
// Single-threaded. Log tag: "Modbus".
#include <jansson.h>

#include <cstdint>

#include "Modbus/ModbusPoint.h"
#include "VirtualDevice/VirtualManager.h"

struct ModbusMaster;

#define MBS_MODEL_ID "MBS"
#define MBS_MODEL_DESCRIPTION "Modbus Device"

typedef struct ModbusMasterDevice {
  VirtualDevice* device;
  uint8_t unitId;
  struct ModbusMaster* master;
  ModbusPoint points[MODBUS_POINTS_MAX];
  int pointCount;
  ModbusRegisterIndex index[MODBUS_INDEX_MAX];
  int indexCount;
  uint8_t online;
  // The daemon's error code last logged for this unit (0 none): the daemon
  // reports an error at every poll of a unit that is away, logged once until a
  // value arrives or the code changes.
  int32_t errorLogged;
} ModbusMasterDevice;

// Registers the model (create and destroy filled). 0; -1 refused (logged).
// A model already registered is taken as it is.
int MBS_Register(void);
// The registered model, or NULL.
VirtualDeviceModel* MBS_Model(void);
// By "type": 0 created; -1 no "type"; -2 another type or a failed create.
int MBS_Create(VirtualDeviceModel* model, void* ctx, json_t* data, VirtualDevice* device);
// 0; -1 no such device.
int MBS_Destroy(void* ctx, const char* deviceId);

// 0; -1 no memory; -2 failed initialisation (logged).
int ModbusMasterDevice_Create(VirtualDeviceModel* model, void* ctx, json_t* data, VirtualDevice* device);
// Unsubscribes as subscribed, leaves the master, frees the record. 0; -1 no such device.
int ModbusMasterDevice_Destroy(void* ctx, const char* deviceId);
void ModbusMasterDevice_Subscribe(ModbusMasterDevice* md);
// Payload of a value / error / status frame and its length.
void ModbusMasterDevice_OnValue(ModbusMasterDevice* md, const uint8_t* payload, int length);
void ModbusMasterDevice_OnError(ModbusMasterDevice* md, const uint8_t* payload, int length);
void ModbusMasterDevice_OnStatus(ModbusMasterDevice* md, const uint8_t* payload, int length);
// 1 nothing left to do; 0 a write was refused (retried on the next pass).
int ModbusMasterDevice_Work(ModbusMasterDevice* md);

// Shared by master and slave devices: makes the points of data's "points"
// (at most 64) into slots, reusing points of the device whose name stays.
// Returns the slot count.
// master: 1 master device texts and poll intervals, 0 slave device.
int ModbusDevice_MapPoints(VirtualDevice* device, const json_t* data, ModbusPoint* slots, int master);
// 0 when every number of the first 64 named point definitions fits its
// field; -1 at the first that does not (logged).
int ModbusDevice_CheckPoints(const json_t* data, int master);

// The link settings a device's data gives, each checked against its field:
// "tcp_port" 0..65535 (502), "baud" 0..INT32_MAX (9600), "parity" first
// character ('N'), "data_bits" (8) and "stop_bits" (1) 0..999, written as
// three characters at most on the daemon's command line.
typedef struct ModbusSerial {
  int tcpPort;
  int baud;
  char parity;
  int dataBits;
  int stopBits;
} ModbusSerial;
// 0; -1 a number that does not fit (logged as who).
int ModbusSerial_FromJson(ModbusSerial* out, const json_t* data, const char* who);
