#pragma once
// The controller's side of one Modbus bus (serial port or TCP endpoint) in the
// master role: one daemon link, the master devices (units) that use the bus,
// routing of the daemon's frames by unit id, and a fresh subscription of every
// unit whenever the daemon comes (back) up. The registry (g_ModbusMasterRegistry,
// made by the Modbus service's Start) holds up to 8 masters, created on first
// use and kept until it is disposed, and the daemon path every daemon of the
// controller is started with (slave daemons included).
//
// Names are compared exactly: "/dev/ttyUSB0" and "/dev//ttyUSB0" are two
// masters, and the second is refused by its link (same socket path).
// Single-threaded. Log tag: "ModbusMaster".
#include <cstdint>

#include "Modbus/ModbusDaemon.h"

struct ModbusMasterDevice;

#define MODBUSMASTER_MAX 8
#define MODBUSMASTER_SLAVES_MAX 32

typedef struct ModbusMaster {
  char name[MODBUSDAEMON_TEXT_MAX + 1];  // port path, or "%s:%d" of host and port
  int baud;
  char parity;
  int dataBits;
  int stopBits;
  char host[MODBUSDAEMON_TEXT_MAX + 1];
  int port;
  ModbusDaemon daemon;  // kind 0 or 1
  struct ModbusMasterDevice* slaves[MODBUSMASTER_SLAVES_MAX];
  int slaveCount;
} ModbusMaster;

typedef struct ModbusMasterRegistry {
  ModbusMaster* masters[MODBUSMASTER_MAX];
  int count;
  char daemonPath[MODBUSDAEMON_PATH_MAX + 1];
} ModbusMasterRegistry;

extern ModbusMasterRegistry* g_ModbusMasterRegistry;

// 0; 1 exists already; -1 no memory.
int ModbusMasterRegistry_InitializeGlobal(const char* daemonPath);
// Empties the registry and copies the path (cut to 255). 0.
int ModbusMasterRegistry_Initialize(ModbusMasterRegistry* registry, const char* daemonPath);
// First master, in slot order, with exactly that name; NULL.
ModbusMaster* ModbusMasterRegistry_Find(ModbusMasterRegistry* registry, const char* name);
// The master of the bus (an existing one keeps its settings); NULL when 8
// exist, without memory, or when its link refuses (logged).
ModbusMaster* ModbusMasterRegistry_GetOrCreate(ModbusMasterRegistry* registry, const char* port, int baud,
                                               char parity, int dataBits, int stopBits);
ModbusMaster* ModbusMasterRegistry_GetOrCreateTCP(ModbusMasterRegistry* registry, const char* host, int port);
// Disposes and frees every master (their daemons are killed).
void ModbusMasterRegistry_Dispose(ModbusMasterRegistry* registry);
void ModbusMasterRegistry_DisposeGlobal(void);

// The link's result (0, -1 no task, -2 refused text, -3 socket path taken).
int ModbusMaster_Initialize(ModbusMaster* master, const char* port, int baud, char parity, int dataBits, int stopBits,
                            const char* daemonPath);
int ModbusMaster_InitializeTCP(ModbusMaster* master, const char* host, int port, const char* daemonPath);
// Disposes the link and empties the slots (the devices are not told).
void ModbusMaster_Dispose(ModbusMaster* master);
// 0; -1 when 32 slaves are listed.
int ModbusMaster_AddSlave(ModbusMaster* master, struct ModbusMasterDevice* device);
void ModbusMaster_RemoveSlave(ModbusMaster* master, struct ModbusMasterDevice* device);
// First listed device, in slot order, with that unit id; NULL.
struct ModbusMasterDevice* ModbusMaster_FindSlave(ModbusMaster* master, uint8_t unit);
void ModbusMaster_Subscribe(ModbusMaster* master, const uint8_t payload[10]);
void ModbusMaster_Unsubscribe(ModbusMaster* master, const uint8_t payload[6]);
// The link's send result.
int ModbusMaster_Write(ModbusMaster* master, const uint8_t* payload);
int ModbusMaster_IsReady(ModbusMaster* master);
// The link's frame and ready callbacks (context: the master).
void ModbusMaster_OnMessage(const uint8_t* frame, const uint8_t* payload, void* ctx);
void ModbusMaster_OnReady(int connected, void* ctx);
