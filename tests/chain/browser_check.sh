#!/usr/bin/env bash
# The browser check: Debian's headless Chromium plays a marked, packaged
# title's neutral HLS playlist through hls.js via the edge, playback
# advances without a player error, and the edge's log shows, for every video
# segment the player fetched, the variant that the session function names.
# Then markdetect's report page of a marked output, under a file name full
# of markup, opens in Chromium with no network: it renders without a console
# error, fetches nothing, shows the name as text, the file's SHA-256 and the
# session key's fingerprint as sha256sum and openssl compute them, and its
# plot has one mark per segment of the JSON report.
#
#   browser_check.sh WORK_DIR PLAYER_SOURCE_DIR NODE_MODULES_DIR
#
# PLAYER_SOURCE_DIR holds package.json, package-lock.json, player.html,
# play.mjs and report.mjs; NODE_MODULES_DIR is where `npm ci` installs them (kept between
# runs while the lock file stays the same). Programs come from the
# environment as for chain_test.sh. Exit status 0 passed, 1 failed, 77
# skipped (no Chromium, node or npm, or npm could not install the lock file).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"

# The body is one block, so that bash has read all of it before it runs:
# editing the file during a run then does not change the run.
{

[ $# -eq 3 ] || fail "usage: browser_check.sh WORK_DIR PLAYER_SOURCE_DIR NODE_MODULES_DIR"
need_system ffmpeg curl nginx jq node npm openssl sha256sum
need_programs MARKWELDER MARKPACK MARKTOKEN MARKDETECT EDGE_HELPER SERVE
chromium=${CHROMIUM:-/usr/bin/chromium}
[ -x "$chromium" ] || skip "no Chromium at $chromium (Debian package chromium)"

work=$1
player_source=$(cd "$2" && pwd)
player=$3
# 1440 frames: 24 segments, of which 20 .. 23 carry the mark, so that the
# two variants differ where the player starts.
frames=1440
start_seconds=40
play_seconds=6
session=browser-1

step "player: npm ci"
mkdir -p "$player"
for f in package.json package-lock.json player.html play.mjs report.mjs; do
    cp "$player_source/$f" "$player/$f"
done
if ! cmp -s "$player/package-lock.json" "$player/node_modules/.package-lock.json.installed" 2>/dev/null; then
    (cd "$player" && npm ci --no-audit --no-fund --loglevel=error >npm.log 2>&1) ||
        { tail -5 "$player/npm.log"; skip "npm ci could not install the player's packages (npm registry)"; }
    cp "$player/package-lock.json" "$player/node_modules/.package-lock.json.installed"
fi

fresh_work_dir "$work"
cd "$work"
step "title: $frames frames marked and packaged"
ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i "testsrc2=size=320x180:rate=30" \
    -frames:v "$frames" -c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p clip.mp4
"$MARKWELDER" clip.mp4 marked/title.mp4 2>mark.log || { tail -5 mark.log; fail "markwelder failed"; }
"$MARKPACK" title marked/title_0.mp4 marked/title_1.mp4 2>pack.log || { tail -5 pack.log; fail "markpack failed"; }
segments=$(find title/video/a -name 'seg_*.m4s' | wc -l)

make_key session.key
make_key token.key
start_edge "$PWD/title" "$PWD/token.key" "$PWD/session.key" "$PWD/edge"
token=$("$MARKTOKEN" issue --key token.key --session "$session" --ttl 3600) || fail "marktoken issue failed"
bits=$(session_bits session.key "$session" "$segments")

step "Chromium plays $edge_base/t/TOKEN/index.m3u8 from $start_seconds s"
status=0
CHROMIUM=$chromium node "$player/play.mjs" "$edge_base/t/$token/index.m3u8" "$play_seconds" 90 "$start_seconds" \
    >play.json 2>play.log || status=$?
[ "$status" -ne 2 ] || { cat play.log; fail "Chromium could not be started"; }
jq -c '{played, currentTime, codecs, errors}' play.json
h264=$(jq -r '.codecs.h264' play.json)
if [ "$h264" = true ]; then
    [ "$status" -eq 0 ] || fail "playback did not advance $play_seconds s without a player error"
else
    echo "note: this Chromium cannot decode H.264; only the requests and the edge's log are checked"
fi
bad=$(jq -r '.requests[] | select(.status != 200) | "\(.status) \(.url)"' play.json | sed -E 's#/t/[^/]+/#/t/TOKEN/#')
[ -z "$bad" ] || fail "requests of the player not answered 200: $bad"

# The player's video segments, and the edge's log for them.
fetched=$(jq -r '.requests[].url | capture("/video/seg_(?<n>[0-9]+)\\.m4s$").n' play.json | sort -n | uniq)
[ -n "$fetched" ] || fail "the player fetched no video segment"
logged=$(check_log "$edge_state" "$session" "$bits")
[ "$logged" -eq "$(wc -w <<<"$fetched")" ] ||
    fail "the edge's log shows $logged video segments of $session, the player fetched $(wc -w <<<"$fetched")"
echo "segments played: $(echo $fetched | tr ' ' ','); variants in the edge's log: $(for n in $fetched; do edge_log_variant "$edge_state" "$session" "$n"; done), by the session function: $(for n in $fetched; do tr 01 ab <<<"${bits:n:1}"; done | tr -d '\n')"
grep -rqF "$token" "$edge_state" && fail "the edge's logs hold the token"
stop_edge

step "markdetect --report: the page in Chromium"
leak='leak <b>&"x'"'"'.mp4'
cp marked/title_1.mp4 "$leak"
printf '%s\n' "$session" viewer-1 viewer-2 viewer-3 viewer-4 viewer-5 viewer-6 >candidates.txt
"$MARKDETECT" --session-key session.key --candidates candidates.txt --offset 0 --source-fps 30 --json \
    --report "$PWD/report.html" "$leak" \
    >report.json 2>report.log || { tail -3 report.log; fail "markdetect --report failed"; }
CHROMIUM=$chromium node "$player/report.mjs" "$PWD/report.html" >page.json 2>page.log ||
    { cat page.log; fail "Chromium could not open the report"; }
jq -c '{marks, plotWidth, console, errors, requests, accused, others}' page.json
sha=$(sha256sum "$leak" | cut -c1-64)
fingerprint=$(printf '%s' 'markdetect session key fingerprint' |
    openssl dgst -sha256 -mac HMAC -macopt "hexkey:$(cat session.key)" | sed 's/.*= //' | cut -c1-16)
segments_read=$(jq '.segments | length' report.json)
((segments_read > 0)) || fail "markdetect read no segment of $leak"
jq -e --arg name "$leak" --arg sha "$sha" --arg fingerprint "$fingerprint" --argjson marks "$segments_read" '
    (.console | length) == 0 and (.errors | length) == 0 and (.requests | length) == 0 and .scripts == 0 and
    .name == $name and .injected == 0 and (.title | contains($name)) and .sha256 == $sha and
    (.sessionKey | contains($fingerprint)) and .embeddingKey == "the built-in key" and
    .marks == $marks and .plotWidth > 0 and .plotHeight > 0 and (.others | length) == 5' page.json >/dev/null ||
    fail "the report page is not as expected: $(cat page.json)"
grep -qF "$(cat session.key)" report.html && fail "the report holds the session key"
rm -rf clip.mp4 marked title "$leak"
step "passed"
exit 0
}
