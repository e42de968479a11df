"""A program on a pseudo-terminal of our own, for the tests that need to see
what tmux hides: the terminal mode before and after (tcgetattr on the slave),
the exit status and CPU time of the program (we are its parent), the raw bytes
it wrote, and a hang-up made by closing the master. It is the one raw
pseudo-terminal runner of the suites (harness.Session, in tmux, reads screens).

    with PtyRun([program("cugtab")], cwd=board) as p:
        p.wait_waiting()            # raw mode set and blocked in poll for a key
        p.send(b"\\x1b")
        status, cpu = p.wait_exit()

The master is drained by a thread, so the program never blocks on output
unless the test pauses the reader (pause_reading) to hold it mid-run.
"""

import fcntl
import os
import signal
import struct
import subprocess
import tempfile
import termios
import threading
import time
import tty

import childsignals  # noqa: F401  (the programs started here get the default signal dispositions)
from blocked import waits_for_input
from blocked import state as _state


def cpu_seconds(pid):
    """utime + stime of a running process, from /proc (None when it is gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def process_state(pid):
    return _state(pid)


def blocked_in_poll(pid):
    """True while the process sleeps waiting for input with no timeout (the console's wait for a key)."""
    return waits_for_input(pid)


class PtyRun:
    """controlling: the terminal becomes the program's controlling terminal.
    raw: the terminal is put in raw mode before the program starts, as a
    program that left it so would. term: the TERM the program sees."""

    def __init__(self, cmd, cwd=None, env=None, rows=25, cols=80, controlling=True, raw=False,
                 term="xterm-256color"):
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        if raw:
            tty.setraw(self.slave)
        self.mode_before = termios.tcgetattr(self.slave)
        self.stderr_file = tempfile.TemporaryFile()
        full_env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", TERM=term)
        full_env.pop("NO_COLOR", None)
        full_env.update(env or {})

        def make_controlling():
            if controlling:
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(cmd, cwd=cwd, env=full_env, stdin=self.slave, stdout=self.slave,
                                     stderr=self.stderr_file, start_new_session=True,
                                     preexec_fn=make_controlling)
        self.pid = self.proc.pid
        self._out = bytearray()
        self._lock = threading.Lock()
        self._reading = threading.Event()
        self._reading.set()
        self._stop = False
        self._master_open = True
        self._thread = threading.Thread(target=self._drain, daemon=True)
        self._thread.start()
        self.status = None
        self.rusage = None
        from harness import end_with_the_test
        end_with_the_test(self.close)

    def _drain(self):
        import select
        while not self._stop:
            if not self._reading.wait(0.05):
                continue
            try:
                r, _, _ = select.select([self.master], [], [], 0.05)
                if r:
                    data = os.read(self.master, 65536)
                    if not data:
                        return
                    with self._lock:
                        self._out += data
            except OSError:
                return

    # --- output -------------------------------------------------------------

    def output(self):
        with self._lock:
            return bytes(self._out)

    def pause_reading(self):
        self._reading.clear()

    def resume_reading(self):
        self._reading.set()

    def wait_output(self, what, timeout=10.0):
        """Waits for bytes (or a compiled bytes pattern) in the output."""
        deadline = time.monotonic() + timeout
        found = (lambda out: what.search(out)) if hasattr(what, "search") else (lambda out: what in out)
        while not found(self.output()):
            if time.monotonic() > deadline:
                raise AssertionError("no %r in the output within %.1fs: %r" % (what, timeout, self.output()[-400:]))
            time.sleep(0.01)

    # --- input --------------------------------------------------------------

    def send(self, data):
        os.write(self.master, data)

    def mode(self):
        return termios.tcgetattr(self.slave)

    def is_raw(self):
        return not (self.mode()[3] & termios.ICANON)

    def wait_waiting(self, timeout=10.0, raw=True):
        """Waits until the program sleeps in poll for input (in raw mode for an
        editor) and its output has been read. False if it ended instead."""
        deadline = time.monotonic() + timeout
        steady = 0
        while True:
            if self.ended():
                return False
            if (not raw or self.is_raw()) and blocked_in_poll(self.pid):
                steady += 1
                if steady >= 3:  # seen three times in a row: not a passing moment
                    self._settle_output()
                    return True
            else:
                steady = 0
            if time.monotonic() > deadline:
                raise AssertionError("not waiting for input within %.1fs: %r" % (timeout, self.output()[-400:]))
            time.sleep(0.01)

    def _settle_output(self, timeout=10.0):
        """Waits until every byte the program wrote has been read off the terminal."""
        deadline = time.monotonic() + timeout
        last = -1
        while time.monotonic() < deadline and self._master_open and self._reading.is_set():
            try:
                waiting = struct.unpack("i", fcntl.ioctl(self.master, termios.FIONREAD, b"\0" * 4))[0]
            except OSError:
                return
            n = len(self.output())
            if waiting == 0 and n == last:
                return
            last = n
            time.sleep(0.01)

    # --- ending -------------------------------------------------------------

    def ended(self):
        """True once the program has ended (it is not reaped here)."""
        if self.status is not None:
            return True
        return os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None

    def kill(self, sig):
        os.kill(self.pid, sig)

    def hang_up(self):
        """Closes the master, as a terminal window that goes away does."""
        self._stop = True
        self._thread.join()
        if self._master_open:
            self._master_open = False
            os.close(self.master)

    def cpu(self):
        return cpu_seconds(self.pid)

    def wait_exit(self, timeout=10.0):
        """(exit status, CPU seconds of the whole run). A status below 0 is a signal."""
        deadline = time.monotonic() + timeout
        while True:
            pid, st, ru = os.wait4(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.proc.returncode = os.waitstatus_to_exitcode(st)
                self.status = self.proc.returncode
                self.rusage = ru
                break
            if time.monotonic() > deadline:
                raise AssertionError("still running after %.1fs (state %s): %r" %
                                     (timeout, process_state(self.pid), self.output()[-400:]))
            time.sleep(0.01)
        if self._master_open:
            self._settle_output()  # the reader takes what is left
        return self.status, ru.ru_utime + ru.ru_stime

    def stderr(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read()

    def finish(self, timeout=20.0):
        """Waits for the end of the program (it is killed when it does not end
        in time) and closes the terminal; returns the exit status."""
        try:
            return self.wait_exit(timeout)[0]
        finally:
            self.close()

    def close(self):
        if getattr(self, "_closed", False):
            return
        self._closed = True
        if self.status is None:
            # The program and whatever it started in its session (started as the leader of one).
            for kill in (lambda: os.killpg(self.pid, signal.SIGKILL), lambda: os.kill(self.pid, signal.SIGKILL)):
                try:
                    kill()
                except (ProcessLookupError, PermissionError):
                    pass
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        self._stop = True
        self._reading.set()
        self._thread.join()
        if self._master_open:
            self._master_open = False
            os.close(self.master)
        try:
            os.close(self.slave)
        except OSError:
            pass
        self.stderr_file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Picture:
    """What a terminal shows after the bytes a program wrote to it, decoded in the
    terminal's encoding: rows of cells (text, colour, underline, reverse), the cursor
    and the bells, for a program on a pseudo-terminal whose encoding tmux cannot
    draw (Shift-JIS, EUC-JP). It knows what the console sends: cursor moves, clears,
    colours, the scroll region, CR, LF, BS and the bell. A double-byte character of
    Shift-JIS or EUC-JP takes two cells (the second holds ""), as on such terminals;
    in UTF-8 a wide character does."""

    _COLOUR = {0: 0, 1: 2, 2: 4, 3: 6, 4: 1, 5: 3, 6: 5, 7: 7}  # the terminal's numbers to the console's

    def __init__(self, data, codec="utf-8", columns=80, rows=25):
        self.codec = codec
        self.columns, self.rows = columns, rows
        self.cells = [[(" ", None, False, False) for _ in range(columns)] for _ in range(rows)]
        self.column = self.row_no = 0
        self.top, self.bottom = 0, rows - 1
        self.pen = (None, False, False)
        self.bells = 0
        self.cursor_visible = True
        self._feed(data.decode(codec, "replace"))

    def _width(self, ch):
        if ch.isascii():
            return 1
        if self.codec.replace("_", "").replace("-", "").lower() in ("utf8",):
            import unicodedata
            return 2 if unicodedata.east_asian_width(ch) in "WF" else 1
        return 1 if "\uff61" <= ch <= "\uff9f" else 2  # half-width katakana takes one cell

    def _feed(self, text):
        import re
        i = 0
        for m in re.finditer(r"\x1b\[([0-9;?]*)([@-~])|\x1b.|([\r\n\a\b])|([^\x1b\r\n\a\b])", text, re.S):
            if m.group(2):
                self._csi(m.group(1), m.group(2))
            elif m.group(3):
                c = m.group(3)
                if c == "\r":
                    self.column = 0
                elif c == "\n":
                    self._line_feed()
                elif c == "\a":
                    self.bells += 1
                else:
                    self.column = max(0, self.column - 1)
            elif m.group(4) and m.group(4) >= " ":
                self._put(m.group(4))
            i = m.end()

    def _csi(self, params, final):
        private = params.startswith("?")
        p = [int(x) if x else None for x in params.lstrip("?").split(";")]
        arg = lambda k, absent: p[k] if k < len(p) and p[k] is not None else absent
        clamp = lambda v, limit: max(0, min(limit - 1, v))
        if final in "Hf":
            self.row_no, self.column = clamp(arg(0, 1) - 1, self.rows), clamp(arg(1, 1) - 1, self.columns)
        elif final == "G":
            self.column = clamp(arg(0, 1) - 1, self.columns)
        elif final in "ABCD":
            n = arg(0, 1)
            if final in "AB":
                self.row_no = clamp(self.row_no + (n if final == "B" else -n), self.rows)
            else:
                self.column = clamp(self.column + (n if final == "C" else -n), self.columns)
        elif final == "J":
            how = arg(0, 0)
            start = 0 if how == 2 else self.row_no * self.columns + self.column
            for k in range(start, self.rows * self.columns):
                self.cells[k // self.columns][k % self.columns] = (" ", None, False, self.pen[2])
        elif final == "K":
            for c in range(self.column, self.columns):
                self.cells[self.row_no][c] = (" ", None, False, self.pen[2])
        elif final == "m":
            fg, ul, rv = self.pen
            for code in (x if x is not None else 0 for x in p):
                if code == 0:
                    fg, ul, rv = None, False, False
                elif code in (4, 24):
                    ul = code == 4
                elif code in (7, 27):
                    rv = code == 7
                elif 30 <= code <= 37:
                    fg = self._COLOUR[code - 30]
                elif code == 39:
                    fg = None
            self.pen = (fg, ul, rv)
        elif final == "r":
            self.top, self.bottom = clamp(arg(0, 1) - 1, self.rows), clamp(arg(1, self.rows) - 1, self.rows)
            self.row_no = self.column = 0
        elif final in "hl" and private and arg(0, 0) == 25:
            self.cursor_visible = final == "h"

    def _line_feed(self):
        if self.row_no != self.bottom:
            self.row_no = min(self.rows - 1, self.row_no + 1)
            return
        del self.cells[self.top]
        self.cells.insert(self.bottom, [(" ", None, False, False) for _ in range(self.columns)])

    def _put(self, ch):
        width = self._width(ch)
        if self.column + width > self.columns:
            self.column = 0
            self._line_feed()
        self.cells[self.row_no][self.column] = (ch,) + self.pen
        if width == 2:
            self.cells[self.row_no][self.column + 1] = ("",) + self.pen
        self.column = min(self.columns - 1, self.column + width)

    def row(self, r):
        return "".join(c[0] for c in self.cells[r]).rstrip()

    def rows_shown(self):
        return [self.row(r) for r in range(self.rows)]

    def text(self, column, row, length):
        return "".join(c[0] for c in self.cells[row][column:column + length])

    def colour(self, column, row):
        return self.cells[row][column][1]
