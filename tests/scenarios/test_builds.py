"""One scenario on both builds: the firmware built for the PC and the flash image on the
emulated core. Their board times differ (the PC build's busy loops are estimated); what the
scenario awaits is the same."""

import pytest

from conftest import READY, REPLY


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


def test_the_pc_build_has_no_core_registers(board):
    from board_scenarios import BoardError
    with pytest.raises(BoardError) as e:
        board.registers()
    assert e.value.cls == "Unsupported"
