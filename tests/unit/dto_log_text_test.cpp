#include <gtest/gtest.h>

#include "platform/format.h"
#include "type_def/dto.h"
#include "type_def/json_codec.h"

namespace {

// Handlers log request records and envelopes as further values: the 8-bit
// Source, the flexible integers and the free-form Data must print as numbers
// and text, not as characters or raw bytes.
TEST(DtoLogText, RecordsPrintThroughTheirFieldTables) {
  type_def::CreateReportDto dto;
  dto.EventTime = "2024-05-01 10:00:00.000";
  dto.Source = 5;
  dto.Code = -2;
  // A bare one-letter literal here trips a false -Wrestrict of GCC 12.
  dto.Name = std::string("n");
  dto.AttchmentPaths = {"/a", "/b"};
  dto.LogTime = 15;
  dto.AutoUpload = true;
  EXPECT_EQ(platform::FormatMessage(
                "There are similar event reports being processed: ", dto),
            "There are similar event reports being processed:  "
            "{2024-05-01 10:00:00.000 5 -2  n   [/a /b]  15 true}");

  type_def::UploadReportToIssueDto up{type_def::FlexibleInt{12},
                                      type_def::FlexibleInt{7}};
  EXPECT_EQ(platform::FormatMessage("%+v", up), "{ReportId:12 IssueIid:7}");

  EXPECT_EQ(platform::FormatMessage("%v", type_def::CommonResWithData(1, true)),
            "{1 true }");
  EXPECT_EQ(platform::FormatMessage("%v", type_def::CommonRes{}), "{0 null }");
}

}  // namespace
