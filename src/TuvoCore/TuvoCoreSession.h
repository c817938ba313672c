#pragma once
// The core's conversations with the cloud and its own identity key:
//  - the "STRING(Core)" session on the cloud network, parent of every module
//    session (TuvoCore_SpawnSession / TuvoCore_UnSpawnSession, declared in
//    TuvoCore.h) and answerer of "Discover", "Hardware", "Read", "Write",
//    "GetRights" and "SetRights";
//  - the home network (the cloud network named by the device id) with its
//    "STRING(Core)" session and the one method "Network" (decrypted only);
//  - the central data the cloud client keeps for the router;
//  - the device key pair: a 2048-bit RSA key named by the device id in the
//    certs folder, its private file locked with the wrap key, made on first
//    start and loaded and tested at every start; unreadable files are set
//    aside as ".bad" and replaced.
// Log tag: "TuvoCore".
#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "TuvoCore.h"

struct ComMessage;
struct VirtualDevice;
struct VirtualPoint;
struct Service;
struct EventHooks;
struct EventHookEntry;

#define TUVOCORE_KEY_TRIES 3
#define TUVOCORE_ALERT_MAIL_SIZE 1041
#define TUVOCORE_LOCAL_IPS_MAX 1023
#define TUVOCORE_UTILIZER_CORE "a3d1e733-06cb-4741-8570-15393e262402"

// Rights target kinds and groups.
enum {
  TUVOCORE_RIGHTS_ROOT = 0,
  TUVOCORE_RIGHTS_DEVICE = 1,
  TUVOCORE_RIGHTS_POINT = 2,
  TUVOCORE_RIGHTS_SERVICE = 3,
  TUVOCORE_RIGHTS_GROUP = 4,
};

typedef struct RightsTarget {
  int kind;
  struct VirtualDevice* device;
  struct VirtualPoint* point;
  struct Service* service;
  int group;  // 0 "devices", 1 "services"
} RightsTarget;

// Opens the Core session on the cloud network and joins the home network
// (start-up step 16; needs the cloud client). Logs its own failures.
void TuvoCore_OpenSessions(void);
// Detaches the home session's handlers and removes the home network.
void TuvoCore_CloseHomeNetwork(void);

// JSON handler of the Core session: the method table; out gets the reply data.
// "Write" and "SetRights" answer -403 unless the request arrived decrypted.
int TuvoCore_JSONMessageReceived(void* context, struct ComMessage* message, json_t* body, json_t** out,
                                 uint64_t now);
// Session event hook: event 0 (a peer opens an encrypted child) is offered to
// the core's own hooks as event 1 and refused (-1) when they answer 3.
int32_t TuvoCore_SessionEvent(struct EventHooks* hooks, int32_t event, struct EventHookEntry* entry,
                              void* session);
// JSON handler of the home session: answers "Network" by itself; always 0.
int TuvoCore_HomeJSONMessageReceived(void* context, struct ComMessage* message, json_t* body, json_t** out,
                                     uint64_t now);
int32_t TuvoCore_HomeSessionEvent(struct EventHooks* hooks, int32_t event, struct EventHookEntry* entry,
                                  void* session);

// Rebuilds the central data and tells the cloud client; nothing without one.
void TuvoCore_UpdateCloudClientData(void);
// Sets the core's members of a central-data object: "network", "name",
// "location", "mail", "software", "localIPs" (omitted without one), "publicIP".
void TuvoCore_FillCentralData(json_t* data);
// The verified share and owner mail addresses joined by ";": the number of
// addresses, -1 bad arguments, -2 no list (text empty).
int TuvoCore_GetAlertMailList(char* text, size_t size);
// The controller's IPv4 addresses (all interfaces but "lo") joined by ",", at
// most size - 1 characters; the number of addresses.
int TuvoCore_GetLocalIPs(char* text, size_t size);

// The device key pair (see the module comment). 0 or a negative code:
// -1 the wrap key cannot be read, -11 unexpected wrap-key result, -3 no key
// record, -4 generation, -6 public export, -8 public save, -9 wrap-key write,
// -10 lock or private save.
int TuvoCore_InitializeKey(void);
// Moves an unreadable key file to "<path>.bad" (removing it when the rename
// fails); nothing for a path of 256 characters or more.
void TuvoCore_SetAsideKeyFile(const char* path);
// The private and then the public key file of that key id.
void TuvoCore_SetAsideKeyFiles(const char* id);

// 0, -4 not found, -5 bad selector.
int TuvoCore_ResolveRightsTarget(json_t* body, RightsTarget* target);
// {"result":0,"rights","object","chain"} of the target (a new reference).
json_t* TuvoCore_RightsReply(const RightsTarget* target);
