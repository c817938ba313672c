#pragma once
// Values of the "Authorization" request header: HTTP Basic, and HTTP Digest
// (RFC 2617) with MD5 and the quality of protection "auth".
#include <cstdint>

#define SIMPLEHTTPAUTH_REALM_SIZE 160
#define SIMPLEHTTPAUTH_NONCE_SIZE 300
#define SIMPLEHTTPAUTH_QOP_SIZE 48
#define SIMPLEHTTPAUTH_OPAQUE_SIZE 300
#define SIMPLEHTTPAUTH_ALGORITHM_SIZE 32

// "Basic <base64 of user:password>" (NULL counts as empty) into out of size
// bytes. 0; -1 when the encoding (at most 255 characters) or the value does not fit.
int SimpleHTTPAuth_BuildBasic(const char* user, const char* password, char* out, int size);
// Digest answer to challenge (the "WWW-Authenticate" value) with a client nonce
// derived from the challenge and the nonce count (0 counts as 1).
int SimpleHTTPAuth_BuildDigest(const char* user, const char* password, const char* method, const char* uri,
                               const char* challenge, uint32_t nonceCount, char* out, int size);
// The same with the caller's client nonce. 0; -1 the challenge has no realm,
// -2 no nonce, -3 a bad argument or the value does not fit out, -4 a control
// character (a line break) in the user name, the URI or a challenge parameter.
int SimpleHTTPAuth_BuildDigestEx(const char* user, const char* password, const char* method, const char* uri,
                                 const char* challenge, uint32_t nonceCount, const char* cnonce, char* out,
                                 int size);
// Reads one challenge parameter into out (cut to size - 1). 1 found, 0 missing.
int SimpleHTTPAuth_GetParam(const char* params, const char* name, char* out, int size);
