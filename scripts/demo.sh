#!/usr/bin/env bash
# The main job end to end: build a sample card image with real tools, scan it, recover every
# deleted file, and say where the recovered files are. Everything lands in sample/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli=${1:-"$root/build/demo/apps/recovery-cli/kestrel-recovery-cli"}
if [[ ! -x "$cli" ]]; then
    (cd "$root" && cmake --preset demo >/dev/null && cmake --build --preset demo >/dev/null)
fi

sample="$root/sample"
rm -rf "$sample"
"$root/scripts/make_sample_image.sh" "$sample"
echo "Sample image: $sample/sample.img (deleted: $(paste -sd, "$sample/deleted.txt"))"

"$cli" scan --image "$sample/sample.img" > "$sample/scan.json"
echo "Scan document: $sample/scan.json"

# The image is only read; the recovered files go to a folder of their own.
"$cli" recover-all --image "$sample/sample.img" --output-directory "$sample/recovered" \
    > "$sample/recover-all.json"
echo "Batch summary: $sample/recover-all.json"
echo "Recovered files in $sample/recovered:"
ls -l "$sample/recovered"

# Each deleted original, by content, among the recovered files.
recovered_sums=$(cd "$sample/recovered" && sha256sum -- * | cut -d' ' -f1)
while IFS= read -r path; do
    sum=$(sha256sum < "$sample/originals/$(basename "$path")" | cut -d' ' -f1)
    if grep -qx "$sum" <<< "$recovered_sums"; then
        echo "  $path: recovered, bytes identical to the original"
    else
        echo "  $path: not recovered intact"
    fi
done < "$sample/deleted.txt"
