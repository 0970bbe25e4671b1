#!/usr/bin/env bash
# Marks one film on a Slurm cluster: one job array of chunk jobs (each a
# `markwelder --range` job of CHUNK_FRAMES frames) and one join job that
# depends on them, then waits for them.
#
#   scripts/slurm-mark.sh INPUT OUTPUT [CHUNK_FRAMES]
#
# OUTPUT is named as for markwelder (dir/film.mp4: dir/film_0.mp4 and
# dir/film_1.mp4); CHUNK_FRAMES is a multiple of 60 (default 6000). The two
# outputs are those of one markwelder job of the whole film, with the same
# marks. A progress line on standard error counts the chunks done; at the
# end the two output paths go to standard output. A chunk job that fails (or
# is cancelled) is submitted once more; when it fails again, the job ends
# with status 1, names the chunk and joins nothing.
#
# Every node must reach INPUT, OUTPUT's folder, the working folder and the
# programs by the same paths. Settings, from the environment:
#   MARKWEL_CHUNK_DIR   the working folder (default: OUTPUT without its
#                       extension, plus ".chunks"); chunk outputs and logs
#   MARKWEL_CHUNK_JOBS  how many chunk jobs may run at once (default: all)
#   MARKWEL_CHUNK_CPUS  cores per chunk job (default 4); each job is bound
#                       to the cores Slurm gave it
#   MARKWEL_OPTIONS     more markwelder options for every chunk, e.g.
#                       "--seed-file /shared/key" (a key file keeps the
#                       seeds out of the process list)
#   MARKWEL_SBATCH      more sbatch options (partition, account, ...)
#   MARKWEL_KEEP_CHUNKS 1 keeps the chunk outputs after a successful join
#   MARKWELDER          the program; otherwise markwelder on PATH, beside
#                       this script, or in the build tree (build/release)
#   SLURM_CONF          the cluster; unset, the one scripts/slurm-local.sh
#                       started is used when it runs
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "!!! ERROR !!! slurm-mark: $*" >&2; exit 1; }

[ $# -ge 2 ] && [ $# -le 3 ] || { echo "usage: $0 INPUT OUTPUT [CHUNK_FRAMES]" >&2; exit 2; }
input=$(realpath "$1")
output=$(realpath -m "$2")
chunk=${3:-6000}
[[ "$chunk" =~ ^[0-9]+$ ]] && [ "$chunk" -gt 0 ] && [ $((chunk % 60)) -eq 0 ] ||
  { echo "!!! ERROR !!! slurm-mark: CHUNK_FRAMES must be a positive multiple of 60: $chunk" >&2; exit 2; }
[ -r "$input" ] || fail "cannot read the input $1"
case "$output" in *.*) ;; *) fail "the output name has no extension: $2" ;; esac

program=${MARKWELDER:-}
if [ -z "$program" ]; then
  for candidate in "$(command -v markwelder || true)" "$here/markwelder" "$here/../build/release/markwelder"; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then
      program=$candidate
      break
    fi
  done
fi
[ -n "$program" ] && [ -x "$program" ] || fail "markwelder not found (PATH, $here, $here/../build/release)"
program=$(realpath "$program")
join=$here/mark-join.sh

if [ -z "${SLURM_CONF:-}" ]; then
  local_dir=${MARKWEL_SLURM_DIR:-/tmp/markwel-slurm}
  if [ -s "$local_dir/slurmctld.pid" ] && kill -0 "$(cat "$local_dir/slurmctld.pid")" 2>/dev/null; then
    export SLURM_CONF=$local_dir/slurm.conf
  fi
fi
command -v sbatch >/dev/null || fail "sbatch not found: no Slurm client here"

frames=$(ffprobe -v error -select_streams V:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 \
  "$input" || true)
[[ "$frames" =~ ^[0-9]+$ ]] && [ "$frames" -gt 0 ] || fail "no video frames found in $1"
count=$(((frames + chunk - 1) / chunk))

work=$(realpath -m "${MARKWEL_CHUNK_DIR:-${output%.*}.chunks}")
mkdir -p "$work"
rm -f "$work"/chunk_*.done "$work"/join.done
cpus=${MARKWEL_CHUNK_CPUS:-4}
limit=${MARKWEL_CHUNK_JOBS:+%$MARKWEL_CHUNK_JOBS}
read -r -a more_sbatch <<<"${MARKWEL_SBATCH:-}"

q() { printf '%q' "$1"; }
names=()
for ((k = 0; k < count; k++)); do
  names+=("$work/$(printf 'chunk_%04d' "$k").nut")
done

# One chunk job: the chunk's range of frames, bound to the cores Slurm gave
# it (the local cluster's task plugin binds nothing itself).
cat >"$work/chunk.sh" <<EOF
#!/usr/bin/env bash
set -u
k=\$SLURM_ARRAY_TASK_ID
first=\$((k * $chunk))
range="\$first:$chunk"
[ \$((k + 1)) -eq $count ] && range=\$first
name=$(q "$work")/\$(printf 'chunk_%04d' "\$k")
rm -f "\$name.done"
bind=()
cores=\$(scontrol show job -d "\$SLURM_JOB_ID" 2>/dev/null | sed -n 's/.*CPU_IDs=\([0-9,-]*\).*/\1/p' | head -n 1)
[ -n "\$cores" ] && command -v taskset >/dev/null && bind=(taskset -c "\$cores")
echo "chunk \$k: frames from \$first, job \$SLURM_JOB_ID on \$(hostname) cores \${cores:-any}"
"\${bind[@]}" $(q "$program") ${MARKWEL_OPTIONS:-} --range "\$range" $(q "$input") "\$name.nut"
status=\$?
[ \$status -eq 0 ] && touch "\$name.done"
exit \$status
EOF
{
  echo "#!/usr/bin/env bash"
  echo "set -u"
  printf '%q ' "$join" "$input" "$output" "${names[@]}"
  echo "&& touch $(q "$work/join.done")"
} >"$work/join.sh"
chmod +x "$work/chunk.sh" "$work/join.sh"

# Whatever ends this script early (a failure, a signal) cancels the jobs it
# submitted that still wait or run.
jobs_submitted=()
finished=0
cleanup() {
  if [ "$finished" -eq 0 ] && [ ${#jobs_submitted[@]} -gt 0 ]; then
    scancel "${jobs_submitted[@]}" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'echo "!!! ERROR !!! slurm-mark: interrupted, jobs cancelled" >&2; exit 130' INT TERM

# Chunk jobs of the given array indices ("0-9" or "3,7"); the job id goes to
# $submitted.
submitted=""
submit_chunks() {
  submitted=$(sbatch --parsable --job-name=markwel-chunk --array="$1$limit" --cpus-per-task="$cpus" \
    --output="$work/chunk_%a.log" --open-mode=append "${more_sbatch[@]}" "$work/chunk.sh") ||
    fail "sbatch refused the chunk jobs"
  submitted=${submitted%%;*}
  jobs_submitted+=("$submitted")
}
# The join job, after every chunk job of the array $1 succeeded.
submit_join() {
  submitted=$(sbatch --parsable --job-name=markwel-join --dependency="afterok:$1" --kill-on-invalid-dep=yes \
    --cpus-per-task=1 --output="$work/join.log" "${more_sbatch[@]}" "$work/join.sh") ||
    fail "sbatch refused the join job"
  submitted=${submitted%%;*}
  jobs_submitted+=("$submitted")
}
# True while a job (or a task of an array) waits or runs.
in_queue() { squeue -h -j "$1" -t PD,CF,R,CG,S -o %i 2>/dev/null | grep -q .; }
done_count() {
  local n=0 k
  for ((k = 0; k < count; k++)); do [ -e "${names[$k]%.nut}.done" ] && n=$((n + 1)); done
  echo "$n"
}

echo "slurm-mark: $frames frames in $count chunks of $chunk; working folder $work" >&2
submit_chunks "0-$((count - 1))"
array=$submitted
submit_join "$array"
joiner=$submitted
retried=0
shown=-1
poll=${MARKWEL_POLL_SECONDS:-1}
while :; do
  n=$(done_count)
  if [ "$n" != "$shown" ]; then
    echo "slurm-mark: $n of $count chunks done" >&2
    shown=$n
  fi
  if in_queue "$array"; then
    sleep "$poll"
    continue
  fi
  # Every chunk job of this round has ended: those without their mark of
  # success failed, were cancelled or were lost with their node.
  failed=()
  for ((k = 0; k < count; k++)); do
    [ -e "${names[$k]%.nut}.done" ] || failed+=("$k")
  done
  [ ${#failed[@]} -eq 0 ] && break
  scancel "$joiner" 2>/dev/null || true
  if [ "$retried" -eq 1 ]; then
    k=${failed[0]}
    first=$((k * chunk))
    last=$((k + 1 == count ? frames - 1 : first + chunk - 1))
    fail "chunk $k (frames $first-$last) failed twice, see $work/chunk_$k.log; nothing was joined"
  fi
  list=$(IFS=,; echo "${failed[*]}")
  echo "slurm-mark: chunk(s) $list failed, submitting them once more" >&2
  retried=1
  submit_chunks "$list"
  array=$submitted
  submit_join "$array"
  joiner=$submitted
done

echo "slurm-mark: joining" >&2
while in_queue "$joiner"; do sleep "$poll"; done
[ -e "$work/join.done" ] || fail "the join job failed, see $work/join.log; nothing was joined"
finished=1
if [ "${MARKWEL_KEEP_CHUNKS:-0}" != 1 ]; then
  rm -f "$work"/chunk_*_[01].nut
fi
echo "${output%.*}_0.${output##*.}"
echo "${output%.*}_1.${output##*.}"
