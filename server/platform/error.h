#pragma once
// A cheap error value: empty means success. Modules return it (or Result<T>)
// instead of throwing across their boundary. A failure carries a text (what
// the logs and replies show) and a code (what callers test: never match
// texts). Both types are [[nodiscard]]: dropping an error needs a visible
// `(void)` and a reason.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

// The kind of a failure. kUnknown is what Error::Msg gives: a failure nobody
// needs to tell apart.
enum class ErrorCode {
  kOk = 0,           // success (an ok Error)
  kUnknown,          // a failure of no particular kind
  kNotFound,         // the file, row or program asked for is not there
  kIo,               // reading, writing or a system resource failed
  kInvalidArgument,  // the input cannot be used as given
  kUnavailable,      // the service or program cannot be reached or started
  kTimeout,          // a bounded wait ran out
};

// "ok", "unknown", "not found", "I/O", "invalid argument", "unavailable",
// "timeout". For test messages and debugging; never part of an error text.
std::string_view ErrorCodeName(ErrorCode code);

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;
  // A failure with its text (code kUnknown); an empty text is still a failure.
  static Error Msg(std::string text) {
    return Error(ErrorCode::kUnknown, std::move(text));
  }
  // A failure of the given kind; kOk is taken as kUnknown (a failure stays a
  // failure).
  static Error WithCode(ErrorCode code, std::string text) {
    return Error(code == ErrorCode::kOk ? ErrorCode::kUnknown : code,
                 std::move(text));
  }
  static Error NotFound(std::string text) {
    return Error(ErrorCode::kNotFound, std::move(text));
  }
  static Error Io(std::string text) {
    return Error(ErrorCode::kIo, std::move(text));
  }
  static Error InvalidArgument(std::string text) {
    return Error(ErrorCode::kInvalidArgument, std::move(text));
  }
  static Error Unavailable(std::string text) {
    return Error(ErrorCode::kUnavailable, std::move(text));
  }
  static Error Timeout(std::string text) {
    return Error(ErrorCode::kTimeout, std::move(text));
  }

  // The one way errno becomes an error: the text of ErrnoText(errnum),
  // prefixed by `context` and ": " when context is not empty; the code from
  // ErrnoCode(errnum). Read errno into a variable before building `context`:
  // the allocation may change it.
  static Error FromErrno(std::string_view context, int errnum);

  // Success. There is no conversion to bool: `if (err)` would read as the
  // success path.
  bool ok() const { return !text_.has_value(); }
  // "" on success.
  const std::string& text() const;
  // kOk exactly on success.
  ErrorCode code() const { return code_; }

 private:
  Error(ErrorCode code, std::string text)
      : text_(std::move(text)), code_(code) {}
  std::optional<std::string> text_;
  ErrorCode code_ = ErrorCode::kOk;
};

// The system's text for errnum (what strerror gives, "Unknown error N" for a
// number it does not know). Any thread: it never shares a buffer.
std::string ErrnoText(int errnum);

// The kind of a failed system call's errno: kNotFound for ENOENT, kTimeout
// for ETIMEDOUT, kInvalidArgument for EINVAL, and kIo for every other number.
ErrorCode ErrnoCode(int errnum);

// The failure of the system call that just failed, as FromErrno("<op>
// <path>[ <path2>]", errno). Reads errno before anything else can change it,
// so call it right after the failed call.
Error SysError(std::string_view op, std::string_view path,
               std::string_view path2 = {});

// "<op> <path>: <ErrnoText(errnum) in lower case>", e.g. "open /a/b: no such
// file or directory": the wording of the file errors that HTTP clients read
// in a reply. Any thread.
std::string PathErrnoText(std::string_view op, std::string_view path,
                          int errnum);

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The error; success gives an ok Error. The reference lives as long as this
  // Result and is not changed by it.
  const Error& error() const {
    static const Error kSuccess;
    return ok() ? kSuccess : std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace platform
