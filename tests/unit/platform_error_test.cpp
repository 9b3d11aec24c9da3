/*
 * Tests the platform error type: each failure constructor gives a not-ok Error of its kind,
 * FromErrno and SysError build "context: strerror" texts and map errno numbers to kinds, and
 * Result<T> exposes its error by reference. A Result holding a value still answers error() with an
 * ok Error.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>

#include "platform/error.h"

namespace {

using platform::Error;
using platform::ErrorCode;

// Success is tested by ok() alone: a conversion to bool would let
// `if (err)` read as the success path.
static_assert(!std::is_constructible_v<bool, Error>);

TEST(PlatformError, SuccessAndFailureKinds) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.code(), ErrorCode::kOk);
  EXPECT_EQ(ok.text(), "");

  struct Case {
    Error err;
    ErrorCode code;
  };
  const Case kCases[] = {
      {Error::Msg("m"), ErrorCode::kUnknown},
      {Error::Msg(""), ErrorCode::kUnknown},
      {Error::NotFound("m"), ErrorCode::kNotFound},
      {Error::Io("m"), ErrorCode::kIo},
      {Error::InvalidArgument("m"), ErrorCode::kInvalidArgument},
      {Error::Unavailable("m"), ErrorCode::kUnavailable},
      {Error::Timeout("m"), ErrorCode::kTimeout},
      {Error::WithCode(ErrorCode::kTimeout, "m"), ErrorCode::kTimeout},
      // A failure made with the success code is still a failure.
      {Error::WithCode(ErrorCode::kOk, "m"), ErrorCode::kUnknown},
  };
  for (const Case& c : kCases) {
    // ErrorCodeName labels which case failed in the output.
    EXPECT_FALSE(c.err.ok()) << platform::ErrorCodeName(c.code);
    EXPECT_EQ(c.err.code(), c.code) << platform::ErrorCodeName(c.code);
  }
}

// The texts stay exactly what strerror gives; the kind follows the number.
TEST(PlatformError, FromErrnoKeepsTheSystemText) {
  struct Case {
    const char* context;
    int errnum;
    ErrorCode code;
  };
  const Case kCases[] = {
      {"open /x", ENOENT, ErrorCode::kNotFound},
      {"read /x", EIO, ErrorCode::kIo},
      {"", EACCES, ErrorCode::kIo},
      {"wait", ETIMEDOUT, ErrorCode::kTimeout},
      {"op", ECANCELED, ErrorCode::kIo},
      {"op", EINVAL, ErrorCode::kInvalidArgument},
      {"op", 100000, ErrorCode::kIo},  // a number the system does not know
  };
  for (const Case& c : kCases) {
    Error err = Error::FromErrno(c.context, c.errnum);
    const std::string system = std::strerror(c.errnum);
    // An empty context gives the bare system text, with no leading ": ".
    const std::string want =
        *c.context == '\0' ? system : std::string(c.context) + ": " + system;
    EXPECT_EQ(err.text(), want);
    EXPECT_EQ(err.code(), c.code) << want;
    EXPECT_EQ(platform::ErrnoText(c.errnum), system);
  }
}

TEST(PlatformError, SysErrorReadsErrnoFirst) {
  // SysError reads errno when called, so it is set just before; its arguments are joined with
  // spaces, "/a b" kept whole, ahead of ": " and the system text.
  errno = ENOENT;
  Error err = platform::SysError("link", "/a b", "/c");
  EXPECT_EQ(err.text(), "link /a b /c: " + std::string(std::strerror(ENOENT)));
  EXPECT_EQ(err.code(), ErrorCode::kNotFound);
  errno = EEXIST;
  EXPECT_EQ(platform::SysError("mkdir", "/d").text(),
            "mkdir /d: " + std::string(std::strerror(EEXIST)));
}

TEST(PlatformError, ResultHandsOutItsErrorByReference) {
  static_assert(std::is_same_v<
                decltype(std::declval<const platform::Result<int>&>().error()),
                const Error&>);
  platform::Result<int> failed = Error::Timeout("late");
  const Error& first = failed.error();
  // Equal addresses show error() returns the stored Error itself, not a new one for each call.
  EXPECT_EQ(&first, &failed.error()) << "no copy per call";
  EXPECT_EQ(first.code(), ErrorCode::kTimeout);
  EXPECT_EQ(first.text(), "late");

  platform::Result<std::string> value = std::string("v");
  // A Result holding a value still answers error(), with an ok Error of code kOk.
  EXPECT_TRUE(value.error().ok());
  EXPECT_EQ(value.error().code(), ErrorCode::kOk);
}

}  // namespace
