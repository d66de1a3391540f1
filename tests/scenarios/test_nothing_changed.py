"""A board driven over the control socket runs as it would alone: stopping it at board times
and console matches, then letting it go on, changes no output of the run."""

import subprocess

import pytest

from conftest import SMALL_CARD


def outputs(folder):
    vcd = (folder / "run.vcd").read_bytes()
    vcd = b"".join(l for l in vcd.splitlines(True) if not l.startswith(b"$date"))
    return {name: (folder / name).read_bytes() for name in ("console", "panel.png", "sd.log")} | {
        "run.vcd": vcd}


def output_args(folder):
    return ["--console", folder / "console", "--panel", folder / "panel.png", "--sd-log",
            folder / "sd.log", "--vcd", folder / "run.vcd", "--sd-snapshot"]


@pytest.mark.parametrize("build", ["pc", "image"])
def test_a_controlled_run_leaves_the_outputs_of_a_plain_one(board_factory, card, tmp_path,
                                                            request, build):
    sd = card(SMALL_CARD)
    plain, driven = tmp_path / "plain", tmp_path / "driven"
    plain.mkdir()
    driven.mkdir()
    exe = request.config.getoption("--board-exe")
    image = ["--image", request.config.getoption("--board-image")] if build == "image" else []
    subprocess.run(["timeout", "300", exe, "--sd", sd, *image, *output_args(plain)],
                   check=True, capture_output=True)
    board = board_factory(image=build == "image", sd=sd, args=output_args(driven)[2:])
    for ms in (1, 1000, 2500):
        board.run(ms=ms)
    board.expect(b"f_mount:0", within_ms=6000)
    board.expect(b"finfo:HELLO.TXT", within_ms=100)
    board.run(until="console_line")
    board.run(until="main_returned")
    assert board.quit() == 0
    # The plugin gives the driven board's console its own file; the rest go to the same names.
    (driven / "console").write_bytes(open(board.workdir + "/console.out", "rb").read())
    assert outputs(driven) == outputs(plain)


@pytest.mark.parametrize("spec", ["busy", "read:crc@3", "cmd8:timeout"])
def test_a_fault_armed_at_power_on_is_the_same_as_on_the_command_line(board_factory, card,
                                                                      tmp_path, request, spec):
    sd = card(SMALL_CARD)
    exe = request.config.getoption("--board-exe")
    plain = subprocess.run(["timeout", "300", exe, "--sd", sd, "--sd-snapshot", "--sd-fault", spec,
                            "--console", "-"], capture_output=True)
    board = board_factory(sd=sd, args=["--sd-snapshot"])
    board.fault(spec)
    board.run(until="end")
    assert board.quit() == plain.returncode
    assert open(board.workdir + "/console.out", "rb").read() == plain.stdout


def test_a_fault_armed_later_counts_its_events_from_then(board_factory, card, tmp_path, request):
    sd = card(SMALL_CARD)
    exe = request.config.getoption("--board-exe")

    def plain(*args):
        log = tmp_path / "sd.log"
        r = subprocess.run(["timeout", "300", exe, "--sd", sd, "--sd-snapshot", "--console", "-",
                            "--sd-log", log, *args], capture_output=True)
        return r.stdout, log.read_text().splitlines()

    clean, log = plain()
    board = board_factory(sd=sd, args=["--sd-snapshot"])
    mounted = board.expect(b"f_mount:0\r\n", within_ms=6000).time_ns
    board.fault("read:crc@1")  # the first block the card sends from now on
    board.run(until="end")
    board.quit()
    driven = open(board.workdir + "/console.out", "rb").read()
    before = sum(1 for line in log if "data block out" in line and
                 float(line.split(" ms ")[0]) * 1e6 < mounted)
    faulted, _ = plain("--sd-fault", f"read:crc@{before + 1}")
    assert driven == faulted != clean
