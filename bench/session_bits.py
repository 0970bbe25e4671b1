#!/usr/bin/env python3
"""A session's symbol for every segment of a title, one a line: 0 outside the
payload (where both outputs are the same), else the session's bit from the
keyed derivation of the session function: version 1, or with COLLUDERS the
biased code of version 2 built for that many colluders (its derivation as
tests/data/session_vectors_v2.py writes it).

    bench/session_bits.py KEY_HEX SESSION SEGMENTS [COLLUDERS]
"""
import hashlib
import hmac
import os
import struct
import sys

key, session, count = bytes.fromhex(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3])
colluders = int(sys.argv[4]) if len(sys.argv) > 4 else 0
if colluders:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data"))
    from session_vectors_v2 import bit as biased_bit
blocks = {}
for n in range(count):
    if n < 2 or (n - 2) % 130 < 18:
        print(0)
        continue
    if colluders:
        print(biased_bit(key, colluders, sys.argv[2], n))
        continue
    b = n >> 8
    if b not in blocks:
        blocks[b] = hmac.new(key, b"markwel-ab-v1\x00" + struct.pack(">Q", b) + session, hashlib.sha256).digest()
    p = n & 255
    print((blocks[b][p >> 3] >> (7 - (p & 7))) & 1)
