#!/usr/bin/env python3
"""Lays out a small packaged title for the edge's tests.

make_fixture.py OUT_DIR SEGMENTS [--wmpi] [--segment-bytes N]

Follows the packaged-title layout: manifests, video/init.mp4,
video/a/seg_N.m4s and video/b/seg_N.m4s of equal size but different bytes,
video/WMPaceInfo/seg_N.m4s, audio/, subtitles/, and a second rendition in
video/360p/ whose seg_2.m4s is only a few dozen bytes, and loop/seg.txt, a
symbolic link to itself. Segment files start with a styp box and, with --wmpi, a wmpi
box naming the variant, as the packager writes them. --segment-bytes pads
every video segment of the main rendition to about N bytes (a load test's
title of real sizes).
"""
import os
import struct
import sys


def box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind + payload


def segment(variant, n, wmpi, tiny=False, size=0):
    data = box(b"styp", b"cmfs\0\0\0\0cmfsmsdh")
    if wmpi:
        data += b"\0\0\0\x0dwmpi" + bytes([1, variant, 0x80 | ((n >> 8) & 0x7F), n & 0xFF, 0xE0])
    # Sizes differ from segment to segment, never between a and b.
    body = (b"variant %c segment %d " % (b"ab"[variant], n)) * (20 + n % 7)
    if tiny:  # a whole file shorter than the 64 bytes read to find the wmpi box
        return data + box(b"mdat", b"ab"[variant:variant + 1])
    if size > len(body):
        body += bytes([variant]) * (size - len(body))
    data += box(b"moof", b"\0" * 16) + box(b"mdat", body)
    return data


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def rendition(root, segments, wmpi, small=False, size=0):
    write(os.path.join(root, "init.mp4"), box(b"ftyp", b"cmfc\0\0\0\0") + box(b"moov", b"init " + root.encode()))
    lines = ["#EXTM3U", "#EXT-X-VERSION:7", "#EXT-X-TARGETDURATION:3", "#EXT-X-MEDIA-SEQUENCE:0",
             '#EXT-X-MAP:URI="init.mp4"']
    for n in range(segments):
        for v in (0, 1):
            write(os.path.join(root, "ab"[v], "seg_%d.m4s" % n), segment(v, n, wmpi, tiny=small and n == 2, size=size))
        write(os.path.join(root, "WMPaceInfo", "seg_%d.m4s" % n), b"\xa4\x01\x01\x06" + bytes([n]) + b"\x07\xf5\x08\xf5")
        lines += ["#EXTINF:2.4,", "seg_%d.m4s" % n]
    lines.append("#EXT-X-ENDLIST")
    write(os.path.join(root, "index.m3u8"), ("\n".join(lines) + "\n").encode())


def main():
    out, segments, wmpi = sys.argv[1], int(sys.argv[2]), "--wmpi" in sys.argv[3:]
    size = int(sys.argv[sys.argv.index("--segment-bytes") + 1]) if "--segment-bytes" in sys.argv else 0
    rendition(os.path.join(out, "video"), segments, wmpi, size=size)
    rendition(os.path.join(out, "video", "360p"), 3, wmpi, small=True)
    write(os.path.join(out, "index.m3u8"),
          b"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\nvideo/index.m3u8\n")
    write(os.path.join(out, "manifest.mpd"), b'<?xml version="1.0"?>\n<MPD><!-- neutral --></MPD>\n')
    write(os.path.join(out, "audio", "init.mp4"), box(b"ftyp", b"audio"))
    write(os.path.join(out, "audio", "seg_0.m4s"), box(b"styp", b"audio segment 0"))
    write(os.path.join(out, "audio", "index.m3u8"), b"#EXTM3U\n")
    write(os.path.join(out, "subtitles", "index.vtt"), b"WEBVTT\n")
    # A link to itself: nginx writes a message about the request that meets it.
    os.makedirs(os.path.join(out, "loop"), exist_ok=True)
    os.symlink("seg.txt", os.path.join(out, "loop", "seg.txt"))


if __name__ == "__main__":
    main()
