/*
 * Keeps routes in registration order, one entry per distinct path. Add merges verbs into an
 * existing entry, Find looks the handler up by path and then by verb, and the two listing methods
 * walk the entries and their per-verb name lists.
 */
#include "web/router.h"

#include <algorithm>

namespace web {

void Router::Add(const std::vector<std::string>& verbs, const std::string& path,
                 const std::string& controller, const std::string& handler_name,
                 Handler handler) {
  auto it = std::find_if(routes_.begin(), routes_.end(),
                         [&](const Route& r) { return r.path == path; });
  if (it == routes_.end()) {
    routes_.push_back(Route{path, controller, {}, {}});
    // Found again from the end because push_back may have moved the vector's elements.
    it = routes_.end() - 1;
  }
  for (const auto& verb : verbs) {
    auto name = std::find_if(it->names.begin(), it->names.end(),
                             [&](const auto& n) { return n.first == verb; });
    if (name == it->names.end()) {
      it->names.emplace_back(verb, handler_name);
    } else {
      // A re-registered verb keeps its place in the order and only takes the new name.
      name->second = handler_name;
    }
    it->handlers[verb] = handler;
  }
}

const Handler* Router::Find(std::string_view verb,
                            std::string_view path) const {
  for (const auto& route : routes_) {
    // Add never makes two entries for one path, so the first match decides.
    if (route.path != path) continue;
    auto it = route.handlers.find(verb);
    return it == route.handlers.end() ? nullptr : &it->second;
  }
  return nullptr;
}

std::vector<std::string> Router::RegistrationRows() const {
  std::vector<std::string> verbs;
  for (const auto& route : routes_) {
    for (const auto& [verb, name] : route.names) {
      if (std::find(verbs.begin(), verbs.end(), verb) == verbs.end())
        verbs.push_back(verb);
    }
  }
  std::vector<std::string> rows;
  // Each route gets one row per verb it has, and each row lists all of its verbs: a route with GET
  // and POST appears with the same text in both the GET and the POST group.
  for (const auto& verb : verbs) {
    for (const auto& route : routes_) {
      if (!route.handlers.count(verb)) continue;
      std::string row = "{" + route.path + " [";
      for (std::size_t i = 0; i < route.names.size(); ++i) {
        if (i > 0) row += ' ';
        row += route.names[i].first + ":" + route.names[i].second;
      }
      row += "] " + route.controller + "}";
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::vector<std::pair<std::string, std::string>> Router::Routes() const {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& route : routes_) {
    for (const auto& [verb, name] : route.names) {
      pairs.emplace_back(route.path, verb);
    }
  }
  return pairs;
}

}  // namespace web
