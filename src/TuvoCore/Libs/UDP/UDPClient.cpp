#include "UDP/UDPClient.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "TCP/TCPClient.h"
#include "WAllocator/WAllocator.h"

int UDPClient_Initialize(UDPClient* client, const char* host, uint16_t port) {
  if (client == NULL) return -1;
  memset(client, 0, sizeof *client);
  if (TCPClient_InitializeHost(&client->host, host) != 0) return -1;
  client->port = port;
  client->state = UDPCLIENT_STATE_NEW;
  return 0;
}

int UDPClient_InitializePtr(const char* host, uint16_t port, UDPClient** out) {
  if (out == NULL) return -2;
  UDPClient* client = (UDPClient*)WAllocator_Alloc(sizeof(UDPClient));
  if (client == NULL) return -1;
  if (UDPClient_Initialize(client, host, port) != 0) {
    WAllocator_Free(client);
    return -2;
  }
  *out = client;
  return 0;
}

int UDPClient_Connect(UDPClient* client) {
  if (client == NULL) return TRANSPORT_CONNECT_FAILED;
  if (client->state == UDPCLIENT_STATE_OPEN) return TRANSPORT_CONNECT_READY;
  int r = TCPClient_ConnectHost(&client->host, client->port, SOCK_DGRAM, IPPROTO_UDP, &client->socket);
  if (r == TRANSPORT_CONNECT_READY) client->state = UDPCLIENT_STATE_OPEN;
  return r;
}

int UDPClient_Read(UDPClient* client, void* buffer, int size) {
  if (client == NULL || client->socket == NULL) return -1;
  return Socket_Read(client->socket, buffer, size);
}

int UDPClient_Write(UDPClient* client, const void* data, int length) {
  if (client == NULL || client->socket == NULL) return -1;
  return Socket_Write(client->socket, data, length);
}

int UDPClient_Disconnect(UDPClient* client) {
  if (client == NULL) return 1;
  Socket_DisposePtr(&client->socket);
  client->state = UDPCLIENT_STATE_DISCONNECTED;
  return 1;
}

void UDPClient_Dispose(UDPClient* client) {
  if (client == NULL) return;
  UDPClient_Disconnect(client);
  wString_Dispose(&client->host);
}

void UDPClient_DisposePtr(UDPClient** client) {
  if (client == NULL || *client == NULL) return;
  UDPClient_Dispose(*client);
  WAllocator_Free(*client);
  *client = NULL;
}
