#!/usr/bin/env bash
# Self-test of the build lock (build in common.sh), on a small CMake project of its own
# that holds copies of common.sh and run.sh, never on the repository's build folders: a
# build of a folder whose lock another process holds says so and starts only once the
# lock is released, and the service that run.sh starts holds nothing of the lock. Run by
# ctest (scripts.build_lock). Waits on FIFOs, each wait bounded.
# shellcheck disable=SC2016 # the bash -c scripts below expand their own arguments
set -euo pipefail

SCRIPTS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
children=()
# shellcheck disable=SC2317 # called by the trap
cleanup() {
  local pid
  for pid in "${children[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
status=0

fail() {
  echo "FAIL $*" >&2
  status=1
}

# The project: its one target writes the stand-in service into the runtime tree and
# marks the build folder, as the real one fills dist/.
project="$work/project"
mkdir -p "$project/scripts"
cp "$SCRIPTS/common.sh" "$SCRIPTS/run.sh" "$project/scripts/"
cat >"$project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(build_lock_test NONE)
set(SKARVEL_DIST_DIR "${CMAKE_BINARY_DIR}/dist" CACHE PATH "")
add_custom_target(skarvel ALL
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${SKARVEL_DIST_DIR}/server"
  COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_SOURCE_DIR}/service.sh"
          "${SKARVEL_DIST_DIR}/server/skarvel"
  COMMAND "${CMAKE_COMMAND}" -E touch "${CMAKE_BINARY_DIR}/built")
EOF
# The stand-in service: its process id, every descriptor it holds, and whether the
# lock is free, into $SERVICE_REPORT.
cat >"$project/service.sh" <<'EOF'
#!/usr/bin/env bash
{
  echo "pid $$"
  for fd in /proc/$$/fd/*; do
    echo "fd $(readlink "$fd")"
  done
  if flock -n "$BUILD_LOCK" true; then
    echo "lock free"
  fi
} >"$SERVICE_REPORT"
EOF
chmod +x "$project/service.sh"

dir="$project/build"
lock="$dir.lock"

# A second build waits for the first: another process holds the lock of the folder.
# The build says so in one line, and nothing of it runs (the folder is not even
# configured) until the holder lets go.
mkfifo "$work/held" "$work/release" "$work/out"
exec {held}<>"$work/held" {release}<>"$work/release" {out}<>"$work/out"
flock "$lock" bash -c 'echo held >"$1" && read -r _ <"$2"' _ "$work/held" \
  "$work/release" &
holder=$!
children+=("$holder")
if ! read -t 60 -r line <&"$held"; then
  fail "the holder did not take the lock"
fi
timeout 120 bash -c 'source "$1" && build "$2"' _ "$project/scripts/common.sh" "$dir" \
  1>&"$out" 2>"$work/build.err" &
builder=$!
children+=("$builder")
line=""
read -t 60 -r line <&"$out" || true
want="waiting for another build in $dir..."
if [ "$line" != "$want" ]; then
  fail "held lock: first line \"$line\", want \"$want\""
fi
if [ -e "$dir" ]; then
  fail "held lock: the folder was configured or built before the lock was released"
fi
echo go >&"$release"
rc=0
wait "$builder" || rc=$?
wait "$holder" || true
if [ "$rc" -ne 0 ]; then
  fail "held lock: the build ended with $rc: $(cat "$work/build.err")"
elif [ ! -e "$dir/built" ]; then
  fail "held lock: nothing was built once the lock was released"
else
  echo "ok   a build waits for the holder of its folder's lock"
fi
exec {held}>&- {release}>&- {out}>&-

# run.sh ends in exec: the service it becomes holds no descriptor of the lock file,
# and the lock is free. Inside a mount namespace of its own, with a workspace file of
# its own, so that run.sh creates its db folder under the temp folder.
if [ "$(id -u)" -ne 0 ]; then
  echo "skip run.sh's service and the lock: run.sh needs root"
else
  export SERVICE_REPORT="$work/service.txt" BUILD_LOCK="$lock"
  rc=0
  timeout 300 unshare -m --propagation private bash -c '
    mount -t tmpfs tmpfs /etc/default &&
      printf "TULM_WS=%s\n" "$1" >/etc/default/tulm &&
      echo "$$" >"$2" &&
      exec "$3"' _ "$work/ws" "$work/run.pid" "$project/scripts/run.sh" \
    >"$work/run.out" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ] || [ ! -s "$SERVICE_REPORT" ]; then
    fail "run.sh ended with $rc before the service: $(cat "$work/run.out")"
  else
    report="$(cat "$SERVICE_REPORT")"
    if [ "$(head -n 1 "$SERVICE_REPORT")" != "pid $(cat "$work/run.pid")" ]; then
      fail "run.sh did not become the service: $report"
    fi
    if grep -qxF "fd $lock" "$SERVICE_REPORT"; then
      fail "the service holds a descriptor of $lock: $report"
    fi
    if ! grep -qxF "lock free" "$SERVICE_REPORT"; then
      fail "the lock is held while the service runs: $report"
    fi
    if [ ! -d "$work/ws/db" ]; then
      fail "run.sh made no db folder in the workspace file's folder"
    fi
    if ((status == 0)); then
      echo "ok   run.sh's service holds nothing of the lock"
    fi
  fi
fi
exit "$status"
