#pragma once
// Test seams of the process-wide gate (platform/gate.h). Tests only; of the
// service only gate.cpp includes this header, for the functions it defines.

#include <cstdint>

#include "platform/gate.h"

namespace platform {
namespace detail {

// Gives the gate up when the calling thread holds it and switches the gate off.
// Threads still holding or waiting finish their turn as usual.
void DisableGateForTest();

// How many threads wait for the gate besides the one that holds it (or is
// about to).
std::uint32_t GateWaitersForTest();

}  // namespace detail

// Switches the gate on for a test, the calling thread holding it as the entry
// point's thread does, and off again at the end. The test ends its gated
// threads before the scope ends.
class ScopedGateForTest {
 public:
  ScopedGateForTest() { EnableGate(); }
  ~ScopedGateForTest() { detail::DisableGateForTest(); }
  ScopedGateForTest(const ScopedGateForTest&) = delete;
  ScopedGateForTest& operator=(const ScopedGateForTest&) = delete;
};

}  // namespace platform
