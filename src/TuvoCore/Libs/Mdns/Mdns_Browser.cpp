#include "Mdns/Mdns_Browser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "WAllocator/WAllocator.h"

void Mdns_Browser_Init(Mdns_Browser* browser) {
  if (browser == NULL) return;
  memset(browser, 0, sizeof(*browser));
  browser->socket4 = -1;
  browser->socket6 = -1;
}

static void close_fd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

static int set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) ? -1 : 0;
}

static void join4(int fd, uint32_t interfaceAddress) {
  struct ip_mreq mreq;
  memset(&mreq, 0, sizeof(mreq));
  inet_pton(AF_INET, MDNS_GROUP_IPV4, &mreq.imr_multiaddr);
  mreq.imr_interface.s_addr = interfaceAddress;
  // Already joined there (EADDRINUSE) or an interface that went away: ignored.
  setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq));
}

// Up, multicast-capable, non-loopback IPv4 interfaces, distinct and non-zero.
static int read_interfaces(uint32_t* out) {
  struct ifaddrs* list = NULL;
  if (getifaddrs(&list) != 0) return 0;
  int count = 0;
  for (struct ifaddrs* i = list; i != NULL && count < MDNS_MAX_INTERFACES; i = i->ifa_next) {
    if (i->ifa_addr == NULL || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    uint32_t a = ((const struct sockaddr_in*)i->ifa_addr)->sin_addr.s_addr;
    if (a == 0) continue;
    bool seen = false;
    for (int k = 0; k < count; k++) seen = seen || out[k] == a;
    if (!seen) out[count++] = a;
  }
  freeifaddrs(list);
  return count;
}

static void refresh_interfaces(Mdns_Browser* b, bool force) {
  if (!force && b->interfaceCount > 0 && b->now - b->lastInterfaceRefresh < 10) return;
  b->lastInterfaceRefresh = b->now;
  uint32_t fresh[MDNS_MAX_INTERFACES];
  int count = read_interfaces(fresh);
  if (count == b->interfaceCount && memcmp(fresh, b->interfaces, sizeof(uint32_t) * (size_t)count) == 0) return;
  memcpy(b->interfaces, fresh, sizeof(uint32_t) * (size_t)count);
  b->interfaceCount = count;
  if (b->socket4 >= 0)
    for (int i = 0; i < count; i++) join4(b->socket4, b->interfaces[i]);
}

static int open4(void) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(MDNS_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  struct ip_mreq mreq;
  memset(&mreq, 0, sizeof(mreq));
  inet_pton(AF_INET, MDNS_GROUP_IPV4, &mreq.imr_multiaddr);
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0 ||
      bind(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0 || set_nonblocking(fd) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static int open6(void) {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  struct sockaddr_in6 addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(MDNS_PORT);
  addr.sin6_addr = in6addr_any;
  struct ipv6_mreq mreq;
  memset(&mreq, 0, sizeof(mreq));
  inet_pton(AF_INET6, MDNS_GROUP_IPV6, &mreq.ipv6mr_multiaddr);
  mreq.ipv6mr_interface = 0;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0 ||
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0 ||
      bind(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0 ||
      setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof(mreq)) != 0 || set_nonblocking(fd) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Mdns_Browser_OpenSocket(Mdns_Browser* browser) {
  if (browser == NULL) return -1;
  if (browser->open) return 0;
  browser->socket4 = open4();
  if (browser->socket4 >= 0) {
    refresh_interfaces(browser, true);
    // The group on every listed interface too, not only the default one.
    for (int i = 0; i < browser->interfaceCount; i++) join4(browser->socket4, browser->interfaces[i]);
  }
  browser->socket6 = open6();
  if (browser->socket4 < 0 && browser->socket6 < 0) return -3;
  browser->open = 1;
  return 0;
}

int Mdns_Browser_Query(Mdns_Browser* browser, const char* service) {
  if (browser == NULL || service == NULL) return -1;
  DNS_Builder* builder = (DNS_Builder*)WAllocator_Alloc(sizeof(DNS_Builder));
  if (builder == NULL) return -2;
  uint8_t packet[MDNS_PACKET_SIZE];
  int length = -2;
  if (DNS_Builder_BeginQuery(builder, packet, sizeof(packet), 0) == 0 &&
      DNS_AppendQuestion(builder, service, DNS_TYPE_PTR, DNS_CLASS_IN, 0) == 0)
    length = DNS_Builder_Finish(builder);
  WAllocator_Free(builder);
  if (length < 0) return -2;
  if (!browser->open) return 0;

  int sent = 0;
  if (browser->socket4 >= 0) {
    refresh_interfaces(browser, false);
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(MDNS_PORT);
    inet_pton(AF_INET, MDNS_GROUP_IPV4, &to.sin_addr);
    if (browser->interfaceCount == 0) {
      if (sendto(browser->socket4, packet, (size_t)length, MSG_NOSIGNAL, (struct sockaddr*)&to, sizeof(to)) == length)
        sent++;
    }
    for (int i = 0; i < browser->interfaceCount; i++) {
      struct in_addr ifa;
      ifa.s_addr = browser->interfaces[i];
      if (setsockopt(browser->socket4, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof(ifa)) != 0) continue;
      if (sendto(browser->socket4, packet, (size_t)length, MSG_NOSIGNAL, (struct sockaddr*)&to, sizeof(to)) == length)
        sent++;
    }
  }
  if (browser->socket6 >= 0) {
    struct sockaddr_in6 to6;
    memset(&to6, 0, sizeof(to6));
    to6.sin6_family = AF_INET6;
    to6.sin6_port = htons(MDNS_PORT);
    inet_pton(AF_INET6, MDNS_GROUP_IPV6, &to6.sin6_addr);
    if (sendto(browser->socket6, packet, (size_t)length, MSG_NOSIGNAL, (struct sockaddr*)&to6, sizeof(to6)) == length)
      sent++;
  }
  return sent;
}

int Mdns_Browser_Poll(Mdns_Browser* browser) {
  if (browser == NULL || !browser->open) return -1;
  uint8_t packet[MDNS_PACKET_SIZE];
  int count = 0;
  int fds[2] = {browser->socket4, browser->socket6};
  for (int fd : fds) {
    if (fd < 0) continue;
    for (int reads = 0; reads < MDNS_READS_PER_POLL;) {
      struct sockaddr_storage from;
      socklen_t fromLength = sizeof(from);
      ssize_t n = recvfrom(fd, packet, sizeof(packet), 0, (struct sockaddr*)&from, &fromLength);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // nothing more waiting (or a socket error: try again next turn)
      }
      reads++;
      count++;
      // Responders send from port 5353 (RFC 6762, section 6); other
      // datagrams are passed over.
      uint16_t port = 0;
      if (from.ss_family == AF_INET && fromLength >= sizeof(struct sockaddr_in))
        port = ntohs(((const struct sockaddr_in*)&from)->sin_port);
      else if (from.ss_family == AF_INET6 && fromLength >= sizeof(struct sockaddr_in6))
        port = ntohs(((const struct sockaddr_in6*)&from)->sin6_port);
      if (port != MDNS_PORT) continue;
      Mdns_Browser_HandleResponse(browser, packet, (uint32_t)n);
    }
  }
  return count;
}

void Mdns_Browser_Tick(Mdns_Browser* browser, uint32_t now) {
  if (browser == NULL) return;
  browser->now = now;
  for (int i = 0; i < MDNS_MAX_ENTRIES; i++) {
    Mdns_BrowserEntry* e = &browser->entries[i];
    if (e->expiry != 0 && e->expiry <= now) memset(e, 0, sizeof(*e));
  }
}

int Mdns_Browser_Count(const Mdns_Browser* browser) {
  if (browser == NULL) return 0;
  int n = 0;
  for (int i = 0; i < MDNS_MAX_ENTRIES; i++) n += browser->entries[i].expiry != 0;
  return n;
}

const Mdns_BrowserEntry* Mdns_Browser_Get(const Mdns_Browser* browser, int index) {
  if (browser == NULL || index < 0) return NULL;
  for (int i = 0; i < MDNS_MAX_ENTRIES; i++) {
    if (browser->entries[i].expiry == 0) continue;
    if (index-- == 0) return &browser->entries[i];
  }
  return NULL;
}

const Mdns_BrowserEntry* Mdns_Browser_FindByHost(const Mdns_Browser* browser, const char* host) {
  if (browser == NULL || host == NULL) return NULL;
  for (int i = 0; i < MDNS_MAX_ENTRIES; i++) {
    const Mdns_BrowserEntry* e = &browser->entries[i];
    if (e->expiry != 0 && strcasecmp(e->host, host) == 0) return e;
  }
  return NULL;
}

static Mdns_BrowserEntry* touch(Mdns_Browser* b, const char* name, uint32_t ttl) {
  uint32_t expiry = b->now + ttl;
  if (expiry < b->now) expiry = 0xFFFFFFFFu;
  Mdns_BrowserEntry* e = NULL;
  for (int i = 0; i < MDNS_MAX_ENTRIES && e == NULL; i++)
    if (b->entries[i].expiry != 0 && strcasecmp(b->entries[i].instance, name) == 0) e = &b->entries[i];
  if (e == NULL) {
    for (int i = 0; i < MDNS_MAX_ENTRIES && e == NULL; i++)
      if (b->entries[i].expiry == 0) e = &b->entries[i];
    if (e == NULL) {
      e = &b->entries[0];
      for (int i = 1; i < MDNS_MAX_ENTRIES; i++)
        if (b->entries[i].expiry < e->expiry) e = &b->entries[i];
    }
    memset(e, 0, sizeof(*e));
    size_t len = strlen(name);
    if (len <= DNS_NAME_MAX) memcpy(e->instance, name, len + 1);
  }
  if (expiry > e->expiry) e->expiry = expiry;
  if (e->expiry == 0) e->expiry = 1;
  return e;
}

int Mdns_Browser_HandleResponse(Mdns_Browser* browser, const uint8_t* message, uint32_t length) {
  if (browser == NULL || message == NULL) return -1;
  DNS_Reader reader;
  if (DNS_Query_Begin(&reader, message, length) != 0) return 0;
  // Only the standard opcode without an error code; a query's known answers
  // are taken like a response's records (anyone on the link may send either).
  if ((message[2] & 0x78) != 0 || (message[3] & 0x0F) != 0) return 0;
  // The record is large; one per call keeps the stack small on the device.
  DNS_Record* rec = (DNS_Record*)WAllocator_Alloc(sizeof(DNS_Record));
  if (rec == NULL) return 0;
  int taken = 0;
  while (DNS_Reader_NextRecord(&reader, rec) == 1) {
    if (rec->type == DNS_TYPE_PTR) {
      touch(browser, rec->target, rec->ttl);
      taken++;
    } else if (rec->type == DNS_TYPE_SRV) {
      Mdns_BrowserEntry* e = touch(browser, rec->name, rec->ttl);
      size_t len = strlen(rec->target);
      if (len <= DNS_NAME_MAX) memcpy(e->host, rec->target, len + 1);
      e->port = rec->port;
      taken++;
    } else if (rec->type == DNS_TYPE_TXT) {
      Mdns_BrowserEntry* e = touch(browser, rec->name, rec->ttl);
      uint32_t n = rec->txtLength < MDNS_TXT_MAX ? rec->txtLength : MDNS_TXT_MAX;
      if (n > 0) memcpy(e->txt, rec->txt, n);
      e->txtLength = n;
      taken++;
    }
  }
  // Addresses once every host of this message is known; they move no expiry.
  DNS_Query_Begin(&reader, message, length);
  while (DNS_Reader_NextRecord(&reader, rec) == 1) {
    if (rec->type != DNS_TYPE_A && rec->type != DNS_TYPE_AAAA) continue;
    for (int i = 0; i < MDNS_MAX_ENTRIES; i++) {
      Mdns_BrowserEntry* e = &browser->entries[i];
      if (e->expiry == 0 || e->host[0] == '\0' || strcasecmp(e->host, rec->name) != 0) continue;
      if (rec->type == DNS_TYPE_A) {
        memcpy(e->ipv4, rec->address, 4);
        e->hasIPv4 = 1;
      } else {
        memcpy(e->ipv6, rec->address, 16);
        e->hasIPv6 = 1;
      }
    }
  }
  WAllocator_Free(rec);
  return taken;
}

void Mdns_Browser_CloseSocket(Mdns_Browser* browser) {
  if (browser == NULL) return;
  close_fd(&browser->socket4);
  close_fd(&browser->socket6);
  browser->open = 0;
}
