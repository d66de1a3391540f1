#!/bin/sh
# bench_fat.sh FATTOOL [RUNS]: the FAT module (fattool over an image file) against mtools on
# the same FAT32 image, as whole processes: listing a root directory of 1000 long-named files,
# reading a 100 MiB file. Prints the mean wall time of each and the ratio ours / mtools, and
# the sectors a root walk reads against the least it could.
set -e
fattool=$1 runs=${2:-10}
work=$(mktemp -d /tmp/bench_fat.XXXXXX)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1 LANG=C.UTF-8
img=$work/vol.img
mkfs.fat -C -F 32 -S 512 "$img" $((160 * 1024)) >/dev/null
mkdir "$work/files"
i=0
while [ $i -lt 1000 ]; do
  printf '%d\n' $i > "$work/files/file number $(printf %04d $i).txt"
  i=$((i + 1))
done
mcopy -i "$img" "$work/files/"* ::
head -c $((100 * 1024 * 1024)) /dev/urandom > "$work/big.bin"
mcopy -i "$img" "$work/big.bin" ::BIG.BIN

# mean seconds of RUNS runs of a command (output to /dev/null)
mean() {
  python3 - "$runs" "$@" <<'PY'
import subprocess, sys, time
runs = int(sys.argv[1]); cmd = sys.argv[2:]
subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)  # warm the page cache
t = time.perf_counter()
for _ in range(runs):
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
print("%.6f" % ((time.perf_counter() - t) / runs))
PY
}

"$fattool" "$img" cat BIG.BIN | cmp - "$work/big.bin"
[ "$("$fattool" "$img" ls | wc -l)" -eq 1001 ]

ls_ours=$(mean "$fattool" "$img" ls)
ls_mt=$(mean mdir -i "$img" ::)
cat_ours=$(mean "$fattool" "$img" cat BIG.BIN)
cat_mt=$(mean mtype -i "$img" ::BIG.BIN)
python3 - "$ls_ours" "$ls_mt" "$cat_ours" "$cat_mt" <<'PY'
import sys
lo, lm, co, cm = map(float, sys.argv[1:])
print("list 1000 files:  ours %.2f ms  mdir  %.2f ms  ratio %.3f" % (lo * 1e3, lm * 1e3, lo / lm))
print("read 100 MiB:     ours %.2f ms  mtype %.2f ms  ratio %.3f" % (co * 1e3, cm * 1e3, co / cm))
PY

# The least a root walk can read: boot sector, FSInfo, every directory sector up to the end
# mark, every FAT sector holding a link of the root's chain.
got=$(FATTOOL_STATS=1 "$fattool" "$img" ls 2>&1 >/dev/null | sed 's/.*sectors read \([0-9]*\).*/\1/')
python3 - "$img" "$got" <<'PY'
import struct, sys
img = open(sys.argv[1], "rb").read()
rsv, nf = struct.unpack_from("<H", img, 14)[0], img[16]
spc, fsz, root = img[13], struct.unpack_from("<I", img, 36)[0], struct.unpack_from("<I", img, 44)[0]
fat, data = rsv * 512, (rsv + nf * fsz) * 512
fat_sectors, dir_sectors, c, done = set(), 0, root, False
while not done:
    for s in range(spc):
        dir_sectors += 1
        sec = img[data + ((c - 2) * spc + s) * 512:][:512]
        if any(sec[o] == 0 for o in range(0, 512, 32)):
            done = True
            break
    if done:
        break
    fat_sectors.add(c * 4 // 512)
    c = struct.unpack_from("<I", img, fat + c * 4)[0] & 0x0FFFFFFF
    if c >= 0x0FFFFFF8:
        break
least = 2 + dir_sectors + len(fat_sectors)
print("root walk: %s sectors read, least needed %d (%d directory, %d FAT, boot, FSInfo)"
      % (sys.argv[2], least, dir_sectors, len(fat_sectors)))
PY
