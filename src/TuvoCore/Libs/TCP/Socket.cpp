#include "TCP/Socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "StateMachineWorker/StateMachineWorker.h"
#include "WAllocator/WAllocator.h"

static char s_PeerString[128];

static int SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int Socket_InitializeAddr(Socket* sock, int family, int type, int protocol, const void* address,
                          int addressLength, const int* existing) {
  if (sock == NULL) return -1;
  memset(sock, 0, sizeof *sock);
  sock->fd = -1;
  if (existing != NULL) {
    sock->fd = *existing;
    return 0;
  }
  int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return -1;
  sock->fd = fd;
  if (address != NULL && addressLength >= 1 && addressLength <= SOCKET_PEER_ADDRESS_SIZE) {
    memcpy(sock->peer, address, (size_t)addressLength);
    sock->peerLength = addressLength;
  }
  SetNonBlocking(fd);
  // The outcome of a non-blocking connect shows in later reads and writes.
  if (sock->peerLength > 0) (void)connect(fd, (const struct sockaddr*)sock->peer, (socklen_t)sock->peerLength);
  return 0;
}

int Socket_InitializeAddrPtr(int family, int type, int protocol, const void* address, int addressLength,
                             const int* existing, Socket** out) {
  if (out == NULL) return -2;
  Socket* sock = (Socket*)WAllocator_Alloc(sizeof(Socket));
  if (sock == NULL) return -1;
  if (Socket_InitializeAddr(sock, family, type, protocol, address, addressLength, existing) != 0) {
    WAllocator_Free(sock);
    return -2;
  }
  *out = sock;
  return 0;
}

static void Ipv4Address(struct sockaddr_in* a, uint32_t address, uint16_t port) {
  memset(a, 0, sizeof *a);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(address);
  a->sin_port = htons(port);
}

int Socket_Initialize(Socket* sock, int type, int protocol, uint32_t address, uint16_t port, const int* existing) {
  struct sockaddr_in a;
  Ipv4Address(&a, address, port);
  return Socket_InitializeAddr(sock, AF_INET, type, protocol, &a, sizeof a, existing);
}

int Socket_InitializePtr(int type, int protocol, uint32_t address, uint16_t port, const int* existing, Socket** out) {
  struct sockaddr_in a;
  Ipv4Address(&a, address, port);
  return Socket_InitializeAddrPtr(AF_INET, type, protocol, &a, sizeof a, existing, out);
}

int Socket_ConnectUnixPtr(const char* path, int type, Socket** out) {
  if (path == NULL || out == NULL) return -1;
  struct sockaddr_un a;
  size_t n = strlen(path);
  if (n >= sizeof a.sun_path) return -1;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, path, n);
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -2;
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return -3;
  }
  SetNonBlocking(fd);
  Socket* sock = (Socket*)WAllocator_Alloc(sizeof(Socket));
  if (sock == NULL) {
    close(fd);
    return -4;
  }
  memset(sock, 0, sizeof *sock);
  sock->fd = fd;
  memcpy(sock->peer, &a, sizeof a);
  sock->peerLength = (int32_t)sizeof a;
  *out = sock;
  return 0;
}

const char* Socket_PeerString(const Socket* sock) {
  s_PeerString[0] = 0;
  if (sock == NULL) return s_PeerString;
  const struct sockaddr* sa = (const struct sockaddr*)sock->peer;
  if (sock->peerLength <= 0) {
    snprintf(s_PeerString, sizeof s_PeerString, "unknown");
    return s_PeerString;
  }
  switch (sa->sa_family) {
    case AF_INET: {
      const struct sockaddr_in* a = (const struct sockaddr_in*)sock->peer;
      inet_ntop(AF_INET, &a->sin_addr, s_PeerString, sizeof s_PeerString);
      break;
    }
    case AF_INET6: {
      const struct sockaddr_in6* a = (const struct sockaddr_in6*)sock->peer;
      inet_ntop(AF_INET6, &a->sin6_addr, s_PeerString, sizeof s_PeerString);
      break;
    }
    case AF_UNIX: {
      const struct sockaddr_un* a = (const struct sockaddr_un*)sock->peer;
      if (a->sun_path[0] == 0)
        snprintf(s_PeerString, sizeof s_PeerString, "unix:unnamed");
      else
        snprintf(s_PeerString, sizeof s_PeerString, "%.*s", (int)sizeof a->sun_path, a->sun_path);
      break;
    }
    default:
      snprintf(s_PeerString, sizeof s_PeerString, "unknown");
      break;
  }
  return s_PeerString;
}

int Socket_Read(Socket* sock, void* buffer, int size) {
  if (sock == NULL || sock->fd < 0 || buffer == NULL || size < 0) return -1;
  if (!StateMachineWorker_ReadReady(sock->fd)) return 0;
  ssize_t n = recv(sock->fd, buffer, (size_t)size, 0);
  if (n == 0 && size > 0) sock->peerClosed = 1;
  if (n >= 0) return (int)n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return -1;
}

int Socket_Write(Socket* sock, const void* data, int length) {
  if (sock == NULL || sock->fd < 0 || (data == NULL && length > 0) || length < 0) return -1;
  ssize_t n = send(sock->fd, data, (size_t)length, MSG_NOSIGNAL);
  if (n >= 0) return (int)n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return -1;
}

int Socket_ConnectState(const Socket* sock) {
  if (sock == NULL || sock->fd < 0) return -1;
  // poll rather than select: no limit on the descriptor number.
  struct pollfd p;
  p.fd = sock->fd;
  p.events = POLLOUT;
  p.revents = 0;
  int r = poll(&p, 1, 0);
  if (r < 0) return errno == EINTR ? 0 : -1;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(sock->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -1;
  if (p.revents & (POLLERR | POLLNVAL)) return -1;
  if (r == 0 || !(p.revents & POLLOUT)) return 0;
  return 1;
}

int Socket_Disconnect(Socket* sock) {
  if (sock != NULL && sock->fd >= 0) {
    StateMachineWorker_Unwatch(sock->fd);
    close(sock->fd);
    sock->fd = -1;
  }
  return 1;
}

int Socket_Dispose(Socket* sock) { return Socket_Disconnect(sock); }

void Socket_DisposePtr(Socket** sock) {
  if (sock == NULL || *sock == NULL) return;
  Socket_Disconnect(*sock);
  WAllocator_Free(*sock);
  *sock = NULL;
}
