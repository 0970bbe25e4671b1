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
edgeprep.py view DIR VIEW
    makes the masked serving view of a title with in-band wmpi boxes: for
    every video segment pair of DIR, VIEW/video/.../a|b/seg_N.m4s, a new
    file (VIEW must be an empty folder of the caller's) holding the
    segment's bytes with the content of its wmpi box overwritten with 0xFF.
    The mask is applied to the copy itself, so what the edge serves is
    what was masked here, whatever happens to the title meanwhile; the a
    and b copies of a pair are checked to be of equal size. Prints the
    number of files and bytes written. Status 1 with one line on a fault.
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


def wmpi_content(head):
    """The bytes [begin, end) to overwrite in a segment that starts with
    HEAD: the content of a top-level wmpi box right after styp (end may lie
    beyond the file); None without such a box. The same rule as the load
    client's masked()."""
    if len(head) < 16 or head[4:8] != b"styp":
        return None
    at = int.from_bytes(head[0:4], "big")
    if at < 8 or len(head) < at + 8 or head[at + 4:at + 8] != b"wmpi":
        return None
    size = int.from_bytes(head[at:at + 4], "big")
    return (at + 8, at + size) if size >= 8 else None


def pairs_of(root):
    """Every video segment pair of the title as (folder relative to root,
    name), after checking that both files are there, regular and of equal
    size."""
    video = os.path.join(root, "video")
    if not os.path.isdir(video):
        fail("the title has no video folder: " + root)
    found = []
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
            found.append((rel, n))
        dirs[:] = [d for d in dirs if d not in ("a", "b", "WMPaceInfo")]
    if not found:
        fail("the title has no video segment pairs (video/a/seg_N.m4s, video/b/seg_N.m4s): " + root)
    return found


def has_wmpi(path):
    with open(path, "rb") as f:
        return wmpi_content(f.read(64)) is not None


def title(root):
    wmpi = False
    for rel, n in pairs_of(root):
        wmpi = wmpi or has_wmpi(os.path.join(root, rel, "a", n)) or has_wmpi(os.path.join(root, rel, "b", n))
    print("wmpi" if wmpi else "plain")


def masked_copy(source, target):
    """Copies SOURCE into the new file TARGET and masks the copy's wmpi box;
    returns the copy's size."""
    src = os.open(source, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(src).st_mode):
            fail("%s is not a regular file" % source)
        # A new file, never one that is there (or a link planted there).
        dst = os.open(target, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o640)
        try:
            size = 0
            while True:
                try:
                    done = os.copy_file_range(src, dst, 1 << 24)
                except OSError:  # file systems without it: read and write
                    chunk = os.read(src, 1 << 20)
                    done = len(chunk)
                    if done:
                        os.write(dst, chunk)
                if done == 0:
                    break
                size += done
            content = wmpi_content(os.pread(dst, 64, 0))
            if content is not None and content[0] < size:
                end = min(content[1], size)
                os.pwrite(dst, b"\xff" * (end - content[0]), content[0])
                if os.pread(dst, end - content[0], content[0]) != b"\xff" * (end - content[0]):
                    fail("the wmpi box of %s could not be masked" % target)
        finally:
            os.close(dst)
    finally:
        os.close(src)
    return size


def view(root, out):
    if not os.path.isdir(out) or os.path.islink(out) or os.listdir(out):
        fail("the view folder is not an empty folder: " + out)
    files = total = 0
    for rel, n in pairs_of(root):
        sizes = []
        for variant in "ab":
            where = os.path.join(out, rel, variant)
            os.makedirs(where, mode=0o750, exist_ok=True)
            sizes.append(masked_copy(os.path.join(root, rel, variant, n), os.path.join(where, n)))
        if sizes[0] != sizes[1]:
            fail("%s/a/%s and %s/b/%s differ in size" % (rel, n, rel, n))
        files += 2
        total += sizes[0] + sizes[1]
    print("%d files, %d bytes" % (files, total))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "key":
        key(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "title":
        title(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "view":
        try:
            view(sys.argv[2], sys.argv[3])
        except OSError as e:  # a full disk, a file gone meanwhile
            fail("the masked view cannot be written: %s: %s" % (e.strerror, os.path.basename(e.filename or "")))
    else:
        fail("usage: edgeprep.py key FILE token|session | title DIR | view DIR VIEW")


if __name__ == "__main__":
    main()
