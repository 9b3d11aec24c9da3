/*
 * Flushes all stdio output, then ends without running exit handlers.
 */
#include "platform/exit.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

void ExitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace platform
