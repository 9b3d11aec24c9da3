/*
 * Feeds DecodeJson inputs built to strain a parser: 100000-deep nesting, numbers beyond any
 * integer or double, megabytes of white space or digits, and thousands of randomly mutated bodies.
 * The tests check that decoding returns an error instead of crashing or throwing, and that error
 * texts stay short. Fields other than the bad one must still be filled. CommonRes's free-form Data
 * member keeps raw JSON text, so deep or huge values pass through it untouched while typed fields
 * reject them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "type_def/dto.h"
#include "type_def/json_codec.h"

namespace {

using type_def::CommonRes;
using type_def::CreateReportDto;
using type_def::DecodeJson;

TEST(JsonBadInput, DeepNestingNeitherOverflowsNorFails) {
  // The test passes only if neither the unclosed nor the closed form of this depth overflows the
  // stack.
  constexpr int kDepth = 100000;
  std::string open(kDepth, '[');
  std::string closed = open + std::string(kDepth, ']');

  CreateReportDto dto;
  EXPECT_FALSE(DecodeJson(open, dto).ok());  // never closed

  // Well-formed but deep: a free-form member keeps it whole, a typed field
  // reports it.
  CommonRes res;
  ASSERT_TRUE(
      DecodeJson(R"({"Code":1,"Data":)" + closed + R"(,"Msg":"m"})", res).ok());
  EXPECT_EQ(res.Data.text, closed);
  EXPECT_EQ(res.Msg, "m");
  EXPECT_EQ(type_def::EncodeJson(res),
            R"({"Code":1,"Data":)" + closed + R"(,"Msg":"m"})");

  std::string objects;
  for (int k = 0; k < kDepth; ++k) objects += R"({"a":)";
  objects += "1" + std::string(kDepth, '}');
  // Info is a string field, so the 100000-deep object fails there. The equally deep array under
  // Unknown is skipped, and Name before both still decodes.
  platform::Error err = DecodeJson(
      R"({"Name":"n","Info":)" + objects + R"(,"Unknown":)" + closed + "}",
      dto);
  EXPECT_EQ(err.text(),
            "json: cannot decode object into field Info of type string");
  EXPECT_EQ(dto.Name, "n");
}

TEST(JsonBadInput, HugeNumbers) {
  // Every literal here is JSON, however far beyond a double: it fails its own
  // field only.
  const std::string cases[] = {
      std::string(400, '9'),
      "-" + std::string(400, '9'),
      "1e400",
      "-1E+400",
      "1e308",
      "18446744073709551616",
      "0." + std::string(5000, '1'),
  };
  for (const auto& code : cases) {
    SCOPED_TRACE(code.substr(0, 30));
    CreateReportDto dto;
    platform::Error err =
        DecodeJson(R"({"Name":"n","Code":)" + code + R"(,"Args":"a"})", dto);
    ASSERT_FALSE(err.ok());
    // The error starts with at most the literal's first 20 characters, names the field and stays
    // under 400 characters, even for the 5000-digit fraction.
    EXPECT_EQ(err.text().rfind(
                  "json: cannot decode number " +
                      code.substr(0, std::min<std::size_t>(code.size(), 20)),
                  0),
              0u)
        << err.text();
    EXPECT_NE(err.text().find(" into field Code of type int64"),
              std::string::npos)
        << err.text();
    EXPECT_LT(err.text().size(), 400u)
        << "error text must stay a short log line";
    EXPECT_EQ(dto.Name, "n");
    EXPECT_EQ(dto.Args, "a");
    EXPECT_EQ(dto.Code, 0);
  }

  // A free-form value keeps such a number as written, and a FlexibleInt stops
  // at it.
  CommonRes res;
  ASSERT_TRUE(
      DecodeJson(R"({"Data":[1e400,2,-1e999,3.5],"Msg":"m"})", res).ok());
  EXPECT_EQ(res.Data.text, "[1e400,2,-1e999,3.5]");
  EXPECT_EQ(res.Msg, "m");
  type_def::UploadReportToIssueDto up;
  // Decoding stops at reportId's huge number, so issueIid keeps 7 and the later 8 is never read.
  platform::Error err =
      DecodeJson(R"({"issueIid":7,"reportId":1e400,"issueIid":8})", up);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(type_def::ToInt64(up.IssueIid), 7);

  // Not JSON, huge or not: nothing is decoded.
  for (const char* code : {"1e400x", "01e400", "1e400.5", "--1e400"}) {
    CreateReportDto dto;
    EXPECT_FALSE(
        DecodeJson(std::string(R"({"Name":"n","Code":)") + code + "}", dto)
            .ok())
        << code;
    // The whole body is invalid, so even Name, which precedes the bad literal, stays empty.
    EXPECT_EQ(dto.Name, "") << code;
  }
}

TEST(JsonBadInput, TenMegabytesOfWhiteSpace) {
  // 10 MiB of spaces with every seventh byte swapped for tab, carriage return or newline in turn:
  // k = 0 gives '\t', 7 gives '\r', 14 gives '\n'. White space alone is no JSON value and fails;
  // with an object after it the body decodes.
  std::string ws(10 << 20, ' ');
  for (std::size_t k = 0; k < ws.size(); k += 7) ws[k] = "\t\r\n"[k % 3];
  CreateReportDto dto;
  platform::Error err = DecodeJson(ws, dto);
  ASSERT_FALSE(err.ok());
  EXPECT_LT(err.text().size(), 400u);
  ASSERT_TRUE(DecodeJson(ws + R"({"Name":"n"})" + "\n", dto).ok());
  EXPECT_EQ(dto.Name, "n");
}

TEST(JsonBadInput, HugeTextInAFlexibleIntGivesAShortError) {
  type_def::UploadReportToIssueDto dto;
  // A 1 MiB run of digits ending in x; the error must not quote it in full.
  platform::Error err =
      DecodeJson(R"({"reportId":")" + std::string(1 << 20, '7') + "x\"}", dto);
  ASSERT_FALSE(err.ok());
  EXPECT_LT(err.text().size(), 200u);
}

TEST(JsonBadInput, ArbitraryBytesNeverCrashOrThrow) {
  const std::string seeds[] = {
      R"({"EventTime":"2024-05-01 10:00:00.000","Source":1,"Code":2,"AttchmentPaths":["/a"],"AutoUpload":true})",
      R"({"Code":1,"Data":{"x":[1,2,{"y":null}],"z":"\u00fc"},"Msg":"\ud83d\ude00"})",
      R"({"reportId":" 12 ","issueIid":7})",
  };
  // The fixed seed makes the 3000 mutated bodies the same on every run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string body = seeds[round % 3];
    // Each round applies 1 to 8 edits to one of the three seeds. An edit overwrites a byte, erases
    // up to 4 bytes, inserts one character from the list below, or inserts a prefix of the body.
    int edits = 1 + static_cast<int>(rng() % 8);
    // The empty check keeps the modulo by body.size() from dividing by zero after erases.
    for (int e = 0; e < edits && !body.empty(); ++e) {
      std::size_t at = rng() % body.size();
      switch (rng() % 4) {
        case 0:
          body[at] = static_cast<char>(rng() & 0xFF);
          break;
        case 1:
          body.erase(at, 1 + rng() % 4);
          break;
        case 2:
          // Index 16 of this modulo is the literal's terminating NUL, so a NUL byte can be
          // inserted too.
          body.insert(at, 1, "{}[]\",:\\0-e.tn\xff\xc3"[rng() % 17]);
          break;
        case 3:
          body.insert(at, body.substr(0, rng() % body.size()));
          break;
      }
    }
    CreateReportDto a;
    CommonRes b;
    type_def::UploadReportToIssueDto c;
    // Whatever partial state the three decodes left must encode to JSON that parses again. The
    // second check decodes a's encoding back into a itself.
    EXPECT_NO_THROW({
      (void)DecodeJson(body, a);
      (void)DecodeJson(body, b);
      (void)DecodeJson(body, c);
      // Whatever was decoded encodes again as valid JSON.
      CommonRes again;
      ASSERT_TRUE(DecodeJson(type_def::EncodeJson(b), again).ok()) << body;
      ASSERT_TRUE(DecodeJson(type_def::EncodeJson(a), a).ok()) << body;
    });
  }
}

}  // namespace
