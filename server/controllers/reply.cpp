#include "controllers/reply.h"

#include <exception>

#include "type_def/json_codec.h"

namespace controllers {

platform::Error ServeJson(web::Context& context,
                          const type_def::CommonRes& res) {
  try {
    context.response.Send(200, "application/json; charset=utf-8",
                          type_def::EncodeJson(res));
    return {};
  } catch (const std::exception& e) {
    platform::Error err = platform::Error::Msg(e.what());
    context.response.Send(500, "text/plain; charset=utf-8", err.text());
    return err;
  }
}

}  // namespace controllers
