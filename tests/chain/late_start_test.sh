#!/usr/bin/env bash
# The chain on a title whose time line starts 22 hours in (79200 s): marked
# (markwelder), packaged (markpack), served per session (serve.sh) and read
# back (markdetect), every program must number segment N as frames 60N ..
# 60N+59 from the title's first frame. The edge serves seg_N by the
# session's bit for N; markdetect must read every payload segment of the
# fetched copy as that variant and name exactly the session among 1,000.
#
#   late_start_test.sh WORK_DIR
#
# Programs come from the environment as for chain_test.sh. LATE_FRAMES sets
# the clip length (default 4200 frames at 30 fps: 70 segments, 50 payload).
# Exit status 0 passed, 1 failed, 77 skipped.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"

{

[ $# -eq 1 ] || fail "usage: late_start_test.sh WORK_DIR"
need_system ffmpeg ffprobe curl nginx jq cmp
need_programs MARKWELDER MARKPACK MARKTOKEN MARKDETECT EDGE_HELPER SERVE

frames=${LATE_FRAMES:-4200}
session=471
work=$1
fresh_work_dir "$work"
cd "$work"

step "clip: $frames frames of 320x180 at 30 fps, starting at 79200 s"
ffmpeg -nostdin -hide_banner -v error -y \
    -f lavfi -i "testsrc2=size=320x180:rate=30" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
    -frames:v "$frames" -shortest -c:v libx264 -preset ultrafast -crf 12 -pix_fmt yuv420p -c:a aac -b:a 64k \
    -output_ts_offset 79200 clip.mp4
start=$(ffprobe -v error -select_streams v:0 -show_entries stream=start_time -of csv=p=0 clip.mp4)
[[ $start == 79200* ]] || fail "the clip starts at $start s, not 79200 s"

step "mark"
"$MARKWELDER" clip.mp4 marked/title.mp4 2>mark.log || { tail -5 mark.log; fail "markwelder failed"; }

step "pack"
"$MARKPACK" title marked/title_0.mp4 marked/title_1.mp4 2>pack.log || { tail -5 pack.log; fail "markpack failed"; }
segments=$(find title/video/a -name 'seg_*.m4s' | wc -l)
((segments == (frames + 59) / 60)) || fail "markpack wrote $segments segments of variant a for $frames frames"
[ -f "title/video/a/seg_0.m4s" ] && [ -f "title/video/a/seg_$((segments - 1)).m4s" ] ||
    fail "markpack did not name the segments 0 .. $((segments - 1)): $(ls title/video/a | head -3)"

make_key session.key
make_key token.key
step "serve"
start_edge "$PWD/title" "$PWD/token.key" "$PWD/session.key" "$PWD/edge"
token=$("$MARKTOKEN" issue --key token.key --session "$session" --ttl 3600) || fail "marktoken issue failed"
bits=$(session_bits session.key "$session" "$segments")

step "fetch every segment of session $session"
fetch_title "$edge_base" "$token" "$token" fetched
for ((n = 0; n < segments; n++)); do
    variant=a
    [ "${bits:n:1}" = 1 ] && variant=b
    cmp -s "fetched/video/seg_$n.m4s" "title/video/$variant/seg_$n.m4s" ||
        fail "segment $n fetched is not variant $variant of the title"
done
logged=$(check_log edge "$session" "$bits")
[ "$logged" = "$segments" ] || fail "the edge's log shows $logged of the $segments video segments"
stop_edge

step "detect"
join_video fetched "$(head -1 fetched/video-playlists)" copy.mp4
"$MARKDETECT" --session-key session.key --candidate-range 0-999 --json copy.mp4 >copy.json 2>detect.log ||
    { tail -3 detect.log; fail "markdetect failed"; }
payload=0
for ((n = 0; n < segments; n++)); do
    ((n >= 2 && (n - 2) % 130 >= 18)) && payload=$((payload + 1))
done
jq -r '.segments[] | "\(.index) \(.symbol)"' copy.json >copy.segments
[ "$(wc -l <copy.segments)" -eq "$payload" ] ||
    fail "markdetect read $(wc -l <copy.segments) segments, the title has $payload payload segments"
wrong=0
while read -r index symbol; do
    [ "$symbol" = "${bits:index:1}" ] || wrong=$((wrong + 1))
done <copy.segments
((wrong == 0)) || fail "markdetect read $wrong of $payload payload segments other than the variant served"
named=$(jq -r '.identification.accused[].session' copy.json | tr '\n' ' ')
named=${named% }
echo "copy: $payload payload segments read as served; named: ${named:-nobody}"
[ "$named" = "$session" ] || fail "markdetect named '${named:-nobody}', not $session"

rm -rf clip.mp4 marked title fetched ./*.mp4
step "passed"
exit 0
}
