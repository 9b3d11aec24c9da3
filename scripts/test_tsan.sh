#!/usr/bin/env bash
# Builds a ThreadSanitizer configuration (build-tsan, with its own runtime tree)
# and runs the whole suite on it. Every process of the run (the tests and the
# service they start) writes its reports to one folder; any report fails the
# run. Not part of CI: the build and the run take several times the normal
# suite's time.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages
build "$ROOT/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKARVEL_TSAN=ON \
  -DSKARVEL_DIST_DIR="$ROOT/build-tsan/dist"

reports="$(mktemp -d)"
trap 'rm -rf "$reports"' EXIT
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 log_path=$reports/tsan suppressions=$ROOT/tests/tsan.supp"
status=0
# High address-space randomisation confuses older TSan runtimes; the run goes
# without it.
(cd "$ROOT/build-tsan" && setarch "$(uname -m)" -R \
  ctest --output-on-failure -j "$(nproc)" --timeout 900) || status=$?
if compgen -G "$reports/tsan*" >/dev/null; then
  cat "$reports"/tsan*
  echo "ThreadSanitizer reported $(grep -c '^WARNING: ThreadSanitizer' "$reports"/tsan* | awk -F: '{s+=$2} END {print s}') problem(s)" >&2
  status=1
fi
exit "$status"
