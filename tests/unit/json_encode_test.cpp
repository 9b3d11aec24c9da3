#include <gtest/gtest.h>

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

TEST(JsonEncode, EnvelopeAlwaysHasCodeDataMsg) {
  EXPECT_EQ(EncodeJson(CommonRes{1, {}, {}}),
            R"({"Code":1,"Data":null,"Msg":""})");
  EXPECT_EQ(EncodeJson(CommonResWithData(1, true)),
            R"({"Code":1,"Data":true,"Msg":""})");
  EXPECT_EQ(EncodeJson(CommonResWithData(3001, std::int64_t{0}, "not found")),
            R"({"Code":3001,"Data":0,"Msg":"not found"})");
  EXPECT_EQ(
      EncodeJson(
          CommonRes{-1, {}, "Can not format eventTime by layout YYYY-MM-DD"}),
      R"({"Code":-1,"Data":null,"Msg":"Can not format eventTime by layout YYYY-MM-DD"})");
  EXPECT_EQ(
      EncodeJson(CommonResWithData(1, std::vector<type_def::ReportModel>{})),
      R"({"Code":1,"Data":[],"Msg":""})");
}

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
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EncodeJson(c.in), c.want);
  }
}

TEST(JsonEncode, StoredTextWithIllFormedUtf8StillMakesAReply) {
  type_def::ReportModel r;
  r.Description = "Gr\xfc\xdf";  // Latin-1 bytes from an old client
  std::string out = EncodeJson(CommonResWithData(1, r));
  EXPECT_NE(out.find(R"("Description":"Gr)"
                     "\xef\xbf\xbd\xef\xbf\xbd"
                     R"(")"),
            std::string::npos);
  // The reply is valid JSON again.
  CommonRes back;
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
  EXPECT_EQ(EncodeJson(rows[1]), EncodeJson(r));
  EXPECT_EQ(EncodeJson(res), text);
}

}  // namespace
