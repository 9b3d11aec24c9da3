#include "platform/gate.h"

// Placeholder until the gate is switched on: every operation is a no-op, so the
// seams can already be written against it.

namespace platform {

GateRelease::GateRelease() = default;
GateRelease::~GateRelease() = default;
GateHold::GateHold() = default;
GateHold::~GateHold() = default;
void GateYield() {}
bool GateHeldByThisThread() { return false; }
void EnableGate() {}

}  // namespace platform
