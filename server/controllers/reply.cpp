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

namespace detail {

platform::Error SendJsonText(web::Context& context,
                             const std::function<std::string()>& encode) {
  try {
    if (std::string failure = ReplyFailureSlot().Get(); !failure.empty()) {
      throw std::runtime_error(failure);
    }
    context.response.Send(200, "application/json; charset=utf-8", encode());
    return {};
  } catch (const std::exception& e) {
    platform::Error err = platform::Error::Msg(e.what());
    context.response.Send(500, "text/plain; charset=utf-8", err.text());
    return err;
  }
}

}  // namespace detail

platform::Error ServeJson(web::Context& context,
                          const type_def::CommonRes& res) {
  return detail::SendJsonText(context,
                              [&] { return type_def::EncodeJson(res); });
}

}  // namespace controllers
