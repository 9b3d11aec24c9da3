#pragma once
// The cancellation context a task carries from its producer to the compression
// run and on to the archive builder and the progress writer, and the function
// that cancels it. Nothing in a compression run looks at the context: a
// started run always runs to its end.

#include <functional>
#include <stop_token>
#include <utility>

namespace service {

// A task's context: `stop_requested()` once its cancel function was called. A
// default-made one can never be cancelled.
using Context = std::stop_token;

// Marks its context cancelled; calling it again changes nothing. Any thread.
// An empty function stands for a task without one.
using CancelFunc = std::function<void()>;

struct CancellableContext {
  Context ctx;
  CancelFunc cancel;
};

// A fresh context together with its cancel function.
inline CancellableContext WithCancel() {
  std::stop_source source;
  Context ctx = source.get_token();
  return {std::move(ctx), [source]() mutable { source.request_stop(); }};
}

}  // namespace service
