#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
set -euo pipefail
packages=(build-essential cmake pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libopenimageio-dev libcli11-dev nlohmann-json3-dev fonts-dejavu-core
          libopencv-dev clang libclang-rt-14-dev)
# The frei0r filter and the GEGL operation: their headers, and the applications
# whose tests load them (ffmpeg, gst-launch-1.0 with rawvideoparse and the
# frei0r element, melt, gegl).
packages+=(frei0r-plugins-dev libgegl-dev ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base
           gstreamer1.0-plugins-bad melt gegl)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
