#!/usr/bin/env python3
"""Writes the seeds of fuzz/corpus/session: sessions whose checks all pass for the image that
fuzz-session writes at start, in the object form and the array form, and one that only parses."""
import hashlib, json, struct, sys

IMAGE = "/tmp/kestrel-session-fuzz/image.img"
LENGTH = 200000
image = bytes(((i * 131) ^ (i >> 9)) & 0xFF for i in range(LENGTH))

def sample_fingerprint(data):
    sample = min(len(data), 65536)
    span = len(data) - sample
    h = hashlib.sha256(struct.pack("<Q", len(data)))
    for p in sorted({span * k // 4 for k in range(5)}):
        h.update(struct.pack("<Q", p) + data[p:p + sample])
    return h.hexdigest()

def candidate(n, name):
    return {"cluster_offsets": [], "cluster_size": 512, "confidence": "High",
            "confidence_score": 90, "data_offset": 20480 + 512 * n, "deleted": True,
            "detected_kind": "Jpeg", "file_system": "Fat32", "first_cluster": 5 + n,
            "id": "fat32:1:%d" % (5 + n), "name": name, "partition_index": 1,
            "recoverability": "Contiguous", "size": 600, "validation_notes": ["signature ok"]}

scans = [{"candidates": [candidate(0, "seed-file.jpg"), candidate(1, "사진 \"1\".jpg")],
          "kind": "Fat32", "label": "SEED", "partition_index": 1,
          "validation": {"backup_boot_checksum_valid": None, "main_boot_checksum_valid": None,
                         "using_backup_boot": False},
          "warnings": []}]
compact = json.dumps(scans, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
members = [
    ("schema", "dizidividuduvo-scan-session-1"), ("product_version", "0.4.0 Beta 1 Dev 9"),
    ("saved_at_unix_seconds", 1700000000), ("image_path", IMAGE), ("image_bytes", LENGTH),
    ("image_modified_unix_millis", 1700000000000),
    ("image_sample_sha256", sample_fingerprint(image)), ("scan_capacity", LENGTH),
    ("scan_sha256", hashlib.sha256(compact.encode()).hexdigest()), ("candidate_count", 2),
    ("selected_ids", ["fat32:1:5", "fat32:1:6"]), ("filter_text", "jpg"), ("scans", scans)]

out = sys.argv[1] if len(sys.argv) > 1 else "fuzz/corpus/session"
def write(name, value):
    with open("%s/%s" % (out, name), "w", encoding="utf-8") as f:
        f.write(json.dumps(value, indent=2, ensure_ascii=False) + "\n")
write("object.json", dict(members))
write("array.json", [v for _, v in members])
write("other-image.json", dict(members, image_path="/nonexistent/image.img", extra={"k": [1]}))
