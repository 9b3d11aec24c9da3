/*
 * A thread started by the constructor waits on cv_ for up to `limit` for the destructor to set
 * done_; if the wait times out, it names the hung scope on stderr and ends the process with status
 * 3.
 */
#include "support/watchdog.h"

#include <cstdio>
#include <cstdlib>

namespace testing_support {

Watchdog::Watchdog(std::string what, std::chrono::seconds limit)
    : thread_([this, what = std::move(what), limit] {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
        std::fprintf(stderr,
                     "watchdog: %s has not ended after %lld s (a deadlock?)\n",
                     what.c_str(), static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
      }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  // done_ is set under the lock before notify, so the thread cannot miss the wake-up.
  thread_.join();
}

}  // namespace testing_support
