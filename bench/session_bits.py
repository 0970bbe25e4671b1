#!/usr/bin/env python3
"""A session's symbol for every segment of a title, one a line: 0 outside the
payload (where both outputs are the same), else the session's bit from the
keyed derivation of the session function.

    bench/session_bits.py KEY_HEX SESSION SEGMENTS
"""
import hashlib
import hmac
import struct
import sys

key, session, count = bytes.fromhex(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3])
blocks = {}
for n in range(count):
    if n < 2 or (n - 2) % 130 < 18:
        print(0)
        continue
    b = n >> 8
    if b not in blocks:
        blocks[b] = hmac.new(key, b"markwel-ab-v1\x00" + struct.pack(">Q", b) + session, hashlib.sha256).digest()
    p = n & 255
    print((blocks[b][p >> 3] >> (7 - (p & 7))) & 1)
