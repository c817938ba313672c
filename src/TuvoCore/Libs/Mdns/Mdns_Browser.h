#pragma once
// mDNS service browser: PTR questions to 224.0.0.251 and ff02::fb on port 5353,
// and a table of at most 16 service instances folded from the PTR, SRV, TXT, A
// and AAAA records heard on both groups, expiring with their time-to-live on
// the owner's clock (seconds). Responses and the known answers of other
// hosts' queries are folded in, when of the standard opcode without an error
// code; a datagram not sent from port 5353 is no mDNS message. Single-threaded,
// non-blocking sockets, nothing logged.
#include <cstdint>

#include "Mdns/Mdns_Records.h"

#define MDNS_PORT 5353
#define MDNS_GROUP_IPV4 "224.0.0.251"
#define MDNS_GROUP_IPV6 "ff02::fb"
#define MDNS_MAX_ENTRIES 16
#define MDNS_MAX_INTERFACES 8
#define MDNS_TXT_MAX 256
#define MDNS_PACKET_SIZE 1232
// Datagrams read from one socket in one poll at most, so that a flood of them
// cannot hold the main loop; the rest wait for the next poll.
#define MDNS_READS_PER_POLL 64

typedef struct Mdns_BrowserEntry {
  char instance[DNS_NAME_MAX + 1];  // the PTR target
  char host[DNS_NAME_MAX + 1];      // the SRV target
  uint16_t port;
  uint8_t hasIPv4;
  uint8_t ipv4[4];  // network order
  uint8_t hasIPv6;
  uint8_t ipv6[16];
  uint8_t txt[MDNS_TXT_MAX];  // raw TXT data (length-prefixed strings)
  uint32_t txtLength;
  uint32_t expiry;  // seconds of the owner's clock; 0 = free
} Mdns_BrowserEntry;

typedef struct Mdns_Browser {
  Mdns_BrowserEntry entries[MDNS_MAX_ENTRIES];
  uint32_t now;
  int socket4;
  int socket6;
  uint8_t open;
  uint32_t interfaces[MDNS_MAX_INTERFACES];  // IPv4 addresses, network order
  int32_t interfaceCount;
  uint32_t lastInterfaceRefresh;
} Mdns_Browser;

void Mdns_Browser_Init(Mdns_Browser* browser);
// 0 open (or already open), -3 neither socket could be opened, -1 NULL.
int Mdns_Browser_OpenSocket(Mdns_Browser* browser);
// One PTR question (class IN, multicast reply); the datagrams sent, 0 when not
// open, -1 NULL, -2 no memory or the question cannot be built.
int Mdns_Browser_Query(Mdns_Browser* browser, const char* service);
// Reads the waiting datagrams (at most MDNS_READS_PER_POLL per socket) and folds
// those from port 5353 into the table; the number read, -1 when not open.
int Mdns_Browser_Poll(Mdns_Browser* browser);
// Stores the clock and frees every entry whose expiry is at or before it.
void Mdns_Browser_Tick(Mdns_Browser* browser, uint32_t now);
int Mdns_Browser_Count(const Mdns_Browser* browser);
// The index-th used entry; valid until the next Poll or Tick.
const Mdns_BrowserEntry* Mdns_Browser_Get(const Mdns_Browser* browser, int index);
const Mdns_BrowserEntry* Mdns_Browser_FindByHost(const Mdns_Browser* browser, const char* host);
// Folds one message in; the PTR, SRV and TXT records taken (0 for another
// opcode or an error code), -1 NULL.
int Mdns_Browser_HandleResponse(Mdns_Browser* browser, const uint8_t* message, uint32_t length);
void Mdns_Browser_CloseSocket(Mdns_Browser* browser);
