#pragma once
// The page-cache drop after heavy file work.

#include "platform/error.h"

namespace platform {

// Runs "/bin/bash" "-c" "sync && echo 3 > /proc/sys/vm/drop_caches" and waits
// for it. An error when the shell cannot be started (the start error's text)
// or ends otherwise than with status 0 ("exit status 1", "signal: killed").
// Logs nothing. Any thread.
Error DropPageCache();

}  // namespace platform
