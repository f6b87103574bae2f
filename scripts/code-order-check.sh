#!/usr/bin/env bash
# Checks that service/velmod.order still names velmod's functions: after
# functions were renamed or moved, the link leaves the unknown names out
# silently and the start-up code spreads over more pages again.
# Usage: scripts/code-order-check.sh PROGRAM ORDER-FILE [MOST-MISSING-PERCENT]
set -euo pipefail
program=$1 order=$2 most=${3:-10}
listed=$(grep -v '^#' "$order" | grep -c . || true)
[ "$listed" -gt 0 ] || { echo "$order names no function"; exit 1; }
missing=$(grep -v '^#' "$order" | LC_ALL=C sort -u |
  LC_ALL=C comm -23 - <(nm --defined-only "$program" | awk '{print $3}' | LC_ALL=C sort -u) | wc -l)
echo "$order: $missing of $listed functions are not in $program"
if [ $((missing * 100)) -gt $((listed * most)) ]; then
  echo "more than $most% are gone: write the list again with scripts/startup-order.sh (as root)"
  exit 1
fi
