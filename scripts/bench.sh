#!/usr/bin/env bash
# Runs the benchmark programs; each prints one line per figure.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages
build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKARVEL_DIST_DIR="$ROOT/dist"

shopt -s nullglob
for b in "$ROOT"/build/bench/*_bench; do
  "$b"
done
