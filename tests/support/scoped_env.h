#pragma once
// One environment variable for the length of a scope, for tests of code that
// reads it.

#include <optional>
#include <string>

namespace testing_support {

// Sets the variable `name` to `value`, or unsets it when `value` is nullopt,
// for the scope; the earlier value is back afterwards, or the variable is
// unset again when it had none. Not for tests that change the environment
// from several threads.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testing_support
