/*
 * Writes handler replies as JSON with status 200 and routes every send through one guard. The
 * guard turns any std::exception thrown while encoding or sending into a 500 plain-text reply
 * holding the exception's text, and returns that error to the handler. A function-static hook slot
 * holds a test message; while it is not empty, every reply fails with it.
 */
#include "controllers/reply.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "controllers/reply_test_hooks.h"
#include "platform/hook_slot.h"

namespace controllers {

namespace {

platform::HookSlot<std::string>& ReplyFailureSlot() {
  static platform::HookSlot<std::string> slot;
  return slot;
}

}  // namespace

std::string SetReplyFailureForTest(std::string message) {
  return ReplyFailureSlot().Exchange(std::move(message));
}

namespace {

constexpr char kJsonType[] = "application/json; charset=utf-8";

// Runs `send`, which writes the whole reply; a failure of it, or the test
// hook's, gives the 500 reply and the returned error.
template <class Send>
platform::Error Guarded(web::Context& context, Send&& send) {
  try {
    // Checked before send runs, so a forced failure never writes a 200 reply first.
    if (std::string failure = ReplyFailureSlot().Get(); !failure.empty()) {
      throw std::runtime_error(failure);
    }
    send();
    return {};
  } catch (const std::exception& e) {
    platform::Error err = platform::Error::Msg(e.what());
    context.response.Send(500, "text/plain; charset=utf-8", err.text());
    return err;
  }
}

}  // namespace

platform::Error ServeJson(web::Context& context,
                          const type_def::CommonRes& res) {
  return Guarded(context, [&] {
    // Encoding runs inside the guard, so an encoding exception also becomes the 500 reply.
    context.response.Send(200, kJsonType, type_def::EncodeJson(res));
  });
}

platform::Error ServeJsonText(web::Context& context,
                              platform::TextBuffer text) {
  return Guarded(context, [&] {
    context.response.Send(200, kJsonType, std::move(text));
  });
}

}  // namespace controllers
