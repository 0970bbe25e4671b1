#!/usr/bin/env bash
# The long load test and the edge's benchmark, run by hand: starts the edge
# on a packaged title with fresh keys, runs loadtest.py against it (every
# response checked against the session function), then measures the edge
# and plain nginx serving the same segment files statically, side by side
# on the same title, workers and client (wrk), and prints both request rates
# and p99 latencies and their ratios, and the CPU time the nginx workers
# spend per request (from /proc, which depends much less on what else the
# machine runs than the rates do). Both servers are stopped in a trap.
#
#   run-load.sh BUILD_DIR TITLE_DIR [REQUESTS [CONCURRENCY [SESSIONS [WORKERS]]]]
#
# BUILD_DIR is a build tree with marktoken and the test helper edge_helper
# (tests enabled). Defaults: 20000 requests, 48 connections, 200 sessions,
# 2 nginx workers, 60 s at most. The benchmark runs each server
# LOAD_ROUNDS times (2) for LOAD_SECONDS (5) with LOAD_THREADS wrk threads
# (4), alternating, and is left out (with a note) when wrk is missing.
# Loopback only.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
usage="usage: run-load.sh BUILD_DIR TITLE_DIR [REQUESTS [CONCURRENCY [SESSIONS [WORKERS]]]]"
build=$(realpath "${1:?$usage}")
title=$(realpath "${2:?$usage}")
requests=${3:-20000}
concurrency=${4:-48}
sessions=${5:-200}
workers=${6:-2}
rounds=${LOAD_ROUNDS:-2}
seconds=${LOAD_SECONDS:-5}
threads=${LOAD_THREADS:-4}
for n in "$requests" "$concurrency" "$sessions" "$workers" "$rounds" "$seconds" "$threads"; do
    [[ "$n" =~ ^[1-9][0-9]{0,6}$ ]] || { echo "!!! ERROR !!! run-load.sh: $n is not a count; $usage" >&2; exit 1; }
done
((seconds <= 60 && rounds <= 10)) || { echo "!!! ERROR !!! run-load.sh: at most 10 rounds of 60 s" >&2; exit 1; }
marktoken=$build/marktoken
helper=$build/tests/edge/edge_helper
[ -x "$marktoken" ] && [ -x "$helper" ] || { echo "!!! ERROR !!! run-load.sh: marktoken or edge_helper not built in $build" >&2; exit 1; }

work=$(mktemp -d)
plain_pid=""
cleanup() {
    "$here/serve.sh" stop "$work/state" || true
    if [ -n "$plain_pid" ]; then
        kill -QUIT "$plain_pid" 2>/dev/null || true
        for _ in $(seq 1 100); do
            kill -0 "$plain_pid" 2>/dev/null || break
            sleep 0.05
        done
    fi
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

if ! command -v wrk >/dev/null 2>&1; then
    echo "note: wrk is not installed (scripts/install-deps.sh installs it): no benchmark against plain nginx"
    exit 0
fi

# Plain nginx on the same title: the same workers, sendfile, keep-alive and
# a log line per request, serving video/a/ and video/b/ as static files.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
mkdir -p "$work/plain/tmp"
user_line=""
[ "$(id -u)" -ne 0 ] || user_line="user $(id -un) $(id -gn);"
cat >"$work/plain/nginx.conf" <<EOF
$user_line
daemon on;
worker_processes $workers;
pid $work/plain/nginx.pid;
error_log $work/plain/error.log error;
events {
    worker_connections 1024;
}
http {
    client_body_temp_path $work/plain/tmp;
    proxy_temp_path $work/plain/tmp;
    fastcgi_temp_path $work/plain/tmp;
    uwsgi_temp_path $work/plain/tmp;
    scgi_temp_path $work/plain/tmp;
    server_tokens off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    log_not_found off;
    etag off;
    if_modified_since off;
    types {
        video/iso.segment m4s;
    }
    default_type application/octet-stream;
    log_format plain '\$remote_addr [\$time_iso8601] \$request_method \$uri \$status \$body_bytes_sent time=\$request_time';
    access_log $work/plain/access.log plain;
    server {
        listen 127.0.0.1:$port;
        location / {
            root $title;
            add_header Cache-Control "private, max-age=86400" always;
        }
    }
}
EOF
nginx -p "$work/plain" -c "$work/plain/nginx.conf" -e "$work/plain/error.log"
plain_pid=$(cat "$work/plain/nginx.pid")

# The same requests for both, in the same random order: session s, segment
# N through the edge, and the file of the variant its bit names from plain
# nginx.
python3 - "$work" "$marktoken" "$segments" <<'EOF'
import random, subprocess, sys
work, marktoken, segments = sys.argv[1], sys.argv[2], int(sys.argv[3])
rows = [line.split() for line in open(work + "/expected.txt") if line.strip()]
tokens = {s: subprocess.run([marktoken, "issue", "--key", work + "/token.key", "--session", s], check=True,
                            capture_output=True, text=True).stdout.strip() for s, _ in rows}
pairs = [(s, bits, n) for s, bits in rows for n in range(segments)]
random.Random(1).shuffle(pairs)
with open(work + "/edge.paths", "w") as edge, open(work + "/plain.paths", "w") as plain:
    for s, bits, n in pairs[:100000]:
        edge.write("/t/%s/video/seg_%d.m4s\n" % (tokens[s], n))
        plain.write("/video/%s/seg_%d.m4s\n" % ("ab"[int(bits[n])], n))
EOF
cat >"$work/paths.lua" <<'EOF'
-- Every thread walks the path list from its own starting point.
local paths = {}
local at = 0
function init(args)
    for line in io.lines(args[1]) do
        paths[#paths + 1] = line
    end
    at = math.random(#paths)
end
request = function()
    at = at % #paths + 1
    return wrk.format("GET", paths[at])
end
EOF

# The CPU time (user and system, in clock ticks) the worker processes of
# the nginx master PID have used so far.
worker_ticks() {  # PID
    local total=0 w fields
    for w in $(ps -o pid= --ppid "$1"); do
        read -r -a fields <"/proc/$w/stat" || continue
        total=$((total + fields[13] + fields[14]))
    done
    echo "$total"
}
ticks_per_second=$(getconf CLK_TCK)

# Requests per second, the p99 latency in ms, the count of answers other
# than 2xx and the workers' CPU time per request in microseconds of one wrk
# run. The CPU time per request depends much less on what else the machine
# runs than the request rate does.
measure() {  # URL PATHS MASTER_PID
    local out before after
    before=$(worker_ticks "$3")
    out=$(wrk -t "$threads" -c "$concurrency" -d "${seconds}s" --latency -s "$work/paths.lua" "$1" -- "$2")
    after=$(worker_ticks "$3")
    awk -v ticks=$((after - before)) -v hz="$ticks_per_second" '
        /Requests\/sec:/ { rate = $2 }
        / requests in / { count = $1 }
        $1 == "99%" {
            v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
            p99 = unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : v
        }
        /Non-2xx/ { bad = $NF }
        END { printf "%.0f %.2f %d %.1f\n", rate, p99, bad, (count > 0 ? ticks * 1e6 / hz / count : 0) }' <<<"$out"
}

echo "benchmark: $rounds rounds of ${seconds} s each, wrk -t$threads -c$concurrency, $workers nginx workers," \
    "$sessions sessions, $segments segments"
edge_master=$(cat "$work/state/master.pid")
edge_rates=() plain_rates=() edge_p99=() plain_p99=() edge_cpu=() plain_cpu=()
for ((r = 1; r <= rounds; r++)); do
    read -r rate p99 bad cpu < <(measure "$base" "$work/edge.paths" "$edge_master")
    [ "$bad" -eq 0 ] || { echo "!!! ERROR !!! run-load.sh: the edge answered $bad requests with an error" >&2; exit 1; }
    edge_rates+=("$rate") edge_p99+=("$p99") edge_cpu+=("$cpu")
    printf '  round %d  edge:        %8s requests/s  p99 %7s ms  worker CPU %6s us/request\n' "$r" "$rate" "$p99" "$cpu"
    read -r rate p99 bad cpu < <(measure "http://127.0.0.1:$port" "$work/plain.paths" "$plain_pid")
    [ "$bad" -eq 0 ] || { echo "!!! ERROR !!! run-load.sh: plain nginx answered $bad requests with an error" >&2; exit 1; }
    plain_rates+=("$rate") plain_p99+=("$p99") plain_cpu+=("$cpu")
    printf '  round %d  plain nginx: %8s requests/s  p99 %7s ms  worker CPU %6s us/request\n' "$r" "$rate" "$p99" "$cpu"
done
python3 - "${edge_rates[*]}" "${plain_rates[*]}" "${edge_p99[*]}" "${plain_p99[*]}" "${edge_cpu[*]}" \
    "${plain_cpu[*]}" <<'EOF'
import statistics, sys
edge, plain, edge_p99, plain_p99, edge_cpu, plain_cpu = ([float(x) for x in a.split()] for a in sys.argv[1:7])
rate = statistics.median(edge) / statistics.median(plain)
p99 = statistics.median(edge_p99) / statistics.median(plain_p99)
print("edge %.0f requests/s, p99 %.2f ms; plain nginx %.0f requests/s, p99 %.2f ms (medians)"
      % (statistics.median(edge), statistics.median(edge_p99), statistics.median(plain), statistics.median(plain_p99)))
print("worker CPU per request: edge %.1f us, plain nginx %.1f us (medians): plain/edge %.2f"
      % (statistics.median(edge_cpu), statistics.median(plain_cpu),
         statistics.median(plain_cpu) / statistics.median(edge_cpu) if statistics.median(edge_cpu) else 0))
print("ratio: request rate %.2f of plain nginx (goal >= 0.75), p99 %.2f times plain nginx's (goal <= 1.5): %s"
      % (rate, p99, "goal met" if rate >= 0.75 and p99 <= 1.5 else "goal not met"))
EOF
