#!/usr/bin/env bash
# Self-test of control_workspace (common.sh): the folder it gives for each text of
# /etc/default/tulm (a temp file here, never the real one) is the one the service
# takes, or it says it cannot tell. Run by ctest (scripts.control_workspace).
set -euo pipefail

COMMON="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/common.sh"
DEFAULT=/root/tulm_ws
UNRESOLVED="(unresolved)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0

# NAME, the file's text, the folder wanted (or UNRESOLVED).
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
  "a reference inside a value stays" $'TULM_WS=/x${HOME}\n' '/x${HOME}'
  "empty file" '' "$DEFAULT"
  "key absent" $'OTHER=/x\n' "$DEFAULT"
  "empty value" $'TULM_WS=\n' "$DEFAULT"
  "empty quoted value" $'TULM_WS=""\n' "$DEFAULT"
  "shell export is another key" $'export TULM_WS=/a\n' "$DEFAULT"
  "key only inside a section" $'[robot]\nTULM_WS=/w\n' "$DEFAULT"
  "an empty section name is a section" $'[]\nTULM_WS=/w\n' "$DEFAULT"
  "the line before the section counts" $'TULM_WS=/a\n[robot]\nTULM_WS=/b\n' /a
  "a reference inside a section is never read" $'TULM_WS=/a\n[s]\nTULM_WS=${X}\n' /a
  "a line without equals sign: the service ignores the file" $'TULM_WS=/a\nnot a pair\n' "$DEFAULT"
  "a bad line after a section too" $'TULM_WS=/a\n[s]\nbroken\n' "$DEFAULT"
  "an empty key" $'TULM_WS=/a\n = x\n' "$DEFAULT"
  "an unclosed section" $'[robot\nTULM_WS=/a\n' "$DEFAULT"
  "a bad line beats a reference" $'TULM_WS=${X}\nbroken\n' "$DEFAULT"
  "an environment reference" $'TULM_WS=${TULM_HOME}\n' "$UNRESOLVED"
  "a quoted reference with a fallback" $'TULM_WS = "${TULM_HOME||/w}"\n' "$UNRESOLVED"
  "the last of two lines is a reference" $'TULM_WS=/a\nTULM_WS=${X}\n' "$UNRESOLVED"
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

check "missing file" "$work/missing" "$DEFAULT"
mkdir "$work/folder"
check "a folder" "$work/folder" "$DEFAULT"
mkfifo "$work/fifo"
check "a FIFO is never read" "$work/fifo" "$DEFAULT"

exit "$status"
