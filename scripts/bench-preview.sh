#!/usr/bin/env bash
# How long a control change of `speckwell preview` takes to reach the screen
# in headless chromium, for a 1920x1080 plate (or WIDTHxHEIGHT), shown to fit,
# at full size and at 1:1. Needs a build (BUILD_DIR, default build), node,
# npm, chromium and ImageMagick (scripts/install-deps.sh test).
#   scripts/bench-preview.sh [WIDTHxHEIGHT] [changes]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(cd "${BUILD_DIR:-build}" && pwd)
work=$build_dir/tests/browser
mkdir -p "$work"
cp tests/browser/package.json tests/browser/package-lock.json tests/browser/*.mjs "$work/"
cd "$work"
if ! cmp -s package-lock.json node_modules/.speckwell-lock 2>/dev/null; then
  timeout 300 npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.speckwell-lock
fi
SPECKWELL_CLI=$build_dir/speckwell exec timeout 900 node measure.mjs "$@"
