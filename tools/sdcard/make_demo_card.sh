#!/usr/bin/env bash
# Makes the demonstration's SD card image: a small FAT16 volume whose root directory shows off
# the dump (short, long, Chinese and lower-case names; a directory and a file without the
# archive attribute, both passed over). Usage: make_demo_card.sh IMAGE
set -euo pipefail
image=${1:?usage: make_demo_card.sh IMAGE}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8

rm -f "$image.tmp"
mkfs.fat -C -F 16 -S 512 -s 2 -n "BOARD DEMO" -i 20261222 "$image.tmp" 8192 >/dev/null

put() {  # put NAME TEXT: a file holding TEXT, without a line end (the dump adds its own)
  printf '%s' "$2" >"$work/file"
  mcopy -i "$image.tmp" "$work/file" "::/$1"
}
put README.TXT "This card was made with mkfs.fat and mcopy for the board's demonstration."
put "Long file name example.txt" "Its long name is printed in full on the second line."
put "测试文件.txt" "A Chinese long name, delivered in code page 936."
mmd -i "$image.tmp" ::/DOCS
put DOCS/INSIDE.TXT "Sub-directories are not entered."
put ARCHIVE.OFF "Not listed: the archive attribute is clear."
mattrib -i "$image.tmp" -a ::/ARCHIVE.OFF
put notes.txt "A lower-case short name, kept by the entry's case flags."
put LAST.TXT "The last file of the root directory."
fsck.fat -n "$image.tmp" >/dev/null
mv "$image.tmp" "$image"
