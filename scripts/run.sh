#!/usr/bin/env bash
# Installs what is missing, builds, prepares the default workspace and starts the service
# in the foreground.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages
# The service alone: the rest of its runtime tree (conf/app.conf, the archiver
# link) comes with the configuration; the tests and benchmarks are not built.
configure "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKARVEL_DIST_DIR="$ROOT/dist"
cmake --build "$ROOT/build" -j "$(nproc)" --target skarvel

# The deployment supplies the database folder; the service never creates it.
mkdir -p /root/tulm_ws/db
mkdir -p "$ROOT/dist/server/swagger"

cd "$ROOT/dist/server"
exec ./skarvel
