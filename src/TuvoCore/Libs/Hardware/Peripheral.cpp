#include "Hardware/Peripheral.h"

#include <cstdio>
#include <cstring>

#include "Hardware/Hardware.h"
#include "Hardware/Peripheral_FunctionsInternal.h"
#include "NLog/NLog.h"
#include "VirtualDevice/VirtualDevice.h"
#include "VirtualDevice/VirtualPoint.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"
#include "vOvi/vOviSession.h"

#define TAG "Hardware.Peripheral"

const char* const Peripheral_Type_Names[PERIPHERAL_TYPE_COUNT] = {
    "None",          "Data",          "DigitalInput",    "DigitalOutput", "DigitalInternal", "AnalogInput",
    "AnalogOutput", "AnalogInternal", "Serial",          "RGB",           "RTC"};
const char* const Peripheral_Direction_Names[3] = {"MWSW", "MRSW", "MWSR"};
const uint8_t Peripheral_ComValueType[PERIPHERAL_TYPE_COUNT] = {
    ComValue_Type_NONE,  ComValue_Type_BUFFER, ComValue_Type_BOOL,  ComValue_Type_BOOL,
    ComValue_Type_BOOL,  ComValue_Type_FLOAT,  ComValue_Type_FLOAT, ComValue_Type_FLOAT,
    ComValue_Type_BUFFER, ComValue_Type_BUFFER, ComValue_Type_UI64};

// A read-only Buffer over bytes someone else owns.
static void ViewBytes(Buffer* b, const uint8_t* bytes, uint32_t length) {
  static uint8_t empty = 0;
  Buffer_Set(b, (void*)(bytes != NULL ? bytes : &empty), length);
  Buffer_ForwardWrite(b, length);
}

static void PathOf(const Peripheral* p, char* out, size_t size) {
  snprintf(out, size, HARDWARE_PIO_FOLDER "/%u.pio", (unsigned)p->index);
}

static int IsController(const Peripheral* p) { return p->board != NULL && p->board->mode == HARDWARE_MODE_CONTROLLER; }

// At most 32 bytes, cut on a whole character: the name goes into the device
// data and the point's JSON.
static void SetName(char* dst, const char* src) {
  if (src == NULL) src = "";
  Peripheral_CopyText(dst, PERIPHERAL_NAME_MAX + 1, src, strlen(src));
}

int Peripheral_Type_FromName(const char* name) {
  if (name == NULL) return 0;
  for (int i = 0; i < PERIPHERAL_TYPE_COUNT; i++)
    if (strcmp(Peripheral_Type_Names[i], name) == 0) return i;
  return 0;
}

int Peripheral_Direction_FromName(const char* name) {
  if (name == NULL) return 0;
  for (int i = 0; i < 3; i++)
    if (strcmp(Peripheral_Direction_Names[i], name) == 0) return i;
  return 0;
}

// --- the record ------------------------------------------------------------------

int Peripheral_ParseRecord(const uint8_t* bytes, uint32_t length, PeripheralRecord* out) {
  if (bytes == NULL || out == NULL) return -1;
  if (length > PERIPHERAL_RECORD_MAX) length = PERIPHERAL_RECORD_MAX;
  memset(out, 0, sizeof *out);
  if (length < 14) return -1;
  out->version = bytes[0];
  if (out->version != 2 && out->version != 3) return -2;
  uint64_t t = 0;
  for (int i = 1; i <= 8; i++) t = (t << 8) | bytes[i];
  out->saveTime = t;
  out->type = bytes[9];
  out->id = bytes[10];
  out->direction = bytes[11];
  out->configured = bytes[12] & 1;
  out->enabled = (bytes[12] >> 1) & 1;
  // The name must end inside the record: a board that sends no NUL gets its
  // record refused rather than read past. It is kept to 32 bytes on a whole
  // character, a byte of no character as '?': the device data shows it.
  const uint8_t* name = bytes + 13;
  const uint8_t* end = (const uint8_t*)memchr(name, 0, length - 13);
  if (end == NULL) return -1;
  Peripheral_CopyText(out->name, sizeof out->name, (const char*)name, (size_t)(end - name));
  uint32_t pos = (uint32_t)(end - bytes) + 1;
  if (out->version >= 3) {
    if (length - pos < 4) return -1;
    out->logInterval = ((uint32_t)bytes[pos] << 24) | ((uint32_t)bytes[pos + 1] << 16) |
                       ((uint32_t)bytes[pos + 2] << 8) | bytes[pos + 3];
    pos += 4;
  }
  out->settings = bytes + pos;
  out->settingsLength = length - pos;
  return 0;
}

void Peripheral_TakeRecord(Peripheral* p, const PeripheralRecord* r) {
  p->saveTime = r->saveTime;
  p->type = r->type;
  p->id = r->id;
  p->direction = r->direction;
  p->configured = r->configured;
  p->enabled = r->enabled;
  Peripheral_SetName(p, r->name);
  p->logInterval = r->logInterval;
}

void Peripheral_SetName(Peripheral* p, const char* name) {
  SetName(p->name, name);
  uint8_t rtc = strcmp(p->name, PERIPHERAL_RTC_NAME) == 0;
  // An I/O that becomes the clock stops its periodic sending; one that stops being it starts.
  if (rtc && !p->isRtc) p->nextSendTime = UINT64_MAX;
  if (!rtc && p->isRtc) p->nextSendTime = 0;
  p->isRtc = rtc;
}

int Peripheral_BuildBuffer(Peripheral* p, Buffer* b) {
  Buffer_AddUInt8(b, PERIPHERAL_RECORD_VERSION);
  Buffer_AddUInt64(b, p->saveTime);
  Buffer_AddUInt8(b, p->type);
  Buffer_AddUInt8(b, p->id);
  Buffer_AddUInt8(b, p->direction);
  Buffer_AddUInt8(b, (uint8_t)((p->configured ? 1 : 0) | (p->enabled ? 2 : 0)));
  Buffer_AddString(b, p->name);
  Buffer_AddUInt32(b, p->logInterval);
  if (p->type < PERIPHERAL_TYPE_COUNT && p->settings != NULL && Peripheral_Functions_Write[p->type] != NULL)
    if (Peripheral_Functions_Write[p->type](p->settings, b) != 0) return -1;
  return 0;
}

int Peripheral_SetupType(Peripheral* p, uint8_t type, Buffer* data) {
  if (type != p->type && p->settings != NULL) {
    if (p->type < PERIPHERAL_TYPE_COUNT && Peripheral_Functions_Dispose[p->type] != NULL)
      Peripheral_Functions_Dispose[p->type](&p->settings);
    p->settings = NULL;
  }
  if (p->settings == NULL && type < PERIPHERAL_TYPE_COUNT && Peripheral_Functions_Init[type] != NULL)
    if (Peripheral_Functions_Init[type](p, &p->settings) != 0) return -1;
  if (data != NULL && p->settings != NULL && type < PERIPHERAL_TYPE_COUNT && Peripheral_Functions_Read[type] != NULL)
    if (Peripheral_Functions_Read[type](p->settings, data) != 0) return -2;
  return 0;
}

int Peripheral_Load(Peripheral* p) {
  HWFS* fs = p->board != NULL ? p->board->fs : NULL;
  if (fs == NULL) return -1;
  char path[32];
  PathOf(p, path, sizeof path);
  int h = HWFS_Open(fs, path, "r");
  if (h < 0) return -1;
  int size = HWFS_GetSize(fs, h);
  uint32_t want = size < 0 ? 0 : (uint32_t)size;
  if (want > PERIPHERAL_RECORD_MAX) want = PERIPHERAL_RECORD_MAX;
  uint8_t bytes[PERIPHERAL_RECORD_MAX];
  int got = want > 0 ? HWFS_Read(fs, h, bytes, want) : 0;
  HWFS_Close(fs, h);
  if (got < 0 || (uint32_t)got < want) return -2;
  PeripheralRecord r;
  if (Peripheral_ParseRecord(bytes, (uint32_t)got, &r) != 0) return -3;
  if (r.type >= PERIPHERAL_TYPE_COUNT) {
    NLOG(NLOG_WRN, TAG, "Hardware.Peripheral: PIO: %s > Invalid type: %u", path, (unsigned)r.type);
    return -4;
  }
  Buffer settings;
  ViewBytes(&settings, r.settings, r.settingsLength);
  int rc = Peripheral_SetupType(p, r.type, r.settingsLength > 0 ? &settings : NULL);
  // The I/O keeps its name, type and direction; its settings start fresh.
  if (rc != 0) NLOG(NLOG_WRN, TAG, "Hardware.Peripheral: PIO: %s > Invalid settings: %i", path, rc);
  Peripheral_TakeRecord(p, &r);
  return 0;
}

static int WriteRecord(Peripheral* p) {
  HWFS* fs = p->board != NULL ? p->board->fs : NULL;
  if (fs == NULL) return -1;
  uint32_t reserve = 50 + (p->type < PERIPHERAL_TYPE_COUNT ? Peripheral_Function_FileSize[p->type] : 0);
  Buffer b;
  if (Buffer_Allocate(&b, reserve, 1) != 0) return -2;
  int rc = Peripheral_BuildBuffer(p, &b);
  if (rc == 0) {
    char path[32];
    PathOf(p, path, sizeof path);
    int h = HWFS_Open(fs, path, "w");
    if (h < 0) {
      Buffer_Free(&b);
      return -1;
    }
    rc = HWFS_Write(fs, h, b.data, b.length) == 0 ? 0 : -2;
    HWFS_Close(fs, h);
  } else {
    rc = -2;
  }
  Buffer_Free(&b);
  return rc;
}

int Peripheral_Save(Peripheral* p) {
  int rc = WriteRecord(p);
  if (rc != 0) {
    if (!p->unsaved)
      NLOG(NLOG_ERR, TAG, "Hardware.Peripheral: I/O %u could not be saved (%i); trying again", (unsigned)p->index, rc);
    p->unsaved = 1;
    if (p->board != NULL) {
      p->board->ioUnsaved = 1;
      Hardware_Wake(p->board);
    }
  } else if (p->unsaved) {
    NLOG(NLOG_WRN, TAG, "Hardware.Peripheral: I/O %u is saved again", (unsigned)p->index);
    p->unsaved = 0;
  }
  return rc;
}

// --- life ------------------------------------------------------------------------

int Peripheral_Initialize(Peripheral* p, Hardware* board, uint16_t index) {
  memset(p, 0, sizeof *p);
  p->board = board;
  p->index = index;
  p->syncState = (board != NULL && board->mode == HARDWARE_MODE_CONTROLLER) ? PERIPHERAL_SYNC_NEEDED : PERIPHERAL_SYNC_DONE;
  int result = 0;
  if (Peripheral_Load(p) != 0) {
    int keepSync = p->syncState;
    Peripheral_SetupType(p, PERIPHERAL_TYPE_NONE, NULL);
    memset(&p->value, 0, sizeof p->value);
    p->saveTime = 0;
    p->type = 0;
    p->id = 0;
    p->direction = 0;
    p->enabled = 0;
    p->configured = 0;
    p->name[0] = 0;
    p->logInterval = 0;
    p->syncState = keepSync;
    result = Peripheral_Save(p) == 0 ? 1 : -3;
  }
  p->isRtc = strcmp(p->name, PERIPHERAL_RTC_NAME) == 0;
  // A clock value is sent only when someone set it; nothing is due at start.
  p->nextSendTime = p->isRtc ? UINT64_MAX : 0;
  p->remoteReceived = 0;
  Peripheral_SyncVirtualPoint(p);
  // An I/O whose file could not be written is freed by its creator: it must
  // never have joined the board's list.
  if (board != NULL && result >= 0) Hardware_RegisterPeripheral(board, p);
  return result;
}

int Peripheral_InitializePtr(Hardware* board, uint16_t index, Peripheral** out) {
  if (out != NULL) *out = NULL;
  Peripheral* p = (Peripheral*)WAllocator_Calloc(sizeof(Peripheral));
  if (p == NULL) return -1;
  int rc = Peripheral_Initialize(p, board, index);
  if (rc < 0) {
    Peripheral_Dispose(p);
    WAllocator_Free(p);
    return -2;
  }
  if (out != NULL) *out = p;
  return rc;
}

void Peripheral_Dispose(Peripheral* p) {
  if (p == NULL) return;
  if (p->point != NULL && p->board != NULL && p->board->device != NULL)
    VirtualDevice_DestroyPoint(p->board->device, &p->point);
  p->point = NULL;
  if (p->settings != NULL && p->type < PERIPHERAL_TYPE_COUNT && Peripheral_Functions_Dispose[p->type] != NULL)
    Peripheral_Functions_Dispose[p->type](&p->settings);
  p->settings = NULL;
}

void Peripheral_DisposePtr(Peripheral** p) {
  if (p == NULL || *p == NULL) return;
  Peripheral_Dispose(*p);
  WAllocator_Free(*p);
  *p = NULL;
}

int Peripheral_Setup(Peripheral* p, uint8_t id, uint8_t type, uint8_t direction, const char* name) {
  if (p->settings != NULL && p->type < PERIPHERAL_TYPE_COUNT && Peripheral_Functions_Dispose[p->type] != NULL)
    Peripheral_Functions_Dispose[p->type](&p->settings);
  p->settings = NULL;
  p->type = type;
  p->id = id;
  p->direction = direction;
  Peripheral_SetName(p, name);
  if (type < PERIPHERAL_TYPE_COUNT && Peripheral_Functions_Init[type] != NULL)
    if (Peripheral_Functions_Init[type](p, &p->settings) != 0) return -1;
  p->saveTime = SystemTimeMS(NULL);
  return Peripheral_Save(p) == 0 ? 0 : -2;
}

// --- values and ownership -------------------------------------------------------

int Peripheral_SetValue(Peripheral* p, const ComValue* value) {
  if (p == NULL || value == NULL) return 1;
  if (p->value.type == value->type && ComValue_Compare(&p->value, value) == 0) return 1;
  p->value = *value;
  p->nextSendTime = 0;
  return 0;
}

int Peripheral_SetRemote(Peripheral* p, const ComValue* value) {
  p->remoteValue = *value;
  int boardWrites = IsController(p) ? p->direction == PERIPHERAL_DIRECTION_MRSW : p->direction == PERIPHERAL_DIRECTION_MWSR;
  if (boardWrites) {
    if (p->isRtc) {
      // The board's own clock reading is never echoed back to it: only a value
      // someone sets goes out on the clock I/O.
      p->value = *value;
    } else {
      Peripheral_SetValue(p, value);
    }
  }
  p->remoteReceived = 1;
  return 0;
}

int Peripheral_GetValue(Peripheral* p, int type, ComValue* out, int clear) {
  if (p == NULL || p->remoteValue.type != type || type == ComValue_Type_NONE) return -1;
  if (out != NULL) *out = p->remoteValue;
  if (clear == 1) ComValue_Clear(&p->remoteValue);
  return 0;
}

int Peripheral_TakeOwnership(Peripheral* p, void** settings, void* owner) {
  if (p->owner == owner && owner != NULL) return 1;
  if (p->owner != NULL) return -1;
  p->owner = owner;
  if (settings != NULL) *settings = p->settings;
  return 0;
}

int Peripheral_ReleaseOwnership(Peripheral* p, void** settings, void* owner) {
  if (p->owner == NULL || p->owner != owner) return -1;
  p->owner = NULL;
  if (settings != NULL) *settings = NULL;
  return 0;
}

// --- the point -------------------------------------------------------------------

static const char* UnitOf(const Peripheral* p) {
  if (p->settings == NULL) return "";
  if (p->type == PERIPHERAL_TYPE_ANALOG_INPUT) return ComUnit_Text(((Peripheral_AnalogInput*)p->settings)->unit);
  if (p->type == PERIPHERAL_TYPE_ANALOG_OUTPUT) return ComUnit_Text(((Peripheral_AnalogOutput*)p->settings)->unit);
  return "";
}

int Peripheral_SyncVirtualPoint(Peripheral* p) {
  if (!IsController(p) || p->board->device == NULL) return 0;
  VirtualDevice* device = p->board->device;
  if (p->enabled) {
    const char* unit = UnitOf(p);
    if (p->point != NULL && (strcmp(p->point->name != NULL ? p->point->name : "", p->name) != 0 ||
                             strcmp(p->point->unit != NULL ? p->point->unit : "", unit) != 0)) {
      VirtualDevice_DestroyPoint(device, &p->point);
      p->point = NULL;
    }
    if (p->point == NULL) {
      json_t* j = json_object();
      json_object_set_new(j, "name", json_string(p->name));
      json_object_set_new(j, "direction", json_integer(p->direction == PERIPHERAL_DIRECTION_MRSW ? 1 : 0));
      json_object_set_new(j, "type", json_integer(p->type < PERIPHERAL_TYPE_COUNT ? Peripheral_ComValueType[p->type] : 0));
      json_object_set_new(j, "pulse", json_string("NONE()"));
      json_object_set_new(j, "default", json_string("NONE()"));
      json_object_set_new(j, "value", json_string(ComValue_ToString(&p->value)));
      json_object_set_new(j, "description", json_string(""));
      json_object_set_new(j, "mcp", json_false());
      json_object_set_new(j, "unit", json_string(unit));
      json_object_set_new(j, "logInterval", json_integer(p->logInterval));
      VirtualPoint* point = NULL;
      int rc = VirtualDevice_CreatePoint(device, j, &point);
      if (rc != 0) {
        NLOG(NLOG_ERR, "Peripheral", "VirtualDevice_CreatePoint failed: %i", rc);
        p->point = NULL;
        return rc;
      }
      p->point = point;
    }
  } else if (p->point != NULL) {
    int rc = VirtualDevice_DestroyPoint(device, &p->point);
    if (rc != 0) NLOG(NLOG_ERR, "Peripheral", "VirtualDevice_DestroyPoint failed: %i", rc);
    p->point = NULL;
  }
  return 0;
}

// --- work and the settings exchange ---------------------------------------------

static int SendSync(Peripheral* p) {
  vOviSession* s = p->board != NULL ? p->board->session : NULL;
  if (s == NULL) return -1;
  ComMessage* m = NULL;
  if (vOviSession_CreateMessage(s, NULL, ComMessage_Type_Request, "Peripheral", -1, &m) != 0 || m == NULL) return -1;
  Buffer_AddUInt16(&m->body, p->index);
  if (Peripheral_BuildBuffer(p, &m->body) != 0 ||
      vOviSession_SendMessage(s, m, PERIPHERAL_SYNC_TIMEOUT_MS, PERIPHERAL_SYNC_RETRIES, Peripheral_Sync_Callback, p) != 0) {
    vOviSession_DestroyMessage(s, m);
    return -1;
  }
  return 0;
}

// The refusal episode ends: the next request may go at once.
void Peripheral_EndRefusals(Peripheral* p) {
  if (p == NULL) return;
  p->retryAt = 0;
  p->backoff = 0;
  p->refusal = 0;
}

void Peripheral_AskAgain(Peripheral* p) {
  if (p != NULL) p->retryAt = 0;
}

enum { REFUSED_UNREADABLE = 1, REFUSED_TYPE, REFUSED_SETTINGS, REFUSED_ERROR, REFUSED_UNKNOWN, REFUSED_NO_CODE };

// The board's answer is refused: the controller keeps its settings and asks
// again after a wait that doubles up to a minute. The first refusal of an
// episode (or one for another reason) is logged; the repeats are not.
static void Refused(Peripheral* p, uint64_t now, int kind, int code) {
  int refusal = kind * 1000 + code;
  if (p->refusal != refusal) {
    switch (kind) {
      case REFUSED_UNREADABLE:
        NLOG(NLOG_ERR, TAG, "Hardware.Peripheral: Sync: the board's record of I/O %u does not read: %i",
             (unsigned)p->index, code);
        break;
      case REFUSED_TYPE:
        NLOG(NLOG_ERR, TAG, "Hardware.Peripheral: Sync: the board's record of I/O %u names type %i",
             (unsigned)p->index, code);
        break;
      case REFUSED_SETTINGS:
        NLOG(NLOG_ERR, TAG, "Hardware.Peripheral: Sync: refused the settings of %s: %i", p->name, code);
        break;
      case REFUSED_NO_CODE:
        NLOG(NLOG_ERR, TAG, "Hardware.Peripheral: Sync: the board's answer for I/O %u holds no code", (unsigned)p->index);
        break;
      case REFUSED_ERROR: NLOG(NLOG_ERR, TAG, "Hardware.Peripheral: Sync peripheral response error: %i", code); break;
      default: NLOG(NLOG_ERR, TAG, "Hardware.Peripheral: Sync peripheral response unknown code: %i", code); break;
    }
    p->refusal = refusal;
  }
  if (p->backoff < PERIPHERAL_SYNC_BACKOFF_MIN_MS) p->backoff = PERIPHERAL_SYNC_BACKOFF_MIN_MS;
  p->retryAt = now + p->backoff;
  p->backoff = p->backoff >= PERIPHERAL_SYNC_BACKOFF_MAX_MS / 2 ? PERIPHERAL_SYNC_BACKOFF_MAX_MS : p->backoff * 2;
  // What the board refused is the record that went out, not a change made since.
  p->refusedSaveTime = p->sentSaveTime;
  p->syncState = PERIPHERAL_SYNC_NEEDED;
}

int Peripheral_Work(Peripheral* p, uint64_t now, int maySync) {
  if (p->syncState == PERIPHERAL_SYNC_INFLIGHT) return 1;
  // A settings change on the controller since the refusal is new news for the board.
  if (p->retryAt != 0 && p->saveTime != p->refusedSaveTime) Peripheral_EndRefusals(p);
  if (p->syncState == PERIPHERAL_SYNC_NEEDED && maySync && now >= p->retryAt) {
    if (SendSync(p) == 0) {
      p->syncState = PERIPHERAL_SYNC_INFLIGHT;
      p->sentSaveTime = p->saveTime;
      return 1;
    }
  }
  if (!p->enabled) return 0;
  if (p->type < PERIPHERAL_TYPE_COUNT && p->settings != NULL && Peripheral_Functions_Work[p->type] != NULL)
    if (Peripheral_Functions_Work[p->type](p->settings, now) != 0) return 2;
  if (!IsController(p)) return 0;
  if (p->point == NULL) {
    NLOG(NLOG_ERR, "Hardware", "Hardware: Peripheral %s has no virtual point", p->name);
    return 0;
  }
  if (p->direction == PERIPHERAL_DIRECTION_MRSW) {
    if (!p->remoteReceived) return 0;
    ComValue out = p->value;
    if (p->type == PERIPHERAL_TYPE_ANALOG_INPUT && p->settings != NULL && ComValue_IsNumber(&p->remoteValue)) {
      ComValue_SetFloat(&out, Peripheral_AnalogInput_Convert((Peripheral_AnalogInput*)p->settings,
                                                             ComValue_ToDouble(&p->remoteValue)), 1);
    } else if (p->type == PERIPHERAL_TYPE_DIGITAL_INPUT && p->settings != NULL) {
      ComValue_SetBool(&out, Peripheral_DigitalInput_Apply((Peripheral_DigitalInput*)p->settings,
                                                           (uint8_t)ComValue_ToBool(&p->value), now));
    }
    VirtualPoint_SetValue(p->point, &out);
  } else if (p->owner == NULL) {
    ComValue written;
    // A clock point that holds no time (a fresh point) must not set the board's clock to 1970.
    if (VirtualPoint_GetValue(p->point, &written) == 0 && !(p->isRtc && ComValue_ToUInt64(&written) == 0))
      Peripheral_SetValue(p, &written);
  }
  return 0;
}

// The board's settings are read into a scratch object first: a record whose
// settings do not read (-1, with the reader's code in *refused) changes
// nothing of the I/O. 0 when taken.
static int AdoptRecord(Peripheral* p, const PeripheralRecord* r, int* refused) {
  Buffer settings;
  Peripheral_Function_Init init = Peripheral_Functions_Init[r->type];
  if (r->settingsLength > 0 && init != NULL && Peripheral_Functions_Read[r->type] != NULL) {
    void* scratch = NULL;
    if (init(p, &scratch) != 0) return -1;
    ViewBytes(&settings, r->settings, r->settingsLength);
    int rc = Peripheral_Functions_Read[r->type](scratch, &settings);
    Peripheral_Functions_Dispose[r->type](&scratch);
    if (rc != 0) {
      if (refused != NULL)
        *refused = rc;
      else
        NLOG(NLOG_ERR, TAG, "Hardware.Peripheral: Sync: refused the settings of %s: %i", p->name, rc);
      return -1;
    }
  }
  ViewBytes(&settings, r->settings, r->settingsLength);
  Peripheral_SetupType(p, r->type, r->settingsLength > 0 ? &settings : NULL);
  Peripheral_TakeRecord(p, r);
  return 0;
}

int Peripheral_Sync_Callback(void* context, int event, ComMessage* message, void* argument, uint64_t now) {
  (void)message;
  Peripheral* p = (Peripheral*)context;
  if (p == NULL) return 0;
  if (event == ComMessage_Event_RESPONSE) {
    ComMessage* reply = (ComMessage*)argument;
    int8_t code = 0;
    if (reply == NULL) return 0;
    // An answer without a code is refused like a record that does not read,
    // not left to time out and be asked again at once.
    if (Buffer_ReadInt8(&reply->body, &code) != 0) {
      if (p->syncState == PERIPHERAL_SYNC_INFLIGHT) Refused(p, now, REFUSED_NO_CODE, 0);
      return 1;
    }
    // The request names no remote, so the transport would keep it waiting for
    // more answers until its deadline: the first readable answer ends it (1).
    if (code == 0 || code == 1) {
      p->syncState = PERIPHERAL_SYNC_DONE;
      Peripheral_EndRefusals(p);
    } else if (code == 2) {
      PeripheralRecord r;
      // A record that does not parse, or whose settings do not read, is
      // refused: the I/O keeps its record and asks again after the back-off.
      int rc = Peripheral_ParseRecord(Buffer_GetReadPtr(&reply->body), reply->body.unread, &r);
      int refused = 0;
      if (rc != 0) {
        Refused(p, now, REFUSED_UNREADABLE, rc);
      } else if (r.type >= PERIPHERAL_TYPE_COUNT) {
        Refused(p, now, REFUSED_TYPE, r.type);
      } else if (AdoptRecord(p, &r, &refused) != 0) {
        Refused(p, now, REFUSED_SETTINGS, refused);
      } else if (Peripheral_Save(p) != 0) {
        // The record is taken and its save owed (the board retries it): the
        // next request sends it, and the board finds it equal.
        NLOG(NLOG_ERR, TAG, "Hardware.Peripheral: Peripheral_Sync_Callback: Failed to save");
      } else {
        p->syncState = PERIPHERAL_SYNC_DONE;
        Peripheral_EndRefusals(p);
        Peripheral_SyncVirtualPoint(p);
        Hardware_RefreshVirtualData(p->board);
      }
    } else if (code < 0) {
      Refused(p, now, REFUSED_ERROR, code);
    } else {
      Refused(p, now, REFUSED_UNKNOWN, code);
    }
    return 1;
  } else if (event == ComMessage_Event_TIMEOUT) {
    // Only a request still unanswered is late: a time-out after an answer
    // must not send the settings again.
    if (p->syncState == PERIPHERAL_SYNC_INFLIGHT) p->syncState = PERIPHERAL_SYNC_NEEDED;
  } else if (event == ComMessage_Event_REMOVED) {
    if (p->syncState == PERIPHERAL_SYNC_INFLIGHT) p->syncState = PERIPHERAL_SYNC_NEEDED;
  }
  return 0;
}

void Peripheral_MessageReceived(Peripheral* p, ComMessage* m, uint64_t now) {
  (void)now;
  PeripheralRecord r;
  if (Peripheral_ParseRecord(Buffer_GetReadPtr(&m->body), m->body.unread, &r) != 0 || r.type >= PERIPHERAL_TYPE_COUNT)
    return;
  int8_t code;
  if (r.saveTime > p->saveTime) {
    if (AdoptRecord(p, &r, NULL) != 0) {
      code = -1;  // refused: the I/O keeps its own record
    } else if (Peripheral_Save(p) == 0) {
      code = 0;
      p->syncState = PERIPHERAL_SYNC_DONE;
      Peripheral_SyncVirtualPoint(p);
      Hardware_RefreshVirtualData(p->board);
    } else {
      code = -1;
    }
  } else if (r.saveTime == p->saveTime) {
    p->syncState = PERIPHERAL_SYNC_DONE;
    code = 1;
  } else {
    code = 2;
  }
  if (m->type != ComMessage_Type_Request) return;
  vOviSession* s = p->board->session;
  ComMessage* reply = NULL;
  if (vOviSession_CreateResponseMessage(s, -1, m, &reply) != 0 || reply == NULL) {
    NLOG(NLOG_ERR, TAG, "Hardware.Peripheral: Sync: Failed to create response message");
    return;
  }
  Buffer_AddInt8(&reply->body, code);
  if (code == 2) Peripheral_BuildBuffer(p, &reply->body);
  if (vOviSession_SendMessage(s, reply, 0, 0, NULL, NULL) != 0) vOviSession_DestroyMessage(s, reply);
}
