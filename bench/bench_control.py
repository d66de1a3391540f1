"""The control socket's round trip on a paused board, in host time: `time` (the protocol alone)
and `expect` of console text already there (a match answered without the board moving), each
through the pytest plugin's client. A benchmark, never a test.

    BOARD_EXE=build/bin/board /usr/bin/python3 bench/bench_control.py [CARD]"""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python"))
from board_scenarios.client import Board  # noqa: E402


def best_of(runs, n, fn):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        for _ in range(n):
            fn()
        per = (time.perf_counter() - start) / n
        best = per if best is None else min(best, per)
    return best


def main():
    exe = os.environ.get("BOARD_EXE", "build/bin/board")
    card = sys.argv[1] if len(sys.argv) > 1 else "build/sdcard.img"
    with tempfile.TemporaryDirectory() as tmp:
        board = Board(exe, tmp, sd=card, args=["--sd-snapshot"], default_within_ms=1)
        board.run(ms=4491)  # the card listed, main not yet returned: its text stands ready
        n = 2000
        t = best_of(5, n, board.now_ns)
        print(f"time round trip:   {t * 1e6:7.1f} us (best of 5 x {n})")
        # Each expect takes one byte of what the console already holds.
        n = sum(len(line) + 1 for line in board.lines) // 5
        e = best_of(5, n, lambda: board.expect(regex=b"[\\s\\S]", within_ms=0))
        print(f"expect round trip: {e * 1e6:7.1f} us (best of 5 x {n})")
        board.quit()


if __name__ == "__main__":
    main()
