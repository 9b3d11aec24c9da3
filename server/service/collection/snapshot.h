#pragma once
// The system snapshot of a compression: the outputs of thirteen system commands
// and copies of seven system files, in a folder "system_" + event id inside the
// working folder.

#include <string>
#include <string_view>
#include <vector>

#include "type_def/models.h"

namespace service {

// Takes the snapshot of `report` (only its EventId is used) for the control
// workspace `tulm_ws`. Creates the working folder when missing, then the
// snapshot folder (one level; an existing one is used again), runs the commands
// one after another through "/bin/bash" "-c" (each failure logs the warning
// "exec cmd export err:" with the error), copies the system files that exist,
// and logs "Time consumption for obtaining files that need to be compressed: %v
// ms". Returns exactly one path, the snapshot folder, also when nothing could
// be written into it. Runs on one thread at a time (the snapshot thread of a
// compression).
std::vector<std::string> createTempFile(const std::string& tulm_ws,
                                        const type_def::ReportModel& report);

namespace detail {

// A system file copied into the snapshot: its path and its name inside the
// snapshot folder.
struct SystemFile {
  std::string source;
  std::string name;
};

// The seven system files, in copy order.
const std::vector<SystemFile>& systemFiles();

// The thirteen command texts, in run order, for the snapshot folder `folder`.
std::vector<std::string> snapshotCommands(std::string_view folder);

// createTempFile with the system files given by the caller (tests use their
// own).
std::vector<std::string> createTempFileFrom(
    const std::string& tulm_ws, const type_def::ReportModel& report,
    const std::vector<SystemFile>& files);

}  // namespace detail
}  // namespace service
