#pragma once
// Test seam of the child processes: a hook that may rewrite the argv of every
// spawn, so a test can stand in for a tool or see what would have run. Tests
// only; of the service only process.cpp includes this header, for the setter.

#include <functional>
#include <string>
#include <vector>

#include "platform/scoped_test_hook.h"

namespace platform {

using SpawnHook = std::function<void(std::vector<std::string>& argv)>;

// Installs `hook` (an empty function removes it) and returns the previous one.
// Any thread; the hook runs on the spawning thread. Prefer ScopedSpawnHook.
SpawnHook SetSpawnHookForTest(SpawnHook hook);

// RAII: `hook` rewrites every spawn's argv for the scope; the previous hook is
// back afterwards.
using ScopedSpawnHook = ScopedTestHook<SpawnHook, &SetSpawnHookForTest>;

}  // namespace platform
