"""Runs a program in a real terminal (tmux) for the end-to-end tests.

    with Session([program("tiertab")], cwd=board) as s:
        s.wait_for("TIERTAB")              # text anywhere on the screen
        s.send_keys("Right", "Enter")      # tmux key names
        s.send_text("12")                  # literal text, UTF-8
        s.wait_for(lambda scr: scr.row(23).startswith("? "))
        assert s.screen().colour(0, 3) == 4
        assert s.exit_status() == 0

Each Session has its own tmux server (its own socket) that is always killed at
the end. The program runs under sh, which records its exit status in a file
and then keeps the pane alive, so the screen stays as the program left it.

A Session started inside a test ends with that test, passed or failed: the
test is found on the caller's stack and given the kill as a cleanup. The kill
ends the server and then every process of the pane's session that is still
there (the program, the sh keeping the pane, whatever they started), so no
server or `sleep` outlives the test even when tmux does not answer.
"""

import atexit
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unicodedata
import unittest

import childsignals  # noqa: F401  (the programs started here get the default signal dispositions)
from blocked import INPUT_WAITS, blocked_in, session_members, wait_blocked, waits_for_input
from blocked import state as _state

# The programs of the project, as /proc names them.
TOOLS = ("tierrun", "tiertab", "cugtab")

WIDTH = 80
HEIGHT = 25

# SGR foreground codes to the colour numbers of the screen (0 black ... 7 white).
ANSI_TO_COLOUR = {30: 0, 34: 1, 31: 2, 35: 3, 32: 4, 36: 5, 33: 6, 37: 7}

_SHIM_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <wchar.h>
/* Ambiguous-width characters drawn two cells wide, as some terminals do. */
static int ambiguous(wchar_t c) {
  return (c >= 0x2010 && c <= 0x266F) || (c >= 0x2460 && c <= 0x24FF) || (c >= 0x0391 && c <= 0x0451) ||
         c == 0xA7 || c == 0xA8 || c == 0xB0 || c == 0xB1 || c == 0xB4 || c == 0xB6 || c == 0xD7 || c == 0xF7 ||
         (c >= 0xE000 && c <= 0xF8FF);
}
int wcwidth(wchar_t c) {
  static int (*real)(wchar_t);
  if (!real) real = (int (*)(wchar_t))dlsym(RTLD_NEXT, "wcwidth");
  if (ambiguous(c)) return 2;
  return real(c);
}
"""


def _char_width(ch):
    return 2 if unicodedata.east_asian_width(ch) in "WF" else 1


def build_preload(directory, name, source):
    """Compiles C source into the preload library directory/name.so (once);
    returns its path, or None when there is no C compiler."""
    lib = os.path.join(directory, name + ".so")
    if os.path.exists(lib):
        return lib
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        return None
    src = os.path.join(directory, name + ".c")
    with open(src, "w") as f:
        f.write(source)
    r = subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", lib, src, "-ldl"], capture_output=True)
    return lib if r.returncode == 0 else None


def wide_ambiguous_shim(directory):
    """A preload library that makes tmux draw ambiguous-width characters two
    cells wide; returns its path or None."""
    return build_preload(directory, "ambiguous_wide", _SHIM_SOURCE)


def child_pid(parent):
    """The first child process of parent (the program under the pane's shell)."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        for task in os.listdir("/proc/%d/task" % parent):
            with open("/proc/%d/task/%s/children" % (parent, task)) as f:
                kids = f.read().split()
            if kids:
                return int(kids[0])
        time.sleep(0.02)
    raise AssertionError("no program under the pane")


class Screen:
    """A captured screen: rows of cells, each (text, colour, underline, reverse).

    colour is 0..7 (None for the terminal's default). A double-byte character
    takes its cell and the next one, which holds the text ""."""

    def __init__(self, ansi_lines, ambiguous_wide=False):
        self.raw = ansi_lines[:HEIGHT]  # as captured, attributes included
        self.cells = []
        # capture-pane -e writes an attribute only where it changes, and the
        # attributes in force carry over from one line to the next.
        state = (None, False, False)
        for line in ansi_lines[:HEIGHT]:
            row, state = self._parse(line, ambiguous_wide, state)
            self.cells.append(row)
        while len(self.cells) < HEIGHT:
            self.cells.append([(" ", None, False, False)] * WIDTH)

    @staticmethod
    def _parse(line, ambiguous_wide, state=(None, False, False)):
        row = []
        fg, ul, rv = state
        i = 0
        while i < len(line):
            ch = line[i]
            if ch == "\x1b" and i + 1 < len(line) and line[i + 1] == "[":
                j = i + 2
                while j < len(line) and not ("@" <= line[j] <= "~"):
                    j += 1
                if j < len(line) and line[j] == "m":
                    fg, ul, rv = Screen._sgr(line[i + 2:j], fg, ul, rv)
                i = j + 1
                continue
            if ch == "\x1b":
                i += 1
                continue
            width = _char_width(ch)
            if ambiguous_wide and unicodedata.east_asian_width(ch) == "A":
                width = 2
            row.append((ch, fg, ul, rv))
            if width == 2:
                row.append(("", fg, ul, rv))
            i += 1
        row = row[:WIDTH]
        row += [(" ", None, False, False)] * (WIDTH - len(row))
        return row, (fg, ul, rv)

    @staticmethod
    def _sgr(params, fg, ul, rv):
        codes = [int(p) if p.isdigit() else 0 for p in params.split(";")] if params else [0]
        k = 0
        while k < len(codes):
            c = codes[k]
            if c == 0:
                fg, ul, rv = None, False, False
            elif c == 4:
                ul = True
            elif c == 24:
                ul = False
            elif c == 7:
                rv = True
            elif c == 27:
                rv = False
            elif c == 39:
                fg = None
            elif c in ANSI_TO_COLOUR:
                fg = ANSI_TO_COLOUR[c]
            elif 90 <= c <= 97:
                fg = ANSI_TO_COLOUR[c - 60]
            elif c in (38, 48) and k + 1 < len(codes):
                if codes[k + 1] == 5 and k + 2 < len(codes):
                    if c == 38:
                        n = codes[k + 2]
                        fg = ANSI_TO_COLOUR.get(30 + n) if n < 8 else (ANSI_TO_COLOUR.get(22 + n) if n < 16 else n)
                    k += 2
                elif codes[k + 1] == 2:
                    k += 4
            k += 1
        return fg, ul, rv

    def row(self, r):
        """Row r as text (double-byte characters once, trailing blanks removed)."""
        return "".join(c[0] for c in self.cells[r]).rstrip()

    def rows(self):
        return [self.row(r) for r in range(HEIGHT)]

    def text(self, column, row, length):
        """The text in cells column .. column+length-1 of row."""
        return "".join(c[0] for c in self.cells[row][column:column + length])

    def char(self, column, row):
        return self.cells[row][column][0]

    def colour(self, column, row):
        return self.cells[row][column][1]

    def underline(self, column, row):
        return self.cells[row][column][2]

    def reverse(self, column, row):
        return self.cells[row][column][3]

    def find(self, text):
        """(column, row) of the first cell of text, or None."""
        for r in range(HEIGHT):
            line = "".join(c[0] if c[0] != "" else "\0" for c in self.cells[r])
            k = line.find(text)
            if k >= 0:
                return k, r
        return None

    def __contains__(self, text):
        return any(text in self.row(r) for r in range(HEIGHT))

    def __str__(self):
        return "\n".join("%2d|%s" % (r, self.row(r)) for r in range(HEIGHT))


def end_with_the_test(kill):
    """Registers kill() as a cleanup of the test (or test class) that called the helper
    found on the stack, and at the exit of the suite in any case."""
    frame = sys._getframe(2)
    while frame is not None:
        owner = frame.f_locals.get("self")
        if isinstance(owner, unittest.TestCase):
            owner.addCleanup(kill)
            break
        owner = frame.f_locals.get("cls")
        if isinstance(owner, type) and issubclass(owner, unittest.TestCase):
            owner.addClassCleanup(kill)
            break
        frame = frame.f_back
    atexit.register(kill)


def descendants(pid):
    """pid's children, their children and so on."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    kids = [int(k) for k in f.read().split()]
                found += kids
                todo += kids
        except (FileNotFoundError, ProcessLookupError):
            pass
    return found


# The bytes a tmux key name sends to the program (escape sequences for the cursor keys).
_KEY_BYTES = {"Up": 3, "Down": 3, "Left": 3, "Right": 3, "Enter": 1, "Escape": 1, "BSpace": 1, "Tab": 1,
              "Space": 1, "DC": 4}
_KEY_BYTES.update({"C-" + c: 1 for c in "abcdefghijklmnopqrstuvwxyz"})


def _bytes_read(pid):
    """The bytes the process has read so far (rchar of /proc/PID/io), or None."""
    try:
        with open("/proc/%d/io" % pid) as f:
            for line in f:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None
    return None


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def _comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except (FileNotFoundError, ProcessLookupError):
        return None


class Session:
    """A program running in its own tmux server at 80 x 25 cells."""

    def __init__(self, cmd, cwd=None, env=None, width=WIDTH, height=HEIGHT, ambiguous_wide=False):
        self._alive = False
        self._dir = tempfile.mkdtemp(prefix="tier-tmux-")
        self.socket = "tier-%d-%s" % (os.getpid(), os.path.basename(self._dir))
        self.ambiguous_wide = ambiguous_wide
        self.status_file = os.path.join(self._dir, "status")
        conf = os.path.join(self._dir, "tmux.conf")
        with open(conf, "w") as f:
            f.write("set -g status off\nset -g escape-time 0\nset -g history-limit 0\n")
        if isinstance(cmd, str):
            program = cmd
        else:
            program = " ".join(_quote(a) for a in cmd)
        script = "%s; echo $? > %s; exec sleep 100000" % (program, _quote(self.status_file))
        tmux_env = dict(os.environ)
        tmux_env.pop("TMUX", None)
        tmux_env["LANG"] = "C.UTF-8"
        tmux_env["LC_ALL"] = "C.UTF-8"
        if ambiguous_wide:
            shim = wide_ambiguous_shim(self._dir)
            if shim is None:
                raise RuntimeError("cannot build the ambiguous-width preload library")
            tmux_env["LD_PRELOAD"] = (shim + " " + os.environ.get("LD_PRELOAD", "")).strip()
        args = ["tmux", "-L", self.socket, "-f", conf, "new-session", "-d", "-x", str(width), "-y", str(height)]
        if cwd is not None:
            args += ["-c", cwd]
        pane_env = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "TERM": "tmux-256color"}
        if ambiguous_wide:
            # The width library is for tmux, not for the program (which keeps the suite's own).
            pane_env["LD_PRELOAD"] = os.environ.get("LD_PRELOAD", "")
        pane_env.update(env or {})
        for k, v in pane_env.items():
            args += ["-e", "%s=%s" % (k, v)]
        args += ["sh", "-c", script]
        self._env = tmux_env
        self._server = None
        self._pane = None
        self._keys = None
        end_with_the_test(self.kill)
        self._alive = True
        subprocess.run(args, check=True, env=tmux_env)
        ids = self._tmux("display-message", "-p", "-t", "0", "#{pid} #{pane_pid}").stdout.split()
        self._server, self._pane = int(ids[0]), int(ids[1])

    def _tmux(self, *args, check=True):
        return subprocess.run(["tmux", "-L", self.socket] + list(args), check=check, env=self._env,
                              capture_output=True, text=True, timeout=120)

    def send_keys(self, *keys):
        """tmux key names: "Enter", "Escape", "Left", "C-c", "BSpace", "DC" (Delete), or plain characters."""
        for k in keys:
            self._sending(_KEY_BYTES.get(k, len(k.encode()) if len(k) == 1 else None))
            self._tmux("send-keys", "-t", "0", k)

    def send_text(self, text):
        """Literal text, sent as UTF-8."""
        self._sending(len(text.encode()))
        self._tmux("send-keys", "-t", "0", "-l", text)

    def send_bytes(self, data):
        """Raw bytes to the program, e.g. a split escape sequence."""
        for b in data:
            self._sending(1)
            self._tmux("send-keys", "-t", "0", "-H", "%02x" % b)

    # What the program has been sent, to tell when it has read it all: the bytes sent
    # to the program that runs now (None: a key of unknown length was among them), and
    # what it had read before the first of them.
    def _sending(self, n):
        try:
            pid = self.program_pid(timeout=0)
        except AssertionError:
            return  # keys for the shell in the pane, not for a program of the project
        if _state(pid) in ("T", "t", None):
            return  # stopped: the keys go to the shell that runs it
        if self._keys is None or self._keys[0] != pid:
            deadline = time.monotonic() + 10
            while not waits_for_input(pid) and time.monotonic() < deadline:  # its start-up reads are done
                time.sleep(0.01)
            if not waits_for_input(pid):
                self._keys = (pid, None, None)
                return
            self._keys = (pid, _bytes_read(pid), 0)
        pid, base, sent = self._keys
        self._keys = (pid, base, None if sent is None or n is None else sent + n)

    def _read_all_sent(self, pid):
        if self._keys is None or self._keys[0] != pid or self._keys[2] is None:
            return True
        now = _bytes_read(pid)
        return now is not None and now - self._keys[1] >= self._keys[2]

    def screen(self):
        out = self._tmux("capture-pane", "-p", "-e", "-N", "-t", "0").stdout
        return Screen(out.split("\n"), self.ambiguous_wide)

    def wait_for(self, what, timeout=5.0):
        """Waits until the screen holds the text what (or the predicate what(screen)
        is true); returns the screen. Fails with the last screen after timeout."""
        deadline = time.monotonic() + timeout
        while True:
            scr = self.screen()
            ok = (what in scr) if isinstance(what, str) else what(scr)
            if ok:
                return scr
            if time.monotonic() > deadline:
                raise AssertionError("screen did not show %r within %.1fs:\n%s" % (what, timeout, scr))
            time.sleep(0.05)

    def exit_status(self, timeout=5.0):
        """The program's exit status once it has ended (AssertionError if it does not within timeout)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                with open(self.status_file) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            except FileNotFoundError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError("program still running after %.1fs:\n%s" % (timeout, self.screen()))
            time.sleep(0.05)

    def finished(self):
        return os.path.exists(self.status_file) and os.path.getsize(self.status_file) > 0

    def cursor(self):
        """(column, row, shown) of the terminal's cursor."""
        out = self._tmux("display-message", "-p", "-t", "0", "#{cursor_x},#{cursor_y},#{cursor_flag}").stdout
        x, y, shown = out.strip().split(",")
        return int(x), int(y), shown == "1"

    def resize(self, width, height):
        """Gives the window a new size; the program gets SIGWINCH."""
        self._tmux("resize-window", "-t", "0", "-x", str(width), "-y", str(height))

    def pane_tty(self):
        """The device of the pane's terminal, e.g. to write over the screen from outside."""
        return self._tmux("display-message", "-p", "-t", "0", "#{pane_tty}").stdout.strip()

    def pane_pid(self):
        return self._pane

    def program_pid(self, name=None, timeout=5.0):
        """The process of the program under the pane's shell: the one called name, or
        the first of the project's tools (the pane's own process when it is one)."""
        names = (name,) if name else TOOLS
        deadline = time.monotonic() + timeout
        while True:
            for pid in [self._pane] + descendants(self._pane):
                if _comm(pid) in names:
                    return pid
            if time.monotonic() > deadline:
                raise AssertionError("no %s under the pane:\n%s" % ("/".join(names), self.screen()))
            time.sleep(0.02)

    def _server_idle(self):
        return blocked_in(self._server, ("epoll_wait", "epoll_pwait", "epoll_pwait2", "poll", "ppoll"))

    def settled_screen(self, name=None, timeout=20.0):
        """(screen, cursor) once the program waits for a key with everything it wrote
        drawn: the program sleeps in its wait for input, tmux has nothing left to do,
        and two captures agree. When no program of the project runs (any more), the
        screen once tmux has nothing left to draw."""
        deadline = time.monotonic() + timeout
        try:
            pid = self.program_pid(name, timeout=0)
        except AssertionError:
            pid = None
        last, steady = None, 0
        while True:
            waiting = (pid is None or (waits_for_input(pid) and self._read_all_sent(pid))) and \
                self._server_idle()
            scr, cursor = self.screen(), self.cursor()
            now = (scr.cells, cursor)
            if waiting and now == last:
                steady += 1
                if steady >= 2:
                    return scr, cursor
            else:
                steady = 0
            last = now if waiting else None
            if time.monotonic() > deadline:
                raise AssertionError("the screen did not settle within %.0fs:\n%s" % (timeout, scr))
            time.sleep(0.01)

    def pipe_output(self, path, append=False):
        """From now on every byte the program writes to the terminal is also copied into path."""
        self._piped = path
        self._tmux("pipe-pane", "-o", "-t", "0", "cat %s %s" % (">>" if append else ">", _quote(path)))

    def piped(self, timeout=60.0):
        """The bytes copied into the pipe_output file so far, once tmux has passed on
        everything the program wrote (the screen settled, the copying cat waiting for more)."""
        self.settled_screen(timeout=timeout)
        deadline = time.monotonic() + timeout
        while True:
            cats = [p for p in descendants(self._server) if _comm(p) == "cat"]
            if cats and all(blocked_in(p, INPUT_WAITS) for p in cats) and self._server_idle():
                return read_file(self._piped)
            if time.monotonic() > deadline:
                raise AssertionError("the copy of the output did not settle within %.0fs" % timeout)
            time.sleep(0.01)

    def settled(self, name=None, timeout=20.0):
        """The cells and the cursor of settled_screen()."""
        scr, cursor = self.settled_screen(name, timeout)
        return scr.cells, cursor

    def kill(self):
        if self._alive:
            self._alive = False
            try:
                self._tmux("kill-server", check=False)
            except (OSError, subprocess.SubprocessError):
                pass
            # Whatever is left of the pane's session (a program that ignored the hang-up, the
            # sh keeping the pane) and the server itself, should it not have ended.
            for pid in (session_members(self._pane) if self._pane else []) + ([self._server] if self._server else []):
                try:
                    os.kill(pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass
            shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()

    def __del__(self):
        if getattr(self, "_alive", False):
            self.kill()


def _quote(s):
    return "'" + str(s).replace("'", "'\\''") + "'"
