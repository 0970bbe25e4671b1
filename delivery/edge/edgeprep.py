#!/usr/bin/env python3
"""What serve.sh checks before it starts or reloads the edge.

edgeprep.py key FILE
    reads a key file by the rules of the programs' key loader: opened
    without waiting (a FIFO never blocks), a regular file of at most 4096
    bytes, exactly 64 hexadecimal digits with only ASCII white space (space,
    tab, line feed, carriage return, vertical tab, form feed) around them.
    Prints the 64 digits in lower case on standard output; on a bad file one
    line on standard error (never any of the file's content) and status 1.
edgeprep.py title DIR
    checks that every video segment of the title has both variants, a/ and
    b/, of equal size (a missing or shorter variant would answer one
    variant's viewers differently from the other's), and prints "wmpi" when
    the segments carry in-band wmpi boxes after styp, "plain" otherwise.
    Status 1 with one line naming the first fault.
"""
import os
import re
import stat
import sys

kMaxKeyFile = 4096
kSpace = b" \t\n\r\v\f"
kSegment = re.compile(r"^seg_(0|[1-9][0-9]{0,14})\.m4s$")


def fail(message):
    print("!!! ERROR !!! serve.sh: " + message, file=sys.stderr)
    sys.exit(1)


def key(path, what):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        fail("%s key file cannot be opened: %s" % (what, e.strerror))
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            fail("%s key file is not a regular file" % what)
        if info.st_size > kMaxKeyFile:
            fail("%s key file is larger than 4096 bytes" % what)
        data = b""
        while True:
            chunk = os.read(fd, kMaxKeyFile + 1 - len(data))
            if not chunk:
                break
            data += chunk
            if len(data) > kMaxKeyFile:
                fail("%s key file is larger than 4096 bytes" % what)
    finally:
        os.close(fd)
    digits = data.strip(kSpace)
    if not re.fullmatch(rb"[0-9A-Fa-f]{64}", digits):
        fail("%s key file does not hold exactly 64 hexadecimal digits" % what)
    sys.stdout.write(digits.decode().lower() + "\n")


def has_wmpi(path):
    with open(path, "rb") as f:
        head = f.read(64)
    if len(head) < 16 or head[4:8] != b"styp":
        return False
    at = int.from_bytes(head[0:4], "big")
    return len(head) >= at + 8 and head[at + 4:at + 8] == b"wmpi"


def title(root):
    video = os.path.join(root, "video")
    if not os.path.isdir(video):
        fail("the title has no video folder: " + root)
    wmpi = False
    pairs = 0
    for folder, dirs, _ in os.walk(video):
        dirs.sort()
        if "a" not in dirs and "b" not in dirs:
            continue
        names = {}
        for variant in "ab":
            where = os.path.join(folder, variant)
            names[variant] = set(n for n in os.listdir(where) if kSegment.match(n)) if os.path.isdir(where) else set()
        rel = os.path.relpath(folder, root)
        for n in sorted(names["a"] ^ names["b"]):
            fail("%s/%s/%s has no counterpart in %s/%s/" % (rel, "a" if n in names["a"] else "b", n, rel,
                                                          "b" if n in names["a"] else "a"))
        for n in sorted(names["a"]):
            a, b = os.path.join(folder, "a", n), os.path.join(folder, "b", n)
            if not (os.path.isfile(a) and os.path.isfile(b)):
                fail("%s/a/%s or %s/b/%s is not a regular file" % (rel, n, rel, n))
            if os.path.getsize(a) != os.path.getsize(b):
                fail("%s/a/%s and %s/b/%s differ in size" % (rel, n, rel, n))
            wmpi = wmpi or has_wmpi(a) or has_wmpi(b)
            pairs += 1
        dirs[:] = [d for d in dirs if d not in ("a", "b", "WMPaceInfo")]
    if pairs == 0:
        fail("the title has no video segment pairs (video/a/seg_N.m4s, video/b/seg_N.m4s): " + root)
    print("wmpi" if wmpi else "plain")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "key":
        key(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "title":
        title(sys.argv[2])
    else:
        fail("usage: edgeprep.py key FILE token|session | title DIR")


if __name__ == "__main__":
    main()
