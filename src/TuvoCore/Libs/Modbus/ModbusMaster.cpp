#include "Modbus/ModbusMaster.h"

#include <cstdio>
#include <cstring>

#include "Modbus/ModbusMasterDevice.h"
#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"

#define TAG "ModbusMaster"

ModbusMasterRegistry* g_ModbusMasterRegistry = NULL;

int ModbusMaster_Initialize(ModbusMaster* m, const char* port, int baud, char parity, int dataBits, int stopBits,
                            const char* daemonPath) {
  memset(m, 0, sizeof *m);
  snprintf(m->name, sizeof m->name, "%s", port != NULL ? port : "");
  m->baud = baud;
  m->parity = parity;
  m->dataBits = dataBits;
  m->stopBits = stopBits;
  return ModbusDaemon_Initialize(&m->daemon, port, baud, parity, dataBits, stopBits, daemonPath,
                                 ModbusMaster_OnMessage, ModbusMaster_OnReady, m);
}

int ModbusMaster_InitializeTCP(ModbusMaster* m, const char* host, int port, const char* daemonPath) {
  memset(m, 0, sizeof *m);
  snprintf(m->host, sizeof m->host, "%s", host != NULL ? host : "");
  char key[96];
  snprintf(key, sizeof key, "%.63s:%d", m->host, port);
  snprintf(m->name, sizeof m->name, "%.*s", (int)sizeof m->name - 1, key);
  m->port = port;
  return ModbusDaemon_InitializeTCP(&m->daemon, host, port, daemonPath, ModbusMaster_OnMessage, ModbusMaster_OnReady,
                                    m);
}

void ModbusMaster_Dispose(ModbusMaster* m) {
  if (m == NULL) return;
  ModbusDaemon_Dispose(&m->daemon);
  memset(m->slaves, 0, sizeof m->slaves);
  m->slaveCount = 0;
}

int ModbusMaster_AddSlave(ModbusMaster* m, ModbusMasterDevice* device) {
  for (int i = 0; i < MODBUSMASTER_SLAVES_MAX; i++) {
    if (m->slaves[i] == NULL) {
      m->slaves[i] = device;
      m->slaveCount++;
      return 0;
    }
  }
  return -1;
}

void ModbusMaster_RemoveSlave(ModbusMaster* m, ModbusMasterDevice* device) {
  for (int i = 0; i < MODBUSMASTER_SLAVES_MAX; i++) {
    if (m->slaves[i] == device) {
      m->slaves[i] = NULL;
      m->slaveCount--;
      return;
    }
  }
}

ModbusMasterDevice* ModbusMaster_FindSlave(ModbusMaster* m, uint8_t unit) {
  for (int i = 0; i < MODBUSMASTER_SLAVES_MAX; i++)
    if (m->slaves[i] != NULL && m->slaves[i]->unitId == unit) return m->slaves[i];
  return NULL;
}

void ModbusMaster_Subscribe(ModbusMaster* m, const uint8_t payload[10]) { ModbusDaemon_SendSubscribe(&m->daemon, payload); }

void ModbusMaster_Unsubscribe(ModbusMaster* m, const uint8_t payload[6]) {
  ModbusDaemon_SendUnsubscribe(&m->daemon, payload);
}

int ModbusMaster_Write(ModbusMaster* m, const uint8_t* payload) { return ModbusDaemon_SendWrite(&m->daemon, payload); }

int ModbusMaster_IsReady(ModbusMaster* m) { return m != NULL && ModbusDaemon_IsReady(&m->daemon); }

void ModbusMaster_OnReady(int connected, void* ctx) {
  ModbusMaster* m = static_cast<ModbusMaster*>(ctx);
  if (connected) {
    for (int i = 0; i < MODBUSMASTER_SLAVES_MAX; i++)
      if (m->slaves[i] != NULL) ModbusMasterDevice_Subscribe(m->slaves[i]);
    return;
  }
  NLOG(NLOG_WRN, TAG, "ModbusMaster(%s): Daemon lost — notifying %d slave(s)", m->name, m->slaveCount);
  for (int i = 0; i < MODBUSMASTER_SLAVES_MAX; i++) {
    if (m->slaves[i] == NULL) continue;
    uint8_t status[2] = {m->slaves[i]->unitId, 0};
    ModbusMasterDevice_OnStatus(m->slaves[i], status, 2);
  }
}

void ModbusMaster_OnMessage(const uint8_t* frame, const uint8_t* payload, void* ctx) {
  ModbusMaster* m = static_cast<ModbusMaster*>(ctx);
  int type = frame[0];
  int length = (frame[1] << 8) | frame[2];
  if (type != MODBUS_MSG_VALUE && type != MODBUS_MSG_ERROR && type != MODBUS_MSG_STATUS) {
    NLOG(NLOG_ERR, TAG, "ModbusMaster(%s): Unknown message type %d", m->name, type);
    return;
  }
  // Without a unit byte the frame names nobody.
  if (length < 1) return;
  ModbusMasterDevice* device = ModbusMaster_FindSlave(m, payload[0]);
  if (type == MODBUS_MSG_VALUE) {
    if (device == NULL) {
      NLOG(NLOG_ERR, TAG, "ModbusMaster(%s): Value for unknown slave_id=%d", m->name, payload[0]);
      return;
    }
    ModbusMasterDevice_OnValue(device, payload, length);
  } else if (device != NULL) {
    if (type == MODBUS_MSG_ERROR)
      ModbusMasterDevice_OnError(device, payload, length);
    else
      ModbusMasterDevice_OnStatus(device, payload, length);
  }
}

// --- registry ------------------------------------------------------------------

int ModbusMasterRegistry_Initialize(ModbusMasterRegistry* r, const char* daemonPath) {
  memset(r, 0, sizeof *r);
  snprintf(r->daemonPath, sizeof r->daemonPath, "%s", daemonPath != NULL ? daemonPath : "");
  return 0;
}

int ModbusMasterRegistry_InitializeGlobal(const char* daemonPath) {
  if (g_ModbusMasterRegistry != NULL) return 1;
  ModbusMasterRegistry* r = static_cast<ModbusMasterRegistry*>(WAllocator_Calloc(sizeof *r));
  if (r == NULL) return -1;
  int rc = ModbusMasterRegistry_Initialize(r, daemonPath);
  g_ModbusMasterRegistry = r;
  return rc;
}

ModbusMaster* ModbusMasterRegistry_Find(ModbusMasterRegistry* r, const char* name) {
  if (r == NULL || name == NULL) return NULL;
  for (int i = 0; i < MODBUSMASTER_MAX; i++)
    if (r->masters[i] != NULL && strcmp(r->masters[i]->name, name) == 0) return r->masters[i];
  return NULL;
}

static int FreeSlot(ModbusMasterRegistry* r) {
  for (int i = 0; i < MODBUSMASTER_MAX; i++)
    if (r->masters[i] == NULL) return i;
  return -1;
}

ModbusMaster* ModbusMasterRegistry_GetOrCreate(ModbusMasterRegistry* r, const char* port, int baud, char parity,
                                               int dataBits, int stopBits) {
  if (r == NULL || port == NULL) return NULL;
  ModbusMaster* m = ModbusMasterRegistry_Find(r, port);
  if (m != NULL) return m;
  int slot = FreeSlot(r);
  if (slot < 0) return NULL;
  m = static_cast<ModbusMaster*>(WAllocator_Calloc(sizeof *m));
  if (m == NULL) return NULL;
  if (ModbusMaster_Initialize(m, port, baud, parity, dataBits, stopBits, r->daemonPath) != 0) {
    NLOG(NLOG_ERR, TAG, "ModbusMasterRegistry: Failed to initialize master for %s", port);
    WAllocator_Free(m);
    return NULL;
  }
  r->masters[slot] = m;
  r->count++;
  return m;
}

ModbusMaster* ModbusMasterRegistry_GetOrCreateTCP(ModbusMasterRegistry* r, const char* host, int port) {
  if (r == NULL || host == NULL) return NULL;
  char key[96];
  snprintf(key, sizeof key, "%.63s:%d", host, port);
  key[MODBUSDAEMON_TEXT_MAX] = '\0';
  ModbusMaster* m = ModbusMasterRegistry_Find(r, key);
  if (m != NULL) return m;
  int slot = FreeSlot(r);
  if (slot < 0) return NULL;
  m = static_cast<ModbusMaster*>(WAllocator_Calloc(sizeof *m));
  if (m == NULL) return NULL;
  if (ModbusMaster_InitializeTCP(m, host, port, r->daemonPath) != 0) {
    NLOG(NLOG_ERR, TAG, "ModbusMasterRegistry: Failed to initialize TCP master for %s", key);
    WAllocator_Free(m);
    return NULL;
  }
  r->masters[slot] = m;
  r->count++;
  return m;
}

void ModbusMasterRegistry_Dispose(ModbusMasterRegistry* r) {
  if (r == NULL) return;
  for (int i = 0; i < MODBUSMASTER_MAX; i++) {
    if (r->masters[i] == NULL) continue;
    ModbusMaster_Dispose(r->masters[i]);
    WAllocator_Free(r->masters[i]);
    r->masters[i] = NULL;
  }
  r->count = 0;
}

void ModbusMasterRegistry_DisposeGlobal(void) {
  ModbusMasterRegistry* r = g_ModbusMasterRegistry;
  if (r == NULL) return;
  g_ModbusMasterRegistry = NULL;
  ModbusMasterRegistry_Dispose(r);
  WAllocator_Free(r);
}
