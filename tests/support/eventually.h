#pragma once
// Waiting in real time for something that another thread brings about.

#include <chrono>
#include <functional>

namespace testing_support {

// True as soon as `done` returns true (asked every millisecond); false when it
// has not within `timeout` of real time. Between the questions the calling
// thread gives the process-wide gate up.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testing_support
