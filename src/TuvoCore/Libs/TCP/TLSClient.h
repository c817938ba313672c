#pragma once
// TLS over TCP through mbedtls, with the server's certificate chain verified
// against a PEM CA bundle and the host name checked against the certificate.
// Same shape as TCPClient. Connect prepares the session; the handshake itself
// runs inside the first Read or Write, one non-blocking step per call, so a
// certificate that fails verification shows as a negative result there.
// One record serves one connection: to connect again, dispose it and make a new one.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstdint>

#include "TCP/Socket.h"
#include "TCP/TCPClient.h"
#include "wString/wString.h"

#define TLSCLIENT_CA_BUNDLE_SIZE 256

enum {
  TLSCLIENT_STATE_FAILED = -1,
  TLSCLIENT_STATE_NEW = 0,
  TLSCLIENT_STATE_RESOLVING = 1,
  TLSCLIENT_STATE_READY = 3,
  TLSCLIENT_STATE_DISCONNECTED = 4,
  TLSCLIENT_STATE_CONNECTING = 5,
};

typedef struct TLSClient {
  wString host;   // also the name the server certificate must carry
  uint16_t port;
  int32_t state;  // TLSCLIENT_STATE_*
  char caBundle[TLSCLIENT_CA_BUNDLE_SIZE];  // PEM file of trusted certificates; empty by default
  Socket* socket;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_context entropy;
  mbedtls_x509_crt ca;
  uint8_t seeded;
  uint8_t bundleLoaded;
  uint8_t sslPrepared;  // ssl context set up (a close notification can be sent)
} TLSClient;

// 0; -1 when the host text cannot be held. A NULL host leaves the host empty.
int TLSClient_Initialize(TLSClient* client, const char* host, uint16_t port);
// 0, -1 for either failure; the record is zero-filled first.
int TLSClient_InitializePtr(const char* host, uint16_t port, TLSClient** out);
// Keeps at most 255 characters of the path (used as given).
void TLSClient_SetCABundle(TLSClient* client, const char* path);
int TLSClient_Connect(TLSClient* client);
// Bytes; 0 when nothing can be done now (also want-read / want-write); a negative
// mbedtls code on failure (MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY when the peer closed).
int TLSClient_Read(TLSClient* client, void* buffer, int size);
int TLSClient_Write(TLSClient* client, const void* data, int length);
int TLSClient_Disconnect(TLSClient* client);
void TLSClient_Dispose(TLSClient* client);
void TLSClient_DisposePtr(TLSClient** client);
