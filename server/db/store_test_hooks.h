#pragma once
// Test seam of the record store (db/store.h). Tests only; of the service only
// store.cpp includes this header, for the setter.

#include <functional>

#include "platform/scoped_test_hook.h"

namespace db {

// The waits of a statement that a test may want to see begin.
enum class StoreWait {
  kWritersTurn,   // a writing statement queues behind another one's turn
  kLongReadTurn,  // a long read queues behind the one that steps
  kWritersFirst,  // a long read, between two parts, lets writers go first
  kBusyPause,     // a statement meets another connection's lock and pauses
};

// Called on the statement's own thread right before it begins such a wait
// (only when it must wait); it must not wait itself. An empty function calls
// nothing. Returns the previous observer. Any thread.
using StoreWaitObserver = std::function<void(StoreWait)>;
StoreWaitObserver SetStoreWaitObserverForTest(StoreWaitObserver observer);

// RAII form of the above.
using ScopedStoreWaitObserver =
    platform::ScopedTestHook<StoreWaitObserver, &SetStoreWaitObserverForTest>;

}  // namespace db
