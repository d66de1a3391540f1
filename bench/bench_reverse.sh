#!/bin/sh
# bench_reverse.sh [BOARD] [IMAGE]: reverse execution on the flash image under the board's
# stub. The demonstration is run to its end under gdb twice, without a history (--history 0)
# and with the default one: the host seconds each run took. Then, from the end, gdb goes back
# tile by tile of the touch canvas (a breakpoint on Address_set and reverse-continue), then file
# by file of the card's listing (OutPutFile), through the last second of board time, and times
# a reverse-stepi at every tenth tile and every file: host milliseconds, the slowest and the
# median, and the board times they were taken at. Before the listing the core waits in one
# delay loop, advanced at once, where gdb has nowhere to stop.
. "$(dirname "$0")/gdb_bench_setup.sh"

# session NAME HISTORY_MB SCRIPT: the board under gdb, the script after `target remote`.
session() {
  rm -f "$work/err"
  timeout 300 "$board" --image "$image" --sd "$work/card.img" --sd-snapshot --gdb 0 \
    --history "$2" --console /dev/null 2>"$work/err" &
  pid=$!
  while ! grep -q "waiting for GDB on" "$work/err" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { cat "$work/err"; exit 1; }  # it never listened
    sleep 0.05
  done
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

# back WHERE EVERY: from the end, back through the last second stop by stop at a breakpoint on
# WHERE, a reverse-stepi timed at every EVERY-th stop: one "sample" line each.
back() {
  cat >"$work/back.gdb" <<GDB
python
import time, re
gdb.execute("continue", to_string=True)
def now():
    return float(re.search(r"board time ([0-9.]+) ms", gdb.execute("monitor time", to_string=True)).group(1))
end_ms = now()
print("bench_reverse: end %.1f" % end_ms)
gdb.execute("break $1", to_string=True)
last = None
for n in range(2000):
    gdb.execute("reverse-continue", to_string=True)
    ms = now()
    if ms < end_ms - 1000 or ms == last:
        break
    last = ms
    if n % $2:
        continue
    t = time.perf_counter()
    gdb.execute("reverse-stepi", to_string=True)
    print("bench_reverse: sample %.1f %.2f" % (ms, 1000 * (time.perf_counter() - t)))
end
kill
GDB
  session "back-$1" 256 "$work/back.gdb"
}
# The touch canvas's tiles (every tenth), then the files the card lists before it (each): every
# place gdb stops at in the last second (before them the core waits in one delay loop).
{ back Address_set 10; back OutPutFile 1; } >"$work/samples"
awk '/bench_reverse: end/ { end = $3 }
     /bench_reverse: sample/ { n++; at[n] = $3; t[n] = $4 }
     END {
       lo = at[1]; hi = at[1]
       for (i = 1; i <= n; i++) { if (at[i] < lo) lo = at[i]; if (at[i] > hi) hi = at[i] }
       # the median by a plain sort of the times
       for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (t[j] < t[i]) { x = t[i]; t[i] = t[j]; t[j] = x }
       printf "bench_reverse: %d reverse-stepi from %.1f to %.1f ms of board time (the end: %.1f ms)\n", n, lo, hi, end
       printf "bench_reverse: reverse-stepi in ms: slowest %.1f, median %.1f\n", t[n], t[int((n + 1) / 2)]
     }' "$work/samples"
