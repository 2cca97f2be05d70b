#!/usr/bin/env bash
# Fresh machine to green tests: installs what is missing, builds, runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
scripts/build.sh -DSPECKWELL_BUILD_TESTS=ON
build_dir=${BUILD_DIR:-build}
status=0
ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)" || status=$?
scripts/skip-reasons.sh "$build_dir"
exit "$status"
