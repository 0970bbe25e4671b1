#!/usr/bin/env bash
# Picture-in-picture and upscaled copies: marks a generated textured clip
# (as bench/robustness.sh does), splices one session's copy, puts it scaled
# 0.4, 0.5 and 0.7 times into a corner, the centre and an off-centre place
# of a frame of the marked size and of 1920x1080, and scaled 1.6 and 2.0
# times cropped or padded to a usual size, reads every copy with
# markdetect among 1,000,000 candidates (the offset and rate given unless
# ALIGN=1) and prints, per copy, the payload segments read right / wrong /
# undecided / missing, the geometry found and whether the session was
# named; then the same for the unmarked source, which must name nobody.
#
#   bench/pip_scales.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR defaults to build/release, WORK_DIR to out/pip_scales; files
# already there are reused. Settings from the environment: SIZE (the marked
# size, default 1280x720), FRAMES (default 3000), JOBS (copies made and read
# at once, default 2), ROWS (a grep -E pattern of the rows to make and read,
# default all), REPORTS (the reports' folder under WORK_DIR, default
# reports), DETECT_OPTIONS (added to every markdetect run).
set -euo pipefail
cd "$(dirname "$0")/.."
bench_dir=$PWD/bench

build=$(realpath "${1:-build/release}")
work=${2:-out/pip_scales}
size=${SIZE:-1280x720}
frames=${FRAMES:-3000}
jobs=${JOBS:-2}
width=${size%x*}
height=${size#*x}
mkdir -p "$work/copies"
work=$(realpath "$work")
cd "$work"

. "$bench_dir/marked_source.sh"
session=271828
echo "$bench_session_key" >session.key
make_marked_source "$build/markwelder" "$size" 30 "$frames"
splice_session_copy "$session" "$frames" 30 symbols.txt copies/none.mp4

# name|filter|the placement it makes (the scale of the copy's frame, the
# picture's centre from the frame's, copy pixels): the copy scaled by s into a frame fw x fh at the top-left
# corner, the centre, or 0.7 / 0.25 of the free width / height.
x264="-c:v libx264 -preset veryfast -crf 23"
{
  for frame in "${width}x${height}" 1920x1080; do
    fw=${frame%x*} fh=${frame#*x}
    for s in 0.4 0.5 0.7; do
      w=$(python3 -c "print(int($width * $s) // 2 * 2)")
      h=$(python3 -c "print(int($height * $s) // 2 * 2)")
      for place in corner centre off; do
        case $place in
          corner) x=0 y=0 ;;
          centre) x=$(((fw - w) / 2 / 2 * 2)) y=$(((fh - h) / 2 / 2 * 2)) ;;
          off) x=$(((fw - w) * 7 / 10 / 2 * 2)) y=$(((fh - h) / 4 / 2 * 2)) ;;
        esac
        echo "s$s-$place-${fh}p|scale=$w:$h,pad=$fw:$fh:$x:$y|$(python3 -c "print($w / $fw, $x + $w / 2 - $fw / 2, $y + $h / 2 - $fh / 2)")"
      done
    done
  done
  # Upscaled: cropped to 1920x1080 where larger, else padded to 1280x720.
  for s in 1.6 2.0; do
    w=$(python3 -c "print(int($width * $s) // 2 * 2)")
    h=$(python3 -c "print(int($height * $s) // 2 * 2)")
    if [ "$w" -ge 1920 ]; then
      echo "up$s-crop1080p|scale=$w:$h,crop=1920:1080|$(python3 -c "print($w / 1920, 0, 0)")"
    elif [ "$w" -ge 1280 ]; then
      echo "up$s-crop720p|scale=$w:$h,crop=1280:720|$(python3 -c "print($w / 1280, 0, 0)")"
    else
      echo "up$s-pad720p|scale=$w:$h,pad=1280:720:(ow-iw)/2:(oh-ih)/2|$(python3 -c "print($w / 1280, 0, 0)")"
    fi
  done
} | grep -E "${ROWS:-.}" >transforms.txt

make_copy() {
  local name filter
  IFS='|' read -r name filter _ <<<"$1"
  [ -f "copies/$name.mp4" ] && return 0
  # shellcheck disable=SC2086
  ffmpeg -nostdin -hide_banner -v error -y -i copies/none.mp4 -vf "$filter" $x264 -pix_fmt yuv420p \
    "copies/$name.tmp.mp4" && mv "copies/$name.tmp.mp4" "copies/$name.mp4"
}
read_copy() {  # NAME FILE
  local name=$1 file=$2 start align=(--offset 0 --source-fps 30)
  [ -s "$reports/$name.json" ] && return 0
  [ "${ALIGN:-0}" = 1 ] && align=()
  start=$(date +%s%N)
  # shellcheck disable=SC2086
  "$build/markdetect" --json --session-key session.key --candidate-range 0-999999 "${align[@]}" $detect_options \
    "$file" >"$reports/$name.json" 2>"$reports/$name.err" || echo "markdetect failed on $name" >&2
  echo "$name $((($(date +%s%N) - start) / 1000000)) ms" >>"$reports/times.txt"
}
reports=${REPORTS:-reports}
detect_options=${DETECT_OPTIONS:-}
export -f make_copy read_copy
export x264 build reports detect_options
mkdir -p "$reports"
tr '\n' '\0' <transforms.txt | xargs -0 -P "$jobs" -I{} bash -c 'make_copy "$1"' _ {}
rows=()
while IFS='|' read -r name _; do rows+=("$name"); done <transforms.txt
{
  for name in "${rows[@]}"; do printf '%s\0%s\0' "$name" "copies/$name.mp4"; done
  printf '%s\0%s\0' unmarked source.mp4
} | xargs -0 -n 2 -P "$jobs" bash -c 'read_copy "$1" "$2"' _

python3 - "$reports" "$session" "$frames" "${rows[@]}" unmarked <<'EOF'
import json, sys
reports, session, frames, rows = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
expected = {}
for line in open("transforms.txt"):
    name, _, place = line.rstrip("\n").split("|")
    expected[name] = [float(v) for v in place.split()]
symbols = [int(line) for line in open("symbols.txt")][: frames // 60]
def payload(n):
    return n >= 2 and (n - 2) % 130 >= 18
# A placement is right within 2% of the scale and a quarter element (3/32
# of the picture's width) of its centre, or a whole tiling period (two
# elements) off, which reads the same.
print(f"{'copy':<22} {'right':>5} {'wrong':>5} {'undec':>5} {'miss':>5}  {'named':<5} {'others':>6}  geometry (expected)")
for name in rows:
    try:
        r = json.load(open(f"{reports}/{name}.json"))
    except Exception:
        print(f"{name:<22} (no report)")
        continue
    read = {s["index"]: s["symbol"] for s in r["segments"]}
    counts = [0, 0, 0, 0]
    for n, symbol in enumerate(symbols):
        if payload(n):
            got = read.get(n, "missing")
            counts[3 if got == "missing" else 2 if got is None else 0 if got == symbol else 1] += 1
    accused = [c["session"] for c in r["identification"]["accused"]]
    g = r.get("geometry", {})
    geo = (f"found {g.get('score', 0):.1f} scale {g.get('scaleX', 0):.3f}x{g.get('scaleY', 0):.3f} "
           f"dx {g.get('dx', 0):+.1f} dy {g.get('dy', 0):+.1f}" if g.get("found") else
           f"not found ({g.get('score', 0):.1f})")
    if name in expected:
        scale, dx, dy = expected[name]
        width = r["video"]["width"]
        element = 0.09375 * width * scale
        def near(d):
            return min(abs(d - 2 * k * element) for k in (-1, 0, 1)) <= element / 4
        ok = (g.get("found") and abs(g["scaleX"] / scale - 1) <= 0.02 and near(g["dx"] - dx) and near(g["dy"] - dy))
        geo += f" ({scale:.3f} {dx:+.0f} {dy:+.0f}){' right' if ok else ' WRONG' if g.get('found') else ''}"
    print(f"{name:<22} {counts[0]:>5} {counts[1]:>5} {counts[2]:>5} {counts[3]:>5}  "
          f"{'yes' if session in accused else 'no':<5} {len([a for a in accused if a != session]):>6}  {geo}")
EOF
