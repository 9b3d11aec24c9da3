#pragma once
// The reply writer every JSON handler uses.

#include "platform/error.h"
#include "platform/text_buffer.h"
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

// As ServeJson, with the reply's JSON text already built in `text` (a list
// written straight from the rows, controllers/list_query.h).
platform::Error ServeJsonText(web::Context& context, platform::TextBuffer text);

}  // namespace controllers
