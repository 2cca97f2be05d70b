#!/usr/bin/env bash
# Installs the Debian packages that the named jobs need, when any is missing:
#   scripts/install-deps.sh [build] [test] [sanitize] [fuzz] [bench] [package] [format] [docs] [arm64]
# "build" (the plug-in, the tool and its man page) is always included. Each
# script asks only for what it uses.
set -euo pipefail

# Keep in step with the clang-14 / clang++-14 that sanitize.sh and fuzz.sh call.
clang_packages=(clang-14 libclang-rt-14-dev)
# The frei0r filter's and the GEGL operation's headers, and the applications
# whose tests load them (ffmpeg, gst-launch-1.0 with rawvideoparse and the
# frei0r element, melt, gegl).
host_headers=(frei0r-plugins-dev libgegl-dev)
host_programs=(ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-bad melt gegl)
# The one-node Slurm cluster that the farm tests start (slurmctld, slurmd, the
# client commands) and its authentication daemon.
cluster=(slurm-wlm munge)
# The Python module, for /usr/bin/python3; its tests and the README's example
# also use OpenImageIO's Python module.
python_build=(pybind11-dev python3-dev)
python_test=(python3-numpy python3-pytest python3-openimageio)
# The second reader of every file the tool writes (ffmpeg is the other), and
# exiftool for the metadata in their headers.
second_reader=(imagemagick libimage-exiftool-perl)
# The package test's checks of the .deb and of the man page as man shows it.
package_checks=(lintian man-db)
# The preview's browser tests: headless chromium (node and npm come with the
# machine; puppeteer-core is installed from tests/browser's lock file).
browser=(chromium)

packages=(build-essential cmake pkg-config libopenimageio-dev openimageio-tools
          libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
          libcli11-dev nlohmann-json3-dev libdeflate-dev fonts-dejavu-core help2man
          libcpp-httplib-dev)
for job in "$@"; do
  case "$job" in
    build) ;;
    # the package test runs CPack and lintian; ffmpeg also makes the movie that the plate tests read
    test) packages+=(libgtest-dev libgmock-dev dpkg-dev file "${host_headers[@]}" "${host_programs[@]}"
                  "${cluster[@]}" "${python_build[@]}" "${python_test[@]}" "${second_reader[@]}"
                  "${package_checks[@]}" "${browser[@]}") ;;
    sanitize) packages+=(libgtest-dev libgmock-dev dpkg-dev file ffmpeg "${second_reader[@]}" "${cluster[@]}" "${clang_packages[@]}"
                      "${package_checks[@]}" "${browser[@]}") ;;
    fuzz) packages+=("${clang_packages[@]}") ;;
    # clang-format 14, the version .clang-format is checked with
    format) packages+=(clang-format-14) ;;
    # the PNG writers' benchmark compares libpng and libspng (bench-png.sh); the
    # pipeline benchmark also runs ffmpeg (with the frei0r filter) and oiiotool
    bench) packages+=(libbenchmark-dev libopencv-dev libpng-dev libspng-dev zlib1g-dev python3
                      ffmpeg frei0r-plugins-dev) ;;
    package) packages+=(dpkg-dev file "${host_headers[@]}" "${python_build[@]}" python3-numpy) ;;
    # the README's GIMP screenshot (gimp-screenshot.sh): GIMP on a virtual X server, driven by
    # xdotool and captured with ImageMagick's import; the GEGL operation needs GEGL's headers
    docs) packages+=(gimp xvfb xdotool imagemagick libgegl-dev) ;;
    # scripts/test-arm64.sh: the tool that makes its own root (the arm64 packages
    # live there, not here) and the emulator that --run starts the aarch64 tool with.
    arm64) packages+=(mmdebstrap qemu-user-static) ;;
    *) echo "install-deps.sh: unknown job '$job' (build, test, sanitize, fuzz, bench, package, format, docs, arm64)" >&2
       exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps.sh: missing packages ${missing[*]}; install them as root" >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { "${sudo_cmd[@]}" apt-get update &&
       DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 \
         install -y --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  echo "install-deps.sh: could not install ${missing[*]} (apt's last lines above)" >&2
  exit 1
fi
