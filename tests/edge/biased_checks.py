#!/usr/bin/env python3
"""Checks a running edge that serves a title with the biased session
function (session-function.json): the njs function against the known
answers of tests/data/session-vectors-v2.json, and two sessions' served
segments against the independent Python implementation of that function.
Exits non-zero on the first failed group."""
import argparse
import json
import os
import re
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "data"))
from edge_checks import check, curl, end_group, masked  # noqa: E402
from session_vectors_v2 import bit  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    for name in ("base", "title", "marktoken", "work", "vectors"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--segments", type=int, required=True)
    a = p.parse_args()

    vectors = json.load(open(a.vectors))
    groups = {}
    for v in vectors["vectors"]:
        groups.setdefault((v["key"], v["colluders"], v["sessionId"]), []).append(v)
    for (key, colluders, session), rows in groups.items():
        segments = ",".join(str(v["segment"]) for v in rows)
        status, _, body = curl("%s/_test/bits?key=%s&session=%s&segments=%s&function=2:%d" % (
            a.base, key, session, segments, colluders))
        expected = "".join(str(v["bit"]) for v in rows)
        check(status == 200 and body.decode() == expected,
              "v2 vectors of session %r, %d colluders: %r != %r" % (session, colluders, body, expected))
    for r in vectors["runs"]:
        n = len(r["bits"])
        status, _, body = curl("%s/_test/bits?key=%s&session=%s&segments=%s&function=2:%d" % (
            a.base, r["key"], r["sessionId"], ",".join(str(r["first"] + i) for i in range(n)), r["colluders"]))
        check(body.decode() == r["bits"], "v2 run of session %r" % r["sessionId"])
    end_group("njs biased session function against %d known answers" % len(vectors["vectors"]))

    text = open(os.path.join(a.title, "session-function.json")).read()
    colluders = int(re.fullmatch(r'\{"sessionFunction": 2, "colluders": ([0-9]+)\}\n', text).group(1))
    key = bytes.fromhex(open(os.path.join(a.work, "session.key")).read().strip())
    video = os.path.join(a.title, "video")
    sequences = {}
    for s in ("carol-3", "dave.4"):
        token = subprocess.run([a.marktoken, "issue", "--key", os.path.join(a.work, "token.key"), "--session", s,
                                "--ttl", "600"], capture_output=True, text=True, check=True).stdout.strip()
        sequences[s] = ""
        for n in range(a.segments):
            variant = "ab"[bit(key, colluders, s, n)]
            sequences[s] += variant
            status, _, body = curl("%s/t/%s/video/seg_%d.m4s" % (a.base, token, n))
            want = masked(open(os.path.join(video, variant, "seg_%d.m4s" % n), "rb").read())
            check(status == 200 and body == want, "%s seg_%d: not variant %s of the biased function" % (s, n, variant))
    check(len(set(sequences.values())) == 2, "the two sessions' biased sequences should differ")
    end_group("two sessions served by the biased session function (%d colluders)" % colluders)


if __name__ == "__main__":
    main()
