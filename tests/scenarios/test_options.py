"""--control with the run's other options: each works as without it."""

import pytest

from conftest import SMALL_CARD

GPIOE_ODR = 0x40021014


@pytest.mark.parametrize("args, env", [
    (["--vcd", "{tmp}/run.vcd", "--trace", "{tmp}/trace"], {}),
    (["--card", "sdhc", "--sd-fault", "cmd17:crc@1", "--sd-log", "{tmp}/sd.log"], {}),
    (["--window", "--window-hold", "0"], {"SDL_VIDEODRIVER": "dummy"}),
    (["--no-crystal", "--panel-id", "0x9325"], {}),
])
def test_other_options_run_under_control(board_factory, card, tmp_path, monkeypatch, args, env):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    board = board_factory(sd=card(SMALL_CARD), args=[a.format(tmp=tmp_path) for a in args] +
                          ["--sd-snapshot"])
    assert board.run(ms=50)["reason"] == "elapsed"
    assert board.quit() == 0
    assert board.stderr[-1] == "board: ended by the control client after 50.0 ms of board time"


def test_the_time_limit_ends_the_run_as_a_halt(board_factory):
    board = board_factory(time_limit=0.5)
    reply = board.run(until="main_returned")
    assert reply["reason"] == "halt"
    assert reply["ending"] == "stopped: board time limit of 500 ms reached"
    assert board.ending["status"] == 3
    assert board.quit() == 3


@pytest.mark.parametrize("board", ["pc", "image"], indirect=True)
def test_poke_goes_over_the_bus_and_peek_reads_it_back(board):
    board.expect(b"f_mount:0", within_ms=6000)
    board.poke32(GPIOE_ODR, 0xA5A5)
    assert board.peek32(GPIOE_ODR) == 0xA5A5
    assert board.quit() == 0
