#!/usr/bin/env bash
# The browser tests, as ctest runs them:
#   run.sh SPECKWELL_CLI WORK_DIR [node --test arguments...]
# Installs puppeteer-core from the lock file into WORK_DIR (npm ci) and runs
# the tests there against headless chromium ($CHROMIUM, else on the PATH).
# Without node, npm or chromium the tests are skipped (status 77) with the
# reason, except under CI, where that is a failure.
set -euo pipefail
cli=$1
work=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

missing() {
  if [ "${CI:-}" = "true" ]; then
    echo "browser tests: $1 (CI needs it: scripts/install-deps.sh test)" >&2
    exit 1
  fi
  echo "browser tests skipped: $1" >&2
  exit 77
}
command -v node >/dev/null || missing "node is not on the PATH"
command -v npm >/dev/null || missing "npm is not on the PATH"
if [ -z "${CHROMIUM:-}" ] && ! command -v chromium >/dev/null && ! command -v chromium-browser >/dev/null; then
  missing "chromium is neither in \$CHROMIUM nor on the PATH"
fi
command -v convert >/dev/null || missing "ImageMagick's convert is not on the PATH"

mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here"/*.mjs "$work/"
cd "$work"
# The lock file's versions, checked against its hashes; again only when it changed.
if ! cmp -s package-lock.json node_modules/.speckwell-lock 2>/dev/null; then
  timeout 300 npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.speckwell-lock
fi
SPECKWELL_CLI=$cli exec timeout 600 node --test --test-concurrency=1 "$@" preview.test.mjs
