#include "Tuvo_DNSClient/Tuvo_DNSClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "NLog/NLog.h"
#include "WAllocator/WAllocator.h"
#include "hex/hex.h"
#include "portability/portability.h"
#include "random/random.h"

Tuvo_DNSClient* g_Tuvo_DNSClient = NULL;

static const char* const TAG = "Tuvo_DNSClient";

static uint64_t DefaultClock(void) { return SystemMonotonicMS(NULL); }
static uint64_t (*s_Clock)(void) = DefaultClock;

void Tuvo_DNSClient_SetClock(uint64_t (*now)(void)) { s_Clock = now != NULL ? now : DefaultClock; }

// ---------------------------------------------------------------------------
// Message building

static void PutU16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

static uint16_t GetU16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }

static uint32_t GetU32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

int Tuvo_DNSClient_WriteName(uint8_t* out, int size, const char* host) {
  if (out == NULL || host == NULL) return -1;
  size_t total = strlen(host);
  // A single trailing dot names the root explicitly; it adds no label.
  if (total > 0 && host[total - 1] == '.') total--;
  if (total == 0 || total > 254) return -1;
  int pos = 0;
  size_t start = 0;
  while (start <= total) {
    size_t end = start;
    while (end < total && host[end] != '.') end++;
    size_t label = end - start;
    // An empty label would put a zero byte inside the name: not a host name.
    if (label == 0 || label > 63) return -1;
    if (pos + 1 + (int)label > size) return -1;
    out[pos++] = (uint8_t)label;
    memcpy(out + pos, host + start, label);
    pos += (int)label;
    start = end + 1;
  }
  if (pos + 1 > size) return -1;
  out[pos++] = 0;
  return pos;
}

int Tuvo_DNSClient_WriteHeader(uint8_t* out, int size, uint16_t id) {
  if (out == NULL || size < 12) return -1;
  PutU16(out + 0, id);
  PutU16(out + 2, 0x0100);  // recursion desired
  PutU16(out + 4, 1);
  PutU16(out + 6, 0);
  PutU16(out + 8, 0);
  PutU16(out + 10, 0);
  return 12;
}

int Tuvo_DNSClient_WriteQuestion(uint8_t* out, int size, const char* host) {
  int n = Tuvo_DNSClient_WriteName(out, size, host);
  if (n < 0 || n + 4 > size) return -1;
  PutU16(out + n, 1);      // A
  PutU16(out + n + 2, 1);  // IN
  return n + 4;
}

int Tuvo_DNSClient_BuildQuery(uint8_t* out, int size, uint16_t id, const char* host) {
  int h = Tuvo_DNSClient_WriteHeader(out, size, id);
  if (h < 0) return -1;
  int q = Tuvo_DNSClient_WriteQuestion(out + h, size - h, host);
  if (q < 0) return -1;
  return h + q;
}

// ---------------------------------------------------------------------------
// Response parsing. Every read is checked against the datagram's length; a name
// may jump only backwards, so compression pointers cannot loop.

int Tuvo_DNSClient_ParseName(const uint8_t* msg, int length, int* offset, char* out, int outSize) {
  if (msg == NULL || offset == NULL || out == NULL || outSize < 1) return -1;
  int pos = *offset;
  int resume = -1;  // where the caller continues after the first pointer
  int written = 0;
  int limit = pos;  // a pointer must point before the position it is read at
  out[0] = 0;
  for (;;) {
    if (pos < 0 || pos >= length) return -1;
    uint8_t len = msg[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= length) return -1;
      int target = ((len & 0x3F) << 8) | msg[pos + 1];
      if (resume < 0) resume = pos + 2;
      if (target >= limit) return -1;
      limit = target;
      pos = target;
      continue;
    }
    if ((len & 0xC0) != 0) return -1;  // the reserved label types
    pos++;
    if (len == 0) break;
    if (pos + len > length) return -1;
    // A zero byte would cut the name short as text: "a\0x.b" read as "a".
    if (memchr(msg + pos, 0, len) != NULL) return -1;
    // Dot between labels, the label, and room for the terminator.
    int need = (written > 0 ? 1 : 0) + len + 1;
    if (written + need > outSize) return -1;
    if (written > 0) out[written++] = '.';
    memcpy(out + written, msg + pos, len);
    written += len;
    out[written] = 0;
    pos += len;
  }
  *offset = resume >= 0 ? resume : pos;
  return 0;
}

int Tuvo_DNSClient_ParseHeader(const uint8_t* msg, int length, int* offset, Tuvo_DNSClient_Header* header) {
  if (msg == NULL || offset == NULL || header == NULL) return -1;
  int pos = *offset;
  if (pos < 0 || pos + 12 > length) return -1;
  header->id = GetU16(msg + pos);
  header->flags = GetU16(msg + pos + 2);
  header->questions = GetU16(msg + pos + 4);
  header->answers = GetU16(msg + pos + 6);
  header->authorities = GetU16(msg + pos + 8);
  header->additionals = GetU16(msg + pos + 10);
  *offset = pos + 12;
  return 0;
}

int Tuvo_DNSClient_ParseQuestion(const uint8_t* msg, int length, int* offset, Tuvo_DNSClient_Question* q) {
  if (q == NULL) return -1;
  int pos = *offset;
  if (Tuvo_DNSClient_ParseName(msg, length, &pos, q->name, sizeof q->name) != 0) return -1;
  if (pos + 4 > length) return -1;
  q->type = GetU16(msg + pos);
  q->klass = GetU16(msg + pos + 2);
  *offset = pos + 4;
  return 0;
}

int Tuvo_DNSClient_ParseAnswer(const uint8_t* msg, int length, int* offset, Tuvo_DNSClient_Answer* a) {
  if (a == NULL) return -1;
  int pos = *offset;
  if (Tuvo_DNSClient_ParseName(msg, length, &pos, a->name, sizeof a->name) != 0) return -1;
  if (pos + 10 > length) return -1;
  a->type = GetU16(msg + pos);
  a->klass = GetU16(msg + pos + 2);
  a->ttl = (int32_t)GetU32(msg + pos + 4);
  a->dataLength = GetU16(msg + pos + 8);
  pos += 10;
  if (a->dataLength > sizeof a->data || pos + a->dataLength > length) return -1;
  memcpy(a->data, msg + pos, a->dataLength);
  *offset = pos + a->dataLength;
  return 0;
}

int Tuvo_DNSClient_ParseResponse(const uint8_t* msg, int length, Tuvo_DNSClient_Response* response) {
  if (msg == NULL || response == NULL || length < 12) return -1;
  memset(response, 0, sizeof *response);
  int pos = 0;
  if (Tuvo_DNSClient_ParseHeader(msg, length, &pos, &response->header) != 0) return -1;
  Tuvo_DNSClient_PrintHeader(&response->header);
  for (int i = 0; i < response->header.questions; i++) {
    Tuvo_DNSClient_Question q;
    if (Tuvo_DNSClient_ParseQuestion(msg, length, &pos, &q) != 0) return -1;
    Tuvo_DNSClient_PrintQuestion(&q);
    if (i == 0) response->question = q;
  }
  // The first A record with four data bytes answers the query; records before it
  // (an alias chain) are passed over.
  for (int i = 0; i < response->header.answers; i++) {
    if (Tuvo_DNSClient_ParseAnswer(msg, length, &pos, &response->answer) != 0) return -1;
    Tuvo_DNSClient_PrintAnswer(&response->answer);
    if (response->answer.type != 1) continue;
    if (response->answer.dataLength == 4) {
      response->hasAnswer = 1;
      break;
    }
    if (response->wrongLengthA == 0) response->wrongLengthA = response->answer.dataLength;
  }
  return 0;
}

void Tuvo_DNSClient_PrintHeader(const Tuvo_DNSClient_Header* header) { (void)header; }

void Tuvo_DNSClient_PrintQuestion(const Tuvo_DNSClient_Question* question) { (void)question; }

void Tuvo_DNSClient_PrintAnswer(const Tuvo_DNSClient_Answer* answer) {
  if (answer == NULL) return;
  hex_printf_ex(answer->data, answer->dataLength, "RDDATA");
}

// ---------------------------------------------------------------------------
// Cache

Tuvo_DNSClient_Item* Tuvo_DNSClient_FindItemByHost(Tuvo_DNSClient* client, const char* host) {
  if (client == NULL || host == NULL) return NULL;
  for (int i = 0; i < TUVO_DNSCLIENT_CACHE_SIZE; i++) {
    Tuvo_DNSClient_Item* item = &client->cache[i];
    if (item->host != NULL && strcmp(item->host, host) == 0) return item;
  }
  return NULL;
}

Tuvo_DNSClient_Item* Tuvo_DNSClient_FindItemByID(Tuvo_DNSClient* client, uint16_t id) {
  if (client == NULL) return NULL;
  // Only a query in flight is answered: a reply to an answered or given-up query
  // is a repeat or a forgery and must not move the address or its expiry.
  for (int i = 0; i < TUVO_DNSCLIENT_CACHE_SIZE; i++) {
    Tuvo_DNSClient_Item* item = &client->cache[i];
    if (item->host != NULL && item->state == TUVO_DNS_ITEM_QUERY && item->queryId == id) return item;
  }
  return NULL;
}

static char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

int Tuvo_DNSClient_QuestionMatches(const Tuvo_DNSClient_Question* question, const char* host) {
  if (question == NULL || host == NULL) return 0;
  if (question->type != 1 || question->klass != 1) return 0;
  size_t n = strlen(host);
  // The query is sent without a trailing dot (Tuvo_DNSClient_WriteName).
  if (n > 0 && host[n - 1] == '.') n--;
  if (strlen(question->name) != n) return 0;
  // Names compare without regard to ASCII case; other bytes exactly.
  for (size_t i = 0; i < n; i++)
    if (AsciiLower(question->name[i]) != AsciiLower(host[i])) return 0;
  return 1;
}

Tuvo_DNSClient_Item* Tuvo_DNSClient_NewItem(Tuvo_DNSClient* client, const char* host, uint64_t now) {
  if (client == NULL || host == NULL) return NULL;
  for (int i = 0; i < TUVO_DNSCLIENT_CACHE_SIZE; i++) {
    Tuvo_DNSClient_Item* item = &client->cache[i];
    if (item->host != NULL) continue;
    size_t n = strlen(host);
    char* copy = (char*)WAllocator_Alloc(n + 1);
    if (copy == NULL) return NULL;
    memcpy(copy, host, n + 1);
    memset(item, 0, sizeof *item);
    item->host = copy;
    item->state = TUVO_DNS_ITEM_NEW;
    item->time = now;
    return item;
  }
  return NULL;
}

void Tuvo_DNSClient_DisposeItem(Tuvo_DNSClient_Item* item) {
  if (item == NULL) return;
  if (item->host != NULL) WAllocator_Free(item->host);
  memset(item, 0, sizeof *item);
}

// ---------------------------------------------------------------------------
// Socket

int Tuvo_DNSClient_Send(Tuvo_DNSClient* client, Tuvo_DNSClient_Item* item) {
  if (client == NULL || item == NULL || client->socket < 0) return -1;
  uint8_t query[12 + 256 + 4];
  int n = Tuvo_DNSClient_BuildQuery(query, sizeof query, item->queryId, item->host);
  if (n < 0) return -1;
  ssize_t sent = sendto(client->socket, query, (size_t)n, MSG_NOSIGNAL,
                        (const struct sockaddr*)&client->resolverSockAddr, sizeof client->resolverSockAddr);
  return sent == (ssize_t)n ? 0 : -1;
}

int Tuvo_DNSClient_Recv(Tuvo_DNSClient* client, uint8_t* buffer, int size) {
  if (client == NULL || client->socket < 0) return -1;
  if (!StateMachineWorker_ReadReady(client->socket)) return 0;
  struct sockaddr_in from;
  socklen_t fromLength = sizeof from;
  memset(&from, 0, sizeof from);
  ssize_t n = recvfrom(client->socket, buffer, (size_t)size, 0, (struct sockaddr*)&from, &fromLength);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
  // Only the configured resolver answers; anything else is not a response.
  if (fromLength < sizeof from || from.sin_family != AF_INET ||
      from.sin_addr.s_addr != client->resolverSockAddr.sin_addr.s_addr ||
      from.sin_port != client->resolverSockAddr.sin_port || n == 0)
    return -2;
  return (int)n;
}

int Tuvo_DNSClient_HandleResponse(Tuvo_DNSClient* client, const uint8_t* msg, int length, uint64_t now) {
  Tuvo_DNSClient_Response response;
  if (Tuvo_DNSClient_ParseResponse(msg, length, &response) != 0) return 0;
  Tuvo_DNSClient_Item* item = Tuvo_DNSClient_FindItemByID(client, response.header.id);
  if (item == NULL) return 0;
  // The reply must repeat the one question the query asked; an answer for
  // another name is not taken for this one.
  if (response.header.questions != 1 || !Tuvo_DNSClient_QuestionMatches(&response.question, item->host)) return 0;
  if (!response.hasAnswer) {
    if (response.wrongLengthA != 0)
      NLOG(NLOG_WRN, TAG, "Warning! Wrong A type answer data length! > %u", (unsigned)response.wrongLengthA);
    return 0;
  }
  item->address = GetU32(response.answer.data);
  int32_t ttl = response.answer.ttl;
  item->ttl = ttl < TUVO_DNSCLIENT_MIN_TTL ? TUVO_DNSCLIENT_MIN_TTL : ttl;
  item->time = now;
  item->stale = 0;
  item->state = TUVO_DNS_ITEM_ANSWERED;
  return 1;
}

// ---------------------------------------------------------------------------
// Interface

int Tuvo_DNSClient_Initialize(uint32_t resolverAddress, uint16_t port) {
  if (g_Tuvo_DNSClient != NULL) return 1;
  Tuvo_DNSClient* client = (Tuvo_DNSClient*)WAllocator_Alloc(sizeof(Tuvo_DNSClient));
  if (client == NULL) return -1;
  memset(client, 0, sizeof *client);
  client->resolverAddress = resolverAddress;
  client->resolverPort = port;
  client->socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (client->socket < 0) {
    WAllocator_Free(client);
    return -2;
  }
  int flags = fcntl(client->socket, F_GETFL, 0);
  if (flags < 0 || fcntl(client->socket, F_SETFL, flags | O_NONBLOCK) < 0) {
    close(client->socket);
    WAllocator_Free(client);
    return -2;
  }
  client->resolverSockAddr.sin_family = AF_INET;
  client->resolverSockAddr.sin_addr.s_addr = htonl(resolverAddress);
  client->resolverSockAddr.sin_port = htons(port);
  client->task = StateMachineWorker_CreateTask(client, Tuvo_DNSClient_Work, "Tuvo_DNSClient", NULL);
  if (client->task == NULL) {
    close(client->socket);
    WAllocator_Free(client);
    return -3;
  }
  g_Tuvo_DNSClient = client;
  return 0;
}

void Tuvo_DNSClient_Dispose(void) {
  Tuvo_DNSClient* client = g_Tuvo_DNSClient;
  if (client == NULL) return;
  if (client->task != NULL) StateMachineWorker_DeleteTask(client->task);
  for (int i = 0; i < TUVO_DNSCLIENT_CACHE_SIZE; i++) Tuvo_DNSClient_DisposeItem(&client->cache[i]);
  if (client->socket >= 0) {
    StateMachineWorker_Unwatch(client->socket);
    close(client->socket);
  }
  WAllocator_Free(client);
  g_Tuvo_DNSClient = NULL;
}

static int ParseLiteral(const char* host, uint32_t* address) {
  if (strcmp(host, "localhost") == 0) {
    *address = INADDR_LOOPBACK;
    return 1;
  }
  struct in_addr a;
  if (inet_pton(AF_INET, host, &a) == 1) {
    *address = ntohl(a.s_addr);
    return 1;
  }
  return 0;
}

// A fresh id from the system's random source, so that nobody who cannot see the
// query can guess it. It differs from the entry's last id (a late answer to that
// query is not taken for this one) and from every other query in flight (each
// reply has one query it can answer).
static uint16_t NewQueryId(Tuvo_DNSClient* client, const Tuvo_DNSClient_Item* item) {
  uint16_t id = 0;
  for (int attempt = 0; attempt < 8; attempt++) {
    uint8_t bytes[2];
    generateRandom(bytes, sizeof bytes);
    id = (uint16_t)((bytes[0] << 8) | bytes[1]);
    bool used = id == item->queryId;
    for (int i = 0; i < TUVO_DNSCLIENT_CACHE_SIZE && !used; i++) {
      const Tuvo_DNSClient_Item* other = &client->cache[i];
      used = other != item && other->host != NULL && other->state == TUVO_DNS_ITEM_QUERY && other->queryId == id;
    }
    if (!used) break;
  }
  return id;
}

// Gives the entry a new id and sends its query. 0 sent, -1 not sent.
static int Refresh(Tuvo_DNSClient* client, Tuvo_DNSClient_Item* item, uint64_t now) {
  item->queryId = NewQueryId(client, item);
  if (Tuvo_DNSClient_Send(client, item) != 0) return -1;
  // A stale entry keeps the time of its last answer; its refresh is timed from
  // queryTime so that it gets the same allowance as a first query.
  if (!item->stale) item->time = now;
  item->queryTime = now;
  item->state = TUVO_DNS_ITEM_QUERY;
  return 0;
}

int Tuvo_DNSClient_Resolve(const char* host, uint32_t* address) {
  if (host == NULL) return TUVO_DNS_FAILED;
  uint32_t literal = 0;
  if (ParseLiteral(host, &literal)) {
    if (address != NULL) *address = literal;
    return TUVO_DNS_KNOWN;
  }
  Tuvo_DNSClient* client = g_Tuvo_DNSClient;
  if (client == NULL) return TUVO_DNS_FAILED;
  uint64_t now = s_Clock();
  Tuvo_DNSClient_Item* item = Tuvo_DNSClient_FindItemByHost(client, host);
  if (item != NULL && item->state == TUVO_DNS_ITEM_ANSWERED) {
    // A stale address is never handed out as fresh: it is always refreshed.
    if (!item->stale && now < item->time + (uint64_t)item->ttl * 1000u) {
      if (address != NULL) *address = item->address;
      return TUVO_DNS_KNOWN;
    }
    if (item->stale && address != NULL) *address = item->address;
  } else if (item != NULL && item->state == TUVO_DNS_ITEM_QUERY) {
    // A refresh of a name with a last known address keeps handing that out.
    if (item->stale) {
      if (address != NULL) *address = item->address;
      return TUVO_DNS_LAST_KNOWN;
    }
    return TUVO_DNS_PENDING;
  } else if (item != NULL && item->state == TUVO_DNS_ITEM_FAILED && !item->failReported) {
    // The caller learns of the failure once; its next call asks again.
    item->failReported = 1;
    return TUVO_DNS_FAILED;
  } else if (item == NULL) {
    item = Tuvo_DNSClient_NewItem(client, host, now);
    if (item == NULL) return TUVO_DNS_FAILED;
  }
  int sent = Refresh(client, item, now);
  // Wake the task also after a failed send, so that a never-sent entry is freed.
  if (client->task != NULL) StateMachineWorker_ResumeTask(client->task);
  if (sent != 0) return item->stale ? TUVO_DNS_LAST_KNOWN : TUVO_DNS_FAILED;
  return item->stale ? TUVO_DNS_LAST_KNOWN : TUVO_DNS_PENDING;
}

// A query may be sent later in the same pass than the pass time the task gets.
static uint64_t Elapsed(uint64_t now, uint64_t since) { return now > since ? now - since : 0; }

void Tuvo_DNSClient_Work(StateMachineTask* task, uint64_t now) {
  Tuvo_DNSClient* client = task != NULL ? (Tuvo_DNSClient*)task->context : g_Tuvo_DNSClient;
  if (client == NULL) return;
  if (now < client->nextPoll) return;
  client->nextPoll = now + TUVO_DNSCLIENT_POLL_MS;

  // Read past datagrams of other senders and replies that answer nothing, so
  // that a burst of them does not keep the resolver's answer waiting behind
  // them until its query times out; stop at the first answer taken.
  uint8_t datagram[TUVO_DNSCLIENT_MAX_DATAGRAM];
  int reads = 0;
  int taken = 0;
  while (!taken && reads < TUVO_DNSCLIENT_READS_PER_POLL) {
    int n = Tuvo_DNSClient_Recv(client, datagram, sizeof datagram);
    if (n == 0 || n == -1) break;
    reads++;
    if (n > 0) taken = Tuvo_DNSClient_HandleResponse(client, datagram, n, now);
  }

  int waiting = 0;
  for (int i = 0; i < TUVO_DNSCLIENT_CACHE_SIZE; i++) {
    Tuvo_DNSClient_Item* item = &client->cache[i];
    if (item->host == NULL) continue;
    switch (item->state) {
      case TUVO_DNS_ITEM_QUERY:
        if (Elapsed(now, item->queryTime) >= TUVO_DNSCLIENT_QUERY_TIMEOUT_MS) {
          if (item->address != 0) {
            item->stale = 1;
            item->state = TUVO_DNS_ITEM_ANSWERED;
          } else {
            item->state = TUVO_DNS_ITEM_FAILED;
            item->failReported = 0;
            item->time = now;
            waiting = 1;
          }
        } else {
          waiting = 1;
        }
        break;
      case TUVO_DNS_ITEM_NEW:
        Tuvo_DNSClient_DisposeItem(item);
        break;
      case TUVO_DNS_ITEM_FAILED:
        if (Elapsed(now, item->time) >= TUVO_DNSCLIENT_FAILED_HOLD_MS)
          Tuvo_DNSClient_DisposeItem(item);
        else
          waiting = 1;
        break;
      default:
        break;
    }
  }
  // More datagrams may still wait in the socket: stay awake for them.
  if (taken || reads >= TUVO_DNSCLIENT_READS_PER_POLL) waiting = 1;
  if (!waiting && task != NULL) {
    // Asleep until the next query: the worker's sleep need not poll the socket.
    StateMachineWorker_Unwatch(client->socket);
    StateMachineWorker_SuspendTask(task, 0);
  }
}
