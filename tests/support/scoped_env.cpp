/*
 * Sets or unsets one environment variable for a scope: the constructor saves the old value, and
 * the destructor puts it back with the same helper.
 */
#include "support/scoped_env.h"

#include <stdlib.h>

#include <utility>

namespace testing_support {

namespace {

void Put(const std::string& name, const std::optional<std::string>& value) {
  if (value.has_value()) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)) {
  // The old value is copied before Put, since setenv may invalidate getenv's pointer.
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  Put(name_, value);
}

ScopedEnv::~ScopedEnv() { Put(name_, old_); }

}  // namespace testing_support
