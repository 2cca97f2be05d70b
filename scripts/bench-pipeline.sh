#!/usr/bin/env bash
# End to end: the tool, its decode + encode floor and ffmpeg on whole
# sequences, the frei0r filter's frame rate, peak memory and the PNG writer,
# each target marked met or missed. Installs what is missing, builds (with the
# benchmark) into $BUILD_DIR (default build-bench), then runs. Arguments go to
# bench/pipeline_bench.py, e.g. fewer rounds and frames for a quick look:
#   scripts/bench-pipeline.sh --rounds 5 --frames 12 --exr-frames 6 --no-8k
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench
export BUILD_DIR=${BUILD_DIR:-build-bench}
scripts/build.sh -DSPECKWELL_BUILD_BENCH=ON >/dev/null
exec /usr/bin/python3 bench/pipeline_bench.py --build "$BUILD_DIR" "$@"
