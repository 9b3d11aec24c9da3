#pragma once
// The archive builder of one report.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "service/collection/compress_source.h"
#include "service/collection/context.h"

namespace service {

// Builds the report's archive at `target` (a path ending in ".7z" or ".zip" in
// the existing report folder) from `sources`, in list order: stages them as
// links in the staging folder "tmp_"+eventId of the working folder, runs
// <executable folder>/../env/7zip/7zzs through "/bin/bash" "-c" into the hidden
// temporary archive beside the target, writes the report's progress (0 to 99)
// from the archiver's error stream, and renames the temporary archive to the
// target, replacing any file there.
//
// Returns no error exactly when the archive is at `target`; otherwise an error
// with a fixed text ("compression command failed (exit code 2): exit status 2",
// ...). Logs its warnings (skipped sources, the archiver's failure and its last
// lines). On every way out the staging folder and the temporary archive are
// gone. `ctx` only goes to the progress writer. One build at a time (the
// compression worker or the start-up re-compression).
platform::Error compress7zFiles(const std::vector<compressSource>& sources,
                                const std::string& target, std::int64_t id,
                                const std::string& eventId, const Context& ctx);

// The archiver: <executable folder>/../env/7zip/7zzs, cleaned. Any thread.
std::string ArchiverPath();

}  // namespace service
