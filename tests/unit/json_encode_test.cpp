/*
 * Pins the exact JSON text that EncodeJson writes for the CommonRes envelope, the report and issue
 * models, DTOs and plain strings, and checks that the text decodes back through DecodeJson. Keys
 * come in a fixed order with no spaces, and numbers and booleans are written bare. Strings escape
 * the quote, backslash, control bytes and the characters <, > and &, and each stray byte of
 * ill-formed UTF-8 becomes one U+FFFD. A byte-at-a-time reference encoder in the file restates
 * those escapes on its own terms. Random and oversized inputs compare the real encoder against it,
 * both alone and inside a list reply.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "type_def/dto.h"
#include "type_def/json_codec.h"
#include "type_def/models.h"

namespace {

using type_def::CommonRes;
using type_def::CommonResWithData;
using type_def::EncodeJson;
using type_def::ToRawJson;

// Gives every ReportModel field a non-default value, including a negative Code, an empty Args, a
// newline and the characters <, > and &, so one encoding shows every key and the main escapes.
type_def::ReportModel SampleReport() {
  type_def::ReportModel r;
  r.Id = 7;
  r.Type = "collision";
  r.Name = "Axis 3 <stop> & halt";
  r.EventId = "report_20240501_10_00_00";
  r.Info = "i";
  r.Source = 1;
  r.Overdue = 1;
  r.Code = -5;
  r.Description = "line1\nline2";
  r.FilePath = "/root/tulm_ws/report/report_20240501_10_00_00.7z";
  r.FileSize = 2048;
  r.Status = 3;
  r.Progress = 100;
  r.AttchmentPaths = "/a.log,/b";
  r.Args = "";
  r.LogTime = 15;
  r.EventTime = "2024-05-01 10:00:00.000";
  r.CreatedTime = "2024-05-01 10:00:01.234";
  return r;
}

// An empty Data is written as null, and an empty Msg still appears as "", so the envelope carries
// the keys Code, Data and Msg in that order for every kind of payload.
TEST(JsonEncode, EnvelopeAlwaysHasCodeDataMsg) {
  EXPECT_EQ(EncodeJson(CommonRes{1, {}, {}}),
            R"({"Code":1,"Data":null,"Msg":""})");
  EXPECT_EQ(EncodeJson(CommonResWithData(1, true)),
            R"({"Code":1,"Data":true,"Msg":""})");
  // The explicit int64 zero shows that a zero payload is written as 0, not as null.
  EXPECT_EQ(EncodeJson(CommonResWithData(3001, std::int64_t{0}, "not found")),
            R"({"Code":3001,"Data":0,"Msg":"not found"})");
  EXPECT_EQ(
      EncodeJson(
          CommonRes{-1, {}, "Can not format eventTime by layout YYYY-MM-DD"}),
      R"({"Code":-1,"Data":null,"Msg":"Can not format eventTime by layout YYYY-MM-DD"})");
  // An empty vector is written as [] rather than null.
  EXPECT_EQ(
      EncodeJson(CommonResWithData(1, std::vector<type_def::ReportModel>{})),
      R"({"Code":1,"Data":[],"Msg":""})");
}

// The expected keys follow a fixed, non-alphabetical order (Id, Type, Name, EventId and so on).
// The raw strings are concatenated only to fit the lines, since the output has no spaces or
// breaks.
TEST(JsonEncode, ReportModelKeysInFieldOrder) {
  EXPECT_EQ(
      EncodeJson(CommonResWithData(1, SampleReport())),
      R"({"Code":1,"Data":{"Id":7,"Type":"collision","Name":"Axis 3 \u003cstop\u003e \u0026 halt",)"
      R"("EventId":"report_20240501_10_00_00","Info":"i","Source":1,"Overdue":1,"Code":-5,)"
      R"("Description":"line1\nline2","FilePath":"/root/tulm_ws/report/report_20240501_10_00_00.7z",)"
      R"("FileSize":2048,"Status":3,"Progress":100,"AttchmentPaths":"/a.log,/b","Args":"",)"
      R"("LogTime":15,"EventTime":"2024-05-01 10:00:00.000","CreatedTime":"2024-05-01 10:00:01.234"},)"
      R"("Msg":""})");
}

TEST(JsonEncode, IssueModelListWithBoolAutoUpload) {
  type_def::IssueModel a;
  a.Id = 1;
  a.EventId = "report_x";
  a.EventTime = "2024-05-01 10:00:00.000";
  a.Status = 4;
  a.Iid = 12;
  a.Title = "t";
  a.Url = "http://h:8001/tulm/QV/-/issues/12";
  a.AttachmentUrl = "http://h:8001/tulm/QV/uploads/x.7z";
  a.AutoUpload = true;
  type_def::IssueModel b;
  // b keeps every other field at its default, so its object shows empty strings, zeros and false
  // instead of leaving those keys out.
  b.Id = 2;
  EXPECT_EQ(
      EncodeJson(std::vector<type_def::IssueModel>{a, b}),
      R"([{"Id":1,"EventId":"report_x","EventTime":"2024-05-01 10:00:00.000","Status":4,)"
      R"("Iid":12,"Title":"t","Url":"http://h:8001/tulm/QV/-/issues/12",)"
      R"("AttachmentUrl":"http://h:8001/tulm/QV/uploads/x.7z","AutoUpload":true},)"
      R"({"Id":2,"EventId":"","EventTime":"","Status":0,"Iid":0,"Title":"","Url":"",)"
      R"("AttachmentUrl":"","AutoUpload":false}])");
}

TEST(JsonEncode, DtosAndFlexibleInt) {
  type_def::CreateReportDto dto;
  dto.Source = -3;
  dto.AttchmentPaths = {"/a", "/b"};
  dto.AutoUpload = true;
  EXPECT_EQ(
      EncodeJson(dto),
      R"({"EventTime":"","Source":-3,"Code":0,"Type":"","Name":"","Info":"",)"
      R"("Description":"","AttchmentPaths":["/a","/b"],"Args":"","LogTime":0,)"
      R"("AutoUpload":true})");
  // FlexibleInt values are written as bare integers, the negative one included, and this DTO's
  // keys are lower camel case, unlike the models.
  EXPECT_EQ(EncodeJson(type_def::UploadReportToIssueDto{
                type_def::FlexibleInt{12}, type_def::FlexibleInt{-7}}),
            R"({"reportId":12,"issueIid":-7})");
  type_def::QuerySettingsDto s;
  s.CompressedFileFormat = "7z";
  s.CompressionLevel = 5;
  s.UserName = "op";
  EXPECT_EQ(
      EncodeJson(s),
      R"({"CompressedFileFormat":"7z","CompressionLevel":5,"DBMaxNumber":0,"DBMaxDay":0,)"
      R"("FileMaxNumber":0,"FileMaxDay":0,"UserName":"op","AutoUpload":false})");
}

// Each case pairs raw input bytes with the quoted JSON expected. The forward slash and byte 0x7f
// pass unescaped, and well-formed multibyte sequences are copied byte for byte. The three-byte
// constructor keeps the embedded NUL, which a C string literal alone would cut off.
TEST(JsonEncode, TextEscapes) {
  const struct {
    std::string in;
    std::string want;  // the JSON text
  } cases[] = {
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80\""},
      // Ill-formed UTF-8: every stray byte becomes one U+FFFD.
      {"a\xff", "\"a\xef\xbf\xbd\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // truncated sequence
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // overlong "/"
      // A surrogate half.
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      // Beyond U+10FFFF.
      {"\xf4\x90\x80\x80",
       "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\x80ok", "\"\xef\xbf\xbdok\""},
  };
  for (const auto& c : cases) {
    // Labels any failure with the input that caused it.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EncodeJson(c.in), c.want);
  }
}

TEST(JsonEncode, StoredTextWithIllFormedUtf8StillMakesAReply) {
  type_def::ReportModel r;
  r.Description = "Gr\xfc\xdf";  // Latin-1 bytes from an old client
  std::string out = EncodeJson(CommonResWithData(1, r));
  // Each of the two ill-formed bytes became one U+FFFD, so stored text that is not UTF-8 still
  // yields a reply.
  EXPECT_NE(out.find(R"("Description":"Gr)"
                     "\xef\xbf\xbd\xef\xbf\xbd"
                     R"(")"),
            std::string::npos);
  // The reply is valid JSON again.
  CommonRes back;
  // The whole reply parses, and Data comes back as raw JSON text, which is then decoded on its own
  // into the row.
  ASSERT_TRUE(type_def::DecodeJson(out, back).ok());
  type_def::ReportModel r2;
  ASSERT_TRUE(type_def::DecodeJson(back.Data.text, r2).ok());
  EXPECT_EQ(r2.Description, "Gr\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(JsonEncode, RoundTripThroughTheEnvelope) {
  type_def::ReportModel r = SampleReport();
  std::string text = EncodeJson(
      CommonResWithData(1, std::vector<type_def::ReportModel>{r, r}));
  CommonRes res;
  ASSERT_TRUE(type_def::DecodeJson(text, res).ok());
  EXPECT_EQ(res.Code, 1);
  EXPECT_EQ(res.Msg, "");
  // Data read back is the same compact text that was written.
  EXPECT_EQ(res.Data, ToRawJson(std::vector<type_def::ReportModel>{r, r}));
  std::vector<type_def::ReportModel> rows;
  ASSERT_TRUE(type_def::DecodeJson(res.Data.text, rows).ok());
  ASSERT_EQ(rows.size(), 2u);
  // Comparing encodings, rather than the structs themselves, checks every field of the decoded row
  // without needing equality on ReportModel.
  EXPECT_EQ(EncodeJson(rows[1]), EncodeJson(r));
  // Re-encoding the decoded envelope gives the original text, so Data's raw text is written back
  // unchanged.
  EXPECT_EQ(EncodeJson(res), text);
}

// The escaping rules one byte at a time, the slow and obvious way: the
// encoder's runs, its UTF-8 check and its growing buffer must give the same.
std::string ReferenceJsonString(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // For bytes at or above 0x80, Utf8SequenceLength decides. Zero means no well-formed sequence
    // starts here, so one U+FFFD is written and the scan moves on by one byte; otherwise the whole
    // sequence is copied. This is why the truncated pair "\xe2\x82" gives two replacements.
    if (c >= 0x80) {
      std::size_t n =
          type_def::detail::Utf8SequenceLength(std::string_view(s).substr(i));
      if (n == 0) {
        out += "\xef\xbf\xbd";
        ++i;
      } else {
        out.append(s, i, n);
        i += n;
      }
      continue;
    }
    char buf[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

TEST(JsonEncode, MatchesAByteByByteReferenceAndOutgrowsItsEstimate) {
  // The fixed seed makes the random inputs the same on every run.
  std::mt19937 rng(7);
  std::vector<std::string> texts = {
      std::string(10000, '<'),  // six output bytes for every input byte
      std::string(5000, '\x01') + "tail",
      std::string(3000, 'a') + "\xff" + std::string(3000, 'b'),
  };
  // Random bytes, random ASCII, and random well-formed text with escapes.
  const std::string pieces[] = {"a",
                                "Z",
                                "<",
                                "&",
                                "\"",
                                "\\",
                                "\n",
                                "\x1f",
                                "\xc3\xbc",
                                "\xe2\x82\xac",
                                "\xf0\x9f\x98\x80",
                                "\xed\xa0\x80",
                                "\x80"};
  // Each of the 200 rounds adds one string of arbitrary bytes and one built from pieces, each 0 to
  // 299 units long.
  for (int k = 0; k < 200; ++k) {
    std::string bytes, mixed;
    const int len = static_cast<int>(rng() % 300);
    for (int i = 0; i < len; ++i) {
      bytes += static_cast<char>(rng() % 256);
      mixed += pieces[rng() % std::size(pieces)];
    }
    texts.push_back(bytes);
    texts.push_back(mixed);
  }
  for (const std::string& t : texts) {
    ASSERT_EQ(EncodeJson(t), ReferenceJsonString(t)) << t.size();
  }
  // A whole list of them as one reply, as a list endpoint sends it.
  std::vector<type_def::ReportModel> rows(texts.size());
  std::string want = R"({"Code":1,"Data":[)";
  for (std::size_t k = 0; k < rows.size(); ++k) {
    rows[k].Description = texts[k];
    // Alternating the two int64 extremes covers both ends of integer formatting in one list.
    rows[k].Id = k % 2 ? std::numeric_limits<std::int64_t>::min()
                       : std::numeric_limits<std::int64_t>::max();
    if (k) want += ',';
    // Each expected row starts from the encoding of a default ReportModel and has its Id and
    // Description spliced in. The counts 6 and 16 are the lengths of the texts "Id":0 and
    // "Description":"".
    std::string row = EncodeJson(type_def::ReportModel{});
    row.replace(row.find(R"("Id":0)"), 6,
                "\"Id\":" + std::to_string(rows[k].Id));
    row.replace(row.find(R"("Description":"")"), 16,
                "\"Description\":" + ReferenceJsonString(texts[k]));
    want += row;
  }
  want += R"(],"Msg":""})";
  EXPECT_EQ(EncodeJson(CommonResWithData(1, rows)), want);
}

// AppendJsonString adds the quoted text after what the string already held, without clearing it.
TEST(JsonEncode, AppendKeepsWhatTheStringHeld) {
  std::string out = "prefix:";
  type_def::detail::AppendJsonString(out, "a<b");
  EXPECT_EQ(out, R"(prefix:"a\u003cb")");
}

}  // namespace
