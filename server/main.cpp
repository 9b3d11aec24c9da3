// Entry point: runs the start steps in order and hands over to the HTTP server.

#include <cstdio>
#include <cstdlib>

#include "conf/config.h"
#include "conf/log.h"
#include "db/db_init.h"
#include "entry.h"
#include "routers/router.h"
#include "service/time_stamp.h"
#include "type_def/constants.h"
#include "web/server.h"

int main(int /*argc*/, char** argv) {
  // Services commonly start with a soft limit of 1,024 open files, which idle
  // clients alone can use up; take what the hard limit allows.
  if (platform::Error err = web::RaiseOpenFileLimit())
    conf::LogWarn("raise the open file limit:", err);
  conf::SetProgramPath(argv[0]);
  type_def::InitAttachmentValidStatus();
  const conf::HttpSettings http = conf::LoadHttpSettings();
  const web::ServerSettings server_settings{http.addr, http.port};
  conf::InitConfig();
  db::InitDB();
  service::InitFileNameTimeRegexp();
  routers::Init();
  main_::main(server_settings);
  // The server stopped: end at once, whatever threads still run (lines are
  // already written).
  std::fflush(nullptr);
  std::_Exit(0);
}
