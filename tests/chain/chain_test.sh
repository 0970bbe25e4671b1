#!/usr/bin/env bash
# The whole chain on this machine, with the project's own programs and real
# ffmpeg, curl and nginx: a generated textured clip is marked (markwelder),
# packaged (markpack) and served per session by the edge (serve.sh, nginx
# with njs) to two sessions whose tokens marktoken issues. Each session's
# copy is fetched segment by segment with curl, following the neutral
# playlists (every video segment must be the variant the session function
# names), and as a player reads it, by ffmpeg on the HLS playlist over HTTP;
# the copies are re-encoded to 854x480 and markdetect, with 10,000 candidate
# sessions, must read every payload segment as the variant fetched and name
# exactly that session. A copy fetched with the two tokens in turn must be
# read right and name no innocent session (and both sessions, when the clip
# is long enough for that). Forged and altered tokens and the variants' own
# paths are refused with 403.
#
#   chain_test.sh WORK_DIR
#
# Programs come from the environment: MARKWELDER, MARKPACK, MARKTOKEN,
# MARKDETECT, EDGE_HELPER (edge_helper of the edge tests), SERVE (serve.sh)
# and MARKED_CLIP (tests/support/marked_clip.sh), which makes the marked
# clip that this test shares with the detector's tests in MARKED_CLIP_DIR,
# the folder of a clip of MARKED_CLIP_FRAMES frames (clips of other lengths
# go beside it). CHAIN_FRAMES sets the clip length (default
# MARKED_CLIP_FRAMES, else 7260 frames at 30 fps: 101 payload segments).
# Exit status 0 passed, 1 failed, 77 skipped (a system program this machine
# lacks).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"

# The body is one block, so that bash has read all of it before it runs:
# editing the file during a run then does not change the run.
{

[ $# -eq 1 ] || fail "usage: chain_test.sh WORK_DIR"
need_system ffmpeg ffprobe curl nginx jq cmp
need_programs MARKWELDER MARKPACK MARKTOKEN MARKDETECT EDGE_HELPER SERVE MARKED_CLIP
[ -n "${MARKED_CLIP_DIR:-}" ] || fail "MARKED_CLIP_DIR does not name the shared marked clip's folder"

frames=${CHAIN_FRAMES:-${MARKED_CLIP_FRAMES:-7260}}
candidates=0-9999
s1=4711
s2=9042
work=$1
fresh_work_dir "$work"
cd "$work"

# A clip of 320x180 at 30 fps with audio, marked: made once and shared with
# the detector's tests (ctest makes it before either runs).
step "clip: $frames frames of 320x180 at 30 fps with audio, marked"
clip=$("$MARKED_CLIP" "$MARKWELDER" "$(dirname "$MARKED_CLIP_DIR")/$frames" "$frames") ||
    fail "the marked clip could not be made"

step "pack"
"$MARKPACK" title "$clip/marked/clip_0.mp4" "$clip/marked/clip_1.mp4" 2>pack.log ||
    { tail -5 pack.log; fail "markpack failed"; }
segments=$(find title/video/a -name 'seg_*.m4s' | wc -l)
((segments == (frames + 59) / 60)) || fail "markpack wrote $segments segments of variant a for $frames frames"

make_key session.key
make_key token.key
make_key other.key
step "serve"
start_edge "$PWD/title" "$PWD/token.key" "$PWD/session.key" "$PWD/edge"
t1=$("$MARKTOKEN" issue --key token.key --session "$s1" --ttl 3600) || fail "marktoken issue failed"
t2=$("$MARKTOKEN" issue --key token.key --session "$s2" --ttl 3600) || fail "marktoken issue failed"
bits1=$(session_bits session.key "$s1" "$segments")
bits2=$(session_bits session.key "$s2" "$segments")

# What the edge must refuse: tokens it did not issue or that were changed on
# the way, and the variants' own paths even with a valid token.
step "refusals"
forged=$("$MARKTOKEN" issue --key other.key --session "$s1" --ttl 3600)
middle=$((${#t1} / 2))
flipped=A
[ "${t1:middle:1}" = A ] && flipped=B
altered=${t1:0:middle}$flipped${t1:middle+1}
garbage=$(od -An -N48 -tx1 /dev/urandom | tr -d ' \n' | tr 0-9 g-p)
refused=(
    "/t/$forged/index.m3u8" "/t/$forged/video/seg_25.m4s"
    "/t/$altered/index.m3u8" "/t/$altered/video/seg_25.m4s"
    "/t/$garbage/video/seg_25.m4s" "/t/${t1:0:middle}/video/seg_25.m4s"
    "/t/$t1/video/a/seg_25.m4s" "/t/$t1/video/b/seg_25.m4s" "/t/$t1/video/WMPaceInfo/seg_25.m4s"
    "/video/a/seg_25.m4s" "/video/b/seg_25.m4s" "/video/seg_25.m4s" "/video/WMPaceInfo/seg_25.m4s"
)
for i in "${!refused[@]}"; do
    status=$(status_of "$edge_base${refused[i]}")
    [ "$status" = 403 ] || fail "refusal $i: GET $(redact "${refused[i]}") answered $status, not 403"
done

# Every video segment a session fetched must be the variant its bit names.
check_variants() {  # FETCHED_DIR BITS_OF_EVEN_SEGMENTS BITS_OF_ODD_SEGMENTS
    local n bit variant
    for ((n = 0; n < segments; n++)); do
        if ((n % 2 == 0)); then bit=${2:n:1}; else bit=${3:n:1}; fi
        variant=a
        [ "$bit" = 1 ] && variant=b
        cmp -s "$1/video/seg_$n.m4s" "title/video/$variant/seg_$n.m4s" ||
            fail "segment $n fetched into $1 is not variant $variant of the title"
    done
}

# markdetect on a copy: every payload segment must be read as the variant
# that was fetched for it (SYMBOLS: '0' or '1' for each segment from 0), and
# the sessions it names are left in `named`.
detect() {  # COPY SYMBOLS
    local copy=$1 symbols=$2 n payload=0 line index symbol wrong=0
    "$MARKDETECT" --session-key session.key --candidate-range "$candidates" --json "$copy" \
        >"$copy.json" 2>"$copy.log" || { tail -3 "$copy.log"; fail "markdetect failed on $copy"; }
    for ((n = 0; n < segments; n++)); do
        ((n >= 2 && (n - 2) % 130 >= 18)) && payload=$((payload + 1))
    done
    jq -r '.segments[] | "\(.index) \(.symbol)"' "$copy.json" >"$copy.segments"
    while read -r index symbol; do
        [ "$symbol" = "${symbols:index:1}" ] || wrong=$((wrong + 1))
    done <"$copy.segments"
    named=$(jq -r '.identification.accused[].session' "$copy.json" | sort -n | tr '\n' ' ')
    named=${named% }
    echo "$copy: $(jq -r '"\(.counts.segments) segments read: \(.counts.symbol0) symbol 0, \(.counts.symbol1) symbol 1, \(.counts.undecided) undecided; threshold \(.identification.threshold)"' "$copy.json"), $wrong not the variant fetched; named: ${named:-nobody}"
    jq -r '.identification.best[] | "  \(.session): score \(.score), log10 p \(.log10PValue)"' "$copy.json"
    [ "$(wc -l <"$copy.segments")" -eq "$payload" ] ||
        fail "markdetect read $(wc -l <"$copy.segments") segments of $copy, the title has $payload payload segments"
    ((wrong == 0)) || fail "markdetect read $wrong segments of $copy other than the variant fetched"
}

reencode() {  # INPUT OUTPUT
    ffmpeg -nostdin -hide_banner -v error -y -i "$1" -map 0:v:0 -vf scale=854:480 \
        -c:v libx264 -preset ultrafast -crf 23 -pix_fmt yuv420p "$2"
}

step "session $s1: every segment with curl"
fetch_title "$edge_base" "$t1" "$t1" fetched1
check_variants fetched1 "$bits1" "$bits1"
step "session $s2: every segment with curl"
fetch_title "$edge_base" "$t2" "$t2" fetched2
check_variants fetched2 "$bits2" "$bits2"
step "both sessions in turn: even segments with $s1's token, odd with $s2's"
fetch_title "$edge_base" "$t1" "$t2" fetched12
check_variants fetched12 "$bits1" "$bits2"

step "session $s1: ffmpeg plays the HLS playlist over HTTP, re-encoded to 854x480"
ffmpeg -nostdin -hide_banner -v error -y -i "$edge_base/t/$t1/index.m3u8" -map 0:v:0 -vf scale=854:480 \
    -c:v libx264 -preset ultrafast -crf 23 -pix_fmt yuv420p played1.mp4 ||
    fail "ffmpeg could not play the HLS playlist of session $s1"
played=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 played1.mp4)
[ "$played" = "$frames" ] || fail "ffmpeg played $played frames of session $s1, not $frames"
logged=$(check_log edge "$s1" "$bits1")
[ "$logged" = "$segments" ] || fail "the edge's log shows $logged of the $segments video segments of session $s1"
logged=$(check_log edge "$s2" "$bits2")
[ "$logged" = "$segments" ] || fail "the edge's log shows $logged of the $segments video segments of session $s2"
detect played1.mp4 "$bits1"
[ "$named" = "$s1" ] || fail "markdetect named '${named:-nobody}' on session $s1's copy"

step "session $s2: the curl copy re-encoded to 854x480"
join_video fetched2 "$(head -1 fetched2/video-playlists)" fetched2.mp4
reencode fetched2.mp4 copy2.mp4
detect copy2.mp4 "$bits2"
[ "$named" = "$s2" ] || fail "markdetect named '${named:-nobody}' on session $s2's copy"

# A copy spliced from two sessions scores each about half of its payload
# segments (where their bits agree, both match), while the threshold that
# keeps an innocent session among 10,000 below 1e-6 grows with the square
# root of their number: naming both needs some 300 payload segments (three
# cycles, CHAIN_FRAMES=23520). A shorter copy must still be read right and
# name no innocent session.
step "both sessions: the copy fetched in turn, re-encoded to 854x480"
join_video fetched12 "$(head -1 fetched12/video-playlists)" fetched12.mp4
reencode fetched12.mp4 copy12.mp4
mixed=""
for ((n = 0; n < segments; n++)); do
    if ((n % 2 == 0)); then mixed+=${bits1:n:1}; else mixed+=${bits2:n:1}; fi
done
detect copy12.mp4 "$mixed"
both=$(printf '%s\n' "$s1" "$s2" | sort -n | tr '\n' ' ')
both=${both% }
if [ "$(wc -l <copy12.mp4.segments)" -ge 300 ]; then
    [ "$named" = "$both" ] || fail "markdetect named '${named:-nobody}' on the copy of both sessions, not '$both'"
else
    for name in $named; do
        [ "$name" = "$s1" ] || [ "$name" = "$s2" ] || fail "markdetect named $name, an innocent session, on the copy of both"
    done
    echo "note: $(wc -l <copy12.mp4.segments) payload segments are too few to name both sessions; segments read right, no innocent named"
fi

stop_edge
# The media are some hundred megabytes; the reports and logs stay.
rm -rf title fetched1 fetched2 fetched12 ./*.mp4
step "passed"
exit 0
}
