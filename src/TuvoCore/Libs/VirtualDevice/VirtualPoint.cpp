#include "VirtualDevice/VirtualPoint.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "JSON/JSON.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "TimeSeries/TimeSeries.h"
#include "TimeSeries/TimeSeriesMeta.h"
#include "TimeSeries/TimeSeriesRegistry.h"
#include "VirtualDevice/VirtualDevice.h"
#include "VirtualDevice/VirtualManager.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"
#include "strlib/strlib.h"
#include "wString/wString.h"

#define TAG "VirtualPoint"

static uint64_t (*s_Monotonic)(void) = NULL;

void VirtualPoint_SetClock(uint64_t (*monotonic)(void)) { s_Monotonic = monotonic; }

uint64_t VirtualPoint_Now(void) { return s_Monotonic != NULL ? s_Monotonic() : SystemMonotonicMS(NULL); }

static int isPulsePoint(const VirtualPoint* point) { return point->pulse.type != ComValue_Type_NONE; }

static void raiseDirty(VirtualPoint* point, uint32_t level) {
  if (point->dirty < level) point->dirty = level;
}

static const char* deviceText(const VirtualPoint* point) {
  return point->device != NULL ? point->device->id.text : "";
}

// A JSON member read like "direction": an integer, a truncated real or a
// numeric string. An integer beyond int gives INT_MAX, which is no direction
// or type, instead of its low 32 bits (4294967297 would be type 1).
static int jsonNumber(const json_t* json, const char* key) {
  int status = 0;
  const json_t* v = json_object_get(json, key);
  if (json_is_integer(v)) return (int)JSON_getIntRange(json, key, INT_MIN, INT_MAX, INT_MAX, &status);
  return JSON_getInt(json, key, 0, &status);
}

static char* copyText(const json_t* json, const char* key, const char* fallback) {
  const char* text = json_string_value(json_object_get(json, key));
  return strdup_(text != NULL ? text : fallback);
}

// "TYPE(value)" of a member; NONE when absent or unparsable.
static void parseMember(const json_t* json, const char* key, ComValue* out) {
  ComValue_Clear(out);
  const char* text = json_string_value(json_object_get(json, key));
  if (text != NULL && ComValue_Parse(text, out) < 0) ComValue_Clear(out);
}

// The series is held as its single writer for the point's whole life; a
// second point of the same device and name cannot take it and logs nothing.
// logName: the JSON's own name, empty without one.
static void startLogging(VirtualPoint* point, uint64_t interval, const char* logName) {
  // Texts of any length: a cut name would give two long names one series.
  wString text{};
  if (wString_Initialize(&text, 0) != 0 || wString_sprintf(&text, "cdb-%s-%s", deviceText(point), logName) < 0) {
    wString_Dispose(&text);
    NLOG(NLOG_ERR, TAG, "VirtualPoint: no memory for the series name of %s", point->name);
    return;
  }
  uuid_GenerateHash(&point->logUuid, text.data);
  wString_Dispose(&text);
  TimeSeries* series = NULL;
  int rc = TimeSeriesRegistry_Acquire(point->logUuid.text, TIMESERIESREGISTRY_WRITER, &series);
  if (rc == 1) {
    int created = TimeSeries_Create(series, 0, interval, point->value.type);
    if (created != 0) {
      NLOG(NLOG_ERR, TAG, "VirtualPoint: TimeSeries_Create failed: %i", created);
      TimeSeriesRegistry_Release(point->logUuid.text, TIMESERIESREGISTRY_WRITER);
      return;
    }
    if (point->unit[0] != 0) TimeSeries_SetUnit(series, point->unit);
  } else if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "VirtualPoint: TimeSeriesRegistry_Acquire failed: %i", rc);
    return;
  }
  point->series = series;
  point->loggingActive = 1;
  if (point->description[0] != 0) {
    TimeSeriesMeta_Set(point->logUuid.text, point->name, point->description);
  } else if (wString_Initialize(&text, 0) == 0 &&
             wString_sprintf(&text, "VirtualPoint log %s.%s", deviceText(point), point->name) >= 0) {
    TimeSeriesMeta_Set(point->logUuid.text, point->name, text.data);
    wString_Dispose(&text);
  } else {
    wString_Dispose(&text);
  }
}

int VirtualPoint_Initialize(VirtualPoint* point, VirtualDevice* device, json_t* json, const char* valueText,
                            const json_t* settings) {
  memset(point, 0, sizeof *point);
  point->device = device;
  point->settings = json_is_object(settings) ? json_deep_copy(settings) : json_object();

  ComValue parsed;
  ComValue_Clear(&parsed);
  const char* text = valueText != NULL ? valueText : json_string_value(json_object_get(json, "value"));
  int parsedOk = text != NULL && ComValue_Parse(text, &parsed) >= 0;

  int direction = jsonNumber(json, "direction");
  point->direction = direction == 1 ? 1 : 0;
  const char* name = json_string_value(json_object_get(json, "name"));
  point->name = strdup_(name != NULL ? name : VIRTUALPOINT_NO_NAME);
  point->unit = copyText(json, "unit", "");
  point->description = copyText(json, "description", "");
  point->mcp = json_is_true(json_object_get(json, "mcp")) ? 1 : 0;

  int type = jsonNumber(json, "type");
  if (type < 0 || type >= ComValue_Type_COUNT) type = ComValue_Type_NONE;
  if (parsedOk && parsed.type == type) {
    point->value = parsed;
  } else {
    ComValue_Clear(&point->value);
    point->value.type = (uint8_t)type;
    ComValue_GetSize(&point->value);
  }
  point->written = point->value;
  point->force = 1;

  parseMember(json, "default", &point->defaultValue);
  parseMember(json, "pulse", &point->pulse);
  point->lastReceived = point->pulse;

  json_t* interval = json_object_get(json, "logInterval");
  if (point->name != NULL && point->unit != NULL && point->description != NULL && json_is_integer(interval) &&
      json_integer_value(interval) > 0) {
    startLogging(point, (uint64_t)json_integer_value(interval), name != NULL ? name : "");
  }
  json_decref(json);
  return 0;
}

int VirtualPoint_InitializePtr(VirtualDevice* device, json_t* json, const char* valueText, const json_t* settings,
                               VirtualPoint** out) {
  if (out != NULL) *out = NULL;
  VirtualPoint* point = (VirtualPoint*)WAllocator_Alloc(sizeof(VirtualPoint));
  if (point == NULL) {
    json_decref(json);
    return -1;
  }
  int rc = VirtualPoint_Initialize(point, device, json, valueText, settings);
  if (rc == 0 && (point->name == NULL || point->unit == NULL || point->description == NULL || point->settings == NULL))
    rc = -1;
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "VirtualPoint_InitializePtr failed with error code: %d", rc);
    VirtualPoint_Dispose(point);
    WAllocator_Free(point);
    return -2;
  }
  if (out != NULL) *out = point;
  return 0;
}

void VirtualPoint_Dispose(VirtualPoint* point) {
  if (point == NULL) return;
  if (point->loggingActive) {
    TimeSeriesRegistry_Release(point->logUuid.text, TIMESERIESREGISTRY_WRITER);
    point->loggingActive = 0;
    point->series = NULL;
  }
  json_decref(point->settings);
  point->settings = NULL;
  WAllocator_Free(point->name);
  WAllocator_Free(point->unit);
  WAllocator_Free(point->description);
  point->name = point->unit = point->description = NULL;
  for (int i = 0; i < VIRTUALPOINT_DESTINATIONS; i++) {
    WAllocator_Free(point->destinations[i]);
    point->destinations[i] = NULL;
  }
  point->connected = 0;
}

void VirtualPoint_DisposePtr(VirtualPoint** point) {
  if (point == NULL || *point == NULL) return;
  VirtualPoint_Dispose(*point);
  WAllocator_Free(*point);
  *point = NULL;
}

int VirtualPoint_SetValue(VirtualPoint* point, const ComValue* value) {
  if (point == NULL || value == NULL) return -1;
  if (ComValue_Compare(&point->value, value) == 0) return 1;
  point->value = *value;
  raiseDirty(point, VIRTUALPOINT_DIRTY_PRODUCED);
  point->transmitPending = 1;
  point->clientUpdatePending = 1;
  return 0;
}

int VirtualPoint_GetValue(VirtualPoint* point, ComValue* out) {
  if (point == NULL) return -1;
  if (point->force || ComValue_Compare(&point->written, &point->value) != 0) {
    point->value = point->written;
    point->transmitPending = 1;
    point->clientUpdatePending = 1;
    point->force = 0;
    if (out != NULL) *out = point->value;
    return 0;
  }
  if (out != NULL) *out = point->value;
  return 1;
}

int VirtualPoint_PeekValue(VirtualPoint* point, ComValue* out) {
  if (point == NULL || out == NULL) return -1;
  *out = point->value;
  return 0;
}

int VirtualPoint_ReceivedValue(VirtualPoint* point, const ComValue* value) {
  if (point == NULL) return -1;
  // A consumer with connections takes its value only from them.
  if (point->direction == 0 && point->connected) return 2;
  if (isPulsePoint(point)) {
    if (value != NULL) {
      int isPulse = ComValue_Compare(value, &point->pulse) == 0;
      int wasPulse = ComValue_Compare(&point->lastReceived, &point->pulse) == 0;
      point->lastReceived = *value;
      if (!isPulse || wasPulse) return 1;
    }
    // The end runs on the monotonic clock, so a step of the wall clock can
    // neither stretch nor cut a pulse.
    point->pulseEnd = VirtualPoint_Now() + VIRTUALPOINT_PULSE_MS;
    if (point->pulseEnd == 0) point->pulseEnd = 1;
    point->written = point->pulse;
    return 0;
  }
  if (value == NULL) {
    NLOG(NLOG_ERR, TAG, "VirtualPoint_ReceivedValue: Non-pulse virtual point cannot receive NULL value");
    return -1;
  }
  if (ComValue_Compare(value, &point->written) == 0) return 1;
  if (value->type == point->value.type) {
    point->written = *value;
  } else if (ComValue_IsNumber(value) && ComValue_IsNumber(&point->value)) {
    ComValue converted = point->written;
    if (ComValue_SetSmart(&converted, value) != 0) return -1;
    point->written = converted;
  } else {
    return -1;
  }
  raiseDirty(point, VIRTUALPOINT_DIRTY_RECEIVED);
  return 0;
}

int VirtualPoint_WriteValue(VirtualPoint* point, const ComValue* value) {
  int rc = VirtualPoint_ReceivedValue(point, value);
  if (rc == 0) raiseDirty(point, VIRTUALPOINT_DIRTY_WRITTEN);
  return rc;
}

static void recomputeConnected(VirtualPoint* point) {
  point->connected = 0;
  for (int i = 0; i < VIRTUALPOINT_DESTINATIONS; i++)
    if (point->destinations[i] != NULL) point->connected = 1;
}

int VirtualPoint_IsConnected(VirtualPoint* point, const char* destination) {
  if (point == NULL) return 0;
  for (int i = 0; i < VIRTUALPOINT_DESTINATIONS; i++) {
    if (point->destinations[i] == NULL) continue;
    if (destination == NULL || strcmp(point->destinations[i], destination) == 0) return 1;
  }
  return 0;
}

int VirtualPoint_Connect(VirtualPoint* point, const char* destination) {
  if (point == NULL || destination == NULL) return -1;
  if (VirtualPoint_IsConnected(point, destination)) return 1;
  for (int i = 0; i < VIRTUALPOINT_DESTINATIONS; i++) {
    if (point->destinations[i] != NULL) continue;
    point->destinations[i] = strdup_(destination);
    if (point->destinations[i] == NULL) return -1;
    point->connected = 1;
    raiseDirty(point, VIRTUALPOINT_DIRTY_CONNECTIONS);
    return 0;
  }
  return -1;
}

int VirtualPoint_Disconnect(VirtualPoint* point, const char* destination) {
  if (point == NULL || destination == NULL) return -1;
  for (int i = 0; i < VIRTUALPOINT_DESTINATIONS; i++) {
    if (point->destinations[i] == NULL || strcmp(point->destinations[i], destination) != 0) continue;
    WAllocator_Free(point->destinations[i]);
    point->destinations[i] = NULL;
    recomputeConnected(point);
    raiseDirty(point, VIRTUALPOINT_DIRTY_CONNECTIONS);
    return 0;
  }
  return 1;
}

json_t* VirtualPoint_GetSettings(VirtualPoint* point) { return point != NULL ? point->settings : NULL; }

int VirtualPoint_SetSettings(VirtualPoint* point, const json_t* settings) {
  if (point == NULL) return -1;
  if (settings != NULL && !json_is_object(settings)) return -2;
  json_t* copy = settings != NULL ? json_deep_copy(settings) : json_object();
  if (copy == NULL) return -3;
  json_decref(point->settings);
  point->settings = copy;
  raiseDirty(point, VIRTUALPOINT_DIRTY_SETTINGS);
  return 0;
}

int VirtualPoint_SetSettingsProtected(VirtualPoint* point, const json_t* settings, int admin) {
  if (point == NULL) return -1;
  if (settings != NULL && !json_is_object(settings)) return -2;
  json_t* s = settings != NULL ? json_deep_copy(settings) : json_object();
  if (s == NULL) return -3;
  int rc = 0;
  if (admin) {
    json_t* rights = json_object_get(s, "rights");
    if (rights != NULL) {
      char* canonical = NULL;
      if (!json_is_string(rights) || OwnerTrust_Rights_Canonicalize(json_string_value(rights), &canonical) != 0) {
        rc = -4;
      } else if (canonical == NULL || canonical[0] == 0) {
        json_object_del(s, "rights");
      } else if (json_object_set_new(s, "rights", json_string(canonical)) != 0) {
        rc = -3;
      }
      WAllocator_Free(canonical);
    }
  } else {
    // Anyone but a verified owner may change settings, never the ACL.
    json_object_del(s, "rights");
    const char* stored = VirtualPoint_GetRightsString(point);
    if (stored != NULL && json_object_set_new(s, "rights", json_string(stored)) != 0) rc = -3;
  }
  if (rc == 0) rc = VirtualPoint_SetSettings(point, s);
  json_decref(s);
  return rc;
}

const char* VirtualPoint_GetRightsString(VirtualPoint* point) {
  if (point == NULL) return NULL;
  const char* text = json_string_value(json_object_get(point->settings, "rights"));
  return text != NULL && text[0] != 0 ? text : NULL;
}

int VirtualPoint_SetRightsString(VirtualPoint* point, const char* text) {
  if (point == NULL) return -1;
  if (!json_is_object(point->settings)) {
    json_t* fresh = json_object();
    if (fresh == NULL) return -3;
    json_decref(point->settings);
    point->settings = fresh;
  }
  // The gate reads the ACL from memory: one the file does not hold would be in
  // force until the next restart, though the caller was told it failed.
  json_t* previous = json_incref(json_object_get(point->settings, "rights"));
  if (text == NULL || text[0] == 0) {
    json_object_del(point->settings, "rights");
  } else if (json_object_set_new(point->settings, "rights", json_string(text)) != 0) {
    json_decref(previous);
    return -2;
  }
  raiseDirty(point, VIRTUALPOINT_DIRTY_SETTINGS);
  int rc = point->device != NULL ? VirtualDevice_SaveFile(point->device, VIRTUALPOINT_DIRTY_SETTINGS) : 0;
  if (rc != 0) {
    if (previous != NULL) {
      json_object_set(point->settings, "rights", previous);
    } else {
      json_object_del(point->settings, "rights");
    }
  }
  json_decref(previous);
  return rc;
}

json_t* VirtualPoint_GetData(VirtualPoint* point) {
  if (point == NULL) return NULL;
  json_t* connections = json_array();
  for (int i = 0; i < VIRTUALPOINT_DESTINATIONS; i++)
    if (point->destinations[i] != NULL) json_array_append_new(connections, json_string(point->destinations[i]));
  json_t* settings = point->settings != NULL ? json_deep_copy(point->settings) : json_object();
  json_t* data = json_object();
  json_object_set_new(data, "name", json_string(point->name));
  json_object_set_new(data, "direction", json_integer(point->direction));
  json_object_set_new(data, "type", json_integer(point->value.type));
  json_object_set_new(data, "isPulse", json_boolean(isPulsePoint(point)));
  json_object_set_new(data, "value", json_string(ComValue_ToString(&point->value)));
  json_object_set_new(data, "unit", json_string(point->unit));
  json_object_set_new(data, "description", json_string(point->description));
  json_object_set_new(data, "mcp", json_boolean(point->mcp));
  json_object_set_new(data, "settings", settings != NULL ? settings : json_object());
  json_object_set_new(data, "connections", connections != NULL ? connections : json_array());
  json_object_set_new(data, "logUUID", point->loggingActive ? json_string(point->logUuid.text) : json_null());
  return data;
}

static void pull(VirtualPoint* point, uint64_t now) {
  for (int i = 0; i < VIRTUALPOINT_DESTINATIONS; i++) {
    if (point->destinations[i] == NULL) continue;
    ComValue fetched;
    int rc = VirtualDevice_ReceivePoint(point, point->destinations[i], &fetched);
    if (rc == 0) {
      if (ComValue_Compare(&fetched, &point->written) != 0) {
        point->written = fetched;
        raiseDirty(point, VIRTUALPOINT_DIRTY_RECEIVED);
      }
    } else if (rc != 1 && rc != -100) {
      NLOG(NLOG_ERR, TAG, "VirtualDevice_ReceivePoint(%s.%s) failed with error code: %d", deviceText(point),
           point->name, rc);
    }
  }
  point->lastPull = now;
}

static void transmit(VirtualPoint* point, uint64_t now) {
  for (int i = 0; i < VIRTUALPOINT_DESTINATIONS; i++)
    if (point->destinations[i] != NULL) VirtualDevice_TransmitPoint(point, point->destinations[i], &point->value);
  point->lastTransmit = now;
  point->transmitPending = 0;
}

void VirtualPoint_Work(VirtualPoint* point, uint64_t now) {
  if (point == NULL) return;
  if (isPulsePoint(point) && point->pulseEnd != 0 && now >= point->pulseEnd) {
    point->pulseEnd = 0;
    point->written = point->defaultValue;
    point->transmitPending = 1;
  }

  if (point->lastPull == 0) point->lastPull = now;
  if (point->direction == 0 && now >= point->lastPull + VIRTUALPOINT_PULL_MS) pull(point, now);

  if ((point->transmitPending && now >= point->lastTransmit + VIRTUALPOINT_TRANSMIT_CHANGE_MS) ||
      (!isPulsePoint(point) && now >= point->lastTransmit + VIRTUALPOINT_TRANSMIT_REPEAT_MS))
    transmit(point, now);

  int live = g_VirtualManager != NULL && g_VirtualManager->heartbeat != 0;
  uint64_t least = live ? VIRTUALPOINT_CLIENT_FAST_MS : VIRTUALPOINT_CLIENT_SLOW_MS;
  uint64_t repeat = live ? VIRTUALPOINT_CLIENT_FAST_REPEAT_MS : VIRTUALPOINT_CLIENT_SLOW_REPEAT_MS;
  if (now >= point->lastClientUpdate + least &&
      (point->clientUpdatePending || now >= point->lastClientUpdate + repeat)) {
    if (VirtualDevice_PointUpdate(point, &point->value) == 0) {
      point->clientUpdatePending = 0;
      point->lastClientUpdate = now;
    }
  }

  if (point->loggingActive && point->series != NULL) {
    if (point->nextLog == 0) point->nextLog = TimeSeries_GetNextMonTime(point->series, now);
    if (now >= point->nextLog) {
      uint64_t time = 0;
      int rc = TimeSeries_SetValue(point->series, &time, &point->value, 1);
      if (rc < 0) NLOG(NLOG_ERR, TAG, "VirtualPoint: TimeSeries_SetValue failed: %i", rc);
      point->nextLog = TimeSeries_GetNextMonTime(point->series, now);
    }
  }
}
