#include "TCP/TCPClient.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "Tuvo_DNSClient/Tuvo_DNSClient.h"
#include "WAllocator/WAllocator.h"

int TCPClient_Initialize(TCPClient* client, const char* host, uint16_t port) {
  if (client == NULL) return -1;
  memset(client, 0, sizeof *client);
  if (TCPClient_InitializeHost(&client->host, host) != 0) return -1;
  client->port = port;
  client->state = TCPCLIENT_STATE_NEW;
  client->socket = NULL;
  return 0;
}

int TCPClient_InitializePtr(const char* host, uint16_t port, TCPClient** out) {
  if (out == NULL) return -2;
  TCPClient* client = (TCPClient*)WAllocator_Alloc(sizeof(TCPClient));
  if (client == NULL) return -1;
  if (TCPClient_Initialize(client, host, port) != 0) {
    WAllocator_Free(client);
    return -2;
  }
  *out = client;
  return 0;
}

int TCPClient_Connect(TCPClient* client) {
  if (client == NULL) return TRANSPORT_CONNECT_FAILED;
  if (client->state == TCPCLIENT_STATE_OPEN) return TRANSPORT_CONNECT_READY;
  int r = TCPClient_ConnectHost(&client->host, client->port, SOCK_STREAM, IPPROTO_TCP, &client->socket);
  if (r == TRANSPORT_CONNECT_READY) client->state = TCPCLIENT_STATE_OPEN;
  return r;
}

int TCPClient_Read(TCPClient* client, void* buffer, int size) {
  if (client == NULL || client->socket == NULL) return -1;
  return Socket_Read(client->socket, buffer, size);
}

int TCPClient_Write(TCPClient* client, const void* data, int length) {
  if (client == NULL || client->socket == NULL) return -1;
  return Socket_Write(client->socket, data, length);
}

int TCPClient_Disconnect(TCPClient* client) {
  if (client == NULL) return 1;
  Socket_DisposePtr(&client->socket);
  client->state = TCPCLIENT_STATE_DISCONNECTED;
  return 1;
}

void TCPClient_Dispose(TCPClient* client) {
  if (client == NULL) return;
  TCPClient_Disconnect(client);
  wString_Dispose(&client->host);
}

void TCPClient_DisposePtr(TCPClient** client) {
  if (client == NULL || *client == NULL) return;
  TCPClient_Dispose(*client);
  WAllocator_Free(*client);
  *client = NULL;
}

int TCPClient_InitializeHost(wString* host, const char* text) {
  size_t n = text != NULL ? strlen(text) : 0;
  if (wString_Initialize(host, (uint32_t)(n + 1)) != 0) return -1;
  if (text != NULL && wString_Set(host, text) != 0) {
    wString_Dispose(host);
    return -1;
  }
  return 0;
}

int TCPClient_ConnectHost(const wString* host, uint16_t port, int type, int protocol, Socket** socket) {
  if (host->data == NULL || host->length == 0) return TRANSPORT_CONNECT_FAILED;
  uint32_t address = 0;
  int r = Tuvo_DNSClient_Resolve(host->data, &address);
  if (r == TUVO_DNS_PENDING) return TRANSPORT_CONNECT_PENDING;
  if (r != TUVO_DNS_KNOWN && r != TUVO_DNS_LAST_KNOWN) return TRANSPORT_CONNECT_FAILED;
  Socket_DisposePtr(socket);
  if (Socket_InitializePtr(type, protocol, address, port, NULL, socket) != 0) {
    *socket = NULL;
    return TRANSPORT_CONNECT_FAILED;
  }
  return TRANSPORT_CONNECT_READY;
}
