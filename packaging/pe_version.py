#!/usr/bin/env python3
"""Prints the file version of a Windows executable's version resource as
"a.b.c.d" (from VS_FIXEDFILEINFO), or nothing when it has none."""
import struct
import sys

data = open(sys.argv[1], "rb").read()
# VS_VERSION_INFO: the key in UTF-16, padding, then VS_FIXEDFILEINFO
# (signature 0xFEEF04BD, structure version, file version MS and LS).
key = data.find("VS_VERSION_INFO".encode("utf-16-le"))
sig = data.find(struct.pack("<I", 0xFEEF04BD), key) if key >= 0 else -1
if key >= 0 and 0 <= sig - key <= 40:
    ms, ls = struct.unpack_from("<II", data, sig + 8)
    print(f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}")
