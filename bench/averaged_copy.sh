#!/usr/bin/env bash
# Two sessions average their copies: marks a generated textured clip,
# splices one copy from the two outputs for each of two sessions (segment N
# from the output the session's bit for N names), averages the two copies
# frame by frame, re-encodes the average and reads it with markdetect among
# CANDIDATES sessions. Prints, for the payload segments where the two
# sessions' bits agree and where they differ, what the segments were read
# as, and both sessions' scores against the threshold. Each session's own
# copy is read as well: it must name that session alone.
#
#   bench/averaged_copy.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR defaults to build/release (markwelder and markdetect built),
# WORK_DIR to out/averaged; files already there are reused, so a second run
# only reads (delete WORK_DIR/reports to read again). Settings from the
# environment: SIZE (default 640x360; at 256x144 half-strength marks are too
# weak to read as both), FRAMES (default 9000: one full cycle
# of the schedule, 112 payload segments), CANDIDATES (default 10000),
# SESSIONS (the two session ids, default "1867 4242", both below
# CANDIDATES). Needs ffmpeg with libx264 and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
bench_dir=$PWD/bench

build=$(realpath "${1:-build/release}")
work=${2:-out/averaged}
size=${SIZE:-640x360}
frames=${FRAMES:-9000}
candidates=${CANDIDATES:-10000}
read -r session_a session_b <<<"${SESSIONS:-1867 4242}"
mkdir -p "$work/copies" "$work/reports"
work=$(realpath "$work")
cd "$work"

. "$bench_dir/marked_source.sh"
session_key=$bench_session_key
echo "$session_key" >session.key

make_marked_source "$build/markwelder" "$size" 30 "$frames"
segments=$((frames / 60))
# Each session's symbol for every segment (0 outside the payload, where both
# outputs are the same), one a line, and its copy.
for session in "$session_a" "$session_b"; do
  splice_session_copy "$session" "$frames" 30 "symbols-$session.txt" "copies/$session.mp4"
done

if [ ! -f copies/averaged.mp4 ]; then
  echo "averaging the two copies frame by frame"
  ff -i "copies/$session_a.mp4" -i "copies/$session_b.mp4" -filter_complex "[0:v][1:v]blend=all_mode=average" \
    -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p copies/averaged.tmp.mp4
  mv copies/averaged.tmp.mp4 copies/averaged.mp4
fi

for name in averaged "$session_a" "$session_b"; do
  if [ ! -s "reports/$name.json" ]; then
    "$build/markdetect" --json --session-key session.key --candidate-range "0-$((candidates - 1))" \
      "copies/$name.mp4" >"reports/$name.json" 2>"reports/$name.err" ||
      { echo "markdetect failed on $name: $(tail -1 "reports/$name.err")" >&2; exit 1; }
  fi
done
sed -n '/^segments:/p' reports/averaged.err

python3 - "$session_a" "$session_b" <<'EOF'
import json, sys
a, b = sys.argv[1], sys.argv[2]
bits = {s: [int(line) for line in open(f"symbols-{s}.txt")] for s in (a, b)}
def payload(n):
    return n >= 2 and (n - 2) % 130 >= 18
report = json.load(open("reports/averaged.json"))
read = {s["index"]: s for s in report["segments"]}
def name(symbol):
    return "undecided" if symbol is None else str(symbol)
rows = {}
for n in range(len(bits[a])):
    if not payload(n):
        continue
    kind = "agree" if bits[a][n] == bits[b][n] else "differ"
    s = read.get(n)
    if s is None:
        what = "missing"
    elif kind == "agree":
        what = "right" if s["symbol"] == bits[a][n] else name(s["symbol"])
    else:
        what = name(s["symbol"])
    row = rows.setdefault(kind, {"count": 0, "read": {}, "weight": []})
    row["count"] += 1
    row["read"][what] = row["read"].get(what, 0) + 1
    if s is not None:
        row["weight"].append(abs(s["weight"]))
print(f"{'segments':<8} {'count':>5}  read as")
for kind in ("agree", "differ"):
    row = rows.get(kind, {"count": 0, "read": {}, "weight": []})
    weight = sorted(row["weight"])
    text = ", ".join(f"{k} {v}" for k, v in sorted(row["read"].items()))
    if weight:
        text += f"; weight in the score {weight[0]:.1f} to {weight[-1]:.1f}"
    print(f"{kind:<8} {row['count']:>5}  {text}")
print(f"counts: {json.dumps(report['counts'])}")
def scores(r, label):
    ident = r["identification"]
    named = [c["session"] for c in ident["accused"]]
    print(f"{label}: threshold {ident['threshold']:.1f} among {ident['candidates']} candidates"
          f" ({ident['segments']} segments, sum L^2 {ident['sumSquares']:.0f}); named: {' '.join(named) or 'nobody'}")
    for c in ident["best"]:
        print(f"  {c['session']:>8}: score {c['score']:.1f}, log10 p {c['log10PValue']:.1f}")
    return named
named = scores(report, "averaged copy")
ok = set(named) == {a, b}
for s in (a, b):
    own = scores(json.load(open(f"reports/{s}.json")), f"copy of session {s}")
    ok = ok and own == [s]
print("both sessions named on the averaged copy, each alone on its own: " + ("yes" if ok else "NO"))
sys.exit(0 if ok else 1)
EOF
