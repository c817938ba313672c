#include "Shelly/ShellyService.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "HTTP/SimpleHTTPClient.h"
#include "NLog/NLog.h"
#include "Services/Services.h"
#include "Shelly/Shelly.h"
#include "StateMachineWorker/StateMachineWorker.h"
#include "VirtualDevice/VirtualManager.h"
#include "WAllocator/WAllocator.h"
#include "portability/portability.h"
#include "strlib/strlib.h"

#define TAG "ShellyService"

ShellyService* g_ShellyService = NULL;

static const char* const kServices[] = {"_shelly._tcp.local", "_http._tcp.local"};

static void sendQueries(ShellyService* s) {
  if (!s->browserOpen) return;
  for (const char* service : kServices) Mdns_Browser_Query(&s->browser, service);
  s->queriesSent++;
}

int ShellyService_Enqueue(ShellyService* s, const char* address) {
  if (s == NULL || !Shelly_IsIPv4(address)) return -1;
  for (int i = 0; i < s->queueCount; i++)
    if (strcmp(s->queue[i], address) == 0) return 1;
  if (s->queueCount >= SHELLYSERVICE_QUEUE) return -1;
  snprintf(s->queue[s->queueCount++], sizeof s->queue[0], "%s", address);
  return 0;
}

static int isPrivate(const uint8_t* a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

int ShellyService_DetectSubnets(ShellyService* s, const struct ifaddrs* list) {
  if (s == NULL) return 0;
  s->subnetCount = 0;
  s->subnetCurrent = 0;
  struct ifaddrs* own = NULL;
  if (list == NULL) {
    if (getifaddrs(&own) != 0) return 0;
    list = own;
  }
  for (const struct ifaddrs* i = list; i != NULL && s->subnetCount < SHELLYSERVICE_SUBNETS; i = i->ifa_next) {
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & (IFF_LOOPBACK | IFF_POINTOPOINT))) continue;
    if (i->ifa_addr == NULL || i->ifa_netmask == NULL || i->ifa_addr->sa_family != AF_INET) continue;
    uint8_t a[4], m[4];
    memcpy(a, &((const struct sockaddr_in*)i->ifa_addr)->sin_addr, 4);
    memcpy(m, &((const struct sockaddr_in*)i->ifa_netmask)->sin_addr, 4);
    if (!isPrivate(a)) continue;
    int first = 1, last = 254;
    if (m[0] == 255 && m[1] == 255 && m[2] == 255) {
      first = (a[3] & m[3]) + 1;
      last = (a[3] | (uint8_t)~m[3]) - 1;
      if (first > last) continue;
    }
    char prefix[16];
    snprintf(prefix, sizeof prefix, "%u.%u.%u.", a[0], a[1], a[2]);
    int listed = 0;
    for (int k = 0; k < s->subnetCount; k++)
      if (strcmp(s->subnets[k].prefix, prefix) == 0) listed = 1;
    if (listed) continue;
    ShellySubnet* n = &s->subnets[s->subnetCount++];
    snprintf(n->prefix, sizeof n->prefix, "%s", prefix);
    n->next = first;
    n->last = last;
    n->own = a[3];
  }
  if (own != NULL) freeifaddrs(own);
  return s->subnetCount;
}

void ShellyService_StartScan(ShellyService* s, uint64_t now) {
  if (s == NULL) return;
  if (s->inFlight == 0) {
    s->foundCount = 0;
    s->queueCount = 0;
    s->queueRead = 0;
  }
  s->scanning = 1;
  s->scanEnd = now + SHELLYSERVICE_SCAN_MS;
  s->lastScanQuery = now;
  ShellyService_DetectSubnets(s, s->interfaces);
  sendQueries(s);
}

static void identified(void* user, int event, SimpleHTTPClient* client) {
  if (event == SimpleHTTPClient_Event_Progress) return;
  ShellyService* s = g_ShellyService;
  ShellyProbe* probe = (ShellyProbe*)user;
  if (s == NULL || probe == NULL) return;
  ShellyIdentity id;
  int ok = event == SimpleHTTPClient_Event_Done && client != NULL && client->httpStatus >= 200 &&
           client->httpStatus < 300 && client->response.readPtr != NULL;
  if (ok && ShellyIdentity_Parse((const char*)client->response.readPtr, &id) == 0 && id.mac[0] != 0) {
    ShellyFound* f = NULL;
    for (int i = 0; i < s->foundCount && f == NULL; i++)
      if (strcmp(s->found[i].identity.mac, id.mac) == 0) f = &s->found[i];
    if (f == NULL && s->foundCount < SHELLYSERVICE_FOUND) f = &s->found[s->foundCount++];
    if (f != NULL) {
      snprintf(f->address, sizeof f->address, "%s", probe->address);
      f->identity = id;
      json_t* d = ShellyDescriptor_Match(&id);
      const char* name = json_string_value(json_object_get(d, "name"));
      const char* image = json_string_value(json_object_get(d, "image"));
      snprintf(f->name, sizeof f->name, "%s", name != NULL ? name : "Shelly");
      snprintf(f->image, sizeof f->image, "%s", image != NULL ? image : "shelly_generic");
    }
  }
  probe->busy = 0;
  probe->client = NULL;
  if (s->inFlight > 0) s->inFlight--;
}

// The next address to probe: the queue first, then the subnets' hosts. 0 when all are walked.
static int nextTarget(ShellyService* s, char* out, size_t size) {
  if (s->queueRead < s->queueCount) {
    snprintf(out, size, "%s", s->queue[s->queueRead++]);
    return 1;
  }
  while (s->subnetCurrent < s->subnetCount) {
    ShellySubnet* n = &s->subnets[s->subnetCurrent];
    if (n->next == n->own) n->next++;
    if (n->next > n->last) {
      s->subnetCurrent++;
      continue;
    }
    snprintf(out, size, "%s%d", n->prefix, n->next++);
    return 1;
  }
  return 0;
}

static int walked(const ShellyService* s) {
  return s->queueRead >= s->queueCount && s->subnetCurrent >= s->subnetCount;
}

static void startProbes(ShellyService* s) {
  while (s->inFlight < SHELLYSERVICE_PROBES) {
    ShellyProbe* probe = NULL;
    for (int i = 0; i < SHELLYSERVICE_PROBES && probe == NULL; i++)
      if (!s->probes[i].busy) probe = &s->probes[i];
    if (probe == NULL) return;
    char address[SHELLYSERVICE_ADDRESS_MAX + 1];
    if (!nextTarget(s, address, sizeof address)) return;
    SimpleHTTPClient_Config* config = (SimpleHTTPClient_Config*)WAllocator_Calloc(sizeof(SimpleHTTPClient_Config));
    if (config == NULL) return;
    snprintf(config->url, sizeof config->url, "http://%s/shelly", address);
    config->user = probe;
    config->callback = identified;
    config->timeout = SHELLYSERVICE_PROBE_TIMEOUT_MS;
    config->quiet = 1;
    SimpleHTTPClient* client = NULL;
    int rc = SimpleHTTPClient_GETEx(config, &client);
    WAllocator_Free(config);
    if (rc != 0) continue;  // this address is skipped; the next one may go
    snprintf(probe->address, sizeof probe->address, "%s", address);
    probe->busy = 1;
    probe->client = client;
    s->inFlight++;
  }
}

static void collectMdns(ShellyService* s) {
  int count = Mdns_Browser_Count(&s->browser);
  for (int i = 0; i < count; i++) {
    const Mdns_BrowserEntry* e = Mdns_Browser_Get(&s->browser, i);
    if (e == NULL || !e->hasIPv4) continue;
    char host[DNS_NAME_MAX + 1], instance[DNS_NAME_MAX + 1];
    snprintf(host, sizeof host, "%s", e->host);
    snprintf(instance, sizeof instance, "%s", e->instance);
    strToLower(host);
    strToLower(instance);
    if (strstr(host, "shelly") == NULL && strstr(instance, "shelly") == NULL) continue;
    char address[SHELLYSERVICE_ADDRESS_MAX + 1];
    snprintf(address, sizeof address, "%u.%u.%u.%u", e->ipv4[0], e->ipv4[1], e->ipv4[2], e->ipv4[3]);
    ShellyService_Enqueue(s, address);
  }
}

static int isShelly(const VirtualDevice* device) {
  const char* model = json_string_value(json_object_get(device->json, "model"));
  return model != NULL && strcmp(model, SHELLY_MODEL_ID) == 0;
}

int ShellyService_Work(void* context, uint64_t now) {
  ShellyService* s = (ShellyService*)context;
  if (s == NULL) return 1;
  s->now = now;
  if (s->browserOpen) {
    Mdns_Browser_Poll(&s->browser);
    Mdns_Browser_Tick(&s->browser, (uint32_t)(now / 1000));
    if (!s->scanning && now - s->lastIdleQuery >= SHELLYSERVICE_IDLE_QUERY_MS) {
      s->lastIdleQuery = now;
      sendQueries(s);
    }
  }
  if (s->scanning) {
    if (now - s->lastScanQuery >= SHELLYSERVICE_SCAN_QUERY_MS) {
      s->lastScanQuery = now;
      sendQueries(s);
    }
    collectMdns(s);
    startProbes(s);
    if (now >= s->scanEnd && s->inFlight == 0 && walked(s)) {
      s->scanning = 0;
      s->complete = s->automatic ? 0 : 1;
      s->automatic = 0;
    }
  }
  int devices = 0, unresolved = 0;
  if (g_VirtualManager != NULL) {
    for (LinkedListNode* n = g_VirtualManager->devices.first; n != NULL; n = n->next) {
      VirtualDevice* device = (VirtualDevice*)n->item;
      if (!isShelly(device)) continue;
      devices++;
      ShellyDevice* d = (ShellyDevice*)device->handle;
      ShellyDevice_Work(d, s->browserOpen ? &s->browser : NULL, now);
      if (d != NULL && ShellyDevice_IsUnresolved(d)) unresolved = 1;
    }
  }
  if (unresolved && !s->scanning && now >= s->nextAutoScan) {
    s->nextAutoScan = now + SHELLYSERVICE_AUTO_SCAN_MS;
    s->automatic = 1;
    ShellyService_StartScan(s, now);
  }
  return (!s->scanning && devices == 0) ? 1 : 0;
}

void ShellyService_ModelScan(void* context, json_t* params, json_t* out, uint8_t* done) {
  ShellyService* s = (ShellyService*)context;
  if (s == NULL) {
    if (done != NULL) *done = 1;
    return;
  }
  // Now, not the last pass: an idle service passes once a second, and a scan
  // timed from that pass would end up to a second early.
  uint64_t now = StateMachineWorker_MonotonicMS();
  if (!s->scanning && !s->complete) ShellyService_StartScan(s, now);
  size_t i;
  json_t* ip;
  json_array_foreach(json_object_get(params, "ips"), i, ip) {
    const char* text = json_string_value(ip);
    if (text == NULL || text[0] == 0) continue;
    // Only dotted IPv4 reaches a probe's URL: a name, port or path would send it elsewhere.
    if (ShellyService_Enqueue(s, text) < 0 && !Shelly_IsIPv4(text))
      NLOG(NLOG_WRN, TAG, "scan: \"ips\" entry is not an IPv4 address — ignored");
  }
  for (int k = 0; k < s->foundCount && out != NULL; k++) {
    const ShellyFound* f = &s->found[k];
    const ShellyIdentity* id = &f->identity;
    const char* model = id->gen == 1 ? id->type : (id->app[0] != 0 ? id->app : id->model);
    json_array_append_new(out, json_pack("{s:s, s:i, s:s, s:s, s:s, s:s, s:s, s:s, s:s, s:s, s:b}", "mac", id->mac,
                                         "gen", id->gen, "model", model, "type", id->type, "app", id->app, "profile",
                                         id->profile, "name", f->name, "image", f->image, "ip", f->address, "vendor",
                                         "SHELLY", "auth", id->auth));
  }
  if (done != NULL) *done = s->scanning ? 0 : 1;
  if (!s->scanning) s->complete = 0;
}

int ShellyService_LookupIP(const char* mac, char* out, int size) {
  ShellyService* s = g_ShellyService;
  if (s == NULL || mac == NULL || mac[0] == 0 || out == NULL || size <= 0) return 0;
  for (int i = 0; i < s->foundCount; i++) {
    const ShellyFound* f = &s->found[i];
    if (f->address[0] != 0 && strcmpi(f->identity.mac, mac) == 0) {
      snprintf(out, (size_t)size, "%s", f->address);
      return 1;
    }
  }
  return 0;
}

int ShellyService_Start(void* context) {
  ShellyService* s = (ShellyService*)context;
  if (ShellyDescriptor_Load() != 0) NLOG(NLOG_ERR, TAG, "ShellyDescriptor_Load failed (continuing with empty catalog)");
  Shelly_Register();
  VirtualDeviceModel* model = Shelly_GetModel();
  if (model != NULL) {
    model->context = s;
    model->scan = ShellyService_ModelScan;
  }
  Mdns_Browser_Init(&s->browser);
  if (Mdns_Browser_OpenSocket(&s->browser) == 0) {
    s->browserOpen = 1;
  } else {
    s->browserOpen = 0;
    NLOG(NLOG_ERR, TAG, "Mdns_Browser_OpenSocket failed");
  }
  return 0;
}

int ShellyService_Stop(void* context) {
  ShellyService* s = (ShellyService*)context;
  if (s->browserOpen) Mdns_Browser_CloseSocket(&s->browser);
  s->browserOpen = 0;
  ShellyDescriptor_Dispose();
  return 0;
}

int ShellyService_Initialize(void) {
  if (g_ShellyService != NULL) return 1;
  ShellyService* s = (ShellyService*)WAllocator_Calloc(sizeof(ShellyService));
  if (s == NULL) return -1;
  Service* service = NULL;
  int rc = Services_Register(SHELLYSERVICE_UUID, SHELLYSERVICE_NAME, SHELLYSERVICE_ICON, 1, &service);
  if (rc != 0 || service == NULL) {
    NLOG(NLOG_ERR, TAG, "Services_Register failed: %d", rc);
    WAllocator_Free(s);
    return -2;
  }
  s->service = service;
  service->context = s;
  service->Start = ShellyService_Start;
  service->Work = ShellyService_Work;
  service->Stop = ShellyService_Stop;
  g_ShellyService = s;
  return 0;
}

void ShellyService_Dispose(void) {
  ShellyService* s = g_ShellyService;
  if (s == NULL) return;
  // Completions of probes and device requests in flight must not reach freed records.
  for (int i = 0; i < SHELLYSERVICE_PROBES; i++) {
    if (s->probes[i].busy) SimpleHTTPClient_Abort(s->probes[i].client);
    s->probes[i].busy = 0;
    s->probes[i].client = NULL;
  }
  s->inFlight = 0;
  if (g_VirtualManager != NULL) {
    for (LinkedListNode* n = g_VirtualManager->devices.first; n != NULL; n = n->next) {
      VirtualDevice* device = (VirtualDevice*)n->item;
      if (isShelly(device) && device->handle != NULL) Shelly_Destroy(NULL, device->id.text);
    }
  }
  VirtualDeviceModel* model = Shelly_GetModel();
  if (model != NULL && model->context == s) {
    model->context = NULL;
    model->scan = NULL;
  }
  // The registry may have freed the record already (it goes with the core).
  Service* listed = NULL;
  if (Services_Get(SHELLYSERVICE_UUID, &listed) == 0 && listed == s->service) {
    Service_Stop(s->service);
    Services_Unregister(s->service);
  }
  if (s->browserOpen) Mdns_Browser_CloseSocket(&s->browser);
  g_ShellyService = NULL;
  WAllocator_Free(s);
}
