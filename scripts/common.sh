#!/usr/bin/env bash
# Shared by run.sh, test.sh, test_tsan.sh and bench.sh: installs missing Debian packages
# and builds.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

PACKAGES=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev nlohmann-json3-dev libsqlite3-dev libtomlplusplus-dev
  libre2-dev libzip-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev
  7zip psmisc util-linux procps unzip
  sqlite3 curl
)

# apt-get update runs only when something is actually missing.
ensure_packages() {
  local missing=()
  local p
  for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
}

# build DIR [extra cmake args...] [-- TARGET...]: configures DIR, then builds the
# targets (everything when none are given), holding the build lock of DIR: the file
# DIR.lock beside it (flock, exclusive). run.sh, test.sh, test_tsan.sh and bench.sh
# share build/ and the dist/ it fills, so a second script that builds DIR while another
# does prints "waiting for another build in DIR..." and waits for the first to finish
# its build (ninja and a linker writing one folder at once leave broken files behind).
# The lock is released before this returns, and cmake and the programs it starts get
# no descriptor of it, so nothing that outlives the build (run.sh's service) holds it.
build() {
  local dir="${1%/}"
  shift
  local args=() targets=() lock status=0
  while (($#)); do
    if [ "$1" = -- ]; then
      shift
      targets=("$@")
      break
    fi
    args+=("$1")
    shift
  done
  exec {lock}>>"$dir.lock"
  if ! flock -n "$lock"; then
    echo "waiting for another build in $dir..."
    if ! flock "$lock"; then
      exec {lock}>&-
      return 1
    fi
  fi
  if ((${#targets[@]})); then
    targets=(--target "${targets[@]}")
  fi
  cmake -S "$ROOT" -B "$dir" -G Ninja "${args[@]}" >/dev/null {lock}>&- &&
    cmake --build "$dir" -j "$(nproc)" "${targets[@]}" {lock}>&- ||
    status=$?
  exec {lock}>&-
  return "$status"
}

# The end-to-end tests start the service in a private mount namespace, which
# takes root. For any other user, says so in one line and fills
# CTEST_E2E_EXCLUDE with the ctest arguments that leave them out.
CTEST_E2E_EXCLUDE=()
exclude_e2e_unless_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "not root: end-to-end tests (e2e.*) skipped, they need root for their mount namespaces"
    CTEST_E2E_EXCLUDE=(-E '^e2e\.')
  fi
}

# control_workspace FILE: the control workspace folder that the service takes from
# FILE (/etc/default/tulm), read the way its INI reader reads it: CR LF, LF and CR
# alone each end a line, a UTF-8 byte order mark at the start is skipped, and the key
# TULM_WS in any case counts on a line before the first section line, split at the
# first "=", blanks around key and value removed, then a double quote at either end of
# the value; a later line wins.
# Prints the folder and returns 0: an absolute value as written, a relative one made
# absolute as the service does, against the working folder (`pwd -P`, as getcwd gives
# it) and cleaned on the text ("ws/../other" gives "<working folder>/other", whatever
# "ws" is); /root/tulm_ws when FILE does not exist (a dangling link included).
# Returns 1 and prints nothing when FILE names no folder this can vouch for: FILE that
# cannot be looked up for another reason (a link to itself, a path through a file),
# no readable regular file, a NUL byte anywhere, a line that is neither blank, comment
# ("#", ";"), section ("[...]") nor key=value, no key or an empty value (for all of
# these the service warns and falls back to /root/tulm_ws, a folder nobody chose), or
# a value holding "${" (the service may resolve it from its own environment).
control_workspace() {
  local file="$1"
  local LC_ALL=C
  local blanks=$' \t\n\r\f\v'
  local ws="" in_section=0 text line key why
  if [ ! -e "$file" ]; then
    # Only ENOENT is a missing file, as the service's open tells it; stat names the
    # cause without opening anything.
    why="$(LC_ALL=C stat -L -- "$file" 2>&1 >/dev/null)" || true
    if [[ $why == *': No such file or directory' ]]; then
      printf '%s\n' /root/tulm_ws
      return 0
    fi
    return 1
  fi
  if [ ! -f "$file" ] || [ ! -r "$file" ]; then
    return 1
  fi
  # A shell variable cannot hold a NUL byte: compare the byte counts with and without.
  if [ "$(tr -d '\000' <"$file" | wc -c)" -ne "$(wc -c <"$file")" ]; then
    return 1
  fi
  text="$(<"$file")"
  text="${text#$'\xEF\xBB\xBF'}"
  text="${text//$'\r\n'/$'\n'}"
  text="${text//$'\r'/$'\n'}"
  while IFS= read -r line; do
    line="${line#"${line%%[!"$blanks"]*}"}"
    line="${line%"${line##*[!"$blanks"]}"}"
    case "$line" in
      '' | '#'* | ';'*) continue ;;
      '['*']')
        in_section=1
        continue
        ;;
    esac
    key="${line%%=*}"
    key="${key%"${key##*[!"$blanks"]}"}"
    if [ "$key" = "$line" ] || [ -z "$key" ]; then
      return 1
    fi
    if ((!in_section)) && [[ $key == [Tt][Uu][Ll][Mm]_[Ww][Ss] ]]; then
      ws="${line#*=}"
      ws="${ws#"${ws%%[!"$blanks"]*}"}"
      ws="${ws#\"}"
      ws="${ws%\"}"
    fi
  done <<<"$text"
  # shellcheck disable=SC2016 # a literal "${", not an expansion
  if [ -z "$ws" ] || [[ $ws == *'${'* ]]; then
    return 1
  fi
  if [[ $ws != /* ]]; then
    text="$(pwd -P)" || return 1
    ws="$(clean_path "$text/$ws")"
  fi
  printf '%s\n' "$ws"
}

# clean_path PATH: the absolute PATH cleaned on the text alone, as the service cleans
# paths: runs of "/" folded, "." elements dropped, ".." taking the element before it
# away (at the root it is dropped), no final "/".
clean_path() {
  local rest="$1/" part
  local -a kept=()
  while [ -n "$rest" ]; do
    part="${rest%%/*}"
    rest="${rest#*/}"
    case "$part" in
      '' | .) ;;
      ..)
        if ((${#kept[@]})); then
          unset 'kept[-1]'
        fi
        ;;
      *) kept+=("$part") ;;
    esac
  done
  local IFS=/
  printf '/%s\n' "${kept[*]}"
}
