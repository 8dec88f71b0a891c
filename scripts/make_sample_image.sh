#!/usr/bin/env bash
# Builds a small FAT32 card image with real tools (mkfs.fat, mtools): a few pictures and documents,
# some of them deleted, in the root and in a folder that stays. Nothing is mounted.
#   make_sample_image.sh <outdir>
# gives <outdir>/sample.img, <outdir>/originals/<file> (the bytes of every file before deletion)
# and <outdir>/deleted.txt (the image path of each deleted file, one a line).
# Exit 77 when a tool is missing.
set -euo pipefail
out=${1:?usage: make_sample_image.sh <outdir>}
for tool in mkfs.fat mcopy mmd mdel python3; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 77; }
done
export MTOOLS_SKIP_CHECK=1
mkdir -p "$out/originals"
cd "$out"

# Small but valid files: a baseline JPEG (8x8 grey, padded with a comment segment), a PNG, a PDF.
python3 - originals <<'PY'
import os, struct, sys, zlib
d = sys.argv[1]

def jpeg(comment_len):
    seg = lambda marker, body: b"\xff" + bytes([marker]) + struct.pack(">H", len(body) + 2) + body
    out = b"\xff\xd8" + seg(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    out += seg(0xFE, bytes((i * 31 + 7) % 251 for i in range(comment_len)))
    out += seg(0xDB, b"\x00" + b"\x01" * 64)
    out += seg(0xC0, b"\x08\x00\x08\x00\x08\x01\x01\x11\x00")
    one_code = b"\x01" + b"\x00" * 15 + b"\x00"  # one code of length 1, symbol 0
    out += seg(0xC4, b"\x00" + one_code) + seg(0xC4, b"\x10" + one_code)
    out += seg(0xDA, b"\x01\x01\x00\x00\x3f\x00") + b"\x3f"  # DC diff 0, end of block
    return out + b"\xff\xd9"

def png(width, height):
    chunk = lambda kind, body: (struct.pack(">I", len(body)) + kind + body +
                                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))
    rows = b"".join(b"\x00" + bytes((x * 7 + y * 13) % 256 for x in range(width * 3))
                    for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 0)) + chunk(b"IEND", b""))

def pdf(text):
    stream = b"BT /F1 12 Tf 72 720 Td (" + text + b") Tj ET"
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               b"/Resources << /Font << /F1 5 0 R >> >> >>",
               b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    out, offsets = b"%PDF-1.4\n", []
    for n, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    return out + b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)

files = {
    "Holiday photo.jpg": jpeg(2400),
    "IMG_0001.JPG": jpeg(700),
    "logo.png": png(16, 16),
    "report.pdf": pdf(b"Quarterly report"),
    "notes.txt": b"".join(b"line %d of the notes\n" % i for i in range(60)),
    "keep.txt": b"This file was never deleted.\n",
}
for name, data in files.items():
    open(os.path.join(d, name), "wb").write(data)
PY

rm -f sample.img
# 36 MiB is about the smallest FAT32 volume with 512-byte clusters; --invariant keeps ids fixed.
mkfs.fat -C -F 32 -s 1 -S 512 -n SAMPLE --invariant sample.img 36864 >/dev/null
img="sample.img"
mmd -i "$img" ::docs
mcopy -i "$img" "originals/keep.txt" ::keep.txt
mcopy -i "$img" "originals/Holiday photo.jpg" "::Holiday photo.jpg"
mcopy -i "$img" "originals/IMG_0001.JPG" ::IMG_0001.JPG
mcopy -i "$img" "originals/logo.png" ::logo.png
mcopy -i "$img" "originals/report.pdf" ::docs/report.pdf
mcopy -i "$img" "originals/notes.txt" ::docs/notes.txt
printf '%s\n' "Holiday photo.jpg" IMG_0001.JPG docs/report.pdf docs/notes.txt > deleted.txt
while IFS= read -r path; do mdel -i "$img" "::$path"; done < deleted.txt
