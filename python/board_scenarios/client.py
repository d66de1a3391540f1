"""A client of the board's control socket (newline-delimited JSON), one board process each."""

import base64
import json
import os
import socket
import subprocess
import tempfile
import threading

# How long a board process may take in host time at most: a safety net only, never what a
# scenario waits for (pytest-timeout is the other).
HOST_LIMIT_S = 600


class BoardError(Exception):
    """An error reply: its class, its words and whatever else it carries."""

    def __init__(self, cls, desc, data):
        super().__init__(f"{cls}: {desc}")
        self.cls = cls
        self.desc = desc
        self.data = data


class ScenarioError(AssertionError):
    """What a scenario awaited did not come: the board time, what was awaited, the console's
    tail."""

    def __init__(self, error, console_tail):
        data = error.data
        ms = data.get("time_ns", 0) / 1e6
        tail = console_tail if console_tail is not None else data.get("tail", "")
        text = tail.encode("latin-1").decode("utf-8", "replace")
        lines = "\n".join("    | " + l for l in text.replace("\r", "").split("\n")[-12:])
        super().__init__(
            f"{error.cls} at {ms:.6f} ms of board time: awaited {data.get('awaited', '?')}\n"
            f"    {error.desc}\n  console tail:\n{lines}")
        self.cls = error.cls
        self.time_ns = data.get("time_ns")
        self.awaited = data.get("awaited")
        self.tail = tail


class Match:
    """Where an expect matched: the board time its last byte arrived, and the text."""

    def __init__(self, reply):
        self.time_ns = reply["time_ns"]
        self.start_ns = reply["start_ns"]
        self.text = reply["match"].encode("latin-1")

    def __repr__(self):
        return f"Match({self.text!r} at {self.time_ns} ns)"


def _wire(data):
    """Console bytes as the protocol carries them: one character per byte."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    return bytes(data).decode("latin-1")


class Board:
    """One board process on a control socket of its own."""

    def __init__(self, executable, workdir, image=None, sd=None, touch=None, time_limit=None,
                 args=(), default_within_ms=None):
        self.workdir = str(workdir)
        self.default_within_ms = default_within_ms
        self.lines = []  # the console's lines
        self.ending = None  # the end-of-run event, once it came
        self.debugger_halts = []  # a debugger sharing the board: where it halted the core
        self.time_ns = 0  # the board time of the last reply or event
        self._id = 0
        path = os.path.join(self.workdir, "board.sock")
        if len(path.encode()) > 100:  # a Unix socket's path is short
            path = os.path.join(tempfile.mkdtemp(prefix="board-"), "board.sock")
        argv = ["timeout", "-k", "5", str(HOST_LIMIT_S), str(executable), "--control", path,
                "--console", os.path.join(self.workdir, "console.out")]
        if image:
            argv += ["--image", str(image)]
        if sd:
            argv += ["--sd", str(sd)]
        if touch:
            argv += ["--touch", str(touch)]
        if time_limit:
            argv += ["--time-limit", str(time_limit)]
        argv += [str(a) for a in args]
        self.argv = argv
        self.stderr = []
        self._proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE)
        # The board says where it listens once it does: no polling for the socket.
        ready = threading.Event()

        def drain():
            for raw in self._proc.stderr:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                self.stderr.append(line)
                if "waiting for the control client" in line:
                    ready.set()
            ready.set()

        self._drain = threading.Thread(target=drain, daemon=True)
        self._drain.start()
        ready.wait()
        if self._proc.poll() is not None and not any("waiting for the control" in l
                                                     for l in self.stderr):
            self._proc.wait()
            self._drain.join()
            raise RuntimeError("board did not start: " + " | ".join(self.stderr))
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.connect(path)
        self._file = self._sock.makefile("rb")
        greeting = json.loads(self._file.readline())["greeting"]
        self.version = greeting["version"]
        self.capabilities = greeting["capabilities"]
        self.status = None

    # --- the protocol
    def _read(self):
        line = self._file.readline()
        if not line:
            raise ConnectionError("the board closed the control socket: " +
                                  " | ".join(self.stderr[-3:]))
        msg = json.loads(line)
        if "time_ns" in msg:
            self.time_ns = msg["time_ns"]
        if "event" in msg:
            self._event(msg)
        return msg

    def _event(self, msg):
        name, data = msg["event"], msg["data"]
        if name == "console_line":
            self.lines.append(data["text"].encode("latin-1"))
        elif name == "debugger_halt":
            self.debugger_halts.append(dict(data, time_ns=msg["time_ns"]))
        else:
            self.ending = dict(data, event=name, time_ns=msg["time_ns"])

    def execute(self, name, **arguments):
        """One command; its return value, or a BoardError."""
        self._id += 1
        request = {"execute": name, "arguments": arguments, "id": self._id}
        self._sock.sendall((json.dumps(request) + "\n").encode())
        while True:
            msg = self._read()
            if msg.get("id") != self._id:
                continue
            if "error" in msg:
                err = msg["error"]
                raise BoardError(err["class"], err["desc"], err)
            ret = msg["return"]
            if isinstance(ret, dict) and "time_ns" in ret:
                self.time_ns = max(self.time_ns, ret["time_ns"])
            return ret

    # --- what a scenario says
    def hello(self):
        return self.execute("hello")

    def now_ns(self):
        return self.execute("time")["time_ns"]

    def run(self, ms=None, until=None):
        args = {}
        if ms is not None:
            args["ms"] = ms
        if until is not None:
            args["until"] = until
        return self.execute("run", **args)

    def expect(self, text=None, regex=None, within_ms=None):
        """Console text from where the last expect ended, within `within_ms` of board time; the
        board stands at the instant the match completes. A ScenarioError otherwise."""
        within = within_ms if within_ms is not None else self.default_within_ms
        if within is None:
            raise ValueError("expect needs within_ms (or the board's default_within_ms)")
        args = {"within_ms": within}
        if text is not None:
            args["text"] = _wire(text)
        if regex is not None:
            args["regex"] = _wire(regex)
        try:
            return Match(self.execute("expect", **args))
        except BoardError as e:
            if e.cls in ("Timeout", "Ended"):
                raise ScenarioError(e, e.data.get("tail")) from None
            raise

    def write(self, data, gap_us=0):
        return self.execute("write", data=_wire(data), gap_us=gap_us)

    def touch(self, x, y, down=True):
        return self.execute("touch", x=x, y=y, down=down)

    def stroke(self, path):
        """[(x, y, ms), ...]: the finger down at the first point, on to each next at its board
        time from now, lifted at the last."""
        return self.execute("touch", path=[list(p) for p in path])

    def panel_png(self):
        return base64.b64decode(self.execute("panel", format="png")["png"])

    def panel_raw(self):
        return base64.b64decode(self.execute("panel", format="raw")["raw"])

    def panel_sha256(self):
        return self.execute("panel", format="sha256")["sha256"]

    def pixel(self, x, y):
        """The RGB565 word of one panel pixel."""
        raw = self.panel_raw()
        at = 2 * (y * 800 + x)
        return raw[at] | raw[at + 1] << 8

    def peek(self, addr, length):
        return bytes.fromhex(self.execute("peek", addr=addr, len=length)["hex"])

    def peek32(self, addr):
        return int.from_bytes(self.peek(addr, 4), "little")

    def poke(self, addr, data):
        return self.execute("poke", addr=addr, hex=bytes(data).hex())

    def poke32(self, addr, value):
        return self.poke(addr, value.to_bytes(4, "little"))

    def registers(self):
        return self.execute("registers")

    def fault(self, spec):
        return self.execute("fault", spec=spec)

    def save_state(self, path):
        """The whole board's state into the file at `path` (with --image), taken where the core
        next stands between two instructions; the board time it was taken at."""
        return self.execute("save-state", path=str(path))["time_ns"]

    def load_state(self, path):
        """The board as a saved state was (the same image and card), standing at its board time
        until the scenario lets it run; that time. The outputs begin afresh there."""
        return self.execute("load-state", path=str(path))["time_ns"]

    def quit(self):
        """Ends the run, every output written; the board's exit status."""
        if self.status is None:
            self.status = self.execute("quit")["status"]
            self._close()
        return self.status

    def _close(self):
        self._file.close()
        self._sock.close()
        self._proc.wait()
        self._drain.join()

    def close(self):
        """Quits if still running; a board that no longer answers is killed."""
        if self.status is not None:
            return
        try:
            self.quit()
        except (OSError, ConnectionError, ValueError):
            self._proc.kill()
            self._close()


def start_board(executable, workdir, **options):
    return Board(executable, workdir, **options)
