#include "strcase/strcase.h"

#include <cstddef>

// Each form is two bytes of UTF-8, in the order Å Ä Ö.
static const char* const kUpper[3] = {"\xC3\x85", "\xC3\x84", "\xC3\x96"};
static const char* const kLower[3] = {"\xC3\xA5", "\xC3\xA4", "\xC3\xB6"};

static void lookup(char** position, int* counter, const char* const* from, const char* const* to, int lower) {
  if (position == NULL || *position == NULL || **position == 0) return;
  char* p = *position;
  for (int i = 0; i < 3; i++) {
    if (p[0] == from[i][0] && p[1] == from[i][1]) {
      p[0] = to[i][0];
      p[1] = to[i][1];
      if (counter != NULL) (*counter)++;
      *position = p + 2;
      return;
    }
  }
  char c = p[0];
  if (lower && c >= 'A' && c <= 'Z') {
    p[0] = (char)(c + 32);
    if (counter != NULL) (*counter)++;
  } else if (!lower && c >= 'a' && c <= 'z') {
    p[0] = (char)(c - 32);
    if (counter != NULL) (*counter)++;
  }
  *position = p + 1;
}

void caseLowerLookupChar(char** position, int* counter) { lookup(position, counter, kUpper, kLower, 1); }

void caseUpperLookupChar(char** position, int* counter) { lookup(position, counter, kLower, kUpper, 0); }

int toLowerCase(char* text) {
  int changed = 0;
  if (text == NULL) return 0;
  while (*text) caseLowerLookupChar(&text, &changed);
  return changed;
}

int toUpperCase(char* text) {
  int changed = 0;
  if (text == NULL) return 0;
  while (*text) caseUpperLookupChar(&text, &changed);
  return changed;
}
