#include "strlib/strlib.h"

#include <cctype>
#include <cstring>

#include "LinkedList/LinkedList.h"
#include "WAllocator/WAllocator.h"

char* strToLower(char* text) {
  if (text == NULL) return NULL;
  for (char* p = text; *p; p++) *p = (char)tolower((unsigned char)*p);
  return text;
}

// Where one unfinished character at the end of text[0..n) begins, else n.
static size_t withoutUnfinished(const char* text, size_t n) {
  size_t start = n, continuation = 0;
  while (start > 0 && continuation < 3 && ((unsigned char)text[start - 1] & 0xC0) == 0x80) {
    start--;
    continuation++;
  }
  if (start == 0) return n;
  // Only a byte that can begin a character makes an unfinished one.
  unsigned char lead = (unsigned char)text[start - 1];
  size_t need = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 1;
  return n - (start - 1) < need ? start - 1 : n;
}

size_t strWholeChars(const char* text, size_t n) {
  // Until nothing unfinished is left, so that cutting what was cut changes
  // nothing (a damaged text may end in several unfinished characters).
  for (size_t m = withoutUnfinished(text, n); m < n; m = withoutUnfinished(text, n)) n = m;
  return n;
}

int strcmpi(const char* a, const char* b) {
  if (a == NULL || b == NULL) return (a == b) ? 0 : (a == NULL ? -1 : 1);
  for (;; a++, b++) {
    int d = tolower((unsigned char)*a) - tolower((unsigned char)*b);
    if (d != 0 || *a == 0) return d;
  }
}

// Second byte of the UTF-8 form of Å Ä Ö (after 0xC3) folded onto å ä ö.
static int foldSecond(unsigned char prev, unsigned char c) {
  if (prev == 0xC3 && (c == 0x85 || c == 0x84 || c == 0x96)) return c + 0x20;
  return tolower(c);
}

int strncmpi(const char* a, const char* b, int n) {
  if (n <= 0) return 0;
  if (a == NULL || b == NULL) return (a == b) ? 0 : (a == NULL ? -1 : 1);
  unsigned char pa = 0, pb = 0;
  for (int i = 0; i < n; i++) {
    unsigned char ca = (unsigned char)a[i], cb = (unsigned char)b[i];
    int d = foldSecond(pa, ca) - foldSecond(pb, cb);
    if (d != 0 || ca == 0) return d;
    pa = ca;
    pb = cb;
  }
  return 0;
}

int strEndsWith(const char* text, const char* suffix) {
  if (text == NULL || suffix == NULL) return 0;
  size_t t = strlen(text), s = strlen(suffix);
  return s <= t && memcmp(text + t - s, suffix, s) == 0 ? 1 : 0;
}

int strspl(char* text, const char* separator, LinkedList* list) {
  if (text == NULL || list == NULL) return 0;
  if (LinkedList_AddLast(list, text) != 0) return 0;
  int parts = 1;
  if (separator == NULL || separator[0] == 0) return parts;
  size_t sl = strlen(separator);
  for (char* p = strstr(text, separator); p != NULL; p = strstr(p, separator)) {
    *p = 0;
    p += sl;
    if (LinkedList_AddLast(list, p) != 0) break;
    parts++;
  }
  return parts;
}

int strtrim_all(char* text, const char* part) {
  if (text == NULL) return 0;
  size_t len = strlen(text);
  if (part == NULL || part[0] == 0) return (int)len;
  size_t pl = strlen(part), w = 0;
  for (size_t r = 0; r < len;) {
    if (r + pl <= len && memcmp(text + r, part, pl) == 0) {
      r += pl;
    } else {
      text[w++] = text[r++];
    }
  }
  text[w] = 0;
  return (int)w;
}

int strtrim(char* text, const char* part) {
  if (text == NULL) return 0;
  size_t len = strlen(text);
  if (part == NULL || part[0] == 0) return (int)len;
  size_t pl = strlen(part), start = 0;
  while (start + pl <= len && memcmp(text + start, part, pl) == 0) start += pl;
  size_t end = len;
  while (end >= start + pl && memcmp(text + end - pl, part, pl) == 0) end -= pl;
  memmove(text, text + start, end - start);
  text[end - start] = 0;
  return (int)(end - start);
}

char* strdup_(const char* text) {
  if (text == NULL) return NULL;
  size_t n = strlen(text);
  char* copy = (char*)WAllocator_Alloc(n + 1);
  if (copy == NULL) return NULL;
  memcpy(copy, text, n + 1);
  return copy;
}

void strset(char** pointer, const char* text) {
  if (pointer == NULL || text == NULL) return;
  char* copy = strdup_(text);
  if (copy == NULL) return;
  WAllocator_Free(*pointer);
  *pointer = copy;
}
