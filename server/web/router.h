#pragma once
// The route table mechanism: exact, case-sensitive paths, each with handlers
// per verb. Filled on the main thread at start-up, then only read (any thread).

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/context.h"

namespace web {

using Handler = std::function<void(Context&)>;

class Router {
 public:
  // Registers `handler` under each of `verbs` for `path`; `controller` and
  // `handler_name` only name the route in the registration lines. A later
  // registration of a verb replaces it.
  void Add(const std::vector<std::string>& verbs, const std::string& path,
           const std::string& controller, const std::string& handler_name,
           Handler handler);

  // The handler for this verb and path, or nullptr.
  const Handler* Find(std::string_view verb, std::string_view path) const;

  // One row text per registered route and verb, grouped by verb: "{path
  // [VERB:Name ...] controller}" (a route with five verbs gives five rows).
  std::vector<std::string> RegistrationRows() const;

  // Every registered (path, verb) pair, routes in registration order and each
  // route's verbs in the order they were first registered.
  std::vector<std::pair<std::string, std::string>> Routes() const;

 private:
  struct Route {
    std::string path;
    std::string controller;
    std::vector<std::pair<std::string, std::string>> names;  // verb, handler
    std::map<std::string, Handler, std::less<>> handlers;
  };
  std::vector<Route> routes_;
};

}  // namespace web
