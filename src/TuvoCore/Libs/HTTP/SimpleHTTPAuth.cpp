#include "HTTP/SimpleHTTPAuth.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base64/base64.h"
#include "md5/md5.h"

// Mixed into the client nonce so that it is not the plain digest of the challenge.
static const char kCnonceSuffix[] = "tuvoclient";

int SimpleHTTPAuth_BuildBasic(const char* user, const char* password, char* out, int size) {
  if (out == NULL || size <= 0) return -1;
  char credentials[160];
  int n = snprintf(credentials, sizeof credentials, "%s:%s", user != NULL ? user : "",
                   password != NULL ? password : "");
  if (n < 0) return -1;
  if (n >= (int)sizeof credentials) n = (int)sizeof credentials - 1;
  char encoded[256];
  int e = base64_encode_s(credentials, n, encoded, (int)sizeof encoded);
  memset(credentials, 0, sizeof credentials);
  if (e < 0) return -1;
  int w = snprintf(out, (size_t)size, "Basic %s", encoded);
  memset(encoded, 0, sizeof encoded);
  if (w < 0 || w >= size) {
    out[0] = 0;
    return -1;
  }
  return 0;
}

static void Md5Hex(const char* text, char hex[33]) {
  uint8_t digest[MD5_DIGEST_SIZE];
  MD5_Hash(text, strlen(text), digest);
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < MD5_DIGEST_SIZE; i++) {
    hex[2 * i] = digits[digest[i] >> 4];
    hex[2 * i + 1] = digits[digest[i] & 15];
  }
  hex[32] = 0;
}

// Appends one formatted part at w when it fits whole, else leaves the text as
// it was: the new length.
__attribute__((format(printf, 4, 5))) static int AddPart(char* out, int size, int w, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(out + w, (size_t)(size - w), format, args);
  va_end(args);
  if (n >= 0 && n < size - w) return w + n;
  out[w] = 0;
  return w;
}

int SimpleHTTPAuth_GetParam(const char* params, const char* name, char* out, int size) {
  if (params == NULL || name == NULL || out == NULL || size <= 0) return 0;
  out[0] = 0;
  size_t nameLength = strlen(name);
  if (nameLength == 0) return 0;
  for (const char* p = params; (p = strstr(p, name)) != NULL; p++) {
    // A name counts only at the start or after a space or comma, and before '='.
    if (p != params && p[-1] != ' ' && p[-1] != ',') continue;
    const char* q = p + nameLength;
    while (*q == ' ') q++;
    if (*q != '=') continue;
    q++;
    while (*q == ' ') q++;
    const char* end;
    if (*q == '"') {
      q++;
      end = strchr(q, '"');
      if (end == NULL) return 0;
    } else {
      end = q;
      while (*end != 0 && *end != ' ' && *end != ',' && *end != '\r' && *end != '\n') end++;
    }
    size_t n = (size_t)(end - q);
    if (n > (size_t)size - 1) n = (size_t)size - 1;
    memcpy(out, q, n);
    out[n] = 0;
    return 1;
  }
  return 0;
}

int SimpleHTTPAuth_BuildDigestEx(const char* user, const char* password, const char* method, const char* uri,
                                 const char* challenge, uint32_t nonceCount, const char* cnonce, char* out,
                                 int size) {
  if (challenge == NULL || out == NULL || size <= 0) return -3;
  out[0] = 0;
  if (user == NULL) user = "";
  if (password == NULL) password = "";
  if (method == NULL) method = "";
  if (uri == NULL) uri = "";
  if (cnonce == NULL) cnonce = "";

  char nc[9];
  snprintf(nc, sizeof nc, "%08x", nonceCount == 0 ? 1u : nonceCount);

  const char* params = challenge;
  if (strncmp(challenge, "Digest", 6) == 0 || strncmp(challenge, "digest", 6) == 0) {
    const char* space = strchr(challenge, ' ');
    params = space != NULL ? space + 1 : challenge + 6;
  }

  char realm[SIMPLEHTTPAUTH_REALM_SIZE], nonce[SIMPLEHTTPAUTH_NONCE_SIZE], qop[SIMPLEHTTPAUTH_QOP_SIZE];
  char opaque[SIMPLEHTTPAUTH_OPAQUE_SIZE], algorithm[SIMPLEHTTPAUTH_ALGORITHM_SIZE];
  if (!SimpleHTTPAuth_GetParam(params, "realm", realm, sizeof realm)) return -1;
  if (!SimpleHTTPAuth_GetParam(params, "nonce", nonce, sizeof nonce)) return -2;
  SimpleHTTPAuth_GetParam(params, "qop", qop, sizeof qop);
  SimpleHTTPAuth_GetParam(params, "opaque", opaque, sizeof opaque);
  SimpleHTTPAuth_GetParam(params, "algorithm", algorithm, sizeof algorithm);

  // Every part is written into a header line as it is: a line break from the
  // server's challenge or the caller's user name would start a line of its own.
  const char* const parts[] = {user, realm, nonce, uri, cnonce, opaque, algorithm};
  for (const char* part : parts)
    for (const char* q = part; *q != 0; q++)
      if ((unsigned char)*q < 0x20 || *q == 0x7F) return -4;

  char text[800];
  char ha1[33], ha2[33], response[33];
  snprintf(text, sizeof text, "%s:%s:%s", user, realm, password);
  Md5Hex(text, ha1);
  memset(text, 0, sizeof text);
  snprintf(text, sizeof text, "%s:%s", method, uri);
  Md5Hex(text, ha2);
  // Whatever qop offers, the answer is always qop "auth".
  if (qop[0] != 0)
    snprintf(text, sizeof text, "%s:%s:%s:%s:auth:%s", ha1, nonce, nc, cnonce, ha2);
  else
    snprintf(text, sizeof text, "%s:%s:%s", ha1, nonce, ha2);
  Md5Hex(text, response);
  memset(ha1, 0, sizeof ha1);

  int w = snprintf(out, (size_t)size,
                   "Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", response=\"%s\"", user, realm,
                   nonce, uri, response);
  if (w < 0 || w >= size) {
    out[0] = 0;
    return -3;
  }
  // The optional parts are added only while they fit; one that does not is left out whole.
  if (qop[0] != 0) w = AddPart(out, size, w, ", qop=auth, nc=%s, cnonce=\"%s\"", nc, cnonce);
  if (opaque[0] != 0) w = AddPart(out, size, w, ", opaque=\"%s\"", opaque);
  if (algorithm[0] != 0) AddPart(out, size, w, ", algorithm=%s", algorithm);
  return 0;
}

int SimpleHTTPAuth_BuildDigest(const char* user, const char* password, const char* method, const char* uri,
                               const char* challenge, uint32_t nonceCount, char* out, int size) {
  if (challenge == NULL) return -3;
  char nc[9];
  snprintf(nc, sizeof nc, "%08x", nonceCount == 0 ? 1u : nonceCount);
  char seed[400];
  snprintf(seed, sizeof seed, "%s:%s:%s", challenge, nc, kCnonceSuffix);
  char hex[33];
  Md5Hex(seed, hex);
  hex[16] = 0;
  return SimpleHTTPAuth_BuildDigestEx(user, password, method, uri, challenge, nonceCount, hex, out, size);
}
