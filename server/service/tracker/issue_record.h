#pragma once
// The local issue records (table "issue"): one per report, stored under the
// report's own id. This is the one place where they are created and changed.
//
// No operation returns an error: failures are logged and show only in the
// flag. Each update reads the record first and then writes only the columns
// it sets, so a column that another thread wrote meanwhile (a title refreshed
// while a status changes) is kept. No lock is taken; any thread.

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "type_def/issue_info.h"
#include "type_def/models.h"

namespace service {

// Inserts a new record: Id, EventId and EventTime of `report`, status 1
// (IssueStatusCreated), AutoUpload `auto_upload`, everything else empty. A
// report id of 0 lets the database assign a new id, which the returned record
// carries. When the insert fails (e.g. the id has a record already) logs
// "Event report data create failed: " with the error. Returns the record built
// in every case.
type_def::IssueModel CreateIssueIntoDB(const type_def::ReportModel& report,
                                       bool auto_upload);

// The four updates below read record `id` (on failure, no record included,
// they log "Query issue by id err:" with the error and go on with a blank
// record, whose write the store refuses), write their columns, log "Update
// issue err:" with the error when the write fails, then always log their
// information line with the id as read (0 after a failed read) and the rows
// written (0 after a failure). They return true exactly when one row was
// written, also when the values were already stored.

// Writes Status. Logs "Update issue <id> status to <status> res: <rows>".
bool UpdateIssueStatusInDB(std::int64_t id, std::int64_t status);

// Claims record `id` for a submission: sets Status 2 (IssueStatusSubmitting) in
// one conditional write that holds only while the status is 1 or 3, so of
// submissions racing for one record exactly one gets it. Logs "Update issue
// <id> status to 2 res: <rows>". Returns the rows written: 1 when this call
// holds the claim, 0 when the record is in another status or gone; an error
// (logged as "Update issue err:") when the write failed.
platform::Result<std::int64_t> ClaimIssueForSubmission(std::int64_t id);

// Writes Title. Logs "Update issue <id> title to <title> res: <rows>".
bool UpdateIssueTitleInDB(std::int64_t id, const std::string& title);

// Writes Status, Title, Iid and Url. Logs "Update issue <id>, <title> status
// to <status> res: <rows>".
bool UpdateIssueTitleAndUrl(std::int64_t id, std::int64_t iid,
                            std::int64_t status, const std::string& title,
                            const std::string& url);

// Writes AttachmentUrl. Logs "Update issue <id> AttachmentUrl to <url> res:
// <rows>".
bool UpdateIssueAttachmentUrl(std::int64_t id,
                              const std::string& attachment_url);

namespace detail {

// Binds record `id` to tracker issue `issue`: writes Iid (issue.IID), Status
// (`status`), Title (issue.Title), Url (issue.WebURL) and AttachmentUrl
// (`attachment_url`); EventId, EventTime and AutoUpload stay. When the read
// fails logs "Query issue by id err:" with the error and returns false without
// writing; when the write fails logs "Update issue err:" with the error and
// returns false. True when one row was written. No information line.
bool updateIssueFromRemote(std::int64_t id, const type_def::IssueInfo& issue,
                           std::int64_t status,
                           const std::string& attachment_url);

}  // namespace detail

}  // namespace service
