#!/usr/bin/env bash
# Starts, reloads and stops the A/B delivery edge: nginx with the njs module
# on a free loopback port, serving one packaged title.
#
#   serve.sh start [--token-key-version N] [--workers N] [--test-location] TITLE_DIR TOKEN_KEYFILE SESSION_KEYFILE STATE_DIR
#       checks the title (every video segment has its a/ and b/ variant, of
#       equal size) and the key files; for a title with in-band wmpi boxes
#       writes its masked view (below); generates STATE_DIR/nginx.conf,
#       starts nginx (as the current user, everything it writes inside
#       STATE_DIR), waits until it answers and prints the base URL
#       (http://127.0.0.1:PORT). Tokens must name key version N (1 unless
#       given); nginx runs N worker processes (2 unless given).
#       --test-location adds /_test/bits, which computes session bits for a
#       key given in the query: for tests only, never in service.
#   serve.sh reload STATE_DIR
#       reads the key files and checks the title again, as start does
#       (writing a new masked view), and has nginx take them: new workers
#       start with the new keys and view, the old ones finish their requests
#       (their view is removed once they have gone). A key file changed on
#       disk is used only after this (or a new start); a bad one is refused
#       and the running edge keeps its keys.
#   serve.sh stop STATE_DIR
#       stops the nginx started in STATE_DIR; fails while any of its
#       processes is still there.
# The masked view: video segments that carry an in-band wmpi box must not
# leave the edge with it, and nginx cannot overwrite bytes of a file it
# sends with sendfile. So every video segment pair of such a title is
# copied into STATE_DIR/view.XXXXXX (new files, made by edgeprep.py view,
# the box overwritten with 0xFF in the copy) and served from there, with
# sendfile and byte ranges like any file. It takes as much disk as the
# title's video segments (twice that during a reload) and is removed by
# stop. Titles without the box are served straight from their files.
# The keys are read with the rules of the programs' key loader: a regular
# file of at most 4096 bytes, exactly 64 hexadecimal digits with only white
# space around them. nginx's own messages go through a filter that masks
# tokens into STATE_DIR/error.log.
# Exit status: 0 done, 1 bad command line, files or title, 2 nginx did not
# start or reload, 3 nginx's processes did not stop.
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

# Prints the key of a key file (64 lower-case digits) or exits with 1.
read_key() {  # FILE token|session
    python3 "$here/edgeprep.py" key "$1" "$2" || exit 1
}

# What nginx writes about requests carries their request line: tokens and
# long base64url runs are masked before a line reaches error.log.
mask_log() {
    exec sed -u -E -e 's#/t/[^/[:space:]"]*#/t/-#g' -e 's#[A-Za-z0-9_-]{40,}#-#g'
}

# Writes STATE/keys.conf (readable by its owner only) from the key files
# named in STATE/edge.env.
write_keys() {  # STATE
    local state=$1 token_hex session_hex
    # shellcheck disable=SC1091
    . "$state/edge.env"
    token_hex=$(read_key "$token_key" token)
    session_hex=$(read_key "$session_key" session)
    (
        umask 077
        printf 'set $edge_token_key "%s";\nset $edge_session_key "%s";\nset $edge_token_key_version "%s";\n' \
            "$token_hex" "$session_hex" "$version" >"$state/keys.conf.new"
    )
    mv -f "$state/keys.conf.new" "$state/keys.conf"
}

# nginx holds the keys once it has read its configuration: the copy on disk
# goes (a later reload writes it again).
forget_keys() {
    rm -f "$1/keys.conf" "$1/keys.conf.new"
}

# Prints the title's session function ("1", or "2:C" for the biased code
# built against C colluders) or exits with 1: version 1 without the file
# markpack writes for the biased code (exactly one line of a fixed form).
session_function_of() {  # TITLE
    local file=$1/session-function.json text
    if [ ! -e "$file" ]; then
        echo 1
        return 0
    fi
    [ -f "$file" ] && [ "$(stat -c %s "$file")" -le 4096 ] || die 1 "session-function.json is not a small regular file"
    text=$(<"$file")
    if [ "$text" = '{"sessionFunction": 1}' ]; then
        echo 1
    elif [[ "$text" =~ ^\{\"sessionFunction\":\ 2,\ \"colluders\":\ ([1-9][0-9]?)\}$ ]] &&
        ((BASH_REMATCH[1] <= 64)); then
        echo "2:${BASH_REMATCH[1]}"
    else
        die 1 "session-function.json holds no session function this edge knows"
    fi
}

# Makes a new masked view of the title in STATE and prints its path, or
# prints nothing for a title of KIND "plain"; exits with 1 on a fault.
make_view() {  # STATE TITLE KIND
    local view
    [ "$3" = wmpi ] || return 0
    view=$(mktemp -d "$1/view.XXXXXX") || die 1 "cannot make a view folder in $1"
    if ! python3 "$here/edgeprep.py" view "$2" "$view" >/dev/null; then
        rm -rf -- "$view"
        exit 1
    fi
    echo "$view"
}

# Removes the views in STATE other than KEEP (a path, or empty for all).
drop_views() {  # STATE [KEEP]
    local v
    for v in "$1"/view.*; do
        [ -d "$v" ] && [ ! -L "$v" ] && [ "$v" != "${2:-}" ] || continue
        rm -rf -- "$v"
    done
}

# Writes STATE/nginx.conf from nginx.conf.in for the settings in
# STATE/edge.env; video segments are served from VIEW, or from the title
# when VIEW is empty (a title without wmpi boxes).
write_conf() {  # STATE VIEW
    local state=$1 video_root=${2:-} user_line="" test_block="" conf session_function
    # shellcheck disable=SC1091
    . "$state/edge.env"
    session_function=$(session_function_of "$title") || exit 1
    if [ "$(id -u)" -eq 0 ]; then
        user_line="user $(id -un) $(id -gn);"
    fi
    if [ "$test_location" -eq 1 ]; then
        test_block="        location = /_test/bits {
            js_content edge.testBits;
        }"
    fi
    [ -n "$video_root" ] || video_root=$title
    conf=$(<"$here/nginx.conf.in")
    conf=${conf//@USER_LINE@/$user_line}
    conf=${conf//@TEST_LOCATION@/$test_block}
    conf=${conf//@VIDEO_ROOT@/$video_root}
    conf=${conf//@STATE@/$state}
    conf=${conf//@TITLE@/$title}
    conf=${conf//@SESSION_FUNCTION@/$session_function}
    conf=${conf//@PORT@/$port}
    conf=${conf//@WORKERS@/$workers}
    printf '%s\n' "$conf" >"$state/nginx.conf"
    cp "$here/edge.js" "$state/edge.js"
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
    read_key "$2" token >/dev/null
    read_key "$3" session >/dev/null
    local kind
    kind=$(python3 "$here/edgeprep.py" title "$1") || exit 1
    mkdir -p "$4"
    local title token_key session_key state
    title=$(realpath "$1")
    token_key=$(realpath "$2")
    session_key=$(realpath "$3")
    state=$(realpath "$4")
    for p in "$title" "$token_key" "$session_key" "$state"; do
        plain_path "$p"
    done
    session_function_of "$title" >/dev/null
    local running
    running=$(master_pid "$state")
    [ -z "$running" ] || [ -z "$(edge_processes "$running" "$state")" ] || die 1 "an edge is already running in $state"
    mkdir -p "$state/tmp"
    # Views left by an edge that did not stop cleanly go; this one's is new.
    drop_views "$state"
    local view
    view=$(make_view "$state" "$title" "$kind") || exit 1

    local attempt port
    for attempt in 1 2 3 4 5; do
        port=$(free_port)
        printf 'title=%s\ntoken_key=%s\nsession_key=%s\nversion=%s\nport=%s\nworkers=%s\ntest_location=%s\n' \
            "$title" "$token_key" "$session_key" "$version" "$port" "$workers" "$test_location" >"$state/edge.env"
        write_keys "$state"
        write_conf "$state" "$view"
        local logged=0
        [ ! -f "$state/error.log" ] || logged=$(stat -c %s "$state/error.log")
        # nginx keeps the filter's pipe as its standard error; the filter
        # ends when the last nginx process has gone.
        rm -f "$state/tmp/log.pipe"
        mkfifo -m 600 "$state/tmp/log.pipe"
        mask_log <"$state/tmp/log.pipe" >>"$state/error.log" 2>/dev/null &
        echo $! >"$state/filter.pid"
        if nginx -p "$state" -c "$state/nginx.conf" -e stderr 2>"$state/tmp/log.pipe"; then
            rm -f "$state/tmp/log.pipe"
            # nginx removes its pid file when its master exits; stop keeps
            # its own copy, so that it can wait for the workers too.
            cp "$state/nginx.pid" "$state/master.pid"
            local i
            for i in $(seq 1 100); do
                if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
                    forget_keys "$state"
                    echo "http://127.0.0.1:$port"
                    return 0
                fi
                sleep 0.05
            done
            forget_keys "$state"
            stop "$state" || true
            die 2 "nginx started but does not answer on port $port (see $state/error.log)"
        fi
        rm -f "$state/tmp/log.pipe"
        wait "$(cat "$state/filter.pid")" 2>/dev/null || true
        # The port may have been taken in between; try another one.
        tail -c +$((logged + 1)) "$state/error.log" 2>/dev/null | grep -q "Address already in use" || break
    done
    forget_keys "$state"
    drop_views "$state"
    die 2 "nginx did not start (see $state/error.log)"
}

# The master's pid, from STATE/master.pid (or nginx.pid); empty when there
# is neither.
master_pid() {  # STATE
    local pid file=$1/master.pid
    [ -f "$file" ] || file=$1/nginx.pid
    [ -f "$file" ] || return 0
    pid=$(cat "$file")
    [[ "$pid" =~ ^[0-9]+$ ]] || die 1 "pid file does not hold a process id"
    echo "$pid"
}

# The worker processes of the master PID.
workers_of() {  # PID
    ps -o pid= --ppid "$1" 2>/dev/null | tr -d ' ' || true
}

reload() {
    [ $# -eq 1 ] || die 1 "usage: serve.sh reload STATE_DIR"
    local state pid before i now
    state=$(realpath "$1")
    [ -f "$state/edge.env" ] || die 1 "no edge was started in $state"
    pid=$(master_pid "$state")
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || die 1 "no edge is running in $state"
    # shellcheck disable=SC1091
    . "$state/edge.env"
    local kind view
    kind=$(python3 "$here/edgeprep.py" title "$title") || exit 1
    write_keys "$state"
    view=$(make_view "$state" "$title" "$kind") || {
        forget_keys "$state"
        exit 1
    }
    write_conf "$state" "$view"
    if ! nginx -t -q -p "$state" -c "$state/nginx.conf" -e "$state/tmp/test.log" 2>/dev/null; then
        forget_keys "$state"
        [ -z "$view" ] || rm -rf -- "$view"
        die 2 "nginx refuses the new configuration; the edge keeps its keys"
    fi
    before=$(workers_of "$pid" | sort)
    kill -HUP "$pid"
    # Done when the workers that held the old keys have gone (they finish
    # their requests first; up to 30 s) and new ones run.
    for i in $(seq 1 600); do
        now=$(workers_of "$pid" | sort)
        if [ -n "$now" ] && [ -z "$(comm -12 <(echo "$before") <(echo "$now"))" ]; then
            forget_keys "$state"
            # No worker serves from an older view any more.
            drop_views "$state" "$view"
            return 0
        fi
        sleep 0.05
    done
    forget_keys "$state"
    die 2 "the workers with the old keys did not finish within 30 s (see $state/error.log)"
}

# Every process of the edge: nginx's master runs in a session of its own, so
# its workers are the processes of that session; the log filter is the one
# serve.sh started.
edge_processes() {  # PID STATE
    # Processes that have exited but wait to be reaped (state Z) are gone.
    {
        ps -o pid=,stat= -s "$1" 2>/dev/null || true
        if [ -f "$2/filter.pid" ]; then
            ps -o pid=,stat= -p "$(cat "$2/filter.pid")" 2>/dev/null || true
        fi
    } | awk '$2 !~ /^Z/ { print $1 }' | sort -u
}

stop() {
    [ $# -eq 1 ] || die 1 "usage: serve.sh stop STATE_DIR"
    local state=$1 pid i left
    pid=$(master_pid "$state")
    [ -n "$pid" ] || return 0
    kill -QUIT "$pid" 2>/dev/null || true
    for i in $(seq 1 100); do
        [ -n "$(edge_processes "$pid" "$state")" ] || break
        sleep 0.05
    done
    left=$(edge_processes "$pid" "$state")
    if [ -n "$left" ]; then
        # shellcheck disable=SC2086
        kill -TERM $left 2>/dev/null || true
        for i in $(seq 1 40); do
            left=$(edge_processes "$pid" "$state")
            [ -n "$left" ] || break
            sleep 0.05
        done
    fi
    if [ -n "$left" ]; then
        die 3 "the edge's processes $(echo $left) did not stop; $state/master.pid is kept"
    fi
    rm -f "$state/nginx.pid" "$state/master.pid" "$state/filter.pid"
    forget_keys "$state"
    drop_views "$state"
}

case "${1:-}" in
start) shift; start "$@" ;;
reload) shift; reload "$@" ;;
stop) shift; stop "$@" ;;
*) die 1 "usage: serve.sh start|reload|stop ..." ;;
esac
