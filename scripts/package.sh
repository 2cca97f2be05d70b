#!/usr/bin/env bash
# Builds the Debian package build/speckwell_<version>_amd64.deb (or in
# $BUILD_DIR): installs what is missing, builds, packs with CPack.
#   apt-get install ./build/speckwell_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh package
build_dir=${BUILD_DIR:-build}
scripts/build.sh -DSPECKWELL_BUILD_TESTS=OFF -DSPECKWELL_BUILD_BENCH=OFF
(cd "$build_dir" && cpack -G DEB >cpack.log 2>&1) || { tail -n 20 "$build_dir/cpack.log" >&2; exit 1; }
ls "$build_dir"/speckwell_*.deb
