#pragma once
// Test seams of the report-creation endpoint (controllers/report_creation.h).
// Tests only; of the service only report_creation.cpp includes this header,
// for the setter. Each scoped installer puts the previous state back at the
// end of its scope.

#include <functional>

#include "platform/scoped_test_hook.h"

namespace controllers {

// Called instead of starting a file scan on a thread of its own when the
// counter reaches a scan (under debounceMutex, on the creating thread); an
// empty function restores the real start. Returns the previous replacement.
// Any thread.
using FileScanStart = std::function<void()>;
FileScanStart SetFileScanStartForTest(FileScanStart start);

// RAII form of the above.
using ScopedFileScanStart =
    platform::ScopedTestHook<FileScanStart, &SetFileScanStartForTest>;

// Called by every request that has passed the checks before the creation
// step, on its own thread, right before it waits for debounceMutex; an empty
// function calls nothing. Lets a test that holds the mutex tell that requests
// are queued for the step. Returns the previous observer. Any thread.
using CreationStepObserver = std::function<void()>;
CreationStepObserver SetCreationStepObserverForTest(
    CreationStepObserver observer);

// RAII form of the above.
using ScopedCreationStepObserver =
    platform::ScopedTestHook<CreationStepObserver,
                             &SetCreationStepObserverForTest>;

}  // namespace controllers
