#pragma once
// A time bound for tests that would hang on a deadlock: when the scope has not
// ended in time, the whole test process ends with a message naming what hung,
// so the run fails instead of waiting for the test runner's timeout.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

class Watchdog {
 public:
  // Starts the bound. Its thread never takes the process-wide gate, so the
  // scope may end while the gate is held.
  Watchdog(std::string what, std::chrono::seconds limit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace testing_support
