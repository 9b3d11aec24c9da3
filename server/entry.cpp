#include "entry.h"

#include <map>
#include <source_location>
#include <string_view>
#include <vector>

#include "conf/config.h"
#include "conf/log.h"
#include "platform/gate.h"
#include "platform/text.h"
#include "type_def/json_codec.h"
#include "utils/task_channels.h"

namespace main_ {
namespace detail {

std::string ParameterText(const web::Request& request) {
  if (request.method == "POST") return request.body;
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [name, value] : request.query) params[name].push_back(value);
  std::string text = "{";
  for (const auto& [name, values] : params) {
    if (text.size() > 1) text += ',';
    text += type_def::EncodeJson(name) + ":" + type_def::EncodeJson(values);
  }
  return text + "}";
}

web::CorsOptions CorsSettings() {
  web::CorsOptions options;
  options.allow_all_origins = true;
  options.allow_methods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  options.allow_headers = {"Origin", "Authorization",
                           "Access-Control-Allow-Origin",
                           "Access-Control-Allow-Headers", "Content-Type"};
  options.expose_headers = {"Content-Length", "Access-Control-Allow-Origin",
                            "Access-Control-Allow-Headers", "Content-Type"};
  options.allow_credentials = true;
  return options;
}

namespace {

// Appends the parameter text as it is logged: every CRLF pair and then every
// blank removed, the control characters left written as \xNN so the text
// cannot break the line.
void AppendLoggedParameter(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool crlf = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    if (!crlf && text[i] != ' ') continue;
    platform::AppendEscapedControlChars(out, text.substr(run, i - run));
    if (crlf) ++i;
    run = i + 1;
  }
  platform::AppendEscapedControlChars(out, text.substr(run));
}

}  // namespace

void httpBeforeFilter(web::Context& context) {
  const web::Request& request = context.request;
  // A POST body is read where it lies (it may be as large as the body limit):
  // the message below is its one copy, written as it stands rather than
  // through the formatter, which would copy it several times more.
  std::string query_text;
  std::string_view parameter = request.body;
  if (request.method != "POST") {
    query_text = ParameterText(request);
    parameter = query_text;
  }
  std::string message;
  message.reserve(request.path.size() + request.method.size() +
                  parameter.size() + 48);
  message += "Request URL: ";
  platform::AppendEscapedControlChars(message, request.path);
  message += ", Method: ";
  platform::AppendEscapedControlChars(message, request.method);
  message += ", Parameter: ";
  AppendLoggedParameter(message, parameter);
  auto here = std::source_location::current();
  conf::WriteLog(conf::LogLevel::kInfo, here.file_name(),
                 static_cast<int>(here.line()), message);
}

}  // namespace detail

void main(const web::ServerSettings& settings) {
  web::Server& server = web::App();
  // 1. One processor at a time: the process-wide gate (platform/gate.h) was
  //    switched on first thing in main, before any thread started, so every
  //    thread of the service runs its own code in turn and waits in the
  //    operating system, the database or a child program side by side. The
  //    process is not pinned to a processor.
  // 2. The CORS filter, before routing, for every path.
  server.SetCors(detail::CorsSettings());
  // 3. Folder listings and the documentation folder of the working folder.
  server.SetDirectoryListing(true);
  server.AddStaticFolder("/swagger", "swagger");
  // 4. One line per route and verb.
  for (const auto& row : server.router().RegistrationRows()) {
    conf::LogInfo("register router:  => %v", row);
  }
  // 5. Request logging, before static files.
  server.AddBeforeFilter(detail::httpBeforeFilter);
  // 6. The start line.
  conf::LogInfo("-------- %v server run --------", conf::AppName());
  // 7. Background work that starts with the server: the queue workers,
  //    started from a thread of their own so the server does not wait.
  platform::StartThread(utils::StartTaskWorkers).detach();
  // 8. Serve until the server stops.
  platform::Error err = server.ListenAndServe(settings);
  conf::LogCritical("ListenAndServe: ", err);
}

}  // namespace main_
