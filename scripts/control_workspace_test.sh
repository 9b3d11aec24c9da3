#!/usr/bin/env bash
# Self-test of control_workspace (common.sh): the folder it gives for each text of
# /etc/default/tulm (a temp file here, never the real one) is the one the service
# takes, or it says it cannot vouch for one. Run by ctest (scripts.control_workspace).
set -euo pipefail

COMMON="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/common.sh"
DEFAULT=/root/tulm_ws
UNRESOLVED="(unresolved)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0

# NAME, the file's text, the folder wanted (or UNRESOLVED: the service would fall back
# to /root/tulm_ws with a warning, or resolve a reference from its own environment).
# shellcheck disable=SC2016 # literal "${...}" texts, not expansions
cases=(
  "plain" $'TULM_WS=/data/tulm\n' /data/tulm
  "blanks and quotes" $'  TULM_WS  =  "/data/tulm ws"  \n' "/data/tulm ws"
  "tabs and a CRLF line end" $'\tTULM_WS\t=\t/data/t\r\n' /data/t
  "key in lower case" $'tulm_ws=/w\n' /w
  "key in mixed case" $'Tulm_Ws=/w\n' /w
  "no line end at the end" 'TULM_WS=/w' /w
  "a later line wins" $'TULM_WS=/a\nTULM_WS=/b\n' /b
  "comments, blank lines and other keys" $'# TULM_WS=/c\n\n ; TULM_WS=/d\nOTHER=1\nTULM_WS=/w\n' /w
  "split at the first equals sign" $'TULM_WS=/a=b\n' /a=b
  "a quote at the start only" $'TULM_WS="/w\n' /w
  "a quote at the end only" $'TULM_WS=/w"\n' /w
  "blanks inside the quotes stay" $'TULM_WS=" /w "\n' " /w "
  "inner quotes stay" $'TULM_WS=/a"b\n' '/a"b'
  "a relative folder as it is" $'TULM_WS=tulm\n' tulm
  "CR alone ends a line" $'# robot\rTULM_WS=/w\rOTHER=1\r' /w
  "CR alone before a later line" $'TULM_WS=/a\rTULM_WS=/b' /b
  "mixed line ends" $'OTHER=1\r\nTULM_WS=/a\r\rTULM_WS=/w\nX=2\r' /w
  "a byte order mark at the start" $'\xEF\xBB\xBFTULM_WS=/w\r\n' /w
  "a byte order mark before a comment" $'\xEF\xBB\xBF# robot\nTULM_WS=/w\n' /w
  "the line before the section counts" $'TULM_WS=/a\n[robot]\nTULM_WS=/b\n' /a
  "a reference inside a section is never read" $'TULM_WS=/a\n[s]\nTULM_WS=${X}\n' /a
  "empty file" '' "$UNRESOLVED"
  "key absent" $'OTHER=/x\n' "$UNRESOLVED"
  "empty value" $'TULM_WS=\n' "$UNRESOLVED"
  "empty quoted value" $'TULM_WS=""\n' "$UNRESOLVED"
  "shell export is another key" $'export TULM_WS=/a\n' "$UNRESOLVED"
  "a byte order mark after the start is part of the key" $'OTHER=1\n\xEF\xBB\xBFTULM_WS=/w\n' "$UNRESOLVED"
  "key only inside a section" $'[robot]\nTULM_WS=/w\n' "$UNRESOLVED"
  "an empty section name is a section" $'[]\nTULM_WS=/w\n' "$UNRESOLVED"
  "a line without equals sign: the service ignores the file" $'TULM_WS=/a\nnot a pair\n' "$UNRESOLVED"
  "a bad line after CR alone" $'TULM_WS=/a\rnot a pair\r' "$UNRESOLVED"
  "a bad line after a section too" $'TULM_WS=/a\n[s]\nbroken\n' "$UNRESOLVED"
  "an empty key" $'TULM_WS=/a\n = x\n' "$UNRESOLVED"
  "an unclosed section" $'[robot\nTULM_WS=/a\n' "$UNRESOLVED"
  "a bad line beats a reference" $'TULM_WS=${X}\nbroken\n' "$UNRESOLVED"
  "an environment reference" $'TULM_WS=${TULM_HOME}\n' "$UNRESOLVED"
  "a quoted reference with a fallback" $'TULM_WS = "${TULM_HOME||/w}"\n' "$UNRESOLVED"
  "the last of two lines is a reference" $'TULM_WS=/a\nTULM_WS=${X}\n' "$UNRESOLVED"
  "a reference in the middle of a value" $'TULM_WS=/x${HOME}/ws\n' "$UNRESOLVED"
  "an unclosed reference" $'TULM_WS=/x${HOME\n' "$UNRESOLVED"
)

# check NAME FILE WANT: runs control_workspace on FILE in a shell of its own (bounded,
# so a read that would wait fails instead).
check() {
  local name="$1" file="$2" want="$3" got rc=0
  got="$(timeout 10 bash -c 'source "$1"; control_workspace "$2"' _ "$COMMON" "$file")" || rc=$?
  if [ "$rc" -eq 1 ] && [ -z "$got" ]; then
    got="$UNRESOLVED"
  elif [ "$rc" -ne 0 ]; then
    got="(exit $rc: $got)"
  fi
  if [ "$got" = "$want" ]; then
    echo "ok   $name"
  else
    echo "FAIL $name: got \"$got\", want \"$want\"" >&2
    status=1
  fi
}

for ((k = 0; k < ${#cases[@]}; k += 3)); do
  printf '%s' "${cases[k + 1]}" >"$work/tulm$k"
  check "${cases[k]}" "$work/tulm$k" "${cases[k + 2]}"
done

# Only a missing file gives the default.
check "missing file" "$work/missing" "$DEFAULT"
ln -s "$work/missing" "$work/dangling"
check "a link to a missing file is a missing file" "$work/dangling" "$DEFAULT"
mkdir "$work/folder"
check "a folder" "$work/folder" "$UNRESOLVED"
mkfifo "$work/fifo"
check "a FIFO is never read" "$work/fifo" "$UNRESOLVED"
# The service takes a line holding a NUL byte for one it cannot parse.
printf 'TULM_WS=/data\000/x\n' >"$work/nul-in-value"
check "a NUL byte in the value" "$work/nul-in-value" "$UNRESOLVED"
printf '# \000\rTULM_WS=/w\r' >"$work/nul-in-comment"
check "a NUL byte in a comment" "$work/nul-in-comment" "$UNRESOLVED"

exit "$status"
