#pragma once
// The rewrite of the description entry inside a finished ZIP report archive.

#include <string>

#include "type_def/models.h"

namespace service {

// Writes a copy of the ZIP archive at `record.FilePath` as a new file
// <TulmWsPath>/reports/<yyyyMMddHHmmss.SSS>.zip (local time of
// platform::GetClock(), taken once; created or truncated, mode 0666 less the
// umask) and returns its path. The caller moves it over `record.FilePath`.
//
// The entries are copied in central-directory order, each with its name only:
// Deflate (a name ending in "/" gives a stored folder entry), time and date
// fields 0, no extra data, comment or permissions of the old entry. An entry
// whose name contains "description_<EventId>.txt" is replaced, at its place,
// by "<EventId>/description_<EventId>.txt" holding one line "<field>: <value>"
// per field of `record` in field order (integers in decimal, texts as they
// are); its old content is not read. Several such entries give as many fresh
// ones under that one name; an archive without one gets none.
//
// Results and what is reported:
//  - `Status` not 3, or no file at `FilePath` (a failure to look other than
//    "does not exist" counts as a file): the planned path, nothing written;
//  - the old archive cannot be opened as ZIP: error "Failed to open
//    compressed file: " with the failure, "";
//  - the new file cannot be created: error "Unable to create a new ZIP file:"
//    with the failure, "";
//  - the fresh entry cannot be added: error "Failed to modify file content:"
//    with the failure, the rewrite goes on without it;
//  - an old entry cannot be opened, added or copied: "fail to open file: ",
//    "fail to write to file: " or "Copy file failed: " with the failure on
//    standard output (not the log), and the rewrite goes on; a failed copy
//    leaves the entry with the part copied before the failure;
//  - the new archive cannot be finished or closed: "" (a partly written file
//    may stay behind under the new name).
// The old archive is only read; `record` is not written anywhere. Runs on the
// compression worker's thread, never beside a compression.
std::string UpdateDescription(const type_def::ReportModel& record);

}  // namespace service
