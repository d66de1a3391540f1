"""The control socket against a raw client: bad input gets an error reply, a second client is
refused, a client that vanishes ends the run with every output written; the board never
crashes or hangs."""

import json
import os
import socket
import stat
import subprocess

import pytest


class Raw:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.file = self.sock.makefile("rb")
        self.greeting = json.loads(self.file.readline())

    def send(self, data):
        self.sock.sendall(data)

    def reply(self):
        while True:
            msg = json.loads(self.file.readline())
            if "event" not in msg:
                return msg


def start(exe, path, *args):
    proc = subprocess.Popen(["timeout", "120", exe, "--control", str(path), *args],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    line = proc.stderr.readline().decode()
    assert "waiting for the control client on unix:" in line, line
    return proc


@pytest.fixture
def exe(request):
    return request.config.getoption("--board-exe")


BAD = [
    (b"{\n", "ParseError"),
    (b"\xff\xfe\n", "ParseError"),
    (b"\n", "ParseError"),
    (b"42\n", "BadRequest"),
    (b'{"execute":"quit!"}\n', "CommandNotFound"),
    (b'{"execute":"run","arguments":{"ms":true}}\n', "BadArgument"),
    (b'{"execute":"expect","arguments":{"text":1,"within_ms":1}}\n', "BadArgument"),
    (b'{"execute":"peek","arguments":{"addr":-4}}\n', "BadArgument"),
    (b'{"execute":"poke","arguments":{"addr":1073872896,"hex":"zz"}}\n', "BadArgument"),
    (b'{"execute":"peek","arguments":{"addr":3221225472}}\n', "Failed"),
    (b'{"execute":"save-state","arguments":{"path":"s"}}\n', "Unsupported"),
    (b'{"execute":"load-state","arguments":{}}\n', "BadArgument"),
    (b"{" + b" " * (1 << 20) + b"}\n", "LineTooLong"),
]


def test_bad_input_gets_an_error_reply_and_the_board_goes_on(exe, tmp_path):
    path = tmp_path / "b.sock"
    proc = start(exe, path)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    c = Raw(str(path))
    assert c.greeting["greeting"]["version"] == "1"
    got = []
    for line, _ in BAD:
        c.send(line)
        got.append(c.reply()["error"]["class"])
    assert got == [cls for _, cls in BAD]
    # An overlong line sent in pieces, then a good one: only the bad one is dropped.
    c.send(b'{"execute":' + b" " * (1 << 20))
    c.send(b'"time"}\n{"execute":"time","id":9}\n')
    assert c.reply()["error"]["class"] == "LineTooLong"
    assert c.reply() == {"id": 9, "return": {"time_ns": 0}}
    # A second client while one is connected: one error line, closed.
    other = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    other.connect(str(path))
    c.send(b'{"execute":"time","id":10}\n')
    assert c.reply()["id"] == 10
    refusal = json.loads(other.makefile("rb").readline())
    assert refusal["error"]["class"] == "Busy"
    c.send(b'{"execute":"quit","id":11}\n')
    assert c.reply() == {"id": 11, "return": {"status": 0, "time_ns": 0}}
    assert proc.wait() == 0
    assert proc.stderr.read().decode().endswith(
        "board: ended by the control client after 0.0 ms of board time\n")
    assert not path.exists()


def test_a_client_that_vanishes_mid_command_ends_the_run_with_every_output_written(exe, tmp_path):
    path = tmp_path / "b.sock"
    panel = tmp_path / "panel.png"
    proc = start(exe, path, "--panel", str(panel), "--console", str(tmp_path / "console"))
    c = Raw(str(path))
    c.send(b'{"execute":"expect","arguments":{"text":"f_mount:0","within_ms":6000},"id":1}\n')
    c.send(b'{"execute":"run","arguments":{"ms":1')  # and gone, mid-line
    c.file.close()
    c.sock.close()
    assert proc.wait() == 0
    err = proc.stderr.read().decode()
    assert "board: the control client went away after " in err
    assert panel.read_bytes().startswith(b"\x89PNG")
    # Seen at one of the board's looks while the expect runs (every 10 ms of board time) or, at
    # the latest, once the match has stopped it: which depends on when the close reaches the
    # board, in host time. Either way the console has nothing past the match.
    console = (tmp_path / "console").read_bytes()
    assert b"f_mount:0" not in console or console.endswith(b"f_mount:0")


def test_a_client_that_vanishes_while_the_board_runs_ends_the_run_soon(exe, tmp_path):
    path = tmp_path / "b.sock"
    proc = start(exe, path, "--console", str(tmp_path / "console"))
    c = Raw(str(path))
    c.send(b'{"execute":"run","arguments":{"ms":3000000},"id":1}\n')
    c.file.close()
    c.sock.close()
    assert proc.wait() == 0
    last = proc.stderr.read().decode().splitlines()[-1]
    # Seen at one of the looks while the board runs (every 10 ms of board time), not at the run's
    # end: which look depends on when the close reaches the board, in host time.
    assert last.startswith("board: the control client went away after ")
    ms = float(last.split("after ")[1].split(" ms")[0])
    assert ms % 10.0 == 0.0 and ms < 3000000.0


@pytest.mark.parametrize("make, words", [
    (lambda p: p.write_text("x"), "exists and is not a socket of ours"),
    (lambda p: os.mkdir(p), "exists and is not a socket of ours"),
])
def test_a_path_that_is_not_our_socket_is_refused(exe, tmp_path, make, words):
    path = tmp_path / "b.sock"
    make(path)
    r = subprocess.run(["timeout", "60", exe, "--control", str(path)], capture_output=True)
    assert r.returncode == 2
    assert words in r.stderr.decode()


def test_a_socket_a_killed_board_left_is_taken_a_live_one_refused(exe, tmp_path):
    path = tmp_path / "b.sock"
    stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    stale.bind(str(path))
    stale.close()  # bound, nobody listens: what a killed board leaves
    proc = start(exe, path)
    r = subprocess.run(["timeout", "60", exe, "--control", str(path)], capture_output=True)
    assert r.returncode == 2
    assert "another process listens on" in r.stderr.decode()
    c = Raw(str(path))
    c.send(b'{"execute":"quit"}\n')
    assert c.reply()["return"]["status"] == 0
    assert proc.wait() == 0


def test_tcp_port_0_is_said_on_stderr(exe):
    proc = subprocess.Popen(["timeout", "60", exe, "--control", "tcp:0"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    line = proc.stderr.readline().decode()
    assert line.startswith("board: waiting for the control client on tcp:127.0.0.1:")
    port = int(line.rsplit(":", 1)[1])
    s = socket.create_connection(("127.0.0.1", port))
    f = s.makefile("rb")
    assert "greeting" in json.loads(f.readline())
    s.sendall(b'{"execute":"quit"}\n')
    assert json.loads(f.readline())["return"]["status"] == 0
    assert proc.wait() == 0


@pytest.mark.parametrize("args, words", [
    (["--control", "tcp:"], "--control needs tcp:[HOST:]PORT"),
    (["--control", "tcp:99999"], "--control needs tcp:[HOST:]PORT with a port of 0 to 65535"),
    (["--control", "tcp:no.such.host.invalid:5"], "--control: cannot listen on no.such.host.invalid:5"),
    (["--control", "x.sock", "--uart", "pty"], "--control and --uart pty"),
])
def test_unusable_control_options_are_refused(exe, tmp_path, args, words):
    r = subprocess.run(["timeout", "60", exe, *args], capture_output=True, cwd=tmp_path)
    assert r.returncode == 2
    assert words in r.stderr.decode()
