#include "VirtualDevice/VirtualDevice.h"

#include <cstdio>
#include <cstring>

#include "Communication/ComValue.h"
#include "File/File.h"
#include "Folder/Folder.h"
#include "NLog/NLog.h"
#include "TuvoCore.h"
#include "WAllocator/WAllocator.h"
#include "vOvi/vOviSession.h"

#define TAG "VirtualDevice"

VirtualManager* g_VirtualManager = NULL;

int VirtualManager_Initialize(void) {
  if (g_VirtualManager != NULL) return 1;
  VirtualManager* manager = (VirtualManager*)WAllocator_Calloc(sizeof(VirtualManager));
  if (manager == NULL) return -1;
  LinkedList_Initialize(&manager->devices);
  LinkedList_Initialize(&manager->models);
  ComValue channel;
  ComValue_Clear(&channel);
  ComValue_Parse(VIRTUALMANAGER_CHANNEL, &channel);
  int rc = TuvoCore_SpawnSession(&channel, VIRTUALMANAGER_UTILIZER, &manager->session);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "VirtualManager: TuvoCore_SpawnSession failed: %i", rc);
    LinkedList_Dispose(&manager->devices);
    LinkedList_Dispose(&manager->models);
    WAllocator_Free(manager);
    return -2;
  }
  g_VirtualManager = manager;
  return 0;
}

static void freeDevice(VirtualDevice* device) {
  while (device->points.count > 0) {
    VirtualPoint* point = (VirtualPoint*)LinkedList_RemoveFirst(&device->points);
    json_decref(point->settings);
    WAllocator_Free(point);
  }
  LinkedList_Dispose(&device->points);
  json_decref(device->json);
  WAllocator_Free(device);
}

void VirtualManager_Dispose(void) {
  VirtualManager* manager = g_VirtualManager;
  if (manager == NULL) return;
  g_VirtualManager = NULL;
  while (manager->devices.count > 0) freeDevice((VirtualDevice*)LinkedList_RemoveFirst(&manager->devices));
  LinkedList_Dispose(&manager->devices);
  LinkedList_Dispose(&manager->models);
  if (manager->session != NULL) TuvoCore_UnSpawnSession(manager->session);
  WAllocator_Free(manager);
}

int VirtualManager_GetDeviceByID(const char* id, VirtualDevice** out) {
  if (out != NULL) *out = NULL;
  if (g_VirtualManager == NULL || id == NULL) return 1;
  for (LinkedListNode* n = g_VirtualManager->devices.first; n != NULL; n = n->next) {
    VirtualDevice* device = (VirtualDevice*)n->item;
    if (strcmp(device->id.text, id) == 0) {
      if (out != NULL) *out = device;
      return 0;
    }
  }
  return 1;
}

int VirtualDevice_GetPoint(VirtualDevice* device, const char* name, VirtualPoint** out) {
  if (out != NULL) *out = NULL;
  if (device == NULL || name == NULL) return 1;
  const char* end = strchr(name, '>');
  size_t n = end != NULL ? (size_t)(end - name) : strlen(name);
  for (LinkedListNode* node = device->points.first; node != NULL; node = node->next) {
    VirtualPoint* point = (VirtualPoint*)node->item;
    if (strlen(point->name) == n && strncmp(point->name, name, n) == 0) {
      if (out != NULL) *out = point;
      return 0;
    }
  }
  return 1;
}

static const char* rightsOf(json_t* object) {
  const char* text = json_string_value(json_object_get(object, "rights"));
  return text != NULL && text[0] != 0 ? text : NULL;
}

// Sets or (for an empty text) removes "rights". 0, -2 not set.
static int setRights(json_t* object, const char* text) {
  if (text == NULL || text[0] == 0) {
    json_object_del(object, "rights");
    return 0;
  }
  return json_object_set_new(object, "rights", json_string(text)) == 0 ? 0 : -2;
}

const char* VirtualDevice_GetRightsString(VirtualDevice* device) {
  return device != NULL ? rightsOf(device->json) : NULL;
}

int VirtualDevice_SetRightsString(VirtualDevice* device, const char* text) {
  if (device == NULL || !json_is_object(device->json)) return -1;
  if (setRights(device->json, text) != 0) return -2;
  return VirtualDevice_Save(device);
}

const char* VirtualPoint_GetRightsString(VirtualPoint* point) {
  return point != NULL ? rightsOf(point->settings) : NULL;
}

int VirtualPoint_SetRightsString(VirtualPoint* point, const char* text) {
  if (point == NULL) return -1;
  if (point->settings == NULL) {
    point->settings = json_object();
    if (point->settings == NULL) return -3;
  }
  if (setRights(point->settings, text) != 0) return -2;
  point->changed = 1;
  return point->device != NULL ? VirtualDevice_Save(point->device) : 0;
}

int VirtualDevice_Save(VirtualDevice* device) {
  if (device == NULL || !json_is_object(device->json)) return -1;
  const char* model = json_string_value(json_object_get(device->json, "model"));
  char path[256];
  snprintf(path, sizeof path, "%s/%s.%s", VIRTUALDEVICE_FOLDER, device->id.text, model != NULL ? model : "device");
  char* text = json_dumps(device->json, JSON_INDENT(1));
  if (text == NULL) return -2;
  Folder_Create(VIRTUALDEVICE_FOLDER);
  int rc = File_WriteAtomicTmp(path, text, (int64_t)strlen(text));
  json_malloc_t allocate;
  json_free_t release;
  json_get_alloc_funcs(&allocate, &release);
  release(text);
  return rc == 0 ? 0 : -3;
}
