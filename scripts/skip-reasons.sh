#!/usr/bin/env bash
# ctest's summary names a skipped test without its reason: prints each
# skipped test of the last run in BUILD_DIR with the reason it gave.
#   scripts/skip-reasons.sh BUILD_DIR
set -euo pipefail
log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '/^\[ RUN      \]/ { name = $4 }
     /: Skipped$/ { getline reason; print "skipped: " name ": " reason }' "$log"
