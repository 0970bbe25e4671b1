#!/usr/bin/env python3
"""The masked view edgeprep.py writes for a title with wmpi boxes: a table
of segment heads, each copied with exactly the content of a wmpi box right
after styp overwritten with 0xFF and nothing else changed, and the
refusals (a view folder that is not empty, a pair of unequal size).

view_checks.py EDGEPREP WORK_DIR"""
import os
import shutil
import struct
import subprocess
import sys

edgeprep, work = sys.argv[1], sys.argv[2]


def box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


styp = box(b"styp", b"cmfs\0\0\0\0cmfsmsdh")
wmpi = b"\0\0\0\x0dwmpi\x01\x01\x80\x05\xe0"
mdat = box(b"mdat", b"payload " * 40)
# name: (file, the bytes [begin, end) that must come out as 0xFF)
cases = {
    "box after styp": (styp + wmpi + mdat, (32, 37)),
    "no box": (styp + mdat, None),
    "box that ends the file": (styp + wmpi, (32, 37)),
    "box cut short by the end of the file": (styp + wmpi[:10], (32, 34)),
    "box larger than the file": (styp + b"\0\0\x01\x00wmpi" + b"\x01" * 20, (32, 52)),
    "empty box": (styp + b"\0\0\0\x08wmpi" + mdat, None),
    "box after another box": (styp + box(b"free", b"") + wmpi + mdat, None),
    "no styp": (box(b"ftyp", b"x" * 16) + wmpi + mdat, None),
    "empty file": (b"", None),
}

failures = []
root = os.path.join(work, "view-title")
shutil.rmtree(root, ignore_errors=True)
names = {}
for i, (name, (data, _)) in enumerate(cases.items()):
    names[name] = "seg_%d.m4s" % i
    for v, variant in enumerate("ab"):
        os.makedirs(os.path.join(root, "video", variant), exist_ok=True)
        # The variants differ in one byte of the box, where there is one.
        other = bytearray(data)
        if v and len(other) > 33:
            other[33] ^= 1
        with open(os.path.join(root, "video", variant, names[name]), "wb") as f:
            f.write(bytes(other) if v else data)
out = os.path.join(work, "view-out")
shutil.rmtree(out, ignore_errors=True)
os.mkdir(out)
run = subprocess.run([sys.executable, edgeprep, "view", root, out], capture_output=True, text=True)
if run.returncode != 0:
    sys.exit("FAIL: edgeprep.py view: %s" % run.stderr.strip())
for name, (data, span) in cases.items():
    for variant in "ab":
        with open(os.path.join(root, "video", variant, names[name]), "rb") as f:
            want = bytearray(f.read())
        if span:
            want[span[0]:span[1]] = b"\xff" * (span[1] - span[0])
        path = os.path.join(out, "video", variant, names[name])
        with open(path, "rb") as f:
            got = f.read()
        if got != bytes(want):
            failures.append("%s (%s): the copy is %r" % (name, variant, got[:40]))
        if os.path.islink(path) or os.stat(path).st_nlink != 1:
            failures.append("%s (%s): the copy is not a file of its own" % (name, variant))

# Refused: a folder that already holds something; a pair of unequal size.
refusals = {"a view folder that is not empty": out}
with open(os.path.join(root, "video", "b", names["no box"]), "ab") as f:
    f.write(b"x")
again = os.path.join(work, "view-again")
shutil.rmtree(again, ignore_errors=True)
os.mkdir(again)
refusals["a pair of unequal size"] = again
for name, where in refusals.items():
    run = subprocess.run([sys.executable, edgeprep, "view", root, where], capture_output=True, text=True)
    if run.returncode != 1 or not run.stderr.startswith("!!! ERROR !!! serve.sh: ") or run.stderr.count("\n") != 1:
        failures.append("%s: status %d, %r" % (name, run.returncode, run.stderr))

for f in failures:
    print("FAIL: " + f, file=sys.stderr)
if failures:
    sys.exit(1)
print("masked view: %d cases copied and masked as expected, %d refusals" % (len(cases), len(refusals)))
