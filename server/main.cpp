// Entry point: runs the start steps in order and hands over to the HTTP server.

#include <csignal>

#include "conf/config.h"
#include "conf/log.h"
#include "controllers/report_creation.h"
#include "db/db_init.h"
#include "db/workspace_lock.h"
#include "entry.h"
#include "platform/exit.h"
#include "platform/gate.h"
#include "routers/router.h"
#include "service/collection/time_stamp.h"
#include "service/tracker/issue_record.h"
#include "task/db_task.h"
#include "task/file_task.h"
#include "type_def/constants.h"
#include "utils/task_channels.h"
#include "web/server.h"

int main(int /*argc*/, char** argv) {
  // One processor at a time for the process's own code: this thread holds the
  // gate from here on, and every thread started later takes it in turn.
  platform::EnableGate();
  // A console reader that goes away (skarvel | tee, a log collector) must not
  // end the service: a write to it then fails with EPIPE, and the logger drops
  // that console line. Children get the default back (platform::Child).
  ::signal(SIGPIPE, SIG_IGN);
  // Services commonly start with a soft limit of 1,024 open files, which idle
  // clients alone can use up; take what the hard limit allows.
  if (platform::Error err = web::RaiseOpenFileLimit(); !err.ok())
    conf::LogWarn("raise the open file limit:", err);
  conf::SetProgramPath(argv[0]);
  type_def::InitAttachmentValidStatus();
  const conf::HttpSettings http = conf::LoadHttpSettings();
  const web::ServerSettings server_settings{http.addr, http.port};
  // Nothing above starts a thread or a child: InitConfig takes the tracker
  // settings' variables out of the environment, which no other thread may
  // read meanwhile and no child may have inherited.
  conf::InitConfig(http.warnings);
  // Before anything touches the control workspace: a second service on it
  // stops here.
  db::LockControlWorkspace();
  db::InitDB();
  service::InitFileNameTimeRegexp();
  // Reports left unfinished by the previous run are compressed here, on this
  // thread, before anything below runs: the server answers no request before.
  task::StartDbMaintenance();
  // No submission of the previous run goes on in this one: a record it left
  // claimed would refuse every later submission and outlive retention.
  service::ReleaseStaleIssueClaims();
  task::StartFileMaintenance();
  utils::InitTaskChannels();
  controllers::InitReportController();
  routers::Init();
  main_::main(server_settings);
  // The server stopped: end at once, whatever threads still run (lines are
  // already written). A service that does not serve has failed, and a
  // supervisor that restarts only failed services must see it so.
  platform::ExitNow(1);
}
