// The envelope written in one pass gives the same text as the envelope built
// from a separately encoded Data.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "type_def/json_codec.h"
#include "type_def/models.h"

namespace {

TEST(EncodeCommonResTest, SameTextAsTheEnvelopeWithEncodedData) {
  std::vector<type_def::ReportModel> rows(3);
  rows[0].Id = 1;
  rows[0].Info = "<a & b>";
  rows[1].Id = 2;
  rows[1].Description = "line\nbreak \"quoted\" \xff";
  rows[2].Id = 3;
  const std::vector<type_def::ReportModel> none;
  EXPECT_EQ(type_def::EncodeCommonRes(1, rows),
            type_def::EncodeJson(type_def::CommonResWithData(1, rows)));
  EXPECT_EQ(type_def::EncodeCommonRes(1, none),
            R"({"Code":1,"Data":[],"Msg":""})");
  EXPECT_EQ(type_def::EncodeCommonRes(-1, true, "a<b"),
            R"({"Code":-1,"Data":true,"Msg":"a\u003cb"})");
  EXPECT_EQ(type_def::EncodeCommonRes(3001, rows[2]),
            type_def::EncodeJson(type_def::CommonResWithData(3001, rows[2])));
}

}  // namespace
