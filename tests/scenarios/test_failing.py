"""What a failed scenario says: the board time, what was awaited, the console's tail."""

import pytest

from board_scenarios import ScenarioError


def test_a_time_out_names_the_board_time_the_awaited_text_and_the_tail(board):
    board.expect(b"f_mount:0", within_ms=6000)
    with pytest.raises(ScenarioError) as e:
        board.expect(b"no such reply", within_ms=2.5)
    err = e.value
    assert err.cls == "Timeout"
    assert err.time_ns == board.now_ns()
    message = str(err)
    assert f"at {err.time_ns / 1e6:.6f} ms of board time" in message
    assert 'awaited text "no such reply"' in message
    assert err.tail.endswith(" disk_initialize:1\r\nf_mount:0\r\n")
    assert message.endswith("    |  disk_initialize:1\n    | f_mount:0\n    | ")


@pytest.mark.xfail(raises=ScenarioError, reason="a deliberately failing scenario")
def test_deliberately_failing_scenario(board):
    board.expect(b"f_mount:0", within_ms=6000)
    board.expect(b"a reply the firmware never sends", within_ms=5)
