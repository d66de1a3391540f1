"""The pytest plugin: a `board` fixture (one board process per test, on a socket in the test's
own tmp_path), a `board` marker for its options, the board time of each test in the JUnit
report, and `--shard I/N`."""

import os

import pytest

from .client import Board


def pytest_addoption(parser):
    group = parser.getgroup("board", "scenario tests on the simulated board")
    group.addoption("--board-exe", type=os.path.abspath,
                    default=os.environ.get("BOARD_EXE", "build/bin/board"),
                    help="the board command (default: $BOARD_EXE or build/bin/board)")
    group.addoption("--board-image", type=os.path.abspath,
                    default=os.environ.get("BOARD_FIRMWARE_ELF", "build/bin/firmware.elf"),
                    help="the flash image for image=True boards (default: $BOARD_FIRMWARE_ELF "
                    "or build/bin/firmware.elf)")
    group.addoption("--shard", default=None, metavar="I/N",
                    help="run the I-th of N shards (1-based) of the sorted test ids")
    parser.addini("board_within_ms", "the default board-time limit of expect, in ms",
                  default="")


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "board(image=False, sd=None, touch=None, time_limit=None, args=(), within_ms=None): "
        "the options of the test's board")


def parse_shard(text):
    try:
        index, count = (int(part) for part in text.split("/"))
    except ValueError:
        raise pytest.UsageError(f"--shard takes I/N, not {text!r}") from None
    if count < 1 or not 1 <= index <= count:
        raise pytest.UsageError(f"--shard needs 1 <= I <= N, not {text!r}")
    return index, count


def shard_of(nodeids, index, count):
    """The ids of shard `index` of `count`: every count-th of the sorted ids."""
    ordered = sorted(nodeids)
    return {nodeid for i, nodeid in enumerate(ordered) if i % count == index - 1}


def pytest_collection_modifyitems(config, items):
    text = config.getoption("--shard")
    if not text:
        return
    index, count = parse_shard(text)
    keep = shard_of([item.nodeid for item in items], index, count)
    deselected = [item for item in items if item.nodeid not in keep]
    items[:] = [item for item in items if item.nodeid in keep]
    if deselected:
        config.hook.pytest_deselected(items=deselected)


def _options(request):
    options = {}
    marker = request.node.get_closest_marker("board")
    if marker:
        options.update(marker.kwargs)
    param = getattr(request, "param", None)
    if isinstance(param, str):  # "pc" or "image"
        options["image"] = param == "image"
    elif isinstance(param, dict):
        options.update(param)
    return options


class BoardFactory:
    """Starts boards for one test; each is quit (every output written) at the test's end, and
    the last board time goes into the test's report as the property board_time_ns."""

    def __init__(self, request, tmp_path):
        self._request = request
        self._tmp = tmp_path
        self.boards = []

    def __call__(self, image=False, within_ms=None, **options):
        config = self._request.config
        if within_ms is None and config.getini("board_within_ms"):
            within_ms = float(config.getini("board_within_ms"))
        workdir = self._tmp / f"board{len(self.boards)}"
        workdir.mkdir()
        board = Board(config.getoption("--board-exe"), workdir,
                      image=config.getoption("--board-image") if image else None,
                      default_within_ms=within_ms, **options)
        self.boards.append(board)
        return board

    def close(self):
        for board in self.boards:
            board.close()
        if self.boards:
            self._request.node.user_properties.append(
                ("board_time_ns", max(b.time_ns for b in self.boards)))


@pytest.fixture
def board_factory(request, tmp_path):
    """A callable that starts a board with the options given (image, sd, touch, time_limit,
    args, within_ms): for a test that prepares its inputs first."""
    factory = BoardFactory(request, tmp_path)
    yield factory
    factory.close()


@pytest.fixture
def board(request, board_factory):
    """A board started with the test's `board` marker (or its indirect parameter: "pc",
    "image" or a dict of options), standing at power-on."""
    return board_factory(**_options(request))
