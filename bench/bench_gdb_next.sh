#!/bin/sh
# bench_gdb_next.sh [BOARD] [IMAGE]: how long gdb's `next` takes on the flash image under the
# board's stub: from main, ten `next` in turn (each a few steps and a run), host milliseconds
# each and the slowest. Each resume after a step once flushed all the translated code.
. "$(dirname "$0")/gdb_bench_setup.sh"
timeout 120 "$board" --image "$image" --sd "$work/card.img" --sd-snapshot --gdb 0 \
  --console /dev/null 2>"$work/err" &
pid=$!
while ! grep -q "waiting for GDB on" "$work/err"; do
  kill -0 "$pid" 2>/dev/null || { cat "$work/err"; exit 1; }  # it never listened
  sleep 0.05
done
port=$(sed -n 's/.*waiting for GDB on 127.0.0.1:\([0-9]*\).*/\1/p' "$work/err")
cat >"$work/next.gdb" <<GDB
set pagination off
set confirm off
target remote 127.0.0.1:$port
break main
continue
python
import time
times = []
for i in range(10):
    t = time.perf_counter()
    gdb.execute("next", to_string=True)
    times.append(1000 * (time.perf_counter() - t))
print("bench_gdb_next: next in ms: " + " ".join("%.1f" % t for t in times))
print("bench_gdb_next: slowest %.1f ms, median %.1f ms" % (max(times), sorted(times)[5]))
end
kill
GDB
timeout 120 gdb-multiarch -batch -nx -x "$work/next.gdb" "$image" 2>&1 | grep bench_gdb_next
wait
