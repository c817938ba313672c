#pragma once
// Datagram twin of TCPClient: a UDP socket connected to a host given by name and
// port (resolved by the controller's own DNS client), so reads receive only the
// peer's datagrams. Connect 0 open, 2 name not yet resolved, 3 failed.
#include <cstdint>

#include "TCP/Socket.h"
#include "wString/wString.h"

enum {
  UDPCLIENT_STATE_NEW = 0,
  UDPCLIENT_STATE_OPEN = 2,
  UDPCLIENT_STATE_DISCONNECTED = 3,
};

typedef struct UDPClient {
  wString host;
  uint16_t port;
  int32_t state;   // UDPCLIENT_STATE_*
  Socket* socket;  // owned
} UDPClient;

int UDPClient_Initialize(UDPClient* client, const char* host, uint16_t port);
// 0, -1 no memory, -2 initialiser failed.
int UDPClient_InitializePtr(const char* host, uint16_t port, UDPClient** out);
int UDPClient_Connect(UDPClient* client);
// One datagram: its length, 0 when none is waiting, -1 on error or without socket.
// A datagram longer than size is cut to size.
int UDPClient_Read(UDPClient* client, void* buffer, int size);
// One datagram: bytes sent, 0 when it would block, -1 on error.
int UDPClient_Write(UDPClient* client, const void* data, int length);
// Closes; state 3; 1.
int UDPClient_Disconnect(UDPClient* client);
void UDPClient_Dispose(UDPClient* client);
void UDPClient_DisposePtr(UDPClient** client);
