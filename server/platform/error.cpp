#include "platform/error.h"

#include <cstring>

namespace platform {

Error Error::FromErrno(const std::string& context, int errnum) {
  std::string text = std::strerror(errnum);
  return Msg(context.empty() ? text : context + ": " + text);
}

const std::string& Error::text() const {
  static const std::string kEmpty;
  return text_ ? *text_ : kEmpty;
}

}  // namespace platform
