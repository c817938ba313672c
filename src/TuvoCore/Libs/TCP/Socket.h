#pragma once
// Thin wrapper around one non-blocking BSD socket. Nothing here ever blocks:
// an operation the socket cannot do now reports 0 and is tried again later.
#include <cstdint>

#define SOCKET_PEER_ADDRESS_SIZE 128

typedef struct Socket {
  int32_t fd;                                  // -1 when closed
  uint8_t peer[SOCKET_PEER_ADDRESS_SIZE];      // the address connected to, zero-filled when none
  int32_t peerLength;                          // 0 when there is no address
  uint8_t peerClosed;                          // a read found the stream's end (the peer closed it)
} Socket;

// With *existing: adopts that descriptor as an already connected socket (no
// address). Otherwise creates a socket (-1 on failure), keeps an address of 1 to
// 128 bytes, makes the descriptor non-blocking and starts connect to the kept
// address without waiting for it. 0.
int Socket_InitializeAddr(Socket* socket, int family, int type, int protocol, const void* address,
                          int addressLength, const int* existing);
// Allocating forms: 0, -1 no memory, -2 the initialiser failed (record freed).
int Socket_InitializeAddrPtr(int family, int type, int protocol, const void* address, int addressLength,
                             const int* existing, Socket** out);
// IPv4 address in host byte order.
int Socket_Initialize(Socket* socket, int type, int protocol, uint32_t address, uint16_t port, const int* existing);
int Socket_InitializePtr(int type, int protocol, uint32_t address, uint16_t port, const int* existing, Socket** out);
// Connects a Unix-domain socket: 0; -1 NULL argument or a path of 108 bytes or
// more, -2 socket creation failed, -3 connect failed, -4 no memory.
int Socket_ConnectUnixPtr(const char* path, int type, Socket** out);

// Text of the peer address in one static buffer, valid until the next call.
const char* Socket_PeerString(const Socket* socket);
// The descriptor, -1 when closed or NULL. Inline: the cloud link asks on every pass.
static inline int Socket_GetFD(const Socket* socket) { return socket != nullptr ? socket->fd : -1; }

// recv/send: the byte count (a read of 0 included), 0 when the call would block,
// -1 on any other error or a closed descriptor. Sends raise no SIGPIPE. A read
// that finds a stream's end answers 0 as well and sets peerClosed, for owners
// that must tell an orderly close from a pause.
int Socket_Read(Socket* socket, void* buffer, int size);
int Socket_Write(Socket* socket, const void* data, int length);
// 1 when a started connect has completed without error, 0 while it is still
// pending, -1 when it failed (select with a zero time-out, then SO_ERROR).
int Socket_ConnectState(const Socket* socket);

int Socket_Disconnect(Socket* socket);
int Socket_Dispose(Socket* socket);
void Socket_DisposePtr(Socket** socket);
