#!/usr/bin/env bash
# Builds the Debian package build/speckwell_<version>_amd64.deb (or in
# $BUILD_DIR): installs what is missing, builds, packs with CPack.
#   apt-get install ./build/speckwell_*.deb
# `scripts/package.sh arm64` builds build-arm64/speckwell_<version>_arm64.deb
# instead, cross-built in scripts/test-arm64.sh's arm64 root (as root). It
# holds the plug-in, the tool and its man page; the frei0r, GEGL and Python
# modules need their hosts' arm64 -dev packages, which that root leaves out.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = arm64 ]; then
  exec scripts/test-arm64.sh --package
fi
scripts/install-deps.sh package
build_dir=${BUILD_DIR:-build}
scripts/build.sh -DSPECKWELL_BUILD_TESTS=OFF -DSPECKWELL_BUILD_BENCH=OFF
(cd "$build_dir" && cpack -G DEB >cpack.log 2>&1) || { tail -n 20 "$build_dir/cpack.log" >&2; exit 1; }
ls "$build_dir"/speckwell_*.deb
