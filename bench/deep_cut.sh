#!/usr/bin/env bash
# Cuts from deep inside a long film: marks a generated film, splices the
# copy of one session over its whole length, cuts a clip starting well past
# the first schedule cycle, re-encodes it, and names the session among a
# million candidates with markdetect (placement search over the film's
# cycles). Prints the placement found against the true one. A clip without
# a sync (one that fits between two syncs: at 24 fps a cycle's payload runs
# 280 s) is read at its segment phase and placed by the identification,
# which scores every segment offset within the film.
#
# Usage: bench/deep_cut.sh [WORK_DIR] [MINUTES] [CLIP_START_S] [CLIP_SECONDS] [SIZE]
# BUILD_DIR defaults to build/release (markwelder and markdetect built);
# FPS (default 30) is the film's frame rate, THREADS (default 4) markdetect's
# threads. With COLLUDERS the title is one of the biased code built for
# that many colluders (the session function file markpack would write, and
# the session's copy spliced by that code's bits); EPS (default 1e-6) is
# markdetect's --eps.
#
#   bench/deep_cut.sh /tmp/deep-cut-24 11 380 240      # 4 minutes without a sync at 24 fps
#   COLLUDERS=4 bench/deep_cut.sh /tmp/deep-cut-24 11 380 240   # the same, biased code
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${BUILD_DIR:-$root/build/release}")
work=${1:-/tmp/markwel-deep-cut}
minutes=${2:-30}
clip_start=${3:-1021.3}
clip_seconds=${4:-600}
size=${5:-320x180}
fps=${FPS:-30}
threads=${THREADS:-4}
colluders=${COLLUDERS:-}
eps=${EPS:-1e-6}
frames=$((minutes * 60 * fps))
mkdir -p "$work/marked"
work=$(realpath "$work")
cd "$work"

. "$root/bench/marked_source.sh"
session_key=$bench_session_key
session=271828
echo "$session_key" >session.key

make_marked_source "$build/markwelder" "$size" "$fps" "$frames"
segments=$((frames / 60))
code=${colluders:+-biased-$colluders}
function_option=()
if [ -n "$colluders" ]; then
  printf '{"sessionFunction": 2, "colluders": %s}\n' "$colluders" >"session-function$code.json"
  function_option=(--session-function "session-function$code.json")
fi
# The session's symbol for every segment (0 outside the payload), one a
# line, and its copy over the whole film.
splice_session_copy "$session" "$frames" "$fps" "symbols$code.txt" "film$code.mp4" "$colluders"

clip=clip$code-$clip_start-$clip_seconds.mp4
ff -ss "$clip_start" -i "film$code.mp4" -t "$clip_seconds" -c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p "$clip"
first=$(python3 -c "print(int(round($clip_start * $fps)) // 60)")
echo "clip: $clip_seconds s from $clip_start s (first segment $first, cycle $(((first - 2) / 130)))"
# The film's own length, two hours (the bound then counts a two-hour
# film's placements) and the default.
for duration in $((minutes * 60)) 7200 ""; do
  args=()
  [ -n "$duration" ] && args=(--source-duration "$duration")
  start=$(date +%s)
  "$build/markdetect" --json --threads "$threads" --session-key session.key "${function_option[@]}" \
    --candidate-range 0-999999 --eps "$eps" "${args[@]}" "$clip" >report.json 2>detect.log
  python3 - report.json "$session" "${duration:-default}" "$(($(date +%s) - start))" "$first" <<'PY'
import json, sys
r = json.load(open(sys.argv[1])); i = r["identification"]; a = r["alignment"]
named = [c["session"] for c in i["accused"]]
p = i["accused"][0]["log10PValue"] if i["accused"] else None
score = f"{i['accused'][0]['score']:.2f}" if i["accused"] else None
state = "aligned" if a["aligned"] else a.get("placedBy") and "placed by " + a["placedBy"] or "not aligned"
# The threshold of the first named's placement (else of the best's), and
# the range over the placements (one value under the unbiased code).
print(f"source-duration {sys.argv[3]}: {state}, placements {i['placements']}, placement {i['placement']} "
      f"(true first segment {sys.argv[5]}), named {named} (true {sys.argv[2]}), score {score}, log10 p {p}, "
      f"threshold {i['threshold']:.1f} (placements' {i['lowestThreshold']:.1f} to {i['highestThreshold']:.1f}), "
      f"segments {i['segments']}, {sys.argv[4]} s")
if not named and i["best"]:
    # Nobody named: the best candidate, its place, threshold and p-value.
    b = i["best"][0]
    print(f"  best {b['session']}: score {b['score']:.2f} at first segment {b['firstSegment']} "
          f"(threshold there {b['threshold']:.2f}), log10 p {b['log10PValue']:.2f}")
PY
done
