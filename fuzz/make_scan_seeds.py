#!/usr/bin/env python3
"""Writes the two seed volumes of fuzz/corpus/scan: a tiny FAT32 and a tiny exFAT, each with a
deleted file, a live folder or a chain for the fuzzer to mutate."""
import struct, sys

def fat32():
    b = bytearray(40 * 512 + 64 * 512)
    b[3:11] = b"MSWIN4.1"
    struct.pack_into("<HBHB", b, 11, 512, 1, 32, 1)
    struct.pack_into("<I", b, 32, 40 + 64)
    struct.pack_into("<I", b, 36, 8)
    struct.pack_into("<I", b, 44, 2)
    b[71:90] = b"SEED       FAT32   "
    for c, v in ((0, 0x0FFFFFF8), (1, 0x0FFFFFFF), (2, 3), (3, 0x0FFFFFFF), (5, 6), (6, 0x0FFFFFFF)):
        struct.pack_into("<I", b, 32 * 512 + 4 * c, v)
    root = 40 * 512
    short = b"SEED-F~1JPG"
    s = 0
    for ch in short:
        s = (((s & 1) << 7) + (s >> 1) + ch) & 0xFF
    lfn = bytearray(32)
    lfn[0], lfn[11], lfn[13] = 0xE5, 0x0F, s
    name = "seed-file.jpg".encode("utf-16-le")
    for i, o in enumerate([1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30]):
        lfn[o:o + 2] = name[2 * i:2 * i + 2]
    b[root:root + 32] = lfn
    e = bytearray(32)
    e[0:11] = b"\xE5" + short[1:]
    e[11] = 0x20
    struct.pack_into("<H", e, 26, 5)
    struct.pack_into("<I", e, 28, 1000)
    b[root + 32:root + 64] = e
    d = bytearray(32)
    d[0:11] = b"SUB        "
    d[11] = 0x10
    struct.pack_into("<H", d, 26, 7)
    b[root + 64:root + 96] = d
    sub = 40 * 512 + 5 * 512
    e2 = bytearray(32)
    e2[0:11] = b"\xE5OOP    BIN"
    e2[11] = 0x20
    struct.pack_into("<H", e2, 26, 8)
    struct.pack_into("<I", e2, 28, 10)
    b[sub:sub + 32] = e2
    b[40 * 512 + 3 * 512:40 * 512 + 3 * 512 + 4] = b"\xFF\xD8\xFF\xE0"
    return bytes(b)

def exfat():
    S = cb = 512
    b = bytearray(24 * S + 8 * S + 32 * cb)
    def boot(o):
        b[o + 3:o + 11] = b"EXFAT   "
        struct.pack_into("<IIII", b, o + 80, 24, 8, 30, 4)
        b[o + 108], b[o + 109] = 9, 0
        s = 0
        for i in range(11 * S):
            if i not in (106, 107, 112):
                s = ((((s >> 1) | (s << 31)) & 0xFFFFFFFF) + b[o + i]) & 0xFFFFFFFF
        for i in range(11 * S, 12 * S, 4):
            struct.pack_into("<I", b, o + i, s)
    boot(0)
    boot(12 * S)
    fat = 24 * S
    for c, v in ((0, 0xFFFFFFF8), (1, 0xFFFFFFFF), (4, 0xFFFFFFFF), (5, 6), (6, 5)):
        struct.pack_into("<I", b, fat + 4 * c, v)
    root = 32 * S + (4 - 2) * cb
    f = bytearray(32); f[0], f[1] = 0x05, 2
    st = bytearray(32); st[0], st[1], st[3] = 0x40, 1, 8
    struct.pack_into("<IQ", st, 20, 5, 900)
    nm = bytearray(32); nm[0] = 0x41
    nm[2:18] = "seed.pdf".encode("utf-16-le")
    b[root:root + 96] = f + st + nm
    b[32 * S + 3 * cb:32 * S + 3 * cb + 5] = b"%PDF-"
    return bytes(b)

out = sys.argv[1] if len(sys.argv) > 1 else "fuzz/corpus/scan"
open(f"{out}/fat32-seed.img", "wb").write(fat32())
open(f"{out}/exfat-seed.img", "wb").write(exfat())
