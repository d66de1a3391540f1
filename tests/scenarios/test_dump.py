"""The root directory dump of a card made in the test: each name and text as the card holds
them, in directory order."""

import pytest


FILES = {
    "FIRST.TXT": b"The first file.",
    "A long name for a file.txt": b"Its long name comes on the second line.",
    "\u957f\u6587\u4ef6\u540d.txt": b"A name in code page 936.",
    "lower.txt": b"A lower-case short name.",
}


@pytest.mark.parametrize("build", ["pc", "image"])
def test_dump_lists_each_file_with_its_names_and_text(board_factory, card, build):
    board = board_factory(image=build == "image", sd=card(FILES))
    board.expect(b"f_mount:0\r\n", within_ms=6000)
    dump = board.expect(regex=rb"fname:A lower-case short name\.\r?\n", within_ms=200)
    board.run(until="main_returned")
    start = board.lines.index(b"f_mount:0")
    assert board.lines[start + 1:start + 13] == [
        b"finfo:FIRST.TXT", b"finfo:", b"fname:The first file.",
        b"finfo:ALONGN~1.TXT", b"finfo:A long name for a file.txt",
        b"fname:Its long name comes on the second line.",
        b"finfo:____.TXT", b"finfo:" + "\u957f\u6587\u4ef6\u540d.txt".encode("gbk"),
        b"fname:A name in code page 936.",
        b"finfo:lower.txt", b"finfo:", b"fname:A lower-case short name.",
    ]
    assert dump.time_ns < board.ending["time_ns"]
    assert board.quit() == 0
