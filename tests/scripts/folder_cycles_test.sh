#!/usr/bin/env bash
# scripts/folder-cycles on small trees of its own: a chain passes, a pair and a ring of
# three folders fail, naming the folders and the files that include across them.
set -euo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/folder-cycles"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
checks=0
failures=0

# tree NAME "from->to" ...: runtime/<from>/x.h includes runtime/<to>/x.h.
tree() {
  local root="$work/$1"
  shift
  mkdir -p "$root/runtime"
  for edge in "$@"; do
    local from="${edge%%->*}" to="${edge##*->}"
    mkdir -p "$root/runtime/$from" "$root/runtime/$to"
    echo "#include \"runtime/$to/x.h\"" >>"$root/runtime/$from/x.h"
    touch "$root/runtime/$to/x.h"
  done
  echo "$root"
}

# expect NAME STATUS TEXT...: the script's exit status on the tree, and lines its output holds.
expect() {
  local root="$1" want="$2"
  shift 2
  local out status=0
  checks=$((checks + 1))
  out="$("$script" "$root" 2>&1)" || status=$?
  if [ "$status" != "$want" ]; then
    echo "FAIL $root: status $status, wanted $want"; echo "$out"; failures=$((failures + 1)); return
  fi
  for text in "$@"; do
    if ! grep -qF -- "$text" <<<"$out"; then
      echo "FAIL $root: no line with '$text' in:"; echo "$out"; failures=$((failures + 1)); return
    fi
  done
}

expect "$(tree chain 'a->b' 'b->c' 'a->c')" 0 "no folder cycles"
expect "$(tree pair 'a->b' 'b->a' 'c->a')" 1 "runtime/a <-> runtime/b" "runtime/a/x.h" "runtime/b/x.h"
expect "$(tree ring 'a->b' 'b->c' 'c->a' 'd->a')" 1 "around a ring" "  runtime/a" "  runtime/b" "  runtime/c" \
  "runtime/c -> runtime/a:"
checks=$((checks + 1))
if grep -q "runtime/d" <<<"$("$script" "$work/ring" 2>&1 || true)"; then
  echo "FAIL ring: runtime/d is named though it is outside the ring"; failures=$((failures + 1))
fi

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" = 0 ]
