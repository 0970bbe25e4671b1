#!/usr/bin/env bash
# The edge end to end: lays out two small titles (with and without in-band
# wmpi boxes), starts the real nginx with the njs module on a loopback port
# for each, runs the checks with curl (for the wmpi title also that every
# box is masked in its served view) and a short load run, and stops nginx
# in a trap so that nothing is left running.
#
# edge_test.sh SOURCE_DIR MARKTOKEN EDGE_HELPER WORK_DIR
set -euo pipefail

src=$1
marktoken=$2
helper=$3
work=$4
serve=$src/delivery/edge/serve.sh

rm -rf "$work"
mkdir -p "$work"
states=()
cleanup() {
    local s
    for s in "${states[@]}"; do
        "$serve" stop "$s" || true
    done
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

printf '%s\n' 5a0f3c1e9b7d2a4468f1e0c3b5a79d2e4f6a8c0e1b3d5f7092a4c6e8f0b2d4e6 >"$work/token.key"
printf '%s\n' c3b5a79d2e4f6a8c0e1b3d5f7092a4c6e8f0b2d4e65a0f3c1e9b7d2a4468f1e0 >"$work/session.key"
printf '%s\n' 0000000000000000000000000000000000000000000000000000000000000001 >"$work/forged.key"

# What the masked view of a title with wmpi boxes holds, case by case.
python3 "$src/tests/edge/view_checks.py" "$src/delivery/edge/edgeprep.py" "$work"

segments=24
for kind in wmpi plain; do
    title=$work/title-$kind
    state=$work/state-$kind
    python3 "$src/tests/edge/make_fixture.py" "$title" "$segments" $([ "$kind" = wmpi ] && echo --wmpi)
    states+=("$state")
    base=$("$serve" start --test-location "$title" "$work/token.key" "$work/session.key" "$state")
    echo "edge for the $kind title at $base"
    python3 "$src/tests/edge/edge_checks.py" --base "$base" --title "$title" --state "$state" \
        --marktoken "$marktoken" --helper "$helper" --work "$work" --segments "$segments" \
        --vectors "$src/tests/data/session-vectors.json"
    views=$(find "$state" -maxdepth 1 -type d -name 'view.*' | wc -l)
    if [ "$kind" = wmpi ]; then
        [ "$views" -eq 1 ] || fail "a wmpi title is served from $views masked views"
        python3 "$src/tests/edge/mask_checks.py" --base "$base" --title "$title" --marktoken "$marktoken" \
            --helper "$helper" --token-key "$work/token.key" --session-key "$work/session.key"
    else
        [ "$views" -eq 0 ] || fail "a title without wmpi boxes got a masked view"
    fi
    # A short bounded load run: every response checked against the session function.
    "$helper" bits "$work/session.key" "$segments" $(seq -f 'load-%g' 0 49) >"$work/expected-$kind.txt"
    python3 "$src/delivery/edge/loadtest.py" --base "$base" --title "$title" --marktoken "$marktoken" \
        --token-key "$work/token.key" --expected "$work/expected-$kind.txt" \
        --requests 2000 --concurrency 32 --time-limit 30
    "$serve" stop "$state"
    [ -z "$(find "$state" -maxdepth 1 -type d -name 'view.*')" ] || fail "stop left a masked view in $state"
done

# One key rule: serve.sh and marktoken accept and refuse the same key files
# (marktoken with 2, serve.sh with 1, and neither waits on a FIFO).
title=$work/title-plain
state=$work/state-keys
states+=("$state")
hex=5a0f3c1e9b7d2a4468f1e0c3b5a79d2e4f6a8c0e1b3d5f7092a4c6e8f0b2d4e6
keys=$work/keys
mkdir -p "$keys"
printf '%s\n' "$hex" >"$keys/plain"
printf ' \t%s\r\n\n' "$hex" >"$keys/white-space-around"
printf '%s\n' "${hex^^}" >"$keys/upper-case"
printf '%s %s\n' "${hex:0:32}" "${hex:32}" >"$keys/split-by-a-space"
printf '%s\n' "${hex:0:62}" >"$keys/62-digits"
printf '%s00\n' "$hex" >"$keys/66-digits"
printf '\xef\xbb\xbf%s\n' "$hex" >"$keys/byte-order-mark"
printf '\xc2\xa0%s\n' "$hex" >"$keys/no-break-space"
printf '%s%4100s\n' "$hex" "" >"$keys/over-4096-bytes"
mkfifo "$keys/fifo"
mkdir "$keys/folder"
ln -s plain "$keys/link-to-plain"
for name in plain white-space-around upper-case split-by-a-space 62-digits 66-digits byte-order-mark \
    no-break-space over-4096-bytes fifo folder link-to-plain missing; do
    mt=0
    timeout 10 "$marktoken" issue --key "$keys/$name" --session s >/dev/null 2>&1 || mt=$?
    sv=0
    # The bound only catches a start that waits on the FIFO; a loaded
    # machine may take many seconds to start nginx. A start cut short may
    # have left its nginx running: it is stopped too.
    timeout 60 "$serve" start "$title" "$keys/$name" "$work/session.key" "$state" >/dev/null 2>"$work/serve.err" || sv=$?
    [ "$sv" -ne 0 ] && [ "$sv" -ne 124 ] || "$serve" stop "$state"
    case "$mt:$sv" in
    0:0 | 2:1) ;;
    *) fail "key file $name: marktoken status $mt, serve.sh status $sv" ;;
    esac
    [ "$sv" -eq 0 ] || grep -q '^!!! ERROR !!! serve.sh: token key file' "$work/serve.err" ||
        fail "key file $name: serve.sh said $(cat "$work/serve.err")"
    echo "key file $name: $([ "$sv" -eq 0 ] && echo accepted || echo refused) by both"
done

# Titles whose a/b pairs are incomplete are not served: a missing or
# shorter variant would answer one variant's viewers differently.
broken=$work/title-broken
for fault in missing-b shorter-b; do
    rm -rf "$broken"
    cp -r "$title" "$broken"
    case "$fault" in
    missing-b) rm "$broken/video/360p/b/seg_1.m4s" ;;
    shorter-b) truncate -s -1 "$broken/video/b/seg_3.m4s" ;;
    esac
    sv=0
    "$serve" start "$broken" "$work/token.key" "$work/session.key" "$state" >/dev/null 2>"$work/serve.err" || sv=$?
    [ "$sv" -eq 1 ] || fail "title with $fault: serve.sh status $sv"
    echo "title with $fault refused: $(cat "$work/serve.err")"
done

# At run time a missing variant answers alike for both variants.
rm -rf "$broken"
cp -r "$title" "$broken"
base=$("$serve" start "$broken" "$work/token.key" "$work/session.key" "$state")
bits=$("$helper" bits "$work/session.key" 8 viewer-a viewer-b viewer-c viewer-d)
n=$(awk '{ print $2 }' <<<"$bits" | python3 -c '
import sys
rows = [l.strip() for l in sys.stdin]
print(next(i for i in range(8) if len(set(r[i] for r in rows)) == 2))')
rm "$broken/video/b/seg_$n.m4s"
for session in viewer-a viewer-b viewer-c viewer-d; do
    token=$("$marktoken" issue --key "$work/token.key" --session "$session")
    status=$(curl -s -o /dev/null -w '%{http_code}' "$base/t/$token/video/seg_$n.m4s")
    [ "$status" = 404 ] || fail "b/seg_$n missing: $session answered $status"
done
echo "a missing b/seg_$n answers 404 to a- and b-sessions alike"
cp "$title/video/b/seg_$n.m4s" "$broken/video/b/seg_$n.m4s"

# Keys are read when the edge starts or reloads, never per request: a key
# file turned into a FIFO does not hang anything; reload refuses it and
# keeps the running keys; a new key takes effect with reload.
old_token=$("$marktoken" issue --key "$work/token.key" --session viewer-a)
cp "$work/token.key" "$work/token.key.saved"
rm "$work/token.key"
mkfifo "$work/token.key"
status=$(curl -s -m 5 -o /dev/null -w '%{http_code}' "$base/t/$old_token/index.m3u8")
[ "$status" = 200 ] || fail "with the key file a FIFO the edge answered $status"
sv=0
timeout 60 "$serve" reload "$state" 2>"$work/serve.err" || sv=$?
[ "$sv" -eq 1 ] && grep -q "token key file is not a regular file" "$work/serve.err" ||
    fail "reload with a FIFO key file: status $sv, $(cat "$work/serve.err")"
status=$(curl -s -m 5 -o /dev/null -w '%{http_code}' "$base/t/$old_token/index.m3u8")
[ "$status" = 200 ] || fail "after a refused reload the edge answered $status"
rm "$work/token.key"
printf '%s\n' 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff >"$work/token.key"
"$serve" reload "$state"
new_token=$("$marktoken" issue --key "$work/token.key" --session viewer-a)
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/t/$new_token/index.m3u8")" = 200 ] ||
    fail "a token under the new key is refused after reload"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/t/$old_token/index.m3u8")" = 403 ] ||
    fail "a token under the old key is accepted after reload"
[ ! -e "$state/keys.conf" ] || fail "the keys stay on disk in $state/keys.conf"
mv -f "$work/token.key.saved" "$work/token.key"
echo "keys: held from start or reload, FIFO refused, new key after reload"

# reload looks at the title again: segments that now carry wmpi boxes are
# masked from then on.
rm -rf "$broken/video"
cp -r "$work/title-wmpi/video" "$broken/video"
"$serve" reload "$state"
curl -s -o "$work/seg.m4s" "$base/t/$old_token/video/seg_1.m4s"
python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
sys.exit(0 if data[28:32] == b"wmpi" and data[32:37] == b"\xff" * 5 else 1)' "$work/seg.m4s" ||
    fail "after reload on a title with wmpi boxes the box is not masked"
python3 "$src/tests/edge/mask_checks.py" --base "$base" --title "$broken" --marktoken "$marktoken" \
    --helper "$helper" --token-key "$work/token.key" --session-key "$work/session.key"
[ "$(find "$state" -maxdepth 1 -type d -name 'view.*' | wc -l)" -eq 1 ] || fail "reload left more than the new view"
# A second reload makes a new view and drops the one before it.
before=$(find "$state" -maxdepth 1 -type d -name 'view.*')
"$serve" reload "$state"
after=$(find "$state" -maxdepth 1 -type d -name 'view.*')
[ "$(wc -l <<<"$after")" -eq 1 ] && [ "$after" != "$before" ] || fail "reload did not replace the view"
echo "reload takes a title that now carries wmpi boxes and masks every box"

# stop fails while nginx's processes are still there, and keeps the pid file.
master=$(cat "$state/master.pid")
kill -STOP "$master"
sv=0
"$serve" stop "$state" 2>"$work/serve.err" || sv=$?
kill -CONT "$master"
[ "$sv" -eq 3 ] || fail "stop with nginx still running: status $sv"
[ -f "$state/master.pid" ] || fail "stop removed the pid file while nginx still ran"
"$serve" stop "$state"
[ -z "$(ps -o pid=,stat= -s "$master" | awk '$2 !~ /^Z/')" ] || fail "nginx still runs after stop"
echo "stop fails while the edge runs, then stops it"

# A title packaged with the biased session function: serve.sh takes its
# choice from session-function.json (and refuses one it does not know).
title=$work/title-biased
state=$work/state-biased
states+=("$state")
python3 "$src/tests/edge/make_fixture.py" "$title" "$segments"
printf '%s\n' '{"sessionFunction": 3}' >"$title/session-function.json"
if "$serve" start "$title" "$work/token.key" "$work/session.key" "$state" 2>/dev/null; then
    echo "serve.sh started a title whose session function it does not know" >&2
    exit 1
fi
printf '%s\n' '{"sessionFunction": 2, "colluders": 3}' >"$title/session-function.json"
base=$("$serve" start --test-location "$title" "$work/token.key" "$work/session.key" "$state")
echo "edge for the biased title at $base"
python3 "$src/tests/edge/biased_checks.py" --base "$base" --title "$title" --marktoken "$marktoken" \
    --work "$work" --segments "$segments" --vectors "$src/tests/data/session-vectors-v2.json"
"$serve" stop "$state"
echo "edge tests passed"
