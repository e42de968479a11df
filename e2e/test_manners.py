"""The editors among the things a terminal does to a full-screen program: a
stop and a continue (CTRL+Z, SIGTSTP from outside), a resize below 80 x 25
and back, CTRL+L after something wrote over the screen, the shell's output
after the end, and terminal types that cannot place the cursor. Every screen
after a repaint is compared cell by cell (text, colour, underline, reverse
video) and by its cursor with the same state drawn from a fresh start.

tierrun's plain report (into a file, into a pipe) with grade names whose
8-byte cut ends in a lead byte is checked here too."""

import os
import shutil
import signal
import tempfile
import time
import unittest

from board import make_board, program, read, remove_board, run
from harness import Session
from ptyterm import PtyRun

TIERTAB_TITLE = "会員レベル設定データ編集"
CUGTAB_TITLE = "ＣＵＧフラグ設定データ編集"
NOTICE = "Enlarge the terminal to 80 x 25 (now 50 x 15)"

# The states compared, for each editor: the keys that lead there from the
# start, and the keys that go on from there once the screen is back (a word
# starting with "=" is typed as text, any other is a tmux key name).
STATES = [
    ("tiertab", "table", ["Down", "Down", "Right", "Right", "Right"], ["Enter", "=77", "Enter", "Up"]),
    ("tiertab", "entry on row 23", ["Right", "Right", "Right", "Enter", "=12"], ["=3", "Left", "Enter"]),
    ("cugtab", "after a flip", ["Right", "Down", "Down", "Enter"], ["Right", "Enter", "Down"]),
]
TITLES = {"tiertab": TIERTAB_TITLE, "cugtab": CUGTAB_TITLE}


def drive(s, steps):
    for step in steps:
        if step.startswith("="):
            s.send_text(step[1:])
        else:
            s.send_keys(step)


def picture(s):
    """The screen's cells and the cursor, once the editor waits for a key with all it drew shown."""
    return s.settled(timeout=60)


def differences(got, want):
    cells_got, cursor_got = got
    cells_want, cursor_want = want
    out = []
    for r in range(len(cells_want)):
        for c in range(len(cells_want[r])):
            if cells_got[r][c] != cells_want[r][c]:
                out.append("cell %d,%d: %r, fresh %r" % (c, r, cells_got[r][c], cells_want[r][c]))
    if cursor_got != cursor_want:
        out.append("cursor %r, fresh %r" % (cursor_got, cursor_want))
    return out


def tool_pid(s, name):
    """The process called name somewhere under the pane's shell."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        todo = [s.pane_pid()]
        while todo:
            pid = todo.pop()
            try:
                with open("/proc/%d/comm" % pid) as f:
                    if f.read().strip() == name:
                        return pid
                for task in os.listdir("/proc/%d/task" % pid):
                    with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                        todo += [int(k) for k in f.read().split()]
            except (FileNotFoundError, ProcessLookupError):
                pass
        time.sleep(0.05)
    raise AssertionError("no %s under the pane" % name)


class Board(unittest.TestCase):
    def setUp(self):
        self.board = make_board(members=5, seed=13)
        self.addCleanup(remove_board, self.board)

    def copy(self):
        """A copy of the board: an editor holds the board's lock until it has ended,
        and each case's editor may still be ending when the next one starts."""
        d = tempfile.mkdtemp(prefix="tier-manners-")
        shutil.copytree(self.board, d, dirs_exist_ok=True)
        self.addCleanup(remove_board, d)
        return d

    def shell(self, cwd=None):
        """An interactive shell with job control in the terminal, as a user has one."""
        s = Session("bash --norc --noprofile -i", cwd=cwd or self.board, env={"PS1": "$ "})
        self.addCleanup(s.kill)
        s.wait_for(lambda scr: scr.row(0) == "$")
        return s

    def type_line(self, s, line):
        s.send_text(line)
        s.send_keys("Enter")


class Repaint(Board):
    """Each screen after a stop and continue, a resize round trip and CTRL+L."""

    def fresh(self, tool, before, after):
        # On a copy of the board: an editor holds the board's lock until it has
        # ended, and the one under test starts as soon as this one is told to end.
        with Session([program(tool)], cwd=self.copy()) as s:
            s.wait_for(TITLES[tool])
            drive(s, before)
            first = picture(s)
            drive(s, after)
            return first, picture(s)

    def same_as(self, s, want, what):
        # A resize reaches the editor when tmux passes it on, a moment after the editor
        # may already wait for a key again: the screen is looked at again until it is
        # the fresh one or a minute has gone by.
        deadline = time.monotonic() + 60
        while True:
            diff = differences(picture(s), want)
            if not diff:
                return
            if time.monotonic() > deadline:
                self.fail("%s: the screen differs from a fresh start:\n%s\n%s" % (what, "\n".join(diff[:20]), s.screen()))
            time.sleep(0.05)

    def check(self, tool, state, before, after, in_shell, disturb):
        want_before, want_after = self.fresh(tool, before, after)
        board = self.copy()
        if in_shell:
            s = self.shell(board)
            self.type_line(s, program(tool))
        else:
            s = Session([program(tool)], cwd=board)
            self.addCleanup(s.kill)
        s.wait_for(TITLES[tool])
        drive(s, before)
        self.same_as(s, want_before, state + ", before")
        disturb(s)
        self.same_as(s, want_before, state + ", back")
        drive(s, after)  # the editor goes on as if nothing had happened
        self.same_as(s, want_after, state + ", keys after")

    def stop_and_continue(self, stop):
        def disturb(s):
            stop(s)
            s.wait_for("Stopped")
            self.type_line(s, "fg")
        return disturb

    def test_stopped_then_fg(self):
        # CTRL+Z; SIGTSTP from outside; and a stop the editor cannot see coming (SIGSTOP to its
        # process group), after which the shell takes the terminal back in its own mode and
        # the continue alone must set it right.
        stops = (("CTRL+Z", lambda s, tool: s.send_keys("C-z")),
                 ("SIGTSTP", lambda s, tool: os.kill(tool_pid(s, tool), signal.SIGTSTP)),
                 ("SIGSTOP from outside", lambda s, tool: os.killpg(os.getpgid(tool_pid(s, tool)), signal.SIGSTOP)))
        for how, stop in stops:
            for tool, state, before, after in STATES:
                with self.subTest(stop=how, tool=tool, state=state):
                    self.check(tool, state, before, after, True,
                               self.stop_and_continue(lambda s, stop=stop, tool=tool: stop(s, tool)))

    def test_resize_below_80_by_25_and_back(self):
        def disturb(s):
            s.resize(50, 15)
            scr = s.wait_for(NOTICE)
            self.assertEqual([r for r in scr.rows() if r], [NOTICE])
            # No key but the break reaches the editor meanwhile: not even ESC, which would save and end.
            s.send_keys("Right", "Enter", "Escape", "Down")
            scr, _ = s.settled_screen(timeout=60)  # the keys are taken (and dropped), the editor waits again
            self.assertEqual([r for r in scr.rows() if r], [NOTICE])
            s.resize(80, 25)

        for tool, state, before, after in STATES:
            with self.subTest(tool=tool, state=state):
                self.check(tool, state, before, after, False, disturb)

    def test_ctrl_l_after_the_screen_was_written_over(self):
        def disturb(s):
            with open(s.pane_tty(), "wb") as tty:
                tty.write(b"\x1b[2J\x1b[5;5H\x1b[31;4mwritten over\r\n\x1b[0m")
            s.wait_for("written over")
            s.send_keys("C-l")

        for tool, state, before, after in STATES:
            with self.subTest(tool=tool, state=state):
                self.check(tool, state, before, after, False, disturb)

    def test_break_while_too_small(self):
        with Session([program("cugtab")], cwd=self.board) as s:
            s.wait_for(CUGTAB_TITLE)
            s.resize(50, 15)
            s.wait_for(NOTICE)
            s.send_keys("C-c")
            self.assertEqual(s.exit_status(), 130)
            rows = [r for r in s.screen().rows() if r]
            self.assertEqual(rows, ["^C", "中断 in 50"])


class Leaving(Board):
    """The terminal mode as it was, and the shell's output below the screen."""

    def test_terminal_mode_after_a_stop_and_continue(self):
        s = self.shell()
        self.type_line(s, "( stty -g > before; %s; st=$?; stty -g > after; echo EXIT=$st )" % program("cugtab"))
        s.wait_for(CUGTAB_TITLE)
        for _ in range(2):
            s.send_keys("C-z")
            s.wait_for("Stopped")
            self.type_line(s, "clear; fg")
            s.wait_for(CUGTAB_TITLE)
        s.send_keys("Escape")
        s.wait_for("EXIT=0")
        self.assertEqual(read(os.path.join(self.board, "after")), read(os.path.join(self.board, "before")))

    def check_output_below(self, tool, keys, end_key, status, last_display=()):
        s = self.shell()
        self.type_line(s, "%s; echo EXIT=$?" % program(tool))
        s.wait_for(TITLES[tool])
        drive(s, keys)
        shown = picture(s)[0]
        lowest = max(r for r in range(25) if "".join(c[0] for c in shown[r]).strip())
        s.send_keys(end_key)
        # the shell's line and its next prompt (which the shell may draw a moment later)
        done = "EXIT=%d" % status
        scr = s.wait_for(lambda sc: any(sc.row(r) == done and sc.row(r + 1) == "$" for r in range(24)))
        rows = scr.rows()
        # The break display is written where the tool's cursor was, over the table.
        display = [r for r in range(25) if any(rows[r].startswith(t) for t in last_display)]
        self.assertEqual(len(display), len(last_display), scr)
        lowest = max([lowest] + display)
        self.assertEqual(rows[lowest + 1], "EXIT=%d" % status, scr)
        self.assertEqual(rows[lowest + 2], "$", scr)
        # Everything else the tool showed is still there.
        for r in range(lowest + 1):
            if r not in display:
                self.assertEqual(scr.cells[r], shown[r], "row %d:\n%s" % (r, scr))

    def test_after_a_save(self):
        self.check_output_below("tiertab", ["Down", "Right"], "Escape", 0)
        self.check_output_below("cugtab", ["Down", "Right"], "Escape", 0)

    def test_after_the_break(self):
        self.check_output_below("tiertab", ["Down", "Right"], "C-c", 130, ["^C", "中断 in 62"])
        self.check_output_below("cugtab", ["Down"], "C-c", 130, ["^C", "中断 in 50"])


class CannotDraw(Board):
    """Terminal types without cursor addressing: the editors refuse, tierrun prints plain lines."""

    def test_editors_refuse_with_one_line(self):
        for tool in ("tiertab", "cugtab"):
            for term, cmd in (("dumb", ["env", "TERM=dumb", program(tool)]), (None, ["env", "-u", "TERM", program(tool)])):
                with self.subTest(tool=tool, term=term):
                    before = os.listdir(os.path.join(self.board, "OTHERS"))
                    with Session(cmd, cwd=self.board) as s:
                        self.assertEqual(s.exit_status(), 2)
                        rows = [r for r in s.screen().rows() if r]
                        self.assertEqual(len(rows), 1, rows)
                        self.assertIn("place the cursor", rows[0])
                        self.assertTrue(rows[0].startswith(tool + ":"), rows[0])
                    self.assertEqual(os.listdir(os.path.join(self.board, "OTHERS")), before)

    def test_tierrun_prints_its_plain_report(self):
        on_terminal = {}
        for term in ("dumb", "xterm-256color"):
            with PtyRun([program("tierrun"), "--dry-run"], cwd=self.board, env={"TERM": term}) as p:
                status, _ = p.wait_exit()
                self.assertEqual(status, 0)
                on_terminal[term] = p.output()
        self.assertNotIn(b"\x1b", on_terminal["dumb"])
        self.assertIn(b"\x1b[", on_terminal["xterm-256color"])
        into_file = run([program("tierrun"), "--dry-run"], self.board, env=dict(os.environ, LC_ALL="C.UTF-8"))
        # The same lines as into a file, with the terminal's line ends.
        self.assertEqual(on_terminal["dumb"].replace(b"\r\n", b"\n"), into_file.stdout)


if __name__ == "__main__":
    unittest.main()
