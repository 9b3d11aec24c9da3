// Entry point: runs the start steps in order and hands over to the HTTP server.

#include "conf/config.h"
#include "db/db_init.h"
#include "type_def/constants.h"

int main(int /*argc*/, char** argv) {
  conf::SetProgramPath(argv[0]);
  type_def::InitAttachmentValidStatus();
  conf::InitConfig();
  db::InitDB();
  return 0;
}
