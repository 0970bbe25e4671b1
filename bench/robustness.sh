#!/usr/bin/env bash
# Robustness of markdetect: marks a generated textured clip, splices a copy
# from the two outputs by one session's sequence (segment N from the output
# the session's bit for N names), transforms that copy the ways a leak is
# transformed, reads every version with markdetect among 1,000,000
# candidate sessions and prints a table: payload segments read right /
# wrong / both (a mixture of the two symbols' patterns, evidence for
# neither: a re-encode drags a segment's mark into the next, most where the
# picture stands still) / undecided / missing, whether the session was
# named and its p-value; then the same for an unmarked and a one-output
# copy, which must name nobody.
#
#   bench/robustness.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR defaults to build/release (markwelder and markdetect built),
# WORK_DIR to out/robustness; files already there are reused, so a second
# run only reads. Settings from the environment: SIZE (default 1280x720),
# FRAMES (default 9000: one full cycle of the schedule), JOBS (transforms
# and reads run at once, default 3), CANDIDATES (default 1000000), GIVEN
# (the copies read a second time with the offset and rate given, rows
# NAME-at-0), PREPARE_ONLY=1 (make the copies, read nothing), DETECT_OPTIONS
# (added to every markdetect run, e.g. --full-decode) and REPORTS (the
# folder of the reports under WORK_DIR, default reports; reports already
# there are reused). Needs ffmpeg with libx264/libx265 and
# python3 (for the session bits and the table).
set -euo pipefail
cd "$(dirname "$0")/.."
bench_dir=$PWD/bench

build=$(realpath "${1:-build/release}")
work=${2:-out/robustness}
size=${SIZE:-1280x720}
frames=${FRAMES:-9000}
jobs=${JOBS:-3}
candidates=${CANDIDATES:-1000000}
width=${size%x*}
height=${size#*x}
mkdir -p "$work/copies"
work=$(realpath "$work")
cd "$work"

# The benchmark key and the session the copy is made for.
. "$bench_dir/marked_source.sh"
session_key=$bench_session_key
session=271828
echo "$session_key" >session.key

make_marked_source "$build/markwelder" "$size" 30 "$frames"
# The session's symbol for every segment (0 outside the payload, where both
# outputs are the same), one a line, and its copy.
mkdir -p copies
splice_session_copy "$session" "$frames" 30 symbols.txt copies/none.mp4

# name|ffmpeg arguments between input and output (x264 veryfast unless set);
# drop10 leaves out every 10th frame and plays the rest on at 30 fps (11%
# fast), slow8 plays the copy 8% slower, resampled to 30 fps, slow4 4%
# slower and fast5 5% faster (a copy of one preamble, FRAMES 3000, at these
# speeds explains its preamble at speed 1 as well); keystone4 is a screen
# filmed from below (the top edge 4% narrower than the bottom one),
# camcorder-keystone the same with a camera's blur, gamma and noise at 480p.
x264="-c:v libx264 -preset veryfast"
cat >transforms.txt <<EOF
crf23|$x264 -crf 23
crf30|$x264 -crf 30
720p-1M|-vf scale=1280:720 $x264 -b:v 1M
480p-500k|-vf scale=854:480 $x264 -b:v 500k
360p-200k|-vf scale=640:360 $x264 -b:v 200k
crop10|-vf crop=iw*0.9:ih*0.9,scale=$width:$height $x264 -crf 23
letterbox|-vf crop=iw:trunc(iw/2.35/2)*2 $x264 -crf 23
colour|-vf eq=brightness=0.06:contrast=1.15:gamma=1.2 $x264 -crf 23
blur-noise|-vf gblur=sigma=1.2,noise=alls=10:allf=t:all_seed=7 $x264 -crf 23
25fps|-vf fps=25 $x264 -crf 23
trim37|-ss 37 $x264 -crf 23
hevc|-c:v libx265 -preset fast -crf 28 -x265-params log-level=error
drop10|-vf select='mod(n,10)',setpts=N/(30*TB) -r 30 $x264 -crf 23
slow8|-vf setpts=PTS/0.92 -r 30 $x264 -crf 23
slow4|-vf setpts=PTS/0.96 -r 30 $x264 -crf 23
fast5|-vf setpts=PTS/1.05 -r 30 $x264 -crf 23
mpeg4-q2|-c:v mpeg4 -q:v 2
hevc-crf20|-c:v libx265 -preset fast -crf 20 -x265-params log-level=error
rot2|-vf rotate=2*PI/180 $x264 -crf 23
rot5|-vf rotate=5*PI/180 $x264 -crf 23
pip50|-vf scale=trunc(iw/4)*2:trunc(ih/4)*2,pad=$width:$height:0:0 $x264 -crf 23
offcentre|-vf crop=trunc(iw*0.4)*2:ih:iw-trunc(iw*0.4)*2:0,scale=$width:$height $x264 -crf 23
keystone4|-vf perspective=x0=W*0.02:y0=0:x1=W*0.98:y1=0:x2=0:y2=H:x3=W:y3=H:sense=destination $x264 -crf 23
camcorder-keystone|-vf perspective=x0=W*0.02:y0=0:x1=W*0.98:y1=0:x2=0:y2=H:x3=W:y3=H:sense=destination,gblur=sigma=1.0,eq=gamma=1.15,noise=alls=8:allf=t,scale=854:480 $x264 -b:v 800k
EOF

make_copy() {
  local name=${1%%|*} args=${1#*|} input=copies/none.mp4
  [ -f "copies/$name.mp4" ] && return 0
  local pre=()
  if [[ $args == -ss* ]]; then
    read -r ss value args <<<"$args"
    pre=("$ss" "$value")
  fi
  # shellcheck disable=SC2086
  ffmpeg -nostdin -hide_banner -v error -y "${pre[@]}" -i "$input" $args -pix_fmt yuv420p "copies/$name.tmp.mp4" &&
    mv "copies/$name.tmp.mp4" "copies/$name.mp4"
}
export -f make_copy
echo "making $(wc -l <transforms.txt) transformed copies, $jobs at a time"
start=$(date +%s)
tr '\n' '\0' <transforms.txt | xargs -0 -P "$jobs" -I{} bash -c 'make_copy "$1"' _ {}
echo "  $(($(date +%s) - start)) s"
[ "${PREPARE_ONLY:-0}" = 1 ] && exit 0

read_copy() {  # NAME FILE [OPTION...]
  local name=$1 file=$2 start
  shift 2
  [ -s "$reports/$name.json" ] && return 0
  start=$(date +%s%N)
  # shellcheck disable=SC2086
  "$build/markdetect" --json --session-key session.key --candidate-range "0-$((candidates - 1))" $detect_options "$@" \
    "$file" >"$reports/$name.json" 2>"$reports/$name.err" ||
    echo "markdetect failed on $name: $(tail -1 "$reports/$name.err")" >&2
  echo "read $name in $((($(date +%s%N) - start) / 1000000)) ms" >&2
}
export -f read_copy
reports=${REPORTS:-reports}
detect_options=${DETECT_OPTIONS:-}
export build candidates reports detect_options
mkdir -p "$reports"
rows=(none)
while IFS='|' read -r name _; do rows+=("$name"); done <transforms.txt
{
  for name in "${rows[@]}"; do printf '%s\0%s\0' "$name" "copies/$name.mp4"; done
  printf '%s\0%s\0' unmarked source.mp4 one-output marked/source_0.mp4
} | xargs -0 -n 2 -P "$jobs" bash -c 'read_copy "$1" "$2"' _
read_copy unmarked-at-0 source.mp4 --offset 0
# The same copies read with the schedule given (--offset, --source-fps), so
# that the table tells the reading from the alignment.
given_rows=()
for name in ${GIVEN:-crf30 720p-1M 480p-500k 360p-200k hevc}; do
  read_copy "$name-at-0" "copies/$name.mp4" --offset 0 --source-fps 30
  given_rows+=("$name-at-0")
done

python3 - "$reports" "$session" "${rows[@]}" "${given_rows[@]}" <<'EOF'
import json, sys
reports, session, rows = sys.argv[1], sys.argv[2], sys.argv[3:]
symbols = [int(line) for line in open("symbols.txt")]
def load(name):
    try:
        return json.load(open(f"{reports}/{name}.json"))
    except Exception:
        return None
def payload(n):
    return n >= 2 and (n - 2) % 130 >= 18
print(f"{'transformation':<15} {'right':>5} {'wrong':>5} {'both':>5} {'undec':>5} {'miss':>5}  {'named':<6} {'p-value':>10}  others  aligned (rate, offset)")
for name in rows:
    r = load(name)
    if r is None:
        print(f"{name:<15} (no report)")
        continue
    read = {s["index"]: s["symbol"] for s in r["segments"]}
    right = wrong = both = undecided = missing = 0
    # The payload segments the copy holds whole: all of them, less the
    # first 37 s of the trimmed copy.
    first = 0 if name != "trim37" else (37 * 30 + 59) // 60
    for n in range(first, len(symbols)):
        if not payload(n):
            continue
        if n not in read:
            missing += 1
        elif read[n] is None:
            undecided += 1
        elif read[n] == symbols[n]:
            right += 1
        elif read[n] == "both":
            both += 1
        else:
            wrong += 1
    ident = r["identification"]
    accused = [c["session"] for c in ident["accused"]]
    named = session in accused
    p = next((c["pValue"] for c in ident["accused"] + ident["best"] if c["session"] == session), None)
    others = len([a for a in accused if a != session])
    a = r["alignment"]
    speed = a.get("speed", 1.0) if a["aligned"] else 1.0
    where = (f"{a['sourceFrameRate']:.3f}, {a['offsetSeconds']:+.3f}" + (f", speed {speed:.4f}" if speed != 1.0 else "")
             if a["aligned"] else a.get("reason", ""))
    ptext = f"{p:.2e}" if p is not None else "-"
    print(f"{name:<15} {right:>5} {wrong:>5} {both:>5} {undecided:>5} {missing:>5}  {'yes' if named else 'no':<6} {ptext:>10}  {others:>6}  {where}")
print()
print("false positives (sessions named, must be 0):")
for name in ("unmarked", "unmarked-at-0", "one-output"):
    r = load(name)
    if r is None:
        print(f"  {name:<15} (no report)")
        continue
    ident = r["identification"]
    best = ident["best"][0] if ident["best"] else None
    besttext = f"best {best['session']} p {best['pValue']:.2f}" if best else "no evidence"
    print(f"  {name:<15} named {len(ident['accused'])}, segments read {len(r['segments'])}, {besttext}")
EOF
