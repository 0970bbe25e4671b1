#!/usr/bin/env bash
# Speed of markdetect on 1080p copies, decoding included, on four cores
# (taskset -c 0-3, --threads 4), beside FFmpeg decoding the same file on the
# same cores (`ffmpeg -threads 4 -i COPY -f null -`): both times and their
# ratio (above 1: markdetect is faster than a full decode), for two copies:
# the marked output itself (groups of pictures one segment long, no
# B-frames) and that output re-encoded the way a leak usually is (x264
# veryfast, CRF 23: long groups of pictures with B-frames).
#
#   bench/detect_speed.sh [BUILD_DIR] [WORK_DIR] [RUNS]
#
# BUILD_DIR defaults to build/release, WORK_DIR to out/detect-speed (the
# generated, marked and re-encoded clips are kept there and reused), RUNS to
# 5 (the commands alternate; the medians count). FRAMES (default 1800) sets
# the clip's length; CPUS (default 0-3) and THREADS (default 4) the cores;
# DETECT_OPTIONS adds options to markdetect (e.g. --full-decode); COPIES
# (default "marked reencoded") chooses the copies timed: marked, reencoded or
# the absolute path of any other copy (e.g. one re-encoded with short groups
# of pictures, x264 keyint=60). A one-minute clip weighs a read's fixed
# costs most (the geometry search after the last group is decoded, the
# decoders idle beside a last short group); FRAMES=9000 times a
# five-minute copy.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath "${1:-build/release}")
work=${2:-out/detect-speed}
runs=${3:-5}
frames=${FRAMES:-1800}
cpus=${CPUS:-0-3}
threads=${THREADS:-4}
copies=${COPIES:-marked reencoded}
mkdir -p "$work"
cd "$work"

if [[ " $copies " == *" marked "* || " $copies " == *" reencoded "* ]] && [ ! -f marked/clip_1.mp4 ]; then
  echo "generating and marking a 1920x1080 clip of $frames frames"
  ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30,noise=alls=8:allf=u:all_seed=20261219" \
    -frames:v "$frames" -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p clip.mp4
  "$build/markwelder" clip.mp4 marked/clip.mp4 2>marked.log
fi
if [[ " $copies " == *" reencoded "* && ! -f marked/clip_1_reencoded.mp4 ]]; then
  echo "re-encoding the marked clip (x264 veryfast, CRF 23, B-frames)"
  ffmpeg -nostdin -hide_banner -v error -y -i marked/clip_1.mp4 -an -c:v libx264 -preset veryfast -crf 23 \
    -pix_fmt yuv420p marked/clip_1_reencoded.tmp.mp4
  mv marked/clip_1_reencoded.tmp.mp4 marked/clip_1_reencoded.mp4
fi

# The two commands run back to back, RUNS times in turn, so that both see
# the same load of a shared machine; the medians count. Beside the wall
# times, the processor time of each command (user and system, in ms): on a
# machine loaded beyond its cores the wall times follow the share of the
# cores each command wins, the processor times the work it does.
cpu_file=$(mktemp)
trap 'rm -f "$cpu_file"' EXIT
ms() {  # wall time of one run of a command, in ms; its processor time into $cpu_file
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f '%U %S' -o "$cpu_file" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
cpu_ms() { awk '{ printf "%d", ($1 + $2) * 1000 }' "$cpu_file"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)) }'; }
fps() { echo "$frames $1" | awk '{ printf "%.0f", $1 * 1000 / $2 }'; }

echo "1920x1080, $frames frames, cores $cpus, $threads threads (median of $runs runs each, in turn)"
summary=()
for name in $copies; do
  case $name in
    marked) copy=marked/clip_1.mp4 ;;
    reencoded) copy=marked/clip_1_reencoded.mp4 ;;
    /*) copy=$name ;;
    *) echo "unknown copy $name (marked, reencoded or an absolute path)" >&2; exit 2 ;;
  esac
  decode_runs=()
  detect_runs=()
  decode_cpu=()
  detect_cpu=()
  for _ in $(seq "$runs"); do
    decode_runs+=("$(ms taskset -c "$cpus" ffmpeg -nostdin -v error -threads "$threads" -i "$copy" -f null -)")
    decode_cpu+=("$(cpu_ms)")
    detect_runs+=("$(ms taskset -c "$cpus" "$build/markdetect" --threads "$threads" ${DETECT_OPTIONS:-} "$copy")")
    detect_cpu+=("$(cpu_ms)")
  done
  decode_ms=$(printf '%s\n' "${decode_runs[@]}" | median)
  detect_ms=$(printf '%s\n' "${detect_runs[@]}" | median)
  decode_cpu_ms=$(printf '%s\n' "${decode_cpu[@]}" | median)
  detect_cpu_ms=$(printf '%s\n' "${detect_cpu[@]}" | median)
  ratio=$(echo "$decode_ms $detect_ms" | awk '{ printf "%.2f", $1 / $2 }')
  cpu_ratio=$(echo "$decode_cpu_ms $detect_cpu_ms" | awk '{ printf "%.2f", $1 / $2 }')
  echo "$name ($copy):"
  echo "  ffmpeg -threads $threads -i COPY -f null -: $decode_ms ms, $(fps "$decode_ms") frames/s, processor $decode_cpu_ms ms (runs: ${decode_runs[*]}; processor ${decode_cpu[*]})"
  echo "  markdetect --threads $threads ${DETECT_OPTIONS:-}: $detect_ms ms, $(fps "$detect_ms") frames/s, processor $detect_cpu_ms ms (runs: ${detect_runs[*]}; processor ${detect_cpu[*]})"
  echo "  ratio (ffmpeg / markdetect): $ratio, of processor times $cpu_ratio"
  summary+=("$name $ratio (processor $cpu_ratio)")
done
echo "ratios: ${summary[*]}"
