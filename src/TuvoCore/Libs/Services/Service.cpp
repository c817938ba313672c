// One service record: its settings file, its settings, its rights text and its
// lifecycle.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Communication/ComMessage.h"
#include "Communication/ComValue.h"
#include "File/File.h"
#include "Folder/Folder.h"
#include "JSON/JSON.h"
#include "JSON/jansson_extend.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "Services/Services.h"
#include "TuvoCore.h"
#include "WAllocator/WAllocator.h"
#include "vOvi/vOviSession.h"

#define TAG "Service"

// "apps/<uuid>/config.json"
// The service's own folder: 0 a real folder (made when missing); below 0 when
// it cannot be made or a link stands in its place, which is never written through.
static int OwnFolder(const Service* service) {
  char folder[64];
  snprintf(folder, sizeof folder, "apps/%s", service->uuid.text);
  return Folder_CreateNoLink(folder);
}

static void ConfigPath(const Service* service, char* out, size_t size) {
  snprintf(out, size, "apps/%s/config.json", service->uuid.text);
}

static void CopyCut(char* destination, size_t size, const char* source) {
  snprintf(destination, size, "%s", source != NULL ? source : "");
}

// Comparison form of a settings object: compact, keys sorted so that the same
// settings in another member order count as unchanged.
static char* DumpForCompare(const json_t* value) { return json_dumps(value, JSON_COMPACT | JSON_SORT_KEYS); }

// Texts from json_dumps go back through the JSON library's own free.
static void FreeText(char* text) {
  if (text == NULL) return;
  json_malloc_t m;
  json_free_t f;
  json_get_alloc_funcs(&m, &f);
  if (f != NULL) {
    f(text);
  } else {
    free(text);
  }
}

int Service_InitializePtr(const char* uuidText, const char* name, const char* icon, uint8_t enabledDefault,
                          Service** out) {
  if (out != NULL) *out = NULL;
  Service* service = (Service*)WAllocator_Calloc(sizeof(Service));
  if (service == NULL) return -1;
  int r = Service_Initialize(service, uuidText, name, icon, enabledDefault);
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "Service_InitializePtr: Failed to initialize Service. Errorocode: %i", r);
    WAllocator_Free(service);
    return -2;
  }
  if (out != NULL) *out = service;
  return 0;
}

int Service_Initialize(Service* service, const char* uuidText, const char* name, const char* icon,
                       uint8_t enabledDefault) {
  if (service == NULL) return -1;
  memset(service, 0, sizeof *service);
  if (uuidText == NULL || uuid_Parse(&service->uuid, uuidText) != 0) return -1;
  CopyCut(service->name, sizeof service->name, name);
  CopyCut(service->icon, sizeof service->icon, icon);

  int r = OwnFolder(service);
  if (r < 0) {
    NLOG(NLOG_ERR, TAG, "Service_Initialize(%s): Failed to create folder > Errorcode = %i", service->uuid.text, r);
    return -2;
  }

  service->enabled = enabledDefault ? 1 : 0;
  // A stored file that loads keeps its "enabled"; anything else is replaced
  // by a fresh document with the registrant's default.
  if (Service_LoadConfig(service) != 0) {
    r = Service_SaveConfig(service, 1);
    if (r != 0) {
      NLOG(NLOG_ERR, TAG, "Service_Initialize(%s): Failed to save config.json > Errorcode = %i", service->uuid.text,
           r);
      json_decref(service->config);
      service->config = NULL;
      return -2;
    }
  }

  ComValue channel;
  ComValue_SetUUID(&channel, service->uuid.data);
  r = TuvoCore_SpawnSession(&channel, SERVICE_SESSION_UTILIZER, &service->session);
  if (r != 0) {
    service->session = NULL;
    NLOG(NLOG_ERR, TAG, "Service_Initialize(%s): Failed to spawn session > Errorcode = %i", service->uuid.text, r);
  }
  if (service->session != NULL) {
    service->session->context = service;
    service->session->messageReceived = NULL;
    service->session->jsonReceived = Service_MessageReceived;
  }
  service->task = NULL;
  return 0;
}

void Service_Dispose(Service* service) {
  if (service == NULL) return;
  int r = Service_Stop(service);
  if (r == 0 || r == 1) {
    json_decref(service->config);
    service->config = NULL;
    json_decref(service->units);
    service->units = NULL;
  } else {
    // The service may still use its settings; they stay with it.
    NLOG(NLOG_ERR, TAG, "Service_Dispose(%s): Failed to stop service!", service->name);
  }
  // No message may reach the record once it is gone.
  if (service->session != NULL) {
    TuvoCore_UnSpawnSession(service->session);
    service->session = NULL;
  }
}

void Service_DisposePtr(Service** service) {
  if (service == NULL || *service == NULL) return;
  Service_Dispose(*service);
  WAllocator_Free(*service);
  *service = NULL;
}

int Service_LoadConfig(Service* service) {
  if (service == NULL) return -1;
  // Not recovered nor read through a link in place of the folder, as its
  // saves refuse one; the configuration held stays.
  if (OwnFolder(service) < 0) return -1;
  json_decref(service->config);
  service->config = NULL;
  char path[96];
  ConfigPath(service, path, sizeof path);
  // The first write of a file cut short by a power loss leaves its complete
  // scratch copy; later writes replace the file atomically.
  File_RecoverTmp(path);
  json_error_t error;
  // Nor through a link at the file's name, which no save leaves.
  json_t* doc = jansson_load_file_nolink(path, 0, &error);
  if (doc != NULL && !json_is_object(doc)) {
    json_decref(doc);
    doc = NULL;
    snprintf(error.text, sizeof error.text, "not an object");
  }
  if (doc == NULL) {
    NLOG(NLOG_ERR, TAG, "Service_LoadConfig(%s): Failed to load config.json > %s", service->uuid.text, error.text);
    return -1;
  }
  service->config = doc;
  json_t* version = json_object_get(doc, "version");
  int v = 1;
  // Beyond int is no version, not its low 32 bits (2^32 + 1 would pass as 1).
  if (version != NULL) v = json_is_integer(version) ? (int)JSON_getIntRange(doc, "version", INT32_MIN, INT32_MAX, 0, NULL) : 0;
  if (v != 1) {
    NLOG(NLOG_ERR, TAG, "Service_LoadConfig(%s): Unknown version > %i", service->uuid.text, v);
    return -2;
  }
  json_t* enabled = json_object_get(doc, "enabled");
  if (json_is_boolean(enabled)) {
    service->enabled = json_is_true(enabled) ? 1 : 0;
  } else if (json_is_number(enabled)) {
    service->enabled = json_number_value(enabled) > 0 ? 1 : 0;
  } else {
    return 1;
  }
  return 0;
}

int Service_SaveConfig(Service* service, int recreate) {
  if (service == NULL) return -2;
  if (recreate || service->config == NULL) {
    json_decref(service->config);
    service->config = json_pack("{s:i,s:b,s:{}}", "version", 1, "enabled", service->enabled ? 1 : 0, "app");
    if (service->config == NULL) return -2;
  }
  char* text = json_dumps(service->config, JSON_INDENT(1));
  if (text == NULL) return -2;
  if (OwnFolder(service) < 0) {
    FreeText(text);
    return -2;
  }
  char path[96];
  ConfigPath(service, path, sizeof path);
  // Replaced atomically (scratch "config.json.tmp", fsync, rename, folder
  // fsync): a power loss leaves either the old settings or the new ones.
  int r = File_WriteAtomicTmp(path, text, (int64_t)strlen(text));
  FreeText(text);
  return r == 0 ? 0 : -2;
}

json_t* Service_GetConfig(Service* service) {
  if (service == NULL || service->config == NULL) return NULL;
  json_t* app = json_object_get(service->config, "app");
  return app != NULL ? json_incref(app) : NULL;
}

int Service_SetConfig(Service* service, json_t* app) {
  if (service == NULL) {
    json_decref(app);
    return -1;
  }
  if (service->Configure == NULL) {
    json_decref(app);
    return -1;
  }
  json_t* current = service->config != NULL ? json_object_get(service->config, "app") : NULL;
  char* oldText;
  if (current != NULL) {
    oldText = DumpForCompare(current);
  } else {
    json_t* empty = json_object();
    oldText = empty != NULL ? DumpForCompare(empty) : NULL;
    json_decref(empty);
  }
  if (oldText == NULL) {
    NLOG(NLOG_ERR, TAG, "Failed to dump old config for service %s!", service->name);
    json_decref(app);
    return -2;
  }
  if (app == NULL) app = json_object();

  char* rights = NULL;
  const char* given = json_string_value(json_object_get(app, "rights"));
  if (given != NULL) {
    size_t n = strlen(given);
    rights = (char*)WAllocator_Alloc(n + 1);
    if (rights != NULL) memcpy(rights, given, n + 1);
  }
  // Our own reference keeps the given object alive, so that "a different
  // object" below is told by identity even when Configure released it.
  json_t* keep = json_incref(app);
  json_t* result = service->Configure(service->context, app);
  if (rights != NULL && result != NULL && result != keep && json_object_get(result, "rights") == NULL)
    json_object_set_new(result, "rights", json_string(rights));
  json_decref(keep);
  WAllocator_Free(rights);
  if (result == NULL) {
    NLOG(NLOG_ERR, TAG, "Failed to configure service %s!", service->name);
    FreeText(oldText);
    return -3;
  }
  char* newText = DumpForCompare(result);
  if (newText == NULL) {
    NLOG(NLOG_ERR, TAG, "Failed to dump new config for service %s!", service->name);
    json_decref(result);
    FreeText(oldText);
    return -4;
  }
  int same = strcmp(oldText, newText) == 0;
  FreeText(oldText);
  FreeText(newText);
  if (same) {
    json_decref(result);
    return 1;
  }
  if (service->config == NULL &&
      (service->config = json_pack("{s:i,s:b}", "version", 1, "enabled", service->enabled ? 1 : 0)) == NULL) {
    json_decref(result);
    NLOG(NLOG_ERR, TAG, "Failed to save service config! Errorcode: %i", -2);
    return -5;
  }
  json_object_set_new(service->config, "app", result);
  int r = Service_SaveConfig(service, 0);
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "Failed to save service config! Errorcode: %i", r);
    return -5;
  }
  return 0;
}

int Service_UpdateConfig(Service* service, json_t* partial) {
  if (service == NULL || partial == NULL) return -1;
  json_t* current = service->config != NULL ? json_object_get(service->config, "app") : NULL;
  json_t* merged = current != NULL ? json_deep_copy(current) : json_object();
  if (merged == NULL) {
    NLOG(NLOG_ERR, TAG, "Service_UpdateConfig: Failed to copy the current config");
    return -2;
  }
  json_t* incoming = json_deep_copy(partial);
  if (incoming == NULL) {
    NLOG(NLOG_ERR, TAG, "Service_UpdateConfig: Failed to copy the incoming config");
    json_decref(merged);
    return -3;
  }
  if (json_is_object(incoming) && json_is_object(merged)) json_object_update_recursive(merged, incoming);
  json_decref(incoming);
  return Service_SetConfig(service, merged);
}

int Service_SetConfigUnits(Service* service, json_t* units) {
  if (service == NULL) {
    json_decref(units);
    return -1;
  }
  if (units != NULL && !json_is_object(units)) {
    json_decref(units);
    return -1;
  }
  json_decref(service->units);
  service->units = units;
  return 0;
}

const char* Service_GetRightsString(Service* service) {
  if (service == NULL || service->config == NULL) return NULL;
  const char* text = json_string_value(json_object_get(json_object_get(service->config, "app"), "rights"));
  return text != NULL && text[0] != 0 ? text : NULL;
}

int Service_SetRightsString(Service* service, const char* text) {
  if (service == NULL) return -1;
  if (service->config == NULL &&
      (service->config = json_pack("{s:i,s:b}", "version", 1, "enabled", service->enabled ? 1 : 0)) == NULL)
    return -3;
  json_t* app = json_object_get(service->config, "app");
  if (!json_is_object(app)) {
    app = json_object();
    if (app == NULL || json_object_set_new(service->config, "app", app) != 0) return -3;
  }
  if (text == NULL || text[0] == 0) {
    json_object_del(app, "rights");
  } else if (json_object_set_new(app, "rights", json_string(text)) != 0) {
    return -2;
  }
  return Service_SaveConfig(service, 0);
}

// A caller who is not admin can neither change nor clear the ACL; an admin's
// ACL is stored only in its canonical form.
int Service_ProtectRightsKey(Service* service, json_t* body, int isAdmin) {
  if (!json_is_object(body)) return 0;
  if (!isAdmin) {
    json_object_del(body, "rights");
    const char* current = Service_GetRightsString(service);
    if (current != NULL) json_object_set_new(body, "rights", json_string(current));
    return 0;
  }
  json_t* rights = json_object_get(body, "rights");
  if (rights == NULL) return 0;
  if (!json_is_string(rights)) return -1;
  char* canonical = NULL;
  if (OwnerTrust_Rights_Canonicalize(json_string_value(rights), &canonical) != 0) return -1;
  if (canonical[0] == 0) {
    json_object_del(body, "rights");
  } else {
    json_object_set_new(body, "rights", json_string(canonical));
  }
  WAllocator_Free(canonical);
  return 0;
}

static const struct {
  const char* method;
  int level;
} kDefaultLevels[] = {
    {"list", 0},        {"Discover", 0},      {"discover", 0},      {"scan", 0},        {"get", 1},
    {"read", 1},        {"status", 1},        {"meta", 1},          {"calendars", 1},   {"files", 1},
    {"providers", 1},   {"WizardOptions", 1}, {"Read", 1},          {"read_config", 1}, {"config_meta", 1},
    {"write", 2},       {"set", 2},           {"pulse", 2},         {"Arm", 2},         {"Disarm", 2},
    {"Toggle", 2},      {"create", 3},        {"update", 3},        {"commit", 3},      {"connect", 3},
    {"disconnect", 3},  {"sync", 3},          {"enable", 3},        {"disable", 3},     {"write_config", 3},
    {"delete", 4},      {"remove", 4},
};

int Service_DefaultPermission(const char* method) {
  if (method == NULL) return RIGHTS_PERMISSION_C;
  for (const auto& row : kDefaultLevels)
    if (strcmp(row.method, method) == 0) return row.level;
  return RIGHTS_PERMISSION_C;
}

int Service_Start(Service* service) {
  if (service == NULL) return -1;
  if (service->running) return 1;
  // Every start re-normalises the stored settings (and saves them when Configure changed them).
  Service_SetConfig(service, Service_GetConfig(service));
  if (service->Start != NULL) {
    int r = service->Start(service->context);
    if (r != 0) {
      NLOG(NLOG_ERR, TAG, "Service_Work(%s): Failed to start > Errorcode = %i", service->name, r);
      return -1;
    }
  }
  if (service->task == NULL) {
    service->task = StateMachineWorker_CreateTask(service, Service_TaskFunc, "Service", service->name);
    if (service->task == NULL) {
      NLOG(NLOG_ERR, TAG, "Service_Work(%s): Failed to create task!", service->name);
      // The service did start: mark it running so that Stop undoes its start.
      service->running = 1;
      Service_Stop(service);
      return -2;
    }
  }
  service->running = 1;
  return 0;
}

int Service_Stop(Service* service) {
  if (service == NULL) return -1;
  if (service->task != NULL) {
    StateMachineWorker_DeleteTask(service->task);
    service->task = NULL;
  }
  if (!service->running) return 1;
  if (service->Stop != NULL) {
    int r = service->Stop(service->context);
    if (r != 0) {
      NLOG(NLOG_ERR, TAG, "Service_Work(%s): Failed to stop > Errorcode = %i", service->name, r);
      return -1;
    }
  }
  service->running = 0;
  return 0;
}

void Service_Work(Service* service) {
  if (service == NULL) return;
  if (service->enabled && !service->running) {
    Service_Start(service);
  } else if (!service->enabled && service->running) {
    Service_Stop(service);
  }
}

// A failed save is reported, but the wanted state holds in memory and the
// service runs (or stops) as asked.
static int SetEnabled(Service* service, uint8_t on) {
  if (service == NULL) return -1;
  int result = 0;
  if (service->enabled != on) {
    service->enabled = on;
    int r = -2;
    if (service->config != NULL && json_object_set_new(service->config, "enabled", json_boolean(on)) == 0)
      r = Service_SaveConfig(service, 0);
    else if (service->config == NULL)
      r = Service_SaveConfig(service, 1);
    if (r != 0) {
      if (on) {
        NLOG(NLOG_ERR, TAG, "Service_Enable(%s): Failed to save config.json > Errorcode = %i", service->uuid.text, r);
      } else {
        NLOG(NLOG_ERR, TAG, "Service_Disable(%s): Failed to save config.json > Errorcode = %i", service->uuid.text,
             r);
      }
      result = -2;
    }
  }
  if (on && !service->running) Service_Start(service);
  if (!on && service->running) Service_Stop(service);
  return result;
}

int Service_Enable(Service* service) { return SetEnabled(service, 1); }
int Service_Disable(Service* service) { return SetEnabled(service, 0); }

void Service_TaskFunc(StateMachineTask* task, uint64_t now) {
  Service* service = (Service*)task->context;
  if (service == NULL || service->Work == NULL) return;
  if (service->Work(service->context, now) == 1) StateMachineWorker_SuspendTask(task, SERVICE_WORK_SLEEP_MS);
}

// The settings as answered to a client: a copy through the service's filter.
static json_t* PublicConfig(Service* service) {
  json_t* app = Service_GetConfig(service);
  if (service->PublicConfig == NULL || app == NULL) return app;
  json_t* copy = json_deep_copy(app);
  json_decref(app);
  return copy != NULL ? service->PublicConfig(service->context, copy) : NULL;
}

int Service_MessageReceived(void* context, ComMessage* message, json_t* body, json_t** out, uint64_t now) {
  Service* service = (Service*)context;
  if (service == NULL || message == NULL) return -1;
  if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted) return -1;
  const char* method = message->method.type == ComValue_Type_STRING ? message->method.payload.text : NULL;

  int isPublic = service->publicMethod != NULL && method != NULL && strcmp(method, service->publicMethod) == 0;
  if (!isPublic) {
    if (service->adminOnly) {
      if (OwnerTrust_AuthorizeMessage(message, 1) != 1) return -403;
    } else {
      int level;
      if (method == NULL) {
        level = RIGHTS_PERMISSION_C;
      } else if (strcmp(method, "read_config") == 0 || strcmp(method, "config_meta") == 0) {
        level = RIGHTS_PERMISSION_R;
      } else if (strcmp(method, "write_config") == 0) {
        level = RIGHTS_PERMISSION_C;
      } else if (service->Permission != NULL) {
        level = service->Permission(service->context, method, body);
      } else {
        level = Service_DefaultPermission(method);
      }
      RightsChain chain;
      OwnerTrust_RightsChain_Make(&chain, Service_GetRightsString(service), NULL, 'S', service->uuid.text, NULL);
      OwnerTrust_RightsChain_Insert(&chain, OwnerTrust_Rights_GroupAcl(1));
      if (OwnerTrust_AuthorizeMessageOp(message, level, &chain) != 1) return -403;
    }
  }

  if (method != NULL) {
    if (strcmp(method, "read_config") == 0) {
      if (out != NULL) *out = PublicConfig(service);
      return 0;
    }
    if (strcmp(method, "config_meta") == 0) {
      json_t* meta = json_object();
      json_t* units = service->units != NULL ? json_deep_copy(service->units) : json_object();
      if (meta == NULL || units == NULL || json_object_set_new(meta, "units", units) != 0) {
        json_decref(meta);
        return -1;
      }
      if (out != NULL) {
        *out = meta;
      } else {
        json_decref(meta);
      }
      return 0;
    }
    if (strcmp(method, "write_config") == 0) {
      if (Service_ProtectRightsKey(service, body, OwnerTrust_IsAdminMessage(message)) == -1) {
        if (out != NULL) *out = json_string("Malformed rights!");
        return -1;
      }
      int r = Service_UpdateConfig(service, body);
      if (r < 0) return -1;
      if (out != NULL) *out = PublicConfig(service);
      return 0;
    }
  }
  if (service->OnMessage != NULL) return service->OnMessage(service->context, message, body, out, now);
  return 0;
}
