#pragma once
// The writers of a report row's compression state in "event_report": the
// progress percentage while the archive is built, and the failure mark (status
// 4 with progress 100). Failures are only logged; callers get no result. Any
// thread; no lock of the service's own is taken.

#include <cstdint>

#include "service/collection/context.h"

namespace service {

// Writes the progress of report `id`: 100 when `total` is not greater than
// `done`, otherwise done / total * 100 in double precision, truncated. A row
// already at 100, or a missing row, is left unchanged without a log line. On
// failure logs "UpdateReport  compress progress err:" with the error. `ctx` is
// not used.
void UpdateProgress(std::int64_t id, std::int64_t done, std::int64_t total,
                    const Context& ctx = {});

// Sets report `id` to `status` with progress 100. Writes only those two
// columns, so what other threads changed in the row meanwhile is kept. Logs
// "Query compression status err:" when the row cannot be read (the write then
// fails too) and "Update compression status err:" when the write fails; each
// with the error.
void UpdateCompressStatus(std::int64_t id, int status);

// The failure mark: a report in status 1 or 2 gets status 4 and progress 100
// (UpdateCompressStatus). Any other status is left alone with the warning
// "Report <id> status is <status>, skip marking compress error". A row that
// cannot be read logs "Query report before marking compress error err:" with
// the error, and nothing is written.
void MarkCompressErrorIfRunning(std::int64_t id);

namespace detail {

// The percentage UpdateProgress writes.
std::int64_t ProgressPercent(std::int64_t done, std::int64_t total);

}  // namespace detail

}  // namespace service
