#!/usr/bin/env bash
# A copy that opens on a minute of black: generates SECONDS_BLACK s of black
# followed by SECONDS_PICTURE s of a test picture, marks it with markwelder,
# crops 10% of output 0 away and scales it back, and reads the copy with
# markdetect (and with a second markdetect, a reference build, when given).
# Prints each one's geometry and how many payload segments read 0 (right),
# 1 (wrong) or undecided. The sync lies in the black opening, which the
# encoder leaves without a mark: the copy is read at offset 0. OPENING=other
# replaces the copy's black opening with as long an unmarked test picture
# (an opening from elsewhere: textured, but no mark).
#
# Usage: bench/flat_opening.sh [WORK_DIR] [REFERENCE_MARKDETECT]
# BUILD_DIR defaults to build/release (markwelder and markdetect built);
# SECONDS_BLACK (60), SECONDS_PICTURE (60), SIZE (320x180), THREADS (4), CRF (18,
# the copy's x264 quality).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${BUILD_DIR:-$root/build/release}")
work=${1:-/tmp/markwel-flat-opening}
reference=${2:-}
black=${SECONDS_BLACK:-60}
picture=${SECONDS_PICTURE:-60}
size=${SIZE:-320x180}
threads=${THREADS:-4}
crf=${CRF:-18}
opening=${OPENING:-black}
mkdir -p "$work/marked"
work=$(realpath "$work")
cd "$work"

if [ ! -f marked/clip_0.mp4 ]; then
    ffmpeg -nostdin -hide_banner -v error -y \
        -f lavfi -i "color=black:size=$size:rate=30:duration=$black" \
        -f lavfi -i "testsrc2=size=$size:rate=30:duration=$picture" \
        -filter_complex "[0:v][1:v]concat=n=2:v=1[v]" -map "[v]" \
        -c:v libx264 -preset ultrafast -crf 12 -pix_fmt yuv420p clip.mp4
    "$build/markwelder" clip.mp4 marked/clip.mp4 2>mark.log
fi
w=${size%x*}
h=${size#*x}
crop="crop=$((w * 9 / 10)):$((h * 9 / 10)),scale=$w:$h"
if [ "$opening" = other ]; then
    ffmpeg -nostdin -hide_banner -v error -y \
        -f lavfi -i "testsrc=size=$size:rate=30:duration=$black" -ss "$black" -i marked/clip_0.mp4 \
        -filter_complex "[0:v]setsar=1[a];[1:v]setpts=PTS-STARTPTS,setsar=1[b];[a][b]concat=n=2:v=1,$crop[v]" \
        -map "[v]" -c:v libx264 -preset ultrafast -crf "$crf" -pix_fmt yuv420p cropped.mp4
else
    ffmpeg -nostdin -hide_banner -v error -y -i marked/clip_0.mp4 -vf "$crop" \
        -c:v libx264 -preset ultrafast -crf "$crf" -pix_fmt yuv420p cropped.mp4
fi

read_copy() {
    local name=$1 program=$2
    "$program" --json --threads "$threads" --offset 0 --source-fps 30 cropped.mp4 >"$name.json"
    python3 - "$name" "$name.json" <<'EOF'
import json, sys
name, path = sys.argv[1], sys.argv[2]
r = json.load(open(path))
g = r.get("geometry", {})
segs = r.get("segments", [])
right = sum(1 for s in segs if s.get("symbol") == 0)
wrong = sum(1 for s in segs if s.get("symbol") == 1)
undecided = sum(1 for s in segs if s.get("symbol") not in (0, 1))
changes = r.get("geometryChanges")
print(f"{name}: geometry found {g.get('found')} scale {g.get('scale', 0):.3f} x {g.get('scaleY', 0):.3f}"
      f" score {g.get('score', 0):.1f} | payload segments right {right} wrong {wrong} undecided {undecided}"
      f" | frames read {r['video'].get('framesRead')}" + (f" | changes {changes}" if changes else ""))
EOF
}

read_copy branch "$build/markdetect"
if [ -n "$reference" ]; then
    read_copy reference "$reference"
fi
