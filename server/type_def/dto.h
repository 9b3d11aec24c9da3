#pragma once
// The records that travel through the HTTP interface: request bodies, the flat
// settings record and the reply envelope. Their JSON form is written and read
// by type_def/json_codec.h.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "platform/fields.h"
#include "type_def/flexible_int.h"
#include "type_def/raw_json.h"

namespace type_def {

// The report-creation request; also carried inside a queued compression task.
struct CreateReportDto {
  std::string EventTime;  // "YYYY-MM-DD HH:mm:ss.SSS"
  std::int8_t Source = 0;
  std::int64_t Code = 0;
  std::string Type;
  std::string Name;
  std::string Info;
  std::string Description;
  std::vector<std::string> AttchmentPaths;
  std::string Args;
  // Minutes before the event; negative means whole folders.
  std::int64_t LogTime = 0;
  bool AutoUpload = false;

  static constexpr auto Fields() {
    using R = CreateReportDto;
    using platform::MakeField;
    return std::make_tuple(
        MakeField("EventTime", "EventTime", "", &R::EventTime),
        MakeField("Source", "Source", "", &R::Source),
        MakeField("Code", "Code", "", &R::Code),
        MakeField("Type", "Type", "", &R::Type),
        MakeField("Name", "Name", "", &R::Name),
        MakeField("Info", "Info", "", &R::Info),
        MakeField("Description", "Description", "", &R::Description),
        MakeField("AttchmentPaths", "AttchmentPaths", "", &R::AttchmentPaths),
        MakeField("Args", "Args", "", &R::Args),
        MakeField("LogTime", "LogTime", "", &R::LogTime),
        MakeField("AutoUpload", "AutoUpload", "", &R::AutoUpload));
  }
};

// The description change of a stored report.
struct UpdateReportDto {
  std::int64_t Id = 0;
  std::string Description;

  static constexpr auto Fields() {
    using R = UpdateReportDto;
    using platform::MakeField;
    return std::make_tuple(
        MakeField("Id", "Id", "", &R::Id),
        MakeField("Description", "Description", "", &R::Description));
  }
};

// Attaching a report's archive to an existing tracker issue.
struct UploadReportToIssueDto {
  FlexibleInt ReportId{};
  FlexibleInt IssueIid{};

  static constexpr auto Fields() {
    using R = UploadReportToIssueDto;
    using platform::MakeField;
    return std::make_tuple(MakeField("ReportId", "reportId", "", &R::ReportId),
                           MakeField("IssueIid", "issueIid", "", &R::IssueIid));
  }
};

// The user settings as one flat record (reply of the settings routes, body of
// the change route); mirrors the two tables of the settings file field for
// field.
struct QuerySettingsDto {
  std::string CompressedFileFormat;
  std::int64_t CompressionLevel = 0;
  std::int64_t DBMaxNumber = 0;
  std::int64_t DBMaxDay = 0;
  std::int64_t FileMaxNumber = 0;
  std::int64_t FileMaxDay = 0;
  std::string UserName;
  bool AutoUpload = false;

  static constexpr auto Fields() {
    using R = QuerySettingsDto;
    using platform::MakeField;
    return std::make_tuple(
        MakeField("CompressedFileFormat", "CompressedFileFormat", "",
                  &R::CompressedFileFormat),
        MakeField("CompressionLevel", "CompressionLevel", "",
                  &R::CompressionLevel),
        MakeField("DBMaxNumber", "DBMaxNumber", "", &R::DBMaxNumber),
        MakeField("DBMaxDay", "DBMaxDay", "", &R::DBMaxDay),
        MakeField("FileMaxNumber", "FileMaxNumber", "", &R::FileMaxNumber),
        MakeField("FileMaxDay", "FileMaxDay", "", &R::FileMaxDay),
        MakeField("UserName", "UserName", "", &R::UserName),
        MakeField("AutoUpload", "AutoUpload", "", &R::AutoUpload));
  }
};

// The envelope of every JSON reply: always "Code", "Data" (null when unset),
// "Msg" ("" when unset). Build Data with type_def::ToRawJson or
// type_def::CommonResWithData.
struct CommonRes {
  std::int16_t Code = 0;
  RawJson Data;
  std::string Msg;

  static constexpr auto Fields() {
    using R = CommonRes;
    using platform::MakeField;
    return std::make_tuple(MakeField("Code", "Code", "", &R::Code),
                           MakeField("Data", "Data", "", &R::Data),
                           MakeField("Msg", "Msg", "", &R::Msg));
  }
};

}  // namespace type_def
