#pragma once
// Runs a test under a locale with a decimal comma (de_DE.UTF-8), compiled with
// Debian's localedef into a temporary folder that LOCPATH points at, so the
// machine's own locale set stays as it is. The old locale and LOCPATH come back
// at the end. ok() is false when no such locale could be made (callers skip).
#include <string>

#include "TestSupport.h"

namespace tuvotest {

class DecimalCommaLocale {
 public:
  DecimalCommaLocale();
  ~DecimalCommaLocale();
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;
  bool ok() const { return ok_; }

 private:
  TempDir dir_;
  bool ok_ = false;
  bool hadLocPath_ = false;
  std::string oldLocPath_;
  std::string oldLocale_;
};

}  // namespace tuvotest
