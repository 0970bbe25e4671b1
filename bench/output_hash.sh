#!/usr/bin/env bash
# Prints the SHA-256 of both outputs of markwelder for one fixed generated
# clip, so that a change that must not alter the outputs can be checked by
# running this before and after it and comparing the two hashes.
#
#   bench/output_hash.sh [MARKWELDER] [WORK_DIR]
#
# MARKWELDER defaults to build/release/markwelder, WORK_DIR to
# /tmp/markwel-output-hash. The clip (320x180, 30 fps, 1500 frames of H.264
# with AAC sound, so that marked frames exist) is made once and kept in
# WORK_DIR; the job runs under faketime because both outputs carry the moment
# the job was set up as their creation time.
set -euo pipefail
cd "$(dirname "$0")/.."

markwelder=${1:-build/release/markwelder}
work=${2:-/tmp/markwel-output-hash}
command -v faketime >/dev/null || { echo "faketime is needed (scripts/install-deps.sh)" >&2; exit 1; }
mkdir -p "$work"

clip="$work/clip.mp4"
if [ ! -s "$clip" ]; then
  ffmpeg -nostdin -loglevel error -y \
    -f lavfi -i testsrc2=size=320x180:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 50 -c:v libx264 -threads 1 -pix_fmt yuv420p -g 60 -c:a aac -b:a 64k "$clip"
fi

rm -f "$work/out_0.mp4" "$work/out_1.mp4"
FAKETIME_DONT_FAKE_MONOTONIC=1 faketime -f "2026-01-01 00:00:00" "$markwelder" "$clip" "$work/out.mp4" 2>"$work/markwelder.log"
sha256sum "$work/out_0.mp4" "$work/out_1.mp4" | sed "s|$work/||"
