#!/usr/bin/env bash
# Fresh machine to the demo: installs what is missing, builds the plug-in and
# the tool, renders the built-in sample in every kind into demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
scripts/build.sh -DSPECKWELL_BUILD_TESTS=OFF -DSPECKWELL_BUILD_BENCH=OFF
"${BUILD_DIR:-build}"/speckwell demo -o "${DEMO_DIR:-demo}"
