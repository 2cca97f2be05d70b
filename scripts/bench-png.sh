#!/usr/bin/env bash
# The PNG writers side by side (bench/png_writers.cpp): renders noisy 1080p
# frames with the tool (the sample scaled to 1920 x 1080, Uniform noise on
# hue, lightness and saturation, one phase per frame), then times every
# writer on them, and then on the smooth scaled sample alone, where deflate's
# levels differ most (why the default level is 7). Arguments go to the
# program, e.g.
#   scripts/bench-png.sh --rounds 7
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench
build_dir=${BUILD_DIR:-build}
scripts/build.sh -DSPECKWELL_BUILD_BENCH=ON
frames=$(mktemp -d)
trap 'rm -rf "$frames"' EXIT
"$build_dir"/speckwell render -q -o "$frames/sample.png"
oiiotool "$frames/sample.png" --resize 1920x1080 -o "$frames/1080p.png"
"$build_dir"/speckwell render -q -i "$frames/1080p.png" --noise uniform --hue 60 --lightness 40 \
  --saturation 40 --phase-step 37 --frames 1-3 -o "$frames/noisy.%d.png"
echo "== noisy frames (the target)"
"$build_dir"/speckwell_png_bench "$@" "$frames"/noisy.{1,2,3}.png
echo "== the smooth sample, without noise"
"$build_dir"/speckwell_png_bench "$@" "$frames/1080p.png"
