#include "TCP/TLSClient.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "NLog/NLog.h"
#include "Tuvo_DNSClient/Tuvo_DNSClient.h"
#include "WAllocator/WAllocator.h"

static const char* const TAG = "TLSClient";

int TLSClient_Initialize(TLSClient* client, const char* host, uint16_t port) {
  if (client == NULL) return -1;
  memset(client, 0, sizeof *client);
  mbedtls_ssl_init(&client->ssl);
  mbedtls_ssl_config_init(&client->conf);
  mbedtls_ctr_drbg_init(&client->drbg);
  mbedtls_entropy_init(&client->entropy);
  mbedtls_x509_crt_init(&client->ca);
  if (TCPClient_InitializeHost(&client->host, host) != 0) {
    TLSClient_Dispose(client);
    return -1;
  }
  client->port = port;
  client->state = TLSCLIENT_STATE_NEW;
  return 0;
}

int TLSClient_InitializePtr(const char* host, uint16_t port, TLSClient** out) {
  if (out == NULL) return -1;
  TLSClient* client = (TLSClient*)WAllocator_Alloc(sizeof(TLSClient));
  if (client == NULL) return -1;
  memset(client, 0, sizeof *client);
  if (TLSClient_Initialize(client, host, port) != 0) {
    WAllocator_Free(client);
    return -1;
  }
  *out = client;
  return 0;
}

void TLSClient_SetCABundle(TLSClient* client, const char* path) {
  if (client == NULL) return;
  if (path == NULL) path = "";
  size_t n = strlen(path);
  if (n > TLSCLIENT_CA_BUNDLE_SIZE - 1) n = TLSCLIENT_CA_BUNDLE_SIZE - 1;
  memcpy(client->caBundle, path, n);
  client->caBundle[n] = 0;
}

// Transfer callbacks; the context is the client's socket.
// A transfer result as mbedtls wants it: the byte count, else "want" while
// nothing can move or the connect is still pending, else a logged failure.
static int TLSClient_TransferResult(Socket* sock, int r, int want, const char* what) {
  if (r > 0) return r;
  if (r == 0) return want;
  int saved = errno;
  if (Socket_ConnectState(sock) == 0) return want;
  NLOG(NLOG_ERR, TAG, "TLSClient: %s failed, errno %d", what, saved);
  return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
}

static int TLSClient_Recv(void* context, unsigned char* buffer, size_t size) {
  Socket* sock = (Socket*)context;
  int r = Socket_Read(sock, buffer, size > 0x7FFFFFFF ? 0x7FFFFFFF : (int)size);
  return TLSClient_TransferResult(sock, r, MBEDTLS_ERR_SSL_WANT_READ, "recv");
}

static int TLSClient_Send(void* context, const unsigned char* data, size_t length) {
  Socket* sock = (Socket*)context;
  int r = Socket_Write(sock, data, length > 0x7FFFFFFF ? 0x7FFFFFFF : (int)length);
  return TLSClient_TransferResult(sock, r, MBEDTLS_ERR_SSL_WANT_WRITE, "send");
}

static int Fail(TLSClient* client) {
  client->state = TLSCLIENT_STATE_FAILED;
  return TRANSPORT_CONNECT_FAILED;
}

int TLSClient_Connect(TLSClient* client) {
  if (client == NULL) return TRANSPORT_CONNECT_FAILED;
  if (client->state == TLSCLIENT_STATE_READY) return TRANSPORT_CONNECT_READY;
  // A record serves one connection; a failed or ended one stays so.
  if (client->state == TLSCLIENT_STATE_FAILED || client->state == TLSCLIENT_STATE_DISCONNECTED)
    return TRANSPORT_CONNECT_FAILED;

  if (!client->seeded) {
    static const unsigned char personal[] = "tlsclient";
    int r = mbedtls_ctr_drbg_seed(&client->drbg, mbedtls_entropy_func, &client->entropy, personal, 9);
    if (r != 0) {
      NLOG(NLOG_ERR, TAG, "TLSClient: mbedtls_ctr_drbg_seed failed: %d", r);
      return Fail(client);
    }
    client->seeded = 1;
  }

  if (!client->bundleLoaded) {
    if (client->caBundle[0] == 0) return Fail(client);
    int r = mbedtls_x509_crt_parse_file(&client->ca, client->caBundle);
    // A positive result counts certificates that did not parse; the rest are used.
    if (r < 0) {
      NLOG(NLOG_ERR, TAG, "TLSClient: mbedtls_x509_crt_parse_file failed: %d", r);
      return Fail(client);
    }
    client->bundleLoaded = 1;
  }

  if (!(client->state == TLSCLIENT_STATE_CONNECTING && client->socket != NULL)) {
    uint32_t address = 0;
    int r = client->host.length > 0 ? Tuvo_DNSClient_Resolve(client->host.data, &address) : TUVO_DNS_FAILED;
    if (r == TUVO_DNS_PENDING) {
      client->state = TLSCLIENT_STATE_RESOLVING;
      return TRANSPORT_CONNECT_PENDING;
    }
    if (r != TUVO_DNS_KNOWN && r != TUVO_DNS_LAST_KNOWN) {
      NLOG(NLOG_ERR, TAG, "TLSClient: DNS resolve failed: %i", r);
      return Fail(client);
    }
    Socket_DisposePtr(&client->socket);
    r = Socket_InitializePtr(SOCK_STREAM, IPPROTO_TCP, address, client->port, NULL, &client->socket);
    if (r != 0) {
      client->socket = NULL;
      NLOG(NLOG_ERR, TAG, "TLSClient: Socket_InitializePtr failed: %d", r);
      return Fail(client);
    }
    client->state = TLSCLIENT_STATE_CONNECTING;
  }

  int cs = Socket_ConnectState(client->socket);
  if (cs == 0) return TRANSPORT_CONNECT_PENDING;
  if (cs < 0) {
    NLOG(NLOG_ERR, TAG, "TLSClient: TCP connect to %s:%u failed", client->host.data, (unsigned)client->port);
    Socket_DisposePtr(&client->socket);
    return Fail(client);
  }

  int r = mbedtls_ssl_config_defaults(&client->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "TLSClient: mbedtls_ssl_config_defaults failed: %d", r);
    return Fail(client);
  }
  mbedtls_ssl_conf_authmode(&client->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_rng(&client->conf, mbedtls_ctr_drbg_random, &client->drbg);
  mbedtls_ssl_conf_ca_chain(&client->conf, &client->ca, NULL);
  mbedtls_ssl_conf_min_version(&client->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
  r = mbedtls_ssl_setup(&client->ssl, &client->conf);
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "TLSClient: mbedtls_ssl_setup failed: %d", r);
    return Fail(client);
  }
  client->sslPrepared = 1;
  r = mbedtls_ssl_set_hostname(&client->ssl, client->host.data);
  if (r != 0) {
    NLOG(NLOG_ERR, TAG, "TLSClient: mbedtls_ssl_set_hostname failed: %d", r);
    return Fail(client);
  }
  mbedtls_ssl_set_bio(&client->ssl, client->socket, TLSClient_Send, TLSClient_Recv, NULL);
  client->state = TLSCLIENT_STATE_READY;
  return TRANSPORT_CONNECT_READY;
}

// Transfers need a prepared session over a live socket.
static int Usable(TLSClient* client, int* result) {
  if (client == NULL) {
    *result = MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    return 0;
  }
  if (client->state == TLSCLIENT_STATE_RESOLVING || client->state == TLSCLIENT_STATE_CONNECTING) {
    *result = 0;
    return 0;
  }
  if (client->state != TLSCLIENT_STATE_READY || client->socket == NULL) {
    *result = MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    return 0;
  }
  return 1;
}

int TLSClient_Read(TLSClient* client, void* buffer, int size) {
  int result;
  if (!Usable(client, &result)) return result;
  if (buffer == NULL || size <= 0) return 0;
  int r = mbedtls_ssl_read(&client->ssl, (unsigned char*)buffer, (size_t)size);
  if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return 0;
  if (r < 0 && r != MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
    NLOG(NLOG_ERR, TAG, "TLSClient: mbedtls_ssl_read failed: -0x%04X", (unsigned)-r);
  return r;
}

int TLSClient_Write(TLSClient* client, const void* data, int length) {
  int result;
  if (!Usable(client, &result)) return result;
  if (data == NULL || length <= 0) return 0;
  int r = mbedtls_ssl_write(&client->ssl, (const unsigned char*)data, (size_t)length);
  if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return 0;
  if (r < 0) NLOG(NLOG_ERR, TAG, "TLSClient: mbedtls_ssl_write failed: -0x%04X", (unsigned)-r);
  return r;
}

int TLSClient_Disconnect(TLSClient* client) {
  if (client == NULL) return 1;
  if (client->sslPrepared && client->socket != NULL) (void)mbedtls_ssl_close_notify(&client->ssl);
  Socket_DisposePtr(&client->socket);
  client->state = TLSCLIENT_STATE_DISCONNECTED;
  return 1;
}

void TLSClient_Dispose(TLSClient* client) {
  if (client == NULL) return;
  TLSClient_Disconnect(client);
  mbedtls_ssl_free(&client->ssl);
  mbedtls_ssl_config_free(&client->conf);
  mbedtls_ctr_drbg_free(&client->drbg);
  mbedtls_entropy_free(&client->entropy);
  mbedtls_x509_crt_free(&client->ca);
  client->sslPrepared = 0;
  client->seeded = 0;
  client->bundleLoaded = 0;
  wString_Dispose(&client->host);
}

void TLSClient_DisposePtr(TLSClient** client) {
  if (client == NULL || *client == NULL) return;
  TLSClient_Dispose(*client);
  WAllocator_Free(*client);
  *client = NULL;
}
