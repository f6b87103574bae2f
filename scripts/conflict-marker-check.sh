#!/usr/bin/env bash
# Fails when a tracked file holds a line that git leaves at an unresolved
# merge: one starting "<<<<<<< " or ">>>>>>> ", or exactly "=======".
# Files that hold such lines on purpose are listed in allowed below.
# Exits 77 (skipped) outside a git checkout, such as an unpacked archive.
# Usage: scripts/conflict-marker-check.sh [source folder]
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
allowed=(':(exclude)scripts/conflict-marker-check.sh')
if ! git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "not a git checkout: nothing checked"
  exit 77
fi
found=$(git -C "$root" grep -n -I -E '^(<<<<<<< |>>>>>>> |=======$)' -- . "${allowed[@]}")
case $? in
  0) printf 'merge left unresolved:\n%s\n' "$found"; exit 1 ;;
  1) exit 0 ;;
  *) echo "git grep failed" >&2; exit 2 ;;
esac
