#!/usr/bin/env bash
# Builds the four programs (installing what is missing) side by side in
# build/release (markwelder, markdetect, markpack, marktoken), then runs
# markwelder on INPUT (default: a sample clip generated here,
# out/sample_input.mp4) and says where the two outputs are.
#
#   scripts/run.sh [INPUT.mp4] [OUTPUT.mp4]
#
# OUTPUT defaults to out/NAME.mp4 for an INPUT named NAME.mp4 (out/sample.mp4
# for the sample); the outputs are OUTPUT with _0 and _1 before the extension.
# MARKWEL_JOBS sets the parallel build jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "${MARKWEL_JOBS:-$(nproc)}" --target markwelder markdetect markpack marktoken >/dev/null

input=${1:-}
default_output=
if [ -z "$input" ]; then
  mkdir -p out
  input=out/sample_input.mp4
  default_output=out/sample.mp4
  if [ ! -f "$input" ]; then
    echo "generating a sample clip: $input (1280x720, 25 fps, 60 s, with audio)"
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=25" \
      -f lavfi -i "sine=frequency=440:sample_rate=48000" -t 60 \
      -c:v libx264 -pix_fmt yuv420p -b:v 3M -c:a aac "$input"
  fi
fi
name=$(basename "$input")
output=${2:-${default_output:-out/${name%.*}.mp4}}
if [ "$output" = "$input" ]; then
  output=out/${name%.*}_marked.mp4
fi

status=0
build/release/markwelder "$input" "$output" || status=$?
base=${output%.*}
ext=${output##*.}
if [ "$status" -eq 0 ]; then
  echo
  echo "markwelder finished. The two outputs:"
  echo "  symbol 0: $(realpath -m "${base}_0.$ext")"
  echo "  symbol 1: $(realpath -m "${base}_1.$ext")"
else
  echo "markwelder failed with exit status $status" >&2
fi
exit "$status"
