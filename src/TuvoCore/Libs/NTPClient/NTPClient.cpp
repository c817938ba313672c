#include "NTPClient/NTPClient.h"

#include <cstring>

#include "NLog/NLog.h"
#include "TCP/TCPClient.h"
#include "TuvoBuildConfig.h"
#include "WAllocator/WAllocator.h"
#include "random/random.h"

#define TAG "NTPClient"

NTPClient* g_NTPClient = NULL;

uint64_t NTPClient_ToUnixMS(uint32_t seconds) {
  return (uint64_t)(uint32_t)(seconds + NTPCLIENT_UNIX_OFFSET) * 1000u;
}

int NTPClient_Initialize(NTPClient* client) {
  if (client == NULL) return -1;
  memset(client, 0, sizeof *client);
  client->state = NTPCLIENT_STATE_IDLE;
  NTPClient_SetServer(client, TUVO_DEFAULT_NTP_SERVER, NTPCLIENT_PORT);
  return 0;
}

int NTPClient_InitializePtr(NTPClient** out) {
  if (out == NULL) return -2;
  NTPClient* client = (NTPClient*)WAllocator_Alloc(sizeof(NTPClient));
  if (client == NULL) return -1;
  if (NTPClient_Initialize(client) != 0) {
    WAllocator_Free(client);
    return -2;
  }
  *out = client;
  return 0;
}

int NTPClient_InitializeGlobal(void) {
  if (g_NTPClient != NULL) return 1;
  return NTPClient_InitializePtr(&g_NTPClient) == 0 ? 0 : -1;
}

int NTPClient_SetServer(NTPClient* client, const char* host, uint16_t port) {
  if (client == NULL) client = g_NTPClient;
  if (client == NULL || host == NULL) return -1;
  size_t n = strlen(host);
  if (n >= sizeof client->server) return -1;
  memcpy(client->server, host, n + 1);
  client->port = port;
  return 0;
}

int NTPClient_Get(NTPClient* client, void* context, NTPClient_Callback callback) {
  if (client == NULL) client = g_NTPClient;
  if (client == NULL) return -1;
  if (client->state != NTPCLIENT_STATE_IDLE) return 1;
  if (UDPClient_InitializePtr(client->server, client->port, &client->udp) != 0) {
    client->udp = NULL;
    return -1;
  }
  if (client->task == NULL) {
    client->task = StateMachineWorker_CreateTask(client, NTPClient_Work, "NTPClient", "");
    if (client->task == NULL) {
      UDPClient_DisposePtr(&client->udp);
      return -3;
    }
  }
  memset(client->packet, 0, sizeof client->packet);
  client->context = context;
  client->callback = callback;
  client->deadline = 0;
  client->strayLogged = 0;
  client->state = NTPCLIENT_STATE_CONNECTING;
  return 0;
}

void NTPClient_Internal_Dispose(NTPClient* client) {
  if (client == NULL) return;
  if (client->task != NULL) StateMachineWorker_DeleteTask(client->task);
  client->task = NULL;
  UDPClient_DisposePtr(&client->udp);
  if (g_NTPClient == client) g_NTPClient = NULL;
  WAllocator_Free(client);
}

void NTPClient_Dispose(NTPClient* client) {
  if (client == NULL) return;
  // Without a running query no task would ever come to free it.
  if (client->task == NULL) {
    NTPClient_Internal_Dispose(client);
    return;
  }
  client->state = NTPCLIENT_STATE_FREE;
}

void NTPClient_DisposePtr(NTPClient** client) {
  if (client == NULL || *client == NULL) return;
  NTPClient* c = *client;
  *client = NULL;
  NTPClient_Internal_Dispose(c);
}

void NTPClient_DisposeGlobal(void) { NTPClient_DisposePtr(&g_NTPClient); }

static void Finish(NTPClient* client, uint64_t now, uint8_t error, uint64_t serverTime) {
  if (client->callback != NULL) client->callback(client, now, error, client->context, serverTime);
  if (client->state != NTPCLIENT_STATE_FREE) client->state = NTPCLIENT_STATE_FINISHING;
}

static uint32_t U32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

int NTPClient_CheckAnswer(const uint8_t* packet) {
  if ((packet[0] & 0x07) != 4) return NTPCLIENT_ANSWER_NOT_SERVER;
  if (packet[1] == 0) return NTPCLIENT_ANSWER_KISS;
  if (packet[1] > 15) return NTPCLIENT_ANSWER_BAD_STRATUM;
  if ((packet[0] >> 6) == 3) return NTPCLIENT_ANSWER_UNSYNCHRONISED;
  if (U32(packet + 40) == 0 && U32(packet + 44) == 0) return NTPCLIENT_ANSWER_NO_TRANSMIT;
  return NTPCLIENT_ANSWER_SOUND;
}

int NTPClient_TakeAnswer(NTPClient* client, uint64_t now, const uint8_t* datagram, int length) {
  if (client == NULL || datagram == NULL || length != NTPCLIENT_PACKET_SIZE) return 0;
  // A server copies the request's transmit timestamp into its origin
  // timestamp: without it the datagram answers another request or none.
  if (memcmp(datagram + 24, client->packet + 40, 8) != 0) {
    if (!client->strayLogged)
      NLOG(NLOG_WRN, TAG, "NTPClient: a datagram that does not answer the request (origin timestamp), ignored");
    client->strayLogged = 1;
    return 0;
  }
  memcpy(client->packet, datagram, NTPCLIENT_PACKET_SIZE);
  const uint8_t* p = client->packet;
  // A kiss-of-death, a client's or broadcast packet or an unsynchronised
  // server carries no time to set a clock by (a kiss usually has a zero
  // transmit time, which would read as February 2036).
  int verdict = NTPClient_CheckAnswer(p);
  if (verdict != NTPCLIENT_ANSWER_SOUND) {
    if (verdict == NTPCLIENT_ANSWER_KISS) {
      // The kiss code is four ASCII letters; anything else is shown as '?'.
      char code[5];
      for (int i = 0; i < 4; i++) code[i] = p[12 + i] >= 0x20 && p[12 + i] < 0x7F ? (char)p[12 + i] : '?';
      code[4] = 0;
      NLOG(NLOG_WRN, TAG, "NTPClient: kiss-of-death \"%s\" from the server, no time taken", code);
    } else if (verdict == NTPCLIENT_ANSWER_NOT_SERVER) {
      NLOG(NLOG_WRN, TAG, "NTPClient: answer of mode %u is not a server's, no time taken", (unsigned)(p[0] & 0x07));
    } else if (verdict == NTPCLIENT_ANSWER_BAD_STRATUM) {
      NLOG(NLOG_WRN, TAG, "NTPClient: answer of stratum %u, no time taken", (unsigned)p[1]);
    } else if (verdict == NTPCLIENT_ANSWER_UNSYNCHRONISED) {
      NLOG(NLOG_WRN, TAG, "NTPClient: the server is not synchronised (leap indicator 3), no time taken");
    } else {
      NLOG(NLOG_WRN, TAG, "NTPClient: answer without a transmit time, no time taken");
    }
    Finish(client, now, 1, 0);
    return -1;
  }
  // The transmit fraction (bytes 44 to 47) is dropped: the time is whole seconds.
  Finish(client, now, 0, NTPClient_ToUnixMS(U32(p + 40)));
  return 1;
}

void NTPClient_Work(StateMachineTask* task, uint64_t now) {
  NTPClient* client = (NTPClient*)task->context;
  if (client == NULL) return;
  switch (client->state) {
    case NTPCLIENT_STATE_CONNECTING: {
      int r = UDPClient_Connect(client->udp);
      if (r == TRANSPORT_CONNECT_READY) {
        client->deadline = now + NTPCLIENT_ANSWER_TIMEOUT_MS;
        client->state = NTPCLIENT_STATE_SENDING;
      } else if (r != TRANSPORT_CONNECT_PENDING) {
        Finish(client, now, 1, 0);
      }
      break;
    }
    case NTPCLIENT_STATE_SENDING: {
      memset(client->packet, 0, sizeof client->packet);
      client->packet[0] = 0x1B;  // leap 0, version 3, mode 3 (client)
      // The transmit timestamp carries a nonce rather than the clock (which is
      // what is being asked for); the answer must echo it.
      generateRandom(client->packet + 40, 8);
      if (UDPClient_Write(client->udp, client->packet, NTPCLIENT_PACKET_SIZE) == NTPCLIENT_PACKET_SIZE)
        client->state = NTPCLIENT_STATE_WAITING;
      else if (now >= client->deadline)
        Finish(client, now, 1, 0);
      break;
    }
    case NTPCLIENT_STATE_WAITING: {
      // Read into more room than an answer needs, so that a longer datagram is seen as such.
      uint8_t datagram[NTPCLIENT_PACKET_SIZE * 2];
      int taken = 0;
      for (int i = 0; i < NTPCLIENT_READS_PER_TURN && taken == 0; i++) {
        int n = UDPClient_Read(client->udp, datagram, sizeof datagram);
        if (n <= 0) break;
        taken = NTPClient_TakeAnswer(client, now, datagram, n);
      }
      if (taken == 0 && now >= client->deadline) Finish(client, now, 1, 0);
      break;
    }
    case NTPCLIENT_STATE_FINISHING:
      UDPClient_DisposePtr(&client->udp);
      StateMachineWorker_DeleteTask(task);
      client->task = NULL;
      client->context = NULL;
      client->callback = NULL;
      client->state = NTPCLIENT_STATE_IDLE;
      break;
    case NTPCLIENT_STATE_FREE:
      NTPClient_Internal_Dispose(client);
      break;
    default:
      break;
  }
}
