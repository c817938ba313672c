#pragma once
// Asynchronous resolver of IPv4 addresses (A records) over UDP to one configured
// DNS server, with a small cache of names. A lookup never blocks the main loop:
// Tuvo_DNSClient_Resolve sends the query and the client's own task takes the
// answer in on a later turn. A reply counts only while its query is in flight,
// from the resolver, under the query's random id and with the question asked,
// so that an answer cannot be forged by guessing or replayed later.
#include <netinet/in.h>

#include <cstdint>

#include "StateMachineWorker/StateMachineWorker.h"

#define TUVO_DNSCLIENT_CACHE_SIZE 16
#define TUVO_DNSCLIENT_POLL_MS 100
#define TUVO_DNSCLIENT_QUERY_TIMEOUT_MS 10000
#define TUVO_DNSCLIENT_FAILED_HOLD_MS 10000
#define TUVO_DNSCLIENT_MIN_TTL 10
// Datagrams read in one poll at most: enough to get past a burst of foreign
// ones to the resolver's answer, few enough that a flood cannot hold the loop.
#define TUVO_DNSCLIENT_READS_PER_POLL 64
#define TUVO_DNSCLIENT_MAX_DATAGRAM 2048
#define TUVO_DNSCLIENT_NAME_FIELD 256
#define TUVO_DNSCLIENT_DATA_FIELD 258

// Results of Tuvo_DNSClient_Resolve.
enum {
  TUVO_DNS_PENDING = 1,  // ask again on a later turn
  TUVO_DNS_KNOWN = 2,    // address known and written
  TUVO_DNS_LAST_KNOWN = 3,  // last known address written while a refresh runs or cannot be sent
  TUVO_DNS_FAILED = 4,
};

// Cache entry states.
enum {
  TUVO_DNS_ITEM_NEW = 0,
  TUVO_DNS_ITEM_QUERY = 1,
  TUVO_DNS_ITEM_ANSWERED = 2,
  TUVO_DNS_ITEM_FAILED = 4,
};

typedef struct Tuvo_DNSClient_Item {
  uint8_t stale;      // 1: address is the last known answer and a refresh failed
  char* host;         // owned copy; NULL = free entry; compared exactly
  int32_t state;      // TUVO_DNS_ITEM_*
  uint16_t queryId;   // id of the query in flight or last sent
  uint64_t time;      // monotonic ms: sent (1), answered (2), failed (4)
  int32_t ttl;        // seconds, at least TUVO_DNSCLIENT_MIN_TTL
  uint32_t address;   // host byte order, 0 when none is known
  uint64_t queryTime; // monotonic ms the query in flight was sent (its own time-out)
  uint8_t failReported;  // state 4: the failure has been answered once (4)
} Tuvo_DNSClient_Item;

typedef struct Tuvo_DNSClient {
  uint32_t resolverAddress;  // host byte order
  uint16_t resolverPort;
  int socket;                // UDP, non-blocking, not connected
  struct sockaddr_in resolverSockAddr;
  StateMachineTask* task;    // "Tuvo_DNSClient"
  uint64_t nextPoll;
  Tuvo_DNSClient_Item cache[TUVO_DNSCLIENT_CACHE_SIZE];
} Tuvo_DNSClient;

// Decoded parts of a response.
typedef struct Tuvo_DNSClient_Header {
  uint16_t id;
  uint16_t flags;
  uint16_t questions;
  uint16_t answers;
  uint16_t authorities;
  uint16_t additionals;
} Tuvo_DNSClient_Header;

typedef struct Tuvo_DNSClient_Question {
  char name[TUVO_DNSCLIENT_NAME_FIELD];
  uint16_t type;
  uint16_t klass;
} Tuvo_DNSClient_Question;

typedef struct Tuvo_DNSClient_Answer {
  char name[TUVO_DNSCLIENT_NAME_FIELD];
  uint16_t type;
  uint16_t klass;
  int32_t ttl;
  uint16_t dataLength;
  uint8_t data[TUVO_DNSCLIENT_DATA_FIELD];
} Tuvo_DNSClient_Answer;

typedef struct Tuvo_DNSClient_Response {
  Tuvo_DNSClient_Header header;
  Tuvo_DNSClient_Question question;  // the first question; empty when there is none
  uint8_t hasAnswer;             // an A record with 4 data bytes was found
  Tuvo_DNSClient_Answer answer;  // that record (or the last one read when none)
  uint16_t wrongLengthA;         // data length of an A record that was not 4 bytes, 0 none
} Tuvo_DNSClient_Response;

extern Tuvo_DNSClient* g_Tuvo_DNSClient;

// Creates g_Tuvo_DNSClient for the resolver (IPv4 host order) and port. Query ids
// are drawn from the system's random source.
// 0, 1 a client exists already, -1 no memory, -2 the socket cannot be created,
// -3 the task cannot be created.
int Tuvo_DNSClient_Initialize(uint32_t resolverAddress, uint16_t port);
// 1 pending, 2 known, 3 last known (refresh in flight or not sendable), 4 failure.
// The address is written (host byte order) for 2 and 3 when out is not NULL.
int Tuvo_DNSClient_Resolve(const char* host, uint32_t* address);
void Tuvo_DNSClient_Dispose(void);
void Tuvo_DNSClient_Work(StateMachineTask* task, uint64_t now);

// The monotonic clock the cache ages by; tests install a stepped one. NULL restores
// SystemMonotonicMS.
void Tuvo_DNSClient_SetClock(uint64_t (*now)(void));

// Message building and parsing (internal; exposed for the module's tests).
// Each writer returns the bytes written, or -1 when the field does not fit or the
// name is not a valid host name (empty label, label over 63, name over 254).
int Tuvo_DNSClient_WriteName(uint8_t* out, int size, const char* host);
int Tuvo_DNSClient_WriteHeader(uint8_t* out, int size, uint16_t id);
int Tuvo_DNSClient_WriteQuestion(uint8_t* out, int size, const char* host);
// Builds a whole query; bytes or -1.
int Tuvo_DNSClient_BuildQuery(uint8_t* out, int size, uint16_t id, const char* host);
// Parsers work on the whole message (for compression pointers) from *offset and
// advance it. 0 parsed, -1 malformed (runs past the end, loops, does not fit).
int Tuvo_DNSClient_ParseName(const uint8_t* msg, int length, int* offset, char* out, int outSize);
int Tuvo_DNSClient_ParseHeader(const uint8_t* msg, int length, int* offset, Tuvo_DNSClient_Header* header);
int Tuvo_DNSClient_ParseQuestion(const uint8_t* msg, int length, int* offset, Tuvo_DNSClient_Question* q);
int Tuvo_DNSClient_ParseAnswer(const uint8_t* msg, int length, int* offset, Tuvo_DNSClient_Answer* a);
int Tuvo_DNSClient_ParseResponse(const uint8_t* msg, int length, Tuvo_DNSClient_Response* response);

int Tuvo_DNSClient_Send(Tuvo_DNSClient* client, Tuvo_DNSClient_Item* item);
// Receives one datagram: bytes of one from the resolver, 0 none waiting, -1 error,
// -2 one was read and dropped (another sender, or empty).
int Tuvo_DNSClient_Recv(Tuvo_DNSClient* client, uint8_t* buffer, int size);
// Takes one response in: 1 it answered the query in flight under its id (the
// address is set), 0 dropped (malformed, no query in flight under the id, another
// question than that query's, or no usable A record).
int Tuvo_DNSClient_HandleResponse(Tuvo_DNSClient* client, const uint8_t* msg, int length, uint64_t now);
// 1 when the question is the one a query for host asks: the name without regard
// to ASCII case (a trailing dot of host aside), type A, class IN.
int Tuvo_DNSClient_QuestionMatches(const Tuvo_DNSClient_Question* question, const char* host);
Tuvo_DNSClient_Item* Tuvo_DNSClient_FindItemByHost(Tuvo_DNSClient* client, const char* host);
// The entry whose query in flight has this id; NULL when none waits for it.
Tuvo_DNSClient_Item* Tuvo_DNSClient_FindItemByID(Tuvo_DNSClient* client, uint16_t id);
Tuvo_DNSClient_Item* Tuvo_DNSClient_NewItem(Tuvo_DNSClient* client, const char* host, uint64_t now);
void Tuvo_DNSClient_DisposeItem(Tuvo_DNSClient_Item* item);

void Tuvo_DNSClient_PrintHeader(const Tuvo_DNSClient_Header* header);
void Tuvo_DNSClient_PrintQuestion(const Tuvo_DNSClient_Question* question);
void Tuvo_DNSClient_PrintAnswer(const Tuvo_DNSClient_Answer* answer);
