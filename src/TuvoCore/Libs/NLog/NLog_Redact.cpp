#include "NLog/NLog_Redact.h"

#include <cstring>

static int isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static int isDigit(char c) { return c >= '0' && c <= '9'; }
static int isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
static char upper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }

// One character of the setup-code alphabet (no I, L, O, U), either case.
static int isCodeChar(char c) {
  c = upper(c);
  if (isDigit(c)) return 1;
  if (c < 'A' || c > 'Z') return 0;
  return c != 'I' && c != 'L' && c != 'O' && c != 'U';
}

// Ends a query value: the URL's own separators and what usually follows a URL in a line.
static int endsValue(char c) {
  return c == '&' || c == '#' || c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == ';' || c == ',' || c == ')' || c == ']' || c == '\r' || c == '\n';
}

// Length of "key=" at text[i] when it opens a query parameter, else 0.
static int keyParameterAt(const char* text, int i, int length) {
  if (i == 0 || (text[i - 1] != '?' && text[i - 1] != '&')) return 0;
  if (i + 4 > length) return 0;
  if (upper(text[i]) != 'K' || upper(text[i + 1]) != 'E' || upper(text[i + 2]) != 'Y' || text[i + 3] != '=') return 0;
  return 4;
}

// Length of the display form "XXXX-XXXX-XXXX-XXXX" at text[i], else 0.
static int displayCodeAt(const char* text, int i, int length) {
  if (i + 19 > length) return 0;
  for (int k = 0; k < 19; k++) {
    char c = text[i + k];
    if (k % 5 == 4) {
      if (c != '-') return 0;
    } else if (!isCodeChar(c)) {
      return 0;
    }
  }
  if (i + 19 < length && (isAlnum(text[i + 19]) || text[i + 19] == '-')) return 0;
  return 19;
}

// A backup snapshot id ("20240501T000000Z"): only digits, 'T' and 'Z'. Log
// lines name these; a setup code of that make-up is too unlikely to matter.
static int snapshotIdLike(const char* text, int i, int n) {
  for (int k = 0; k < n; k++) {
    char c = text[i + k];
    if (!isDigit(c) && c != 'T' && c != 'Z') return 0;
  }
  return 1;
}

// The word (alphanumeric run) of n characters at text[i] is a secret.
static int secretWord(const char* text, int i, int n) {
  int hex = 1, code = n == 16, digits = 0, letters = 0;
  for (int k = 0; k < n; k++) {
    char c = text[i + k];
    if (!isHex(c)) hex = 0;
    if (!isCodeChar(c)) code = 0;
    if (isDigit(c)) digits++;
    else letters++;
  }
  // Random key material mixes digits and letters; a run of one kind is not a key.
  if (digits == 0 || letters == 0) return 0;
  // Digests (MD5, SHA-1, SHA-256) are at most 64 digits and lines name them on
  // purpose; longer hex runs are key records or key bytes.
  if (hex && n > NLOG_REDACT_DIGEST_MAX) return 1;
  return code && !snapshotIdLike(text, i, n);
}

static int startsWith(const char* text, int i, int length, const char* word) {
  int n = (int)strlen(word);
  return i + n <= length && memcmp(text + i, word, (size_t)n) == 0;
}

// End of the dashes-framed label line that starts at text[i] with opening,
// or -1: "-----BEGIN RSA PRIVATE KEY-----" gives the index after its dashes.
static int pemLineEnd(const char* text, int i, int length, const char* opening) {
  if (!startsWith(text, i, length, opening)) return -1;
  int k = i + (int)strlen(opening);
  while (k < length && text[k] != '-' && text[k] != '\n') k++;
  static const char kLabelEnd[] = "PRIVATE KEY";
  const int n = (int)sizeof(kLabelEnd) - 1;
  if (k - n < i || memcmp(text + k - n, kLabelEnd, (size_t)n) != 0 || !startsWith(text, k, length, "-----")) return -1;
  return k + 5;
}

// Length of a PEM private-key block at text[i], up to and with its END line
// (or to the end of the text when that is cut off), else 0.
static int privateKeyBlockAt(const char* text, int i, int length) {
  int body = pemLineEnd(text, i, length, "-----BEGIN ");
  if (body < 0) return 0;
  for (int j = body; j < length; j++) {
    int end = pemLineEnd(text, j, length, "-----END ");
    if (end > 0) return end - i;
  }
  return length - i;
}

int NLog_Redact(char* text, int length) {
  if (text == NULL || length <= 0) return length < 0 ? 0 : length;
  const int cutLength = (int)(sizeof(NLOG_REDACTED) - 1);
  int out = 0;
  int i = 0;
  while (i < length) {
    int k = keyParameterAt(text, i, length);
    if (k > 0) {
      memmove(text + out, text + i, (size_t)k);
      out += k;
      i += k;
      int start = i;
      while (i < length && !endsValue(text[i])) i++;
      int n = i - start;
      if (n >= cutLength) {
        memcpy(text + out, NLOG_REDACTED, (size_t)cutLength);
        out += cutLength;
      } else {
        for (int j = 0; j < n; j++) text[out++] = '*';
      }
      continue;
    }
    int pem = text[i] == '-' ? privateKeyBlockAt(text, i, length) : 0;
    if (pem > 0) {
      memcpy(text + out, NLOG_REDACTED, (size_t)cutLength);
      out += cutLength;
      i += pem;
      continue;
    }
    int wordStart = i == 0 || !isAlnum(text[i - 1]);
    if (wordStart && isAlnum(text[i]) && (i == 0 || text[i - 1] != '-')) {
      int d = displayCodeAt(text, i, length);
      if (d > 0) {
        memcpy(text + out, NLOG_REDACTED, (size_t)cutLength);
        out += cutLength;
        i += d;
        continue;
      }
    }
    if (wordStart && isAlnum(text[i])) {
      int n = 0;
      while (i + n < length && isAlnum(text[i + n])) n++;
      if (secretWord(text, i, n)) {
        memcpy(text + out, NLOG_REDACTED, (size_t)cutLength);
        out += cutLength;
      } else {
        memmove(text + out, text + i, (size_t)n);
        out += n;
      }
      i += n;
      continue;
    }
    text[out++] = text[i++];
  }
  if (out < length) text[out] = 0;
  return out;
}
