#pragma once
// The user settings record: the values an operator may change through the
// settings routes. A value-initialised record is all zero (the live record
// before the load); the defaults are DefaultUserSetting(). The settings file's
// table names and keys are the field names.

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/fields.h"

namespace type_def {

// The report table: archive format and level, retention limits of database and
// archives.
struct report {
  // A ZIP archive when it contains "zip", otherwise 7z.
  std::string CompressedFileFormat;
  std::int64_t CompressionLevel = 0;
  std::int64_t DBMaxNumber = 0;
  std::int64_t DBMaxDay = 0;
  std::int64_t FileMaxNumber = 0;
  std::int64_t FileMaxDay = 0;

  static constexpr auto Fields() {
    using R = report;
    using platform::MakeField;
    return std::make_tuple(
        MakeField("CompressedFileFormat", "CompressedFileFormat", "",
                  &R::CompressedFileFormat),
        MakeField("CompressionLevel", "CompressionLevel", "",
                  &R::CompressionLevel),
        MakeField("DBMaxNumber", "DBMaxNumber", "", &R::DBMaxNumber),
        MakeField("DBMaxDay", "DBMaxDay", "", &R::DBMaxDay),
        MakeField("FileMaxNumber", "FileMaxNumber", "", &R::FileMaxNumber),
        MakeField("FileMaxDay", "FileMaxDay", "", &R::FileMaxDay));
  }
};

// The issue table: the user name of issue texts and the kept-only automatic
// upload flag.
struct issue {
  std::string UserName;
  bool AutoUpload = false;

  static constexpr auto Fields() {
    using R = issue;
    using platform::MakeField;
    return std::make_tuple(
        MakeField("UserName", "UserName", "", &R::UserName),
        MakeField("AutoUpload", "AutoUpload", "", &R::AutoUpload));
  }
};

struct UserSetting {
  report Report;
  issue Issue;

  static constexpr auto Fields() {
    using R = UserSetting;
    using platform::MakeField;
    return std::make_tuple(MakeField("Report", "Report", "", &R::Report),
                           MakeField("Issue", "Issue", "", &R::Issue));
  }
};

// Every setting at its default: 7z, level 3, 3000 rows, 180 days, 50 archives,
// 10 days, no user name, no automatic upload.
inline UserSetting DefaultUserSetting() {
  UserSetting s;
  s.Report.CompressedFileFormat = "7z";
  s.Report.CompressionLevel = 3;
  s.Report.DBMaxNumber = 3000;
  s.Report.DBMaxDay = 180;
  s.Report.FileMaxNumber = 50;
  s.Report.FileMaxDay = 10;
  s.Issue.UserName = "";
  s.Issue.AutoUpload = false;
  return s;
}

}  // namespace type_def
