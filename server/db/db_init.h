#pragma once
// The database start step: opens "storage.db" in the "db" folder of the control
// workspace, brings its two tables up to the records and makes the shared
// handle db::DB.

#include <ostream>
#include <string>

#include "platform/error.h"

namespace db {

// The three messages that stop start-up (the last character is U+FF01).
inline constexpr char kDriverFailed[] = "Registration driver failed！";
inline constexpr char kConnectFailed[] = "Failed to connect to database！";
inline constexpr char kSyncFailed[] =
    "Database table structure synchronization failed！";

// Runs the set-up with the control workspace of the configuration
// ("TulmWsPath"), listing the schema work on stdout. On failure writes the
// stopping message to stderr and ends the process at once with exit status 1;
// nothing is logged. Main thread, before any other thread uses db::DB.
void InitDB();

namespace detail {

// The steps of InitDB without ending the process: the error is the stopping
// message (or, for an inconsistent record declaration, that error's own text).
// The "db" folder is never created. Afterwards db::DB points at the database,
// even when a later step failed.
platform::Error SetUpDatabase(const std::string& tulm_ws_path,
                              std::ostream& listing);

}  // namespace detail

}  // namespace db
