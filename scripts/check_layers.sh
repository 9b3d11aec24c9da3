#!/usr/bin/env bash
# Checks the includes of server/ against the floors below. Prints every include
# that breaks a rule, as "<file>:<line>: <include>: <why>", and exits 1 when
# there is one.
#
#   ./scripts/check_layers.sh          the repository's server/
#   ./scripts/check_layers.sh ROOT     ROOT/server (the self-test runs it on a
#                                      copy)
#
# Rules:
#  - A file may include from its own folder and from folders on lower floors:
#    never from a higher floor, never from another folder of its own floor.
#  - A `*_test_hooks.h` header is included in server/ only by the .cpp files of
#    its own folder, which define what it declares; no header of server/
#    includes one, so nothing else of the service sees a test seam.
#  - Every file of server/ lies in a folder of the table (a sub-folder that the
#    table does not name belongs to its parent): a new top folder fails until
#    it is given a floor.
# An include names a file of server/ when the file exists there, relative to
# server/ or to the including file ("..", "." and angle brackets included);
# every other include (the C++ library, Boost, SQLite ...) is not looked at.
set -euo pipefail

# The floors, lowest first: one line per floor, its folders (relative to
# server/; "." is server/ itself with main.cpp and entry.*). A sub-folder gets
# its own place like any folder (a file belongs to the longest folder of the
# table that holds it), so adding a floor or a folder is one line or one word.
readonly FLOORS="
platform
type_def
conf
db web
service/collection
service/archives service/tracker
service
task utils
controllers
routers
.
"

ROOT="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
SERVER="$ROOT/server"
[ -d "$SERVER" ] || { echo "check_layers: no folder $SERVER" >&2; exit 2; }

declare -A FLOOR=()
floor=0
while read -r line; do
  [ -n "$line" ] || continue
  for folder in $line; do FLOOR[$folder]=$floor; done
  floor=$((floor + 1))
done <<<"$FLOORS"

# normalize PATH: sets NORMAL to PATH with its "." and ".." elements resolved.
# (The helpers set a variable instead of printing: a subshell per include
# would make the check take seconds.)
normalize() {
  local IFS=/ part
  local -a out=()
  for part in $1; do
    case "$part" in
      '' | .) ;;
      ..) ((${#out[@]})) && unset 'out[${#out[@]}-1]' || out+=(..) ;;
      *) out+=("$part") ;;
    esac
  done
  NORMAL="${out[*]}"
}

# folder_of PATH: sets FOLDER to the table's folder that holds the file PATH
# (relative to server/), or to "" when none does. "." holds only the files
# directly in server/, not every folder.
folder_of() {
  local dir=.
  [[ "$1" == */* ]] && dir="${1%/*}"
  while :; do
    if [ -n "${FLOOR[$dir]+x}" ]; then
      FOLDER="$dir"
      return
    fi
    if [[ "$dir" != */* ]]; then
      FOLDER=""
      return
    fi
    dir="${dir%/*}"
  done
}

# The folder of PATH as the messages name it.
dir_of() { [[ "$1" == */* ]] && echo "${1%/*}" || echo .; }

failures=0
fail() {
  echo "$1" >&2
  failures=$((failures + 1))
}

while IFS= read -r -d '' file; do
  rel="${file#"$SERVER"/}"
  folder_of "$rel"
  [ -n "$FOLDER" ] ||
    fail "server/$rel: folder $(dir_of "$rel") has no floor in scripts/check_layers.sh"
done < <(find "$SERVER" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)

# One grep for every include: "<file>:<line>:<text>".
while IFS= read -r hit; do
  rel="${hit#"$SERVER"/}"
  rel="${rel%%:*}"
  rest="${hit#*"$rel":}"
  lineno="${rest%%:*}"
  [[ "$rest" =~ include[[:space:]]*[\<\"]([^\>\"]+)[\>\"] ]] || continue
  include="${BASH_REMATCH[1]}"
  folder_of "$rel"
  from="$FOLDER"
  [ -n "$from" ] || continue  # reported above
  target=""
  dir=.
  [[ "$rel" == */* ]] && dir="${rel%/*}"
  for candidate in "$dir/$include" "$include"; do
    normalize "$candidate"
    if [ -f "$SERVER/$NORMAL" ]; then
      target="$NORMAL"
      break
    fi
  done
  [ -n "$target" ] || continue
  folder_of "$target"
  to="$FOLDER"
  where="server/$rel:$lineno: $include"
  if [ -z "$to" ]; then
    fail "$where: folder $(dir_of "$target") has no floor in scripts/check_layers.sh"
    continue
  fi
  if [[ "$target" == *_test_hooks.h ]] &&
    { [ "$to" != "$from" ] || [[ "$rel" != *.cpp ]]; }; then
    fail "$where: a test seam is included only by the .cpp files of its own folder"
  fi
  [ "$to" = "$from" ] && continue
  if ((FLOOR[$to] > FLOOR[$from])); then
    fail "$where: $from may not include from $to, a higher floor"
  elif ((FLOOR[$to] == FLOOR[$from])); then
    fail "$where: $from may not include from $to, beside it on its floor"
  fi
done < <(grep -rn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' \
  --include='*.h' --include='*.cpp' "$SERVER" | sort -t: -k1,1 -k2,2n || true)

if ((failures)); then
  echo "check_layers: $failures include(s) or folder(s) against the floors" >&2
  exit 1
fi
echo "check_layers: the includes of server/ keep to the floors"
