#!/bin/sh
# bench_image.sh [BOARD] [IMAGE] [RUNS]: the CPU-bound image (bench/image) under the board's
# emulator (board --image) and under QEMU's STM32F405 machine, best of RUNS runs (default 3).
# Prints the CPU emulator library the board loaded, host seconds of the work under each, the
# instructions it takes (the board's count), millions of instructions a second under each, and
# the ratio board / QEMU. Then, where the flash image and the demo card are built (make firmware,
# make demo), the demonstration under --image: board time over emulation time, best of RUNS.
# The board's time is its own report of emulation time; QEMU's is from its "bench: start"
# line to its "bench: done" line on the serial console (its start-up left out). QEMU never
# exits on its own: it is stopped at the done line.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
board=${1:-$root/build/bin/board}
image=${2:-$root/build/bin/images/bench.elf}
runs=${3:-3}
[ -x "$board" ] || { echo "no board command at $board"; exit 1; }
[ -f "$image" ] || { echo "no image at $image (make firmware builds it)"; exit 1; }

python3 - "$board" "$image" "$runs" "$root/build" <<'PY'
import os, re, subprocess, sys, time

board, image, runs, build = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
BOUND = 300  # seconds: a run that takes longer has failed

def board_run():
    t = time.perf_counter()
    r = subprocess.run([board, "--image", image], capture_output=True, text=True, timeout=BOUND)
    wall = time.perf_counter() - t
    done = re.search(r"bench: done (\S+)", r.stdout)
    if not done:
        sys.exit("board: no done line\n" + r.stdout + r.stderr)
    m = re.search(r"emulated (\d+) instructions in ([0-9.]+) s", r.stderr)
    insns, secs = (int(m.group(1)), float(m.group(2))) if m else (None, wall)
    return secs, insns, done.group(1)

def qemu_run():
    cmd = ["qemu-system-arm", "-M", "netduinoplus2", "-nographic", "-serial", "stdio",
           "-monitor", "none", "-kernel", image]
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    start = done = None
    checksum = None
    try:
        for raw in p.stdout:
            now = time.perf_counter() - t0
            line = raw.decode(errors="replace").strip()
            if line == "bench: start":
                start = now
            elif line.startswith("bench: done"):
                done, checksum = now, line.split()[-1]
                break
            if now > BOUND:
                break
    finally:
        p.kill()
        p.wait()
    if start is None or done is None:
        sys.exit("qemu: no start or done line")
    return done - start, start, checksum

def demo_run(elf, card):
    r = subprocess.run([board, "--image", elf, "--sd", card, "--sd-snapshot", "--console",
                        "/dev/null"], capture_output=True, text=True, timeout=BOUND)
    ms = re.search(r"after ([0-9.]+) ms of board time", r.stderr)
    secs = re.search(r"emulated \d+ instructions in ([0-9.]+) s", r.stderr)
    if r.returncode != 0 or not ms or not secs:
        sys.exit("demo: " + r.stderr)
    return float(secs.group(1)), float(ms.group(1))

version = subprocess.run([board, "--version"], capture_output=True, text=True).stdout
emulator = [l.strip() for l in version.splitlines() if l.strip().startswith("CPU emulator:")]
print(emulator[0] if emulator else "CPU emulator: ? (board --version says nothing of it)")
b = [board_run() for _ in range(runs)]
q = [qemu_run() for _ in range(runs)]
bsecs, insns, bsum = min(b)
qsecs, qstartup, qsum = min(q)

def mips(secs):
    return "%.1f" % (insns / secs / 1e6) if insns else "?"

print("%-16s %10s %14s %8s" % ("", "host s", "instructions", "MIPS"))
print("%-16s %10.3f %14s %8s" % ("board --image", bsecs, insns or "?", mips(bsecs)))
print("%-16s %10.3f %14s %8s" % ("qemu", qsecs, insns or "?", mips(qsecs)))
print("board / QEMU speed: %.2f (QEMU start-up left out: %.3f s; best of %d runs)"
      % (qsecs / bsecs, qstartup, runs))
if bsum != qsum:  # one of the two computed wrongly: the figures mean nothing
    sys.exit("checksums differ: board %s, QEMU %s" % (bsum, qsum))

elf, card = os.path.join(build, "bin", "firmware.elf"), os.path.join(build, "sdcard.img")
if os.path.exists(elf) and os.path.exists(card):
    secs, ms = min(demo_run(elf, card) for _ in range(runs))
    print("demonstration under --image: %.1f ms of board time in %.2f s of emulation: %.1f"
          % (ms, secs, ms / 1000 / secs) if secs else "demonstration: no emulation time")
PY
