#pragma once
// The reply writer every JSON handler uses.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/error.h"
#include "type_def/dto.h"
#include "type_def/json_codec.h"
#include "web/context.h"

namespace controllers {

// Writes `res` as the reply: status 200, "Content-Type: application/json;
// charset=utf-8", the envelope's compact JSON as body (Content-Length is set
// when it is sent). Returns the error when the reply cannot be written; the
// reply then is a 500 with the error text as plain text. The request's thread.
platform::Error ServeJson(web::Context& context,
                          const type_def::CommonRes& res);

namespace detail {

// Sends the text that `encode` returns as the JSON reply of ServeJson; an
// exception from it gives the 500 reply and the returned error.
platform::Error SendJsonText(web::Context& context,
                             const std::function<std::string()>& encode);

}  // namespace detail

// As ServeJson for the envelope {Code: code, Data: data, Msg: ""}, with `data`
// encoded straight into the reply text in one pass
// (type_def::EncodeCommonRes): for replies that carry thousands of rows.
template <class T>
platform::Error ServeJsonData(web::Context& context, std::int16_t code,
                              const T& data) {
  return detail::SendJsonText(
      context, [&] { return type_def::EncodeCommonRes(code, data); });
}

}  // namespace controllers
