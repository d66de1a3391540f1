pytest_plugins = ["board_scenarios.plugin"]

import os
import subprocess

import pytest


def make_card(path, files):
    """A FAT16 card image made with mkfs.fat and mcopy, holding `files` (name: bytes) in its
    root directory, in that order."""
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", LC_ALL="C.UTF-8")
    if path.exists():
        path.unlink()
    subprocess.run(["timeout", "60", "mkfs.fat", "-C", "-F", "16", "-S", "512", "-s", "2",
                    "-i", "20270102", str(path), "8192"], check=True, capture_output=True)
    for i, (name, data) in enumerate(files.items()):
        source = path.parent / f"file{i}"
        source.write_bytes(data)
        subprocess.run(["timeout", "60", "mcopy", "-i", str(path), str(source), "::/" + name],
                       check=True, capture_output=True, env=env)
    return path


@pytest.fixture
def card(tmp_path):
    """Makes a card in the test's own folder: card({name: bytes}) -> its path."""
    return lambda files: make_card(tmp_path / "card.img", files)


# The console's receiver is on once the card is mounted: typing waits for this line.
READY = b"f_mount:0\r\n"
# The firmware's answer to each byte it receives, the byte after it.
REPLY = b"USART Hyperterminal Interrupts Receive a word: "


# A small card: with it the firmware mounts a volume, lists it and then answers typed bytes.
SMALL_CARD = {"HELLO.TXT": b"Hello from the card."}


@pytest.fixture
def carded(request, board_factory, card):
    """A board with a small card in the slot, standing at power-on; indirect parameter "pc" or
    "image" for the build."""
    image = getattr(request, "param", "pc") == "image"
    return board_factory(image=image, sd=card(SMALL_CARD))
