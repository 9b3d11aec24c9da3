#pragma once
// The one way the service ends itself: at start-up when a step cannot go on,
// and when its HTTP server stops serving.

namespace platform {

// Ends the process at once with `status`. Whatever stdio still buffers (the
// console lines, a message on stderr) is written first; then no exit handler
// and no destructor runs, so no thread that still works meets a torn-down
// global, and nothing further reaches the log. Any thread.
[[noreturn]] void ExitNow(int status);

}  // namespace platform
