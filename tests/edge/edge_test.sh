#!/usr/bin/env bash
# The edge end to end: lays out two small titles (with and without in-band
# wmpi boxes), starts the real nginx with the njs module on a loopback port
# for each, runs the checks with curl and a short load run, and stops nginx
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

printf '%s\n' 5a0f3c1e9b7d2a4468f1e0c3b5a79d2e4f6a8c0e1b3d5f7092a4c6e8f0b2d4e6 >"$work/token.key"
printf '%s\n' c3b5a79d2e4f6a8c0e1b3d5f7092a4c6e8f0b2d4e65a0f3c1e9b7d2a4468f1e0 >"$work/session.key"
printf '%s\n' 0000000000000000000000000000000000000000000000000000000000000001 >"$work/forged.key"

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
    # A short bounded load run: every response checked against the session function.
    "$helper" bits "$work/session.key" "$segments" $(seq -f 'load-%g' 0 49) >"$work/expected-$kind.txt"
    python3 "$src/delivery/edge/loadtest.py" --base "$base" --title "$title" --marktoken "$marktoken" \
        --token-key "$work/token.key" --expected "$work/expected-$kind.txt" \
        --requests 2000 --concurrency 32 --time-limit 30
    "$serve" stop "$state"
done
# A title packaged with the biased session function: serve.sh takes its
# choice from session-function.json (and refuses one it does not know).
title=$work/title-biased
state=$work/state-biased
python3 "$src/tests/edge/make_fixture.py" "$title" "$segments"
printf '%s\n' '{"sessionFunction": 3}' >"$title/session-function.json"
if "$serve" start "$title" "$work/token.key" "$work/session.key" "$state" 2>/dev/null; then
    echo "serve.sh started a title whose session function it does not know" >&2
    exit 1
fi
printf '%s\n' '{"sessionFunction": 2, "colluders": 3}' >"$title/session-function.json"
states+=("$state")
base=$("$serve" start --test-location "$title" "$work/token.key" "$work/session.key" "$state")
echo "edge for the biased title at $base"
python3 "$src/tests/edge/biased_checks.py" --base "$base" --title "$title" --marktoken "$marktoken" \
    --work "$work" --segments "$segments" --vectors "$src/tests/data/session-vectors-v2.json"
"$serve" stop "$state"
echo "edge tests passed"
