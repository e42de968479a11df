"""SIGINT, SIGTERM and SIGHUP in each tool, and the terminal going away under a
running tool: the terminal mode comes back as it was, an editor saves nothing,
the exit status is 130 and no process is left behind or spinning. An editor
stopped and continued twice hands the terminal back at each stop.

The editors run on a pseudo-terminal of the test's own (ptyterm), which shows
the terminal mode before and after, the exit status and the CPU time of the
run; a few runs in tmux (harness) close a real terminal emulator under them.
TIER_LONG=1 repeats the tmux hang-ups with every signal and both editors."""

import os
import re
import signal
import sys
import tempfile
import time
import unittest

from blocked import INPUT_WAITS, WRITES, blocked_in, wait_blocked
from board import (LOCK_FILE, copy_for_model, expected_run, make_board, offset_of, program, read, record, remove_board,
                   run_date, write)
from harness import Session, child_pid
from leaks import Outputs, check_module
from ptyterm import PtyRun, cpu_seconds

LONG = os.environ.get("TIER_LONG") == "1"
OUT = Outputs()
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
RIGHT = b"\x1b[C"
TYPED_12 = re.compile(rb"\? (\x1b\[[0-9;?]*[A-Za-z])*12")  # the prompt, then the echo
CURSOR_SHOWN_LAST = re.compile(rb"\x1b\[\?25h\Z")  # the last bytes of a screen handed back
IDLE_WINDOW = 0.25    # seconds a waiting tool is watched for CPU use
IDLE_CPU = 0.1        # more than this in the window means it spins
RUN_CPU = 1.0         # CPU seconds allowed for a whole editor run that only waits


def tearDownModule():
    check_module(OUT, "signals")


def snapshot(board):
    """Every file of the board, by relative path."""
    files = {}
    for top, _, names in os.walk(board):
        for n in names:
            if n == LOCK_FILE:
                continue
            p = os.path.join(top, n)
            files[os.path.relpath(p, board)] = read(p)
    return files


def idle_cpu(pid):
    """CPU seconds a process uses during a short window while it should be asleep."""
    before = cpu_seconds(pid)
    time.sleep(IDLE_WINDOW)
    after = cpu_seconds(pid)
    return 0.0 if before is None or after is None else after - before


def signal_set(pid, field):
    """The signals of a /proc/PID/status mask line (SigIgn, SigPnd, ShdPnd, ...), as numbers."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                bits = int(line.split()[1], 16)
                return {n + 1 for n in range(64) if bits >> n & 1}
    return set()


def wait_signals_taken(p, timeout=60.0):
    """Waits until no signal is pending for the program and it waits for input again."""
    deadline = time.monotonic() + timeout
    while p.ended() is False and (signal_set(p.pid, "SigPnd") or signal_set(p.pid, "ShdPnd")
                                  or not blocked_in(p.pid, INPUT_WAITS)):
        if time.monotonic() > deadline:
            raise AssertionError("signals still pending after %.0fs" % timeout)
        time.sleep(0.01)


def gone_within(pid, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            if state in ("Z", "X"):
                return True
        except (FileNotFoundError, ProcessLookupError):  # gone while its entry was being read
            return True
        time.sleep(0.02)
    return False


# The states in which an editor can be stopped: (tool, keys that lead there, break location).
STATES = [
    ("tiertab", b"", 62),                      # waiting for a key in the table
    ("tiertab", RIGHT * 3 + b"\r" + b"12", 75),  # typing a value on row 23
    ("cugtab", b"", 50),
    ("cugtab", RIGHT * 2 + b"\r", 50),         # after a toggle that must not be saved
]


class EditorBoard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.board = make_board(members=5, seed=11)
        OUT.board(cls.board)
        cls.files = snapshot(cls.board)

    @classmethod
    def tearDownClass(cls):
        remove_board(cls.board)

    def start(self, tool, keys, controlling=True):
        p = PtyRun([program(tool)], cwd=self.board, controlling=controlling)
        self.addCleanup(p.close)
        self.assertTrue(p.wait_waiting(), p.output())
        if keys:
            p.send(keys)
            if b"\r" in keys and tool == "tiertab":
                p.wait_output(TYPED_12)
            self.assertTrue(p.wait_waiting(), p.output())
        return p

    def check_untouched(self):
        self.assertEqual(snapshot(self.board), self.files)

    def collect(self, p, label):
        OUT.add(label, p.output())
        OUT.add(label + " stderr", p.stderr())
        OUT.logs(self.board, label)


class EditorSignals(EditorBoard):
    def test_each_signal_in_each_state(self):
        for tool, keys, location in STATES:
            for sig in SIGNALS:
                with self.subTest(tool=tool, location=location, keys=keys, sig=sig.name):
                    p = self.start(tool, keys)
                    self.assertLess(idle_cpu(p.pid), IDLE_CPU, "spins while waiting")
                    p.kill(sig)
                    OUT.count("signals")
                    status, cpu = p.wait_exit()
                    self.collect(p, "%s %s" % (tool, sig.name))
                    self.assertEqual(status, 130)
                    self.assertEqual(p.mode(), p.mode_before, "terminal mode not restored")
                    out = p.output()
                    self.assertIn(("中断 in %d" % location).encode(), out)
                    self.assertTrue(out.endswith(b"\x1b[?25h"), out[-40:])  # cursor shown again
                    self.assertLess(cpu, RUN_CPU)
                    self.assertEqual(p.stderr(), b"")
                    self.check_untouched()

    def test_signal_ignored_at_start_stays_ignored(self):
        # Started with SIGHUP ignored (nohup): a SIGHUP does nothing; the terminal
        # going away still ends the editor through its reads.
        for tool, keys, _ in STATES[:3]:
            with self.subTest(tool=tool, keys=keys):
                p = PtyRun(["sh", "-c", "trap '' HUP; exec \"$0\"", program(tool)], cwd=self.board)
                self.addCleanup(p.close)
                self.assertTrue(p.wait_waiting(), p.output())
                if keys:
                    p.send(keys)
                    self.assertTrue(p.wait_waiting())
                self.assertIn(signal.SIGHUP, signal_set(p.pid, "SigIgn"))
                p.kill(signal.SIGHUP)
                OUT.count("signals")
                wait_signals_taken(p)  # an ignored signal is dropped as it is sent; a caught one would end it
                self.assertFalse(p.ended(), "SIGHUP was ignored at start and must stay so")
                self.assertIn(signal.SIGHUP, signal_set(p.pid, "SigIgn"))
                p.hang_up()
                OUT.count("hang-ups")
                status, cpu = p.wait_exit()
                self.collect(p, "nohup " + tool)
                self.assertEqual(status, 130)
                self.assertLess(cpu, RUN_CPU)
                self.check_untouched()


# A shell's job control in a few lines, run as the terminal's session leader:
# the editor (argv[2:]) as a job of its own in the foreground; at each stop the
# terminal back to the shell and its mode kept in the file stop<n> in argv[1]
# (no shell here sets the mode right, so the file shows what the editor left),
# then, once the test has made the file go<n>, the job in the foreground again
# and continued. The modes at the start and the end go to start and end.
JOB_SHELL = r"""
import os, signal, sys, termios, time
d, cmd = sys.argv[1], sys.argv[2:]
def keep(name):
    with open(os.path.join(d, name + ".tmp"), "w") as f:
        f.write(repr(termios.tcgetattr(0)))
    os.rename(os.path.join(d, name + ".tmp"), os.path.join(d, name))
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
keep("start")
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpid())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execv(cmd[0], cmd)
os.setpgid(pid, pid)
os.tcsetpgrp(0, pid)
stops = 0
while True:
    _, status = os.waitpid(pid, os.WUNTRACED)
    if not os.WIFSTOPPED(status):
        keep("end")
        sys.exit(os.waitstatus_to_exitcode(status))
    os.tcsetpgrp(0, os.getpgrp())
    stops += 1
    keep("stop%d" % stops)
    while not os.path.exists(os.path.join(d, "go%d" % stops)):
        time.sleep(0.01)
    os.tcsetpgrp(0, pid)
    os.killpg(pid, signal.SIGCONT)
"""


class EditorStops(EditorBoard):
    """A stop (CTRL+Z or SIGTSTP from outside) and a continue, more than once:
    each stop hands the terminal back in its own mode, each continue takes it again."""

    def wait_waiting(self, p, pid):
        """Waits until the editor (pid, under the shell of p) is in raw mode and waiting for a key."""
        deadline = time.monotonic() + 10
        while not (p.is_raw() and _blocked(pid)):
            if p.ended() or time.monotonic() > deadline:
                self.fail("the editor does not wait for a key in raw mode: %r" % p.output()[-400:])
            time.sleep(0.02)

    def wait_file(self, path):
        deadline = time.monotonic() + 10
        while not (os.path.exists(path) and os.path.getsize(path) > 0):
            if time.monotonic() > deadline:
                self.fail("the shell did not see the editor stop (%s)" % os.path.basename(path))
            time.sleep(0.02)
        return read(path)

    def test_stopped_and_continued_twice_hands_the_terminal_back_each_time(self):
        # The second stop is SIGTSTP from outside: its handler must be back after the first stop.
        cases = [("tiertab", RIGHT * 3 + b"\r" + b"12", (b"\x1a", signal.SIGTSTP)),
                 ("cugtab", b"", (signal.SIGTSTP, signal.SIGTSTP))]
        for tool, keys, stops in cases:
            with self.subTest(tool=tool):
                d = tempfile.mkdtemp(prefix="tier-stops-")
                self.addCleanup(remove_board, d)
                p = PtyRun([sys.executable, "-c", JOB_SHELL, d, program(tool)], cwd=self.board)
                self.addCleanup(p.close)
                pid = child_pid(p.pid)
                self.wait_waiting(p, pid)
                if keys:
                    p.send(keys)
                    p.wait_output(TYPED_12)
                    self.wait_waiting(p, pid)
                start = self.wait_file(os.path.join(d, "start"))
                for k, stop in enumerate(stops, 1):
                    if isinstance(stop, bytes):
                        p.send(stop)  # CTRL+Z, a key in raw mode
                    else:
                        os.kill(pid, stop)
                    OUT.count("signals")
                    self.assertEqual(self.wait_file(os.path.join(d, "stop%d" % k)), start,
                                     "stop %d: the terminal mode was not handed back" % k)
                    p.wait_output(CURSOR_SHOWN_LAST)  # the screen handed back too
                    write(os.path.join(d, "go%d" % k), b"")
                    self.wait_waiting(p, pid)  # continued: raw mode again
                p.send(b"\x03")
                status, cpu = p.wait_exit()
                self.collect(p, "%s stopped twice" % tool)
                self.assertEqual(status, 130)
                self.assertEqual(read(os.path.join(d, "end")), start)
                self.assertLess(cpu, RUN_CPU)
                self.check_untouched()


class EditorHangUp(EditorBoard):
    def test_terminal_closed_under_the_editor(self):
        # With a controlling terminal the editor gets SIGHUP and reads fail;
        # without one only the reads tell it that the terminal has gone.
        for tool, keys, location in STATES:
            for controlling in (True, False):
                with self.subTest(tool=tool, location=location, keys=keys, controlling=controlling):
                    p = self.start(tool, keys, controlling)
                    p.hang_up()
                    OUT.count("hang-ups")
                    status, cpu = p.wait_exit()
                    self.collect(p, "%s hang-up" % tool)
                    self.assertEqual(status, 130)
                    self.assertLess(cpu, RUN_CPU, "spun after the hang-up")
                    self.check_untouched()

    def test_tmux_server_killed_under_the_editor(self):
        cases = [("tiertab", ["Right", "Right", "Right", "Enter", "1"]), ("cugtab", ["Right", "Enter"])]
        if LONG:
            cases += [("tiertab", []), ("cugtab", [])]
        for tool, keys in cases:
            with self.subTest(tool=tool, keys=keys):
                s = Session([program(tool)], cwd=self.board)
                try:
                    s.wait_for("by ナナシノ")
                    s.wait_for(lambda scr: scr.row(17) != "" or scr.row(20) != "")
                    for k in keys:
                        s.send_keys(k)
                    if tool == "tiertab" and keys:
                        s.wait_for("? 1")
                    pid = child_pid(s.pane_pid())
                    OUT.add("tmux " + tool, str(s.screen()))
                finally:
                    s.kill()
                OUT.count("hang-ups")
                self.assertTrue(gone_within(pid, 10), "%s still running after its terminal went away" % tool)
                self.check_untouched()

    def test_stty_in_tmux_after_a_signal(self):
        # The terminal emulator's own view: stty -g before and after the editor.
        cases = [("tiertab", signal.SIGTERM), ("cugtab", signal.SIGINT)]
        if LONG:
            cases = [(t, s) for t in ("tiertab", "cugtab") for s in SIGNALS]
        for tool, sig in cases:
            with self.subTest(tool=tool, sig=sig.name):
                d = tempfile.mkdtemp(prefix="tier-stty-")
                self.addCleanup(remove_board, d)
                cmd = "stty -g > {d}/before; {p}; st=$?; stty -g > {d}/after; (exit $st)".format(d=d, p=program(tool))
                with Session(cmd, cwd=self.board) as s:
                    s.wait_for("by ナナシノ")
                    pid = child_pid(s.pane_pid())
                    p_wait = time.monotonic() + 10
                    while not _blocked(pid) and time.monotonic() < p_wait:
                        time.sleep(0.02)
                    os.kill(pid, sig)
                    OUT.count("signals")
                    self.assertEqual(s.exit_status(), 130)
                    OUT.add("tmux stty " + tool, str(s.screen()))
                self.assertEqual(read(os.path.join(d, "before")), read(os.path.join(d, "after")))
                remove_board(d)
                self.check_untouched()


def _blocked(pid):
    from ptyterm import blocked_in_poll
    return blocked_in_poll(pid)


class FatalDisplayWait(unittest.TestCase):
    """The fatal error display waits for a key on a terminal; a signal or a
    hang-up ends that wait too."""

    def setUp(self):
        self.board = make_board(members=3, seed=5)
        OUT.board(self.board)
        import shutil
        shutil.rmtree(os.path.join(self.board, "OTHERS"))  # the log cannot be written
        self.addCleanup(remove_board, self.board)

    def test_signal_or_hang_up_in_the_wait(self):
        ends = [("signal", sig) for sig in SIGNALS] + [("hang-up", None)]
        for tool in ("tierrun", "tiertab", "cugtab"):
            for how, sig in ends:
                with self.subTest(tool=tool, how=how, sig=sig):
                    p = PtyRun([program(tool)], cwd=self.board)
                    self.addCleanup(p.close)
                    p.wait_output("どれかキーを押して下さい".encode())
                    self.assertTrue(p.wait_waiting(raw=False))
                    self.assertLess(idle_cpu(p.pid), IDLE_CPU)
                    if how == "signal":
                        p.kill(sig)
                        OUT.count("signals")
                    else:
                        p.hang_up()
                        OUT.count("hang-ups")
                    status, cpu = p.wait_exit()
                    OUT.add("fatal " + tool, p.output())
                    self.assertEqual(status, 3)  # the fatal display's status: the log could not be written
                    self.assertLess(cpu, RUN_CPU)
                    if how == "signal":
                        self.assertEqual(p.mode(), p.mode_before)
                    self.assertEqual(os.listdir(self.board), ["PROFILE"])


class BatchOnTerminal(unittest.TestCase):
    """tierrun with its report going to a terminal that nobody reads: the run
    stops part way, blocked on output, when the signal or hang-up comes."""

    members = 2000

    @classmethod
    def setUpClass(cls):
        cls.board = make_board(members=cls.members, seed=13)
        OUT.board(cls.board)
        cls.users = os.path.join(cls.board, "OTHERS", "USER.DAT")
        cls.before = read(cls.users)
        cls.model = copy_for_model(cls.board)

    @classmethod
    def tearDownClass(cls):
        remove_board(cls.board)
        remove_board(cls.model)

    def expect(self, p):
        """The member file the model gives for the day the run p used."""
        return expected_run(self.model, run_date(p.stderr()))[0]

    def setUp(self):
        with open(self.users, "wb") as f:
            f.write(self.before)

    def start_blocked(self, controlling=True, env=None, cmd=None):
        p = PtyRun(cmd or [program("tierrun")], cwd=self.board, controlling=controlling, env=env)
        self.addCleanup(p.close)
        p.pause_reading()
        try:
            wait_blocked(p.pid, WRITES, fd=1, timeout=60, ended=p.ended)
        except AssertionError as e:
            self.fail("tierrun did not block on its terminal: %s" % e)
        return p

    def check_records_whole(self, p, stopped_early=True):
        after = read(self.users)
        expect = self.expect(p)
        self.assertEqual(len(after), len(self.before))
        for i in range(self.members):
            self.assertIn(record(after, i), (record(self.before, i), record(expect, i)), "record %d" % (i + 1))
        if stopped_early:
            self.assertEqual(after[-offset_of(500):], self.before[-offset_of(500):])
        self.assertFalse(os.path.exists(os.path.join(self.board, "OTHERS", "TIERRUN.ERR")))

    def test_signal_mid_run(self):
        for sig in SIGNALS:
            with self.subTest(sig=sig.name):
                self.setUp()
                p = self.start_blocked()
                self.assertLess(idle_cpu(p.pid), IDLE_CPU)
                p.kill(sig)
                OUT.count("signals")
                p.resume_reading()
                status, _ = p.wait_exit()
                OUT.add("tierrun " + sig.name, p.output())
                OUT.add("tierrun stderr", p.stderr())
                self.assertEqual(status, 130)
                self.assertEqual(p.mode(), p.mode_before)
                self.check_records_whole(p)

    def test_terminal_closed_mid_run(self):
        p = self.start_blocked()
        p.hang_up()
        OUT.count("hang-ups")
        status, _ = p.wait_exit(timeout=30)
        # The hang-up ends the run as a break (130), unless the run saw its output
        # fail first and went on to its end without a report (5); never 0.
        self.assertIn(status, (130, 5))
        self.check_records_whole(p)

    def test_nohup_run_survives_the_terminal(self):
        # SIGHUP ignored at start (nohup): the run goes on to the end without its
        # terminal, and every member gets the grade the model expects.
        cmd = ["sh", "-c", "trap '' HUP; exec \"$0\"", program("tierrun")]
        p = self.start_blocked(cmd=cmd)
        p.kill(signal.SIGHUP)
        p.hang_up()
        OUT.count("hang-ups")
        status, _ = p.wait_exit(timeout=60)
        # The report could not be written in full (its terminal is gone): said by the status alone.
        self.assertEqual(status, 5)
        self.assertEqual(read(self.users), self.expect(p))


if __name__ == "__main__":
    unittest.main()
