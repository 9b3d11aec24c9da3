#pragma once
// Test seams of the compression pipeline: its file selection and its
// page-cache drop. Tests and benchmarks only; production code never includes
// this header.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/scoped_test_hook.h"
#include "service/compress_source.h"
#include "service/log_content.h"

namespace service::detail {

// The selection of one folder, as service::GetFileList.
using FileLister = std::function<std::vector<compressSource>(
    const std::string& folder, const std::string& str, int fileType,
    EventInstant eventTime, std::int64_t logTime)>;

// What stands in for the page-cache drop.
using CacheDrop = std::function<platform::Error()>;

// Replaces the file selection of the pipeline (an empty function restores
// service::GetFileList); returns the previous replacement. Any thread.
FileLister SetFileListerForTest(FileLister lister);

// Replaces the page-cache drop, which runs "/bin/bash" "-c" "sync && echo 3 >
// /proc/sys/vm/drop_caches" (an empty function restores it); returns the
// previous replacement. Any thread.
CacheDrop SetCacheDropForTest(CacheDrop drop);

// RAII: `lister` selects the files for the scope; the previous one is back
// afterwards.
using ScopedFileLister =
    platform::ScopedTestHook<FileLister, &SetFileListerForTest>;

// RAII: `drop` stands in for the page-cache drop for the scope; the previous
// one is back afterwards.
using ScopedCacheDrop =
    platform::ScopedTestHook<CacheDrop, &SetCacheDropForTest>;

}  // namespace service::detail
