#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR). Arguments go to CMake's
# configure step, e.g. -DSPECKWELL_BUILD_TESTS=ON.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$build_dir" -j"${JOBS:-$(nproc)}"
