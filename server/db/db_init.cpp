/*
 * Runs the start-up steps in order, each failure stopping the ones after it, and turns a failure
 * into a message on stderr and exit status 1.
 */
#include "db/db_init.h"

#include <sqlite3.h>

#include <iostream>

#include "conf/config.h"
#include "db/database.h"
#include "db/schema.h"
#include "platform/exit.h"
#include "platform/path.h"

namespace db {

namespace detail {

platform::Error SetUpDatabase(const std::string& tulm_ws_path,
                              std::ostream& listing) {
  if (sqlite3_initialize() != SQLITE_OK)
    return platform::Error::Msg(kDriverFailed);
  std::string file = platform::JoinPath({tulm_ws_path, "/db", "storage.db"});
  // The SQLite message from DB.Open is dropped in favour of the fixed stopping text.
  if (!DB.Open(file).ok()) return platform::Error::Msg(kConnectFailed);
  auto tables = ServiceTables();
  if (!tables.ok()) return tables.error();
  if (!SyncSchema(*tables, listing).ok())
    return platform::Error::Msg(kSyncFailed);
  return {};
}

}  // namespace detail

void InitDB() {
  platform::Error err = detail::SetUpDatabase(conf::TulmWsPath(), std::cout);
  // Flushed first so the schema listing is fully out before the stopping message and the immediate
  // exit.
  std::cout.flush();
  if (err.ok()) return;
  std::cerr << err.text() << std::endl;
  platform::ExitNow(1);
}

}  // namespace db
