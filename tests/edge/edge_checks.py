#!/usr/bin/env python3
"""Checks a running edge with curl: sessions' variant sequences, equal
headers, refusals, path traversal, the access log, and the njs session
function against the known-answer vectors. Exits non-zero on the first
failed group, after printing every failure of it."""
import argparse
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import time

# The segment as the edge sends it (wmpi box overwritten) is the load
# client's own helper, so the two checks cannot disagree about it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "delivery", "edge"))
from loadtest import masked  # noqa: E402

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, file=sys.stderr)


def end_group(name):
    if failures:
        sys.exit("%s: %d failures" % (name, len(failures)))
    print("ok: " + name)


def curl(url, extra=()):
    """Fetches a URL with curl and returns (status, headers, body)."""
    with tempfile.TemporaryDirectory() as tmp:
        head, body = os.path.join(tmp, "h"), os.path.join(tmp, "b")
        out = subprocess.run(["curl", "-s", "--path-as-is", "-m", "10", "-D", head, "-o", body,
                              "-w", "%{http_code}", *extra, url],
                             capture_output=True, text=True, check=False)
        headers = []
        if os.path.exists(head):
            for line in open(head, "rb").read().decode("latin1").split("\r\n")[1:]:
                if ":" in line:
                    name, value = line.split(":", 1)
                    headers.append((name.strip().lower(), value.strip()))
        data = open(body, "rb").read() if os.path.exists(body) else b""
        return int(out.stdout or 0), headers, data


def run(args, *command):
    return subprocess.run([*command], capture_output=True, text=True, check=True).stdout.strip()


def main():
    p = argparse.ArgumentParser()
    for name in ("base", "title", "state", "marktoken", "helper", "work", "vectors"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--segments", type=int, required=True)
    a = p.parse_args()
    token_key = os.path.join(a.work, "token.key")
    session_key = os.path.join(a.work, "session.key")

    # 1. The njs session function reproduces every known answer.
    vectors = json.load(open(a.vectors))
    groups = {}
    for v in vectors["vectors"]:
        groups.setdefault((v["key"], v["sessionId"]), []).append(v)
    for (key, session), rows in groups.items():
        segments = ",".join(str(v["segment"]) for v in rows)
        status, _, body = curl("%s/_test/bits?key=%s&session=%s&segments=%s" % (a.base, key, session, segments))
        expected = "".join(str(v["bit"]) for v in rows)
        check(status == 200 and body.decode() == expected, "vectors of session %r: %r != %r" % (session, body, expected))
    count = sum(len(r) for r in groups.values())
    check(count == 198, "expected 198 vectors, read %d" % count)
    for r in vectors.get("runs", []):
        n = len(r["bits"])
        status, _, body = curl("%s/_test/bits?key=%s&session=%s&segments=%s" % (
            a.base, r["key"], r["sessionId"], ",".join(str(r["first"] + i) for i in range(n))))
        check(body.decode() == r["bits"], "run of session %r" % r["sessionId"])
    end_group("njs session function against %d known answers" % count)

    # 2. Two sessions fetch every segment; each body is the file of the
    #    variant the library's session function names.
    sessions = ["alice-1", "bob.2"]
    expected = dict(line.split() for line in run(a, a.helper, "bits", session_key, str(a.segments), *sessions).splitlines())
    check(expected[sessions[0]] != expected[sessions[1]], "the two sessions' sequences should differ")
    tokens = {s: run(a, a.marktoken, "issue", "--key", token_key, "--session", s, "--ttl", "600") for s in sessions}
    video = os.path.join(a.title, "video")
    headers_by_variant = {}
    for s in sessions:
        t = tokens[s]
        for rendition, count in (("", a.segments), ("360p/", 3)):
            for n in range(count):
                variant = "ab"[int(expected[s][n])]
                status, headers, body = curl("%s/t/%s/video/%sseg_%d.m4s" % (a.base, t, rendition, n))
                want = masked(open(os.path.join(video, rendition, variant, "seg_%d.m4s" % n), "rb").read())
                check(status == 200, "%s %sseg_%d: status %d" % (s, rendition, n, status))
                check(body == want, "%s %sseg_%d: body is not variant %s" % (s, rendition, n, variant))
                if body[28:32] == b"wmpi":
                    check(body[32:37] == b"\xff" * 5, "%s seg_%d: wmpi box not overwritten" % (s, n))
                names = {h for h, _ in headers}
                check("etag" not in names and "last-modified" not in names, "seg_%d: ETag or Last-Modified sent" % n)
                without_date = sorted((h, v) for h, v in headers if h != "date" and h != "content-length")
                headers_by_variant.setdefault(variant, set()).add(tuple(without_date))
        # Manifests, init segments, audio and subtitles as they are.
        for path in ("index.m3u8", "manifest.mpd", "video/index.m3u8", "video/init.mp4", "video/360p/init.mp4",
                     "audio/index.m3u8", "audio/init.mp4", "audio/seg_0.m4s", "subtitles/index.vtt"):
            status, _, body = curl("%s/t/%s/%s" % (a.base, t, path))
            check(status == 200 and body == open(os.path.join(a.title, path), "rb").read(), "%s: %s" % (s, path))
    all_headers = headers_by_variant.get("a", set()) | headers_by_variant.get("b", set())
    check(len(all_headers) == 1 and len(headers_by_variant) == 2,
          "video segment headers differ apart from Date and Content-Length: %r" % all_headers)
    # Equal sizes give equal Content-Length for a and b of one position.
    n = next(i for i in range(a.segments) if expected[sessions[0]][i] != expected[sessions[1]][i])
    lengths = {dict(curl("%s/t/%s/video/seg_%d.m4s" % (a.base, tokens[s], n))[1])["content-length"] for s in sessions}
    check(len(lengths) == 1, "Content-Length differs between a and b of seg_%d" % n)
    # A byte range never shows the unmasked box: either the whole masked
    # file or the masked bytes of the range.
    for first, last in ((28, 40), (0, 3), (33, 33)):
        variant = "ab"[int(expected[sessions[0]][n])]
        want = masked(open(os.path.join(video, variant, "seg_%d.m4s" % n), "rb").read())
        status, _, body = curl("%s/t/%s/video/seg_%d.m4s" % (a.base, tokens[sessions[0]], n),
                               ("-r", "%d-%d" % (first, last)))
        check((status == 200 and body == want) or (status == 206 and body == want[first:last + 1]),
              "range %d-%d of seg_%d: status %d, %r" % (first, last, n, status, body[:16]))
    end_group("two sessions' segments, manifests and headers")

    # 3. Refusals: tokens, hidden folders, traversal.
    t = tokens[sessions[0]]
    raw = bytearray(t.encode())
    raw[len(raw) // 2] = ord("A") if raw[len(raw) // 2] != ord("A") else ord("B")
    altered = raw.decode()
    forged = run(a, a.marktoken, "issue", "--key", os.path.join(a.work, "forged.key"), "--session", sessions[0])
    kinds = {k: run(a, a.helper, "token", token_key, sessions[0], k)
             for k in ("expired", "alg-es256", "key-version-2", "untagged", "version-2", "bad-session", "no-exp",
                       "trailing-byte", "indefinite")}
    seg = "video/seg_0.m4s"
    refused = [
        ("no token", "/" + seg, 403),
        ("forged token", "/t/%s/%s" % (forged, seg), 403),
        ("altered token", "/t/%s/%s" % (altered, seg), 403),
        ("expired token", "/t/%s/%s" % (kinds["expired"], seg), 403),
        ("wrong algorithm", "/t/%s/%s" % (kinds["alg-es256"], seg), 403),
        ("unknown key version", "/t/%s/%s" % (kinds["key-version-2"], seg), 403),
        ("token version 2", "/t/%s/%s" % (kinds["version-2"], seg), 403),
        ("session id with a space", "/t/%s/%s" % (kinds["bad-session"], seg), 403),
        ("no expiry", "/t/%s/%s" % (kinds["no-exp"], seg), 403),
        ("trailing byte", "/t/%s/%s" % (kinds["trailing-byte"], seg), 403),
        ("indefinite array", "/t/%s/%s" % (kinds["indefinite"], seg), 403),
        ("padded token", "/t/%s=/%s" % (t, seg), 403),
        ("malformed token", "/t/not*a*token/" + seg, 403),
        ("empty token", "/t//" + seg, 403),
        ("token under another prefix", "/T/%s/%s" % (t, seg), 403),
        ("token after the path", "/t/%s/video/%s/seg_0.m4s" % (t, t), 404),
        ("direct a", "/video/a/seg_0.m4s", 403),
        ("direct b", "/video/b/seg_0.m4s", 403),
        ("direct pace info", "/video/WMPaceInfo/seg_0.m4s", 403),
        ("a with token", "/t/%s/video/a/seg_0.m4s" % t, 403),
        ("b with token", "/t/%s/video/b/seg_0.m4s" % t, 403),
        ("rendition a with token", "/t/%s/video/360p/a/seg_0.m4s" % t, 403),
        ("pace info with token", "/t/%s/video/WMPaceInfo/seg_0.m4s" % t, 403),
        ("dot segments", "/t/%s/video/../video/a/seg_0.m4s" % t, 403),
        ("encoded dots", "/t/%s/video/%%2e%%2e/video/b/seg_0.m4s" % t, 403),
        ("encoded slashes", "/t/%s/video%%2Fa%%2Fseg_0.m4s" % t, 403),
        ("encoded letter", "/t/%s/video/%%61/seg_0.m4s" % t, 403),
        ("encoded backslash", "/t/%s/video%%5Ca%%5Cseg_0.m4s" % t, 403),
        ("double slash", "/t/%s//video/seg_0.m4s" % t, 403),
        ("hidden file", "/t/%s/video/.seg_0.m4s" % t, 403),
        ("above the root", "/t/%s/../../../etc/passwd" % t, 400),
        ("missing segment", "/t/%s/video/seg_9999.m4s" % t, 404),
        ("leading zero", "/t/%s/video/seg_01.m4s" % t, 404),
    ]
    secrets = [open(os.path.join(a.title, "video", v, "seg_0.m4s"), "rb").read() for v in "ab"]
    for name, path, status_wanted in refused:
        status, _, body = curl(a.base + path)
        check(status == status_wanted, "%s: status %d, wanted %d" % (name, status, status_wanted))
        check(not any(s[40:] in body for s in secrets), "%s: served a variant's bytes" % name)
    # One token has one text: the COSE_Mac0 without its CWT tag is refused.
    check(curl("%s/t/%s/%s" % (a.base, kinds["untagged"], seg))[0] == 403, "untagged token accepted")
    end_group("refusals and traversal")

    # 4. The crafted-token table, which marktoken verify answers too: every
    #    token gets the table's answer (a valid one reaches the title, where
    #    crafted/NAME is missing, 404; a refused one is logged with its reason).
    crafted = [line.split(" ", 2) for line in run(a, a.helper, "crafted", token_key).splitlines()]
    for name, outcome, token in crafted:
        status, _, _ = curl("%s/t/%s/crafted/%s" % (a.base, token, name))
        check(status == (404 if outcome == "valid" else 403), "crafted %s: status %d" % (name, status))
    log = open(os.path.join(a.state, "access.log")).read()
    for name, outcome, token in crafted:
        m = re.search(r"GET /t/-/crafted/%s \d+ \d+ session=\S+ position=\S+ variant=\S+ reason=(\S+)"
                      % re.escape(name), log)
        reason = m.group(1) if m else "not logged"
        check(reason == ("-" if outcome == "valid" else outcome), "crafted %s: reason %s, wanted %s"
              % (name, reason, outcome))
    end_group("%d crafted tokens answered as the table says" % len(crafted))

    # 4b. Video segments have a path of their own, which reads the tokens
    #     marktoken issues by position: every token gets the answer and the
    #     logged reason there that the general path (the title's other
    #     files) gives it. The crafted table, the refused tokens above and
    #     tokens at the edges of that reading (head sizes of the session id,
    #     the operator and the key version; a forged MAC) alike.
    log_path = os.path.join(a.state, "access.log")
    port = int(a.base.rsplit(":", 1)[1])

    def answers(paths):
        """The status of each request and the reason its access log line
        names: one keep-alive connection, so nginx logs them in order."""
        before = os.path.getsize(log_path)
        statuses = []
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        for path in paths:
            try:
                conn.request("GET", path)
                response = conn.getresponse()
            except (http.client.HTTPException, OSError):
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                conn.request("GET", path)
                response = conn.getresponse()
            response.read()
            statuses.append(response.status)
        conn.close()
        lines = []
        for _ in range(200):
            with open(log_path, "rb") as f:
                f.seek(before)
                lines = f.read().decode().splitlines()
            if len(lines) >= len(paths):
                break
            time.sleep(0.01)
        out = []
        for k, path in enumerate(paths):
            logged = "/t/-/" + path.split("/", 3)[3]
            m = re.search(r" GET (\S+) \d+ \d+ .* reason=(\S+) ", lines[k]) if k < len(lines) else None
            out.append((statuses[k], m.group(2) if m and m.group(1) == logged else "not logged"))
        return out

    issued = []
    for session in ("s", "v" * 23, "w" * 24, "x" * 64, "a.b~c_d-e"):
        issued.append(run(a, a.marktoken, "issue", "--key", token_key, "--session", session))
    for operator in ("0", "23", "24", "255", "256", "65535", "65536", "4294967295"):
        issued.append(run(a, a.marktoken, "issue", "--key", token_key, "--session", "op", "--operator", operator))
    for version in ("2", "24", "65536"):
        issued.append(run(a, a.marktoken, "issue", "--key", token_key, "--session", "kv", "--key-version", version))
    issued.append(run(a, a.marktoken, "issue", "--key", token_key, "--session", "opt", "--segment-duration",
                      "2000/1000", "--pattern-length", "300"))
    every = [*(c[2] for c in crafted), *issued, *kinds.values(), forged, altered, tokens[sessions[0]]]
    paths = []
    for i, token in enumerate(every):
        paths += ["/t/%s/index.m3u8" % token, "/t/%s/video/seg_%d.m4s" % (token, i % a.segments)]
    got = answers(paths)
    for i in range(len(every)):
        general, segment = got[2 * i], got[2 * i + 1]
        check(general in ((200, "-"), (403, general[1])) and general[1] != "not logged",
              "token %d: general path answered %r" % (i, general))
        check(segment == general, "token %d: video segment answered %r, general path %r" % (i, segment, general))
    end_group("%d tokens answered alike for video segments and other files" % len(every))

    # 5. Requests with a body are refused before nginx reads it, whatever
    #    their size, and nginx's own messages about a request reach
    #    error.log only with the token masked.
    t = tokens[sessions[0]]
    body = os.path.join(a.work, "body.bin")
    with open(body, "wb") as f:
        f.write(b"x" * 2000000)
    for extra in (["-X", "POST", "--data-binary", "@" + body], ["-X", "PUT", "-H", "Transfer-Encoding: chunked",
                                                                  "--data-binary", "@" + body],
                  ["-X", "POST", "--data-binary", "small"]):
        status = curl("%s/t/%s/index.m3u8" % (a.base, t), extra)[0]
        check(status == 413, "%s: status %d, wanted 413" % (" ".join(extra[:2]), status))
    # Only the header: nginx would wait for the body or log its size.
    import socket
    with socket.create_connection(("127.0.0.1", int(a.base.rsplit(":", 1)[1])), timeout=10) as conn:
        conn.sendall(("POST /t/%s/index.m3u8 HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" % t).encode())
        answer = conn.recv(200).decode("latin1")
        check(answer.startswith("HTTP/1.1 413"), "Content-Length only: %r" % answer[:40])
    # A symbolic link loop in the title makes nginx write a message with the
    # request line (and the referrer) of the request that met it.
    status = curl("%s/t/%s/loop/seg.txt" % (a.base, t), ["-e", "%s/t/%s/index.m3u8" % (a.base, t)])[0]
    check(status == 404, "symbolic link loop: status %d" % status)
    time.sleep(0.3)  # the filter appends the lines as they come
    errors = open(os.path.join(a.state, "error.log")).read()
    check("/t/-/loop/seg.txt" in errors, "nginx's message about the loop is not in error.log: %r" % errors[-300:])
    end_group("bodies refused, nginx's messages masked")

    # 6. The access log shows each session's sequence and no token at all.

    log = open(os.path.join(a.state, "access.log")).read()
    errors = open(os.path.join(a.state, "error.log")).read()
    for s in sessions:
        seen = {}
        for m in re.finditer(r"GET /t/-/video/seg_(\d+)\.m4s 200 \d+ session=%s position=(\d+) variant=([ab])"
                             % re.escape(s), log):
            check(m.group(1) == m.group(2), "logged position %s for seg_%s" % (m.group(2), m.group(1)))
            seen[int(m.group(1))] = m.group(3)
        logged = "".join("01"[seen[n] == "b"] if n in seen else "?" for n in range(a.segments))
        check(logged == expected[s], "%s: log shows %s, session function %s" % (s, logged, expected[s]))
    for what, text in (("access log", log), ("error log", errors)):
        for token in [*tokens.values(), forged, altered, *kinds.values(), *(c[2] for c in crafted)]:
            if len(token) < 43:
                continue
            check(token not in text and token[-43:] not in text, "%s holds a token" % what)
    check("reason=expired" in log and "reason=bad-mac" in log and "reason=wrong-alg" in log
          and "reason=unknown-key-version" in log and "reason=bad-path" in log, "refusal reasons not logged")
    end_group("access log")


if __name__ == "__main__":
    main()
