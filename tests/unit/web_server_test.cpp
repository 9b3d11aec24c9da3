// The order of one request through the server, on parsed requests (no sockets):
// methods, filters, static folders, CORS, routing and the guard around
// handlers.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "entry.h"
#include "support/scratch.h"
#include "web/server.h"

namespace {

using testing_support::LogCapture;
using testing_support::ScratchDir;

// Target is set to the path with no query; raw_path stays empty unless a test sets it.
web::Context MakeContext(std::string method, std::string path,
                         std::string body = {}) {
  web::Context c;
  c.request.method = std::move(method);
  c.request.path = std::move(path);
  c.request.target = c.request.path;
  c.request.body = std::move(body);
  return c;
}

// Each test gets a server with the project's CORS settings, a listed /swagger folder, a before
// filter that records every path it sees and an /echo route for GET, POST and DELETE that records
// the body it was handed and sends it back.
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.SetCors(main_::detail::CorsSettings());
    server.SetDirectoryListing(true);
    server.AddStaticFolder("/swagger", dir.Mkdir("swagger"));
    dir.Write("swagger/doc.json", "{}");
    server.AddBeforeFilter(
        [this](web::Context& c) { filtered.push_back(c.request.path); });
    server.router().Add({"GET", "POST", "DELETE"}, "/echo", "controllers.Test",
                        "Echo", [this](web::Context& c) {
                          handled.push_back(c.request.body);
                          c.response.Send(200, "text/plain", c.request.body);
                        });
  }
  ScratchDir dir;
  web::Server server;
  std::vector<std::string> filtered;
  std::vector<std::string> handled;
};

// A method outside the standard set is answered 405 before filters, routing or CORS run, so
// neither list records anything and no CORS header is set.
TEST_F(WebServerTest, NonStandardMethodIsRefusedBeforeAnyFilter) {
  auto c = MakeContext("MKCOL", "/echo");
  server.Handle(c);
  EXPECT_EQ(c.response.status(), 405);
  EXPECT_TRUE(filtered.empty());
  EXPECT_TRUE(handled.empty());
  EXPECT_FALSE(c.response.Header("Access-Control-Allow-Origin"));
}

// Whatever a static folder answers itself, its redirects included, goes out
// before the CORS filter; a name it does not have falls through to the API's
// 404, which carries the headers.
TEST_F(WebServerTest, FilterSeesStaticRequestsWhichGetNoCors) {
  struct Case {
    const char* path;
    int status;
    const char* location;  // "": none
    bool cors;
  };
  const Case cases[] = {
      {"/swagger/doc.json", 200, "", false},
      {"/swagger/", 200, "", false},
      {"/swagger", 301, "/swagger/", false},
      {"/swagger/doc.json/", 301, "/swagger/doc.json", false},
      {"/swagger/absent.json", 404, "", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    filtered.clear();
    auto c = MakeContext("GET", k.path);
    // The static cases give raw_path too, here the same text as the decoded path.
    c.request.raw_path = k.path;
    server.Handle(c);
    EXPECT_EQ(c.response.status(), k.status);
    EXPECT_EQ(filtered, std::vector<std::string>{k.path});
    EXPECT_EQ(c.response.Header("Location").value_or(""), k.location);
    EXPECT_EQ(c.response.Header("Access-Control-Allow-Origin").has_value(),
              k.cors);
  }
}

// GET arrives at the handler with an empty body even though the request carried one.
TEST_F(WebServerTest, OnlyMethodsOtherThanGetAndHeadHandTheBodyOn) {
  struct Case {
    const char* method;
    const char* expected_body;
  } cases[] = {{"GET", ""},
               {"POST", "{\"a\": \"a b\"}"},
               {"DELETE", "{\"a\": \"a b\"}"}};
  for (const auto& c : cases) {
    handled.clear();
    auto context = MakeContext(c.method, "/echo", "{\"a\": \"a b\"}");
    server.Handle(context);
    ASSERT_EQ(handled.size(), 1u) << c.method;
    EXPECT_EQ(handled[0], c.expected_body) << c.method;
  }
}

// httpBeforeFilter logs the POST body, not the query. The log copy loses its spaces and CRLF
// pairs, so "a b" becomes "ab", while the handler still gets the bytes unchanged.
TEST_F(WebServerTest, PostBodyIsLoggedWithoutBlanksAndHandledUnchanged) {
  LogCapture log;
  server.AddBeforeFilter(main_::detail::httpBeforeFilter);
  auto c = MakeContext("POST", "/echo", "{\"a\": \"a b\",\r\n\"c\":\r\"d\n\"}");
  c.request.query = {{"ignored", "1"}};
  server.Handle(c);
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0], "{\"a\": \"a b\",\r\n\"c\":\r\"d\n\"}");
  // Only CRLF pairs go; a lone CR or LF stays, escaped so the line stays one.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[I] Request URL: /echo, Method: POST, Parameter: "
                             "{\"a\":\"ab\",\"c\":\\x0D\"d\\x0A\"}"});
}

// An exception out of a handler becomes a 500 and log lines for the URL, the error text and then
// numbered stack frames. A throw after Send leaves the 200 already sent, and a later request is
// served normally.
TEST_F(WebServerTest, HandlerFailureIsLoggedAnswered500AndTheServerGoesOn) {
  server.router().Add(
      {"GET"}, "/boom", "controllers.Test", "Boom",
      [](web::Context&) { throw std::runtime_error("index out of range"); });
  server.router().Add({"GET"}, "/late-boom", "controllers.Test", "LateBoom",
                      [](web::Context& c) {
                        c.response.Send(200, "application/json", "{}");
                        throw 42;
                      });
  LogCapture log;
  auto c = MakeContext("GET", "/boom");
  server.Handle(c);
  EXPECT_EQ(c.response.status(), 500);
  // The CORS headers set before the handler ran stay on the reply.
  EXPECT_EQ(c.response.Header("Access-Control-Allow-Origin"), "*");
  auto lines = log.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[C] the request url is  /boom");
  EXPECT_EQ(lines[1], "[C] Handler crashed with error index out of range");
  // rfind(prefix, 0) == 0 is a starts-with test, so frame lines must run "#0 ", "#1 " and on in
  // order.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("[C] #" + std::to_string(i - 2) + " ", 0), 0u)
        << lines[i];
  }

  auto late = MakeContext("GET", "/late-boom");
  server.Handle(late);
  EXPECT_EQ(late.response.status(), 200);

  auto next = MakeContext("GET", "/echo");
  server.Handle(next);
  EXPECT_EQ(next.response.status(), 200);
}

// The crash lines carry the request's path and a failure text that may quote
// the request: neither may break the line.
TEST_F(WebServerTest, CrashLinesEscapeTheRequestText) {
  server.router().Add(
      {"GET"}, "/boom\n[E] forged", "controllers.Test", "Boom",
      [](web::Context&) { throw std::runtime_error("bad value \"x\r\ny\""); });
  LogCapture log;
  auto c = MakeContext("GET", "/boom\n[E] forged");
  server.Handle(c);
  EXPECT_EQ(c.response.status(), 500);
  auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[C] the request url is  /boom\\x0A[E] forged");
  EXPECT_EQ(lines[1],
            "[C] Handler crashed with error bad value \"x\\x0D\\x0Ay\"");
}

// OPTIONS with Access-Control-Request-Method is treated as a CORS preflight and answered 200 with
// an empty body, without calling the handler.
TEST_F(WebServerTest, PreflightNeverReachesTheHandler) {
  auto c = MakeContext("OPTIONS", "/echo");
  c.request.headers = {{"Access-Control-Request-Method", "GET"}};
  server.Handle(c);
  EXPECT_EQ(c.response.status(), 200);
  EXPECT_TRUE(handled.empty());
  EXPECT_EQ(c.response.BodySize(), 0u);
}

// A route with two verbs yields two identical rows, each listing every verb of that route; Find
// needs both the verb and the path to match, and the path match is case-sensitive.
TEST(WebRouterTest, RowsComeOnePerVerbGroupedByVerb) {
  web::Router router;
  router.Add({"GET", "POST"}, "/a", "controllers.A", "One",
             [](web::Context&) {});
  router.Add({"POST"}, "/b", "controllers.B", "Two", [](web::Context&) {});
  EXPECT_EQ(router.RegistrationRows(),
            (std::vector<std::string>{"{/a [GET:One POST:One] controllers.A}",
                                      "{/a [GET:One POST:One] controllers.A}",
                                      "{/b [POST:Two] controllers.B}"}));
  EXPECT_NE(router.Find("POST", "/b"), nullptr);
  EXPECT_EQ(router.Find("GET", "/b"), nullptr);
  EXPECT_EQ(router.Find("GET", "/A"), nullptr);
}

TEST(ParameterTextTest, QueryBecomesSortedCompactJson) {
  struct Case {
    const char* method;
    web::QueryParams query;
    const char* expected;
  } cases[] = {
      {"GET", {}, "{}"},
      {"GET", {{"id", "7"}}, R"({"id":["7"]})"},
      {"DELETE",
       {{"b", "2"}, {"a", "1"}, {"b", "3"}},
       R"({"a":["1"],"b":["2","3"]})"},
      {"GET",
       {{"q", "<x & \"y\">"}},
       R"({"q":["\u003cx \u0026 \"y\"\u003e"]})"},
  };
  for (const auto& c : cases) {
    web::Request request;
    request.method = c.method;
    request.query = c.query;
    EXPECT_EQ(main_::detail::ParameterText(request), c.expected);
  }
}

}  // namespace
