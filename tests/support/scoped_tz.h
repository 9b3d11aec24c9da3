#pragma once
// The process's time zone for the length of a scope, for tests that read or
// write local times.

#include <optional>

#include "support/scoped_env.h"

namespace testing_support {

// Sets TZ (and tzset) for the scope and puts the earlier value back, or unsets
// TZ when there was none. POSIX zone texts such as "CST-8" need no zone
// database. Not for tests that change the zone from several threads.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz);
  ~ScopedTz();
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<ScopedEnv> tz_;  // reset before the closing tzset
};

}  // namespace testing_support
