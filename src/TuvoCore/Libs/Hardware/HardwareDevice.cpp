// The board as the device "IO": its model operations, the device data clients
// read and commit, and the EEPROM reset that asks the board to erase its
// settings, follows it through its restart and waits for the re-sync.
#include <cstdio>
#include <cstring>

#include "Hardware/Hardware.h"
#include "Hardware/SensorCurve.h"
#include "JSON/JSON.h"
#include "NLog/NLog.h"
#include "TuvoCore.h"
#include "VirtualDevice/VirtualDevice.h"
#include "VirtualDevice/VirtualManager.h"
#include "portability/portability.h"
#include "vOvi/vOviSession.h"

#define TAG "Hardware"

// --- model and device ------------------------------------------------------------

int Hardware_RegisterModel(Hardware* b) {
  VirtualDeviceModel* model = VirtualManager_RegisterModel(b, "device", HARDWARE_MODEL_ID, HARDWARE_MODEL_DESCRIPTION);
  if (model == NULL) {
    NLOG(NLOG_ERR, TAG, "VirtualManager_RegisterModel failed");
    return -1;
  }
  // The board keeps its own settings: nothing of the device goes to a file.
  model->noFiles = 1;
  model->create = Hardware_CreateHandle;
  model->getHandle = Hardware_GetHandle;
  model->destroy = Hardware_DestroyHandle;
  model->reset = Hardware_Reset;
  model->resetStatus = Hardware_ResetStatus;
  model->sensorInstall = Hardware_SensorInstall;
  model->sensorDelete = Hardware_SensorDelete;
  model->firmwareStatus = Hardware_FirmwareStatus;
  model->firmwareStart = Hardware_FirmwareStart;
  b->model = model;
  json_t* j = json_object();
  json_object_set_new(j, "id", json_string(ComID_ToString(&g_TuvoCore.deviceId)));
  json_object_set_new(j, "name", json_string(HARDWARE_MODEL_DESCRIPTION));
  VirtualDevice* device = NULL;
  int rc = VirtualManager_CreateDevice(HARDWARE_MODEL_ID, j, &device);
  json_decref(j);
  if (rc < 0 || device == NULL) {
    NLOG(NLOG_ERR, TAG, "VirtualManager_CreateDevice failed: %i", rc);
    return rc < 0 ? rc : -1;
  }
  b->device = device;
  Hardware_RefreshVirtualData(b);
  return 0;
}

void Hardware_UnregisterModel(Hardware* b) {
  if (b->device != NULL && g_VirtualManager != NULL) VirtualManager_DestroyDevice(&b->device, 0);
  b->device = NULL;
  if (b->model != NULL && g_VirtualManager != NULL) VirtualManager_UnregisterModel(b->model);
  b->model = NULL;
}

int Hardware_DestroyHandle(void* board, const char* deviceId) {
  (void)board;
  (void)deviceId;
  return 0;
}

void Hardware_RefreshVirtualData(Hardware* b) {
  if (b == NULL || b->device == NULL || b->device->json == NULL) return;
  json_object_set_new(b->device->json, "data", Hardware_GetHandle(b));
}

// What the device data and the firmware status both show of the board.
static void AddHardwareInfo(json_t* j, const Hardware* b) {
  json_object_set_new(j, "deviceType", json_string(HARDWARE_DEVICE_TYPE));
  json_object_set_new(j, "revision", json_integer(1));
  json_object_set_new(j, "mode", json_integer(b->mcuInfo.mode));
  json_object_set_new(j, "modelName", json_string(b->mcuInfo.modelName));
  json_object_set_new(j, "modelID", json_integer(b->mcuInfo.modelID));
  json_object_set_new(j, "hwVersion", json_integer(b->mcuInfo.hwVersion));
  json_object_set_new(j, "hwBeta", json_boolean(b->mcuInfo.hwBeta));
}

json_t* Hardware_GetHandle(void* board) {
  Hardware* b = (Hardware*)board;
  json_t* root = json_object();
  json_object_set_new(root, "version", json_integer(2));
  json_t* hw = json_object();
  json_object_set_new(hw, "fwTarget", json_integer(b->fwTarget));
  json_object_set_new(hw, "fwRelease", json_string(b->fwRelease));
  AddHardwareInfo(hw, b);
  json_object_set_new(hw, "fwVersion", json_integer(b->mcuInfo.fwVersion));
  json_object_set_new(hw, "fwLatest", json_integer(b->mcuInfo.fwLatest));
  json_object_set_new(root, "hardware", hw);
  json_t* list = json_array();
  for (LinkedListNode* n = b->peripherals.first; n != NULL; n = n->next) {
    Peripheral* p = (Peripheral*)n->item;
    json_t* o = json_object();
    json_object_set_new(o, "index", json_integer(p->index));
    json_object_set_new(o, "id", json_integer(p->id));
    json_object_set_new(o, "type", json_string(Peripheral_Type_Names[p->type < PERIPHERAL_TYPE_COUNT ? p->type : 0]));
    json_object_set_new(o, "direction", json_string(Peripheral_Direction_Names[p->direction <= 2 ? p->direction : 0]));
    json_object_set_new(o, "name", json_string(p->name));
    json_object_set_new(o, "enabled", json_boolean(p->enabled));
    json_object_set_new(o, "configured", json_boolean(p->configured));
    json_object_set_new(o, "logInterval", json_integer(p->logInterval));
    json_t* settings = NULL;
    if (p->settings != NULL && p->type < PERIPHERAL_TYPE_COUNT && Peripheral_Functions_ToJSON[p->type] != NULL)
      settings = Peripheral_Functions_ToJSON[p->type](p->settings);
    json_object_set_new(o, "settings", settings != NULL ? settings : json_object());
    json_array_append_new(list, o);
  }
  json_object_set_new(root, "peripherals", list);
  json_t* sensors = SensorCurve_ListJSON();
  json_object_set_new(root, "sensors", sensors != NULL ? sensors : json_array());
  return root;
}

// 0, or the failing result of the I/O's save.
static int ApplyPeripheral(Hardware* b, json_t* o) {
  json_t* index = json_object_get(o, "index");
  if (!json_is_integer(index)) return 0;
  json_int_t i = json_integer_value(index);
  if (i < 0 || i > 0xFFFF) return 0;
  Peripheral* p = Hardware_GetPeripheral(b, (uint16_t)i);
  if (p == NULL) return 0;
  const char* name = json_string_value(json_object_get(o, "name"));
  if (name != NULL) Peripheral_SetName(p, name);
  const char* direction = json_string_value(json_object_get(o, "direction"));
  if (direction != NULL) p->direction = (uint8_t)Peripheral_Direction_FromName(direction);
  json_t* enabled = json_object_get(o, "enabled");
  if (enabled != NULL)
    p->enabled = (json_is_true(enabled) || (json_is_integer(enabled) && json_integer_value(enabled) != 0)) ? 1 : 0;
  json_t* interval = json_object_get(o, "logInterval");
  // The record holds 32 bits: a number outside them would be wrapped into another interval.
  if (json_is_integer(interval) && (json_integer_value(interval) < 0 || json_integer_value(interval) > 0xFFFFFFFFll)) {
    NLOG(NLOG_ERR, TAG, "Hardware: refused the logInterval of I/O %u: %lld", (unsigned)p->index,
         (long long)json_integer_value(interval));
  } else if (json_is_integer(interval) && (uint32_t)json_integer_value(interval) != p->logInterval) {
    p->logInterval = (uint32_t)json_integer_value(interval);
    // The point carries its interval from creation: make it again.
    if (p->point != NULL && b->device != NULL) VirtualDevice_DestroyPoint(b->device, &p->point);
    p->point = NULL;
  }
  json_t* settings = json_object_get(o, "settings");
  if (json_is_object(settings) && p->type < PERIPHERAL_TYPE_COUNT && Peripheral_Functions_FromJSON[p->type] != NULL) {
    Buffer buffer;
    if (Buffer_Allocate(&buffer, 128, 1) == 0) {
      // Settings that cannot be held as given are refused whole: the I/O keeps its old ones.
      int rc = Peripheral_Functions_FromJSON[p->type](settings, &buffer);
      if (rc == 0) rc = Peripheral_SetupType(p, p->type, &buffer);
      if (rc != 0) NLOG(NLOG_ERR, TAG, "Hardware: refused the settings of I/O %u: %i", (unsigned)p->index, rc);
      Buffer_Free(&buffer);
    }
  }
  Peripheral_SyncVirtualPoint(p);
  p->saveTime = SystemTimeMS(NULL);
  p->syncState = PERIPHERAL_SYNC_NEEDED;
  return Peripheral_Save(p);
}

// The device framework keeps the object a commit handed over as the device
// data: it is made to show what the board holds, so a setting that was
// refused or cut shows as kept, never as sent.
static void ShowKept(Hardware* b, json_t* data, VirtualDevice* device) {
  json_t* kept = Hardware_GetHandle(b);
  if (kept == NULL) return;
  json_object_clear(data);
  json_object_update(data, kept);
  json_decref(kept);
  if (b->device != NULL && device == b->device && b->device->json != NULL)
    json_object_set(b->device->json, "data", data);
  else
    Hardware_RefreshVirtualData(b);
}

int Hardware_CreateHandle(VirtualDeviceModel* model, void* board, json_t* data, VirtualDevice* device) {
  (void)model;
  Hardware* b = (Hardware*)board;
  if (b == NULL) return 0;
  if (b->device == NULL) b->device = device;
  if (data == NULL) return 0;
  if (!json_is_object(data)) {
    // Nothing of the board could show it: refused, the device keeps its data.
    NLOG(NLOG_ERR, TAG, "Hardware: refused device data that is not an object");
    return -1;
  }
  // The board's refresh may drop the device's own reference to data.
  json_incref(data);
  int failed = 0;
  json_t* hw = json_object_get(data, "hardware");
  const char* release = json_string_value(json_object_get(hw, "fwRelease"));
  // The release goes into firmware paths and server addresses: a commit with
  // anything but a plain name changes nothing of the board settings.
  if (release != NULL && !QuorvaneBootloaderClient_NameUsable(release, HARDWARE_RELEASE_MAX)) {
    NLOG(NLOG_ERR, TAG, "Hardware: refused fwRelease '%.40s': not a plain name of 1 to %d characters", release,
         HARDWARE_RELEASE_MAX);
  } else if (json_is_object(hw)) {
    int changed = 0;
    json_t* target = json_object_get(hw, "fwTarget");
    // A target beyond int is none (its low 32 bits would name another release).
    if (json_is_integer(target) && json_integer_value(target) >= INT32_MIN && json_integer_value(target) <= INT32_MAX &&
        (int32_t)json_integer_value(target) != b->fwTarget) {
      b->fwTarget = (int32_t)json_integer_value(target);
      b->mcuInfo.fwTarget = b->fwTarget;
      changed = 1;
    }
    if (release != NULL && strncmp(release, b->fwRelease, HARDWARE_RELEASE_MAX) != 0) {
      snprintf(b->fwRelease, sizeof b->fwRelease, "%s", release);
      snprintf(b->mcuInfo.fwRelease, sizeof b->mcuInfo.fwRelease, "%s", release);
      changed = 1;
    }
    if (changed) {
      if (Hardware_Save(b, "device data", 1) != 0) failed = 1;
      b->synced = 0;
      Hardware_Wake(b);
    }
  }
  json_t* list = json_object_get(data, "peripherals");
  if (json_is_array(list)) {
    size_t i;
    json_t* o;
    json_array_foreach(list, i, o) {
      if (json_is_object(o) && ApplyPeripheral(b, o) != 0) failed = 1;
    }
    if (Hardware_Save(b, "device data", 1) != 0) failed = 1;
  }
  ShowKept(b, data, device);
  json_decref(data);
  // A change the image does not hold is no commit: the framework puts the
  // old data back, and what failed to be saved is written again later.
  if (failed) NLOG(NLOG_ERR, TAG, "Hardware: the committed device data could not be saved");
  return failed ? -1 : 0;
}

int Hardware_SensorInstall(void* board, const char* name, json_t* json) {
  int rc = SensorCurve_Install(name, json);
  if (rc == 0) Hardware_RefreshVirtualData((Hardware*)board);
  return rc;
}

int Hardware_SensorDelete(void* board, const char* name) {
  int rc = SensorCurve_Delete(name);
  if (rc == 0) Hardware_RefreshVirtualData((Hardware*)board);
  return rc;
}

json_t* Hardware_FirmwareStatus(void* board) {
  Hardware* b = (Hardware*)board;
  json_t* j = json_object();
  AddHardwareInfo(j, b);
  QuorvaneBootloaderClient* c = b->bootloader;
  int state = c != NULL ? c->state : 0;
  if (state < 0 || state > QBC_STATE_SPRCHALT) state = 0;
  json_object_set_new(j, "state", json_integer(state));
  json_object_set_new(j, "stateStr", json_string(QuorvaneBootloaderClient_StateText(state)));
  json_object_set_new(j, "progress", json_real(c != NULL ? c->progress : 0.0));
  json_object_set_new(j, "current", json_integer(b->mcuInfo.fwVersion));
  json_object_set_new(j, "target", json_integer(c != NULL ? c->target : 0));
  json_object_set_new(j, "latest", json_integer(b->mcuInfo.fwLatest));
  json_object_set_new(j, "error", json_integer(c != NULL ? c->error : 0));
  return j;
}

int Hardware_FirmwareStart(void* board, const char* deviceId, json_t* params) {
  (void)deviceId;
  Hardware* b = (Hardware*)board;
  json_t* v = json_object_get(params, "version");
  // A version beyond int is none, not its low 32 bits.
  uint32_t version =
      json_is_integer(v) ? (uint32_t)(int32_t)JSON_getIntRange(params, "version", INT32_MIN, INT32_MAX, 0, NULL) : 0;
  int32_t oldTarget = b->fwTarget, oldCopy = b->mcuInfo.fwTarget;
  uint64_t oldTime = b->saveTime;
  b->fwTarget = (int32_t)version;
  b->mcuInfo.fwTarget = b->fwTarget;
  NLOG(NLOG_WRN, TAG, "Hardware_FirmwareStart: immediate firmware update requested (version=%u)", (unsigned)version);
  if (Hardware_Save(b, "FirmwareStart", 1) != 0) {
    // A target the image does not hold is not started: the request changes
    // nothing, and the settings as they were are written again later.
    b->fwTarget = oldTarget;
    b->mcuInfo.fwTarget = oldCopy;
    b->saveTime = oldTime;
    return -1;
  }
  b->synced = 0;
  Hardware_Wake(b);
  return QuorvaneBootloaderClient_StartUpdate(b->bootloader, version) == 0 ? 0 : -1;
}

// --- EEPROM reset --------------------------------------------------------------------

json_t* Hardware_ResetStatus(void* board) {
  Hardware* b = (Hardware*)board;
  int state = b->eraseState > 5 ? 0 : b->eraseState;
  int error = b->eraseError > 6 ? 0 : b->eraseError;
  json_t* j = json_object();
  json_object_set_new(j, "state", json_integer(state));
  json_object_set_new(j, "stateStr", json_string(Hardware_EraseState_Str[state]));
  json_object_set_new(j, "error", json_integer(error));
  json_object_set_new(j, "errorStr", json_string(Hardware_EraseError_Str[error]));
  json_object_set_new(j, "peerOnline", json_boolean(b->peerOnline));
  return j;
}

void Hardware_EraseFail(Hardware* b, int error) {
  Hardware_Wake(b);
  b->eraseState = HARDWARE_ERASE_FAILED;
  b->eraseError = (uint8_t)error;
  b->eraseDeadline = 0;
  NLOG(NLOG_ERR, TAG, "Hardware_Reset: EEPROM reset FAILED: %s", Hardware_EraseErrorText(error));
}

int Hardware_ResetEx(Hardware* b, int resync) {
  if (b == NULL) return -2;
  if (b->eraseState >= HARDWARE_ERASE_SENT && b->eraseState <= HARDWARE_ERASE_SYNCING) {
    NLOG(NLOG_WRN, TAG, "Hardware_Reset: EEPROM reset already in progress (%s)", Hardware_EraseStateText(b->eraseState));
    return 0;
  }
  NLOG(NLOG_WRN, TAG, "Hardware_Reset: EEPROM reset requested");
  if (Hardware_BootloaderBusy(b)) {
    Hardware_EraseFail(b, 2);
    return -1;
  }
  if (!b->peerOnline) {
    Hardware_EraseFail(b, 1);
    return -2;
  }
  Hardware_Wake(b);
  b->eraseState = HARDWARE_ERASE_SENT;
  b->eraseError = 0;
  b->eraseDeadline = 0;
  b->erasePending = 1;
  b->eraseSendAt = 0;
  b->eraseResync = (uint8_t)(resync ? 1 : 0);
  return 0;
}

int Hardware_Reset(void* board, const char* deviceId) {
  (void)deviceId;
  return Hardware_ResetEx((Hardware*)board, 1);
}

int Hardware_ResetNoSync(Hardware* b) { return Hardware_ResetEx(b, 0); }

int Hardware_EraseEEPROM_Callback(void* board, int event, ComMessage* message, void* argument, uint64_t now) {
  (void)board;
  (void)message;
  (void)argument;
  (void)now;
  // The answer only acknowledges; the restart that follows tells the rest.
  (void)event;
  return 0;
}

void Hardware_EraseConfig(Hardware* b) {
  NLOG(NLOG_WRN, TAG, "Hardware_EraseConfig: deferring to the MCU's post-reset config (zeroing saveTimes, forcing re-sync)");
  b->saveTime = 0;
  b->synced = 0;
  Hardware_Wake(b);
  Hardware_Save(b, "EraseConfig", 0);
  for (LinkedListNode* n = b->peripherals.first; n != NULL; n = n->next) {
    Peripheral* p = (Peripheral*)n->item;
    p->saveTime = 0;
    p->syncState = PERIPHERAL_SYNC_NEEDED;
    Peripheral_Save(p);
  }
}

// In step with the board, and the image holds what was taken from it.
static int AllInStep(const Hardware* b) {
  if (!b->synced || Hardware_SavesPending(b)) return 0;
  for (LinkedListNode* n = b->peripherals.first; n != NULL; n = n->next)
    if (((Peripheral*)n->item)->syncState != PERIPHERAL_SYNC_DONE) return 0;
  return 1;
}

static void SendErase(Hardware* b, uint64_t now) {
  b->erasePending = 0;
  ComMessage* m = NULL;
  if (vOviSession_CreateMessage(b->session, NULL, ComMessage_Type_Request, "EraseEEPROM", 0, &m) != 0 || m == NULL) {
    NLOG(NLOG_ERR, TAG, "Hardware_SendEraseEEPROM: CreateMessage failed");
    Hardware_EraseFail(b, 3);
    return;
  }
  if (vOviSession_SendMessage(b->session, m, HARDWARE_ERASE_TIMEOUT_MS, HARDWARE_ERASE_RETRIES,
                              Hardware_EraseEEPROM_Callback, b) != 0) {
    vOviSession_DestroyMessage(b->session, m);
    Hardware_EraseFail(b, 3);
    return;
  }
  b->eraseDeadline = now + HARDWARE_ERASE_RESTART_MS;
}

void Hardware_EraseWork(Hardware* b, uint64_t now) {
  switch (b->eraseState) {
    case HARDWARE_ERASE_SENT:
      if (b->erasePending) {
        if (b->eraseSendAt == 0) b->eraseSendAt = now + HARDWARE_ERASE_SEND_DELAY_MS;
        if (now < b->eraseSendAt) return;
        if (!b->peerOnline) {
          Hardware_EraseFail(b, 1);
          return;
        }
        SendErase(b, now);
        return;
      }
      if (b->peerOnline) {
        if (b->eraseDeadline != 0 && now >= b->eraseDeadline) Hardware_EraseFail(b, 4);
        return;
      }
      NLOG(NLOG_WRN, TAG, "Hardware_Reset: MCU went offline after EraseEEPROM -> erasing, deferring to its post-reset config");
      b->eraseState = HARDWARE_ERASE_REBOOTING;
      b->eraseDeadline = now + HARDWARE_ERASE_BACK_MS;
      Hardware_EraseConfig(b);
      return;
    case HARDWARE_ERASE_REBOOTING:
      if (b->peerOnline) {
        if (b->eraseResync) {
          b->eraseState = HARDWARE_ERASE_SYNCING;
          b->eraseDeadline = now + HARDWARE_ERASE_RESYNC_MS;
        } else {
          NLOG(NLOG_WRN, TAG, "Hardware_Reset: EEPROM reset DONE, MCU is back online (no re-sync requested)");
          b->eraseState = HARDWARE_ERASE_DONE;
          b->eraseDeadline = 0;
        }
      } else if (now >= b->eraseDeadline) {
        Hardware_EraseFail(b, 5);
      }
      return;
    case HARDWARE_ERASE_SYNCING:
      if (AllInStep(b)) {
        NLOG(NLOG_WRN, TAG, "Hardware_Reset: EEPROM reset DONE, config re-synced from the MCU's defaults");
        b->eraseState = HARDWARE_ERASE_DONE;
        b->eraseDeadline = 0;
        Hardware_RefreshVirtualData(b);
      } else if (now >= b->eraseDeadline) {
        Hardware_EraseFail(b, 6);
      }
      return;
    default:
      return;
  }
}
