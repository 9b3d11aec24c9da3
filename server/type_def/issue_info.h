#pragma once
// The tracker's own records: an issue as the GitLab REST API (v4) returns it,
// with its nested records. Read from the tracker's replies by the JSON codec
// (type_def/json_codec.h): keys matched without regard to case, unknown keys
// ignored, an absent or null key leaving the field empty, and any value of the
// wrong JSON type (a time stamp that is not an RFC 3339 date-time included)
// failing the whole reading.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/fields.h"
#include "type_def/raw_json.h"

namespace type_def {

// An RFC 3339 date-time ("2024-03-05T07:08:09Z", "2024-03-05T07:08:09.5+08:00")
// kept as the tracker wrote it. Only a JSON text of exactly that form reads;
// a plain date ("2024-03-05") is an error. The zero value is the zero time.
struct Rfc3339Time {
  std::string text;  // empty for the zero time

  // Takes `s` when it is an RFC 3339 date-time; false (nothing changed)
  // otherwise.
  bool ReadJsonText(std::string_view s);
  // The text written back: as read, or "0001-01-01T00:00:00Z" for the zero
  // time.
  std::string JsonText() const;
  static constexpr std::string_view kJsonTypeName = "RFC 3339 time";

  // Log lines show the text.
  operator std::string_view() const {  // NOLINT: implicit for log calls
    return text;
  }
  friend bool operator==(const Rfc3339Time&, const Rfc3339Time&) = default;
};

// True when `s` is an RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional
// fraction ("." and at least one digit), then "Z" or "+HH:MM" / "-HH:MM"; every
// field in range (the day within its month, hours 0-23, minutes and seconds
// 0-59, zone offsets below 24:00).
bool IsRfc3339DateTime(std::string_view s);

struct GitlabUser {
  std::int64_t ID = 0;
  std::string Username;
  std::string Name;
  std::string State;
  bool Locked = false;
  std::string AvatarURL;
  std::string WebURL;

  static constexpr auto Fields() {
    using R = GitlabUser;
    using platform::MakeField;
    return std::make_tuple(
        MakeField("ID", "id", "", &R::ID),
        MakeField("Username", "username", "", &R::Username),
        MakeField("Name", "name", "", &R::Name),
        MakeField("State", "state", "", &R::State),
        MakeField("Locked", "locked", "", &R::Locked),
        MakeField("AvatarURL", "avatar_url", "", &R::AvatarURL),
        MakeField("WebURL", "web_url", "", &R::WebURL));
  }
};

struct GitlabTimeStats {
  std::int64_t TimeEstimate = 0;
  std::int64_t TotalTimeSpent = 0;
  std::string HumanTimeEstimate;
  std::string HumanTotalTimeSpent;

  static constexpr auto Fields() {
    using R = GitlabTimeStats;
    using platform::MakeField;
    return std::make_tuple(
        MakeField("TimeEstimate", "time_estimate", "", &R::TimeEstimate),
        MakeField("TotalTimeSpent", "total_time_spent", "", &R::TotalTimeSpent),
        MakeField("HumanTimeEstimate", "human_time_estimate", "",
                  &R::HumanTimeEstimate),
        MakeField("HumanTotalTimeSpent", "human_total_time_spent", "",
                  &R::HumanTotalTimeSpent));
  }
};

struct GitlabTaskCompletionStatus {
  std::int64_t Count = 0;
  std::int64_t CompletedCount = 0;

  static constexpr auto Fields() {
    using R = GitlabTaskCompletionStatus;
    using platform::MakeField;
    return std::make_tuple(
        MakeField("Count", "count", "", &R::Count),
        MakeField("CompletedCount", "completed_count", "", &R::CompletedCount));
  }
};

struct GitlabLinks {
  std::string Self;
  std::string Notes;
  std::string AwardEmoji;
  std::string Project;
  std::string ClosedAsDuplicateOf;

  static constexpr auto Fields() {
    using R = GitlabLinks;
    using platform::MakeField;
    return std::make_tuple(
        MakeField("Self", "self", "", &R::Self),
        MakeField("Notes", "notes", "", &R::Notes),
        MakeField("AwardEmoji", "award_emoji", "", &R::AwardEmoji),
        MakeField("Project", "project", "", &R::Project),
        MakeField("ClosedAsDuplicateOf", "closed_as_duplicate_of", "",
                  &R::ClosedAsDuplicateOf));
  }
};

struct GitlabReferences {
  std::string Short;
  std::string Relative;
  std::string Full;

  static constexpr auto Fields() {
    using R = GitlabReferences;
    using platform::MakeField;
    return std::make_tuple(MakeField("Short", "short", "", &R::Short),
                           MakeField("Relative", "relative", "", &R::Relative),
                           MakeField("Full", "full", "", &R::Full));
  }
};

// An issue as the tracker returns it. The service uses IID, Title,
// Description, State and WebURL; the rest is read so that a reply of the wrong
// shape is noticed.
struct IssueInfo {
  std::int64_t ID = 0;
  std::int64_t IID = 0;
  std::int64_t ProjectID = 0;
  std::string Title;
  std::string Description;
  std::string State;
  Rfc3339Time CreatedAt;
  Rfc3339Time UpdatedAt;
  std::optional<Rfc3339Time> ClosedAt;
  std::optional<GitlabUser> ClosedBy;
  std::vector<std::string> Labels;
  RawJson Milestone;
  std::vector<GitlabUser> Assignees;
  GitlabUser Author;
  std::string Type;
  std::optional<GitlabUser> Assignee;
  std::int64_t UserNotesCount = 0;
  std::int64_t MergeRequestsCount = 0;
  std::int64_t Upvotes = 0;
  std::int64_t Downvotes = 0;
  std::optional<Rfc3339Time> DueDate;
  bool Confidential = false;
  RawJson DiscussionLocked;
  std::string IssueType;
  std::string WebURL;
  GitlabTimeStats TimeStats;
  GitlabTaskCompletionStatus TaskCompletionStatus;
  bool HasTasks = false;
  std::string TaskStatus;
  GitlabLinks Links;
  GitlabReferences References;
  std::string Severity;
  bool Subscribed = false;
  RawJson MovedToID;
  RawJson ServiceDeskReplyTo;

  static constexpr auto Fields() {
    using R = IssueInfo;
    using platform::MakeField;
    return std::make_tuple(
        MakeField("ID", "id", "", &R::ID), MakeField("IID", "iid", "", &R::IID),
        MakeField("ProjectID", "project_id", "", &R::ProjectID),
        MakeField("Title", "title", "", &R::Title),
        MakeField("Description", "description", "", &R::Description),
        MakeField("State", "state", "", &R::State),
        MakeField("CreatedAt", "created_at", "", &R::CreatedAt),
        MakeField("UpdatedAt", "updated_at", "", &R::UpdatedAt),
        MakeField("ClosedAt", "closed_at", "", &R::ClosedAt),
        MakeField("ClosedBy", "closed_by", "", &R::ClosedBy),
        MakeField("Labels", "labels", "", &R::Labels),
        MakeField("Milestone", "milestone", "", &R::Milestone),
        MakeField("Assignees", "assignees", "", &R::Assignees),
        MakeField("Author", "author", "", &R::Author),
        MakeField("Type", "type", "", &R::Type),
        MakeField("Assignee", "assignee", "", &R::Assignee),
        MakeField("UserNotesCount", "user_notes_count", "", &R::UserNotesCount),
        MakeField("MergeRequestsCount", "merge_requests_count", "",
                  &R::MergeRequestsCount),
        MakeField("Upvotes", "upvotes", "", &R::Upvotes),
        MakeField("Downvotes", "downvotes", "", &R::Downvotes),
        MakeField("DueDate", "due_date", "", &R::DueDate),
        MakeField("Confidential", "confidential", "", &R::Confidential),
        MakeField("DiscussionLocked", "discussion_locked", "",
                  &R::DiscussionLocked),
        MakeField("IssueType", "issue_type", "", &R::IssueType),
        MakeField("WebURL", "web_url", "", &R::WebURL),
        MakeField("TimeStats", "time_stats", "", &R::TimeStats),
        MakeField("TaskCompletionStatus", "task_completion_status", "",
                  &R::TaskCompletionStatus),
        MakeField("HasTasks", "has_tasks", "", &R::HasTasks),
        MakeField("TaskStatus", "task_status", "", &R::TaskStatus),
        MakeField("Links", "_links", "", &R::Links),
        MakeField("References", "references", "", &R::References),
        MakeField("Severity", "severity", "", &R::Severity),
        MakeField("Subscribed", "subscribed", "", &R::Subscribed),
        MakeField("MovedToID", "moved_to_id", "", &R::MovedToID),
        MakeField("ServiceDeskReplyTo", "service_desk_reply_to", "",
                  &R::ServiceDeskReplyTo));
  }
};

}  // namespace type_def
