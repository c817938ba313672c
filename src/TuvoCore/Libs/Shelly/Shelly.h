#pragma once
// Shelly units as virtual devices of the model "SHELLY": the catalog
// descriptor chosen from the identity in the device data gives one point per
// leg; an "out" leg sends what clients write as an HTTP command, an "in" leg
// is filled by polling the unit. The unit's address is found again through
// mDNS and the discovery service's scan results, checked now and then against
// the unit's MAC, and failures are counted so that the service can rescan.
// Requests run on the HTTP client's tasks; those in flight are aborted when
// the device goes. Single-threaded. Log tag: "Shelly".
#include <jansson.h>

#include <cstdint>

#include "LinkedList/LinkedList.h"
#include "VirtualDevice/VirtualManager.h"

struct Mdns_Browser;

#define SHELLY_MODEL_ID "SHELLY"
#define SHELLY_MODEL_DESCRIPTION "Shelly Device"
#define SHELLY_MAX_LEGS 32
#define SHELLY_MAC_MAX 12
#define SHELLY_ADDRESS_MAX 15
#define SHELLY_CREDENTIAL_MAX 63
#define SHELLY_HTTP_TIMEOUT_MS 2000
// A found address is trusted this long before it is looked up again.
#define SHELLY_RESOLVE_MS 60000
// The unit is asked for its MAC this often, so a reused address is noticed.
#define SHELLY_VERIFY_MS 300000
#define SHELLY_NO_ADDRESS_WARNING_MS 60000
#define SHELLY_DEFAULT_INTERVAL_MS 2000
// This many failures in a row make the device unresolved.
#define SHELLY_UNRESOLVED_FAILURES 3
// Once requests failing in a row make the unit unresolved, a leg's poll
// interval doubles with each further failure up to this (never below the
// interval itself): a unit that is away is not asked every interval, a lost
// answer keeps the pace, and an answer brings the pace back at once.
#define SHELLY_POLL_BACKOFF_MAX_MS 60000
#define SHELLY_URL_PATH_MAX 255

struct ShellyDevice;

typedef struct ShellyLeg {
  struct ShellyDevice* owner;
  VirtualPoint* point;
  uint8_t out;  // 1 "out" (commands), 0 "in" (polls)
  char* set;    // own copies: the catalog may be reloaded while the leg lives
  char* poll;
  char* path;
  int type;
  uint32_t interval;
  uint64_t nextPoll;
  uint64_t polledAt;  // when the last poll went out
  uint8_t refused;  // the last reading was refused (logged once until one is taken)
} ShellyLeg;

typedef struct ShellyDevice {
  VirtualDevice* device;
  char mac[SHELLY_MAC_MAX + 1];
  int gen;
  uint8_t auth;
  char user[SHELLY_CREDENTIAL_MAX + 1];
  char password[SHELLY_CREDENTIAL_MAX + 1];
  char address[SHELLY_ADDRESS_MAX + 1];  // dotted IPv4, "" when none is known
  uint64_t nextResolve;
  uint64_t nextNoAddressWarning;
  int failures;
  uint64_t nextVerify;
  ShellyLeg legs[SHELLY_MAX_LEGS];
  int legCount;
  LinkedList requests;  // ShellyRequest* in flight
} ShellyDevice;

// Takes or registers the model "SHELLY" and fills create and destroy. 0, -1 failed.
int Shelly_Register(void);
// The model, or NULL before Shelly_Register.
VirtualDeviceModel* Shelly_GetModel(void);
// 0, -1 no memory.
int Shelly_Create(VirtualDeviceModel* model, void* ctx, json_t* data, VirtualDevice* device);
// Aborts the device's requests, frees the record and clears the handle; 0
// (also without a record), -1 no device has this uuid.
int Shelly_Destroy(void* ctx, const char* deviceUuid);
// One pass of a device (NULL does nothing).
void ShellyDevice_Work(ShellyDevice* device, struct Mdns_Browser* browser, uint64_t now);
// 1 without an address or after 3 failures in a row, else 0 (0 for NULL).
int ShellyDevice_IsUnresolved(const ShellyDevice* device);
// 1 when text is a dotted IPv4 address (inet_pton), else 0.
int Shelly_IsIPv4(const char* text);
