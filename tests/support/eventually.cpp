#include "support/eventually.h"

#include <thread>

#include "platform/gate.h"

namespace testing_support {

bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    // What is awaited may need the process-wide gate to come about.
    platform::GateRelease idle;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testing_support
