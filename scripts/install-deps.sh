#!/usr/bin/env bash
# Installs the Debian packages that building and testing markwelder needs,
# only those that are missing. Uses sudo when not run as root.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev ffmpeg
  libfftw3-dev libssl-dev libcbor-dev nlohmann-json3-dev
  libgtest-dev libbenchmark-dev
  time faketime
  clang-format-14
  nginx libnginx-mod-http-js curl python3
)
# The whole-chain test and the browser check: jq reads markdetect's report;
# Chromium plays through hls.js, which node and npm install (npm ci), and
# opens markdetect's report page, whose key fingerprint openssl checks. A
# node that brings its own npm needs no Debian npm.
packages+=(jq chromium nodejs openssl)
# The edge's benchmark (delivery/edge/run-load.sh) loads the edge and plain
# nginx with wrk.
packages+=(wrk)
# The chunked job's test and benchmark run a one-node Slurm cluster (ss,
# of iproute2, tells whether its ports are free).
packages+=(slurm-wlm munge iproute2)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
