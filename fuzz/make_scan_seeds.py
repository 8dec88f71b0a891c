#!/usr/bin/env python3
"""Writes the seeds of fuzz/corpus/scan: a tiny FAT32 and a tiny exFAT, each with a deleted file,
a live folder or a chain for the fuzzer to mutate, a large FAT32 described by a few sectors, the
tiny FAT32 behind a GPT whose entries all name it, and behind one whose entries are volumes of
their own that all share its root folder."""
import struct, sys, zlib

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

def sparse(size_sectors, sectors):
    """The fuzz targets' sparse form: magic, size in sectors, then (sector, length, bytes)."""
    out = bytearray(b"KSPARSE1") + struct.pack("<I", size_sectors)
    for index, data in sorted(sectors.items()):
        out += struct.pack("<IH", index, len(data)) + data
    return bytes(out)

def fat32_long_chain():
    """A 64 MiB FAT32 volume in a few KB: deleted files on a chain of 65,536 clusters and a folder
    whose chain runs on, far beyond anything a small input can hold."""
    clusters, fat_sectors = 132100, 1033
    boot = bytearray(512)
    boot[3:11] = b"MSWIN4.1"
    struct.pack_into("<HBHB", boot, 11, 512, 1, 32, 1)
    struct.pack_into("<I", boot, 32, 32 + fat_sectors + clusters)
    struct.pack_into("<I", boot, 36, fat_sectors)
    struct.pack_into("<I", boot, 44, 2)
    boot[71:90] = b"LONG       FAT32   "
    sectors = {0: bytes(boot)}
    fat = {0: 0x0FFFFFF8, 1: 0x0FFFFFFF, 2: 3, 3: 0x0FFFFFFF}
    for c in range(1000, 1000 + 65535 * 2, 2):
        fat[c] = c + 2
    fat[1000 + 65535 * 2] = 0x0FFFFFFF
    fat_bytes = {}
    for c, v in fat.items():
        fat_bytes.setdefault(c // 128, bytearray(512))[4 * (c % 128):4 * (c % 128) + 4] = struct.pack("<I", v)
    # Only a few FAT sectors go in: the rest of the chain is left for mutation to find.
    for k in sorted(fat_bytes)[:8]:
        sectors[32 + k] = bytes(fat_bytes[k])
    root = bytearray(512)
    for j in range(15):
        e = bytearray(32)
        e[0:11] = b"\xE5ONG%02d  BIN" % j
        e[11] = 0x20
        struct.pack_into("<H", e, 26, 1000)
        struct.pack_into("<I", e, 28, 65536 * 512)
        root[32 * j:32 * j + 32] = e
    d = bytearray(32)
    d[0:11] = b"SUB        "
    d[11] = 0x10
    struct.pack_into("<H", d, 26, 3)
    root[480:512] = d
    sectors[32 + fat_sectors] = bytes(root)
    return sparse(32 + fat_sectors + clusters, sectors)

def repeating_gpt(entries, start, count, step=0):
    """Sectors 0 and 1 and the entry array from LBA 2 of a GPT whose `entries` entries all name
    the `count` sectors from `start`, or with `step`, start that many sectors one after the other
    and end together; both checksums right."""
    array = bytearray()
    for k in range(entries):
        entry = bytearray(128)
        entry[0:16] = bytes.fromhex("a2a0d0ebe5b9334487c068b6b72699c7")
        struct.pack_into("<QQ", entry, 32, start + k * step, start + count - 1)
        array += entry
    array = bytes(array)
    header = bytearray(512)
    header[0:8] = b"EFI PART"
    struct.pack_into("<II", header, 8, 0x00010000, 92)
    struct.pack_into("<QIII", header, 72, 2, entries, 128, zlib.crc32(array))
    struct.pack_into("<I", header, 16, zlib.crc32(header[:92]))
    mbr = bytearray(512)
    mbr[446 + 4] = 0xEE
    struct.pack_into("<II", mbr, 446 + 8, 1, 0xFFFFFFFF)
    mbr[510:512] = b"\x55\xaa"
    return bytes(mbr), bytes(header), array

def gpt_repeating_one_volume(entries=128):
    """The tiny FAT32 at LBA 34 behind a GPT whose entries all name it: a table that repeats one
    volume must not repeat its scan."""
    volume = fat32()
    start, count = 34, len(volume) // 512
    mbr, header, array = repeating_gpt(entries, start, count)
    sectors = {0: mbr, 1: header, 2: array}
    for k in range(count):
        data = volume[512 * k:512 * k + 512]
        if any(data):
            sectors[start + k] = data
    return sparse(start + count, sectors)

def gpt_volumes_sharing_one_root(entries=128):
    """A GPT whose entries start on successive sectors from LBA 34, each a boot sector whose
    reserved sectors end where the tiny FAT32's at the last one do: all of them share its FAT and
    root folder, which must be read once."""
    volume = fat32()
    start, count = 34, entries - 1 + len(volume) // 512
    mbr, header, array = repeating_gpt(entries, start, count, 1)
    sectors = {0: mbr, 1: header, 2: array}
    last = start + entries - 1
    for k in range(len(volume) // 512):
        data = volume[512 * k:512 * k + 512]
        if any(data):
            sectors[last + k] = data
    for k in range(entries - 1):
        boot = bytearray(volume[:512])
        before = entries - 1 - k
        struct.pack_into("<H", boot, 14, 32 + before)
        struct.pack_into("<I", boot, 32, len(volume) // 512 + before)
        sectors[start + k] = bytes(boot)
    return sparse(start + count, sectors)

if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "fuzz/corpus/scan"
    open(f"{out}/fat32-seed.img", "wb").write(fat32())
    open(f"{out}/exfat-seed.img", "wb").write(exfat())
    open(f"{out}/fat32-long-chain.sparse", "wb").write(fat32_long_chain())
    open(f"{out}/gpt-repeating-one-volume.sparse", "wb").write(gpt_repeating_one_volume())
    open(f"{out}/gpt-volumes-sharing-one-root.sparse", "wb").write(gpt_volumes_sharing_one_root())
