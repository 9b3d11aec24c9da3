// File replies that the end-to-end static tests do not reach: empty files,
// ranges that ask for more than the file, caller-chosen and guessed types.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>

#include "support/scratch.h"
#include "web/file_serve.h"

namespace {

using testing_support::ScratchDir;

// Holds what one served reply looked like; status and body size are copied out because the
// response is moved in after them.
struct Served {
  int status;
  std::uint64_t body_size;
  web::Response response;
};

// Builds a bare GET with the given headers, opens the file read-only and hands it to ServeContent
// with a fixed modification time and the size from fstat; `name` alone decides the extension used
// for the type, whatever the file on disk is called.
Served Serve(const std::string& path, const std::string& name,
             const web::HeaderList& headers, std::string preset_type = {}) {
  web::Request request;
  request.method = "GET";
  request.headers = headers;
  web::Response response;
  // A type set here, before ServeContent runs, is the caller's choice that the last type case
  // expects to be kept.
  if (!preset_type.empty()) response.SetHeader("Content-Type", preset_type);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  auto file = std::make_shared<web::OpenFile>(fd);
  struct stat st {};
  ::fstat(fd, &st);
  web::ServeContent(request, response, file, name, 1700000000,
                    static_cast<std::uint64_t>(st.st_size));
  // Elements of a braced list are evaluated left to right, so status() and BodySize() are read
  // before the response is moved.
  return {response.status(), response.BodySize(), std::move(response)};
}

// An empty file has no satisfiable range, so the reply is a plain 200 with no body; 0-9 twice asks
// for 20 bytes of a 10-byte file and also gets the whole file as 200; only two separate ranges
// inside the file get 206.
TEST(FileServeTest, RangesThatCannotApplyGiveTheWholeFile) {
  ScratchDir dir;
  std::string empty = dir.Write("empty.txt", "");
  std::string ten = dir.Write("ten.txt", "0123456789");
  struct Case {
    const char* name;
    std::string path;
    const char* range;
    int status;
    std::uint64_t body_size;
  } cases[] = {
      {"empty file", empty, "bytes=0-99", 200, 0},
      {"overlapping ranges larger than the file", ten, "bytes=0-9,0-9", 200,
       10},
      {"two ranges within the file", ten, "bytes=0-1,5-6", 206, 0},
  };
  for (const auto& c : cases) {
    auto served = Serve(c.path, "f.txt", {{"Range", c.range}});
    EXPECT_EQ(served.status, c.status) << c.name;
    // Body size is compared only for whole-file replies, where it must equal the file's size.
    if (c.status == 200) {
      EXPECT_EQ(served.body_size, c.body_size) << c.name;
    }
  }
}

// The type comes from the preset if there is one, otherwise from the name's extension (matched
// regardless of case, as ".7Z" shows), otherwise from the content: readable text gives text/plain
// and raw bytes give octet-stream.
TEST(FileServeTest, TypeIsTheCallersElseByExtensionElseGuessed) {
  ScratchDir dir;
  std::string text = dir.Write("notes", "plain words\n");
  // The length is given so the leading NUL byte is kept rather than ending the string.
  std::string binary = dir.Write("blob", std::string("\x00\x01\x02", 3));
  struct Case {
    std::string path;
    const char* name;
    std::string preset;
    const char* expected;
  } cases[] = {
      {text, "report.7Z", "", "application/x-7z-compressed"},
      {text, "notes", "", "text/plain; charset=utf-8"},
      {binary, "blob", "", "application/octet-stream"},
      {binary, "a.json", "application/x-custom", "application/x-custom"},
  };
  for (const auto& c : cases) {
    auto served = Serve(c.path, c.name, {}, c.preset);
    EXPECT_EQ(served.response.Header("Content-Type"), c.expected) << c.name;
    // Every case has the same Last-Modified, built from the fixed time Serve passes in.
    EXPECT_EQ(served.response.Header("Last-Modified"),
              "Tue, 14 Nov 2023 22:13:20 GMT");
  }
}

// ServeContent is given no entity tag, so only the wildcard matches: If-None-Match "*" gives 304
// and If-Match "*" passes, while a named tag matches nothing, which gives 200 and 412.
TEST(FileServeTest, EntityTagConditionsOnARepresentationWithoutOne) {
  ScratchDir dir;
  std::string ten = dir.Write("ten.txt", "0123456789");
  struct Case {
    const char* header;
    const char* value;
    int status;
  } cases[] = {
      {"If-None-Match", "*", 304},
      {"If-None-Match", "\"abc\"", 200},
      {"If-Match", "*", 200},
      {"If-Match", "\"abc\"", 412},
  };
  for (const auto& c : cases) {
    auto served = Serve(ten, "ten.txt", {{c.header, c.value}});
    EXPECT_EQ(served.status, c.status) << c.header << ": " << c.value;
  }
}

// Whoever opens a file by a name holding a NUL has opened the name cut at the
// NUL; the reply must not send that file under the whole name's type.
TEST(FileServeTest, ANameHoldingANulGetsNotFoundAndNoFile) {
  ScratchDir dir;
  std::string page = dir.Write("index.html", "<p>docs</p>");
  // The length of 15 keeps the NUL and the ".png" after it inside the name.
  auto served = Serve(page, std::string("index.html\0.png", 15), {});
  EXPECT_EQ(served.status, 404);
  EXPECT_NE(served.response.Header("Content-Type"), "image/png");
  for (const auto& piece : served.response.body())
    EXPECT_EQ(piece.file, nullptr);
}

// Header values may carry names and paths from outside: none of them can end
// its line and start a header or body of its own.
TEST(ResponseHeaderTest, LineBreaksAndNulInValuesBecomeBlanks) {
  // CR, LF and NUL each become one space, so "\r\n\r\n" turns into four spaces and no line can end
  // inside a value; tabs and UTF-8 bytes are left alone.
  web::Response response;
  const char kName[] =
      "attachment; filename=\"a\r\nX-Injected: 1\r\n\r\n<script>\0\"";
  // sizeof minus one drops only the literal's closing NUL and keeps the one inside the value.
  response.SetHeader("Content-Disposition",
                     std::string(kName, sizeof kName - 1));
  response.AddHeader("Location", "/a\nb\rc");
  response.SetHeader("X-Plain", "tab\tand \xC3\xA9 stay");
  EXPECT_EQ(response.Header("Content-Disposition"),
            "attachment; filename=\"a  X-Injected: 1    <script> \"");
  EXPECT_EQ(response.Header("Location"), "/a b c");
  EXPECT_EQ(response.Header("X-Plain"), "tab\tand \xC3\xA9 stay");
}

}  // namespace
