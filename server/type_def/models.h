/*
 * Defines the integer codes kept in the Status, Overdue and Source columns, and two record structs
 * that describe themselves through their static TableName and Fields functions. Each Fields entry
 * gives two names equal to the member's own name, then its snake_case column name, then a pointer
 * to the member, in the order the members are declared. The codes are plain std::int64_t
 * constants, not an enum, so a record's field can hold any stored number, including one these
 * tables do not name.
 */
#pragma once
// The two stored records and the value tables of their coded fields.

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/fields.h"

namespace type_def {

// ReportModel.Status
inline constexpr std::int64_t ReportStatusCreated = 1;
inline constexpr std::int64_t ReportStatusCompressing = 2;
inline constexpr std::int64_t ReportStatusCompressed = 3;
inline constexpr std::int64_t ReportStatusCompressFailed = 4;
// The Status codes skip 5: they run 1 to 4, then 6 to 8, so a record holding 5 matches none of
// these names.
inline constexpr std::int64_t ReportStatusArchiveMissing = 6;
inline constexpr std::int64_t ReportStatusArchiveDamaged = 7;
inline constexpr std::int64_t ReportStatusArchiveUnreadable = 8;

// ReportModel.Overdue
inline constexpr std::int64_t ReportOverdueRetained = 1;
// Overdue codes start at 1, so a value-initialised record's 0 matches no Overdue state.
inline constexpr std::int64_t ReportOverdueExpired = 2;
inline constexpr std::int64_t ReportOverdueDeleted = 3;

// ReportModel.Source and CreateReportDto.Source
inline constexpr std::int64_t ReportSourceController = 1;
// Source codes also start at 1; a fresh record's Source of 0 names no source.
inline constexpr std::int64_t ReportSourceWiredPendant = 2;
inline constexpr std::int64_t ReportSourceWirelessPendant = 3;
inline constexpr std::int64_t ReportSourceApp = 4;
inline constexpr std::int64_t ReportSourceUser = 5;

// IssueModel.Status
inline constexpr std::int64_t IssueStatusCreated = 1;
// Issue status codes are a separate table from report status codes, though both begin with Created
// = 1.
inline constexpr std::int64_t IssueStatusSubmitting = 2;
inline constexpr std::int64_t IssueStatusSubmitFailed = 3;
inline constexpr std::int64_t IssueStatusOpened = 4;
inline constexpr std::int64_t IssueStatusClosed = 5;

// One event report; table "event_report".
struct ReportModel {
  std::int64_t Id = 0;
  std::string Type;
  std::string Name;
  std::string EventId;
  std::string Info;
  std::int64_t Source = 0;
  std::int64_t Overdue = 0;
  std::int64_t Code = 0;
  std::string Description;
  std::string FilePath;
  std::int64_t FileSize = 0;  // KiB
  std::int64_t Status = 0;
  std::int64_t Progress = 0;
  // The member, both of its names and the column "attchment_paths" share this spelling; changing
  // the column string alone makes the field name a different column.
  std::string AttchmentPaths;  // the client's paths joined with ","
  std::string Args;
  std::int64_t LogTime = 0;  // minutes; negative means whole folders
  std::string EventTime;     // "YYYY-MM-DD HH:mm:ss.SSS" as the client sent it
  std::string CreatedTime;   // local time, same layout

  static constexpr std::string_view TableName() { return "event_report"; }

  // A member with no entry in this tuple has no column listed; keep the entries in step with the
  // members above.
  static constexpr auto Fields() {
    using R = ReportModel;
    using platform::MakeField;
    return std::make_tuple(
        MakeField("Id", "Id", "id", &R::Id),
        MakeField("Type", "Type", "type", &R::Type),
        MakeField("Name", "Name", "name", &R::Name),
        MakeField("EventId", "EventId", "event_id", &R::EventId),
        MakeField("Info", "Info", "info", &R::Info),
        MakeField("Source", "Source", "source", &R::Source),
        MakeField("Overdue", "Overdue", "overdue", &R::Overdue),
        MakeField("Code", "Code", "code", &R::Code),
        MakeField("Description", "Description", "description", &R::Description),
        MakeField("FilePath", "FilePath", "file_path", &R::FilePath),
        MakeField("FileSize", "FileSize", "file_size", &R::FileSize),
        MakeField("Status", "Status", "status", &R::Status),
        MakeField("Progress", "Progress", "progress", &R::Progress),
        MakeField("AttchmentPaths", "AttchmentPaths", "attchment_paths",
                  &R::AttchmentPaths),
        MakeField("Args", "Args", "args", &R::Args),
        MakeField("LogTime", "LogTime", "log_time", &R::LogTime),
        MakeField("EventTime", "EventTime", "event_time", &R::EventTime),
        MakeField("CreatedTime", "CreatedTime", "created_time",
                  &R::CreatedTime));
  }
};

// The local record of a report's tracker issue; table "issue", stored under the
// report's id.
struct IssueModel {
  std::int64_t Id = 0;
  std::string EventId;
  std::string EventTime;
  std::int64_t Status = 0;
  std::int64_t Iid = 0;
  std::string Title;
  std::string Url;
  std::string AttachmentUrl;
  // The only bool among both records' fields; every other field is std::int64_t or std::string.
  bool AutoUpload = false;

  static constexpr std::string_view TableName() { return "issue"; }

  // Same layout as ReportModel::Fields: two names, the column name, then the member pointer.
  static constexpr auto Fields() {
    using R = IssueModel;
    using platform::MakeField;
    return std::make_tuple(
        MakeField("Id", "Id", "id", &R::Id),
        MakeField("EventId", "EventId", "event_id", &R::EventId),
        MakeField("EventTime", "EventTime", "event_time", &R::EventTime),
        MakeField("Status", "Status", "status", &R::Status),
        MakeField("Iid", "Iid", "iid", &R::Iid),
        MakeField("Title", "Title", "title", &R::Title),
        MakeField("Url", "Url", "url", &R::Url),
        MakeField("AttachmentUrl", "AttachmentUrl", "attachment_url",
                  &R::AttachmentUrl),
        MakeField("AutoUpload", "AutoUpload", "auto_upload", &R::AutoUpload));
  }
};

}  // namespace type_def
