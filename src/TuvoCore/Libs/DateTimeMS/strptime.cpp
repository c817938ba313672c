#include "DateTimeMS/strptime.h"

#include <climits>
#include <cstring>
#include <strings.h>

static const char* const s_Months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static const char* const s_Days[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// A run of decimal digits; NULL when there is none or it does not fit an int.
static const char* Strptime_Number(const char* text, int* out) {
  if (*text < '0' || *text > '9') return NULL;
  long long value = 0;
  while (*text >= '0' && *text <= '9') {
    value = value * 10 + (*text - '0');
    if (value > INT_MAX) return NULL;
    text++;
  }
  *out = (int)value;
  return text;
}

// Index of the first name whose three letters start the text, ignoring case; -1 none.
static int Strptime_Name(const char* text, const char* const* names, int count) {
  for (int i = 0; i < count; i++)
    if (strncasecmp(text, names[i], 3) == 0) return i;
  return -1;
}

const char* my_strptime(const char* text, const char* format, struct tm* tm) {
  if (text == NULL || format == NULL || tm == NULL) return NULL;
  const char* f = format;
  while (*f != 0) {
    if (*f != '%') {
      if (*text != *f) return NULL;
      text++;
      f++;
      continue;
    }
    char directive = f[1];
    if (directive == 0) return NULL;
    f += 2;
    int number = 0;
    switch (directive) {
      case 'Y':
      case 'y':
      case 'm':
      case 'd':
      case 'e':
      case 'H':
      case 'M':
      case 'S':
        text = Strptime_Number(text, &number);
        if (text == NULL) return NULL;
        switch (directive) {
          case 'Y': tm->tm_year = number - 1900; break;
          case 'y': tm->tm_year = number < 69 ? number + 100 : number; break;
          case 'm': tm->tm_mon = number - 1; break;
          case 'd':
          case 'e': tm->tm_mday = number; break;
          case 'H': tm->tm_hour = number; break;
          case 'M': tm->tm_min = number; break;
          default: tm->tm_sec = number; break;
        }
        break;
      case 'b':
      case 'B':
      case 'h': {
        int i = Strptime_Name(text, s_Months, 12);
        if (i >= 0) {
          tm->tm_mon = i;
          text += 3;
        }
        break;
      }
      case 'a':
      case 'A': {
        int i = Strptime_Name(text, s_Days, 7);
        if (i >= 0) {
          tm->tm_wday = i;
          text += 3;
        }
        break;
      }
      case '%':
        if (*text != '%') return NULL;
        text++;
        break;
      default:
        return NULL;
    }
  }
  return text;
}
