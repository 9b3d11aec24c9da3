/*
 * Turns error codes and errno values into the texts and kinds that Error carries, and builds errno
 * errors with their operation and path prefixes.
 */
#include "platform/error.h"

#include <cerrno>
#include <cstring>

#include "platform/text.h"

namespace platform {

std::string_view ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kOk:
      return "ok";
    case ErrorCode::kUnknown:
      return "unknown";
    case ErrorCode::kNotFound:
      return "not found";
    case ErrorCode::kIo:
      return "I/O";
    case ErrorCode::kInvalidArgument:
      return "invalid argument";
    case ErrorCode::kUnavailable:
      return "unavailable";
    case ErrorCode::kTimeout:
      return "timeout";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r: returns either a static text or `buf`, never a buffer
  // another thread may be writing, as strerror may for unknown numbers.
  return ::strerror_r(errnum, buf, sizeof buf);
}

ErrorCode ErrnoCode(int errnum) {
  switch (errnum) {
    case ENOENT:
      return ErrorCode::kNotFound;
    case ETIMEDOUT:
      return ErrorCode::kTimeout;
    case EINVAL:
      return ErrorCode::kInvalidArgument;
    default:
      return ErrorCode::kIo;
  }
}

Error Error::FromErrno(std::string_view context, int errnum) {
  std::string text;
  if (!context.empty()) {
    text.assign(context);
    text += ": ";
  }
  text += ErrnoText(errnum);
  return Error(ErrnoCode(errnum), std::move(text));
}

// For op "rename", path "/a", path2 "/b" and errno ENOENT, the text is "rename /a /b: " and the
// system's text, with code kNotFound.
Error SysError(std::string_view op, std::string_view path,
               std::string_view path2) {
  const int errnum = errno;
  std::string context(op);
  context += ' ';
  context += path;
  if (!path2.empty()) {
    context += ' ';
    context += path2;
  }
  return Error::FromErrno(context, errnum);
}

std::string PathErrnoText(std::string_view op, std::string_view path,
                          int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  // Lower-cased so the system's capitalised text reads as the middle of a sentence.
  text += AsciiLower(ErrnoText(errnum));
  return text;
}

const std::string& Error::text() const {
  static const std::string kEmpty;
  // An ok Error holds no text, so a function-local empty string stands in; it outlives every
  // Error.
  return text_ ? *text_ : kEmpty;
}

}  // namespace platform
