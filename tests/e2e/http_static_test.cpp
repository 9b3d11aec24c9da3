// The documentation folder served at /swagger by the real executable: types,
// listings, redirects, ranges and date conditions, and no CORS headers on any
// of it.

#include <gtest/gtest.h>

#include <string>

#include "support/e2e_harness.h"

namespace {

bool HasCorsHeaders(const e2e::HttpResponse& r) {
  for (const auto& [name, value] : r.headers) {
    if (name.rfind("Access-Control-", 0) == 0) return true;
  }
  return false;
}

// 1,000 bytes whose every position is recognisable.
std::string DocText() {
  std::string text;
  for (int i = 0; text.size() < 1000; ++i) text += std::to_string(i % 10);
  return text;
}

class HttpStaticTest : public ::testing::Test {
 protected:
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
  EXPECT_EQ(head.raw.find("0123"), std::string::npos);
}

TEST_F(HttpStaticTest, FoldersListRedirectOrServeTheirIndex) {
  auto listing = h.Get("/swagger/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(listing.body.find(">swagger.json</a>"), std::string::npos)
      << listing.body;
  EXPECT_NE(listing.body.find("href=\"sub%20dir/\""), std::string::npos)
      << listing.body;
  EXPECT_NE(listing.body.find(">a&amp;b.txt</a>"), std::string::npos)
      << listing.body;
  EXPECT_FALSE(HasCorsHeaders(listing));

  auto redirect = h.Get("/swagger?x=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/swagger/?x=1");
  EXPECT_FALSE(HasCorsHeaders(redirect));

  auto index = h.Get("/swagger/sub%20dir/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<p>index</p>");
}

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
  auto one = h.Get("/swagger/swagger.json", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, doc.substr(0, 100));
  EXPECT_EQ(one.Header("Content-Length"), "100");
  EXPECT_EQ(one.Header("Content-Range"), "bytes 0-99/1000");

  auto suffix = h.Get("/swagger/swagger.json", {{"Range", "bytes=-10"}});
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.body, doc.substr(990));

  auto two = h.Get("/swagger/swagger.json", {{"Range", "bytes=0-9,500-509"}});
  EXPECT_EQ(two.status, 206);
  auto type = two.Header("Content-Type").value_or("");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(two.body.rfind("--" + boundary + "\r\n", 0), 0u) << two.body;
  EXPECT_NE(two.body.find("Content-Range: bytes 0-9/1000\r\n"),
            std::string::npos);
  EXPECT_NE(two.body.find("Content-Range: bytes 500-509/1000\r\n"),
            std::string::npos);
  EXPECT_NE(two.body.find("\r\n\r\n" + doc.substr(500, 10) + "\r\n--" +
                          boundary + "--\r\n"),
            std::string::npos)
      << two.body;
  EXPECT_EQ(two.Header("Content-Length"), std::to_string(two.body.size()));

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
    if (c.status == 304) {
      EXPECT_EQ(r.body, "") << c.name;
      EXPECT_FALSE(r.HasHeader("Content-Length")) << c.name;
    }
    if (c.status == 200) {
      EXPECT_EQ(r.body, doc) << c.name;
    }
  }
}

}  // namespace
