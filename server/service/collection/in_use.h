#pragma once
// Files still being written: the open-file test through "fuser", the bounded
// wait for a file to be closed, and the last re-scan of the trace folder before
// compression.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "service/collection/compress_source.h"
#include "service/collection/log_content.h"

namespace service {

// True when some process has the file open. Runs "fuser" (found through PATH,
// no shell) with the path as its only argument, its standard output captured
// and its error output ignored: exit 1 means not open; exit 0 means open when
// the output is not empty. Anything else (not startable, another exit code, a
// signal) is the error "fuser execution failed: <cause>". Never opens the file.
// Any thread.
platform::Result<bool> isFileOpenByFuser(const std::string& path);

// Waits until no process holds the file: tests it 1 s and 2 s after the call
// (through the clock seam) and returns success at the first test that finds it
// free; a failed test is logged at error level ("Failed to check file status: "
// and the error text) and counts as free. Returns the error "File write timeout
// (file still in use after 3s)" (kind kTimeout) when the 3 s limit runs out
// first. Blocks the calling thread for 1 to about 3 s.
platform::Error WaitForFileWriteComplete(const std::string& filePath);

struct RescanResult {
  std::vector<compressSource> sources;  // base, then the added records
  std::vector<std::string> added;       // the added paths, in the order added
};

// Selects logPath + "/.trace" by the stamps in the names (mode 3, no filter,
// same event time and window) and appends each selected record whose Path is
// not yet among base's paths, after waiting for the file
// (WaitForFileWriteComplete); a failed wait is logged as the warning "Waiting
// for file %s to complete writing failed: %v" and the file is added all the
// same. A missing or empty trace folder adds nothing. Compression thread.
RescanResult rescanTraceFiles(const std::string& logPath,
                              EventInstant eventTime, std::int64_t logTime,
                              const std::vector<compressSource>& base);

}  // namespace service
