#pragma once
// The file layer under the service's SQLite connections: SQLite's default one,
// except that the waits in it give the process-wide gate (platform/gate.h) up.
//
// A statement runs holding the gate: stepping, reading pages (from the page
// cache, a copy) and building rows are computation. What waits for the disk or
// the clock gives it up: a file's sync, removing a file (the journal at the
// end of a commit) and the pauses of SQLite's own busy handler. None of these
// is reached while SQLite holds a lock of its own, so giving the gate up there
// cannot invert a lock order; the only lock of the service's own that a
// statement may hold then is the writers' turn (db/store.cpp), which nobody
// waits for while holding the gate. An open that fails for want of
// descriptors asks for relief (platform/descriptors.h) and is tried once more,
// which waits with the gate given up in the same way.

namespace db::detail {

// The name to open connections with (sqlite3_open_v2's zVfs); registered on
// the first call, nullptr (SQLite's default) when registering failed. Any
// thread.
const char* GateVfsName();

}  // namespace db::detail
