#!/usr/bin/env bash
# Colluders through the real chain: marks a generated textured clip (with a
# tone, as markpack wants), packs it twice, with the unbiased session
# function and with the biased one (--session-function 2 --colluders C),
# serves each title through the edge (delivery/edge/serve.sh, loopback,
# stopped at the end), fetches every video segment of three sessions with
# tokens from marktoken, and builds from the fetched copies
#   average   two sessions' copies averaged frame by frame,
#   minority  a splice of three sessions' copies, each segment from a
#             session holding the symbol fewest of them hold (all three
#             alike: that symbol),
# each re-encoded with x264 at CRF 23. markdetect reads every copy among
# CANDIDATES sessions (the colluders among them); a table shows, per code
# and attack, the payload segments read, the mixtures reported (and where
# the colluders' bits differ), the threshold and every colluder's score
# and log10 p, named or not.
#
#   bench/collusion_real.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR defaults to build/release (markwelder, markpack, marktoken,
# markdetect), WORK_DIR to out/collusion-real-FRAMES; what is already there
# is reused (the marked clip, the titles, the fetched copies, the reports),
# so delete WORK_DIR/reports to read again. Settings from the environment:
# FRAMES (default 70200: nine cycles of the schedule, 1008 payload
# segments), SIZE (default 320x180), COLLUDERS (the c of the biased code,
# default 3), CANDIDATES (default 1000000), SESSIONS (three session ids
# below CANDIDATES, default "1867 4242 31415"), THREADS (markdetect's,
# default 4). Run it on four cores with `taskset -c 0-3`. Needs ffmpeg
# with libx264, curl, nginx with njs and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
bench_dir=$top/bench
serve=$top/delivery/edge/serve.sh

build=$(realpath "${1:-build/release}")
frames=${FRAMES:-70200}
work=${2:-out/collusion-real-$frames}
size=${SIZE:-320x180}
colluders=${COLLUDERS:-3}
candidates=${CANDIDATES:-1000000}
threads=${THREADS:-4}
read -r session_a session_b session_c <<<"${SESSIONS:-1867 4242 31415}"
started=$SECONDS
mkdir -p "$work/copies" "$work/reports"
work=$(realpath "$work")
cd "$work"
step() { echo "== $* (at $((SECONDS - started)) s)"; }

. "$bench_dir/marked_source.sh"
echo "$bench_session_key" >session.key
[ -s token.key ] || (umask 077 && od -An -N32 -tx1 /dev/urandom | tr -d ' \n' >token.key)

step "source: $frames frames of $size at 30 fps"
make_marked_source "$build/markwelder" "$size" 30 "$frames" audio
segments=$(((frames + 59) / 60))

step "pack: unbiased (v1) and biased (v2, c = $colluders)"
[ -d title-v1 ] || "$build/markpack" "$PWD/title-v1" marked/source_0.mp4 marked/source_1.mp4 2>pack-v1.log
[ -d title-v2 ] || "$build/markpack" --session-function 2 --colluders "$colluders" "$PWD/title-v2" \
  marked/source_0.mp4 marked/source_1.mp4 2>pack-v2.log

# The edge of one title, stopped when the script ends however it ends.
edge_state=""
stop_edge() {
  if [ -n "$edge_state" ]; then
    "$serve" stop "$edge_state" >/dev/null || echo "note: the edge in $edge_state did not stop cleanly" >&2
    edge_state=""
  fi
}
trap stop_edge EXIT
trap 'stop_edge; exit 1' INT TERM

# Every video segment of SESSION through the edge, into fetched-CODE/SESSION/
# (init.mp4 and seg_N.m4s, as the neutral playlist names them), then the
# session's copy copies/CODE-SESSION.mp4 (init segment and every segment)
# and its bits, bits-CODE-SESSION.txt: the variant the edge served for each
# segment, told by comparing the bytes with the title's a/ and b/ files.
fetch_session() {  # CODE BASE SESSION
  local code=$1 base=$2 session=$3 token dir
  dir=fetched-$code/$session
  [ ! -f "copies/$code-$session.mp4" ] || return 0
  token=$("$build/marktoken" issue --key token.key --session "$session" --ttl 3600)
  mkdir -p "$dir"
  curl -sS --fail --max-time 30 -o "$dir/index.m3u8" "$base/t/$token/video/index.m3u8"
  {
    printf 'url = "%s"\noutput = "%s"\n' "$base/t/$token/video/init.mp4" "$dir/init.mp4"
    grep -E '^seg_[0-9]+\.m4s$' "$dir/index.m3u8" | while read -r name; do
      printf 'url = "%s"\noutput = "%s"\n' "$base/t/$token/video/$name" "$dir/$name"
    done
  } >"$dir/curl.conf"
  curl -sS --fail --max-time 600 --config "$dir/curl.conf"
  python3 - "title-$code/video" "$dir" "bits-$code-$session.txt" "copies/$code-$session.tmp.mp4" <<'EOF'
import re, sys
title, fetched, bits_file, copy = sys.argv[1:5]
names = [l.strip() for l in open(f"{fetched}/index.m3u8") if re.fullmatch(r"seg_[0-9]+\.m4s", l.strip())]
with open(copy, "wb") as out, open(bits_file, "w") as bits:
    out.write(open(f"{fetched}/init.mp4", "rb").read())
    for n, name in enumerate(names):
        assert name == f"seg_{n}.m4s", name
        data = open(f"{fetched}/{name}", "rb").read()
        variants = [v for v in "ab" if open(f"{title}/{v}/{name}", "rb").read() == data]
        if not variants:
            sys.exit(f"{fetched}/{name} is neither variant of the title")
        # Both variants alike (the lead-in): either bit; the session's own is not told.
        bits.write(("1" if variants == ["b"] else "0") + "\n")
        out.write(data)
EOF
  mv "copies/$code-$session.tmp.mp4" "copies/$code-$session.mp4"
}

reencode() {  # OUT FFMPEG_ARGUMENTS...
  local out=$1
  shift
  [ ! -f "$out" ] || return 0
  ff "$@" -an -c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p "${out%.mp4}.tmp.mp4"
  mv "${out%.mp4}.tmp.mp4" "$out"
}

for code in v1 v2; do
  if [ ! -f "copies/$code-$session_c.mp4" ]; then
    step "serve title-$code, fetch sessions $session_a $session_b $session_c"
    base=$("$serve" start "$PWD/title-$code" "$PWD/token.key" "$PWD/session.key" "$PWD/edge-$code")
    edge_state=$PWD/edge-$code
    for session in "$session_a" "$session_b" "$session_c"; do
      fetch_session "$code" "$base" "$session"
    done
    stop_edge
  fi

  step "$code: the averaged copy of $session_a and $session_b, the minority splice of all three"
  reencode "copies/$code-average.mp4" -i "copies/$code-$session_a.mp4" -i "copies/$code-$session_b.mp4" \
    -filter_complex "[0:v][1:v]blend=all_mode=average"
  if [ ! -f "copies/$code-minority.mp4" ]; then
    python3 - "fetched-$code" "$code" "$session_a" "$session_b" "$session_c" <<'EOF'
import sys
fetched, code, *sessions = sys.argv[1:]
bits = {s: [int(l) for l in open(f"bits-{code}-{s}.txt")] for s in sessions}
with open(f"copies/{code}-minority-splice.mp4", "wb") as out:
    out.write(open(f"{fetched}/{sessions[0]}/init.mp4", "rb").read())
    for n in range(len(bits[sessions[0]])):
        held = [bits[s][n] for s in sessions]
        ones = sum(held)
        minority = 1 if ones == 1 else 0 if ones == 2 else held[0]
        source = next(s for s in sessions if bits[s][n] == minority)
        out.write(open(f"{fetched}/{source}/seg_{n}.m4s", "rb").read())
EOF
    reencode "copies/$code-minority.mp4" -i "copies/$code-minority-splice.mp4"
  fi
done

step "markdetect among $candidates candidates"
printf '%s\n' "$session_a" "$session_b" "$session_c" >colluders.txt
for code in v1 v2; do
  function_option=()
  [ "$code" = v1 ] || function_option=(--session-function title-v2/session-function.json)
  for attack in average minority; do
    name=$code-$attack
    [ ! -s "reports/$name.json" ] || continue
    detect_start=$SECONDS
    "$build/markdetect" --json --threads "$threads" --session-key session.key "${function_option[@]}" \
      --candidate-range "0-$((candidates - 1))" "copies/$name.mp4" >"reports/$name.json" 2>"reports/$name.err" ||
      { echo "markdetect failed on $name: $(tail -1 "reports/$name.err")" >&2; exit 1; }
    # The colluders alone, for the scores of those not among the best.
    if ! python3 -c 'import json, sys; ident = json.load(open(sys.argv[1]))["identification"]
listed = {c["session"] for c in ident["best"] + ident["accused"]}
sys.exit(0 if set(sys.argv[2:]) <= listed else 1)' "reports/$name.json" "$session_a" "$session_b" "$session_c"; then
      "$build/markdetect" --json --threads "$threads" --session-key session.key "${function_option[@]}" \
        --candidates colluders.txt "copies/$name.mp4" >"reports/$name-colluders.json" 2>/dev/null
    fi
    echo "  $name: $((SECONDS - detect_start)) s"
  done
done

status=0
python3 - "$candidates" "$session_a" "$session_b" "$session_c" <<'EOF' || status=$?
import json, math, sys
candidates = int(sys.argv[1])
sessions = sys.argv[2:5]
def payload(n):
    return n >= 2 and (n - 2) % 130 >= 18
print(f"{'code':<9} {'attack':<9} {'payload':>7} {'read 0/1/B/?':>15} {'mixtures':>13} {'threshold':>9}  colluders: score, log10 p among {candidates} (* named)")
ok = {}
for code, label in (("v1", "unbiased"), ("v2", "Tardos")):
    bits = {s: [int(l) for l in open(f"bits-{code}-{s}.txt")] for s in sessions}
    for attack, group in (("average", sessions[:2]), ("minority", sessions)):
        report = json.load(open(f"reports/{code}-{attack}.json"))
        try:
            alone = json.load(open(f"reports/{code}-{attack}-colluders.json"))["identification"]
        except FileNotFoundError:  # every colluder among the best
            alone = {"best": [], "candidates": len(sessions)}
        ident = report["identification"]
        counts = report["counts"]
        read = {s["index"]: s["symbol"] for s in report["segments"]}
        differ = [n for n in read if payload(n) and len({bits[s][n] for s in group}) > 1]
        mixed = sum(1 for n in differ if read[n] == "both")
        named = {c["session"]: c for c in ident["accused"]}
        cells = []
        for s in group:
            entry = named.get(s) or next((c for c in ident["best"] if c["session"] == s), None)
            if entry is not None:
                log10p = entry["log10PValue"]
            else:  # scored among the colluders alone: priced for all candidates
                entry = next(c for c in alone["best"] if c["session"] == s)
                log10p = min(0.0, entry["log10PValue"] + math.log10(candidates / alone["candidates"]))
            cells.append(f"{s}{'*' if s in named else ''} {entry['score']:.1f}, {log10p:.1f}")
        innocent = [s for s in named if s not in group]
        if innocent:
            cells.append("INNOCENT named: " + " ".join(innocent))
        ok[(code, attack)] = (len(named) > 0, set(named) == set(group), not innocent)
        print(f"{label:<9} {attack:<9} {counts['segments']:>7} "
              f"{counts['symbol0']:>4}/{counts['symbol1']}/{counts['mixtures']}/{counts['undecided']:<4} "
              f"{mixed:>5} of {len(differ):<5} {ident['threshold']:>9.1f}  " + "; ".join(cells))
goals = [
    ("unbiased: the average names both sessions", ok[("v1", "average")][1]),
    ("Tardos: the average names both sessions", ok[("v2", "average")][1]),
    ("Tardos: the minority splice names at least one of the three", ok[("v2", "minority")][0]),
    ("no innocent session named", all(v[2] for v in ok.values())),
]
for text, met in goals:
    print(f"{text}: {'yes' if met else 'NO'}")
sys.exit(0 if all(met for _, met in goals) else 1)
EOF
echo "collusion_real: $((SECONDS - started)) s in all"
exit "$status"
