#!/usr/bin/env bash
# Installs what is missing, builds, makes the control workspace's database folder and
# starts the service in the foreground.
set -euo pipefail

# The service needs root (its default workspaces are under /root, it reads every log
# and drops the page cache): say so before anything is installed or built.
if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: must run as root (the service and its default workspaces under /root need it); try: sudo $0" >&2
  exit 1
fi

source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages
# The service alone: the rest of its runtime tree (conf/app.conf when missing, the API
# description in swagger/, the archiver link) comes with the configuration; the tests
# and benchmarks are not built. build releases its lock on build/ before it returns, so
# the service started below holds no part of it.
build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKARVEL_DIST_DIR="$ROOT/dist" \
  -- skarvel

# The deployment supplies the database folder; the service never creates it. Here it is
# made in the control workspace that /etc/default/tulm names, or in /root/tulm_ws when
# there is no such file. The service makes a relative folder absolute against its
# working folder, so control_workspace runs after the cd and gives the same absolute
# folder. A file that names no folder (or cannot be read) makes the service fall back
# to /root/tulm_ws with a warning: a database made there would be one nobody chose, so
# nothing is made, and the service stops at its lock step unless that folder is there
# already.
cd "$ROOT/dist/server"
if ws="$(control_workspace /etc/default/tulm)"; then
  mkdir -p -- "$ws/db"
else
  echo "run.sh: could not resolve the control workspace folder from /etc/default/tulm; create its db folder by hand" >&2
fi
exec ./skarvel
