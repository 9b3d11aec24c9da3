// The API description that /swagger/openapi.json serves must name exactly the
// routes and verbs that the route table registers, and the build must install
// the repository's copy of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "routers/router.h"
#include "web/router.h"

namespace {

using RouteSet = std::set<std::pair<std::string, std::string>>;

const std::string kSourceCopy =
    std::string(SKARVEL_SOURCE_DIR) + "/deploy/swagger/openapi.json";
const std::string kInstalledCopy =
    std::string(SKARVEL_DIST_DIR) + "/server/swagger/openapi.json";

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The (path, VERB) pairs of the description's operations; other members of a
// path item (parameters, summary) are not operations.
RouteSet DescribedRoutes(const nlohmann::json& doc) {
  static const std::set<std::string> kOperations = {
      "get", "put", "post", "delete", "options", "head", "patch", "trace"};
  RouteSet routes;
  for (const auto& [path, item] : doc.at("paths").items()) {
    for (const auto& [key, operation] : item.items()) {
      if (!kOperations.count(key)) continue;
      std::string verb = key;
      std::transform(verb.begin(), verb.end(), verb.begin(),
                     [](unsigned char c) { return std::toupper(c); });
      routes.emplace(path, verb);
    }
  }
  return routes;
}

RouteSet RegisteredRoutes() {
  web::Router router;
  routers::Register(router);
  auto pairs = router.Routes();
  return RouteSet(pairs.begin(), pairs.end());
}

std::string Listed(const RouteSet& routes) {
  std::string text;
  for (const auto& [path, verb] : routes) text += "\n  " + verb + " " + path;
  return text.empty() ? " none" : text;
}

TEST(OpenApiTest, DescribesExactlyTheRouteTable) {
  const std::string text = ReadWhole(kSourceCopy);
  ASSERT_FALSE(text.empty()) << "cannot read " << kSourceCopy;
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << kSourceCopy << " is not valid JSON";
  ASSERT_TRUE(doc.value("openapi", "").starts_with("3."));

  const RouteSet described = DescribedRoutes(doc);
  const RouteSet registered = RegisteredRoutes();
  ASSERT_FALSE(registered.empty());
  RouteSet missing, extra;
  std::set_difference(registered.begin(), registered.end(), described.begin(),
                      described.end(), std::inserter(missing, missing.end()));
  std::set_difference(described.begin(), described.end(), registered.begin(),
                      registered.end(), std::inserter(extra, extra.end()));
  EXPECT_TRUE(missing.empty()) << "registered but not described in "
                               << kSourceCopy << ":" << Listed(missing);
  EXPECT_TRUE(extra.empty()) << "described in " << kSourceCopy
                             << " but not registered:" << Listed(extra);
}

// A reference to a component that does not exist leaves a viewer without the
// schema of that body or reply.
TEST(OpenApiTest, EveryReferenceNamesAComponent) {
  const nlohmann::json doc =
      nlohmann::json::parse(ReadWhole(kSourceCopy), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  std::function<void(const nlohmann::json&)> visit =
      [&](const nlohmann::json& node) {
        if (node.is_object()) {
          if (auto ref = node.find("$ref"); ref != node.end()) {
            const std::string target = ref->get<std::string>();
            ASSERT_TRUE(target.starts_with("#/")) << target;
            EXPECT_TRUE(
                doc.contains(nlohmann::json::json_pointer(target.substr(1))))
                << "dangling reference " << target;
          }
        }
        if (node.is_structured()) {
          for (const auto& child : node) visit(child);
        }
      };
  visit(doc);
}

TEST(OpenApiTest, TheBuildInstallsTheRepositoryCopy) {
  const std::string source = ReadWhole(kSourceCopy);
  ASSERT_FALSE(source.empty()) << "cannot read " << kSourceCopy;
  // Compared whole but reported briefly: the texts run to hundreds of lines.
  EXPECT_TRUE(ReadWhole(kInstalledCopy) == source)
      << kInstalledCopy << " is not the repository's " << kSourceCopy;
}

}  // namespace
