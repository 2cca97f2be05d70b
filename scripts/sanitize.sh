#!/usr/bin/env bash
# Builds the plug-in, the host layer, the tool and every test with
# AddressSanitizer and UndefinedBehaviorSanitizer into build-asan (or
# $ASAN_BUILD_DIR) and runs all tests there. Every report is fatal: the code
# is built with -fno-sanitize-recover and the runtimes halt on the first error.
#
# Built with clang, whose undefined-behaviour checks catch more than gcc's (an
# offset added to a null pointer, a copy from a null pointer of zero bytes);
# the plain build (scripts/test.sh) stays on gcc, so both compilers build it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh sanitize
build_dir=${ASAN_BUILD_DIR:-build-asan}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DSPECKWELL_SANITIZE=ON -DSPECKWELL_BUILD_BENCH=OFF
cmake --build "$build_dir" -j"${JOBS:-$(nproc)}"

# Leaks are checked at every exit (the tool's child processes included);
# stack use after return and initialisation order are checked as well.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
status=0
ctest --test-dir "$build_dir" --output-on-failure -j"${JOBS:-$(nproc)}" || status=$?
scripts/skip-reasons.sh "$build_dir"
exit "$status"
