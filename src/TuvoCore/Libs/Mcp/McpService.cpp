#include "Mcp/McpService.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "Communication/ComMessage.h"
#include "File/File.h"
#include "Folder/Folder.h"
#include "JSON/jansson_extend.h"
#include "JSON/JSON.h"
#include "Mcp/McpManifest.h"
#include "Mcp/McpTools.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "Services/Services.h"
#include "Uuid/Uuid.h"
#include "WAllocator/WAllocator.h"

#define TAG "McpService"

typedef struct McpServiceModule {
  Service* service;
  uint8_t loaded;
} McpServiceModule;

static McpServiceModule* s_Module = NULL;

// The state file's path: 0, or -1 while a link stands in place of the service's
// folder (a recovery or save through it would leave the storage root).
static int statePath(char* out, size_t size) {
  if (Folder_CreateNoLink("apps/" MCPSERVICE_UUID) < 0) return -1;
  snprintf(out, size, "apps/%s/%s", MCPSERVICE_UUID, MCPSERVICE_STATE_FILE);
  return 0;
}

int McpService_LoadState(void) {
  if (s_Module != NULL) s_Module->loaded = 1;
  char path[128];
  if (statePath(path, sizeof path) != 0) return -1;
  File_RecoverTmp(path);
  struct stat st;
  if (lstat(Folder_GetFullPath(path), &st) != 0) return 1;
  json_error_t error;
  // Never through a link at its name, which no save leaves.
  json_t* json = jansson_load_regular(path, 0, &error);
  if (json == NULL || !json_is_object(json)) {
    NLOG(NLOG_WRN, TAG, "tokens.json is not usable (%s): starting from a fresh manifest state",
         json == NULL ? error.text : "not an object");
    json_decref(json);
    return -1;
  }
  McpManifest_ImportState(json);
  json_decref(json);
  return 0;
}

int McpService_SaveState(void) {
  json_t* json = NULL;
  if (McpManifest_ExportState(&json) != 0 || json == NULL) {
    NLOG(NLOG_ERR, TAG, "Could not export the manifest state");
    return -2;
  }
  char* text = json_dumps(json, JSON_INDENT(1));
  json_decref(json);
  if (text == NULL) {
    NLOG(NLOG_ERR, TAG, "Could not export the manifest state");
    return -2;
  }
  char path[128];
  if (statePath(path, sizeof path) != 0) {
    jansson_FreeText(text);
    return -3;
  }
  // Scratch copy, fsync, rename: a torn write would forget blocked manifests
  // and version marks at the next start.
  int rc = File_WriteAtomicTmp(path, text, (int64_t)strlen(text));
  jansson_FreeText(text);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "Could not persist the manifest state: %i", rc);
    return -3;
  }
  return 0;
}

static int start(void* context) {
  if (context == NULL) return -1;
  McpService_LoadState();
  return 0;
}

static json_t* configure(void* context, json_t* app) {
  (void)context;
  return app;
}

static int work(void* context, uint64_t now) {
  (void)context;
  (void)now;
  return 1;
}

static int stop(void* context) {
  if (context == NULL) return -1;
  McpManifest_ClearCache();
  return 0;
}

static int refuse(json_t** out, int code, const uint8_t* id, int haveVersion, uint32_t have) {
  json_t* reply = json_pack("{s:s}", "reason", McpManifest_ReasonString(code));
  static const uint8_t zero[16] = {0};
  if (reply != NULL && id != NULL && memcmp(id, zero, 16) != 0) {
    char text[37];
    uuid_ToString(id, text);
    json_object_set_new(reply, "manifestId", json_string(text));
  }
  if (reply != NULL && haveVersion) json_object_set_new(reply, "have", json_integer(have));
  *out = reply;
  return -403;
}

// The manifest id a token names (its first 16 bytes), or zeros.
static void tokenId(const char* token, uint8_t id[16]) {
  uint8_t bytes[MCPMANIFEST_TOKEN_BYTES];
  memset(id, 0, 16);
  if (McpManifest_Base64Decode(token, bytes, sizeof bytes, MCPMANIFEST_TOKEN_BYTES) == MCPMANIFEST_TOKEN_BYTES)
    memcpy(id, bytes, 16);
}

static int handleMcp(json_t* body, json_t** out) {
  json_t* v = json_object_get(body, "v");
  // Beyond int is no version, not its low 32 bits.
  int version = json_is_integer(v) ? (int)JSON_getIntRange(body, "v", INT32_MIN, INT32_MAX, 0, NULL) : 0;
  if (version != MCPSERVICE_ENVELOPE_VERSION) {
    NLOG(NLOG_WRN, TAG, "mcp: unsupported envelope version %i", version);
    return refuse(out, MCPMANIFEST_BAD_FORMAT, NULL, 0, 0);
  }
  const char* token = json_string_value(json_object_get(body, "token"));
  if (token == NULL) return refuse(out, MCPMANIFEST_BAD_ENCODING, NULL, 0, 0);
  json_t* wanted = json_object_get(body, "manifestVersion");
  if (!json_is_integer(wanted)) {
    NLOG(NLOG_WRN, TAG, "mcp: manifestVersion is missing or not an integer");
    return refuse(out, MCPMANIFEST_BAD_FORMAT, NULL, 0, 0);
  }
  json_t* rpc = json_object_get(body, "rpc");
  if (!json_is_object(rpc)) {
    NLOG(NLOG_WRN, TAG, "mcp: no rpc object in the request");
    return refuse(out, MCPMANIFEST_BAD_FORMAT, NULL, 0, 0);
  }
  json_t* attached = json_object_get(body, "manifest");
  if (json_is_object(attached)) {
    McpManifest* manifest = (McpManifest*)WAllocator_Alloc(sizeof(McpManifest));
    if (manifest == NULL) return refuse(out, MCPMANIFEST_INTERNAL, NULL, 0, 0);
    if (McpManifest_Parse(manifest, attached) != 0) {
      WAllocator_Free(manifest);
      NLOG(NLOG_WRN, TAG, "mcp: the attached manifest does not parse");
      return refuse(out, MCPMANIFEST_MANIFEST_FORMAT, NULL, 0, 0);
    }
    int changed = 0;
    int rc = McpManifest_Install(manifest, &changed);
    uint8_t id[16];
    memcpy(id, manifest->id, 16);
    WAllocator_Free(manifest);
    if (rc != 0) return refuse(out, rc, id, 0, 0);
    if (changed) McpService_SaveState();
  }
  json_int_t minimum = json_integer_value(wanted);
  McpVerdict verdict;
  uint32_t have = 0;
  int rc = McpManifest_Authorize(token, minimum < 0 ? 0 : minimum > 0xFFFFFFFF ? 0xFFFFFFFFu : (uint32_t)minimum,
                                 &verdict, &have);
  if (rc != 0) {
    uint8_t id[16];
    tokenId(token, id);
    return refuse(out, rc, id, rc == MCPMANIFEST_MANIFEST_NEEDED, have);
  }
  int known = McpManifest_HasSeen(verdict.id);
  McpManifest_NoteUse(&verdict, McpManifest_NowSeconds());
  json_t* reply = NULL;
  rc = McpTools_Dispatch(&verdict, rpc, &reply);
  if (!known) McpService_SaveState();
  if (rc == -1) return refuse(out, MCPMANIFEST_SCOPE, verdict.id, 0, 0);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "mcp: dispatch failed: %i", rc);
    return -1;
  }
  *out = reply != NULL ? json_pack("{s:o}", "rpc", reply) : json_object();
  return *out != NULL ? 0 : -1;
}

static int handleStatus(ComMessage* message, json_t** out) {
  if (OwnerTrust_AuthorizeMessageRoot(message, 1, "Mcp") != 1) return -403;
  json_t* rows = json_array();
  if (rows == NULL) return -1;
  for (int i = 0; i < McpManifest_SeenCount(); i++) {
    McpManifestSeen row;
    if (McpManifest_GetSeen(i, &row) != 0) continue;
    char id[37], signer[37];
    uuid_ToString(row.id, id);
    uuid_ToString(row.owner, signer);
    int sites = 0, tokens = 0;
    bool cached = McpManifest_CachedCounts(row.id, &sites, &tokens) == 0;
    json_t* entry = json_pack("{s:s, s:I, s:s, s:o, s:o, s:b, s:I, s:I, s:I}", "manifestId", id, "version",
                              (json_int_t)row.version, "signerId", signer, "sites",
                              cached ? json_integer(sites) : json_null(), "tokens",
                              cached ? json_integer(tokens) : json_null(), "blocked", row.blocked, "firstSeen",
                              (json_int_t)row.firstSeen, "lastUse", (json_int_t)row.lastUse, "calls",
                              (json_int_t)row.calls);
    if (entry != NULL) json_array_append_new(rows, entry);
  }
  *out = json_pack("{s:b, s:i, s:o}", "enabled", s_Module->service->enabled, "tools", McpTools_ExposedPoints(),
                   "manifests", rows);
  return *out != NULL ? 0 : -1;
}

static int handleBlock(ComMessage* message, json_t* body, int block, json_t** out) {
  if (OwnerTrust_AuthorizeMessage(message, 1) != 1) return -403;
  const char* text = json_string_value(json_object_get(body, "manifestId"));
  if (text == NULL) {
    *out = json_pack("{s:s}", "error", "manifestId required");
    return -2;
  }
  uuid id;
  if (!uuid_Validate(text) || !uuid_tryParse(&id, text) || uuid_IsEmpty(&id)) {
    *out = json_pack("{s:s}", "error", "manifestId is not a uuid");
    return -3;
  }
  int rc = block ? McpManifest_Block(id.data) : McpManifest_Unblock(id.data);
  if (rc == MCPMANIFEST_FULL) {
    *out = json_pack("{s:s, s:i}", "reason", "manifestsFull", "manifests", McpManifest_SeenCount());
    return -4;
  }
  if (rc != 0) {
    *out = json_pack("{s:s}", "reason", McpManifest_ReasonString(rc));
    return -5;
  }
  if (McpService_SaveState() != 0) return -1;
  *out = json_pack("{s:s, s:b}", "manifestId", id.text, "blocked", block);
  return 0;
}

int McpService_Received(void* context, ComMessage* message, json_t* body, json_t** out, uint64_t now) {
  (void)now;
  McpServiceModule* module = (McpServiceModule*)context;
  if (module == NULL || module != s_Module || message == NULL || out == NULL) return -1;
  const char* method = NULL;
  if (message->method.type == ComValue_Type_STRING && message->method.payload.text[0] != 0)
    method = message->method.payload.text;
  else
    method = json_string_value(json_object_get(body, "method"));
  if (method == NULL) return 0;
  if (!module->loaded) McpService_LoadState();
  if (strcmp(method, MCPSERVICE_METHOD) == 0) {
    if (module->service == NULL || !module->service->running) {
      NLOG(NLOG_WRN, TAG, "mcp: the service is not enabled");
      return -1;
    }
    return handleMcp(body, out);
  }
  if (strcmp(method, "status") == 0) return handleStatus(message, out);
  if (strcmp(method, "block") == 0) return handleBlock(message, body, 1, out);
  if (strcmp(method, "unblock") == 0) return handleBlock(message, body, 0, out);
  return 0;
}

int McpService_Initialize(void) {
  if (s_Module != NULL) return 1;
  McpServiceModule* module = (McpServiceModule*)WAllocator_Calloc(sizeof(McpServiceModule));
  if (module == NULL) return -1;
  Service* service = NULL;
  int rc = Services_Register(MCPSERVICE_UUID, MCPSERVICE_NAME, MCPSERVICE_ICON, 0, &service);
  if (rc != 0 || service == NULL) {
    NLOG(NLOG_ERR, TAG, "McpService: Services_Register failed: %i", rc);
    WAllocator_Free(module);
    return -2;
  }
  module->service = service;
  service->context = module;
  service->Start = start;
  service->Configure = configure;
  service->OnMessage = McpService_Received;
  service->Work = work;
  service->Stop = stop;
  service->publicMethod = MCPSERVICE_METHOD;
  s_Module = module;
  McpService_LoadState();
  return 0;
}

void McpService_Dispose(void) {
  McpServiceModule* module = s_Module;
  if (module == NULL) return;
  // The registered service names the module: it goes first (stopped on the
  // way), so no later message reaches freed memory.
  Service* listed = NULL;
  if (module->service != NULL && Services_Get(MCPSERVICE_UUID, &listed) == 0 && listed == module->service)
    Services_Unregister(module->service);
  else
    McpManifest_ClearCache();
  s_Module = NULL;
  module->service = NULL;
  WAllocator_Free(module);
}
