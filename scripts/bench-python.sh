#!/usr/bin/env bash
# The Python module's benchmark: 100 renders of a 1920 x 1080 RGBA array
# through the module and through the host layer alone, interleaved in rounds;
# prints both medians and their ratio, and fails when the module takes more
# than 10 % longer. Timings mean little on a busy machine: run it on a quiet one.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
scripts/build.sh -DSPECKWELL_BUILD_TESTS=ON
ctest --test-dir "${BUILD_DIR:-build}" -C Benchmark -R '^python\.benchmark$' --output-on-failure -V
