"""One scenario on both builds: the firmware built for the PC and the flash image on the
emulated core. Their board times differ (the PC build's busy loops are estimated); what the
scenario awaits is the same."""

import pytest

from conftest import READY, REPLY, SMALL_CARD


@pytest.mark.parametrize("carded", ["pc", "image"], indirect=True)
def test_prompt_answer_and_end_on_both_builds(carded):
    board = carded
    hello = board.hello()
    assert hello["build"] == ("image" if "--image" in board.argv else "pc")
    assert hello["time_ns"] == 0
    board.expect(READY, within_ms=6000)
    board.write("q")
    board.expect(REPLY + b"q", within_ms=10)
    end = board.run(until="main_returned")
    assert end["reason"] == "main_returned"
    assert board.ending["event"] == "main_returned"
    assert board.quit() == 0


@pytest.mark.parametrize("carded", ["image"], indirect=True)
def test_the_image_shows_its_registers_and_memory(carded):
    board = carded
    regs = board.registers()
    # Standing at the reset vector: the stack pointer from the vector table's first word.
    assert regs["sp"] == regs["msp"] == board.peek32(0x08000000)
    assert regs["pc"] | 1 == board.peek32(0x08000004)
    board.expect(READY, within_ms=6000)
    # USART1's baud register as the firmware set it, peeked without a side effect.
    assert board.peek32(0x40011008) == board.peek32(0x40011008) != 0
    assert board.quit() == 0


def test_the_pc_build_has_no_core_registers(board, tmp_path):
    from board_scenarios import BoardError
    with pytest.raises(BoardError) as e:
        board.registers()
    assert e.value.cls == "Unsupported"
    # Nor a state: its firmware is host code.
    for ask in (board.save_state, board.load_state):
        with pytest.raises(BoardError) as e:
            ask(tmp_path / "a.state")
        assert e.value.cls == "Unsupported"
    assert not (tmp_path / "a.state").exists()


def test_a_state_saved_and_loaded_over_the_socket(board_factory, card, tmp_path):
    from board_scenarios import BoardError
    sd = card(SMALL_CARD)
    # The run without states, to its end.
    whole = board_factory(image=True, sd=sd)
    ended = whole.run(until="main_returned")
    panel = whole.panel_sha256()
    lines = list(whole.lines)
    assert whole.quit() == 0

    board = board_factory(image=True, sd=sd)
    board.run(ms=1000)
    state = tmp_path / "a.state"
    at = board.save_state(state)
    assert at >= 1_000_000_000
    regs = board.registers()
    board.run(ms=300)
    # A file that is not a state leaves the board where it was.
    (tmp_path / "bad.state").write_bytes(b"not a state")
    for path in (tmp_path / "missing.state", tmp_path / "bad.state"):
        with pytest.raises(BoardError) as e:
            board.load_state(path)
        assert e.value.cls == "Failed"
    assert board.now_ns() > at
    # The board as it was when the state was taken.
    assert board.load_state(state) == at
    assert board.now_ns() == at
    assert board.registers() == regs
    shown = len(board.lines)
    # From there on as the run without states: the same lines, the same end, the same panel.
    assert board.run(until="main_returned") == ended
    after = board.lines[shown:]
    assert after and lines[-len(after):] == after
    assert board.panel_sha256() == panel
    assert board.quit() == 0


def test_a_loaded_board_console_begins_with_its_own_bytes(board_factory, card, tmp_path):
    board = board_factory(image=True, sd=card(SMALL_CARD))
    board.expect(READY, within_ms=6000)
    state = tmp_path / "a.state"
    at = board.save_state(state)
    # The old timeline answers a byte; no expect takes its reply.
    shown = len(board.lines)
    board.write("q")
    board.run(ms=20)
    answer = board.lines[shown:]
    assert b"\r" + REPLY + b"q" in answer
    # After the load the same byte's reply is the new board's, when it comes: the board moves
    # to it.
    assert board.load_state(state) == at
    board.write("q")
    got = board.expect(REPLY + b"q", within_ms=20)
    assert at < got.start_ns < got.time_ns == board.now_ns()
    # Loaded while the old board stood in the middle of that line: the new board's lines are
    # its own, as the old timeline showed them.
    assert board.load_state(state) == at
    shown = len(board.lines)
    board.write("q")
    board.run(ms=20)
    assert board.lines[shown:] == answer
    assert board.quit() == 0
