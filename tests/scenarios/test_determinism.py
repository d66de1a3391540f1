"""Board time does not care how busy the machine is: the same scenario, once more with every
core kept busy, gives the same match times to the nanosecond."""

import os
import signal
import subprocess

from conftest import READY, REPLY, SMALL_CARD


def scenario(board):
    times = [board.expect(READY, within_ms=6000).time_ns]
    board.write("k")
    times.append(board.expect(REPLY + b"k", within_ms=10).time_ns)
    board.write(b"12345", gap_us=6000)
    for c in b"12345":
        times.append(board.expect(REPLY + bytes([c]), within_ms=10).time_ns)
    times.append(board.run(until="main_returned")["time_ns"])
    assert board.quit() == 0
    return times


def test_the_same_times_with_every_core_busy(board_factory, card):
    quiet = scenario(board_factory(sd=card(SMALL_CARD)))
    # Each spinner in a group of its own, so that ending the group ends the shell too: killing
    # `timeout` alone would leave its child spinning.
    spinners = [subprocess.Popen(["timeout", "300", "sh", "-c", "while :; do :; done"],
                                 start_new_session=True)
                for _ in range(os.cpu_count() or 2)]
    try:
        loaded = scenario(board_factory(sd=card(SMALL_CARD)))
    finally:
        for p in spinners:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    assert loaded == quiet
