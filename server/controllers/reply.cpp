#include "controllers/reply.h"

#include <exception>

namespace controllers {

namespace detail {

platform::Error SendJsonText(web::Context& context,
                             const std::function<std::string()>& encode) {
  try {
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
