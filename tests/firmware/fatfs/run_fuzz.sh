#!/bin/sh
# run_fuzz.sh FUZZER WORKDIR RUNS: seeds a corpus with small images from mkfs.fat and mtools,
# then runs the fuzzer for RUNS inputs. Any crash, leak or hang fails.
set -e
fuzzer=$1 work=$2 runs=$3
rm -rf "$work" && mkdir -p "$work/corpus"
export MTOOLS_SKIP_CHECK=1 LANG=C.UTF-8
img=$work/corpus/fat12.img
mkfs.fat -C -F 12 -S 512 -s 1 -r 32 "$img" 96 >/dev/null
echo hello > "$work/a"
mcopy -i "$img" "$work/a" "::A.TXT"
mcopy -i "$img" "$work/a" "::A long name.txt"
# the longest name taken: its five parts are where a damaged sequence number bites
mcopy -i "$img" "$work/a" "::$(printf '%057d' 0).txt"
mmd -i "$img" ::sub
mcopy -i "$img" "$work/a" "::sub/inner file.txt"
cp "$img" "$work/corpus/plain.img"
mkfs.fat -C -F 12 -S 512 -s 2 "$work/corpus/empty.img" 64 >/dev/null
exec "$fuzzer" -runs="$runs" -max_len=98304 -timeout=10 -rss_limit_mb=1024 \
  -artifact_prefix="$work/" "$work/corpus"
