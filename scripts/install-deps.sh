#!/usr/bin/env bash
# Installs every Debian 12 package VORN Ziru needs to build, test and run.
# Idempotent: packages that dpkg already has are skipped; nothing runs when all are present.
set -euo pipefail

packages=(
  # compilers and build
  build-essential cmake ninja-build pkg-config ccache git
  # the fuzz targets: clang with its libFuzzer and sanitizer runtimes
  clang libclang-rt-14-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the benchmarks' HTTP load beside a playout, and every other processor busy for the pacing figures
  wrk stress-ng
  # media: in-process decode/encode and the command-line tools
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev libavfilter-dev
  libdav1d-dev libva-dev ffmpeg yt-dlp
  # local player (libjack-jackd2-dev keeps apt from swapping the jack library for jack1)
  libmpv-dev libjack-jackd2-dev
  # window and console
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbus-1-dev libx11-dev libxi-dev libwayland-dev
  gstreamer1.0-plugins-good gstreamer1.0-libav
  # async runtime, HTTP server and client, compression
  libboost1.81-dev libssl-dev libcurl4-openssl-dev libbrotli-dev
  # the system CA store that outgoing https verifies against; openssl makes test certificates
  ca-certificates openssl
  # JSON, logging, image and frame compression, ids
  nlohmann-json3-dev libspdlog-dev liblz4-dev libturbojpeg0-dev libjpeg62-turbo-dev uuid-dev
  # test hosts: network namespaces, a headless X server, WebDriver, image checks
  iproute2 xvfb xauth dbus-x11 x11-utils xclip imagemagick webkit2gtk-driver fonts-dseg libxtst-dev python3-xlib
  curl python3 psmisc procps
  # the remote-control checks: a WebSocket client and a JPEG decoder
  python3-websockets libjpeg-turbo-progs
  # the console's browser tests (headless, driven by playwright-core)
  chromium
  # the Debian package: its dependencies (dpkg-shlibdeps), its root-owned tree, its checks
  dpkg-dev fakeroot lintian desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
$SUDO apt-get update -o DPkg::Lock::Timeout=600
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends \
  -o DPkg::Lock::Timeout=600 "${missing[@]}"
# The downloaded packages are not needed once installed; on a small disk they are the
# largest thing the build would leave behind.
$SUDO apt-get clean
