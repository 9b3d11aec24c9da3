#pragma once
// Report creation: an accepted request becomes a stored report (status 1) with
// a copy of each of its attachments in the working folder, taken as they are at
// creation.

#include <cstdint>
#include <string_view>

#include "type_def/dto.h"
#include "type_def/models.h"

namespace service {

// Copies every existing attachment of `request` into the working folder as
// "attachment_" + event stamp + "_" + its last element (on threads of their
// own, at most kMaxParallelAttachmentCopies at once; a missing one is skipped
// silently, one that cannot be looked up with the warning "Skip attachment
// snapshot %s: stat file failed: %v"; a path holding a NUL byte is such a one,
// with the reason "path holds a NUL byte"; a FIFO, socket or device, named or
// inside a named folder, is left out with the same warning naming it and the
// reason "stat <path>: not a regular file or folder (<kind>)"; control
// characters of a path, NUL included, are shown as "\xNN" in these lines), logs
// "Time consumption for adding snapshot attachments: %v ms", then inserts the
// record (status 1, overdue 1, CreatedTime the local time after the copies) and
// returns it with its new Id. When the insertion fails it logs "Event report
// data save failed: " with the error and returns the record with Id 0. Creates
// the working folder when a copy needs it. The caller serialises creations.
type_def::ReportModel CreateReport(const type_def::CreateReportDto& request);

// The number of reports asked for by an operator (Source 5) in status 1 or 2,
// counted by the database. On a database failure logs "UserReportInProgress"
// with the error and returns 0. Any thread; takes no lock.
std::int64_t UserReportInProgress();

// The event time check of the HTTP routes: true when `text` reads as an event
// time, in the strict layout "YYYY-MM-DD HH:mm:ss.SSS" or one of the looser
// forms that detail::readEventTime (service/collection/event_time.h) takes. Any
// thread.
bool EventTimeAccepted(std::string_view text);

}  // namespace service
