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
