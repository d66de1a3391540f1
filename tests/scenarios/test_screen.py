"""The test screen, seen through the control socket at a board time, is the picture a plain
run's --snapshot takes at that time."""

import subprocess


def test_test_screen_at_3000_ms_is_the_snapshot_of_a_plain_run(board, tmp_path, request):
    reply = board.run(ms=3000)
    # The board stops at the first instant the firmware's accesses reach past 3000 ms.
    assert reply["reason"] == "elapsed"
    assert 3_000_000_000 <= reply["time_ns"] < 3_000_001_000
    png = board.panel_png()
    assert png.startswith(b"\x89PNG\r\n\x1a\n")
    snapshot = tmp_path / "snapshot.png"
    exe = request.config.getoption("--board-exe")
    subprocess.run(["timeout", "300", exe, "--time-limit", "3.5", "--console", "/dev/null",
                    "--snapshot", f"3000:{snapshot}"], capture_output=True)
    assert png == snapshot.read_bytes()
    # The test screen's own colours where nothing else is drawn: the blue border, the
    # yellow field.
    assert board.pixel(5, 5) == 0x001F
    assert board.pixel(700, 400) == 0xFFE0
