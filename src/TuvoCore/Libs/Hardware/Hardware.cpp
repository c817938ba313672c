#include "Hardware/Hardware.h"

#include <cstdio>
#include <cstring>

#include "NLog/NLog.h"
#include "ota/OTA.h"
#include "VirtualDevice/VirtualManager.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"
#include "strlib/strlib.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviSession.h"

#define TAG "Hardware"

Hardware* g_Hardware = NULL;

const char* const Hardware_EraseState_Str[6] = {"Idle", "Sent", "Rebooting", "Syncing", "Done", "Failed"};
const char* const Hardware_EraseError_Str[7] = {"",
                                                "MCU offline",
                                                "Firmware update in progress",
                                                "Could not queue the erase request",
                                                "MCU did not restart: erase request lost, or MCU firmware too old",
                                                "MCU went down but did not come back",
                                                "MCU restarted but the re-sync did not finish"};

const char* Hardware_EraseStateText(int state) {
  return Hardware_EraseState_Str[(state < 0 || state > 5) ? 0 : state];
}

const char* Hardware_EraseErrorText(int index) {
  return Hardware_EraseError_Str[(index < 0 || index > 6) ? 0 : index];
}

static int IsController(const Hardware* b) { return b->mode == HARDWARE_MODE_CONTROLLER; }

int Hardware_BootloaderBusy(const Hardware* b) {
  return b != NULL && b->bootloader != NULL && b->bootloader->state >= QBC_STATE_ERASE &&
         b->bootloader->state <= QBC_STATE_RESTARTING;
}

static int BootloaderActive(const Hardware* b) {
  if (b->bootloader == NULL) return 0;
  int s = b->bootloader->state;
  return s != QBC_STATE_IDLE && s != QBC_STATE_ERROR && s != QBC_STATE_ERRORWAIT;
}

static void CopyRelease(char* dst, const char* src) { snprintf(dst, HARDWARE_RELEASE_MAX + 1, "%s", src); }

// --- the settings record -------------------------------------------------------

void Hardware_BuildRecord(const Hardware* b, uint8_t out[HARDWARE_DEVICE_RECORD_SIZE]) {
  memset(out, 0, HARDWARE_DEVICE_RECORD_SIZE);
  out[0] = HARDWARE_DEVICE_VERSION;
  for (int i = 0; i < 8; i++) out[1 + i] = (uint8_t)(b->saveTime >> (56 - 8 * i));
  out[9] = (uint8_t)(b->peripheralCount >> 8);
  out[10] = (uint8_t)b->peripheralCount;
  uint32_t t = (uint32_t)b->fwTarget;
  for (int i = 0; i < 4; i++) out[11 + i] = (uint8_t)(t >> (24 - 8 * i));
  memcpy(out + 15, b->fwRelease, strnlen(b->fwRelease, HARDWARE_RELEASE_MAX));
}

int Hardware_ParseRecord(Buffer* body, HardwareRecord* r) {
  memset(r, 0, sizeof *r);
  if (body->unread < HARDWARE_DEVICE_RECORD_SIZE) return -1;
  const uint8_t* p = Buffer_GetReadPtr(body);
  if (p[0] != HARDWARE_DEVICE_VERSION) return -2;
  for (int i = 0; i < 8; i++) r->saveTime = (r->saveTime << 8) | p[1 + i];
  r->peripheralCount = (uint16_t)((p[9] << 8) | p[10]);
  r->fwTarget = (int32_t)(((uint32_t)p[11] << 24) | ((uint32_t)p[12] << 16) | ((uint32_t)p[13] << 8) | p[14]);
  // At most 16 bytes, whether or not the board put a NUL in the field, ending
  // on a whole character: the release is shown in the device data.
  const char* release = (const char*)p + 15;
  size_t n = strWholeChars(release, strnlen(release, HARDWARE_RELEASE_MAX));
  memcpy(r->fwRelease, release, n);
  r->fwRelease[n] = 0;
  Buffer_ForwardRead(body, HARDWARE_DEVICE_RECORD_SIZE);
  return 0;
}

int Hardware_Load(Hardware* b) {
  if (b->fs == NULL) return -1;
  int h = HWFS_Open(b->fs, HARDWARE_DEVICE_FILE, "r");
  if (h < 0) return -1;
  uint8_t bytes[HARDWARE_DEVICE_RECORD_SIZE];
  int got = HWFS_Read(b->fs, h, bytes, sizeof bytes);
  HWFS_Close(b->fs, h);
  if (got != HARDWARE_DEVICE_RECORD_SIZE) return -2;
  Buffer view;
  Buffer_Set(&view, bytes, sizeof bytes);
  Buffer_ForwardWrite(&view, sizeof bytes);
  HardwareRecord r;
  if (Hardware_ParseRecord(&view, &r) != 0) return -3;
  b->saveTime = r.saveTime;
  b->peripheralCount = r.peripheralCount;
  b->fwTarget = r.fwTarget;
  CopyRelease(b->fwRelease, r.fwRelease);
  if (IsController(b)) Hardware_ConfigurePeripherals(b);
  b->mcuInfo.fwTarget = b->fwTarget;
  CopyRelease(b->mcuInfo.fwRelease, b->fwRelease);
  return 0;
}

static int WriteSettings(Hardware* b) {
  if (b->fs == NULL) return -2;
  uint8_t bytes[HARDWARE_DEVICE_RECORD_SIZE];
  Hardware_BuildRecord(b, bytes);
  int h = HWFS_Open(b->fs, HARDWARE_DEVICE_FILE, "w");
  if (h < 0) return -2;
  int rc = HWFS_Write(b->fs, h, bytes, sizeof bytes) == 0 ? 0 : -3;
  HWFS_Close(b->fs, h);
  return rc;
}

int Hardware_Save(Hardware* b, const char* reason, int stamp) {
  Hardware_Wake(b);
  if (stamp) b->saveTime = SystemTimeMS(NULL);
  int rc = WriteSettings(b);
  if (rc != 0) {
    // A "w" open that got as far as truncating leaves the file short: the
    // settings stay owed until a later save writes them whole.
    if (!b->unsaved)
      NLOG(NLOG_ERR, TAG, "Hardware: %s: the board settings could not be saved (%i); trying again",
           reason != NULL ? reason : "", rc);
    b->unsaved = 1;
  } else if (b->unsaved) {
    NLOG(NLOG_WRN, TAG, "Hardware: the board settings are saved again");
    b->unsaved = 0;
  }
  return rc;
}

int Hardware_SavesPending(const Hardware* b) { return b != NULL && (b->unsaved || b->ioUnsaved); }

// Writes again what failed to be saved: the settings and every I/O marked
// unsaved. Each failure stays owed for the next try.
static void RetrySaves(Hardware* b, uint64_t now) {
  if (!Hardware_SavesPending(b)) {
    b->saveRetryAt = 0;
    return;
  }
  if (b->saveRetryAt == 0) b->saveRetryAt = now + HARDWARE_SAVE_RETRY_MS;
  if (now < b->saveRetryAt) return;
  if (b->unsaved) Hardware_Save(b, "retry", 0);
  if (b->ioUnsaved) {
    b->ioUnsaved = 0;
    for (LinkedListNode* n = b->peripherals.first; n != NULL; n = n->next) {
      Peripheral* p = (Peripheral*)n->item;
      if (p->unsaved) Peripheral_Save(p);
    }
  }
  b->saveRetryAt = Hardware_SavesPending(b) ? now + HARDWARE_SAVE_RETRY_MS : 0;
}

void Hardware_AdoptPeerSettings(Hardware* b, const HardwareRecord* r) {
  Hardware_Wake(b);
  b->saveTime = r->saveTime;
  b->peripheralCount = r->peripheralCount;
  b->fwTarget = r->fwTarget;
  CopyRelease(b->fwRelease, r->fwRelease);
  // A board whose clock never ran cannot have asked to follow the latest release.
  if (IsController(b) && b->fwTarget == 0 && b->saveTime <= HARDWARE_UNSET_TIME_MS) b->fwTarget = -1;
  b->mcuInfo.fwTarget = b->fwTarget;
  CopyRelease(b->mcuInfo.fwRelease, b->fwRelease);
}

// --- I/Os ----------------------------------------------------------------------

Peripheral* Hardware_GetPeripheral(Hardware* b, uint16_t index) {
  if (b == NULL) return NULL;
  for (LinkedListNode* n = b->peripherals.first; n != NULL; n = n->next)
    if (((Peripheral*)n->item)->index == index) return (Peripheral*)n->item;
  return NULL;
}

int Hardware_RegisterPeripheral(Hardware* b, Peripheral* p) {
  Hardware_Wake(b);
  if (Hardware_GetPeripheral(b, p->index) != NULL) return 1;
  return LinkedList_AddLast(&b->peripherals, p);
}

int Hardware_UnregisterPeripheral(Hardware* b, Peripheral* p) {
  Hardware_Wake(b);
  if (LinkedList_Remove(&b->peripherals, p) == NULL) return 1;
  if (b->syncingPeripheral == p) b->syncingPeripheral = NULL;
  return 0;
}

Peripheral* Hardware_SearchPeripheral(Hardware* b, uint8_t type, uint8_t id, uint8_t direction) {
  if (b == NULL) return NULL;
  for (LinkedListNode* n = b->peripherals.first; n != NULL; n = n->next) {
    Peripheral* p = (Peripheral*)n->item;
    if (p->type == type && p->id == id && p->direction == direction) return p;
  }
  return NULL;
}

Peripheral* Hardware_SearchPeripheralByName(Hardware* b, const char* name) {
  if (b == NULL || name == NULL) return NULL;
  for (LinkedListNode* n = b->peripherals.first; n != NULL; n = n->next) {
    Peripheral* p = (Peripheral*)n->item;
    if (strcmp(p->name, name) == 0) return p;
  }
  return NULL;
}

int Hardware_ConfigurePeripherals(Hardware* b) {
  Hardware_Wake(b);
  if (IsController(b)) {
    // A count the file table cannot hold is cut: the board keeps working with
    // the I/Os that fit, and the stated count stays in the settings record so
    // the exchange with the board stays in step.
    int32_t want = b->peripheralCount;
    if (want > HARDWARE_PERIPHERAL_MAX) {
      want = HARDWARE_PERIPHERAL_MAX;
      if (b->countCapped != b->peripheralCount)
        NLOG(NLOG_WRN, TAG, "Hardware: the board names %u I/Os; only %d fit the settings image",
             (unsigned)b->peripheralCount, (int)HARDWARE_PERIPHERAL_MAX);
      b->countCapped = b->peripheralCount;
    } else {
      b->countCapped = 0;
    }
    while (b->peripherals.count < want) {
      uint16_t index = (uint16_t)b->peripherals.count;
      Peripheral* p = NULL;
      int rc = Peripheral_InitializePtr(b, index, &p);
      if (rc < 0 || p == NULL) {
        NLOG(NLOG_ERR, TAG, "Hardware: Hardware_ConfigurePeripherals: Failed to initialize peripheral: %i", rc);
        return -1;
      }
      if (Hardware_GetPeripheral(b, index) != p) {
        NLOG(NLOG_ERR, TAG, "Hardware: Hardware_ConfigurePeripherals: Failed to register peripheral");
        Peripheral_DisposePtr(&p);
        return -2;
      }
    }
    // The I/Os past the count go, whatever their place: the list is in work
    // order (an I/O moves to the end after its settings exchange), so its last
    // node need not be the highest index, and removing it would leave a gap
    // that the next growth fills with an index already there.
    LinkedListNode* n = b->peripherals.first;
    while (n != NULL && b->peripherals.count > want) {
      Peripheral* p = (Peripheral*)n->item;
      n = n->next;
      if (p->index < want) continue;
      Hardware_UnregisterPeripheral(b, p);
      vOviTransport_RemoveCallbacks(&b->transport, p);
      Peripheral_DisposePtr(&p);
    }
    Hardware_RefreshVirtualData(b);
    return 0;
  }
  b->peripheralCount = (uint16_t)b->peripherals.count;
  int rc = Hardware_Save(b, "ConfigurePeripherals", 1);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "Hardware: Hardware_ConfigurePeripherals: Failed to save: %i", rc);
    return -1;
  }
  Hardware_RefreshVirtualData(b);
  return 0;
}

// --- life ----------------------------------------------------------------------

int Hardware_Initialize(Hardware* b, int mode, vOviLink* link, HWFS* fs) {
  memset(b, 0, sizeof *b);
  b->mode = mode;
  b->link = link;
  b->fs = fs;
  LinkedList_Initialize(&b->peripherals);
  vOviNetwork_Initialize(&b->network);
  // The board's clock is checked against network time, never taken from the link.
  vOviNetwork_SetAcceptTime(&b->network, 0);
  vOviTransport_Initialize(&b->transport);
  if (vOviTransport_CreateDevice(&b->transport, NULL, NULL, &b->stackDevice) != 0 ||
      vOviDevice_CreateSession(b->stackDevice, NULL, NULL, NULL, NULL, &b->session) != 0) {
    NLOG(NLOG_ERR, TAG, "Hardware: the board's message stack could not be made");
    return -2;
  }
  b->session->context = b;
  b->session->messageReceived = Hardware_MessageReceived;
  if (fs != NULL) HWFS_MakeDir(fs, HARDWARE_PIO_FOLDER);
  if (IsController(b)) Hardware_RegisterModel(b);
  if (Hardware_Load(b) != 0) {
    b->fwTarget = -1;
    CopyRelease(b->fwRelease, "stable");
    b->mcuInfo.fwTarget = -1;
    CopyRelease(b->mcuInfo.fwRelease, "stable");
    if (Hardware_Save(b, "Initialize", 1) != 0) return -1;
  }
  if (IsController(b)) {
    // Firmware comes from the download server's device folder (https only, see the client).
    char base[512];
    snprintf(base, sizeof base, "%s%s", OTA_GetServer(), QBC_SERVER_PATH);
    if (QuorvaneBootloaderClient_Initialize(QBC_FOLDER, base, b->session, NULL, &b->mcuInfo, &b->bootloader) != 0)
      NLOG(NLOG_ERR, TAG, "Hardware: the bootloader client could not be made");
    else
      b->bootloader->wake = &b->quietUntil;
  }
  if (link != NULL) {
    link->upper.context = &b->network;
    link->upper.NextMessage = vOviNetwork_NextMessage;
    link->upper.MessageReceived = vOviNetwork_MessageReceived;
    b->network.lower.context = link;
    b->network.lower.GetMaxSize = vOviLink_GetMaxSize;
  }
  b->network.upper.context = &b->transport;
  b->network.upper.NextMessage = vOviTransport_NextMessage;
  b->network.upper.MessageReceived = vOviTransport_MessageReceived;
  b->transport.lower.context = &b->network;
  b->transport.lower.GetMaxSize = vOviNetwork_GetMaxSize;
  b->transport.upper.context = b;
  b->transport.upper.NextMessage = Hardware_NextMessage;
  b->transport.upper.MessageReceived = Hardware_MessageReceived;
  return 0;
}

int Hardware_InitializePtr(int mode, vOviLink* link, HWFS* fs, Hardware** out) {
  *out = NULL;
  Hardware* b = (Hardware*)WAllocator_Calloc(sizeof(Hardware));
  if (b == NULL) return -1;
  int rc = Hardware_Initialize(b, mode, link, fs);
  if (rc != 0) {
    Hardware_Dispose(b);
    WAllocator_Free(b);
    return rc;
  }
  *out = b;
  return 0;
}

void Hardware_Dispose(Hardware* b) {
  if (b == NULL) return;
  if (b->link != NULL) {
    memset(&b->link->upper, 0, sizeof b->link->upper);
    b->link->transmitHold = 0;
  }
  // Without the device manager the device and its points are gone already.
  int managerGone = g_VirtualManager == NULL;
  if (managerGone) {
    b->device = NULL;
    b->model = NULL;
  }
  while (b->peripherals.count > 0) {
    Peripheral* p = (Peripheral*)LinkedList_RemoveFirst(&b->peripherals);
    if (managerGone) p->point = NULL;
    Peripheral_DisposePtr(&p);
  }
  LinkedList_Dispose(&b->peripherals);
  b->syncingPeripheral = NULL;
  b->cursor = NULL;
  Hardware_UnregisterModel(b);
  if (b->session != NULL && b->stackDevice != NULL) vOviDevice_DestroySession(b->stackDevice, b->session);
  b->session = NULL;
  vOviTransport_Dispose(&b->transport);
  b->stackDevice = NULL;
  vOviNetwork_Dispose(&b->network);
  QuorvaneBootloaderClient_Dispose(b->bootloader);
  b->bootloader = NULL;
}

void Hardware_DisposePtr(Hardware** b) {
  if (b == NULL || *b == NULL) return;
  Hardware_Dispose(*b);
  WAllocator_Free(*b);
  *b = NULL;
}

int Hardware_InitializeGlobal(int mode, vOviLink* link, HWFS* fs) {
  if (g_Hardware != NULL) return 1;
  Hardware* b = NULL;
  if (Hardware_InitializePtr(mode, link, fs, &b) != 0) return -1;
  g_Hardware = b;
  return 0;
}

void Hardware_DisposeGlobal(void) { Hardware_DisposePtr(&g_Hardware); }

// --- work ----------------------------------------------------------------------

static void SendHeartbeat(Hardware* b) {
  ComMessage* m = NULL;
  if (vOviSession_CreateMessage(b->session, NULL, ComMessage_Type_UnAck, "Heartbeat", 0, &m) != 0 || m == NULL) return;
  if (vOviSession_SendMessage(b->session, m, 1000, 0, NULL, NULL) != 0) vOviSession_DestroyMessage(b->session, m);
}

static int SendDevice(Hardware* b) {
  ComMessage* m = NULL;
  if (vOviSession_CreateMessage(b->session, NULL, ComMessage_Type_Request, "Device", -1, &m) != 0 || m == NULL)
    return -1;
  uint8_t record[HARDWARE_DEVICE_RECORD_SIZE];
  Hardware_BuildRecord(b, record);
  Buffer_AddBuffer(&m->body, record, sizeof record);
  if (vOviSession_SendMessage(b->session, m, HARDWARE_SYNC_TIMEOUT_MS, 1, Hardware_Sync_Device_Callback, b) != 0) {
    vOviSession_DestroyMessage(b->session, m);
    return -1;
  }
  return 0;
}

// After a pass that ended waiting: the earliest time the next pass could act
// without news. Only the waits of the heartbeat, the online window and the
// sync timer qualify; an erase under way or a working bootloader keeps every
// pass full.
static void Quiet(Hardware* b) {
  if (b->eraseState >= HARDWARE_ERASE_SENT && b->eraseState <= HARDWARE_ERASE_SYNCING) return;
  if (b->bootloader != NULL && b->bootloader->state != QBC_STATE_IDLE && b->bootloader->state != QBC_STATE_SPRCHALT)
    return;
  uint64_t until = UINT64_MAX;
  if (!b->linkMuted) until = b->nextHeartbeat < b->nextSync ? b->nextHeartbeat : b->nextSync;
  if (b->peerOnline && b->lastHeartbeat + HARDWARE_ONLINE_MS < until) until = b->lastHeartbeat + HARDWARE_ONLINE_MS;
  if (Hardware_SavesPending(b) && b->saveRetryAt < until) until = b->saveRetryAt;
  b->quietUntil = until;
}

// The pass past the transport's work; out of line so that a quiet pass costs a comparison.
__attribute__((noinline)) static void Step(Hardware* b, uint64_t now) {
  b->quietUntil = 0;

  int online = b->lastHeartbeat != 0 && now < b->lastHeartbeat + HARDWARE_ONLINE_MS;
  int dropped = b->peerOnline && !online;
  int back = !b->peerOnline && online;
  b->peerOnline = (uint8_t)online;
  // A board back online may have restarted with other firmware: what it
  // refused before is asked again at the usual pace. The episode goes on: a
  // board whose link keeps dropping would otherwise log its same refusal and
  // restart the growing wait at every return.
  if (back && b->syncBackoff != 0 && b->nextSync > b->syncSentAt + HARDWARE_SYNC_WAIT_MS)
    b->nextSync = b->syncSentAt + HARDWARE_SYNC_WAIT_MS;
  if (back)
    for (LinkedListNode* n = b->peripherals.first; n != NULL; n = n->next) Peripheral_AskAgain((Peripheral*)n->item);

  if (IsController(b) && b->link != NULL) {
    int active = BootloaderActive(b);
    if (!b->linkMuted) {
      // A silent board gets nothing, keepalives included, until it shows life.
      if (dropped && !active) {
        b->linkMuted = 1;
        b->linkFramesSeen = b->link->framesReceived;
      }
    } else if (online || b->link->framesReceived != b->linkFramesSeen || active) {
      b->linkMuted = 0;
    }
    b->link->transmitHold = b->linkMuted;
  }

  if (!b->linkMuted && now >= b->nextHeartbeat) {
    b->nextHeartbeat = now + HARDWARE_HEARTBEAT_MS;
    if (b->link == NULL || b->link->isOpen) SendHeartbeat(b);
  }

  // Whatever the link does: the image is the controller's own.
  if (Hardware_SavesPending(b) || b->saveRetryAt != 0) RetrySaves(b, now);

  // No erase under way (the usual pass): the erase steps have nothing to do.
  if (b->eraseState != HARDWARE_ERASE_IDLE && IsController(b)) Hardware_EraseWork(b, now);

  if (b->bootloader != NULL) {
    QuorvaneBootloaderClient_Work(b->bootloader, now);
    if (b->fwTarget == -1 && b->mcuInfo.mode == HARDWARE_MCU_MODE_APPLICATION && b->mcuInfo.fwVersion != 0) {
      // Pin the running firmware so that no automatic update replaces it.
      b->fwTarget = (int32_t)b->mcuInfo.fwVersion;
      b->mcuInfo.fwTarget = b->fwTarget;
      Hardware_Save(b, "pin fwTarget", 1);
      b->synced = 0;
    }
    if (Hardware_BootloaderBusy(b)) return;
  }
  if (b->linkMuted) {
    Quiet(b);
    return;
  }

  if (!b->syncTimerArmed) {
    b->syncTimerArmed = 1;
    b->nextSync = now + HARDWARE_SYNC_FIRST_MS;
  }
  // A change on the controller since the refusal goes at the usual pace: no
  // later than the usual wait after the last request.
  if (!b->synced && b->syncBackoff != 0 && b->saveTime != b->syncRefusedSaveTime) {
    b->syncBackoff = 0;
    b->syncRefusal = 0;
    if (b->nextSync > b->syncSentAt + HARDWARE_SYNC_WAIT_MS) b->nextSync = b->syncSentAt + HARDWARE_SYNC_WAIT_MS;
  }
  if (now < b->nextSync) {
    Quiet(b);
    return;
  }

  if (!b->synced) {
    b->nextSync = now + HARDWARE_SYNC_RETRY_MS;
    if (SendDevice(b) == 0) {
      b->syncSentAt = now;
      b->syncSentSaveTime = b->saveTime;
      b->nextSync = now + HARDWARE_SYNC_WAIT_MS;
      Quiet(b);
      return;
    }
  }

  // One settings request in flight for all I/Os; the I/O that finished goes to
  // the end so that the others get their turn.
  Peripheral* finished = NULL;
  for (LinkedListNode* n = b->peripherals.first; n != NULL; n = n->next) {
    Peripheral* p = (Peripheral*)n->item;
    int r = Peripheral_Work(p, now, b->syncingPeripheral == NULL);
    if (r == 1) {
      b->syncingPeripheral = p;
    } else if (b->syncingPeripheral == p) {
      b->syncingPeripheral = NULL;
      finished = p;
    }
  }
  if (finished != NULL) {
    LinkedList_MoveToEnd(&b->peripherals, finished);
    b->peripherals.changed = 1;
  }
}

void Hardware_Work(Hardware* b, uint64_t now) {
  if (b == NULL) return;
  vOviTransport_Work(&b->transport, NULL, now);
  // A muted link also wakes on any good frame, which need not reach the board object.
  if (now < b->quietUntil && !(b->linkMuted && b->link != NULL && b->link->framesReceived != b->linkFramesSeen))
    return;
  Step(b, now);
}

// --- value rotation ----------------------------------------------------------------

int Hardware_NextMessage(void* context, ComMessage* m, uint64_t now) {
  Hardware* b = (Hardware*)context;
  if (b == NULL || m == NULL) return 0;
  // The bootloader's messages go first; the I/O values wait while it works.
  if (b->bootloader != NULL && QuorvaneBootloaderClient_NextMessage(b->bootloader, m, now) == 1) {
    if (b->stackDevice != NULL) m->src = b->stackDevice->ownId;
    return 1;
  }
  if (Hardware_BootloaderBusy(b)) return 0;
  if (b->peripherals.changed) {
    b->peripherals.changed = 0;
    b->cursor = NULL;
    return 0;
  }
  b->cursor = b->cursor == NULL ? b->peripherals.first : b->cursor->next;
  if (b->cursor == NULL) return 0;
  Peripheral* p = (Peripheral*)b->cursor->item;
  if (now < p->nextSendTime) return 0;
  // A clock value goes out once per setting: sent again it would drag the
  // board's clock back to the time it was set.
  p->nextSendTime = p->isRtc ? UINT64_MAX : now + HARDWARE_VALUE_PERIOD_MS;
  m->type = ComMessage_Type_UnAck;
  m->proto = ComMessage_ProtoType_VOVI;
  if (b->stackDevice != NULL) m->src = b->stackDevice->ownId;
  Buffer_AddUInt16(&m->body, p->index);
  Buffer_AddComValue(&m->body, &p->value);
  return 1;
}

// --- dispatch ------------------------------------------------------------------------

static int MethodIs(const ComMessage* m, const char* name) {
  return m->method.type == ComValue_Type_STRING && strcmp(m->method.payload.text, name) == 0;
}

static void AnswerDevice(Hardware* b, ComMessage* request, int8_t code) {
  if (request->type != ComMessage_Type_Request) return;
  ComMessage* reply = NULL;
  if (vOviSession_CreateResponseMessage(b->session, -1, request, &reply) != 0 || reply == NULL) {
    NLOG(NLOG_ERR, TAG, "Hardware: Sync: Failed to create response message");
    return;
  }
  Buffer_AddInt8(&reply->body, code);
  if (code == 2 || code == 3) {
    uint8_t record[HARDWARE_DEVICE_RECORD_SIZE];
    Hardware_BuildRecord(b, record);
    Buffer_AddBuffer(&reply->body, record, sizeof record);
  }
  if (vOviSession_SendMessage(b->session, reply, 0, 0, NULL, NULL) != 0) vOviSession_DestroyMessage(b->session, reply);
}

static void DeviceReceived(Hardware* b, ComMessage* m) {
  HardwareRecord r;
  int8_t code;
  if (Hardware_ParseRecord(&m->body, &r) != 0) {
    code = -2;
  } else {
    int countDiffers = r.peripheralCount != b->peripheralCount;
    if (countDiffers && IsController(b)) b->peripheralCount = r.peripheralCount;
    if (countDiffers && !IsController(b)) {
      code = 3;
    } else if (r.saveTime > b->saveTime) {
      Hardware_AdoptPeerSettings(b, &r);
      if (Hardware_Save(b, "Device request", 0) == 0) {
        Hardware_ConfigurePeripherals(b);
        b->synced = 1;
        code = 0;
      } else {
        code = -1;
      }
    } else if (r.saveTime == b->saveTime) {
      b->synced = 1;
      code = 1;
    } else {
      code = 2;
    }
  }
  AnswerDevice(b, m, code);
}

static void FirmwareReceived(ComMessage* m) {
  uint8_t version = 0;
  if (Buffer_ReadUInt8(&m->body, &version) != 0) {
    NLOG(NLOG_WRN, TAG, "Failed to read version from message!");
    return;
  }
  if (version != 1) {
    NLOG(NLOG_WRN, TAG, "Unknown message version! > %u", (unsigned)version);
    return;
  }
  // Read within its limits and dropped: the bootloader's heartbeats carry what counts.
  uint8_t mode = 0, modelID = 0;
  char modelName[HARDWARE_MODEL_NAME_MAX + 1];
  Buffer_ReadUInt8(&m->body, &mode);
  Buffer_ReadUInt8(&m->body, &modelID);
  if (Buffer_ReadStringBuffer(&m->body, modelName, sizeof modelName) < 0) modelName[0] = 0;
}

int Hardware_MessageReceived(void* context, ComMessage* m, uint64_t now) {
  Hardware* b = (Hardware*)context;
  if (b == NULL || m == NULL) return 0;
  Hardware_Wake(b);
  if (m->function.type == ComValue_Type_STRING && strcmp(m->function.payload.text, "QRV-BTL") == 0) {
    if (b->bootloader != NULL) QuorvaneBootloaderClient_MessageReceived(b->bootloader, m, now);
    return 1;
  }
  if (m->method.type == ComValue_Type_NONE) {
    uint16_t index = 0;
    ComValue v;
    memset(&v, 0, sizeof v);
    if (Buffer_ReadUInt16(&m->body, &index) != 0 || Buffer_ReadComValue(&m->body, &v) != 0) return 1;
    Peripheral* p = Hardware_GetPeripheral(b, index);
    if (p != NULL && (p->remoteValue.type != v.type || ComValue_Compare(&p->remoteValue, &v) != 0))
      Peripheral_SetRemote(p, &v);
    return 1;
  }
  if (m->method.type != ComValue_Type_STRING) return 1;
  if (MethodIs(m, "Heartbeat")) {
    b->lastHeartbeat = now;
  } else if (MethodIs(m, "Device")) {
    DeviceReceived(b, m);
  } else if (MethodIs(m, "Firmware")) {
    FirmwareReceived(m);
  } else if (MethodIs(m, "Peripheral")) {
    uint16_t index = 0;
    if (Buffer_ReadUInt16(&m->body, &index) != 0) return 1;
    Peripheral* p = Hardware_GetPeripheral(b, index);
    if (p != NULL) Peripheral_MessageReceived(p, m, now);
  }
  return 1;
}

// The board's "Device" answer is refused: the settings stay unsynced and are
// sent again after a wait that doubles up to a minute. The first refusal of an
// episode (or one for another reason) is logged, the repeats are not.
static void DeviceRefused(Hardware* b, uint64_t now, int refusal, int code) {
  if (b->syncRefusal != refusal) {
    if (refusal == 1)
      NLOG(NLOG_ERR, TAG, "Hardware: Sync: the board's settings record does not read: %i", code);
    else if (refusal == 4)
      NLOG(NLOG_ERR, TAG, "Hardware: Sync device response holds no code");
    else if (refusal == 2)
      NLOG(NLOG_ERR, TAG, "Hardware: Sync device response error: %i", code);
    else
      NLOG(NLOG_ERR, TAG, "Hardware: Sync device response unknown code: %i", code);
    b->syncRefusal = refusal;
  }
  if (b->syncBackoff < HARDWARE_SYNC_WAIT_MS) b->syncBackoff = HARDWARE_SYNC_WAIT_MS;
  b->nextSync = now + b->syncBackoff;
  b->syncBackoff = b->syncBackoff >= HARDWARE_SYNC_BACKOFF_MAX_MS / 2 ? HARDWARE_SYNC_BACKOFF_MAX_MS : b->syncBackoff * 2;
  // What the board refused is the record that went out, not a change made since.
  b->syncRefusedSaveTime = b->syncSentSaveTime;
}

int Hardware_Sync_Device_Callback(void* context, int event, ComMessage* message, void* argument, uint64_t now) {
  (void)message;
  Hardware* b = (Hardware*)context;
  if (b == NULL || event != ComMessage_Event_RESPONSE || argument == NULL) return 0;
  Hardware_Wake(b);
  ComMessage* reply = (ComMessage*)argument;
  int8_t code = 0;
  // An answer without a code is refused like one with an unknown code.
  if (Buffer_ReadInt8(&reply->body, &code) != 0) {
    if (!b->synced) DeviceRefused(b, now, 4, 0);
    return 0;
  }
  if (code == 2 || code == 3) {
    HardwareRecord r;
    int rc = Hardware_ParseRecord(&reply->body, &r);
    if (rc != 0) {
      DeviceRefused(b, now, 1, rc);
      return 0;
    }
    Hardware_AdoptPeerSettings(b, &r);
    if (Hardware_Save(b, "Device response", 0) != 0) {
      NLOG(NLOG_ERR, TAG, "Hardware: Hardware_Sync_Callback: Failed to save");
      return 0;
    }
    code = 0;
  }
  if (code == 0 || code == 1) {
    b->synced = 1;
    b->nextSync = 0;
    b->syncBackoff = 0;
    b->syncRefusal = 0;
    Hardware_ConfigurePeripherals(b);
  } else if (code < 0) {
    DeviceRefused(b, now, 2, code);
  } else {
    DeviceRefused(b, now, 3, code);
  }
  return 0;
}
