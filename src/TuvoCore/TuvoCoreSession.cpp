// The Core session and its methods, the home network, the central data.
#include "TuvoCoreSession.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Auth/Auth_Client.h"
#include "Communication/ComMessage.h"
#include "EventHooks/EventHooks.h"
#include "NLog/NLog.h"
#include "OwnerTrust/OwnerTrust.h"
#include "Services/Services.h"
#include "VirtualDevice/VirtualManager.h"
#include "WAllocator/WAllocator.h"
#include "vOvi/Client/CloudClient.h"
#include "vOvi/vOviDevice.h"
#include "vOvi/vOviSession.h"

#define TAG "TuvoCore"
#define HOME_REPLY_TIMEOUT_MS 2000

// --- helpers ---------------------------------------------------------------------------

static json_t* config(void) { return g_TuvoCore.config; }

static const char* configText(const char* key, const char* fallback) {
  const char* text = json_string_value(json_object_get(config(), key));
  return text != NULL ? text : fallback;
}

static int isMethod(const ComMessage* m, const char* name) {
  return m->method.type == ComValue_Type_STRING && strcmp(m->method.payload.text, name) == 0;
}

// --- "Discover" and "Hardware" ------------------------------------------------------------

static json_t* ownershipObject(void) {
  int state = OwnerTrust_GetState();
  const char* stateText = state == OWNERTRUST_STATE_VERIFIED ? "verified"
                          : state == OWNERTRUST_STATE_PENDING ? "pending"
                                                               : "unowned";
  char owner[40] = "";
  uint8_t id[16];
  if (OwnerTrust_GetOwnerId(id) == 0) uuid_ToString(id, owner);
  json_t* owners = json_array();
  int count = OwnerTrust_OwnerCount();
  for (int i = 0; i < count; i++) {
    OwnerTrustOwnerView view;
    if (OwnerTrust_GetOwner(i, &view) != 0) continue;
    char text[40];
    uuid_ToString(view.uuid, text);
    json_array_append_new(owners, json_pack("{s:s s:s s:i s:s}", "uuid", text, "mail", view.mail, "keyType",
                                            (int)view.keyType, "state",
                                            view.state == OWNERTRUST_STATE_VERIFIED ? "verified" : "pending"));
  }
  int bits = OwnerTrust_Module_Capabilities();
  json_t* capabilities = json_pack("{s:i s:b s:b s:b s:b s:i}", "v", 1, "multiOwner", bits & 1, "ownerAddOverSession",
                                   (bits >> 1) & 1, "resetRequiredForNewOwner", (bits >> 2) & 1, "transfer",
                                   (bits >> 3) & 1, "rights", 2);
  return json_pack("{s:s s:s s:i s:o s:o}", "state", stateText, "owner", owner, "deniedCerts",
                   OwnerTrust_CloudSync_GetDeniedCerts(), "owners", owners, "capabilities", capabilities);
}

static json_t* discoverReply(void) {
  json_t* location = json_object_get(config(), "location");
  return json_pack("{s:s s:s s:o}", "name", configText("name", "No name"), "location",
                   json_is_string(location) ? json_string_value(location) : "", "ownership", ownershipObject());
}

static json_t* hardwareReply(void) {
  json_t* software = json_object_get(config(), "software");
  const char* channel = json_string_value(json_object_get(software, "channel"));
  return json_pack("{s:s s:{s:s s:i s:b} s:{s:i s:b s:s s:s} s:{s:b s:b}}", "name", configText("name", "Tuvo Device"),
                   "hardware", "type", TUVOCORE_DEVICE_TYPE, "revision", 1, "pro", 0, "software", "version",
                   TUVOCORE_SOFTWARE_VERSION, "ota", 1 /* the software-update module is built in */, "channel", channel != NULL ? channel : "stable", "tree",
                   "software", "connection", "cloud", Auth_Client_IsOnline(NULL), "wifi", 0);
}

// --- "Read" and "Write" -----------------------------------------------------------------------

static int readReply(json_t** out) {
  json_t* current = NULL;
  TuvoCore_ReadConfig(&current);
  if (current == NULL) return -1;
  json_t* copy = json_deep_copy(current);
  json_decref(current);
  if (copy == NULL) return -1;
  json_t* services = json_array();
  LinkedList* list = Services_GetList();
  for (LinkedListNode* n = list != NULL ? list->first : NULL; n != NULL; n = n->next) {
    Service* service = (Service*)n->item;
    json_t* app = Service_GetConfig(service);
    if (app == NULL) continue;
    json_array_append_new(services, json_pack("{s:s s:o}", "type", service->uuid.text, "config", app));
  }
  json_object_set_new(copy, "services_data", services);
  *out = copy;
  return 0;
}

static void writeServices(ComMessage* message, json_t* items) {
  size_t count = json_array_size(items);
  int owner = OwnerTrust_IsAdminMessage(message);
  for (size_t i = 0; i < count; i++) {
    json_t* item = json_array_get(items, i);
    if (!json_is_object(item)) break;
    const char* type = json_string_value(json_object_get(item, "type"));
    json_t* app = json_object_get(item, "config");
    if (type == NULL || !json_is_object(app)) continue;
    Service* service = NULL;
    if (Services_Get(type, &service) != 0 || service == NULL) continue;
    if (service->adminOnly && OwnerTrust_AuthorizeMessage(message, 1) != 1) {
      NLOG(NLOG_WRN, TAG, "Write: refused config for owner-gated service %s", type);
      continue;
    }
    RightsChain chain;
    OwnerTrust_RightsChain_Make(&chain, Service_GetRightsString(service), NULL, 'S', service->uuid.text, NULL);
    OwnerTrust_RightsChain_Insert(&chain, OwnerTrust_Rights_GroupAcl(1));
    if (OwnerTrust_AuthorizeMessageOp(message, RIGHTS_PERMISSION_C, &chain) != 1) {
      NLOG(NLOG_WRN, TAG, "Write: refused config for service %s (rights)", type);
      continue;
    }
    if (Service_ProtectRightsKey(service, app, owner) != 0) {
      NLOG(NLOG_WRN, TAG, "Write: refused malformed rights for service %s", type);
      continue;
    }
    int rc = Service_SetConfig(service, json_incref(app));
    if (rc < 0) NLOG(NLOG_ERR, TAG, "Failed to set config for service %s: %i", type, rc);
  }
}

static int writeConfig(ComMessage* message, json_t* body, json_t** out) {
  if (!json_is_object(body)) {
    *out = json_string("TuvoCore_WriteConfig failed");
    return -1;
  }
  json_t* patch = json_deep_copy(body);
  if (patch == NULL) return -1;
  json_t* items = json_object_get(patch, "services_data");
  if (json_is_array(items)) writeServices(message, items);
  json_object_del(patch, "services_data");
  // Access and ownership are never written through the configuration.
  json_object_del(patch, "users");
  json_object_del(patch, "owner");
  json_object_del(patch, "rights");
  int rc = TuvoCore_UpdateConfig(patch);
  json_t* zone = json_object_get(patch, "timezone");
  const char* tz = json_string_value(json_object_get(zone, "TZ"));
  if (rc != 0) {
    json_decref(patch);
    *out = json_string("TuvoCore_WriteConfig failed");
    return rc;
  }
  if (tz != NULL) {
    setenv("TZ", tz, 1);
    tzset();
  }
  json_decref(patch);
  json_t* current = NULL;
  TuvoCore_ReadConfig(&current);
  if (current == NULL) return -1;
  *out = current;
  return 0;
}

// --- rights ----------------------------------------------------------------------------------

int TuvoCore_ResolveRightsTarget(json_t* body, RightsTarget* target) {
  if (target == NULL) return -5;
  memset(target, 0, sizeof *target);
  const char* device = json_string_value(json_object_get(body, "device"));
  const char* point = json_string_value(json_object_get(body, "point"));
  const char* service = json_string_value(json_object_get(body, "service"));
  const char* group = json_string_value(json_object_get(body, "group"));
  if (device != NULL) {
    if (service != NULL || group != NULL) return -5;
    if (VirtualManager_GetDeviceByID(device, &target->device) != 0) return -4;
    target->kind = TUVOCORE_RIGHTS_DEVICE;
    if (point != NULL) {
      if (VirtualDevice_GetPoint(target->device, point, &target->point) != 0) return -4;
      target->kind = TUVOCORE_RIGHTS_POINT;
    }
    return 0;
  }
  if (group != NULL) {
    if (point != NULL || service != NULL) return -5;
    if (OwnerTrust_Rights_GroupFromName(group, &target->group) != 0) return -5;
    target->kind = TUVOCORE_RIGHTS_GROUP;
    return 0;
  }
  if (point != NULL) return -5;
  if (service != NULL) {
    if (Services_Get(service, &target->service) != 0) return -4;
    target->kind = TUVOCORE_RIGHTS_SERVICE;
    return 0;
  }
  target->kind = TUVOCORE_RIGHTS_ROOT;
  return 0;
}

static json_t* aclText(const char* acl) { return json_string(acl != NULL ? acl : ""); }

json_t* TuvoCore_RightsReply(const RightsTarget* target) {
  json_t* chain = json_array();
  const char* rights = NULL;
  const char* object = "root";
  switch (target->kind) {
    case TUVOCORE_RIGHTS_DEVICE:
      rights = VirtualDevice_GetRightsString(target->device);
      object = "dev";
      json_array_append_new(chain, aclText(rights));
      json_array_append_new(chain, aclText(OwnerTrust_Rights_GroupAcl(0)));
      break;
    case TUVOCORE_RIGHTS_POINT:
      rights = VirtualPoint_GetRightsString(target->point);
      object = "pt";
      json_array_append_new(chain, aclText(rights));
      json_array_append_new(chain, aclText(VirtualDevice_GetRightsString(target->device)));
      json_array_append_new(chain, aclText(OwnerTrust_Rights_GroupAcl(0)));
      break;
    case TUVOCORE_RIGHTS_SERVICE:
      rights = Service_GetRightsString(target->service);
      object = "svc";
      json_array_append_new(chain, aclText(rights));
      json_array_append_new(chain, aclText(OwnerTrust_Rights_GroupAcl(1)));
      break;
    case TUVOCORE_RIGHTS_GROUP:
      rights = OwnerTrust_Rights_GroupAcl(target->group);
      object = "grp";
      json_array_append_new(chain, aclText(rights));
      break;
    default:
      rights = OwnerTrust_Rights_RootAcl();
      break;
  }
  json_array_append_new(chain, aclText(OwnerTrust_Rights_RootAcl()));
  return json_pack("{s:i s:o s:s s:o}", "result", 0, "rights", aclText(rights), "object", object, "chain", chain);
}

static json_t* rightsError(int code) {
  const char* error = code == -4 ? "not_found" : "bad_selector";
  return json_pack("{s:i s:s}", "result", code, "error", error);
}

static json_t* setRights(json_t* body) {
  RightsTarget target;
  int rc = TuvoCore_ResolveRightsTarget(body, &target);
  if (rc != 0) return rightsError(rc);
  const char* text = json_string_value(json_object_get(body, "rights"));
  if (text == NULL) text = "";
  if (target.kind == TUVOCORE_RIGHTS_ROOT) {
    rc = OwnerTrust_Rights_SetString(text);
  } else {
    char* canonical = NULL;
    rc = OwnerTrust_Rights_Canonicalize(text, &canonical);
    if (rc == 0) {
      int stored;
      switch (target.kind) {
        case TUVOCORE_RIGHTS_DEVICE:
          stored = VirtualDevice_SetRightsString(target.device, canonical);
          break;
        case TUVOCORE_RIGHTS_POINT:
          stored = VirtualPoint_SetRightsString(target.point, canonical);
          break;
        case TUVOCORE_RIGHTS_SERVICE:
          stored = Service_SetRightsString(target.service, canonical);
          break;
        default:
          stored = OwnerTrust_Rights_SetGroupAcl(target.group, canonical);
          break;
      }
      if (stored != 0) rc = -3;
    }
    WAllocator_Free(canonical);
  }
  if (rc == 0) return TuvoCore_RightsReply(&target);
  NLOG(NLOG_WRN, TAG, "SetRights: %i", rc);
  const char* error = rc == -1 ? "malformed" : rc == -2 ? "too_large" : "persist_failed";
  return json_pack("{s:i s:s}", "result", rc, "error", error);
}

// --- the Core session's handler ---------------------------------------------------------------

// What changes the controller's settings or rights is taken only as it came
// through an encrypted session: a clear request may have been read or changed
// on its way.
static int cameDecrypted(const ComMessage* message, const char* method) {
  if (message->cryptography.RSA_Decrypted || message->cryptography.AES_Decrypted) return 1;
  NLOG(NLOG_WRN, TAG, "Core: \"%s\" refused: the request did not arrive decrypted", method);
  return 0;
}

int TuvoCore_JSONMessageReceived(void* context, ComMessage* message, json_t* body, json_t** out, uint64_t now) {
  if (message == NULL || out == NULL) return -1;
  if (message->method.type != ComValue_Type_STRING) return -1;
  if (isMethod(message, "Discover")) {
    *out = discoverReply();
    return 0;
  }
  if (isMethod(message, "Hardware")) {
    *out = hardwareReply();
    return 0;
  }
  if (isMethod(message, "Read")) {
    if (OwnerTrust_AuthorizeMessageRoot(message, RIGHTS_PERMISSION_R, "Core") != 1) return -403;
    return readReply(out);
  }
  if (isMethod(message, "Write")) {
    if (!cameDecrypted(message, "Write")) return -403;
    if (OwnerTrust_AuthorizeMessageRoot(message, RIGHTS_PERMISSION_C, "Core") != 1) return -403;
    return writeConfig(message, body, out);
  }
  if (isMethod(message, "GetRights")) {
    if (OwnerTrust_AuthorizeMessage(message, 1) != 1) return -403;
    RightsTarget target;
    int rc = TuvoCore_ResolveRightsTarget(body, &target);
    *out = rc == 0 ? TuvoCore_RightsReply(&target) : rightsError(rc);
    return 0;
  }
  if (isMethod(message, "SetRights")) {
    if (!cameDecrypted(message, "SetRights")) return -403;
    if (OwnerTrust_AuthorizeMessage(message, 1) != 1) return -403;
    *out = setRights(body);
    return 0;
  }
  *out = json_string("Unknown method");
  return -1;
}

int32_t TuvoCore_SessionEvent(EventHooks* hooks, int32_t event, EventHookEntry* entry, void* session) {
  if (event != vOviSession_Event_PeerEncrypt) return 0;
  return EventHooks_NewEvent(&g_TuvoCore.hooks, 1, session) == 3 ? -1 : 0;
}

// --- the home network -------------------------------------------------------------------------

// Only a message on the home network (named by the device id) that was
// decrypted with a session key counts.
static int homeGate(const ComMessage* message) {
  ComValue device;
  ComValue_Clear(&device);
  if (ComID_ToComValue(&g_TuvoCore.deviceId, &device) <= 0) return 0;
  return message->network.type == ComValue_Type_UUID && ComValue_Compare(&message->network, &device) == 0 &&
         message->cryptography.AES_Decrypted;
}

static void homeReply(vOviSession* home, ComMessage* request, int code, json_t* data) {
  if (request->type != ComMessage_Type_Request || !request->cryptography.AES_Decrypted) {
    json_decref(data);
    return;
  }
  vOviSession* through = NULL;
  for (LinkedListNode* n = home->peerSessions.first; n != NULL && through == NULL; n = n->next) {
    vOviSession* child = (vOviSession*)n->item;
    if (!child->disposing && child->cryptoState == vOviSession_Crypto_Keyed &&
        ComValue_Compare(&child->function, &request->function) == 0 &&
        ComValue_Compare(&child->remoteId, &request->src) == 0)
      through = child;
  }
  for (LinkedListNode* n = home->spawned.first; n != NULL && through == NULL; n = n->next) {
    vOviSession* child = (vOviSession*)n->item;
    if (!child->disposing && child->cryptoState == vOviSession_Crypto_Keyed &&
        ComValue_Compare(&child->function, &request->function) == 0 &&
        ComValue_Compare(&child->remoteId, &request->src) == 0)
      through = child;
  }
  if (through == NULL) {
    char src[160];
    snprintf(src, sizeof src, "%s", ComValue_ToString(&request->src));
    NLOG(NLOG_WRN, TAG, "Home network: no live encrypted spawn for %s — reply not sent", src);
    json_decref(data);
    return;
  }
  json_t* reply = json_pack("{s:i}", "code", code);
  if (data != NULL) json_object_set_new(reply, "data", data);
  ComMessage* m = NULL;
  int rc = vOviSession_CreateReponseJSONMessage(through, reply, request, &m);
  json_decref(reply);
  if (rc != 0 || m == NULL) {
    NLOG(NLOG_ERR, TAG, "Home network: failed to create the reply: %i", rc);
    return;
  }
  rc = vOviSession_SendMessage(through, m, HOME_REPLY_TIMEOUT_MS, 1, NULL, NULL);
  if (rc != 0) {
    NLOG(NLOG_ERR, TAG, "Home network: failed to send the reply: %i", rc);
    vOviSession_DestroyMessage(through, m);
  }
}

int TuvoCore_HomeJSONMessageReceived(void* context, ComMessage* message, json_t* body, json_t** out, uint64_t now) {
  vOviSession* home = (vOviSession*)context;
  if (message == NULL || home == NULL || !homeGate(message)) return 0;
  int code;
  json_t* data = NULL;
  if (OwnerTrust_AuthorizeMessageRoot(message, RIGHTS_PERMISSION_R, "Home") != 1) {
    code = -403;
  } else if (!isMethod(message, "Network")) {
    code = -1;
    data = json_string("Unknown method");
  } else {
    code = 0;
    data = g_TuvoCore.networkId.type == ComValue_Type_UUID
               ? json_pack("{s:s}", "network", ComValue_ToString(&g_TuvoCore.networkId))
               : json_pack("{s:n}", "network");
  }
  homeReply(home, message, code, data);
  return 0;
}

int32_t TuvoCore_HomeSessionEvent(EventHooks* hooks, int32_t event, EventHookEntry* entry, void* session) {
  return 0;
}

// --- central data -----------------------------------------------------------------------------

// Does an entry of the ";"-list match the address (its part before the first
// space), ignoring case? Entries may start with spaces and end at " " or ";".
static int listHas(const char* list, const char* address) {
  size_t want = strcspn(address, " ");
  const char* p = list;
  while (*p != 0) {
    while (*p == ' ') p++;
    size_t n = strcspn(p, " ;");
    if (n == want && want > 0 && strncasecmp(p, address, n) == 0) return 1;
    p += strcspn(p, ";");
    if (*p == ';') p++;
  }
  return 0;
}

int TuvoCore_GetAlertMailList(char* text, size_t size) {
  if (text == NULL || size == 0) return -1;
  text[0] = 0;
  if (OwnerTrust_Share_GetVerifiedMailList(text, size) != 0) {
    text[0] = 0;
    return -2;
  }
  int count = 0;
  for (const char* p = text; *p != 0;) {
    while (*p == ' ' || *p == ';') p++;
    if (*p == 0) break;
    count++;
    p += strcspn(p, ";");
  }
  int owners = OwnerTrust_OwnerCount();
  for (int i = 0; i < owners; i++) {
    OwnerTrustOwnerView view;
    if (OwnerTrust_GetOwner(i, &view) != 0 || view.state != OWNERTRUST_STATE_VERIFIED) continue;
    ComPublicKey* key = NULL;
    if (OwnerTrust_GetOwnerKey(i, &key) != 0 || key == NULL) continue;
    char mail[COMPUBLICKEY_MAIL_MAX + 1];
    snprintf(mail, sizeof mail, "%s", key->mail);
    int ok = OwnerTrust_VerifyOwnerCert(key) == 0 && mail[0] != 0;
    ComPublicKey_DisposePtr(&key);
    if (!ok || listHas(text, mail)) continue;
    size_t used = strlen(text);
    size_t need = strlen(mail) + (used > 0 ? 1 : 0);
    if (used + need > size - 1) {
      text[0] = 0;
      return -2;
    }
    if (used > 0) strcat(text, ";");
    strcat(text, mail);
    count++;
  }
  return count;
}

int TuvoCore_GetLocalIPs(char* text, size_t size) {
  if (text == NULL || size == 0) return 0;
  text[0] = 0;
  struct ifaddrs* list = NULL;
  if (getifaddrs(&list) != 0) return 0;
  int count = 0;
  size_t used = 0;
  for (struct ifaddrs* a = list; a != NULL; a = a->ifa_next) {
    if (a->ifa_addr == NULL || a->ifa_addr->sa_family != AF_INET) continue;
    if (a->ifa_name != NULL && strcmp(a->ifa_name, "lo") == 0) continue;
    char ip[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &((struct sockaddr_in*)a->ifa_addr)->sin_addr, ip, sizeof ip) == NULL) continue;
    size_t need = strlen(ip) + (used > 0 ? 1 : 0);
    if (used + need > size - 1) break;  // further addresses are dropped
    if (used > 0) text[used++] = ',';
    memcpy(text + used, ip, strlen(ip) + 1);
    used += strlen(ip);
    count++;
  }
  freeifaddrs(list);
  return count;
}

// Fills the central data object (the members the core owns).
void TuvoCore_FillCentralData(json_t* data) {
  if (!json_is_object(data)) return;
  json_object_set_new(data, "network", json_string(ComValue_ToString(&g_TuvoCore.networkId)));
  json_object_set_new(data, "name", json_string(configText("name", "")));
  json_t* location = json_object_get(config(), "location");
  if (json_is_object(location)) json_object_set_new(data, "location", json_deep_copy(location));
  char mail[TUVOCORE_ALERT_MAIL_SIZE];
  if (TuvoCore_GetAlertMailList(mail, sizeof mail) < 0) mail[0] = 0;
  json_object_set_new(data, "mail", json_string(mail));
  json_object_set_new(data, "software", json_integer(TUVOCORE_SOFTWARE_VERSION));
  char ips[TUVOCORE_LOCAL_IPS_MAX + 1];
  if (TuvoCore_GetLocalIPs(ips, sizeof ips) > 0)
    json_object_set_new(data, "localIPs", json_string(ips));
  else
    json_object_del(data, "localIPs");
  json_object_set_new(data, "publicIP", json_integer((json_int_t)g_TuvoCore.publicIp));
}

void TuvoCore_UpdateCloudClientData(void) {
  if (g_CloudClient == NULL || g_CloudClient->centralData == NULL) return;
  TuvoCore_FillCentralData(g_CloudClient->centralData);
  CloudClient_CentralData_Updated(g_CloudClient);
}

// --- spawning ---------------------------------------------------------------------------------

int TuvoCore_SpawnSession(const ComValue* channel, const char* utilizerUuid, vOviSession** out) {
  if (out == NULL) return -1;  // a child nobody holds could never be unspawned
  *out = NULL;
  vOviSession* core = g_TuvoCore.coreSession;
  if (core == NULL || core->device == NULL) return -2;
  if (channel == NULL || channel->type == ComValue_Type_NONE) return -3;
  int rc = vOviSession_Spawn(core, utilizerUuid, &core->function, channel, &core->remoteId, out);
  return rc == 0 ? 0 : (rc == -2 ? -2 : (rc == -3 ? -3 : -1));
}

void TuvoCore_UnSpawnSession(vOviSession* session) {
  if (g_TuvoCore.coreSession == NULL || session == NULL) return;
  vOviSession_Unspawn(g_TuvoCore.coreSession, session);
}

// --- opening the sessions ----------------------------------------------------------------------

static void setUpCore(vOviSession* s) {
  s->context = &g_TuvoCore;
  s->messageReceived = NULL;
  s->jsonReceived = TuvoCore_JSONMessageReceived;
  EventHooks_Hook(&s->hooks, &g_TuvoCore, TuvoCore_SessionEvent);
}

static void setUpHome(vOviSession* s) {
  s->context = s;
  s->messageReceived = NULL;
  s->jsonReceived = TuvoCore_HomeJSONMessageReceived;
  EventHooks_Hook(&s->hooks, s, TuvoCore_HomeSessionEvent);
}

static int joinHome(void) {
  if (g_CloudClient == NULL) return -1;
  ComValue device;
  ComValue_Clear(&device);
  if (ComID_ToComValue(&g_TuvoCore.deviceId, &device) <= 0 || device.type != ComValue_Type_UUID) return -2;
  if (ComValue_Compare(&g_TuvoCore.networkId, &device) == 0) {
    NLOG(NLOG_WRN, TAG, "Home network: the provisioned network id equals the device id — not joined twice");
    return 0;
  }
  CloudClientNetwork* network = NULL;
  if (CloudClient_GetNetwork(NULL, &device, &network) != 0 &&
      CloudClient_NewNetwork(NULL, &device, &network) != 0) {
    NLOG(NLOG_ERR, TAG, "Home network: could not join");
    return -3;
  }
  ComValue function;
  ComValue_Clear(&function);
  ComValue_SetString(&function, "Core", 0);
  CloudClientSession* session = NULL;
  if (CloudClientNetwork_OpenSession(network, &function, NULL, NULL, &session) != 0 || session == NULL ||
      session->session == NULL) {
    NLOG(NLOG_ERR, TAG, "Home network: could not open the Core session");
    CloudClient_RemoveNetwork(NULL, &network);
    return -4;
  }
  // The home network's device answers only "Network", not the device-level requests.
  if (network->device != NULL) network->device->serviceFunctions = 0;
  setUpHome(session->session);
  g_TuvoCore.homeNetwork = network;
  g_TuvoCore.homeSession = session->session;
  return 1;
}

void TuvoCore_OpenSessions(void) {
  if (CloudClientNetwork_InitializeGlobal(&g_TuvoCore.networkId) >= 0 && g_CloudNetwork != NULL) {
    ComValue function;
    ComValue_Clear(&function);
    ComValue_SetString(&function, "Core", 0);
    CloudClientSession* session = NULL;
    if (CloudClientNetwork_OpenSession(g_CloudNetwork, &function, NULL, NULL, &session) == 0 && session != NULL &&
        session->session != NULL) {
      g_TuvoCore.coreSession = session->session;
      setUpCore(session->session);
    }
  }
  if (g_CloudClient == NULL) return;
  int rc = joinHome();
  if (rc < 0) NLOG(NLOG_WRN, TAG, "TuvoCore_HomeNetwork_Join: %i", rc);
}

void TuvoCore_CloseHomeNetwork(void) {
  if (g_TuvoCore.homeNetwork == NULL) return;
  vOviSession* home = g_TuvoCore.homeSession;
  if (home != NULL) {
    home->context = NULL;
    home->nextMessage = NULL;
    home->messageReceived = NULL;
    home->jsonReceived = NULL;
  }
  CloudClientNetwork* network = (CloudClientNetwork*)g_TuvoCore.homeNetwork;
  g_TuvoCore.homeNetwork = NULL;
  g_TuvoCore.homeSession = NULL;
  if (g_CloudClient != NULL) CloudClient_RemoveNetwork(NULL, &network);
}
