// The HTTP server of the real executable: routes, the CORS filter, the request
// log, the start-up lines and the documentation folder.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e_harness.h"
#include "support/loopback.h"

namespace {

constexpr char kHealthReply[] = R"({"Code":1,"Data":true,"Msg":""})";

// Collects the names of the reply headers that start with "Access-Control-"; rfind from position 0
// can only match at the start, so it works as a prefix test. The 405 test uses it to show that no
// CORS header of any name was sent.
std::vector<std::string> CorsHeaderNames(const e2e::HttpResponse& r) {
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) {
    if (name.rfind("Access-Control-", 0) == 0) names.push_back(name);
  }
  return names;
}

// Each test gets its own harness, started before the body runs; the ASSERT in SetUp ends the test
// when the executable does not start, and prints its stdout and stderr to show why.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr(); }
  e2e::Harness h;
};

TEST_F(HttpServerTest, HealthAnswersOnItsFiveVerbs) {
  // Health is registered once per verb in this list, which is why the start-line test counts five
  // registrations of its route.
  for (const char* verb : {"GET", "POST", "PUT", "PATCH", "OPTIONS"}) {
    auto r = h.Request(verb, "/api/report/health");
    EXPECT_EQ(r.status, 200) << verb;
    EXPECT_EQ(r.body, kHealthReply) << verb;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8")
        << verb;
    // Content-Length must match the body received, so the JSON envelope is sent whole and is not
    // chunked.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()))
        << verb;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << verb;
  }
  auto version = h.Get("/api/setting/interface-version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, R"({"Code":1,"Data":"4.0","Msg":""})");
}

// The cases cover a POST to a route whose verb is not registered, a path segment differing only in
// case, a verb with no route, and an extra trailing segment; all fall through to the server's HTML
// not-found page.
TEST_F(HttpServerTest, PathsAndVerbsWithoutARouteGetTheNotFoundPage) {
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {
      {"POST", "/api/report/query-report-by-id"},
      {"GET", "/api/Report/health"},
      {"GET", "/api/report/create"},
      {"DELETE", "/api/report/health"},
      {"POST", "/api/setting/interface-version"},
      {"GET", "/api/report/health/extra"},
  };
  for (const auto& c : cases) {
    auto r = h.Request(c.method, c.target);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target;
    EXPECT_NE(r.body.find("<html"), std::string::npos) << r.body;
    // A "Code" key would mean a handler's JSON envelope; its absence shows that no handler
    // answered.
    EXPECT_EQ(r.body.find("\"Code\""), std::string::npos) << r.body;
    // The CORS headers of the filter stay on the page.
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << c.target;
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"),
              "GET,POST,PUT,DELETE,OPTIONS");
  }
}

// Methods outside the standard set, including a lowercase "get", are refused with 405 before the
// CORS filter adds anything; the final GET shows that the server still answers afterwards.
TEST_F(HttpServerTest, MethodsOutsideTheStandardOnesGet405) {
  for (const char* verb : {"PROPFIND", "get", "BREW"}) {
    auto r = h.Request(verb, "/api/report/health");
    EXPECT_EQ(r.status, 405) << verb;
    EXPECT_TRUE(CorsHeaderNames(r).empty()) << verb;
  }
  EXPECT_EQ(h.Get("/api/report/health").status, 200);
}

// For a preflight, Allow-Methods appears only when the requested method is in the list exactly
// (POST yes; PATCH and lowercase post no). Allow-Headers echoes only the requested names that are
// allowed, matched without case but written as sent and trimmed: " Origin ,AUTHORIZATION" gives
// "Origin,AUTHORIZATION", and "X-Other" is dropped.
TEST_F(HttpServerTest, PreflightsAreAnsweredByTheFilter) {
  const std::string kExpose =
      "Content-Length,Access-Control-Allow-Origin,Access-Control-Allow-Headers,"
      "Content-Type";
  struct Case {
    e2e::Headers headers;
    std::optional<std::string> allow_methods;
    std::optional<std::string> allow_headers;
  } cases[] = {
      {{{"Access-Control-Request-Method", "PATCH"}},
       std::nullopt,
       std::nullopt},
      {{{"Access-Control-Request-Method", "POST"}},
       "GET,POST,PUT,DELETE,OPTIONS",
       std::nullopt},
      {{{"Access-Control-Request-Method", "post"}}, std::nullopt, std::nullopt},
      {{{"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "content-type, X-Other"}},
       "GET,POST,PUT,DELETE,OPTIONS",
       "content-type"},
      {{{"Access-Control-Request-Headers", " Origin ,AUTHORIZATION"}},
       std::nullopt,
       "Origin,AUTHORIZATION"},
  };
  // A preflight never reaches a handler, so any path answers, routed or not.
  for (const char* path : {"/api/report/health", "/no/such/route"}) {
    for (const auto& c : cases) {
      auto r = h.Request("OPTIONS", path, {}, c.headers);
      // The trace names the path and the first header of the case, so a failure shows which pair
      // it came from.
      SCOPED_TRACE(std::string(path) + " " + c.headers[0].first + ": " +
                   c.headers[0].second);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
      // Comparing with an optional: nullopt means that the header must be absent, not empty.
      EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), c.allow_methods);
      EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), c.allow_headers);
      EXPECT_EQ(r.Header("Access-Control-Expose-Headers"), kExpose);
      EXPECT_FALSE(r.HasHeader("Access-Control-Max-Age"));
    }
  }
}

// Sending only an Origin, with no Access-Control-Request header, makes this OPTIONS a plain
// request. It reaches the health handler, whose reply carries the full methods and headers lists
// instead of the echoed subset.
TEST_F(HttpServerTest, PlainOptionsReachesTheHandlerWithTheFullCorsLists) {
  auto r = h.Request("OPTIONS", "/api/report/health", {},
                     {{"Origin", "http://pendant"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kHealthReply);
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"),
            "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"),
            "Origin,Authorization,Access-Control-Allow-Origin,Access-Control-"
            "Allow-Headers,"
            "Content-Type");
  EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
}

TEST_F(HttpServerTest, RequestsAreLoggedWithTheirParameters) {
  h.Post("/api/report/health?ignored=1",
         "{\"Info\": \"a b\",\r\n \"Id\": 7}\r\n");
  h.Get("/api/report/health?id=7&name=x+y&id=8&%C3%A9=%3C");
  h.Request("PUT", "/api/report/health", "body of a put");
  h.Get("/no/route");

  // Request lines are read from stdout, where the server writes them.
  std::string log = h.Stdout();
  for (
      const char* line : {
          R"(Request URL: /api/report/health, Method: POST, Parameter: {"Info":"ab","Id":7})",
          R"(Request URL: /api/report/health, Method: GET, Parameter: {"id":["7","8"],"name":["xy"],"é":["\u003c"]})",
          "Request URL: /api/report/health, Method: PUT, Parameter: {}",
          "Request URL: /no/route, Method: GET, Parameter: {}",
      }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST(HttpServerStartTest, StartLinesNameEachRouteVerbAndTheApplication) {
  e2e::Harness h;
  h.WriteAppConf(
      "httpaddr = 127.0.0.1\nhttpport = " + std::to_string(h.port()) + "\n");
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
  // The running line repeats the address and port from app.conf, so it shows that the
  // configuration was read.
  ASSERT_TRUE(h.WaitForOutput("http server Running on http://127.0.0.1:" +
                              std::to_string(h.port()) + "\n"));
  std::string out = h.Stdout();
  EXPECT_NE(out.find("]  --------  server run --------\n"), std::string::npos)
      << out;
  // One registration line per verb: five for health, one for the version route.
  EXPECT_EQ(e2e::CountOf(out, "register router:  => {/api/report/health "), 5u)
      << out;
  EXPECT_EQ(e2e::CountOf(
                out, "register router:  => {/api/setting/interface-version "),
            1u)
      << out;
  // The route lines come before the start line, which comes before serving.
  EXPECT_LT(out.find("register router:"), out.find("server run"));
}

TEST(HttpServerStartTest, NoAppConfAnywhereMeansPort8080OfAllInterfaces) {
  e2e::Harness h;
  std::filesystem::remove(h.server_dir() + "/conf/app.conf");
  h.Launch();
  // Port 8080 may be taken on this machine; then the failure names it instead.
  ASSERT_TRUE(h.WaitForOutput("Running on http://:8080\n") ||
              h.Stdout().find("listen tcp :8080: bind: ") != std::string::npos)
      << h.Stdout();
  EXPECT_NE(h.Stdout().find("]  --------  server run --------\n"),
            std::string::npos)
      << h.Stdout();
}

TEST(HttpServerStartTest, AppNameFromTheExecutableFolderAppearsInTheStartLine) {
  e2e::Harness h;
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
  EXPECT_NE(h.Stdout().find("]  -------- skarvel server run --------\n"),
            std::string::npos)
      << h.Stdout();
}

// A loopback socket already listening on the harness port makes the server's own bind fail with
// "address already in use".
TEST(HttpServerStartTest, PortInUseLogsCriticalAndExitsWithOne) {
  e2e::Harness h;
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(h.port()));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
            0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  h.Launch();
  auto status = h.WaitForExit();
  ::close(blocker);
  ASSERT_TRUE(status.has_value()) << h.Stdout();
  EXPECT_EQ(*status, 1);
  std::string out = h.Stdout();
  // The marker of the critical level must appear on the failure line.
  EXPECT_NE(out.find("[C]"), std::string::npos) << out;
  EXPECT_NE(
      out.find("ListenAndServe:  listen tcp 127.0.0.1:" +
               std::to_string(h.port()) + ": bind: address already in use"),
      std::string::npos)
      << out;
}

TEST(HttpServerStartTest,
     WorkingFolderConfAndSwaggerComeBeforeTheExecutableFolder) {
  e2e::Harness h;
  // The executable's app.conf names a port nobody listens on and the
  // application name; the working folder's app.conf gives the listen address,
  // the executable's the name.
  h.WriteAppConf("appname = skarvel\nhttpaddr = 127.0.0.1\nhttpport = " +
                 std::to_string(testing_support::FreeLoopbackPort()) + "\n");
  // The working folder's app.conf holds the harness port; the executable's holds a free port. The
  // server is only reachable on the harness port, so a passing Start shows that the working
  // folder's file was used.
  h.WriteFile("work/conf/app.conf", "httpaddr = 127.0.0.1\nhttpport = " +
                                        std::to_string(h.port()) + "\n");
  h.WriteFile("work/swagger/doc.txt", "from the working folder");
  h.WriteFile("server/swagger/doc.txt", "from the executable folder");
  h.SetWorkingFolder(h.root() + "/work");
  ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
  EXPECT_NE(h.Stdout().find("-------- skarvel server run --------"),
            std::string::npos);
  // Both folders hold a doc.txt; the text received shows which one was served.
  EXPECT_EQ(h.Get("/swagger/doc.txt").body, "from the working folder");
}

// Request text cannot end a log line early or forge one: control characters
// in the path and the body reach the log as \xNN, on the request's own line.
TEST_F(HttpServerTest, ControlCharactersOfARequestAreEscapedInItsLogLine) {
  // The escapes decode to LF, NUL, CR, DEL and ESC inside the path. The expected line shows each
  // one logged as \xNN with uppercase hex, and the text around it left as sent.
  h.Get(
      "/api/x%0A2026/01/01%2000:00:00.000%20[E]%20[report.go:1]%20forged"
      "%00%0D%7F%1B[31m");
  const char kBody[] =
      "{\"Info\":\"a\n2026/01/01 00:00:00.000 [E] x\0\x7f\"}\r\n";
  // The length is given explicitly so that the bytes after the embedded NUL are kept. sizeof - 1
  // drops only the array's final terminator.
  h.Post("/api/report/health", std::string(kBody, sizeof kBody - 1));

  const std::string kGet =
      "Request URL: /api/x\\x0A2026/01/01 00:00:00.000 [E] [report.go:1] "
      "forged\\x00\\x0D\\x7F\\x1B[31m, Method: GET, Parameter: {}";
  // Body whitespace is stripped as in the parameter test, so the spaces of the inserted text
  // vanish while the control bytes become \x0A, \x00 and \x7F.
  const std::string kPost =
      "Request URL: /api/report/health, Method: POST, Parameter: "
      "{\"Info\":\"a\\x0A2026/01/0100:00:00.000[E]x\\x00\\x7F\"}";
  // The log file and stdout are checked alike; neither may hold a raw NUL.
  for (const std::string& log : {h.LogText(), h.Stdout()}) {
    EXPECT_EQ(log.find('\0'), std::string::npos);
    std::vector<std::string> lines;
    // Splits on '\n'; text after the last newline counts as a final line.
    for (std::size_t at = 0; at < log.size();) {
      std::size_t end = log.find('\n', at);
      lines.push_back(log.substr(at, end - at));
      at = end == std::string::npos ? log.size() : end + 1;
    }
    int found = 0;
    for (const auto& line : lines) {
      // No line may start with the inserted timestamp, which would happen if an LF in the request
      // had started a new line.
      EXPECT_NE(line.rfind("2026/01/01", 0), 0u) << line;
      EXPECT_EQ(line.find('\r'), std::string::npos) << line;
      // The end of the line is matched because each line begins with the logger's own prefix.
      if (line.size() >= kGet.size() &&
          line.compare(line.size() - kGet.size(), kGet.size(), kGet) == 0)
        ++found;
      if (line.size() >= kPost.size() &&
          line.compare(line.size() - kPost.size(), kPost.size(), kPost) == 0)
        ++found;
    }
    // Exactly one line for each request, with its whole text on that line.
    EXPECT_EQ(found, 2) << log;
  }
}

}  // namespace
