#pragma once
// Minimal SNTP client: one 48-byte client message to one time server over UDP
// and the server's transmit time, as Unix milliseconds, handed to a callback.
// The request's transmit timestamp is a random nonce that the server echoes as
// its origin timestamp; an answer without it does not answer the request in
// flight and is passed over, so a forged or stale datagram sets no clock.
// The server host and port are a setting (NTPClient_SetServer); the built-in
// default is the deployment's public server on port 123.
#include <cstdint>

#include "StateMachineWorker/StateMachineWorker.h"
#include "UDP/UDPClient.h"

#define NTPCLIENT_PACKET_SIZE 48
#define NTPCLIENT_PORT 123
#define NTPCLIENT_HOST_SIZE 256
// A query whose answer has not come this long after the socket opened is given up.
#define NTPCLIENT_ANSWER_TIMEOUT_MS 10000
// Datagrams read in one turn at most while waiting: past a burst of stray ones
// to the answer, without letting a flood hold the loop.
#define NTPCLIENT_READS_PER_TURN 64
// (seconds from 1900 to 1970) negated, modulo 2^32.
#define NTPCLIENT_UNIX_OFFSET 2085978496u

enum {
  NTPCLIENT_STATE_IDLE = 0,
  NTPCLIENT_STATE_CONNECTING = 1,
  NTPCLIENT_STATE_SENDING = 2,
  NTPCLIENT_STATE_WAITING = 3,
  NTPCLIENT_STATE_FINISHING = 4,
  NTPCLIENT_STATE_FREE = 5,
};

struct NTPClient;
// now: monotonic ms of the turn; error 0 or 1; serverTime: Unix ms, 0 with an error.
typedef void (*NTPClient_Callback)(struct NTPClient* client, uint64_t now, uint8_t error, void* context,
                                   uint64_t serverTime);

typedef struct NTPClient {
  UDPClient* udp;               // exists only during a query
  int32_t state;                // NTPCLIENT_STATE_*
  StateMachineTask* task;       // "NTPClient", alive only during a query
  uint8_t packet[NTPCLIENT_PACKET_SIZE];  // the request (its nonce at 40 to 47), then the answer
  void* context;
  NTPClient_Callback callback;
  char server[NTPCLIENT_HOST_SIZE];  // host name or dotted address
  uint16_t port;
  uint64_t deadline;            // monotonic ms; 0 = not armed
  uint8_t strayLogged;          // this query has logged a datagram that did not answer it
} NTPClient;

extern NTPClient* g_NTPClient;

// Clears the record: idle, no UDP client, no task, the default server. 0.
int NTPClient_Initialize(NTPClient* client);
// 0, -1 no memory, -2 initialiser failed.
int NTPClient_InitializePtr(NTPClient** out);
// 1 exists already, 0 created, -1 failure.
int NTPClient_InitializeGlobal(void);
// Server for the next queries (NULL client: the global one). 0, -1 bad argument
// or a host that does not fit.
int NTPClient_SetServer(NTPClient* client, const char* host, uint16_t port);
// Starts one query: 1 a query is still in progress (nothing changes), -1 the UDP
// client cannot be created, -3 the task cannot be created, 0 started.
int NTPClient_Get(NTPClient* client, void* context, NTPClient_Callback callback);
// Marks the client to be freed by its task at its next turn (at once when no
// query runs). Safe inside the callback.
void NTPClient_Dispose(NTPClient* client);
// Release at once; NULL is ignored.
void NTPClient_DisposePtr(NTPClient** client);
void NTPClient_DisposeGlobal(void);
void NTPClient_Work(StateMachineTask* task, uint64_t now);
void NTPClient_Internal_Dispose(NTPClient* client);
// Transmit seconds since 1900 to Unix ms (correct across the 2036 era change).
uint64_t NTPClient_ToUnixMS(uint32_t seconds);

// Why an answer gives no time (NTPCLIENT_ANSWER_*): 0 a sound server answer.
enum {
  NTPCLIENT_ANSWER_SOUND = 0,
  NTPCLIENT_ANSWER_NOT_SERVER = 1,     // mode other than 4 (server)
  NTPCLIENT_ANSWER_KISS = 2,           // stratum 0: a kiss-of-death, its code in bytes 12 to 15
  NTPCLIENT_ANSWER_BAD_STRATUM = 3,    // stratum above 15
  NTPCLIENT_ANSWER_UNSYNCHRONISED = 4, // leap indicator 3
  NTPCLIENT_ANSWER_NO_TRANSMIT = 5,    // transmit timestamp 0
};
// Checks a 48-byte answer as every time client does before trusting it.
int NTPClient_CheckAnswer(const uint8_t* packet);
// One datagram read while waiting for the answer: 0 ignored, the query goes on
// (not 48 bytes, or its origin timestamp is not the request's transmit
// timestamp: not an answer to it); 1 the time was handed to the callback; -1
// refused (logged with its cause) and the query ended with the error flag.
int NTPClient_TakeAnswer(NTPClient* client, uint64_t now, const uint8_t* datagram, int length);
