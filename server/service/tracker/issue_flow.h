#pragma once
// Turning a finished report into content on the issue tracker: a new issue
// with the report's archive attached, or a comment carrying the archive on an
// issue that exists already, and the texts both are composed of.
//
// The flows call the tracker (service/tracker/tracker.h), keep the report's
// issue record up to date (service/tracker/issue_record.h), log every outcome
// and return a reply code (type_def/codes.h). They never throw and never ask
// the tracker twice; only the local write that ends a record's claim is tried
// again. Nothing done on the tracker is undone after a failure. They block on
// the tracker for as long as the exchanges take (see tracker.h for the bounds).
// No lock is taken; any thread.

#include <chrono>
#include <cstdint>
#include <string>

#include "type_def/models.h"

namespace service {

struct IssueText {
  std::string title;
  std::string description;
};

// The title and description of `report`'s issue, with the user name of the
// live settings as it reads now. Title: the report's Name, or "【user】Name"
// when the user name is not empty. Description, five labelled lines:
// "用户标识: <user> \n\n 事件时间: <EventTime> \n\n 事件类型: <Type> \n\n
// 事件描述: <Description> \n\n 事件来源: <source text>", the source text
// "控制器", "有线示教器", "无线示教器后端", "App" or "用户" for Source 1 to 5
// and "" for any other value.
IssueText AssemblyIssueInfoFromReport(const type_def::ReportModel& report);

// The comment that carries an archive: "<user>-<time> 上传日志包：<markdown>",
// the time as the local "YYYY-MM-DD HH:mm:ss".
std::string buildReportComment(const std::string& user_name,
                               std::chrono::system_clock::time_point time,
                               const std::string& markdown);

// Submits report `id` as a new tracker issue and attaches its archive at
// `file_path`: claim the issue record (ClaimIssue: status 2, only from 1 or 3;
// a record in another status gives the warning "submit issue warning:
// issue.Status is: <status>" and 4005, a missing one "submit issue warning,
// id: <id> not found." and 3001, a failed write "submit issue for <id> error:
// <err>" and 4001, each without a tracker call); create the issue (failure:
// the claim ends in status 3, "submit issue for <id> error: <err>", 4001); end
// the claim in status 4 with iid, title and web address; upload the archive
// and find the link's path in its markdown (failure: "upload attachment into
// issue <iid> for <id> error: <err>", 4002); store the attachment address;
// append the markdown to the issue's description (failure: "update attachment
// into issue <iid> for <id> error: <err>", 4003). Returns 1 (CodeSuccess)
// when all of it succeeded. When the claim cannot be ended (the record is no
// longer claimed, or the write still fails at the end of its tries) it logs
// "save issue <iid> for <id> error: local record not updated, tracker issue
// <web address>" (error), writes the record no more, still uploads the
// archive and, once that succeeded, appends it to the description (their
// lines as above), and returns 4003 (CodeIssueUpdateFailed) whatever those
// give. The claim-ending writes may add about 35 s (30 s of tries and the
// last one's busy wait) against a database that stays locked
// (issue_record.h).
int SubmitIssueWithAttachment(std::int64_t id, const std::string& title,
                              const std::string& description,
                              const std::string& file_path);

// Attaches report `report_id`'s archive at `file_path` to the existing
// tracker issue `iid` as a comment. With `bind` it first claims the report's
// issue record (ClaimIssue; a record in a status other than 1 or 3 gives the
// warning "upload report to issue warning: report <id> is creating an issue"
// and 4005, a failed write "save target issue <iid> for report <id> error"
// and 4003, each without a tracker call). Reads the issue (failure: 4006),
// maps its state (neither "opened" nor "closed": 4006), uploads the archive
// (4002), posts the comment (4007); after any of these failures a claimed
// record goes back to the status it had before the claim. With `bind` the
// record is then bound to that issue, ending the claim (failure: 4003);
// without it the record is left as it is. Returns 1 (CodeSuccess) when all of
// it succeeded; every outcome is logged.
int UploadReportToExistingIssue(std::int64_t report_id, std::int64_t iid,
                                const std::string& file_path, bool bind);

// The automatic submission after a successful compression (the issue queue's
// worker). Submits the report when its issue record asks for automatic upload,
// composing the texts from the report row read afresh and uploading that row's
// FilePath; the submission takes the record's claim like a client's, so it
// stops with the warning when the record is in status 2, 4 or 5. Logs "The
// issue retrieved through the ID is empty: <err>" or "The event report
// retrieved through the ID is empty: <err>" (error) when a read fails and the
// warning "The automatic issue upload has been disabled: <EventId of `report`>"
// when the record does not ask for it; then nothing else happens.
void AutoSubmitIssue(const type_def::ReportModel& report);

namespace detail {

// The report source's text in a description ("" for an unknown source).
std::string SourceText(std::int64_t source);

}  // namespace detail

}  // namespace service
