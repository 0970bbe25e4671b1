#!/usr/bin/env bash
# Wall time and peak memory of markwelder against the ffmpeg program doing
# the same work without a mark: one decode, a split, two libx264 encodes with
# the tool's settings and bit rate, audio copied to both outputs. Runs
# alternate between the two so that both see the same machine state.
#
#   bench/compare_ffmpeg.sh [BUILD_DIR] [RUNS] [SECONDS]
#
# BUILD_DIR holds a built markwelder (default build/release, built if
# missing), RUNS is the number of runs of each (default 3), SECONDS the length
# of the generated 1080p clip (default 20). Prints every run, the medians,
# the wall-time ratio markwelder / ffmpeg and the peak resident memory of
# each. Goal: ratio <= 1.05. DEPTH=10 makes the clip 10-bit 4:2:0 H.264
# (High 10), so that both programs decode it and make two 10-bit encodes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
runs=${2:-3}
seconds=${3:-20}
depth=${DEPTH:-8}
case "$depth" in
  8) pix_fmt=yuv420p; profile=high ;;
  10) pix_fmt=yuv420p10le; profile=high10 ;;
  *) echo "DEPTH must be 8 or 10" >&2; exit 1 ;;
esac

if [ ! -x "$build/markwelder" ]; then
  scripts/install-deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$(nproc)" --target markwelder >/dev/null
fi
[ -x /usr/bin/time ] || { echo "GNU time is missing: run scripts/install-deps.sh" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clip="$work/clip.mp4"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" \
  -c:v libx264 -preset veryfast -b:v 6M -pix_fmt "$pix_fmt" -c:a aac -b:a 128k "$clip"

# The tool's encoder settings: the input's bit rate, profile and level,
# qcompress 0.6, 60-frame closed GOPs, no scene cuts, no B-frames, no
# macroblock tree, global headers.
bitrate=$(ffprobe -v error -select_streams v:0 -show_entries stream=bit_rate -of csv=p=0 "$clip")
level=$(ffprobe -v error -select_streams v:0 -show_entries stream=level -of csv=p=0 "$clip")
params="keyint=60:min-keyint=60:scenecut=0:open-gop=0:bframes=0:mbtree=0"
encode=(-c:v libx264 -pix_fmt "$pix_fmt" -b:v "$bitrate" -qcomp 0.6 -profile:v "$profile" -level "$level" -g 60 -bf 0
        -x264-params "$params" -flags +global_header -c:a copy)

run_markwelder() {
  /usr/bin/time -v -o "$work/time.txt" "$build/markwelder" "$clip" "$work/mw.mp4" 2>"$work/mw.log"
}
run_ffmpeg() {
  /usr/bin/time -v -o "$work/time.txt" ffmpeg -nostdin -v error -y -i "$clip" \
    -filter_complex "[0:v]split=2[a][b]" \
    -map "[a]" -map 0:a "${encode[@]}" "$work/ff_0.mp4" \
    -map "[b]" -map 0:a "${encode[@]}" "$work/ff_1.mp4" 2>"$work/ff.log"
}
# Wall seconds, peak KiB and CPU seconds (user + system) of the last run.
read_time() {
  local wall kib cpu
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,t,":"); s=0; for(i=1;i<=n;i++) s=s*60+t[i]; print s}' "$work/time.txt")
  kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  cpu=$(awk -F': ' '/User time|System time/ {s+=$2} END {print s}' "$work/time.txt")
  echo "$wall $kib $cpu"
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
minimum() { sort -g | head -1; }

echo "clip: 1920x1080 $pix_fmt, 25 fps, ${seconds} s, video ${bitrate} bit/s, AAC; nproc=$(nproc); runs=$runs"
mw_wall=(); mw_mem=(); mw_cpu=(); ff_wall=(); ff_mem=(); ff_cpu=()
for ((r = 1; r <= runs; r++)); do
  run_markwelder; read -r w m c < <(read_time); mw_wall+=("$w"); mw_mem+=("$m"); mw_cpu+=("$c")
  run_ffmpeg;     read -r fw fm fc < <(read_time); ff_wall+=("$fw"); ff_mem+=("$fm"); ff_cpu+=("$fc")
  printf 'run %d: markwelder %6.2f s %7d KiB %7.2f cpu-s   ffmpeg %6.2f s %7d KiB %7.2f cpu-s   load %s\n' \
    "$r" "$w" "$m" "$c" "$fw" "$fm" "$fc" "$(cut -d' ' -f1 /proc/loadavg)"
done
mw=$(printf '%s\n' "${mw_wall[@]}" | median)
ff=$(printf '%s\n' "${ff_wall[@]}" | median)
mwm=$(printf '%s\n' "${mw_mem[@]}" | median)
ffm=$(printf '%s\n' "${ff_mem[@]}" | median)
mwc=$(printf '%s\n' "${mw_cpu[@]}" | median)
ffc=$(printf '%s\n' "${ff_cpu[@]}" | median)
ratio=$(awk -v a="$mw" -v b="$ff" 'BEGIN {printf "%.3f", a / b}')
cpu_ratio=$(awk -v a="$mwc" -v b="$ffc" 'BEGIN {printf "%.3f", a / b}')
mwb=$(printf '%s\n' "${mw_wall[@]}" | minimum)
ffb=$(printf '%s\n' "${ff_wall[@]}" | minimum)
best_ratio=$(awk -v a="$mwb" -v b="$ffb" 'BEGIN {printf "%.3f", a / b}')
echo "median wall: markwelder ${mw} s, ffmpeg ${ff} s, ratio ${ratio} (goal <= 1.05)"
# Other work on the machine only ever adds time, so the fastest runs are the
# least disturbed ones.
echo "best wall: markwelder ${mwb} s, ffmpeg ${ffb} s, ratio ${best_ratio}"
echo "median cpu: markwelder ${mwc} s, ffmpeg ${ffc} s, ratio ${cpu_ratio}"
echo "median peak memory: markwelder ${mwm} KiB, ffmpeg ${ffm} KiB"
# Both jobs must have produced complete outputs of the same frame count.
for f in "$work/mw_0.mp4" "$work/mw_1.mp4" "$work/ff_0.mp4" "$work/ff_1.mp4"; do
  printf '%s: %s frames\n' "$(basename "$f")" \
    "$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$f")"
done
