#!/usr/bin/env bash
# Fresh machine to the demo: installs what is missing, builds, renders the
# built-in sample in every kind into demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
"${BUILD_DIR:-build}"/speckwell demo -o "${DEMO_DIR:-demo}"
