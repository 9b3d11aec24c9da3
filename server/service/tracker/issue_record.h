#pragma once
// The local issue records (table "issue"): one per report, stored under the
// report's own id. This is the one place where they are created and changed.
//
// No operation but the claim returns an error: failures are logged and show
// only in the flag. Each update writes only the columns it sets, so a column
// that another thread wrote meanwhile (a title refreshed while a status
// changes) is kept. A submission or a binding holds the record in status 2
// (its claim) while it asks the tracker; a claim belongs to this process
// alone, so none survives a start. No lock is taken; any thread.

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

// The three updates below read record `id` (on failure, no record included,
// they log "Query issue by id err:" with the error and go on with a blank
// record, whose write the store refuses), write their columns, log "Update
// issue err:" with the error when the write fails, then always log their
// information line with the id as read (0 after a failed read) and the rows
// written (0 after a failure). They return true exactly when one row was
// written, also when the values were already stored.

// Writes Status. Logs "Update issue <id> status to <status> res: <rows>".
bool UpdateIssueStatusInDB(std::int64_t id, std::int64_t status);

// Writes Title. Logs "Update issue <id> title to <title> res: <rows>".
bool UpdateIssueTitleInDB(std::int64_t id, const std::string& title);

// Writes AttachmentUrl. Logs "Update issue <id> AttachmentUrl to <url> res:
// <rows>".
bool UpdateIssueAttachmentUrl(std::int64_t id,
                              const std::string& attachment_url);

// Claims record `id` for a submission or a binding: sets Status 2
// (IssueStatusSubmitting) in a conditional write that holds only while the
// status is 1 or 3, so of the flows racing for one record exactly one gets it.
// Logs "Update issue <id> status to 2 res: <rows>". Returns the status the
// record had before the claim (1 or 3) when this call holds it, 0 when the
// record is in another status or gone; an error (logged as "Update issue
// err:") when the write failed. The holder ends the claim with EndIssueClaim,
// UpdateIssueTitleAndUrl or detail::updateIssueFromRemote.
platform::Result<std::int64_t> ClaimIssue(std::int64_t id);

// The writes that end a claim read nothing first and write only while the
// record is in status 2: one that matches no row (the record is gone or no
// longer claimed) writes nothing and gives false at once. A database error is
// tried again, with pauses on the process clock (the gate given up), and no
// try starts once 30 s have passed; the last error is then logged as "Update
// issue err:" and the record stays claimed until the next start
// (ReleaseStaleIssueClaims). They block the caller that long at most, plus
// the store's busy timeout that the last try may wait (db::kBusyTimeoutMs).
// Each logs its information line with `id` and the rows written, but
// detail::updateIssueFromRemote, which logs none.

// Ends the claim on record `id` with Status `status`. Logs "Update issue <id>
// status to <status> res: <rows>".
bool EndIssueClaim(std::int64_t id, std::int64_t status);

// Ends the claim on record `id` with Status, Title, Iid and Url. Logs "Update
// issue <id>, <title> status to <status> res: <rows>".
bool UpdateIssueTitleAndUrl(std::int64_t id, std::int64_t iid,
                            std::int64_t status, const std::string& title,
                            const std::string& url);

// Start-up only, before any submission can run: every record that an earlier
// process left in status 2 goes to 3 (IssueStatusSubmitFailed), written as
// EndIssueClaim writes it, with the line "Issue <id> was left in submission by
// the previous run; set to status 3" for each. A failed read logs "Query
// issues left in submission err:" with the error and changes nothing.
void ReleaseStaleIssueClaims();

namespace detail {

// Ends the claim on record `id` by binding it to tracker issue `issue`: writes
// Iid (issue.IID), Status (`status`), Title (issue.Title), Url (issue.WebURL)
// and AttachmentUrl (`attachment_url`), as the claim-ending writes above do;
// EventId, EventTime and AutoUpload stay. True when one row was written. No
// information line.
bool updateIssueFromRemote(std::int64_t id, const type_def::IssueInfo& issue,
                           std::int64_t status,
                           const std::string& attachment_url);

}  // namespace detail

}  // namespace service
