/*
 * Pins DecodeJson's rules for typed records. Keys match without regard to case, a later key wins,
 * unknown keys are skipped and null gives the zero value. A field of the wrong type or out of
 * range reports an error naming it while the other fields still decode, but a FlexibleInt failure
 * stops every field after it. Records list their members through a static Fields() tuple of
 * MakeField entries; the local User and Issue types use this to test nested records, lists,
 * optional members and RawJson values kept as compact text. Ill-formed UTF-8 and lone surrogates
 * in texts become U+FFFD.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controllers/event_dto.h"
#include "type_def/dto.h"
#include "type_def/json_codec.h"
#include "type_def/models.h"

namespace {

using type_def::CreateReportDto;
using type_def::DecodeJson;
using type_def::FlexibleInt;
using type_def::ToInt64;
using type_def::UploadReportToIssueDto;

// A nested record shaped like the tracker's replies: snake-case keys, nested
// records, lists of records and texts, an optional record and a free-form
// value.
struct User {
  std::int64_t ID = 0;
  std::string Username;
  // Each entry pairs a member name, which errors join into paths such as Assignees.ID, with its
  // JSON key and member pointer.
  static constexpr auto Fields() {
    return std::make_tuple(
        platform::MakeField("ID", "id", "", &User::ID),
        platform::MakeField("Username", "username", "", &User::Username));
  }
};
struct Issue {
  std::int64_t IID = 0;
  std::vector<std::string> Labels;
  std::vector<User> Assignees;
  User Author;
  std::optional<User> ClosedBy;
  type_def::RawJson Milestone;
  bool HasTasks = false;
  static constexpr auto Fields() {
    using platform::MakeField;
    return std::make_tuple(
        MakeField("IID", "iid", "", &Issue::IID),
        MakeField("Labels", "labels", "", &Issue::Labels),
        MakeField("Assignees", "assignees", "", &Issue::Assignees),
        MakeField("Author", "author", "", &Issue::Author),
        MakeField("ClosedBy", "closed_by", "", &Issue::ClosedBy),
        MakeField("Milestone", "milestone", "", &Issue::Milestone),
        MakeField("HasTasks", "has_tasks", "", &Issue::HasTasks));
  }
};

struct FlexCase {
  // Spliced in as written, so quotes and escapes belong to this text.
  std::string value;  // JSON text of "reportId"
  bool ok;
  std::int64_t want;  // when ok
};

// A number, or a decimal text trimmed of white space with one optional sign, decodes if it fits
// int64; null gives 0. Fractions, exponents, hex, other types and values one past INT64_MAX fail.
TEST(JsonDecodeFlexibleInt, NumberOrDecimalText) {
  const FlexCase cases[] = {
      {"12", true, 12},
      {R"(" 12 ")", true, 12},
      {R"("7")", true, 7},
      {R"("+5")", true, 5},
      {R"("-42")", true, -42},
      {R"("\t007\n")", true, 7},
      {R"("\u00a012\u3000")", true, 12},  // Unicode spaces are trimmed too
      {"null", true, 0},
      {"-9223372036854775808", true, INT64_MIN},
      {R"("9223372036854775807")", true, INT64_MAX},
      {R"("12abc")", false, 0},
      {R"("")", false, 0},
      {R"("  ")", false, 0},
      {R"("+")", false, 0},
      {R"("+-5")", false, 0},
      {R"("1 2")", false, 0},
      {R"("0x10")", false, 0},
      {R"("9223372036854775808")", false, 0},
      {"9223372036854775808", false, 0},
      {"1.5", false, 0},
      {"12.0", false, 0},
      {"1e2", false, 0},
      {"true", false, 0},
      {"[12]", false, 0},
      {R"({"v":12})", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    UploadReportToIssueDto dto;
    // 99 is set before each decode, so a failure can be told apart from a decode to 0.
    dto.ReportId = FlexibleInt{99};
    platform::Error err = DecodeJson(R"({"reportId":)" + c.value + "}", dto);
    EXPECT_EQ(err.ok(), c.ok) << (err.ok() ? "" : err.text());
    // A failure keeps the old value.
    EXPECT_EQ(ToInt64(dto.ReportId), c.ok ? c.want : 99);
    if (!c.ok) {
      EXPECT_NE(err.text().find("ReportId"), std::string::npos) << err.text();
    }
  }
}

// Decoding stops at the bad FlexibleInt, so issueIid keeps its first value 7 and the later 9 is
// never applied.
TEST(JsonDecodeFlexibleInt, FailureStopsTheFieldsAfterIt) {
  UploadReportToIssueDto dto;
  platform::Error err =
      DecodeJson(R"({"issueIid":"7","reportId":"12abc","issueIid":9})", dto);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(
      err.text(),
      R"(json: field ReportId: cannot read "12abc" as a decimal integer)");
  // Set before the failure, not overwritten after it.
  EXPECT_EQ(ToInt64(dto.IssueIid), 7);
  EXPECT_EQ(ToInt64(dto.ReportId), 0);

  // The failure wins over an earlier wrong-type error of another field.
  struct Mixed {
    std::int64_t A = 0;
    FlexibleInt B{};
    std::string C;
    static constexpr auto Fields() {
      return std::make_tuple(platform::MakeField("A", "A", "", &Mixed::A),
                             platform::MakeField("B", "B", "", &Mixed::B),
                             platform::MakeField("C", "C", "", &Mixed::C));
    }
  } m;
  err = DecodeJson(R"({"A":"x","B":true,"C":"c"})", m);
  EXPECT_EQ(err.text(),
            "json: cannot decode bool into field B of type FlexibleInt (an "
            "integer or a text "
            "holding one)");
  EXPECT_EQ(m.C, "");
}

// Source is int8, so 300 fails that field alone: Source stays 0, and every key before and after it
// decodes.
TEST(JsonDecode, SourceOutOfRangeFailsAloneAndOthersDecode) {
  CreateReportDto dto;
  platform::Error err = DecodeJson(
      R"({"EventTime":"2024-05-01 10:00:00.000","Source":300,"Code":42,"Type":"t","Name":"n",)"
      R"("Info":"i","Description":"d","AttchmentPaths":["/a","/b"],"Args":"x","LogTime":-1,)"
      R"("AutoUpload":true})",
      dto);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(),
            "json: cannot decode number 300 into field Source of type int8");
  EXPECT_EQ(dto.Source, 0);
  EXPECT_EQ(dto.EventTime, "2024-05-01 10:00:00.000");
  EXPECT_EQ(dto.Code, 42);
  EXPECT_EQ(dto.Type, "t");
  EXPECT_EQ(dto.Name, "n");
  EXPECT_EQ(dto.Info, "i");
  EXPECT_EQ(dto.Description, "d");
  EXPECT_EQ(dto.AttchmentPaths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(dto.Args, "x");
  EXPECT_EQ(dto.LogTime, -1);
  EXPECT_TRUE(dto.AutoUpload);
}

struct FieldCase {
  std::string body;
  std::string error;  // empty: success
};

// Ranges follow each field's width: int8 takes -128 to 127, int64 its full range. Fractions and
// exponents fail even when whole, while -0 reads as 0.
TEST(JsonDecode, IntegerRangesAndWrongTypes) {
  const FieldCase cases[] = {
      {R"({"Source":127})", ""},
      {R"({"Source":-128})", ""},
      {R"({"Source":128})",
       "json: cannot decode number 128 into field Source of type int8"},
      {R"({"Source":-129})",
       "json: cannot decode number -129 into field Source of type int8"},
      {R"({"Code":9223372036854775807})", ""},
      {R"({"Code":-9223372036854775808})", ""},
      {R"({"Code":9223372036854775808})",
       "json: cannot decode number 9223372036854775808 into field Code of type "
       "int64"},
      {R"({"Code":-9223372036854775809})",
       "json: cannot decode number -9223372036854775809 into field Code of "
       "type int64"},
      {R"({"Code":1.0})",
       "json: cannot decode number 1.0 into field Code of type int64"},
      {R"({"Code":1e2})",
       "json: cannot decode number 1e2 into field Code of type int64"},
      {R"({"Code":-0})", ""},
      {R"({"Code":"5"})",
       "json: cannot decode string into field Code of type int64"},
      {R"({"Code":true})",
       "json: cannot decode bool into field Code of type int64"},
      {R"({"Type":5})",
       "json: cannot decode number 5 into field Type of type string"},
      {R"({"Type":{"a":1}})",
       "json: cannot decode object into field Type of type string"},
      {R"({"AutoUpload":"true"})",
       "json: cannot decode string into field AutoUpload of type bool"},
      {R"({"AutoUpload":1})",
       "json: cannot decode number 1 into field AutoUpload of type bool"},
      {R"({"AttchmentPaths":"/a"})",
       "json: cannot decode string into field AttchmentPaths of type []string"},
      {R"({"AttchmentPaths":["/a",7]})",
       "json: cannot decode number 7 into field AttchmentPaths of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    CreateReportDto dto;
    // A field of the right type on each side of the tested one is still
    // decoded.
    std::string body = R"({"Name":"before",)" +
                       c.body.substr(1, c.body.size() - 2) +
                       R"(,"Args":"after"})";
    platform::Error err = DecodeJson(body, dto);
    EXPECT_EQ(err.ok() ? "" : err.text(), c.error);
    EXPECT_EQ(dto.Name, "before");
    EXPECT_EQ(dto.Args, "after");
  }
}

// Of two wrong-type fields, the error names LogTime, the first in the body.
TEST(JsonDecode, FirstWrongTypeInBodyOrderIsReported) {
  CreateReportDto dto;
  platform::Error err =
      DecodeJson(R"({"LogTime":"x","Code":"y","Name":"n"})", dto);
  EXPECT_EQ(err.text(),
            "json: cannot decode string into field LogTime of type int64");
  EXPECT_EQ(dto.Name, "n");
}

TEST(JsonDecode, KeysMatchWithoutRegardToCase) {
  for (const char* key : {"id", "Id", "ID", "iD"}) {
    SCOPED_TRACE(key);
    // EventDto's Id takes id in any letter case; below, REPORTID and IssueIid fill their fields
    // the same way.
    controllers::EventDto dto;
    ASSERT_TRUE(DecodeJson(std::string(R"({")") + key + R"(":17})", dto).ok());
    EXPECT_EQ(dto.Id, 17);
  }
  UploadReportToIssueDto up;
  ASSERT_TRUE(DecodeJson(R"({"REPORTID":3,"IssueIid":4})", up).ok());
  EXPECT_EQ(ToInt64(up.ReportId), 3);
  EXPECT_EQ(ToInt64(up.IssueIid), 4);
}

TEST(JsonDecode, AttachmentKeyMustMatchLetterForLetter) {
  const struct {
    const char* key;
    bool filled;
  } cases[] = {
      {"AttchmentPaths", true},
      {"attchmentpaths", true},
      {"ATTCHMENTPATHS", true},
      {"AttachmentPaths", false},  // the usual spelling is a different key
      {"AtchmentPaths", false},
      {"AttchmentPath", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    CreateReportDto dto;
    ASSERT_TRUE(DecodeJson(std::string(R"({"Name":"n",")") + c.key +
                               R"(":["/var/log/a.log"]})",
                           dto)
                    .ok());
    // A key with any other spelling is unknown and skipped, so the list stays empty and the decode
    // still succeeds.
    EXPECT_EQ(dto.AttchmentPaths.size(), c.filled ? 1u : 0u);
    EXPECT_EQ(dto.Name, "n");
  }
}

TEST(JsonDecode, LaterKeyWinsUnknownIgnoredNullGivesZero) {
  CreateReportDto dto;
  dto.Info = "old";
  dto.LogTime = 5;
  dto.AttchmentPaths = {"old"};
  dto.AutoUpload = true;
  // Name takes the last of "a", "b" and "c", since their keys differ only in case, and the Name
  // nested inside extra is never read. Each null resets the old value set above to zero, empty or
  // false.
  ASSERT_TRUE(
      DecodeJson(
          R"({"Name":"a","extra":{"Name":"nested"},"name":"b","NAME":"c",)"
          R"("Info":null,"LogTime":null,"AttchmentPaths":null,"AutoUpload":null,)"
          R"("Unknown":[1,{"x":[]}]})",
          dto)
          .ok());
  EXPECT_EQ(dto.Name, "c");
  EXPECT_EQ(dto.Info, "");
  EXPECT_EQ(dto.LogTime, 0);
  EXPECT_TRUE(dto.AttchmentPaths.empty());
  EXPECT_FALSE(dto.AutoUpload);
}

TEST(JsonDecode, InvalidJsonSetsNothing) {
  const char* bodies[] = {
      R"({"Name":"n","Code":)",
      R"({"Name":"n"} x)",
      R"({"Name":"n",})",
      R"({'Name':'n'})",
      "",
      "   ",
      R"({"Name":"n"}{"Code":1})",
      R"({"Name":"n\u00"})",
      "{\"Name\":\"a\x01b\"}",  // raw control character in a text
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    CreateReportDto dto;
    platform::Error err = DecodeJson(body, dto);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.text().rfind("json: ", 0), 0u) << err.text();
    // Name precedes the fault in most bodies and is still empty, so nothing is filled before
    // validation fails.
    EXPECT_EQ(dto.Name, "");
    EXPECT_EQ(dto.Code, 0);
  }
}

TEST(JsonDecode, TopLevelValueOfWrongTypeOrNull) {
  CreateReportDto dto;
  // An array at top level fails as a whole, while null and an empty object succeed.
  EXPECT_EQ(DecodeJson(R"(["Name"])", dto).text(),
            "json: cannot decode array into value of type object");
  EXPECT_TRUE(DecodeJson("null", dto).ok());
  EXPECT_TRUE(DecodeJson(" {} ", dto).ok());
}

TEST(JsonDecode, NestedRecordsListsOptionalAndRawValue) {
  Issue issue;
  // Assignee keys in either case fill User, and the author's unknown avatar_url is skipped.
  ASSERT_TRUE(
      DecodeJson(
          R"({"iid":12,"labels":["bug","ui"],)"
          R"("assignees":[{"id":1,"username":"a"},{"ID":2,"Username":"b"}],)"
          R"("author":{"id":3,"username":"c","avatar_url":"x"},)"
          R"("closed_by":{"id":4},"milestone":{"title":"<v1>","due":[1,2.50]},)"
          R"("has_tasks":true})",
          issue)
          .ok());
  EXPECT_EQ(issue.IID, 12);
  EXPECT_EQ(issue.Labels, (std::vector<std::string>{"bug", "ui"}));
  ASSERT_EQ(issue.Assignees.size(), 2u);
  EXPECT_EQ(issue.Assignees[1].ID, 2);
  EXPECT_EQ(issue.Assignees[1].Username, "b");
  EXPECT_EQ(issue.Author.Username, "c");
  ASSERT_TRUE(issue.ClosedBy.has_value());
  EXPECT_EQ(issue.ClosedBy->ID, 4);
  // The free-form value is kept as compact text, number literals as written.
  EXPECT_EQ(issue.Milestone.text,
            R"({"title":"\u003cv1\u003e","due":[1,2.50]})");
  EXPECT_TRUE(issue.HasTasks);

  Issue none;
  // A null clears an optional that held a value, and RawJson reads null as null.
  none.ClosedBy = User{};
  ASSERT_TRUE(DecodeJson(R"({"closed_by":null,"milestone":null})", none).ok());
  EXPECT_FALSE(none.ClosedBy.has_value());
  EXPECT_TRUE(none.Milestone.IsNull());
}

TEST(JsonDecode, FreeFormValueKeptAsCompactText) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"[]", "[]"},
      {"{}", "{}"},
      {R"( { "a" : [ ] , "b" : { } , "c" : [ [ ] , [ { } ] ] } )",
       R"({"a":[],"b":{},"c":[[],[{}]]})"},
      {R"([null,false,true,-0.5E+3,"x"])", R"([null,false,true,-0.5E+3,"x"])"},
      // Duplicates are the client's to keep.
      {R"({"k":1,"k":2})", R"({"k":1,"k":2})"},
      {R"("a&b\/")", R"("a\u0026b/")"},
      {"12", "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    type_def::CommonRes res;
    ASSERT_TRUE(DecodeJson(R"({"Data":)" + c.in + "}", res).ok());
    EXPECT_EQ(res.Data.text, c.want);
  }
}

TEST(JsonDecode, ErrorsInNestedRecordsNameTheFieldPath) {
  Issue issue;
  // The error path joins the record's and the member's names. Decoding goes on after the error, so
  // the second assignee keeps Username b with ID 0, and author and iid still decode.
  platform::Error err = DecodeJson(
      R"({"assignees":[{"id":1},{"id":"2","username":"b"}],"author":{"id":5},"iid":3})",
      issue);
  EXPECT_EQ(err.text(),
            "json: cannot decode string into field Assignees.ID of type int64");
  ASSERT_EQ(issue.Assignees.size(), 2u);
  EXPECT_EQ(issue.Assignees[1].ID, 0);
  EXPECT_EQ(issue.Assignees[1].Username, "b");
  EXPECT_EQ(issue.Author.ID, 5);
  EXPECT_EQ(issue.IID, 3);

  // A wrong-typed nested record reports its own member name and the target type object.
  err = DecodeJson(R"({"author":[1]})", issue);
  EXPECT_EQ(err.text(),
            "json: cannot decode array into field Author of type object");
}

TEST(JsonDecode, ListOfRecordsAtTopLevel) {
  std::vector<type_def::IssueModel> rows;
  // A top-level array fills a vector of IssueModel, each element matching keys without regard to
  // case like any record.
  ASSERT_TRUE(
      DecodeJson(R"([{"Id":1,"AutoUpload":true},{"id":2,"Title":"t"}])", rows)
          .ok());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].AutoUpload);
  EXPECT_EQ(rows[1].Id, 2);
  EXPECT_EQ(rows[1].Title, "t");
}

TEST(JsonDecode, TextsKeepEscapesAndRepairIllFormedUtf8) {
  CreateReportDto dto;
  ASSERT_TRUE(
      DecodeJson(
          "{\"Name\":\"a\\\"b\\\\c\\n\\u00fc\\ud83d\\ude00\",\"Info\":\"x\xff"
          "y\xe2\x82\",\"Args\":\"\xc3\xa9\"}",
          dto)
          .ok());
  EXPECT_EQ(dto.Name, "a\"b\\c\n\xc3\xbc\xf0\x9f\x98\x80");
  EXPECT_EQ(dto.Info, "x\xef\xbf\xbdy\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(dto.Args, "\xc3\xa9");
}

TEST(JsonDecode, HalfASurrogatePairReadsAsReplacementCharacter) {
  // A browser's JSON.stringify writes a lone surrogate (a text cut inside an
  // emoji) as an escape; it costs that character, not the request.
  const struct {
    std::string escaped;
    std::string want;
  } cases[] = {
      {R"(ab\ud83d)", "ab\xef\xbf\xbd"},
      {R"(\ude00x)", "\xef\xbf\xbdx"},
      {R"(\ud83d\u0041)",
       "\xef\xbf\xbd"
       "A"},
      {R"(\ud83d\ud83d\ude00)", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"(\uD83D\uDE00\udbff)", "\xf0\x9f\x98\x80\xef\xbf\xbd"},
      {R"(\\ud83d)", R"(\ud83d)"},  // an escaped backslash, no escape at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    CreateReportDto dto;
    platform::Error err = DecodeJson(
        R"({"Name":"n","Description":")" + c.escaped + R"(","Code":3})", dto);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(dto.Description, c.want);
    EXPECT_EQ(dto.Name, "n");
    EXPECT_EQ(dto.Code, 3);
  }
  // In a key too.
  CreateReportDto dto;
  // The key becomes Na, U+FFFD, me and so matches no field; the Name after it fills the field.
  ASSERT_TRUE(DecodeJson(R"({"Na\udc00me":"x","Name":"n"})", dto).ok());
  EXPECT_EQ(dto.Name, "n");
}

}  // namespace
