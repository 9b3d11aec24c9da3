#!/usr/bin/env bash
# Self-test of check_layers.sh: it passes on a copy of server/ as it is, and
# fails, naming the file and the include, on copies with one fault put in.
# Run by ctest (scripts.check_layers).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
CHECK="$HERE/check_layers.sh"
SOURCE="$HERE/../server"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$SOURCE" "$work/server"
status=0

if out="$("$CHECK" "$work" 2>&1)"; then
  echo "ok   the tree as it is passes"
else
  echo "FAIL the tree as it is: $out" >&2
  status=1
fi

# One copy takes every fault: FILE (relative to server/, created when missing)
# gets LINE appended, and the check must say WANT.
faults=(
  "up a floor|platform/error.cpp|#include \"routers/router.h\""
  "|server/platform/error.cpp:"
  "up a floor, named|platform/error.cpp|#include \"routers/router.h\""
  "|routers/router.h: platform may not include from routers, a higher floor"
  "up a floor by a relative path|platform/text.h|#include \"../controllers/reply.h\""
  "|../controllers/reply.h: platform may not include from controllers"
  "up a floor in angle brackets|type_def/codes.h|#include <db/store.h>"
  "|type_def may not include from db"
  "sideways on a floor|db/store.cpp|#include \"web/mime.h\""
  "|db may not include from web, beside it on its floor"
  "main.cpp's folder from below|service/archives/progress.cpp|#include \"entry.h\""
  "|service/archives may not include from ., a higher floor"
  "a service sub-folder up to the pipeline|service/collection/in_use.cpp|#include \"service/compress_pipeline.h\""
  "|service/collection may not include from service, a higher floor"
  "sideways between service sub-folders|service/archives/progress.cpp|#include \"service/tracker/tracker.h\""
  "|service/archives may not include from service/tracker, beside it on its floor"
  "a test seam from another folder|controllers/reply.cpp|#include \"platform/clock_test_hooks.h\""
  "|platform/clock_test_hooks.h: a test seam is included only by"
  "a test seam in a header|platform/clock.h|#include \"platform/clock_test_hooks.h\""
  "|server/platform/clock.h:"
  "a folder without a floor|extra/thing.cpp|#include \"platform/error.h\""
  "|folder extra has no floor"
)
for ((k = 0; k < ${#faults[@]}; k += 2)); do
  IFS='|' read -r _ file line <<<"${faults[k]}"
  mkdir -p "$(dirname "$work/server/$file")"
  printf '%s\n' "$line" >>"$work/server/$file"
done
if out="$("$CHECK" "$work" 2>&1)"; then
  echo "FAIL the faults put in: the check passed" >&2
  status=1
else
  for ((k = 0; k < ${#faults[@]}; k += 2)); do
    name="${faults[k]%%|*}"
    want="${faults[k + 1]#|}"
    if [[ "$out" == *"$want"* ]]; then
      echo "ok   $name"
    else
      echo "FAIL $name: no \"$want\" in:" >&2
      echo "$out" >&2
      status=1
    fi
  done
fi

exit "$status"
