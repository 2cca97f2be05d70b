#!/usr/bin/env bash
# Takes the README's picture of GIMP 2.10's Tools > GEGL Operation dialog with
# speckwell:noise and its live preview on the built-in sample:
#   scripts/gimp-screenshot.sh [OUTPUT.png]     (default docs/gimp-gegl-dialog.png)
# It installs what it needs (install-deps.sh docs), brings the build up to date
# (BUILD_DIR, default build; JOBS as for build.sh), and runs GIMP with a fresh
# profile on a virtual X server of its own, driven with xdotool. Nothing of the
# user's own GIMP setup is read or changed. A docs tool: not part of the tests.
# The keys are sent blind past the operation combo (Tab order, the kinds' order),
# so look at the picture before committing it.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(realpath -m "${BUILD_DIR:-build}")
output=$(realpath -m "${1:-docs/gimp-gegl-dialog.png}")

# The values of the README's gegl example, so the picture matches the text.
noise_downs=5   # Uniform, Squared, Grain, Linear, Smooth, Cubic
values=(10 25 50 2.5 45)  # hue, lightness, saturation, grain size, phase
# Wide enough for the dialog beside the sample at 2:1 on GIMP's canvas.
screen=(1280 800)

scripts/install-deps.sh docs
BUILD_DIR=$build_dir scripts/build.sh >/dev/null
module=$(find "$build_dir/stage/lib" -path '*/gegl-0.4/speckwell.so' -print -quit)
plugin=$build_dir/stage/lib/speckwell/libspeckwell.so
if [ -z "$module" ] || [ ! -f "$plugin" ]; then
  echo "gimp-screenshot.sh: the GEGL operation was not built in $build_dir (is libgegl-dev installed?)" >&2
  exit 1
fi

work=$(mktemp -d)
xvfb_pid=
gimp_pid=
display_ready=
cleanup() {
  # Each is run under timeout, so its pid is timeout's, which passes the signal on.
  local pid
  for pid in $gimp_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

fail() {
  echo "gimp-screenshot.sh: $*" >&2
  if [ -n "$display_ready" ]; then
    import -window root "$work/failed.png" 2>/dev/null &&
      cp "$work/failed.png" "${output%.png}.failed.png" &&
      echo "gimp-screenshot.sh: the screen as it was is in ${output%.png}.failed.png" >&2
  fi
  [ -f "$work/gimp.log" ] && grep -v 'theme engine' "$work/gimp.log" | tail -n 20 >&2
  exit 1
}

# Bounded waits for a window by name; prints its id.
window() {
  timeout 60 xdotool search --sync --onlyvisible --name "$1" | head -n 1
}

"$build_dir/speckwell" render -o "$work/sample.png"

# The server picks a free display and writes its number to fd 3.
timeout -k 10 600 Xvfb -displayfd 3 -screen 0 "${screen[0]}x${screen[1]}x24" -nolisten tcp 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
DISPLAY=:$(head -n 1 "$work/display")
export DISPLAY
display_ready=1

# A fresh profile, with a shortcut for Tools > GEGL Operation (the menus have
# none), and a HOME of its own.
mkdir -p "$work/home" "$work/profile"
printf '(gtk_accel_path "<Actions>/tools/tools-gegl" "<Primary><Shift>F12")\n' \
  >"$work/profile/menurc"
gegl_system=$(pkg-config --variable=pluginsdir gegl-0.4 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/gegl-0.4)
(cd "$work" &&
  exec env -i PATH=/usr/bin:/bin LANG=C.UTF-8 DISPLAY="$DISPLAY" HOME="$work/home" \
    XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" \
    XDG_DATA_HOME="$work/home/.local/share" GIMP2_DIRECTORY="$work/profile" \
    GEGL_PATH="$(dirname "$module"):$gegl_system" \
    timeout -k 10 300 gimp -n -s -d -f --no-shm -c sample.png) >"$work/gimp.log" 2>&1 &
gimp_pid=$!

image=$(window 'sample.*GIMP$') || true
[ -n "$image" ] || fail "GIMP's image window did not appear"
gimp_process=$(pgrep -P "$gimp_pid" | head -n 1)
[ -n "$gimp_process" ] || fail "GIMP is not running"
# Without a window manager GIMP keeps its default size and place: fill the screen.
xdotool windowmove --sync "$image" 0 0
xdotool windowsize --sync "$image" "${screen[0]}" "${screen[1]}"
xdotool windowfocus --sync "$image"
xdotool key 2  # View > Zoom > 2:1
xdotool key --clearmodifiers ctrl+shift+F12

dialog=$(window '^GEGL Operation$') || true
[ -n "$dialog" ] || fail "the GEGL Operation dialog did not appear"
xdotool windowmove --sync "$dialog" 10 10
xdotool windowfocus --sync "$dialog"

# The operation combo takes no typing; walk it up from the end. The plug-in is
# loaded on the first render of speckwell:noise's preview, so its library in
# GIMP's maps says the combo is on it.
xdotool key End
found=
for _ in $(seq 600); do
  xdotool key Up
  for _ in $(seq 20); do
    if grep -F "$build_dir/" "/proc/$gimp_process/maps" 2>/dev/null | grep -q '/libspeckwell\.so$'; then
      found=1
      break 2
    fi
    sleep 0.05
  done
done
[ -n "$found" ] || fail "speckwell:noise is not in the GEGL Operation combo"

# From the operation combo, Tab reaches the presets, then Noise, then the
# sliders in order; Tab out of a slider commits what was typed.
xdotool key Tab Tab
for _ in $(seq "$noise_downs"); do xdotool key Down; done
for value in "${values[@]}"; do
  xdotool key Tab ctrl+a
  xdotool type "$value"
done
xdotool key Tab
# The preview is rendered in idle time; there is nothing to wait on for it.
sleep 3

import -window root -strip "PNG24:$work/shot.png"
mv "$work/shot.png" "$output"
echo "wrote $output"
