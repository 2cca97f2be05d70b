#!/usr/bin/env bash
# Fresh machine to the benchmark table: installs what is missing, builds, runs
# the benchmark program. Arguments go to the program, e.g.
#   scripts/bench.sh --benchmark_repetitions=3 --benchmark_format=json
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench
scripts/build.sh -DSPECKWELL_BUILD_BENCH=ON
"${BUILD_DIR:-build}"/speckwell_bench "$@"
