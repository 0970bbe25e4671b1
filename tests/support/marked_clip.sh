#!/usr/bin/env bash
# The marked clip that the detector's program tests and the whole-chain test
# share, made once per build of markwelder: marking a few thousand frames is
# the costliest part of making either's media.
#
#   marked_clip.sh MARKWELDER DIR FRAMES
#
# DIR then holds clip.mp4, FRAMES frames of a 320x180 test picture at 30 fps
# with a 440 Hz tone (x264 at a high quality, as a master would be: the
# outputs keep the input's bit rate), and marked/clip_0.mp4 and
# marked/clip_1.mp4, markwelder's two outputs of it. Concurrent callers wait
# for the first (a lock beside DIR); a later call finds the clip made while
# markwelder, libmarkwel.so beside it and this script are unchanged, and
# makes it anew otherwise. Prints DIR; exit status 0, or 1 with the reason.
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: marked_clip.sh MARKWELDER DIR FRAMES" >&2; exit 1; }
markwelder=$1
dir=$2
frames=$3
[[ $frames =~ ^[1-9][0-9]*$ ]] || { echo "marked_clip.sh: FRAMES is not a number: $frames" >&2; exit 1; }
[ -x "$markwelder" ] || { echo "marked_clip.sh: no program at $markwelder" >&2; exit 1; }

mkdir -p "$(dirname "$dir")"
exec 9>"$dir.lock"
flock 9

stamp="$frames $(stat -L -c '%Y.%s' "$markwelder" "$(dirname "$markwelder")/libmarkwel.so" "$0" 2>/dev/null | tr '\n' ' ')"
if [ -f "$dir/.done" ] && [ "$(cat "$dir/.done")" = "$stamp" ]; then
    echo "$dir"
    exit 0
fi
rm -rf "$dir"
mkdir -p "$dir/marked"
ffmpeg -nostdin -hide_banner -v error -y \
    -f lavfi -i "testsrc2=size=320x180:rate=30" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -frames:v "$frames" -shortest -c:v libx264 -preset ultrafast -crf 12 -pix_fmt yuv420p -c:a aac -b:a 64k \
    "$dir/clip.mp4" || { echo "marked_clip.sh: ffmpeg could not make the clip" >&2; exit 1; }
if ! "$markwelder" "$dir/clip.mp4" "$dir/marked/clip.mp4" 2>"$dir/mark.log"; then
    tail -5 "$dir/mark.log" >&2
    echo "marked_clip.sh: markwelder failed" >&2
    exit 1
fi
echo "$stamp" >"$dir/.done"
echo "$dir"
