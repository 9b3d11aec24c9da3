#pragma once
// Test seam of the compression pipeline: its file selection (its page-cache
// drop is platform/cache_drop_test_hooks.h's). Tests and benchmarks only; of
// the service only compress_pipeline.cpp includes this header, for the setter.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/scoped_test_hook.h"
#include "service/collection/compress_source.h"
#include "service/collection/log_content.h"

namespace service::detail {

// The selection of one folder, as service::GetFileList.
using FileLister = std::function<std::vector<compressSource>(
    const std::string& folder, const std::string& str, int fileType,
    EventInstant eventTime, std::int64_t logTime)>;

// Replaces the file selection of the pipeline (an empty function restores
// service::GetFileList); returns the previous replacement. Any thread.
FileLister SetFileListerForTest(FileLister lister);

// RAII: `lister` selects the files for the scope; the previous one is back
// afterwards.
using ScopedFileLister =
    platform::ScopedTestHook<FileLister, &SetFileListerForTest>;

}  // namespace service::detail
