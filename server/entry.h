#pragma once
// The entry point's own steps, after every other start step has run: the
// server's filters, static folder, route lines, start line, background start,
// and the server run.

#include <string>

#include "web/context.h"
#include "web/server.h"

namespace main_ {

// Steps 1-8 on the application's server (web::App()) with `settings` from
// conf/app.conf. Logs one "register router:  => %v" line per route and verb,
// the start line "-------- %v server run --------" with `appname`, and the
// server's listen line. Returns only when the server has stopped, after
// logging "ListenAndServe: " with the error at critical level. Main thread.
void main(const web::ServerSettings& settings);

namespace detail {

// The request-logging filter: logs "Request URL: %s, Method: %s, Parameter: %s"
// with the path, the method and the parameter text (the body of a POST, else
// the query as compact JSON), with every CRLF pair and then every blank
// removed. Control characters left in the path and the parameter text are
// written as \xNN escapes, so the request stays on one line. Leaves the
// request unchanged.
void httpBeforeFilter(web::Context& context);

// The parameter text of httpBeforeFilter before CRLF pairs and blanks are
// removed.
std::string ParameterText(const web::Request& request);

// The CORS settings the server is given.
web::CorsOptions CorsSettings();

}  // namespace detail

}  // namespace main_
