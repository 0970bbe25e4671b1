#!/usr/bin/env bash
# Speed of markdetect on a marked 1080p copy, decoding included, on four
# cores (taskset -c 0-3, --threads 4), beside FFmpeg decoding the same file
# on the same cores (the floor).
#
#   bench/detect_speed.sh [BUILD_DIR] [WORK_DIR] [RUNS]
#
# BUILD_DIR defaults to build/release, WORK_DIR to out/detect-speed (the
# generated and marked clip is kept there and reused), RUNS to 3 (the best
# run counts). FRAMES (default 1800) sets the clip's length; CPUS (default
# 0-3) and THREADS (default 4) the cores.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath "${1:-build/release}")
work=${2:-out/detect-speed}
runs=${3:-3}
frames=${FRAMES:-1800}
cpus=${CPUS:-0-3}
threads=${THREADS:-4}
mkdir -p "$work"
cd "$work"

if [ ! -f marked/clip_1.mp4 ]; then
  echo "generating and marking a 1920x1080 clip of $frames frames"
  ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30,noise=alls=8:allf=u" \
    -frames:v "$frames" -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p clip.mp4
  "$build/markwelder" clip.mp4 marked/clip.mp4 2>marked.log
fi
copy=marked/clip_1.mp4

best() {  # best wall time in ms of RUNS runs of a command
  local best_ms=0
  for _ in $(seq "$runs"); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    local ms=$(((end - start) / 1000000))
    if [ "$best_ms" -eq 0 ] || [ "$ms" -lt "$best_ms" ]; then best_ms=$ms; fi
  done
  echo "$best_ms"
}

decode_ms=$(best taskset -c "$cpus" ffmpeg -nostdin -v error -threads "$threads" -i "$copy" -map 0:v -f null -)
detect_ms=$(best taskset -c "$cpus" "$build/markdetect" --threads "$threads" "$copy")
fps() { echo "$frames $1" | awk '{ printf "%.0f", $1 * 1000 / $2 }'; }
echo "1920x1080, $frames frames, cores $cpus, $threads threads (best of $runs)"
echo "  ffmpeg decode only: $decode_ms ms, $(fps "$decode_ms") frames/s"
echo "  markdetect:         $detect_ms ms, $(fps "$detect_ms") frames/s ($(echo "$(fps "$detect_ms")" | awk '{ printf "%.1f", $1 / 30 }')x real time at 30 fps)"
