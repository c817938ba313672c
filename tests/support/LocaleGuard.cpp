#include "LocaleGuard.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tuvotest {

DecimalCommaLocale::DecimalCommaLocale() {
  const char* lp = getenv("LOCPATH");
  hadLocPath_ = lp != nullptr;
  if (hadLocPath_) oldLocPath_ = lp;
  const char* cur = setlocale(LC_ALL, nullptr);
  oldLocale_ = cur != nullptr ? cur : "C";
  if (dir_.path().empty()) return;
  if (RunCommand("localedef -i de_DE -f UTF-8 " + dir_.file("de_DE.UTF-8") + " >/dev/null 2>&1") != 0) return;
  setenv("LOCPATH", dir_.path().c_str(), 1);
  if (setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) return;
  // Only a locale whose decimal point really is a comma shows anything.
  char probe[16];
  snprintf(probe, sizeof probe, "%.1f", 1.5);
  ok_ = strcmp(probe, "1,5") == 0;
}

DecimalCommaLocale::~DecimalCommaLocale() {
  setlocale(LC_ALL, oldLocale_.c_str());
  if (hadLocPath_) setenv("LOCPATH", oldLocPath_.c_str(), 1);
  else unsetenv("LOCPATH");
}

}  // namespace tuvotest
