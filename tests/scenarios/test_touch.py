"""A touch on the canvas leaves its mark at the touched pixels."""

import pytest

MARK = 0x00FF


def marks(raw):
    return {(i // 2 % 800, i // 2 // 800) for i in range(0, len(raw), 2)
            if raw[i] | raw[i + 1] << 8 == MARK}


@pytest.mark.parametrize("board", ["pc", "image"], indirect=True)
def test_a_press_at_120_80_marks_the_3x3_dot_there(board):
    board.expect(b"f_mount:0", within_ms=6000)
    # Pressed before the canvas starts: its first poll sees the finger.
    board.touch(120, 80)
    board.run(ms=100)
    assert marks(board.panel_raw()) == {(x, y) for x in range(120, 123) for y in range(80, 83)}
    board.touch(120, 80, down=False)
    assert board.quit() == 0


def test_a_stroke_leaves_a_mark_at_every_point(board):
    board.expect(b"f_mount:0", within_ms=6000)
    board.stroke([(100, 100, 0), (300, 100, 40), (500, 100, 45), (500, 100, 50)])
    board.run(ms=49)
    got = marks(board.panel_raw())
    for x in (100, 300, 500):
        assert (x, 100) in got
    assert board.quit() == 0
