#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz) with clang into build-fuzz (or
# $FUZZ_BUILD_DIR), replays the committed seed and regression inputs, then runs
# each target for FUZZ_SECONDS seconds (default 60) starting from them. Fails on
# any finding: its input lands in <build>/findings/<target>/; once the bug is
# fixed, commit that input to tests/fuzz/regressions/<target>/ so that every
# test run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh fuzz
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=(plugin cli image check)

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 -DSPECKWELL_FUZZ=ON -DSPECKWELL_BUILD_TOOL=ON -DSPECKWELL_BUILD_TESTS=OFF \
  -DSPECKWELL_BUILD_BENCH=OFF
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t" "replay_$t"); done
cmake --build "$build_dir" -j"${JOBS:-$(nproc)}" --target "${build_targets[@]}"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
# The replays first: clang's sanitizers check a little more than gcc's.
ctest --test-dir "$build_dir" --output-on-failure

passed=0
failed=0
summary=()
for t in "${targets[@]}"; do
  work="$build_dir/corpus/$t"
  findings="$build_dir/findings/$t"
  log="$build_dir/fuzz-$t.log"
  mkdir -p "$work" "$findings"
  echo "fuzz: $t for ${seconds}s"
  status=0
  "$build_dir/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
    -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$findings/" \
    "$work" "tests/fuzz/corpus/$t" "tests/fuzz/regressions/$t" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    summary+=("$t: ${runs:-?} runs, no finding")
  else
    failed=$((failed + 1))
    summary+=("$t: FINDING after ${runs:-?} runs (exit $status), input in $findings/")
    tail -n 60 "$log"
  fi
done
printf '%s\n' "${summary[@]}"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
