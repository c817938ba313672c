#include "HTTP/yuarel.h"

#include <cstdlib>
#include <cstring>

#include "WAllocator/WAllocator.h"

// A URL's parts go into a request line and a Host header as they are: a line
// break there would end the line and let the rest of the text speak as further
// header lines or a second request, and a blank would split the request line.
static int HasControlOrBlank(const char* text, size_t length) {
  for (size_t i = 0; i < length; i++) {
    unsigned char ch = (unsigned char)text[i];
    if (ch <= 0x20 || ch == 0x7F) return 1;
  }
  return 0;
}

int yuarel_parse(struct yuarel* url, char* text) {
  if (url == NULL || text == NULL) return -1;
  memset(url, 0, sizeof *url);
  if (HasControlOrBlank(text, strlen(text))) return -1;

  char* p = strchr(text, '#');
  if (p != NULL) {
    *p = 0;
    url->fragment = p + 1;
  }
  p = strchr(text, '?');
  if (p != NULL) {
    *p = 0;
    url->query = p + 1;
  }

  if (text[0] == '/') {
    url->path = text + 1;
    return 0;
  }

  char* colon = strchr(text, ':');
  if (colon == NULL || colon == text || colon[1] != '/' || colon[2] != '/') return -1;
  *colon = 0;
  url->scheme = text;
  char* hostPart = colon + 3;
  if (*hostPart == 0) return -1;

  char* slash = strchr(hostPart, '/');
  if (slash != NULL) {
    *slash = 0;
    url->path = slash + 1;
  }

  char* at = strchr(hostPart, '@');
  if (at != NULL) {
    if (at == hostPart) return -1;
    *at = 0;
    char* sep = strchr(hostPart, ':');
    if (sep == NULL) return -1;
    *sep = 0;
    url->username = hostPart;
    url->password = sep + 1;
    hostPart = at + 1;
  }
  if (*hostPart == 0) return -1;

  char* portSep = strchr(hostPart, ':');
  if (portSep != NULL) {
    *portSep = 0;
    const char* digits = portSep + 1;
    if (*digits == 0) return -1;
    // Decimal up to the end of the host part; anything else there is not a port.
    long port = 0;
    for (const char* d = digits; *d != 0; d++) {
      if (*d < '0' || *d > '9') return -1;
      port = port * 10 + (*d - '0');
      if (port > 65535) return -1;
    }
    url->port = (int32_t)port;
  }
  url->host = hostPart;
  return url->host[0] != 0 ? 0 : -1;
}

int yuarel_init(struct yuarel* url, const char* text) {
  return yuarel_init_length(url, text, text != NULL ? strlen(text) : 0);
}

int yuarel_init_length(struct yuarel* url, const char* text, size_t length) {
  if (url == NULL) return -1;
  memset(url, 0, sizeof *url);
  if (text == NULL) return -1;
  size_t n = length;
  if (n < 9) return -2;
  char* copy = (char*)WAllocator_Alloc(n + 1);
  if (copy == NULL) return -3;
  memcpy(copy, text, n);
  copy[n] = 0;
  // A NUL inside the given length would cut the text short of what was meant.
  int r = memchr(text, 0, n) != NULL ? -1 : yuarel_parse(url, copy);
  url->copy = copy;
  if (r != 0) return -4;
  if (url->port == 0) url->port = (url->scheme != NULL && strcmp(url->scheme, "https") == 0) ? 443 : 80;
  return 0;
}

void yuarel_dispose(struct yuarel* url) {
  if (url == NULL) return;
  if (url->copy != NULL) WAllocator_Free(url->copy);
  memset(url, 0, sizeof *url);
}

int yuarel_split_path(char* path, char** parts, int max) {
  if (path == NULL || *path == 0 || parts == NULL) return -1;
  int count = 0;
  char* p = path;
  while (*p != 0 && count < max) {
    while (*p == '/') p++;
    if (*p == 0) break;
    parts[count++] = p;
    char* end = strchr(p, '/');
    if (end == NULL) break;
    *end = 0;
    p = end + 1;
  }
  return count;
}

int yuarel_parse_query(char* query, char delimiter, struct yuarel_param* params, int max) {
  if (query == NULL || *query == 0 || params == NULL) return -1;
  int count = 0;
  char* p = query;
  while (p != NULL && count < max) {
    char* next = strchr(p, delimiter);
    if (next != NULL) *next++ = 0;
    params[count].key = p;
    char* eq = strchr(p, '=');
    if (eq != NULL) {
      *eq = 0;
      params[count].val = eq + 1;
    } else {
      params[count].val = NULL;
    }
    count++;
    p = next;
  }
  return count;
}
