#pragma once
// The Shelly integration as the service "Shelly" (enabled by default): it
// loads the device catalog, registers the model "SHELLY", runs every Shelly
// device's pass and discovers units on the local network. It listens to mDNS
// continuously (PTR queries every 30 s idle, every 1 s while scanning) and, in
// a scan of at least 25 s, probes the addresses mDNS names, the addresses a
// client asks for and every host of the controller's private /24s (at most 24
// probes of "/shelly" in flight, 600 ms each). A client scan ends in a
// complete state until one scan call has reported it; an automatic scan runs
// at most every 300 s while a device has lost its unit.
// Single-threaded. Log tag: "ShellyService".
#include <jansson.h>

#include <cstdint>

#include "Mdns/Mdns_Browser.h"
#include "Shelly/ShellyDescriptor.h"

struct Service;
struct ifaddrs;
struct SimpleHTTPClient;

#define SHELLYSERVICE_UUID "b6d2e7a1-9c34-4f81-bf2a-7e1c5d3a9088"
#define SHELLYSERVICE_NAME "Shelly"
#define SHELLYSERVICE_ICON "0000000"
#define SHELLYSERVICE_PROBES 24
#define SHELLYSERVICE_PROBE_TIMEOUT_MS 600
#define SHELLYSERVICE_QUEUE 320
#define SHELLYSERVICE_SUBNETS 8
#define SHELLYSERVICE_FOUND 64
#define SHELLYSERVICE_ADDRESS_MAX 15
#define SHELLYSERVICE_SCAN_MS 25000
#define SHELLYSERVICE_IDLE_QUERY_MS 30000
#define SHELLYSERVICE_SCAN_QUERY_MS 1000
#define SHELLYSERVICE_AUTO_SCAN_MS 300000

typedef struct ShellyProbe {
  char address[SHELLYSERVICE_ADDRESS_MAX + 1];
  uint8_t busy;
  struct SimpleHTTPClient* client;  // aborted when the service goes
} ShellyProbe;

typedef struct ShellySubnet {
  char prefix[16];  // "%u.%u.%u."
  int next;         // next host number to probe
  int last;
  int own;          // the controller's own host number
} ShellySubnet;

typedef struct ShellyFound {
  char address[SHELLYSERVICE_ADDRESS_MAX + 1];
  ShellyIdentity identity;
  char name[64];
  char image[40];
} ShellyFound;

typedef struct ShellyService {
  struct Service* service;
  Mdns_Browser browser;
  uint8_t browserOpen;
  uint8_t scanning;
  uint8_t complete;
  uint8_t automatic;
  uint64_t nextAutoScan;
  uint64_t scanEnd;
  uint64_t lastScanQuery;
  uint64_t lastIdleQuery;
  ShellyProbe probes[SHELLYSERVICE_PROBES];
  int inFlight;
  char queue[SHELLYSERVICE_QUEUE][SHELLYSERVICE_ADDRESS_MAX + 1];
  int queueCount;
  int queueRead;
  ShellySubnet subnets[SHELLYSERVICE_SUBNETS];
  int subnetCount;
  int subnetCurrent;
  ShellyFound found[SHELLYSERVICE_FOUND];
  int foundCount;
  uint64_t now;         // monotonic ms of the last pass
  uint32_t queriesSent;  // PTR query rounds sent (for diagnostics)
  // Interfaces for subnet detection; NULL reads the system's (getifaddrs).
  const struct ifaddrs* interfaces;
} ShellyService;

extern ShellyService* g_ShellyService;

// 0, 1 exists, -1 no memory, -2 registration failed (context freed).
int ShellyService_Initialize(void);
// Aborts probes and device requests, destroys the Shelly devices' records,
// stops and unregisters the service, then frees the context. Runs before the
// device manager goes.
void ShellyService_Dispose(void);

int ShellyService_Start(void* context);
int ShellyService_Stop(void* context);
// One pass: 1 the task may pause, 0 run again on the next pass.
int ShellyService_Work(void* context, uint64_t now);
// The model's scan: starts a scan when none runs or waits to be reported,
// queues the "ips" of params, appends the found units; done 1 once the scan
// has ended.
void ShellyService_ModelScan(void* context, json_t* params, json_t* out, uint8_t* done);
// 1 with the address of the found unit of that MAC (case-insensitive), else 0.
int ShellyService_LookupIP(const char* mac, char* out, int size);
// Lists the private subnets of the interfaces (NULL: the system's). Their count.
int ShellyService_DetectSubnets(ShellyService* s, const struct ifaddrs* list);
// Starts a scan at now (found list and queue emptied when no probe is in flight).
void ShellyService_StartScan(ShellyService* s, uint64_t now);
// Queues an address to probe: 0, 1 already queued, -1 not IPv4 or queue full.
int ShellyService_Enqueue(ShellyService* s, const char* address);
