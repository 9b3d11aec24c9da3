#!/usr/bin/env bash
# Builds a ThreadSanitizer configuration (build-tsan, with its own runtime tree)
# and runs tests on it. Every process of the run (the tests and the service
# they start) writes its reports to one folder; any report fails the run. A run
# that passes ends with one line saying so and how many programs (or, for the
# whole suite, tests) passed.
#
#   ./scripts/test_tsan.sh              the whole suite (several times the
#                                       normal suite's time)
#   ./scripts/test_tsan.sh NAME...      only these test programs (tests/unit or
#                                       tests/e2e file names without .cpp), each
#                                       run whole; test.sh runs the programs
#                                       whose threads share the most state
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_packages
tsan_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKARVEL_TSAN=ON
  -DSKARVEL_DIST_DIR="$ROOT/build-tsan/dist")
if (($#)); then
  build "$ROOT/build-tsan" "${tsan_args[@]}" -- skarvel "$@"
else
  build "$ROOT/build-tsan" "${tsan_args[@]}"
fi

reports="$(mktemp -d)"
trap 'rm -rf "$reports"' EXIT
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 log_path=$reports/tsan suppressions=$ROOT/tests/tsan.supp"
status=0
# High address-space randomisation confuses older TSan runtimes; the run goes
# without it.
if (($#)); then
  # Each program on its own, side by side; a hung program is ended by timeout.
  pids=()
  for name in "$@"; do
    (cd "$ROOT/build-tsan" && setarch "$(uname -m)" -R timeout 900 \
      "./tests/$name" --gtest_brief=1 >"$reports/$name.out" 2>&1) &
    pids+=($!)
  done
  i=0
  for name in "$@"; do
    if ! wait "${pids[$i]}"; then
      cat "$reports/$name.out"
      echo "ThreadSanitizer run: $name failed" >&2
      status=1
    fi
    i=$((i + 1))
  done
else
  exclude_e2e_unless_root
  (cd "$ROOT/build-tsan" && setarch "$(uname -m)" -R \
    ctest --output-on-failure -j "$(nproc)" --timeout 900 \
    "${CTEST_E2E_EXCLUDE[@]}") || status=$?
fi
if compgen -G "$reports/tsan*" >/dev/null; then
  cat "$reports"/tsan*
  echo "ThreadSanitizer reported $(grep -c '^WARNING: ThreadSanitizer' "$reports"/tsan* | awk -F: '{s+=$2} END {print s}') problem(s)" >&2
  status=1
fi
if ((status == 0)); then
  if (($#)); then
    count=$#
    what="test program"
  else
    count="$(cd "$ROOT/build-tsan" && ctest -N "${CTEST_E2E_EXCLUDE[@]}" |
      sed -n 's/^Total Tests: //p')"
    what="test"
  fi
  ((count == 1)) || what+="s"
  echo "ThreadSanitizer: $count $what passed"
fi
exit "$status"
