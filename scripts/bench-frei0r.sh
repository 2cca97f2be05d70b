#!/usr/bin/env bash
# ffmpeg with our frei0r filter (Uniform) against ffmpeg's own noise + hue on
# the same 1920 x 1080, 25 frames/s test source, in interleaved rounds; prints
# each pipeline's median frames per second, their ratio against the 0.7
# target, and (with perf) the share of the filter's cpu-clock samples spent
# reordering R,G,B,A <-> A,R,G,B. Take the ratios of one run: a shared
# machine's absolute figures vary.
#
#   scripts/bench-frei0r.sh                 # the build's filter
#   BEFORE=/path/to/frei0r-dir scripts/bench-frei0r.sh
#                                           # and another build's, in the same rounds
#
# FRAMES (default 250) frames a run, ROUNDS (default 7) rounds, BUILD_DIR (build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
frames=${FRAMES:-250}
rounds=${ROUNDS:-7}
after_dir=$(realpath "$build/stage/lib/frei0r-1")
[[ -f $after_dir/speckwell.so ]] || { echo "no $after_dir/speckwell.so: build first" >&2; exit 1; }
before_dir=${BEFORE:+$(realpath "$BEFORE")}
if [[ -n $before_dir && ! -f $before_dir/speckwell.so ]]; then
  echo "BEFORE=$BEFORE holds no speckwell.so" >&2
  exit 1
fi

# The same kind of work on both sides: animated noise on every channel and a
# hue and saturation change. Each run is bounded in time.
source=(-f lavfi -i "testsrc2=size=1920x1080:rate=25")
uniform="frei0r=speckwell:uniform|0.1|0.25|0.5|0.25|0|0.5|n"
zero="frei0r=speckwell:uniform|0|0|0|0.25|0|0|n"
native="noise=alls=20:allf=t+u,hue=h=36:s=1.5"

run() {  # run FREI0R_DIR FILTERS: seconds for one run
  local start end
  start=$(date +%s%N)
  FREI0R_PATH=$1 timeout 300 ffmpeg -nostdin -hide_banner -loglevel error "${source[@]}" \
    -frames:v "$frames" -vf "$2" -f null -
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

declare -A times
names=(native after)
[[ -n $before_dir ]] && names=(native before after)
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; $frames frames x $rounds rounds"
for ((r = 1; r <= rounds; ++r)); do
  for name in "${names[@]}"; do
    case $name in
      native) t=$(run "$after_dir" "$native") ;;
      before) t=$(run "$before_dir" "$uniform") ;;
      after) t=$(run "$after_dir" "$uniform") ;;
    esac
    times[$name]+="$t "
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

native_us=$(echo "${times[native]}" | median)
printf '%-34s %8s %8s\n' pipeline "frames/s" "x native"
for name in "${names[@]}"; do
  us=$(echo "${times[$name]}" | median)
  label=$name
  [[ $name == native ]] && label="ffmpeg noise + hue"
  [[ $name == after ]] && label="frei0r filter ($build)"
  [[ $name == before ]] && label="frei0r filter (BEFORE)"
  awk -v l="$label" -v f="$frames" -v u="$us" -v n="$native_us" \
    'BEGIN {printf "%-34s %8.1f %8.2f\n", l, f / (u / 1e6), n / u}'
done
after_us=$(echo "${times[after]}" | median)
awk -v u="$after_us" -v n="$native_us" \
  'BEGIN {r = n / u; printf "target: frei0r >= 0.7 x native frame rate: %.2f, %s\n", r, (r >= 0.7) ? "met" : "missed"}'

# The reordering's share of the cpu-clock samples in our two libraries (the
# filter module and the plug-in it loads), the filter's own time: before, it
# was inline in RgbaEffect::Render; now it is RotateWords / RotateRows. At
# zero amounts the plug-in only copies, so there the filter is little but
# the reordering.
if ! command -v perf >/dev/null; then
  echo "perf is not installed: no share of the reordering"
  exit 0
fi
share() {  # share FREI0R_DIR FILTERS LABEL
  local data
  data=$(mktemp)
  if ! FREI0R_PATH=$1 timeout 300 perf record -q -e cpu-clock -F 4000 -o "$data" -- \
    ffmpeg -nostdin -hide_banner -loglevel error "${source[@]}" -frames:v "$frames" -vf "$2" \
    -f null - 2>/dev/null; then
    echo "$3: perf record failed (perf_event_paranoid?)"
    rm -f "$data"
    return
  fi
  perf report -i "$data" --stdio --no-children --sort dso,sym 2>/dev/null |
    awk -v l="$3" '$1 ~ /%$/ {
        p = $1 + 0; all += p
        if ($2 !~ /speckwell/) next
        ours += p
        if ($0 ~ /RotateWords|RotateRows|RgbaEffect::Render/) turn += p
      }
      END {
        printf "%-22s reordering %5.1f %% of the filter, %5.1f %% of ffmpeg'"'"'s samples\n", l ":",
          (ours > 0) ? 100 * turn / ours : 0, turn / ((all > 0) ? all : 1) * 100
      }'
  rm -f "$data"
}
echo "target: the reordering < 5 % of the filter's samples with Uniform"
if [[ -n $before_dir ]]; then
  share "$before_dir" "$uniform" "BEFORE, uniform"
  share "$before_dir" "$zero" "BEFORE, zero amounts"
fi
share "$after_dir" "$uniform" "uniform"
share "$after_dir" "$zero" "zero amounts"
