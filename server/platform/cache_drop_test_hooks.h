#pragma once
// Test seam of the page-cache drop (platform/cache_drop.h): tests never drop
// the machine's cache. Tests only; of the service only cache_drop.cpp includes
// this header, for the setter.

#include <functional>

#include "platform/error.h"
#include "platform/scoped_test_hook.h"

namespace platform {

// What stands in for the drop.
using CacheDropHook = std::function<Error()>;

// Makes DropPageCache call `drop` instead (an empty function restores the real
// drop); returns the previous replacement. Any thread. Prefer ScopedCacheDrop.
CacheDropHook SetCacheDropForTest(CacheDropHook drop);

// RAII: `drop` stands in for DropPageCache for the scope; the previous one is
// back afterwards.
using ScopedCacheDrop = ScopedTestHook<CacheDropHook, &SetCacheDropForTest>;

}  // namespace platform
