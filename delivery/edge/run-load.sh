#!/usr/bin/env bash
# The long load test, run by hand: starts the edge on a packaged title with
# fresh keys, runs loadtest.py against it and stops the edge in a trap.
#
#   run-load.sh BUILD_DIR TITLE_DIR [REQUESTS [CONCURRENCY [SESSIONS [WORKERS]]]]
#
# BUILD_DIR is a build tree with marktoken and the test helper edge_helper
# (tests enabled). Defaults: 20000 requests, 48 connections, 200 sessions,
# 2 nginx workers, 60 s at most.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(realpath "${1:?usage: run-load.sh BUILD_DIR TITLE_DIR [REQUESTS [CONCURRENCY [SESSIONS [WORKERS]]]]}")
title=${2:?usage: run-load.sh BUILD_DIR TITLE_DIR [REQUESTS [CONCURRENCY [SESSIONS [WORKERS]]]]}
requests=${3:-20000}
concurrency=${4:-48}
sessions=${5:-200}
workers=${6:-2}
marktoken=$build/marktoken
helper=$build/tests/edge/edge_helper
[ -x "$marktoken" ] && [ -x "$helper" ] || { echo "!!! ERROR !!! run-load.sh: marktoken or edge_helper not built in $build" >&2; exit 1; }

work=$(mktemp -d)
cleanup() {
    "$here/serve.sh" stop "$work/state" || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
python3 -c 'import secrets; print(secrets.token_hex(32))' >"$work/token.key"
python3 -c 'import secrets; print(secrets.token_hex(32))' >"$work/session.key"
segments=$(find "$title/video/a" -maxdepth 1 -name 'seg_*.m4s' 2>/dev/null | wc -l)
[ "$segments" -gt 0 ] || { echo "!!! ERROR !!! run-load.sh: no video/a/seg_N.m4s in $title" >&2; exit 1; }
"$helper" bits "$work/session.key" "$segments" \
    $(seq -f 'load-%g' 0 $((sessions - 1))) >"$work/expected.txt"
base=$("$here/serve.sh" start --workers "$workers" "$title" "$work/token.key" "$work/session.key" "$work/state")
python3 "$here/loadtest.py" --base "$base" --title "$title" --marktoken "$marktoken" \
    --token-key "$work/token.key" --expected "$work/expected.txt" \
    --requests "$requests" --concurrency "$concurrency" --time-limit 60
