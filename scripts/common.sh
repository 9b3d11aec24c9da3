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

# configure DIR [extra cmake args...]
configure() {
  local dir="$1"
  shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
}

# build DIR [extra cmake args...]: configures, then builds everything.
build() {
  configure "$@"
  cmake --build "$1" -j "$(nproc)"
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
# FILE (/etc/default/tulm), read the way its INI reader reads it: the key TULM_WS in
# any case on a line before the first section line, split at the first "=", blanks
# around key and value removed, then a double quote at either end of the value; a
# later line wins. /root/tulm_ws when FILE is missing or no readable regular file,
# the key is absent or its value empty, or some line is neither blank, comment
# ("#", ";"), section ("[...]") nor key=value (the service then ignores the whole
# file). Prints the folder (relative as given, so relative to the service's working
# folder) and returns 0; returns 1 and prints nothing for a ${...} value, which the
# service resolves from its own environment.
control_workspace() {
  local file="$1"
  local blanks=$' \t\n\r\f\v'
  local ws="" in_section=0 line key
  if [ -f "$file" ] && [ -r "$file" ]; then
    while IFS= read -r line || [ -n "$line" ]; do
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
        ws=""
        break
      fi
      if ((!in_section)) && [[ $key == [Tt][Uu][Ll][Mm]_[Ww][Ss] ]]; then
        ws="${line#*=}"
        ws="${ws#"${ws%%[!"$blanks"]*}"}"
        ws="${ws#\"}"
        ws="${ws%\"}"
      fi
    done <"$file"
  fi
  # shellcheck disable=SC2016 # a literal "${", not an expansion
  if [[ $ws == '${'*'}' ]]; then
    return 1
  fi
  printf '%s\n' "${ws:-/root/tulm_ws}"
}
