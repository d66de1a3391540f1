"""The console's answer to typed bytes, and the overrun of a burst."""

from conftest import READY, REPLY


def test_a_typed_byte_is_answered_within_5_ms_of_board_time(carded):
    prompt = carded.expect(READY, within_ms=6000)
    carded.write("A")
    reply = carded.expect(REPLY + b"A", within_ms=10)
    # The byte's frame, then the answer's 50 bytes on the line at 115200 baud.
    assert 4_300_000 < reply.time_ns - prompt.time_ns < 5_000_000
    assert carded.quit() == 0


def test_a_burst_overruns_the_receiver_and_the_end_counts_the_lost_bytes(carded):
    carded.expect(READY, within_ms=6000)
    carded.write(b"B" * 100)
    carded.run(until="main_returned")
    answered = sum(line.count(REPLY) for line in carded.lines)
    assert carded.quit() == 0
    assert answered == 3
    assert "board: 97 typed bytes lost to receiver overrun" in "\n".join(carded.stderr)


def test_bytes_spaced_by_a_gap_are_each_answered(carded):
    carded.expect(READY, within_ms=6000)
    carded.write("xyz", gap_us=6000)
    for c in "xyz":
        carded.expect(REPLY + c.encode(), within_ms=10)
    assert carded.quit() == 0
    assert "overrun" not in "\n".join(carded.stderr)
