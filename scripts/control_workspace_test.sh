#!/usr/bin/env bash
# Self-test of control_workspace (common.sh): for each case of the shared table
# tests/data/workspace_files.tsv (the service's own test reads the same table), the
# folder it prints for a file made as the case says (a temp file here, never
# /etc/default/tulm), or that it prints nothing and returns 1. Run by ctest
# (scripts.control_workspace).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
COMMON="$HERE/common.sh"
CASES="$HERE/../tests/data/workspace_files.tsv"
UNRESOLVED="(unresolved)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0

# check NAME FILE WANT CWD: runs control_workspace on FILE in a shell of its own, in
# the working folder CWD (bounded, so a read that would wait fails instead).
check() {
  local name="$1" file="$2" want="$3" cwd="$4" got rc=0
  got="$(cd "$cwd" && timeout 10 bash -c 'source "$1"; control_workspace "$2"' _ "$COMMON" "$file")" || rc=$?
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

n=0
while IFS=$'\t' read -r name kind text script _service _warning _env; do
  case "$name" in '' | '#'*) continue ;; esac
  n=$((n + 1))
  dir="$work/case$n"
  mkdir -p "$dir/cwd"
  cwd="$(cd "$dir/cwd" && pwd -P)"
  if [ "$text" != "-" ]; then
    text="${text#\"}"
    text="${text%\"}"
    printf '%b' "$text" >"$dir/file"
  fi
  file="$dir/tulm"
  case "$kind" in
    file) mv "$dir/file" "$file" ;;
    missing) ;;
    folder) mkdir "$file" ;;
    fifo) mkfifo "$file" ;;
    link:*) ln -s "${kind#link:}" "$file" ;;
    under-file) file="$dir/file/tulm" ;;
    *)
      echo "FAIL $name: unknown kind \"$kind\"" >&2
      status=1
      continue
      ;;
  esac
  if [ "$script" = "-" ]; then
    want="$UNRESOLVED"
  else
    want="$(printf '%b' "$script")"
    want="${want//<cwd>/"$cwd"}"
  fi
  check "$name" "$file" "$want" "$cwd"
done <"$CASES"

exit "$status"
