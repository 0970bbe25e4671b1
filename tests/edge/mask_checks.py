#!/usr/bin/env python3
"""Checks that a running edge masks every in-band wmpi box of a title and
that a segment's response does not tell its variant: every video segment
of every rendition, fetched by sessions that get a and sessions that get
b, is the masked file of its variant, has no unmasked box in any byte,
and carries the same status, headers and length for both variants; byte
ranges over the box are answered (206) with masked bytes only. Exits
non-zero after printing every failure."""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "delivery", "edge"))
from loadtest import masked  # noqa: E402

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, file=sys.stderr)


def curl(url, extra=()):
    out = subprocess.run(["curl", "-s", "-D", "-", "-o", "-", *extra, url], capture_output=True, check=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = tuple(sorted((k.lower(), v.strip()) for k, _, v in (l.partition(":") for l in lines[1:]) if
                           k.lower() != "date"))
    return status, headers, body


def main():
    p = argparse.ArgumentParser()
    for name in ("base", "title", "marktoken", "helper", "token-key", "session-key"):
        p.add_argument("--" + name, required=True)
    a = p.parse_args()
    video = os.path.join(a.title, "video")
    # Every pair folder of the title and its segment numbers.
    folders = {}
    for folder, dirs, _ in os.walk(video):
        if "a" in dirs:
            rel = os.path.relpath(folder, video)
            folders["" if rel == "." else rel + "/"] = sorted(
                int(m.group(1)) for m in (re.match(r"^seg_([0-9]+)\.m4s$", n) for n in os.listdir(os.path.join(folder, "a")))
                if m)
    count = max(max(ns) for ns in folders.values()) + 1
    sessions = ["mask-%d" % i for i in range(6)]
    rows = subprocess.run([a.helper, "bits", a.session_key, str(count), *sessions], capture_output=True, text=True,
                          check=True).stdout.split()
    bits = dict(zip(rows[0::2], rows[1::2]))
    tokens = {s: subprocess.run([a.marktoken, "issue", "--key", a.token_key, "--session", s], capture_output=True,
                                text=True, check=True).stdout.strip() for s in sessions}
    boxes = both = 0
    for rendition, numbers in sorted(folders.items()):
        for n in numbers:
            answers = {}
            for s in sessions:
                variant = "ab"[int(bits[s][n])]
                status, headers, body = curl("%s/t/%s/video/%sseg_%d.m4s" % (a.base, tokens[s], rendition, n))
                with open(os.path.join(video, rendition, variant, "seg_%d.m4s" % n), "rb") as f:
                    raw = f.read()
                check(status == 200 and body == masked(raw),
                      "%sseg_%d for %s: status %d, not the masked %s file" % (rendition, n, s, status, variant))
                if raw[28:32] == b"wmpi":
                    boxes += 1
                    check(body[32:37] == b"\xff" * min(5, len(raw) - 32),
                          "%sseg_%d for %s: the wmpi box is not masked" % (rendition, n, s))
                answers.setdefault(variant, set()).add((status, headers))
            both += len(answers) == 2
            seen = set().union(*answers.values())
            check(len(seen) == 1, "%sseg_%d: the variants answer with different headers: %r" % (rendition, n, seen))
            # Ranges over the box: only masked bytes, for either variant.
            for s in sessions[:2]:
                variant = "ab"[int(bits[s][n])]
                with open(os.path.join(video, rendition, variant, "seg_%d.m4s" % n), "rb") as f:
                    want = masked(f.read())
                for first, last in ((24, 40), (33, 33)):
                    if last >= len(want):
                        continue
                    status, _, body = curl("%s/t/%s/video/%sseg_%d.m4s" % (a.base, tokens[s], rendition, n),
                                           ("-r", "%d-%d" % (first, last)))
                    check(status == 206 and body == want[first:last + 1],
                          "%sseg_%d range %d-%d for %s: status %d, %r" % (rendition, n, first, last, s, status, body))
    check(boxes > 0 and both > 0, "no wmpi boxes, or no position served as both variants")
    if failures:
        print("%d failures in the masking checks" % len(failures), file=sys.stderr)
        sys.exit(1)
    print("masking: %d responses with a wmpi box, all masked; a and b answer alike" % boxes)


if __name__ == "__main__":
    main()
