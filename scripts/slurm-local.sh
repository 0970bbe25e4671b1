#!/usr/bin/env bash
# A one-node Slurm cluster on this machine, for the tests and for trying the
# chunked job out.
#
#   scripts/slurm-local.sh start    prints SLURM_CONF=<path> on standard output
#   scripts/slurm-local.sh stop
#
# start installs what is missing (slurm-wlm, munge, with apt-get), starts
# a munged of the cluster's own, slurmctld and slurmd with a generated
# configuration (the node "localhost" with this machine's cores and memory,
# ports of their own) and waits until sinfo shows the node idle. stop
# cancels the jobs left on that cluster and ends only the daemons that start
# started, by the pids they wrote. Everything
# lives in MARKWEL_SLURM_DIR (default /tmp/markwel-slurm); the ports are
# MARKWEL_SLURM_PORT and the one after it (default 6917). Clients use the
# cluster with SLURM_CONF set to the printed path (scripts/slurm-mark.sh
# finds it by itself). Daemons run as root, munged as its own user.
#
# Each cluster has a munged of its own (socket, pid and seed files named by
# the port in /run/munge, where munged can reach them; its log goes to the
# cluster's log folder on stop), so that clusters started side by side, by
# test runs of their own, neither share nor stop each other's.
set -euo pipefail

dir=${MARKWEL_SLURM_DIR:-/tmp/markwel-slurm}
port=${MARKWEL_SLURM_PORT:-6917}
conf="$dir/slurm.conf"
munge_dir=/run/munge
munge_base="$munge_dir/markwel-$port"
munge_socket="$munge_base.socket"

say() { echo "slurm-local: $*" >&2; }
fail() { echo "!!! ERROR !!! slurm-local: $*" >&2; exit 1; }

alive() { [ -s "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }
# Ended: its pid file written, its process gone (a daemon just forked may
# not have written the file yet).
ended() { [ -s "$1" ] && ! kill -0 "$(cat "$1")" 2>/dev/null; }

# Ends the daemon whose pid file is $1 and waits (at most 10 s) for it.
stop_pid() {
  local file=$1 pid
  [ -s "$file" ] || return 0
  pid=$(cat "$file")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}

stop() {
  # Jobs still queued or running on this cluster end first, so that no job
  # step outlives the daemons that would have reaped it.
  if alive "$dir/slurmctld.pid" && [ -f "$conf" ]; then
    SLURM_CONF=$conf scancel --quiet --full --state=PENDING,RUNNING,SUSPENDED 2>/dev/null || true
    for _ in $(seq 100); do
      [ -z "$(SLURM_CONF=$conf squeue -h -o %i 2>/dev/null)" ] && break
      sleep 0.1
    done
  fi
  stop_pid "$dir/slurmd.pid"
  stop_pid "$dir/slurmctld.pid"
  # A daemon that had not written its pid file yet (a start that failed
  # early): found by the configuration it was started with.
  local pid pattern
  pattern=$(printf '%s' "$conf" | sed 's/[][\\.*^$+?(){}|]/\\&/g')
  for pid in $(pgrep -f "^slurm(ctld|d) (-c )?-f $pattern\$" 2>/dev/null || true); do
    kill "$pid" 2>/dev/null || true
  done
  stop_pid "$munge_base.pid"
  if [ -f "$munge_base.log" ]; then
    mkdir -p "$dir/log"
    mv -f "$munge_base.log" "$dir/log/munged.log" 2>/dev/null || true
  fi
  rm -f "$munge_socket" "$munge_socket.lock" "$munge_base.seed"
}

install_missing() {
  local missing=()
  command -v slurmctld >/dev/null && command -v slurmd >/dev/null && command -v sbatch >/dev/null ||
    missing+=(slurm-wlm)
  command -v munged >/dev/null || missing+=(munge)
  command -v ss >/dev/null || missing+=(iproute2)
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" -eq 0 ] || fail "installing ${missing[*]} needs root"
  say "installing ${missing[*]}"
  if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2; then
    apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
  fi
}

# Whether a TCP port of this machine is held by a listener or as a live
# connection's local end (not by one closing, TIME-WAIT: the daemons bind
# over those, as after an earlier cluster on the same port).
port_taken() {
  [ -n "$(ss -Htan state listening state established state syn-sent state syn-recv "( sport = :$1 )" 2>/dev/null)" ]
}

munge_works() { munge -n --socket="$munge_socket" 2>/dev/null | unmunge --socket="$munge_socket" >/dev/null 2>&1; }

start_munge() {
  [ -s /etc/munge/munge.key ] || fail "no /etc/munge/munge.key"
  mkdir -p "$munge_dir"
  chown munge:munge "$munge_dir"
  chmod 755 "$munge_dir"
  # munged refuses to run as root.
  runuser -u munge -- /usr/sbin/munged --socket="$munge_socket" --pid-file="$munge_base.pid" \
    --seed-file="$munge_base.seed" --log-file="$munge_base.log" >&2 || fail "munged did not start"
  for _ in $(seq 50); do munge_works && return 0; sleep 0.1; done
  fail "munged does not answer"
}

write_conf() {
  local cpus mem
  cpus=$(nproc)
  # The node offers 90% of the memory, so that Slurm's own check passes.
  mem=$(awk '/^MemTotal:/ { printf "%d", $2 / 1024 * 0.9 }' /proc/meminfo)
  mkdir -p "$dir/state" "$dir/spool" "$dir/log"
  cat >"$conf" <<EOF
ClusterName=markwel
SlurmctldHost=localhost
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$munge_socket
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
ReturnToService=2
MinJobAge=3600
KillWait=5
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
NodeName=localhost CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=local Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
}

start() {
  mkdir -p "$dir"
  if alive "$dir/slurmctld.pid" && alive "$dir/slurmd.pid"; then
    say "already running"
    echo "SLURM_CONF=$conf"
    return 0
  fi
  stop
  install_missing
  local p
  for p in "$port" "$((port + 1))"; do
    ! port_taken "$p" || fail "port $p is in use (set MARKWEL_SLURM_PORT to another)"
  done
  start_munge
  write_conf
  export SLURM_CONF=$conf
  # -c: a fresh controller state, no jobs of an earlier run.
  slurmctld -c -f "$conf" >&2 || { stop; fail "slurmctld did not start (see $dir/log/slurmctld.log)"; }
  slurmd -f "$conf" >&2 || { stop; fail "slurmd did not start (see $dir/log/slurmd.log)"; }
  # Within 30 s by the clock (an sinfo that finds no controller takes
  # seconds to give up), and at once if a daemon has ended: slurmctld
  # forks before it binds its port, so a port taken in the meantime ends it
  # only after start has returned.
  local deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if ended "$dir/slurmctld.pid" || ended "$dir/slurmd.pid"; then
      local why
      why=$(grep -h -m1 'fatal' "$dir/log/slurmctld.log" "$dir/log/slurmd.log" 2>/dev/null || true)
      stop
      fail "a daemon ended while starting${why:+: $why} (see $dir/log)"
    fi
    if [ "$(timeout 5 sinfo -h -n localhost -o %t 2>/dev/null)" = idle ]; then
      say "node localhost idle ($(nproc) cores)"
      echo "SLURM_CONF=$conf"
      return 0
    fi
    sleep 0.1
  done
  timeout 5 sinfo >&2 || true
  stop
  fail "the node did not become idle within 30 s (see $dir/log)"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
