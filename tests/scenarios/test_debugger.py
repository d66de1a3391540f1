"""A scenario and a debugger on one board (--control with --gdb): the board moves only when
both let it. A debugger halt pauses the scenario (board time stands, nothing is lost), and a
scenario that holds the board keeps the debugger's continue waiting."""

import pathlib
import re
import subprocess
import socket

import pytest

from conftest import READY


def gdb_port(board):
    for line in board.stderr:
        m = re.search(r"waiting for GDB on [^ ]*:(\d+)", line)
        if m:
            return int(m.group(1))
    raise AssertionError("no GDB port in " + " | ".join(board.stderr))


def start_gdb(board, image, commands):
    argv = ["timeout", "-k", "5", "120", "gdb-multiarch", "-q", "-nx", "-batch",
            "-ex", "set pagination off", "-ex", "set confirm off", "-ex", f"file {image}",
            "-ex", f"target remote 127.0.0.1:{gdb_port(board)}"]
    for c in commands:
        argv += ["-ex", c]
    return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def test_a_debugger_halt_pauses_the_scenario(request, board_factory, card):
    from conftest import SMALL_CARD
    image = request.config.getoption("--board-image")
    board = board_factory(image=True, sd=card(SMALL_CARD), args=["--gdb", "0"])
    # Waiting for the debugger's halt: the board moves once gdb continues, and stops at the
    # breakpoint for both.
    gdb = start_gdb(board, image, ["break f_mount", "continue", "print $pc == &f_mount",
                                   "delete", "continue"])
    halted = board.run(until="debugger_halt")
    assert halted["reason"] == "debugger_halt"
    assert board.debugger_halts and "f_mount" in board.debugger_halts[-1]["reason"]
    at = halted["time_ns"]
    assert at > 0
    # The scenario holds the board now: gdb's second continue waits for it, board time stands.
    assert board.now_ns() == at
    # Once it lets the board move, the run goes on from the very instant it stood at.
    board.expect(READY, within_ms=6000)
    assert board.time_ns > at
    assert board.quit() == 0
    out, _ = gdb.communicate(timeout=120)
    text = out.decode("utf-8", "replace")
    assert "Breakpoint 1, " in text and "f_mount" in text, text
    assert "$1 = true" in text, text


def rsp(sock, payload):
    """One remote-protocol packet sent; its reply's payload (acks skipped)."""
    data = payload.encode()
    sock.sendall(b"$" + data + b"#" + b"%02x" % (sum(data) % 256))
    return rsp_reply(sock)


def rsp_reply(sock):
    buf = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("the stub closed the connection")
        buf += chunk
        start = buf.find(b"$")
        end = buf.find(b"#", start + 1)
        if start >= 0 and end >= 0 and len(buf) >= end + 3:
            sock.sendall(b"+")
            return buf[start + 1:end].decode()


def test_a_scenario_holding_the_board_keeps_the_debugger_waiting(board_factory, card):
    from conftest import SMALL_CARD
    board = board_factory(image=True, sd=card(SMALL_CARD), args=["--gdb", "0"])
    reset_pc = board.registers()["pc"]
    with socket.create_connection(("127.0.0.1", gdb_port(board)), timeout=60) as gdb:
        assert rsp(gdb, "?")[:3] in ("S05", "T05")
        # gdb continues while the scenario holds the board: nothing moves until the scenario
        # lets it, so an interrupt stops the core before its first instruction.
        gdb.sendall(b"$c#63")
        gdb.sendall(b"\x03")
        stop = rsp_reply(gdb)
        assert stop[0] in "ST" and stop[1:3] == "02", stop
        assert board.now_ns() == 0
        assert board.registers()["pc"] == reset_pc
        # While gdb holds the core the scenario's commands are answered, and its run waits.
        assert board.peek32(0x08000000) == board.registers()["msp"]
        gdb.sendall(b"$c#63")
        board.expect(READY, within_ms=6000)
        assert board.quit() == 0


def console_lines(path):
    """The console file's lines as the client gets them (a CR before the LF dropped)."""
    text = path.read_bytes()
    return [l[:-1] if l.endswith(b"\r") else l for l in text.split(b"\n")[:-1]]


def test_a_replay_sends_the_client_no_line_twice(request, board_factory, card, tmp_path):
    from conftest import SMALL_CARD
    image = request.config.getoption("--board-image")
    board = board_factory(image=True, sd=card(SMALL_CARD),
                          args=["--gdb", "0", "--console-charset", "raw"])
    console = pathlib.Path(board.workdir) / "console.out"
    # Back from the dump's f_close to its f_read, then forward again through the file's line
    # (replayed, then on to the end).
    gdb = start_gdb(board, image, ["break f_read", "continue", "break f_close", "continue",
                                   "reverse-continue", "print $pc == &f_read", "delete",
                                   "continue"])
    assert board.run(until="main_returned")["reason"] == "main_returned"
    assert board.quit() == 0
    out, _ = gdb.communicate(timeout=120)
    text = out.decode("utf-8", "replace")
    assert "$1 = true" in text, text
    assert text.count("Breakpoint 2, ") == 1, text
    shown = console_lines(console)
    assert b"f_mount:0" in shown and b"fname:Hello from the card." in shown
    assert board.lines == shown


def time_reports(text):
    return re.findall(r"board time .*", text)


def test_a_shared_board_keeps_the_debuggers_history(request, board_factory, card, tmp_path):
    from conftest import SMALL_CARD
    image = request.config.getoption("--board-image")
    sd = card(SMALL_CARD)
    commands = ["break f_close", "continue", "monitor time"]
    # The same session on a board of its own and on one a scenario shares.
    own = subprocess.Popen(["timeout", "-k", "5", "120", request.config.getoption("--board-exe"),
                              "--image", image, "--sd", str(sd), "--gdb", "0"],
                             cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
    port = None
    for line in own.stderr:
        if m := re.search(r"waiting for GDB on [^ ]*:(\d+)", line):
            port = int(m.group(1))
            break
    assert port, "no GDB port"
    argv = ["timeout", "-k", "5", "120", "gdb-multiarch", "-q", "-nx", "-batch",
            "-ex", f"file {image}", "-ex", f"target remote 127.0.0.1:{port}"]
    for c in commands + ["kill"]:
        argv += ["-ex", c]
    out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         timeout=120).stdout
    own.communicate(timeout=60)
    alone = time_reports(out)
    assert len(alone) == 1 and re.search(r"; ([2-9]|\d\d+) states kept", alone[0]), out

    board = board_factory(image=True, sd=sd, args=["--gdb", "0"])
    gdb = start_gdb(board, image, commands + ["delete", "continue"])
    assert board.run(until="main_returned")["reason"] == "main_returned"
    assert board.quit() == 0
    out, _ = gdb.communicate(timeout=120)
    # The same stop, the same instructions run and the same history.
    assert time_reports(out.decode("utf-8", "replace")) == alone
