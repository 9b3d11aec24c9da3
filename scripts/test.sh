#!/usr/bin/env bash
# Checks the includes against the floors, installs what is missing, builds a normal and
# a sanitized configuration (warnings are errors in both), and runs the whole suite on
# the sanitized one (without the end-to-end tests unless run as root).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

"$ROOT/scripts/check_layers.sh"
ensure_packages
build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKARVEL_DIST_DIR="$ROOT/dist" \
  -DSKARVEL_WERROR=ON
build "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DSKARVEL_SANITIZE=ON -DSKARVEL_WERROR=ON

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$ROOT/build-asan"
exclude_e2e_unless_root
ctest --output-on-failure -j "$(nproc)" --timeout 600 "${CTEST_E2E_EXCLUDE[@]}"

# The programs whose threads share the most state run once more under
# ThreadSanitizer: the process gate with every kind of thread busy at once, the
# creation step, the queues, the scheduler and timers, the logger's midnight
# timer, the database under concurrent writers, the folder watch and the
# connection threads.
"$ROOT/scripts/test_tsan.sh" gate_stress_test platform_gate_test \
  controllers_report_create_test task_channels_test task_scheduler_test \
  platform_timer_test conf_log_test db_concurrency_test folder_watch_test \
  web_connection_test
