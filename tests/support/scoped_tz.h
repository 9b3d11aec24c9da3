#pragma once
// The process's time zone for the length of a scope, for tests that read or
// write local times.

#include <string>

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
  bool had_ = false;
  std::string old_;
};

}  // namespace testing_support
