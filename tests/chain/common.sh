# Shared by the chain test and the browser check: messages, keys, the edge
# started and stopped around a test, and HLS playlists fetched through it.
# Sourced by bash scripts that run with `set -euo pipefail`.

readonly kSkip=77
chain_start=$SECONDS

skip() { echo "SKIP: $*"; exit "$kSkip"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $* (at $((SECONDS - chain_start)) s)"; }

# Every program the test runs must be there; a missing system program or
# nginx module is a skip with its name, a missing project program a failure.
need_system() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/install-deps.sh installs it)"
    done
    [ -e /usr/lib/nginx/modules/ngx_http_js_module.so ] ||
        skip "nginx's njs module is not installed (Debian package libnginx-mod-http-js)"
}
need_programs() {
    local var
    for var in "$@"; do
        [ -n "${!var:-}" ] && [ -x "${!var}" ] || fail "$var does not name a program: '${!var:-}'"
    done
}

# A fresh 32-byte key as 64 hexadecimal digits, readable by its owner only.
make_key() {
    (umask 077 && od -An -N32 -tx1 /dev/urandom | tr -d ' \n' >"$1")
}

# The edge on a free loopback port, stopped when the script exits.
edge_state=""
stop_edge() {
    if [ -n "$edge_state" ]; then
        "$SERVE" stop "$edge_state" >/dev/null 2>&1 || echo "note: the edge in $edge_state did not stop cleanly" >&2
        edge_state=""
    fi
}
start_edge() {  # TITLE TOKEN_KEY SESSION_KEY STATE_DIR; sets edge_base
    edge_state=$4
    trap stop_edge EXIT
    trap 'stop_edge; exit 1' INT TERM
    edge_base=$("$SERVE" start "$1" "$2" "$3" "$4") || fail "the edge did not start (serve.sh start)"
    edge_base=${edge_base%/}
    [[ $edge_base =~ ^http://127\.0\.0\.1:[0-9]+$ ]] || fail "serve.sh printed '$edge_base', not a loopback base URL"
}

# A fresh work folder; an edge that a killed earlier run left in it is
# stopped first.
fresh_work_dir() {  # DIR
    if [ -f "$1/edge/nginx.pid" ]; then
        "$SERVE" stop "$1/edge" >/dev/null 2>&1 || true
    fi
    rm -rf "$1"
    mkdir -p "$1"
}

# GET URL into FILE; prints the HTTP status.
http_get() {
    curl -sS --max-time 30 -o "$2" -w '%{http_code}' "$1" || echo "000"
}
# GET URL that must be answered 200, into FILE.
fetch_ok() {
    local status
    status=$(http_get "$1" "$2")
    [ "$status" = 200 ] || fail "GET $(redact "$1") answered $status, not 200"
}
# A URL as messages show it: without its token.
redact() {
    sed -E 's#/t/[^/]+/#/t/TOKEN/#' <<<"$1"
}
# The status of a GET whose body is not kept.
status_of() {
    http_get "$1" /dev/null
}

# The URIs a playlist names, in order: the URI= attributes of its tags and
# its non-tag lines. Only relative names under the playlist's folder are
# accepted, since the neutral manifests never name anything else.
playlist_uris() {
    local line uri
    while IFS= read -r line || [ -n "$line" ]; do
        line=${line%$'\r'}
        if [[ $line == \#* ]]; then
            [[ $line =~ URI=\"([^\"]*)\" ]] || continue
            uri=${BASH_REMATCH[1]}
        elif [ -n "$line" ]; then
            uri=$line
        else
            continue
        fi
        [[ $uri =~ ^[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)*$ && $uri != *..* ]] ||
            fail "playlist names '$uri', not a relative name inside the title"
        echo "$uri"
    done <"$1"
}

# A session's A/B bits for segments 0 .. COUNT-1 ('0' = a, '1' = b).
session_bits() {  # SESSION_KEY SESSION COUNT
    local line
    line=$("$EDGE_HELPER" bits "$1" "$3" "$2") || fail "edge_helper bits failed"
    echo "${line#"$2" }"
}

# GETs every "URL FILE" line of LIST over one connection, as a player does;
# each must be answered 200.
fetch_all() {  # LIST
    local config=$1.curl url file status
    : >"$config"
    while read -r url file; do
        printf 'url = "%s"\noutput = "%s"\n' "$url" "$file" >>"$config"
    done <"$1"
    curl -sS --max-time 120 --config "$config" -w '%{http_code} %{url_effective}\n' >"$1.status" ||
        fail "curl could not fetch the files of $1"
    while read -r status url; do
        [ "$status" = 200 ] || fail "GET $(redact "$url") answered $status, not 200"
    done <"$1.status"
    [ "$(wc -l <"$1.status")" -eq "$(wc -l <"$1")" ] || fail "curl did not fetch every file of $1"
}

# Fetches a title through the edge as a player does, following the neutral
# playlists: the master playlist, every media playlist, its init segment and
# every segment. Video segment N is fetched with EVEN_TOKEN when N is even
# and with ODD_TOKEN when odd (the same token twice fetches one session's
# copy). Files land under OUT_DIR by their neutral names; the video media
# playlists fetched are listed in OUT_DIR/video-playlists.
fetch_title() {  # BASE EVEN_TOKEN ODD_TOKEN OUT_DIR
    local base=$1 even=$2 odd=$3 out=$4 media uri dir name token medias uris
    mkdir -p "$out"
    fetch_ok "$base/t/$even/index.m3u8" "$out/index.m3u8"
    : >"$out/playlists"
    : >"$out/video-playlists"
    # Lists are taken into variables first, so that a refused name stops the test.
    medias=$(playlist_uris "$out/index.m3u8")
    for media in $medias; do
        [[ $media == *.m3u8 ]] || fail "master playlist names '$media', not a media playlist"
        mkdir -p "$out/$(dirname "$media")"
        echo "$base/t/$even/$media $out/$media" >>"$out/playlists"
        [[ $media == video/* ]] && echo "$media" >>"$out/video-playlists"
    done
    [ -s "$out/video-playlists" ] || fail "the master playlist names no video playlist"
    fetch_all "$out/playlists"
    : >"$out/files"
    for media in $medias; do
        dir=$(dirname "$media")
        uris=$(playlist_uris "$out/$media")
        for uri in $uris; do
            name=$dir/$uri
            mkdir -p "$out/$(dirname "$name")"
            token=$even
            if [[ $media == video/* && $uri =~ ^seg_([0-9]+)\.m4s$ ]] && ((BASH_REMATCH[1] % 2 == 1)); then
                token=$odd
            fi
            echo "$base/t/$token/$name $out/$name" >>"$out/files"
        done
    done
    fetch_all "$out/files"
}

# The video of a fetched title as one fragmented MP4: init segment, then
# every segment in playlist order.
join_video() {  # FETCHED_DIR VIDEO_PLAYLIST OUT_FILE
    local dir uri uris
    dir=$(dirname "$2")
    uris=$(playlist_uris "$1/$2")
    : >"$3"
    for uri in $uris; do
        cat "$1/$dir/$uri" >>"$3"
    done
}

# The variants the edge's access log shows for a session's requests of
# video segment N (the log line holds "session=ID position=N variant=V"),
# every distinct one in the order first logged; empty when none.
edge_log_variant() {  # STATE_DIR SESSION N
    sed -nE "s/.* session=$2 position=$3 variant=([ab]) .*/\1/p" "$1/access.log" | awk '!seen[$0]++' | tr -d '\n'
}

# Checks the edge's access log against a session's bits: every logged video
# segment of SESSION was served as the variant its bit names. Prints the
# number of distinct positions logged; fails on the first mismatch.
check_log() {  # STATE_DIR SESSION BITS
    local result
    result=$(awk -v session="$2" -v bits="$3" '
        {
            s = ""; p = ""; v = ""
            for (i = 1; i <= NF; i++) {
                if ($i ~ /^session=/) s = substr($i, 9)
                else if ($i ~ /^position=/) p = substr($i, 10)
                else if ($i ~ /^variant=/) v = substr($i, 9)
            }
            if (s != session || p !~ /^[0-9]+$/) next
            want = substr(bits, p + 1, 1) == "1" ? "b" : "a"
            if (v != want) { print "position " p " served as " v ", the session function names " want; exit 1 }
            seen[p] = 1
        }
        END { n = 0; for (k in seen) n++; print n }' "$1/access.log") || fail "the edge's log for $2: $result"
    echo "$result"
}
