#!/usr/bin/env bash
# The same bytes from the x86-64 tool and the aarch64 tool under qemu.
#   cross_arch_test.sh NATIVE_TOOL ARM_RUNNER [SEED]
# ARM_RUNNER runs the aarch64 tool with its arguments (scripts/test-arm64.sh --run).
# 1. A random campaign (every kind, both variants, odd sizes, tiles, extreme
#    phases, grain sizes, several frames a run): each case rendered natively in
#    every instruction set the processor has and under qemu in each of the Arm
#    build's; every output file the same bytes.
# 2. A mixed farm: a shot rendered in alternate chunks of --frames by the two
#    tools into one folder, frame for frame the bytes of one local render.
# 3. A movie's frames: what each tool reads from the same file (FFmpeg decodes
#    and converts them; the conversion is FFmpeg's own, see the README).
set -uo pipefail
native=$(realpath "$1")
read -ra arm <<<"$2"
arm[0]=$(realpath "${arm[0]}")
seed=${3:-$RANDOM}
cases=${CROSS_ARCH_CASES:-24}
work=$(mktemp -d /tmp/cross-arch.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
checks=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Every run is bounded in time; the tool's exit code is kept.
tool() { timeout -k 10 300 "$@"; }
native_sets=(plain baseline)
"$native" --help >/dev/null || { echo "FAIL: the native tool $native does not run"; exit 1; }
if SPECKWELL_ISA=x86-64-v3 tool "$native" render -o probe.png -q 2>/dev/null; then native_sets+=(x86-64-v3); fi
arm_sets=(plain baseline)
echo "seed $seed; native sets: ${native_sets[*]}; Arm sets: ${arm_sets[*]}"

RANDOM=$seed
# image W H SEED FILE: an RGBA picture of noisy pixels and alpha, drawn by ffmpeg.
image() {
  local e="mod(floor(random(0)*256)+$3,256)"
  timeout 60 ffmpeg -nostdin -v error -y -f lavfi -i "color=gray:s=$1x$2,format=rgba,geq=r='$e':g='mod(floor(random(1)*256)+$3*7,256)':b='mod(floor(random(2)*256)+$3*13,256)':a='mod(floor(random(3)*256)+$3*3,256)'" \
    -frames:v 1 "$4"
}
# phases_of FIRST LAST: --frames, --phase and --phase-step, the phase counted
# from the first frame; the steps turn away from the end of the control's range
# that they would pass (every frame's phase stays one the control holds).
phases_of() {
  local phase step
  phase=$(pick "${phases[@]}") step=$(pick 0 7.5 -33 4095.75)
  step=$(awk -v p="$phase" -v s="$step" -v n=$(($2 - $1)) \
    'BEGIN { e = p + s * n; print (e > 32767.99998 || e < -32768) ? -s : s }')
  echo "--frames $1-$2 --phase-frame $1 --phase $phase --phase-step $step"
}
pick() { local a=("$@"); echo "${a[RANDOM % ${#a[@]}]}"; }
kinds=(uniform squared grain linear smooth cubic coarse)
phases=(0 359.999 -720 -32768 32767.99998 32767.5 -32767.99 0.001)
grains=(0 0.01 0.5 1 2.75 10)
for ((c = 0; c < cases; c++)); do
  w=$((1 + RANDOM % 97)) h=$((1 + RANDOM % 61))
  image $w $h $((seed + c)) "in$c.png" || { fail "cannot make the input of case $c"; continue; }
  args=(render -i "in$c.png" --noise "${kinds[c % 7]}" --variant "$(pick float fixed)"
        --hue $((RANDOM % 1001)) --lightness $((RANDOM % 1001)) --saturation $((RANDOM % 1001))
        --grain-size "$(pick "${grains[@]}")" $(phases_of $((RANDOM % 5)) $((5 + RANDOM % 3))) -q)
  if ((RANDOM % 3 == 0)); then   # the input as a tile of a larger frame
    args+=(--tile "$((RANDOM % 300)),$((RANDOM % 200))" --frame-size "$((w + 300)),$((h + 200))")
  fi
  outputs=()
  for set in "${native_sets[@]}"; do
    SPECKWELL_ISA=$set tool "$native" "${args[@]}" -o "x86-$set-$c.#.png" \
      || fail "case $c, x86-64 $set: ${args[*]}"
    outputs+=("x86-$set-$c")
  done
  for set in "${arm_sets[@]}"; do
    SPECKWELL_ISA=$set tool "${arm[@]}" "${args[@]}" -o "arm-$set-$c.#.png" \
      || fail "case $c, aarch64 $set: ${args[*]}"
    outputs+=("arm-$set-$c")
  done
  reference=${outputs[0]}
  for frame in "$reference".*.png; do
    n=${frame#"$reference".}
    for other in "${outputs[@]:1}"; do
      checks=$((checks + 1))
      cmp -s "$frame" "$other.$n" || fail "case $c frame ${n%.png}: $other differs from $reference: ${args[*]}"
    done
  done
  [ -e "$reference.0.png" ] || [ -e "$reference.5.png" ] || fail "case $c wrote no frames"
done

# The mixed farm: frames 1001-1024 in chunks of four, alternately on each.
for shot in "--noise smooth --variant float --hue 40 --lightness 25 --saturation 60 --phase-step 12.5" \
            "--noise grain --variant fixed --grain-size 2.5 --hue 15 --lightness 80 --phase-step -7"; do
  rm -rf plate farm local && mkdir plate farm local
  for ((f = 1001; f <= 1024; f++)); do
    image 45 31 "$f" "plate/p.$f.png" || fail "cannot make plate $f"
  done
  common=(render -i plate/p.####.png --phase-frame 1001 --phase 30 -q $shot)
  tool "$native" "${common[@]}" --frames 1001-1024 -o local/s.####.png || fail "the local render: $shot"
  for ((first = 1001, k = 0; first <= 1024; first += 4, k++)); do
    if ((k % 2 == 0)); then node=("$native"); else node=("${arm[@]}"); fi
    tool "${node[@]}" "${common[@]}" --frames "$first-$((first + 3))" -o farm/s.####.png \
      || fail "the farm's chunk $first on ${node[*]}"
  done
  for ((f = 1001; f <= 1024; f++)); do
    checks=$((checks + 1))
    cmp -s "local/s.$f.png" "farm/s.$f.png" || fail "mixed farm frame $f differs from the local render: $shot"
  done
done
echo "mixed farm: 2 shots of 24 frames, chunks of 4 alternating x86-64 and aarch64"

# A movie: the frames each tool reads from it are FFmpeg's (decoded and
# converted by the libraries of each). Told, not failed: see the README.
ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 6 -pix_fmt yuv420p \
  -c:v libx264 movie.mp4 2>/dev/null || ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=64x48:rate=10 \
  -frames:v 6 -pix_fmt yuv420p movie.mp4 || fail "cannot make the movie"
tool "$native" render -i movie.mp4 --allow-format ffmpeg -o mx.#.png -q || fail "native movie render"
tool "${arm[@]}" render -i movie.mp4 --allow-format ffmpeg -o ma.#.png -q || fail "aarch64 movie render"
same=0
for f in mx.*.png; do cmp -s "$f" "ma.${f#mx.}" && same=$((same + 1)); done
echo "movie: $same of $(ls mx.*.png | wc -l) frames read the same bytes on both (FFmpeg's conversion)"

echo "cross-arch: $((checks - failures)) passed, $failures failed"
[ $failures -eq 0 ]
