#!/usr/bin/env bash
# Speed-up of the chunked job on the local Slurm cluster: one generated clip
# cut into four chunks, marked through scripts/slurm-mark.sh with 1, 2 and 4
# chunk jobs at once, each job bound to the same number of cores. Prints the
# wall time of each run, its speed-up over one job at a time, and the
# join's own time (scripts/mark-join.sh run again on the kept chunks). The
# machine's load average is printed with each run: other work on the machine
# shows in the figures.
#
#   bench/slurm_speedup.sh [FRAMES] [CORES] [SIZE] [WORK_DIR]
#
# FRAMES (default 6000, a multiple of 240) at 30 fps, CORES per chunk job
# (default 2), SIZE (default 1920x1080), WORK_DIR (default
# /tmp/markwel-slurm-bench; the clip is kept there). MARKWELDER defaults to
# build/release/markwelder. Starts the local cluster when none runs and
# stops it again.
set -euo pipefail
cd "$(dirname "$0")/.."

frames=${1:-6000}
cores=${2:-2}
size=${3:-1920x1080}
work=${4:-/tmp/markwel-slurm-bench}
export MARKWELDER=${MARKWELDER:-$PWD/build/release/markwelder}
[ -x "$MARKWELDER" ] || { echo "no markwelder at $MARKWELDER (build first)" >&2; exit 1; }
[ $((frames % 240)) -eq 0 ] || { echo "FRAMES must be a multiple of 240 (four chunks of whole GOPs)" >&2; exit 2; }
chunk=$((frames / 4))
mkdir -p "$work"

clip="$work/clip_${size}_$frames.mp4"
if [ ! -s "$clip" ]; then
  echo "making $clip" >&2
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=$size:rate=30" \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -frames:v "$frames" -t "$((frames / 30))" \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 60 -c:a aac "$clip"
fi

started=0
if [ -z "${SLURM_CONF:-}" ]; then
  conf=$(scripts/slurm-local.sh start)
  export "${conf?}"
  started=1
fi
trap '[ $started -eq 1 ] && scripts/slurm-local.sh stop' EXIT

export MARKWEL_CHUNK_CPUS=$cores MARKWEL_POLL_SECONDS=0.5
declare -A wall
for jobs in 1 2 4; do
  rm -rf "$work/out_$jobs"
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  begin=$(date +%s.%N)
  MARKWEL_CHUNK_JOBS=$jobs MARKWEL_KEEP_CHUNKS=1 MARKWEL_CHUNK_DIR="$work/out_$jobs/chunks" \
    scripts/slurm-mark.sh "$clip" "$work/out_$jobs/film.mp4" "$chunk" >/dev/null 2>"$work/out_$jobs.log"
  end=$(date +%s.%N)
  wall[$jobs]=$(echo "$end - $begin" | bc)
  printf 'jobs at once %d (x %d cores): %8.1f s   load before: %s\n' "$jobs" "$cores" "${wall[$jobs]}" "$load"
done

for jobs in 2 4; do
  speedup=$(echo "scale=3; ${wall[1]} / ${wall[$jobs]}" | bc)
  printf 'speed-up with %d jobs: %.2f (%.0f%% of linear)\n' "$jobs" "$speedup" "$(echo "$speedup * 100 / $jobs" | bc -l)"
done

names=()
for k in 0 1 2 3; do names+=("$work/out_4/chunks/$(printf 'chunk_%04d' "$k").nut"); done
begin=$(date +%s.%N)
scripts/mark-join.sh "$clip" "$work/out_4/rejoined.mp4" "${names[@]}" 2>/dev/null
end=$(date +%s.%N)
join=$(echo "$end - $begin" | bc)
printf 'join alone: %.1f s (%.1f%% of the run with 4 jobs)\n' "$join" "$(echo "$join * 100 / ${wall[4]}" | bc -l)"
