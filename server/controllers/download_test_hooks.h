#pragma once
// Test seam of the download route: what stands in for fstat(2) of the opened
// file, so a test can make the status read fail. Tests only; of the service
// only report_download.cpp includes this header, for the setter.

#include <sys/stat.h>

#include "platform/scoped_test_hook.h"

namespace controllers {

// fstat(2)'s contract: 0 with `st` filled, or -1 with errno set.
using FstatFn = int (*)(int fd, struct stat* st);

namespace detail {

// Installs `fn` (nullptr: fstat(2) itself) and returns the previous one. Set
// it before the requests it is meant for; any thread may read it. Prefer
// ScopedDownloadFstat.
FstatFn SetDownloadFstatForTest(FstatFn fn);

}  // namespace detail

// RAII: the download reads the opened file's status with `fn` for the scope;
// the previous function is back afterwards.
using ScopedDownloadFstat =
    platform::ScopedTestHook<FstatFn, &detail::SetDownloadFstatForTest>;

}  // namespace controllers
