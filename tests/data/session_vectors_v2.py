#!/usr/bin/env python3
"""The biased session function written a second time, with Python's hmac,
from its definition alone: prints the known-answer file, or with --check FILE
recomputes every answer of FILE and exits non-zero on the first difference.

  bias of segment N (cutoff t = 1 / (300 c)):
    for a = 0 .. 63: E = HMAC-SHA256(key, b"markwel-bias-v2\\0" + u64be(N) + u32be(a))
      for j = 0 .. 3: x, y = u32be(E[8j:8j+4]) / 2^32, u32be(E[8j+4:8j+8]) / 2^32
        r = x*x + y*y; if 0 < r < 1 and t <= x*x / r <= 1 - t: p = x*x / r, done
    P = min(65535, max(1, floor(p * 65536 + 0.5)))
  bit of session S at N:
    D = HMAC-SHA256(key, b"markwel-ab-v2\\0" + u64be(N >> 4) + S); v = u16be(D[2q:2q+2]), q = N & 15
    bit = 1 if v < P else 0
"""
import hashlib
import hmac
import json
import math
import struct
import sys


def bias_level(key, colluders, n):
    t = 1.0 / (300.0 * colluders)
    p = 0.5
    for attempt in range(64):
        e = hmac.new(key, b"markwel-bias-v2\x00" + struct.pack(">QI", n, attempt), hashlib.sha256).digest()
        for j in range(4):
            x = struct.unpack(">I", e[8 * j:8 * j + 4])[0] / 4294967296.0
            y = struct.unpack(">I", e[8 * j + 4:8 * j + 8])[0] / 4294967296.0
            xx = x * x
            r = xx + y * y
            if 0 < r < 1 and t <= xx / r <= 1 - t:
                p = xx / r
                return min(65535, max(1, math.floor(p * 65536 + 0.5)))
    return min(65535, max(1, math.floor(p * 65536 + 0.5)))


def bit(key, colluders, session, n):
    d = hmac.new(key, b"markwel-ab-v2\x00" + struct.pack(">Q", n >> 4) + session.encode(), hashlib.sha256).digest()
    q = n & 15
    value = d[2 * q] * 256 + d[2 * q + 1]
    return 1 if value < bias_level(key, colluders, n) else 0


KEYS = ["000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
        "6d61726b77656c642d62656e63682d6b65792d30303030303030303030303031"]
SESSIONS = ["0", "viewer-1", "x" * 64]
SEGMENTS = [0, 1, 15, 16, 17, 255, 256, 1000, 65536, 2 ** 40 + 3, 2 ** 48 + 5]


def generate():
    vectors = []
    for key in KEYS:
        for colluders in (2, 4):
            for session in SESSIONS:
                for n in SEGMENTS:
                    k = bytes.fromhex(key)
                    vectors.append({"key": key, "colluders": colluders, "sessionId": session, "segment": n,
                                    "bias": bias_level(k, colluders, n), "bit": bit(k, colluders, session, n)})
    k = bytes.fromhex(KEYS[0])
    runs = [{"key": KEYS[0], "colluders": 4, "sessionId": "viewer-1", "first": 0,
             "biases": [bias_level(k, 4, n) for n in range(40)],
             "bits": "".join(str(bit(k, 4, "viewer-1", n)) for n in range(40))}]
    return {"description": __doc__.split("\n\n")[1].strip(), "vectors": vectors, "runs": runs}


def write(data):
    lines = ["{", ' "description": %s,' % json.dumps(data["description"]), ' "vectors": [']
    lines.append(",\n".join("  " + json.dumps(v) for v in data["vectors"]))
    lines.append(" ],")
    lines.append(' "runs": [')
    lines.append(",\n".join("  " + json.dumps(r) for r in data["runs"]))
    lines.append(" ]")
    lines.append("}")
    return "\n".join(lines) + "\n"


def check(path):
    data = json.load(open(path))
    count = 0
    for v in data["vectors"]:
        k = bytes.fromhex(v["key"])
        got = (bias_level(k, v["colluders"], v["segment"]), bit(k, v["colluders"], v["sessionId"], v["segment"]))
        if got != (v["bias"], v["bit"]):
            print("differs: %r gives %r" % (v, got))
            return 1
        count += 1
    for r in data["runs"]:
        k = bytes.fromhex(r["key"])
        n0 = r["first"]
        if [bias_level(k, r["colluders"], n0 + i) for i in range(len(r["biases"]))] != r["biases"]:
            print("run of biases differs")
            return 1
        if "".join(str(bit(k, r["colluders"], r["sessionId"], n0 + i)) for i in range(len(r["bits"]))) != r["bits"]:
            print("run of bits differs")
            return 1
    print("%d vectors and %d runs agree" % (count, len(data["runs"])))
    return 0 if count > 0 else 1


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        sys.exit(check(sys.argv[2]))
    sys.stdout.write(write(generate()))
