#!/usr/bin/env bash
# Starts and stops the A/B delivery edge: nginx with the njs module on a free
# loopback port, serving one packaged title.
#
#   serve.sh start [--token-key-version N] [--workers N] [--test-location] TITLE_DIR TOKEN_KEYFILE SESSION_KEYFILE STATE_DIR
#       generates STATE_DIR/nginx.conf, starts nginx (as the current user,
#       everything it writes inside STATE_DIR), waits until it answers and
#       prints the base URL (http://127.0.0.1:PORT). Tokens must name key
#       version N (1 unless given); nginx runs N worker processes (2 unless
#       given). --test-location adds
#       /_test/bits, which computes session bits for a key given in the query:
#       for tests only, never in service.
#   serve.sh stop STATE_DIR
#       stops the nginx started in STATE_DIR.
# Exit status: 0 done, 1 bad command line or files, 2 nginx did not start.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

die() {
    echo "!!! ERROR !!! serve.sh: $2" >&2
    exit "$1"
}

# Paths go into the configuration, so only plain characters are allowed.
plain_path() {
    [[ "$1" =~ ^[A-Za-z0-9._/+-]+$ ]] || die 1 "path with characters other than A-Z a-z 0-9 . _ / + -: refused"
}

check_key_file() {
    [ -f "$1" ] || die 1 "$2 key file is not a regular file"
    [ "$(stat -c %s "$1")" -le 4096 ] || die 1 "$2 key file is larger than 4096 bytes"
    tr -d ' \t\n\r\v\f' <"$1" | grep -Eqx '[0-9A-Fa-f]{64}' ||
        die 1 "$2 key file does not hold exactly 64 hexadecimal digits"
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

start() {
    local version=1 workers=2 test_location=0
    while [ $# -gt 0 ]; do
        case "$1" in
        --token-key-version)
            [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]{1,9}$ ]] || die 1 "--token-key-version needs a number"
            version=$((10#$2))
            shift 2
            ;;
        --workers)
            [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]?$ ]] || die 1 "--workers needs a number from 1 to 99"
            workers=$2
            shift 2
            ;;
        --test-location)
            test_location=1
            shift
            ;;
        --*) die 1 "unknown option $1" ;;
        *) break ;;
        esac
    done
    [ $# -eq 4 ] || die 1 "usage: serve.sh start [--token-key-version N] [--workers N] [--test-location] TITLE_DIR TOKEN_KEYFILE SESSION_KEYFILE STATE_DIR"
    [ -d "$1" ] || die 1 "title folder not found"
    check_key_file "$2" token
    check_key_file "$3" session
    mkdir -p "$4"
    local title token_key session_key state
    title=$(realpath "$1")
    token_key=$(realpath "$2")
    session_key=$(realpath "$3")
    state=$(realpath "$4")
    for p in "$title" "$token_key" "$session_key" "$state"; do
        plain_path "$p"
    done
    # The title's session function: version 1 without the file markpack
    # writes for the biased code (exactly one line of a fixed form).
    local session_function=1 text
    if [ -e "$title/session-function.json" ]; then
        [ -f "$title/session-function.json" ] && [ "$(stat -c %s "$title/session-function.json")" -le 4096 ] ||
            die 1 "session-function.json is not a small regular file"
        text=$(<"$title/session-function.json")
        if [ "$text" = '{"sessionFunction": 1}' ]; then
            session_function=1
        elif [[ "$text" =~ ^\{\"sessionFunction\":\ 2,\ \"colluders\":\ ([1-9][0-9]?)\}$ ]] &&
            ((BASH_REMATCH[1] <= 64)); then
            session_function=2:${BASH_REMATCH[1]}
        else
            die 1 "session-function.json holds no session function this edge knows"
        fi
    fi
    [ ! -f "$state/nginx.pid" ] || ! kill -0 "$(cat "$state/nginx.pid")" 2>/dev/null ||
        die 1 "an edge is already running in $state"
    mkdir -p "$state/tmp"
    cp "$here/edge.js" "$state/edge.js"

    local user_line="" test_block=""
    if [ "$(id -u)" -eq 0 ]; then
        user_line="user $(id -un) $(id -gn);"
    fi
    if [ "$test_location" -eq 1 ]; then
        test_block="        location = /_test/bits {
            js_content edge.testBits;
        }"
    fi

    local attempt port
    for attempt in 1 2 3 4 5; do
        port=$(free_port)
        local conf
        conf=$(<"$here/nginx.conf.in")
        conf=${conf//@USER_LINE@/$user_line}
        conf=${conf//@TEST_LOCATION@/$test_block}
        conf=${conf//@STATE@/$state}
        conf=${conf//@TITLE@/$title}
        conf=${conf//@TOKEN_KEY@/$token_key}
        conf=${conf//@TOKEN_KEY_VERSION@/$version}
        conf=${conf//@SESSION_KEY@/$session_key}
        conf=${conf//@SESSION_FUNCTION@/$session_function}
        conf=${conf//@PORT@/$port}
        conf=${conf//@WORKERS@/$workers}
        printf '%s\n' "$conf" >"$state/nginx.conf"
        if nginx -p "$state" -c "$state/nginx.conf" -e "$state/error.log" 2>>"$state/start.log"; then
            local i
            for i in $(seq 1 100); do
                if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
                    echo "http://127.0.0.1:$port"
                    return 0
                fi
                sleep 0.05
            done
            stop "$state" || true
            die 2 "nginx started but does not answer on port $port (see $state/error.log)"
        fi
        # The port may have been taken in between; try another one.
        grep -q "Address already in use" "$state/start.log" 2>/dev/null || break
    done
    die 2 "nginx did not start (see $state/start.log and $state/error.log)"
}

stop() {
    [ $# -eq 1 ] || die 1 "usage: serve.sh stop STATE_DIR"
    local pidfile="$1/nginx.pid" pid i
    [ -f "$pidfile" ] || return 0
    pid=$(cat "$pidfile")
    [[ "$pid" =~ ^[0-9]+$ ]] || die 1 "pid file does not hold a process id"
    kill -QUIT "$pid" 2>/dev/null || { rm -f "$pidfile"; return 0; }
    for i in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || { rm -f "$pidfile"; return 0; }
        sleep 0.05
    done
    kill -TERM "$pid" 2>/dev/null || true
    sleep 0.2
    rm -f "$pidfile"
}

case "${1:-}" in
start) shift; start "$@" ;;
stop) shift; stop "$@" ;;
*) die 1 "usage: serve.sh start|stop ..." ;;
esac
