// The documentation folder served at /swagger by the real executable: types,
// listings, redirects, ranges and date conditions, and no CORS headers on any
// of it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/e2e_harness.h"

namespace {

// Prefix test on the header names, as in the server tests; any Access-Control header counts.
bool HasCorsHeaders(const e2e::HttpResponse& r) {
  for (const auto& [name, value] : r.headers) {
    if (name.rfind("Access-Control-", 0) == 0) return true;
  }
  return false;
}

// 1,000 bytes whose every position is recognisable.
std::string DocText() {
  std::string text;
  // Position p holds the digit p % 10, and one character is appended per step, so the text ends at
  // exactly 1000 bytes; for example, substr(500, 10) is "0123456789".
  for (int i = 0; text.size() < 1000; ++i) text += std::to_string(i % 10);
  return text;
}

class HttpStaticTest : public ::testing::Test {
 protected:
  // Files are written before the server starts. The folder name with a space and the file name
  // with '&' test escaping in the listing. The first reply's Last-Modified is kept for the
  // date-condition cases.
  void SetUp() override {
    h.WriteFile("server/swagger/swagger.json", doc);
    h.WriteFile("server/swagger/sub dir/index.html", "<p>index</p>");
    h.WriteFile("server/swagger/a&b.txt", "x");
    ASSERT_TRUE(h.Start()) << h.Stdout() << h.Stderr();
    auto r = h.Get("/swagger/swagger.json");
    ASSERT_TRUE(r.Header("Last-Modified").has_value());
    last_modified = *r.Header("Last-Modified");
  }
  e2e::Harness h;
  std::string doc = DocText();
  std::string last_modified;
};

TEST_F(HttpStaticTest, FileComesWithTypeLengthAndDateButNoCors) {
  // An Origin is sent, and still no CORS header comes back, because files under the folder do not
  // pass through the CORS filter.
  auto r = h.Get("/swagger/swagger.json", {{"Origin", "http://pendant"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, doc);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Content-Length"), "1000");
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(HasCorsHeaders(r));

  auto head = h.Request("HEAD", "/swagger/swagger.json");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "1000");
  // The HEAD reply announces 1000 bytes, but "0123" must not appear anywhere in the raw reply, so
  // no body is sent.
  EXPECT_EQ(head.raw.find("0123"), std::string::npos);
}

TEST_F(HttpStaticTest, FoldersListRedirectOrServeTheirIndex) {
  auto listing = h.Get("/swagger/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(listing.body.find(">swagger.json</a>"), std::string::npos)
      << listing.body;
  // The href is percent-escaped (space as %20) while the link text is HTML-escaped (& as &amp;).
  EXPECT_NE(listing.body.find("href=\"sub%20dir/\""), std::string::npos)
      << listing.body;
  EXPECT_NE(listing.body.find(">a&amp;b.txt</a>"), std::string::npos)
      << listing.body;
  EXPECT_FALSE(HasCorsHeaders(listing));

  // A folder named without its final slash is redirected to the slashed form, and the query is
  // kept.
  auto redirect = h.Get("/swagger?x=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/swagger/?x=1");
  EXPECT_FALSE(HasCorsHeaders(redirect));

  auto index = h.Get("/swagger/sub%20dir/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<p>index</p>");
}

// Paths using "..", plain or escaped, cannot leave the folder, and "/swaggerx" matches only by
// prefix; each one gets 404 and no app.conf text.
TEST_F(HttpStaticTest, MissingEntriesAndEscapesFallThroughToNotFound) {
  for (const char* target :
       {"/swagger/nothing.json", "/swagger/../conf/app.conf",
        "/swagger/%2e%2e/conf/app.conf", "/swaggerx"}) {
    auto r = h.Get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body.find("httpport"), std::string::npos) << target;
  }
  // A file under the folder is served only to GET and HEAD; a POST goes to
  // routing.
  EXPECT_EQ(h.Post("/swagger/swagger.json", "").status, 404);
}

TEST_F(HttpStaticTest, RangesGivePartialContent) {
  // The range ends are inclusive: 0-99 gives 100 bytes.
  auto one = h.Get("/swagger/swagger.json", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, doc.substr(0, 100));
  EXPECT_EQ(one.Header("Content-Length"), "100");
  EXPECT_EQ(one.Header("Content-Range"), "bytes 0-99/1000");

  // A suffix range of -10 gives the last ten bytes, 990 to 999.
  auto suffix = h.Get("/swagger/swagger.json", {{"Range", "bytes=-10"}});
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.body, doc.substr(990));

  auto two = h.Get("/swagger/swagger.json", {{"Range", "bytes=0-9,500-509"}});
  EXPECT_EQ(two.status, 206);
  auto type = two.Header("Content-Type").value_or("");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  // The boundary is the text after '=' in Content-Type; the body must open with it.
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(two.body.rfind("--" + boundary + "\r\n", 0), 0u) << two.body;
  EXPECT_NE(two.body.find("Content-Range: bytes 0-9/1000\r\n"),
            std::string::npos);
  EXPECT_NE(two.body.find("Content-Range: bytes 500-509/1000\r\n"),
            std::string::npos);
  // The second part ends the body: its ten bytes, then the closing boundary with its trailing
  // "--".
  EXPECT_NE(two.body.find("\r\n\r\n" + doc.substr(500, 10) + "\r\n--" +
                          boundary + "--\r\n"),
            std::string::npos)
      << two.body;
  EXPECT_EQ(two.Header("Content-Length"), std::to_string(two.body.size()));

  // These ranges cannot be satisfied: a start equal to the size (1000), a start beyond it, and an
  // end before the start; each gets 416, with "*" in Content-Range.
  for (const char* range : {"bytes=1000-", "bytes=5000-6000", "bytes=9-1"}) {
    auto bad = h.Get("/swagger/swagger.json", {{"Range", range}});
    EXPECT_EQ(bad.status, 416) << range;
    EXPECT_EQ(bad.Header("Content-Range"), "bytes */1000") << range;
  }

  // A unit the server does not understand is ignored, and ranges belong to GET
  // alone: both get the whole file.
  auto items = h.Get("/swagger/swagger.json", {{"Range", "items=0-1"}});
  EXPECT_EQ(items.status, 200);
  EXPECT_EQ(items.body, doc);
  auto head =
      h.Request("HEAD", "/swagger/swagger.json", {}, {{"Range", "bytes=0-99"}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "1000");
  EXPECT_FALSE(head.HasHeader("Content-Range"));
}

// Each case pairs a condition with the status it should get; a date from long ago is older than
// the file's own time.
TEST_F(HttpStaticTest, DateConditionsFollowTheFileTime) {
  struct Case {
    const char* name;
    e2e::Headers headers;
    int status;
  } cases[] = {
      {"current copy", {{"If-Modified-Since", last_modified}}, 304},
      {"older copy",
       {{"If-Modified-Since", "Thu, 01 Jan 2015 00:00:00 GMT"}},
       200},
      {"unmodified since long ago",
       {{"If-Unmodified-Since", "Thu, 01 Jan 2015 00:00:00 GMT"}},
       412},
      {"unmodified since its time",
       {{"If-Unmodified-Since", last_modified}},
       200},
      {"range for this version",
       {{"Range", "bytes=0-1"}, {"If-Range", last_modified}},
       206},
      {"range for another version",
       {{"Range", "bytes=0-1"}, {"If-Range", "Thu, 01 Jan 2015 00:00:00 GMT"}},
       200},
  };
  for (const auto& c : cases) {
    auto r = h.Get("/swagger/swagger.json", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    // A 304 carries neither a body nor a Content-Length.
    if (c.status == 304) {
      EXPECT_EQ(r.body, "") << c.name;
      EXPECT_FALSE(r.HasHeader("Content-Length")) << c.name;
    }
    if (c.status == 200) {
      EXPECT_EQ(r.body, doc) << c.name;
    }
  }
}

// Header lines of the reply, as sent, between the status line and the blank
// line.
std::vector<std::string> HeaderLines(const e2e::HttpResponse& r) {
  // Starts at the CRLF that ends the status line. Each step takes the text up to the next CRLF,
  // and the loop stops when that CRLF is the one opening the blank line.
  std::vector<std::string> lines;
  std::size_t end = r.raw.find("\r\n\r\n");
  std::size_t at = r.raw.find("\r\n");
  while (at != std::string::npos && at < end) {
    std::size_t next = r.raw.find("\r\n", at + 2);
    lines.push_back(r.raw.substr(at + 2, next - at - 2));
    at = next;
  }
  return lines;
}

// Location repeats the received path with its percent escapes intact and a slash appended, so an
// encoded CRLF stays encoded. Characters sent raw are escaped (" as %22, < as %3C). A file
// requested with a final slash, even an escaped one, is redirected to its name without it.
TEST_F(HttpStaticTest, RedirectsNameTheReceivedPathAndAddNoHeaderLines) {
  struct Case {
    const char* name;
    std::string request;  // whole request, or a target for GET
    std::string location;
  } cases[] = {
      {"header lines in the folder name",
       "/swagger/%0d%0aSet-Cookie:%20pwn=1%0d%0aX-Injected:%20yes/..",
       "/swagger/%0d%0aSet-Cookie:%20pwn=1%0d%0aX-Injected:%20yes/../"},
      {"a reply of its own in the folder name",
       "/swagger/"
       "%0d%0aContent-Type:%20text/html%0d%0aContent-Length:%2025%0d%0a%0d%0a"
       "%3Cscript%3Ealert(1)%3C/script%3E/../../..",
       "/swagger/"
       "%0d%0aContent-Type:%20text/html%0d%0aContent-Length:%2025%0d%0a%0d%0a"
       "%3Cscript%3Ealert(1)%3C/script%3E/../../../"},
      {"line breaks in the query", "/swagger?a=%0d%0aX-Injected:%20yes",
       "/swagger/?a=%0d%0aX-Injected:%20yes"},
      {"quotes and tags sent unescaped",
       "GET /swagger/\"><script>x</script>/../..?q=\"<b> HTTP/1.1\r\n"
       "Host: a\r\nConnection: close\r\n\r\n",
       "/swagger/%22%3E%3Cscript%3Ex%3C/script%3E/../../?q=%22%3Cb%3E"},
      {"file with a final slash", "/swagger/swagger.json/",
       "/swagger/swagger.json"},
      {"file with an escaped final slash", "/swagger/swagger.json%2F%2f/",
       "/swagger/swagger.json"},
  };
  for (const auto& c : cases) {
    // Targets starting with "GET " are sent as a whole raw request, so the quotes and tags reach
    // the server unescaped; the others go through Get.
    auto r = c.request.rfind("GET ", 0) == 0
                 ? h.RawRequest(c.request, std::chrono::seconds(30))
                 : h.Get(c.request);
    EXPECT_EQ(r.status, 301) << c.name << "\n" << r.raw;
    EXPECT_EQ(r.Header("Location"), c.location) << c.name;
    // Exactly the server's own header lines, each once.
    std::vector<std::string> names;
    for (const auto& line : HeaderLines(r))
      names.push_back(line.substr(0, line.find(':')));
    // The names and their order must match exactly; a header line inserted through the path would
    // add a name.
    EXPECT_EQ(names, (std::vector<std::string>{"Location", "Content-Type",
                                               "Content-Length", "Date",
                                               "Connection"}))
        << c.name << "\n"
        << r.raw;
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8") << c.name;
    // The body's link holds the same Location text, so it is escaped the same way.
    EXPECT_EQ(r.body,
              "<a href=\"" + c.location + "\">Moved Permanently</a>.\n\n")
        << c.name;
  }
}

TEST_F(HttpStaticTest, PathsHoldingANulNameNothing) {
  // This index is written after start-up; a path that resolved to the folder itself would serve
  // it, and that text must not show up.
  h.WriteFile("server/swagger/index.html", "<p>docs</p>");
  for (const char* target :
       {"/swagger/..%00/", "/swagger/..%00", "/swagger/index.html%00.png",
        "/swagger/%00", "/static/..%00/"}) {
    auto r = h.Get(target);
    EXPECT_EQ(r.status, 404) << target << "\n" << r.raw;
    EXPECT_EQ(r.body.find("<p>docs</p>"), std::string::npos) << target;
    EXPECT_EQ(r.body.find("conf/"), std::string::npos) << target;
    // Text after the NUL, such as ".png", must not choose the content type.
    EXPECT_NE(r.Header("Content-Type"), "image/png") << target;
  }
}

}  // namespace
