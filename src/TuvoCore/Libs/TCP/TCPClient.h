#pragma once
// Plain TCP client to a host given by name and port. The name is resolved by the
// controller's own DNS client; the connection is non-blocking throughout.
// Shape shared with TLSClient and UDPClient: Connect 0 ready, 2 not yet (call
// again on a later turn), 3 failed; Read/Write a byte count, 0 when nothing could
// be done now, negative on failure.
#include <cstdint>

#include "TCP/Socket.h"
#include "wString/wString.h"

enum {
  TCPCLIENT_STATE_NEW = 0,
  TCPCLIENT_STATE_OPEN = 2,
  TCPCLIENT_STATE_DISCONNECTED = 3,
};

enum {
  TRANSPORT_CONNECT_READY = 0,
  TRANSPORT_CONNECT_DISCONNECTED = 1,  // known only to the TCP data link
  TRANSPORT_CONNECT_PENDING = 2,
  TRANSPORT_CONNECT_FAILED = 3,
};

typedef struct TCPClient {
  wString host;     // host name or dotted IPv4 address
  uint16_t port;
  int32_t state;    // TCPCLIENT_STATE_*
  Socket* socket;   // owned
} TCPClient;

// 0; -1 when the host text cannot be held. A NULL host leaves the host empty.
int TCPClient_Initialize(TCPClient* client, const char* host, uint16_t port);
// 0, -1 no memory, -2 initialiser failed.
int TCPClient_InitializePtr(const char* host, uint16_t port, TCPClient** out);
// Success as soon as the non-blocking connect is started; a refusal shows in
// later reads and writes (-1). An open client is not tested again.
int TCPClient_Connect(TCPClient* client);
int TCPClient_Read(TCPClient* client, void* buffer, int size);
int TCPClient_Write(TCPClient* client, const void* data, int length);
int TCPClient_Disconnect(TCPClient* client);
void TCPClient_Dispose(TCPClient* client);
void TCPClient_DisposePtr(TCPClient** client);

// Steps shared by the clients that reach a host by name (TCPClient, UDPClient,
// TLSClient).
// Copies text (NULL: empty) into a new host string: 0; -1 when it cannot be
// held (nothing left to dispose).
int TCPClient_InitializeHost(wString* host, const char* text);
// Resolves host with the DNS client and starts a non-blocking socket of the
// given type to it in place of *socket: TRANSPORT_CONNECT_READY, _PENDING while
// the name is not yet resolved, _FAILED (no host or no address: *socket is left
// as it was; the socket could not be made: *socket is NULL).
int TCPClient_ConnectHost(const wString* host, uint16_t port, int type, int protocol, Socket** socket);
