#!/bin/sh
# bench_reverse.sh [BOARD] [IMAGE]: reverse execution on the flash image under the board's
# stub. The demonstration is run to its end under gdb twice, without a history (--history 0)
# and with the default one: the host seconds each run took. Then, from the end, gdb goes back
# tile by tile of the touch canvas (a breakpoint on Address_set and reverse-continue) through
# the last second of board time, and at every tenth tile times a reverse-stepi: host
# milliseconds, the slowest and the median, and the board times they were taken at.
. "$(dirname "$0")/gdb_bench_setup.sh"

# session NAME HISTORY_MB SCRIPT: the board under gdb, the script after `target remote`.
session() {
  rm -f "$work/err"
  timeout 300 "$board" --image "$image" --sd "$work/card.img" --sd-snapshot --gdb 0 \
    --history "$2" --console /dev/null 2>"$work/err" &
  while ! grep -q "waiting for GDB on" "$work/err" 2>/dev/null; do sleep 0.05; done
  port=$(sed -n 's/.*waiting for GDB on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/err")
  { printf 'set pagination off\nset confirm off\ntarget remote 127.0.0.1:%s\n' "$port"; cat "$3"; } \
    >"$work/$1.session"
  timeout 300 gdb-multiarch -batch -nx -x "$work/$1.session" "$image" 2>&1 | grep -E "bench_reverse|Error|error|Traceback|line [0-9]" || true
  wait
}

cat >"$work/run.gdb" <<'GDB'
python
import time
t = time.perf_counter()
gdb.execute("continue", to_string=True)
print("bench_reverse: to the end in %.3f s of host time" % (time.perf_counter() - t))
end
kill
GDB
echo "without a history (--history 0):"
session plain 0 "$work/run.gdb"
echo "with the default history:"
session kept 256 "$work/run.gdb"

cat >"$work/back.gdb" <<'GDB'
python
import time, re
gdb.execute("continue", to_string=True)
def now():
    return float(re.search(r"board time ([0-9.]+) ms", gdb.execute("monitor time", to_string=True)).group(1))
end_ms = now()
gdb.execute("break Address_set", to_string=True)
times, at = [], []
for n in range(2000):
    gdb.execute("reverse-continue", to_string=True)
    ms = now()
    if ms < end_ms - 1000:
        break
    if n % 10:
        continue
    t = time.perf_counter()
    gdb.execute("reverse-stepi", to_string=True)
    times.append(1000 * (time.perf_counter() - t))
    at.append(ms)
times_sorted = sorted(times)
print("bench_reverse: %d reverse-stepi from %.1f to %.1f ms of board time (the end: %.1f ms)" % (len(times), at[-1], at[0], end_ms))
print("bench_reverse: reverse-stepi in ms: slowest %.1f, median %.1f" % (times_sorted[-1], times_sorted[len(times) // 2]))
end
kill
GDB
session back 256 "$work/back.gdb"
