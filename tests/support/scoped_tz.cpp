#include "support/scoped_tz.h"

#include <stdlib.h>

#include <ctime>

namespace testing_support {

ScopedTz::ScopedTz(const char* tz) {
  const char* old = ::getenv("TZ");
  had_ = old != nullptr;
  if (had_) old_ = old;
  ::setenv("TZ", tz, 1);
  ::tzset();
}

ScopedTz::~ScopedTz() {
  if (had_) {
    ::setenv("TZ", old_.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace testing_support
