#pragma once
// The compression of one stored report into its archive.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "service/collection/compress_source.h"
#include "service/collection/context.h"
#include "service/collection/log_content.h"
#include "type_def/dto.h"

namespace service {

// Turns report `id` into its archive <TulmWsPath>/reports/report_<stamp>.7z (or
// .zip when the format setting contains "zip"): status 2 with the archive path,
// a 2-second wait, file selection with a system snapshot beside it, the archive
// build with progress, then status 3 with progress 100 and the size in KiB, or
// the failure mark (status 4). A new archive replaces an earlier one of the
// report under the other extension (left by a run cut off after publishing,
// before a format change), unless another report's row names that one; the
// removal logs "Removed the earlier archive of report <id>: <path>".
// Afterwards the snapshot folder and the attachment copies are removed and the
// page cache is dropped. Uses of `request`: EventTime, Source, LogTime,
// AttchmentPaths.
//
// Returns true when the archive was built, exists at its path and status 3 was
// written. The status writes name their columns (Status and FilePath; Status,
// Progress and FileSize), so what another writer changes in the row meanwhile,
// a description for one, is kept. Logs every failure and the durations of the
// wait, the collection, the compression and the whole run. `ctx` only reaches
// the progress writer; a started run always runs to its end. One run at a time
// (the compression worker or the start-up re-compression).
bool CompressBusinessProcessing(std::int64_t id,
                                const type_def::CreateReportDto& request,
                                const Context& ctx);

namespace detail {

// The archive's extension for a format setting: ".zip" when it contains "zip",
// else ".7z".
std::string ArchiveExtension(const std::string& format);

}  // namespace detail
}  // namespace service
