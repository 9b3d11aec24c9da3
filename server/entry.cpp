#include "entry.h"

#include <map>
#include <vector>

#include "conf/config.h"
#include "conf/log.h"
#include "platform/gate.h"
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

void httpBeforeFilter(web::Context& context) {
  std::string text = detail::ParameterText(context.request);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    cleaned += text[i];
  }
  std::erase(cleaned, ' ');
  conf::LogInfo("Request URL: %s, Method: %s, Parameter: %s",
                context.request.path, context.request.method, cleaned);
}

}  // namespace detail

void main(const web::ServerSettings& settings) {
  web::Server& server = web::App();
  // 1. One processor at a time. There is no runtime switch for this, so it
  //    holds by design: the long CPU work (compression) is done by the
  //    archiver, run single-threaded, from one queue worker at a time, while
  //    request, scan and watch threads mostly wait on sockets, the database,
  //    files or child programs. The process is not pinned to a processor.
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
