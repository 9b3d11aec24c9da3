/*
 * Changes TZ through ScopedEnv and calls tzset after each change.
 */
#include "support/scoped_tz.h"

#include <ctime>

namespace testing_support {

ScopedTz::ScopedTz(const char* tz) {
  tz_.emplace("TZ", tz);
  ::tzset();
}

ScopedTz::~ScopedTz() {
  tz_.reset();
  ::tzset();
}

}  // namespace testing_support
