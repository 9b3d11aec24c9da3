/*
 * Drops the page cache through a bash child, or calls the replacement a test has put in the slot,
 * which each call consults first.
 */
#include "platform/cache_drop.h"

#include <functional>
#include <utility>

#include "platform/cache_drop_test_hooks.h"
#include "platform/hook_slot.h"
#include "platform/process.h"

namespace platform {
namespace {

HookSlot<CacheDropHook> drop_override;

}  // namespace

Error DropPageCache() {
  if (auto drop = drop_override.Get()) return drop();
  SpawnOptions options;
  options.argv = {"/bin/bash", "-c",
                  "sync && echo 3 > /proc/sys/vm/drop_caches"};
  auto run = Run(options);
  if (!run.ok()) return run.error();
  // A nonzero exit code becomes an error whose text ExitStatusText builds from the code and the
  // terminating signal.
  if (run->exit_code != 0) {
    return Error::Msg(ExitStatusText(run->exit_code, run->term_signal));
  }
  return {};
}

CacheDropHook SetCacheDropForTest(CacheDropHook drop) {
  return drop_override.Exchange(std::move(drop));
}

}  // namespace platform
