#pragma once
// A cheap error value: empty means success. Modules return it (or Result<T>) instead of
// throwing across their boundary.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace platform {

class Error {
 public:
  // Success.
  Error() = default;
  // A failure with its text; an empty text is still a failure.
  static Error Msg(std::string text) { return Error(std::move(text)); }
  // The text of strerror(errnum), prefixed by `context` and ": " when context is not empty.
  static Error FromErrno(const std::string& context, int errnum);

  bool ok() const { return !text_.has_value(); }
  explicit operator bool() const { return text_.has_value(); }  // true on failure
  const std::string& text() const;

 private:
  explicit Error(std::string text) : text_(std::move(text)) {}
  std::optional<std::string> text_;
};

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error; success gives an ok Error.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace platform
