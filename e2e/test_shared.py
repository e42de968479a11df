"""A board shared with the host and its users: the board's user may plant
links in its directories, the host rewrites member records while a run is
under way, and the tools may be started twice. Each case compares the files
byte for byte with what they must be.

The board's user is played by the account nobody, who owns the board as the
host's user does; root's runs therefore work with nobody's rights. A link
nobody owns is one that user could have planted (os.lchown gives a link planted
by root to nobody); a link of uid 4242 is one a neighbour planted.

Run by a user other than root, the board is that user's own, as it is for a
sysop who runs the tools as the host's user: the lock tests, the closed
descriptors and the host at work beside a run need no other account and run
all the same; the tests of links and owners that only root can plant skip."""

import fcntl
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import faults
from blocked import wait_blocked
from board import (ACCESSES, HOST_BYTES, ID, ID_WIDTH, LAST_DATE, LAST_TIME, LOCK_FILE, MASK, MASK_END, POSTS, RECORD, cp932,
                   copy_for_model, expected_run, give, history_run_date, make_board, member_id, offset_of, preload, program,
                   read, read_name_items, record, record_count, records_written, remove_board, run_date, stderr_errors,
                   summary_user, unwrapped, write)
from harness import Session, build_preload, child_pid

NOBODY = 65534
NEIGHBOUR = 4242  # neither root nor the board's user, and without an account
AS_ROOT = os.geteuid() == 0
# Who owns the board: nobody when root runs the suite, else the user running it.
OWNER = NOBODY if AS_ROOT else os.getuid()
OWNER_GROUP = NOBODY if AS_ROOT else os.getgid()
ENV = dict(os.environ, LC_ALL="C.UTF-8")
ENV.pop("NO_COLOR", None)
FIGURES = faults.Figures("shared board")


def tearDownModule():
    FIGURES.report()


def preloaded(shim, **extra):
    """The environment of a run with a preload library (a sanitizer build wants its runtime first)."""
    asan = (os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0:detect_leaks=0").lstrip(":")
    return dict(ENV, LD_PRELOAD=preload(shim, ENV), ASAN_OPTIONS=asan, **extra)


def model_copy(test, board):
    """The board as it is now, for the model of a run once the run has said its date."""
    d = copy_for_model(board)
    test.addCleanup(remove_board, d)
    return d


def preload_library(test, name, source):
    """Builds a preload library for the test (skipped without a C compiler); returns its path."""
    scratch = tempfile.mkdtemp(prefix="tier-shim-")
    test.addCleanup(remove_board, scratch)
    shim = build_preload(scratch, name, source)
    if shim is None:
        test.skipTest("no C compiler for the preload library")
    return shim


class SharedBoard(unittest.TestCase):
    # Why a class of tests needs root (None: it runs as any user).
    needs_root = None

    def setUp(self):
        if self.needs_root and not AS_ROOT:
            self.skipTest(self.needs_root)
        self.outer = tempfile.mkdtemp(prefix="tier-shared-")
        self.addCleanup(remove_board, self.outer)
        os.chmod(self.outer, 0o755)  # what keeps nobody out is each file's own mode
        inner = make_board(members=30, seed=41)
        self.board = os.path.join(self.outer, "board")
        shutil.move(inner, self.board)
        if AS_ROOT:
            give(self.board, NOBODY, NOBODY)
        self.others = os.path.join(self.board, "OTHERS")
        # What a planted link points at: a file only root may write.
        self.victim = os.path.join(self.outer, "victim")
        write(self.victim, b"root's own bytes\n")
        os.chmod(self.victim, 0o600)

    def path(self, name):
        return os.path.join(self.others, name)

    def put(self, name, data):
        """Writes a file of the board as its user would."""
        write(self.path(name), data)
        give_to_owner(self.path(name))

    def plant(self, name, target, owner=NOBODY):
        p = self.path(name)
        if os.path.lexists(p):
            os.unlink(p)
        os.symlink(target, p)
        os.lchown(p, owner, owner)
        return p

    def files(self):
        """The board's data files (not the lock file, tierrun's journal and history, the logs or planted links)."""
        return {n: read(self.path(n)) for n in sorted(os.listdir(self.others))
                if n not in (LOCK_FILE, "TIERRUN.JNL", "TIERRUN.HIS") and not n.endswith(".ERR")
                and not os.path.islink(self.path(n))}

    def tierrun(self, *args, **kw):
        """A run, its stderr with each line whole (the cases compare words, not where they break)."""
        r = subprocess.run([program("tierrun"), *args], cwd=self.board, env=ENV, capture_output=True, timeout=60,
                           **kw)
        FIGURES.add("runs")
        r.stderr = unwrapped(r.stderr)
        return r

    def editor(self, tool, keys=b"\x1b"):
        FIGURES.add("runs")
        r = faults.run_in_pty([program(tool)], self.board, keys=keys)
        r.stderr = unwrapped(r.stderr)
        return r


def give_to_owner(path):
    """Makes path the board's user's, as that user would have made it."""
    if AS_ROOT:
        os.lchown(path, OWNER, OWNER_GROUP)



def owner_of(path):
    st = os.lstat(path)
    return st.st_uid, st.st_gid


class StandardDescriptors(SharedBoard):
    def test_closed_descriptors_never_become_data_files(self):
        original = read(self.path("USER.DAT"))
        model = model_copy(self, self.board)
        for fd in (0, 1, 2):
            with self.subTest(tool="tierrun", closed=fd):
                write(self.path("USER.DAT"), original)
                r = subprocess.run([program("tierrun")], cwd=self.board, env=ENV, timeout=60, capture_output=True,
                                   preexec_fn=lambda fd=fd: os.close(fd))
                self.assertEqual(r.returncode, 0)
                # With stderr closed the run's date is read from the history it appended to.
                day = history_run_date(self.board) if fd == 2 else run_date(r.stderr)
                self.assertEqual(read(self.path("USER.DAT")), expected_run(model, day)[0])
                self.assertEqual(read(self.path(LOCK_FILE)), b"")
                if fd == 1:
                    self.assertEqual(r.stdout, b"")
        # An editor with a closed standard input or output has no terminal: refused before any file is opened.
        for tool in ("tiertab", "cugtab"):
            for fd in (0, 1):
                with self.subTest(tool=tool, closed=fd):
                    before = self.files()
                    r = subprocess.run([program(tool)], cwd=self.board, env=ENV, timeout=30, capture_output=True,
                                       preexec_fn=lambda fd=fd: os.close(fd))
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertEqual(self.files(), before)

    def test_editor_with_stderr_closed_saves_exactly(self):
        old = read(self.path("TIERRUN.DAT"))
        with Session("%s 2>&-" % program("tiertab"), cwd=self.board) as s:
            s.wait_for(lambda sc: "by ナナシノ" in sc.row(0) and sc.text(0, 20, 4) == "015>")
            s.send_keys("Escape")
            self.assertEqual(s.exit_status(), 0)
        self.assertEqual(read(self.path(LOCK_FILE)), b"")
        self.assertEqual(read(self.path("TIERRUN.DAT"))[:512],
                         b"".join(old[32 * i:32 * i + 20] + bytes(12) for i in range(16)))


class Modes(SharedBoard):
    def test_replaced_name_list_keeps_only_permission_bits(self):
        os.chmod(self.path("FLAGS.TXT"), 0o6775)
        r = self.editor("tiertab")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertEqual(stat.S_IMODE(os.lstat(self.path("FLAGS.TXT")).st_mode), 0o775)


class Links(SharedBoard):
    needs_root = "links and files of a user other than the one running the tests need root to make"

    def test_links_planted_in_the_board_are_refused(self):
        # file planted as a link, tool, (error, location)
        cases = [("USER.DAT", "tierrun", (83, 68)), ("TIERRUN.DAT", "tierrun", (83, 33)),
                 ("FLAGS.TXT", "tierrun", (83, 18)), ("TIERRUN.DAT", "tiertab", (83, 16)),
                 ("FLAGS.TXT", "tiertab", (83, 7)), ("CUGRUN.DAT", "cugtab", (83, 15)),
                 ("FLAGS.TXT", "cugtab", (83, 6)), (LOCK_FILE, "tierrun", (83, 18)),
                 (LOCK_FILE, "tiertab", (83, 7)), ("TIERRUN.JNL", "tierrun", (83, 150))]
        copy = self.victim + ".copy"
        for name, tool, error in cases:
            for owner in (NEIGHBOUR, NOBODY):
                with self.subTest(name=name, tool=tool, owner=owner):
                    saved = read(self.path(name)) if os.path.exists(self.path(name)) else b""
                    write(copy, saved)
                    os.chmod(copy, 0o600)
                    self.plant(name, copy, owner)
                    before = self.files()
                    r = self.tierrun() if tool == "tierrun" else self.editor(tool)
                    self.assertEqual(r.returncode if tool == "tierrun" else r.status, 1)
                    err = r.stderr
                    self.assertEqual(stderr_errors(err), [error], err)
                    if name in (LOCK_FILE, "TIERRUN.JNL"):  # files the tools keep for themselves
                        self.assertIn(b"never opened through a link", err)
                    elif owner == NEIGHBOUR:  # the link rule: neither root's nor the board's user's
                        self.assertIn(b"is a link owned by uid 4242", err)
                    else:  # the board's user's own link is followed, with that user's rights only
                        self.assertIn(b"leads to %s, which nobody may not " % copy.encode(), err)
                    self.assertIn(b"(error %d at %d) (as nobody)\n" % error, err)  # whose rights the tool used
                    self.assertEqual(read(copy), saved)  # nothing written through it
                    self.assertEqual(self.files(), before)
                    self.assertRegex(read(self.path(tool.upper() + ".ERR")), rb"\AERR %d %d  " % error)
                    os.unlink(self.path(name))
                    self.put(name, saved)

    def test_a_planted_log_is_never_written_through(self):
        os.unlink(self.path("FLAGS.TXT"))  # every run fails and logs
        for tool, name in (("tierrun", "TIERRUN.ERR"), ("tierrun", "tierrun.err"), ("tiertab", "TIERTAB.ERR"),
                           ("cugtab", "CUGTAB.ERR")):
            for owner in (NOBODY, 0):  # not even the link of a root-owned layout: a log is only ever a plain file
                with self.subTest(tool=tool, name=name, owner=owner):
                    self.plant(name, self.victim, owner)
                    r = self.tierrun() if tool == "tierrun" else self.editor(tool)
                    status = r.returncode if tool == "tierrun" else r.status
                    self.assertEqual(status, 3)  # the fatal display: the log could not be written
                    self.assertEqual(read(self.victim), b"root's own bytes\n")
                    self.assertEqual(len(stderr_errors(r.stderr)), 2, r.stderr)  # both failures in words
                    self.assertIn(b"the error log could not be written", r.stderr)
                    os.unlink(self.path(name))

    def test_a_directory_planted_as_a_link(self):
        elsewhere = os.path.join(self.outer, "elsewhere")
        shutil.copytree(self.others, elsewhere)
        shutil.rmtree(self.others)
        os.symlink(elsewhere, self.others)
        os.lchown(self.others, NOBODY, NOBODY)
        before = {n: read(os.path.join(elsewhere, n)) for n in os.listdir(elsewhere)}
        # Whose board this is cannot be told through a link the rule refuses: the tool stops
        # before it opens anything (status 4, no log), rather than go on as root.
        r = self.tierrun()
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertRegex(r.stderr, rb"\Atierrun: OTHERS: 'OTHERS' is a link owned by uid 65534; .*nothing done\n")
        self.assertEqual({n: read(os.path.join(elsewhere, n)) for n in os.listdir(elsewhere)}, before)
        for option in ("--help", "--version"):  # they look at no board
            self.assertEqual(self.tierrun(option).returncode, 0, option)

    def test_the_sysops_own_links_are_followed_and_stay_links(self):
        disk = os.path.join(self.outer, "disk")
        os.mkdir(disk)
        for name in ("USER.DAT", "FLAGS.TXT"):
            shutil.move(self.path(name), os.path.join(disk, name))
            os.symlink(os.path.join(disk, name), self.path(name))  # owned by root
        os.chmod(os.path.join(disk, "FLAGS.TXT"), 0o4755)  # a mode no name list should keep
        model = model_copy(self, self.board)
        r = self.tierrun()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(os.path.join(disk, "USER.DAT")), expected_run(model, run_date(r.stderr))[0])
        old_names = read(os.path.join(disk, "FLAGS.TXT"))
        # The save replaces the list where the link leads: in root's directory the board's user may not.
        r = self.editor("tiertab", b"\rLINKED\r\x1b")
        self.assertEqual(r.status, 1, r.stderr)
        self.assertIn(b"nobody may not create .FLAGS.TXT.new in %s (error 83 at 125)" % disk.encode(), r.stderr)
        self.assertEqual(read(os.path.join(disk, "FLAGS.TXT")), old_names)
        os.chown(disk, NOBODY, NOBODY)
        r = self.editor("tiertab", b"\rLINKED\r\x1b")
        self.assertEqual(r.status, 0, r.stderr)
        self.assertTrue(os.path.islink(self.path("FLAGS.TXT")))
        items = read_name_items(old_names)
        items[0] = b"LINKED"
        self.assertEqual(read(os.path.join(disk, "FLAGS.TXT")), b"".join(i + b"\r\n" for i in items) + b"\x1a")
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(disk, "FLAGS.TXT")).st_mode), 0o755)
        self.assertEqual(sorted(os.listdir(disk)), ["FLAGS.TXT", "USER.DAT"])  # no temporary file left

    def plant_between_load_and_save(self, name, target, owner):
        """tiertab's exit status and stderr when the link is planted while it edits."""
        said = os.path.join(self.outer, "tiertab.stderr")
        with Session("%s 2>%s" % (program("tiertab"), said), cwd=self.board) as s:
            s.wait_for(lambda sc: sc.text(0, 20, 4) == "015>")
            self.plant(name, target, owner)
            s.send_keys("Escape")
            status = s.exit_status()
        return status, unwrapped(read(said))

    def test_name_list_replaced_by_a_link_between_load_and_save(self):
        # A link to a set-uid program: the save must neither write it nor give anything its mode.
        prog = os.path.join(self.outer, "setuid-prog")
        write(prog, b"\x7fELF program bytes")
        os.chmod(prog, 0o4755)
        names = read(self.path("FLAGS.TXT"))
        # the link planted, where it leads, its owner, why the save is refused
        cases = [("FLAGS.TXT", prog, NEIGHBOUR, b"is a link owned by uid 4242"),
                 ("FLAGS.TXT", prog, NOBODY, b"nobody may not create .setuid-prog.new in %s" % self.outer.encode()),
                 (".FLAGS.TXT.new", self.victim, NOBODY, b"never written through a link")]
        for name, target, owner, why in cases:
            with self.subTest(name=name, owner=owner):
                table = read(self.path("TIERRUN.DAT"))
                status, err = self.plant_between_load_and_save(name, target, owner)
                self.assertEqual(status, 1)
                self.assertIn(why, err)
                self.assertEqual(read(prog), b"\x7fELF program bytes")
                self.assertEqual(read(self.victim), b"root's own bytes\n")
                self.assertEqual(read(self.path("TIERRUN.DAT")), table)  # the save stopped before the table
                self.assertRegex(read(self.path("TIERTAB.ERR")), rb"\AERR 83 125  ")
                for n in os.listdir(self.others):
                    mode = os.lstat(self.path(n)).st_mode
                    self.assertFalse(mode & (stat.S_ISUID | stat.S_ISGID), n)
                os.unlink(self.path(name))
                if name == "FLAGS.TXT":
                    self.put(name, names)


AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def status_ids(pid):
    """The Uid, Gid, Groups and CapEff lines of a process, as text."""
    with open("/proc/%d/status" % pid) as f:
        lines = dict(line.rstrip("\n").split(":", 1) for line in f if ":" in line)
    return {k: lines[k].split() for k in ("Uid", "Gid", "Groups", "CapEff", "CapPrm")}


class BoardOwner(SharedBoard):
    """Root runs the tools on a board its user owns: they work with that user's rights."""

    needs_root = "the board's user and root are two accounts here: only root can play both"

    def setUp(self):
        super().setUp()
        if shutil.which("setpriv") is None:
            self.skipTest("setpriv is not installed")

    def test_the_owner_changes_the_member_file_while_a_root_run_stores_its_masks(self):
        """Root's run stores the grade masks into the member file's pages while the board's
        user, with its own ids and no group of root's (setpriv), cuts the file below records
        the run is about to store (their pages gone), grows it, or rewrites a record the run
        has read: no SIGBUS ends the run, the cut file does not grow back, the grown part and
        the user's bytes stay as the user left them."""
        shim = preload_library(self, "owner_beside", _OWNER_SHIM)
        owner = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", sys.executable, "-c"]
        change = {
            "cut": "import os, sys; os.truncate(sys.argv[1], int(sys.argv[2]))",
            "grow": "import os, sys; os.truncate(sys.argv[1], os.path.getsize(sys.argv[1]) + int(sys.argv[2]))",
            "rewrite": "import sys\nwith open(sys.argv[1], 'r+b') as f:\n f.seek(int(sys.argv[2])); f.write(b'\\xee' * %d)"
                       % (MASK - HOST_BYTES),
        }
        for what in ("cut", "grow", "rewrite"):
            with self.subTest(owner=what):
                board = make_board(members=600, seed=48)
                self.addCleanup(remove_board, board)
                give(board, NOBODY, NOBODY)
                users = os.path.join(board, "OTHERS", "USER.DAT")
                go = os.path.join(board, "go")
                os.mkfifo(go)
                os.chmod(go, 0o666)
                model = model_copy(self, board)
                written = records_written(board)
                # Cut: below a record of the first window beyond its first pages, so that
                # the stores after it meet pages the file no longer has.
                k = [i for i in written if i > 100][0] if what == "cut" else written[4]
                argument = {"cut": offset_of(k), "grow": 5 * RECORD, "rewrite": offset_of(k, HOST_BYTES)}[what]
                bus = os.path.join(self.outer, "sigbus-" + what)
                traced = [faults.STRACE, "-f", "--seccomp-bpf", "-qq", "-o", bus, "-e", "trace=none", "-e", "signal=SIGBUS"] \
                    if faults.STRACE else []
                run = subprocess.Popen(traced + [program("tierrun")], cwd=board, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, env=preloaded(shim, TIER_HOST_WAIT=go))
                self.addCleanup(run.kill)
                pid = child_pid(run.pid) if traced else run.pid
                # The run waits at the journal's first sync, its first batch read and decided,
                # before any mask is stored: the owner changes the file, then lets it go on.
                wait_blocked(pid, ("openat",), steady=3, ended=lambda: run.poll() is not None)
                r = subprocess.run(owner + [change[what], users, str(argument)], capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(go, "wb") as f:
                    f.write(b"g")
                _, err = run.communicate(timeout=60)
                self.assertEqual(run.returncode, 0, err)
                self.assertEqual(summary_user(err), b"nobody")
                want, _ = expected_run(model, run_date(err))
                self.assertEqual(records_written(model, run_date(err)), written, "the day changed the writes")
                after = read(users)
                if what == "cut":
                    self.assertEqual(after, want[:offset_of(k)])
                    if traced:  # the stores did meet pages the file no longer has
                        self.assertIn("SIGBUS", read(bus).decode(), "no store faulted")
                elif what == "grow":
                    self.assertEqual(after, want + bytes(5 * RECORD))
                else:
                    want = bytearray(want)
                    want[offset_of(k, HOST_BYTES):offset_of(k, MASK)] = b"\xee" * (MASK - HOST_BYTES)
                    self.assertEqual(after, bytes(want))

    def test_what_a_root_run_creates_is_the_boards_users(self):
        r = self.tierrun()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(summary_user(r.stderr), b"nobody")
        for name in (LOCK_FILE, "TIERRUN.JNL", "TIERRUN.HIS"):
            self.assertEqual(owner_of(self.path(name)), (NOBODY, NOBODY), name)
        os.unlink(self.path("USER.DAT"))
        r = self.tierrun()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(owner_of(self.path("USER.DAT")), (NOBODY, NOBODY))  # created, empty
        os.unlink(self.path("FLAGS.TXT"))  # every tool fails and logs
        for tool in ("tierrun", "tiertab", "cugtab"):
            with self.subTest(tool=tool):
                r = self.tierrun() if tool == "tierrun" else self.editor(tool)
                self.assertEqual(r.returncode if tool == "tierrun" else r.status, 1, r.stderr)
                self.assertEqual(owner_of(self.path(tool.upper() + ".ERR")), (NOBODY, NOBODY))
                self.assertRegex(r.stderr, rb"\A%s: OTHERS/FLAGS.TXT: no such file \(error 53 at \d+\) \(as nobody\)\n"
                                 % tool.encode())

    def test_the_boards_user_runs_tierrun_after_root(self):
        for first in ("tierrun", "tierrun --dry-run", "tiertab", "cugtab", "tierrun --undo"):
            with self.subTest(first=first):
                tool, *args = first.split()
                r = self.tierrun(*args) if tool == "tierrun" else self.editor(tool)
                self.assertEqual(r.returncode if tool == "tierrun" else r.status, 0, r.stderr)
                for n in os.listdir(self.others):
                    self.assertEqual(owner_of(self.path(n)), (NOBODY, NOBODY), n)
                r = subprocess.run(AS_NOBODY + [program("tierrun")], cwd=self.board, env=ENV, capture_output=True,
                                   timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIsNone(summary_user(r.stderr))  # nobody started it: nothing to say

    def sysops_link_to(self, name, data, mode):
        """A file of root's outside the board (in a directory of root's), and the sysop's own
        link OTHERS/name to it, as the board's user would find it."""
        shared = os.path.join(self.outer, "shared")
        os.makedirs(shared, exist_ok=True)
        target = os.path.join(shared, name)
        write(target, data)
        os.chmod(target, mode)
        os.symlink(target, self.path(name))  # root's link
        return target

    def test_the_sysops_link_renamed_to_the_member_file_is_refused(self):
        # The board's user renames the sysop's link to a shared names file (the link stays
        # root's) to USER.DAT, and puts a names file back.
        names = read(self.path("FLAGS.TXT"))
        os.unlink(self.path("FLAGS.TXT"))
        target = self.sysops_link_to("FLAGS.TXT", names, 0o644)
        os.rename(self.path("FLAGS.TXT"), self.path("USER.DAT"))
        self.put("FLAGS.TXT", names)
        r = self.tierrun()
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(stderr_errors(r.stderr), [(83, 68)])
        self.assertIn(b"tierrun: OTHERS/USER.DAT: leads to %s, which nobody may not write (error 83 at 68) (as nobody)\n"
                      % target.encode(), r.stderr)
        self.assertEqual(read(target), names)
        self.assertEqual(owner_of(target), (0, 0))

    def secret_members(self):
        """The board's member file with every member ID made a secret."""
        data = bytearray(read(self.path("USER.DAT")))
        for i in range(record_count(data)):
            data[offset_of(i, ID):offset_of(i, ID + ID_WIDTH)] = b"\x08SECRET42"
        return bytes(data)

    def test_a_root_only_file_behind_the_sysops_link_never_reaches_the_report(self):
        secret = self.secret_members()
        os.unlink(self.path("USER.DAT"))
        target = self.sysops_link_to("USER.DAT", secret, 0o600)
        for args, use in (((), b"read or write"), (("--dry-run",), b"read")):
            with self.subTest(args=args):
                r = self.tierrun(*args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(stderr_errors(r.stderr), [(83, 68)])
                self.assertIn(b"leads to %s, which nobody may not %s (error 83 at 68)" % (target.encode(), use),
                              r.stderr)
                self.assertNotIn(b"SECRET42", r.stdout + r.stderr)
                self.assertEqual(read(target), secret)

    def test_a_root_owned_board_keeps_root(self):
        give(self.board, 0, 0)
        secret = self.secret_members()
        os.unlink(self.path("USER.DAT"))
        target = self.sysops_link_to("USER.DAT", secret, 0o600)  # root's own layout: followed as before
        r = self.tierrun("--dry-run")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"SECRET42", r.stdout)
        self.assertIsNone(summary_user(r.stderr))
        r = self.tierrun()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotEqual(read(target), secret)  # root wrote the grades
        for name in (LOCK_FILE, "TIERRUN.JNL", "TIERRUN.HIS"):
            self.assertEqual(owner_of(self.path(name)), (0, 0), name)

    def test_others_on_another_disk_through_the_sysops_link(self):
        model = model_copy(self, self.board)
        disk = os.path.join(self.outer, "disk")
        os.mkdir(disk)
        moved = os.path.join(disk, "OTHERS")
        shutil.move(self.others, moved)  # still nobody's
        os.symlink(moved, os.path.join(self.board, "others"))  # root's link, in lower case as from a DOS disk
        r = self.tierrun()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(summary_user(r.stderr), b"nobody")
        self.assertEqual(read(os.path.join(moved, "USER.DAT")), expected_run(model, run_date(r.stderr))[0])
        self.assertEqual(owner_of(os.path.join(moved, "TIERRUN.JNL")), (NOBODY, NOBODY))

    def test_a_running_tool_has_the_owners_ids_and_no_way_back(self):
        with Session([program("tiertab")], cwd=self.board) as s:
            s.wait_for(lambda sc: sc.text(0, 20, 4) == "015>")
            pid = s.pane_pid()
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip() != "tiertab":
                    pid = child_pid(pid)
            ids = status_ids(pid)
            s.send_keys("Escape")
            self.assertEqual(s.exit_status(), 0)
        self.assertEqual(ids["Uid"], [str(NOBODY)] * 4)  # real, effective, saved, file system
        self.assertEqual(ids["Gid"], [str(NOBODY)] * 4)
        self.assertEqual(ids["Groups"], [str(NOBODY)])  # the account's groups
        self.assertEqual(int(ids["CapEff"][0], 16), 0)
        self.assertEqual(int(ids["CapPrm"][0], 16), 0)  # nothing to take root back with
        self.assertEqual(owner_of(self.path(LOCK_FILE)), (NOBODY, NOBODY))

    def test_an_owner_without_an_account_is_refused_before_anything_is_opened(self):
        # OTHERS of a uid with no account and a group that reads a secret of root's: that uid's own
        # link as the member file must not make the group's file the report's handles.
        secret = os.path.join(self.outer, "secret")
        write(secret, self.secret_members())
        os.chown(secret, 0, 4343)
        os.chmod(secret, 0o640)
        give(self.board, NEIGHBOUR, 4343)
        os.unlink(self.path("USER.DAT"))
        os.symlink(secret, self.path("USER.DAT"))
        os.lchown(self.path("USER.DAT"), NEIGHBOUR, 4343)
        before = tree_of(self.board)
        for tool, args in (("tierrun", ["--dry-run"]), ("tierrun", []), ("tiertab", []), ("cugtab", [])):
            with self.subTest(tool=tool, args=args):
                if tool == "tierrun":
                    r = self.tierrun(*args)
                    status, out, err = r.returncode, r.stdout, r.stderr
                else:
                    res = self.editor(tool)
                    status, out, err = res.status, b"", res.stderr
                self.assertEqual(status, 4, err)
                self.assertEqual(err, b"%s: OTHERS belongs to uid 4242, which has no account: run as root, the tools "
                                      b"work with the rights of the owner of OTHERS and cannot tell that user's "
                                      b"groups; create the account, or chown the board to a user who has one; "
                                      b"nothing done\n" % tool.encode())
                self.assertEqual(out, b"")  # not even the title
                self.assertNotIn(b"SECRET42", out + err)
                self.assertEqual(tree_of(self.board), before)  # nothing created, nothing logged

    def test_others_swapped_with_a_directory_of_roots_never_makes_root_work_on_the_owners_files(self):
        # The board's user exchanges OTHERS with a directory of root's in the board (lost+found on a
        # file system of its own) in a loop, while root starts runs: each run works either as nobody in
        # nobody's OTHERS or as root in root's own directory, never as root in nobody's.
        roots = os.path.join(self.board, "lost+found")
        os.mkdir(roots, 0o755)
        for name in ("TIERRUN.JNL", "TIERRUN.HIS", LOCK_FILE):
            if os.path.exists(self.path(name)):
                os.unlink(self.path(name))
        # An interpreter that nobody may run (the tests' own may lie in root's home).
        python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
        swapper = subprocess.Popen(AS_NOBODY + [python, "-c", SWAPPER], cwd=self.board, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        try:
            if swapper.stdout.readline() != b"swapping\n":
                swapper.wait(timeout=30)
                self.fail("the swapper did not start: %r" % swapper.stderr.read())
            outcomes = {"as nobody": 0, "as root in root's directory": 0, "as root in nobody's": 0}
            others = []
            for _ in range(1000 if faults.LONG else 300):
                r = self.tierrun()
                if r.returncode == 0:
                    outcomes["as nobody" if summary_user(r.stderr) == b"nobody" else "as root in nobody's"] += 1
                elif r.returncode == 1 and b"(as nobody)" not in r.stderr and stderr_errors(r.stderr)[0][0] == 53:
                    # Root's directory holds no board: the run stops at the name list, as root.
                    outcomes["as root in root's directory"] += 1
                else:
                    others.append(r)
        finally:
            swapper.terminate()
            swaps = swapper.communicate(timeout=30)[0]
        for k, v in outcomes.items():
            FIGURES.add("swap-loop runs " + k, v)
        FIGURES.add("swap-loop runs otherwise", len(others))
        self.assertGreater(int(swaps.split()[-1]), 0)
        self.assertEqual(outcomes["as root in nobody's"], 0, outcomes)
        self.assertEqual([(r.returncode, r.stderr) for r in others], [], outcomes)
        # Whichever name each has now, every file outside root's own directory (which nobody may not
        # write) is nobody's: no run of root's created or took over one of nobody's files.
        mine, = [d for d in (self.others, roots) if owner_of(d) == (NOBODY, NOBODY)]
        theirs, = [d for d in (self.others, roots) if owner_of(d) == (0, 0)]
        for d, dirs, names in os.walk(self.board):
            if d == self.board:
                dirs.remove(os.path.basename(theirs))
            for n in dirs + names:
                self.assertEqual(owner_of(os.path.join(d, n)), (NOBODY, NOBODY), os.path.join(d, n))
        for name in ("TIERRUN.JNL", "TIERRUN.HIS", LOCK_FILE, "USER.DAT"):
            self.assertEqual(owner_of(os.path.join(mine, name)), (NOBODY, NOBODY), name)

    def test_rights_that_cannot_be_taken_stop_the_tool_before_it_opens_anything(self):
        # Root without the capabilities to change its ids: a failure in words, never a run as root.
        before = tree_of(self.board)
        prefix = ["setpriv", "--bounding-set=-setuid,-setgid"]
        for tool in ("tierrun", "tiertab", "cugtab"):
            with self.subTest(tool=tool):
                if tool == "tierrun":
                    r = subprocess.run(prefix + [program(tool)], cwd=self.board, env=ENV, capture_output=True,
                                       timeout=60)
                    status, out, err = r.returncode, r.stdout, r.stderr
                else:
                    res = faults.run_in_pty(prefix + [program(tool)], self.board, keys=b"\x1b")
                    status, out, err = res.status, b"", res.stderr
                self.assertEqual(status, 4, err)
                self.assertEqual(unwrapped(err), b"%s: could not take the rights of nobody, the owner of OTHERS "
                                      b"(setgroups: permission denied); nothing done as root\n" % tool.encode())
                self.assertEqual(out, b"")  # not even the title
                self.assertEqual(tree_of(self.board), before)


# Run as the board's user in the board directory: exchanges OTHERS and lost+found until terminated,
# then prints how many exchanges it made.
SWAPPER = r"""
import ctypes, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
done = []
signal.signal(signal.SIGTERM, lambda *_: done.append(1))
print("swapping", flush=True)
n = 0
while not done:
    if libc.renameat2(AT_FDCWD, b"OTHERS", AT_FDCWD, b"lost+found", RENAME_EXCHANGE) != 0:
        sys.exit("renameat2: errno %d" % ctypes.get_errno())
    n += 1
print(n, flush=True)
"""


def tree_of(root):
    """Every name under root with its owner and bytes (links as their targets)."""
    state = {}
    for d, dirs, files in os.walk(root, followlinks=True):
        for name in dirs + files:
            p = os.path.join(d, name)
            state[os.path.relpath(p, root)] = (owner_of(p), read(p) if os.path.isfile(p) else None)
    return state


class Locks(SharedBoard):
    # tool, first row of the grid, location of the refusal, its words, the file its session holds
    EDITORS = (("tiertab", 20, 7, b"tiertab is already editing this board's grade table", "TIERRUN.DAT"),
               ("cugtab", 17, 6, b"cugtab is already editing this board's CUG flag table", "CUGRUN.DAT"))

    def test_second_editor_refuses_at_start(self):
        for tool, first_row, location, words, held in self.EDITORS:
            # The board's user may remove the lock file between the two: the session's file still holds.
            for lock_file in ("kept", "removed"):
                with self.subTest(tool=tool, lock_file=lock_file):
                    with Session([program(tool)], cwd=self.board) as s:
                        s.wait_for(lambda sc: sc.text(0, first_row, 3) == "015")
                        if lock_file == "removed":
                            os.unlink(self.path(LOCK_FILE))
                        before = self.files()
                        second = self.editor(tool)
                        self.assertEqual(second.status, 1)
                        self.assertEqual(stderr_errors(second.stderr), [(84, location)])
                        self.assertIn(words, second.stderr)
                        if lock_file == "kept":
                            m = re.search(rb"already editing .* \(process (\d+)\)", second.stderr)
                            self.assertIsNotNone(m, second.stderr)
                            self.assertIn(int(m.group(1)), (s.pane_pid(), child_pid(s.pane_pid())))
                        else:
                            self.assertIn(b"OTHERS/%s: " % held.encode(), second.stderr)
                        self.assertEqual(self.files(), before)
                        s.send_keys("Escape")
                        self.assertEqual(s.exit_status(), 0)

    def test_a_table_replaced_during_the_session_is_not_saved(self):
        # The file the session holds was renamed away and another put in its place: that one may be
        # another editor's by now, so the save writes nothing at all.
        for tool, first_row, _, _, held in self.EDITORS:
            with self.subTest(tool=tool):
                with Session([program(tool)], cwd=self.board) as s:
                    s.wait_for(lambda sc: sc.text(0, first_row, 3) == "015")
                    shutil.copy(self.path(held), self.path("NEW.DAT"))
                    give_to_owner(self.path("NEW.DAT"))  # the board's user puts it there
                    os.rename(self.path(held), self.path("OLD.DAT"))
                    os.rename(self.path("NEW.DAT"), self.path(held))
                    before = self.files()
                    s.send_keys("Escape")
                    self.assertEqual(s.exit_status(), 1)
                self.assertEqual(self.files(), before)
                self.assertRegex(read(self.path(tool.upper() + ".ERR")),
                                 rb"\AERR 84 %d  " % (131 if tool == "tiertab" else 83))
                os.unlink(self.path("OLD.DAT"))

    def hold(self, slot):
        """Takes a slot of the board's lock file as another tool would; returns the open file."""
        f = open(self.path(LOCK_FILE), "a+b")
        give_to_owner(self.path(LOCK_FILE))  # the file as the tools would have made it
        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, slot)
        self.addCleanup(f.close)
        return f

    def test_two_runs_never_overlap(self):
        self.hold(0)
        before = self.files()
        r = self.tierrun()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(stderr_errors(r.stderr), [(84, 18)])
        self.assertIn(b"tierrun is already running on this board (process %d)" % os.getpid(), r.stderr)
        self.assertEqual({k: v for k, v in self.files().items() if k != "TIERRUN.ERR"}, before)

    def test_a_save_that_does_not_end_stops_the_run(self):
        self.hold(3)
        users = read(self.path("USER.DAT"))
        start = time.monotonic()
        r = self.tierrun()
        waited = time.monotonic() - start
        self.assertEqual(r.returncode, 1)
        self.assertEqual(stderr_errors(r.stderr), [(84, 18)])
        self.assertIn(b"waited 5000 ms", r.stderr)
        self.assertGreaterEqual(waited, 4.9)
        self.assertEqual(read(self.path("USER.DAT")), users)
        r = self.tierrun("--dry-run")  # a dry run waits the same way
        self.assertEqual(stderr_errors(r.stderr), [(84, 18)])

    def test_run_started_during_a_slow_save_uses_the_whole_new_table(self):
        if faults.STRACE is None:
            self.skipTest("strace is not installed")
        # The save's fsync of the name list takes two seconds; a run started meanwhile
        # must read neither the old names with the new table nor the other way round,
        # even when the board's user has put another lock file in place meanwhile.
        names = read(self.path("FLAGS.TXT"))
        users = read(self.path("USER.DAT"))
        table = read(self.path("TIERRUN.DAT"))
        for lock_file in ("kept", "replaced"):
            with self.subTest(lock_file=lock_file):
                write(self.path("FLAGS.TXT"), names)
                write(self.path("USER.DAT"), users)
                write(self.path("TIERRUN.DAT"), table)
                self.run_during_a_slow_save(names, users, lock_file == "replaced")

    def run_during_a_slow_save(self, names, users, replace_lock_file):
        items = read_name_items(names)
        items[1] = b"001>NEWONE"
        # Only the fsync of the name list's temporary file is slow: the save's fifth, after
        # the two copies it keeps first (OTHERS/TIERRUN.BAK, OTHERS/FLAGS.BAK: each a file
        # and its directory), so that the save keeps the tables' slot for two seconds.
        with Session([faults.STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
                      "-e", "inject=fsync:delay_enter=2000000:when=5", program("tiertab")], cwd=self.board) as s:
            s.wait_for(lambda sc: sc.text(0, 20, 4) == "015>")
            s.send_keys("Down", "Enter")
            s.send_text("001>NEWONE")
            s.send_keys("Enter")
            s.wait_for(lambda sc: "001>NEWONE" in sc.row(6))
            s.send_keys("Escape")
            # The save of the name list is in its (delayed) fsync now.
            wait_blocked(s.program_pid("tiertab"), ("fsync", "fdatasync"), timeout=30)
            if replace_lock_file:
                write(self.path("LOCK.NEW"), b"")
                give_to_owner(self.path("LOCK.NEW"))  # the board's user puts it there
                os.rename(self.path("LOCK.NEW"), self.path(LOCK_FILE))
            r = self.tierrun()
            self.assertEqual(s.exit_status(timeout=30), 0)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(self.path("FLAGS.TXT")), b"".join(i + b"\r\n" for i in items) + b"\x1a")
        # The report and the records are what the saved names and table give.
        after = read(self.path("USER.DAT"))
        write(self.path("USER.DAT"), users)
        want_users, lines = expected_run(self.board, run_date(r.stderr))
        self.assertEqual(after, want_users)
        self.assertEqual(r.stdout.decode().splitlines()[1:], [t.decode("cp932") for t, _ in lines])
        self.assertIn("NEWONE", r.stdout.decode())


class LiveHost(unittest.TestCase):
    """tierrun's output stalls (a reader that does not read) while the host changes the member file."""

    MEMBERS = 4000

    def setUp(self):
        self.board = make_board(members=self.MEMBERS, seed=43)
        self.addCleanup(remove_board, self.board)
        self.users_path = os.path.join(self.board, "OTHERS", "USER.DAT")

    def run_stalled(self, change):
        """Starts tierrun with its report into a pipe nobody reads, lets change() act on
        the member file once the run is blocked on the pipe, then reads the rest."""
        status, out, err = faults.run_stalled([program("tierrun")], self.board, ENV, change)
        FIGURES.add("stalled runs")
        self.assertEqual(status, 0, err)
        self.day = run_date(err)
        return out

    def test_a_second_run_is_refused_while_the_lock_file_is_gone(self):
        # The board's user removes the lock file under a run: a second run started then must
        # still be refused, or both would write the member file and one journal, and the undo
        # could no longer put the records back.
        before = read(self.users_path)
        lock_file = os.path.join(self.board, "OTHERS", LOCK_FILE)
        second = {}

        def change():
            os.unlink(lock_file)
            for args in ((), ("--undo",)):
                second[args] = subprocess.run([program("tierrun"), *args], cwd=self.board, env=ENV,
                                              capture_output=True, timeout=60)

        self.run_stalled(change)
        for args, r in second.items():
            with self.subTest(args=args):  # neither a second run nor an undo gets in
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(stderr_errors(r.stderr), [(84, 18)])
                self.assertIn(b"OTHERS/USER.DAT: tierrun is already running on this board", r.stderr)
        after = read(self.users_path)
        self.assertEqual(after, self.expected_after(before))
        write(self.users_path, after)
        u = subprocess.run([program("tierrun"), "--undo"], cwd=self.board, env=ENV, capture_output=True, timeout=60)
        self.assertEqual(u.returncode, 0, u.stderr)
        self.assertEqual(read(self.users_path), before)

    def first_blocked_line(self):
        """The index of the member after whose line the report first waits for its reader
        (the console hands its output on once more than 64 KiB are waiting, and the stall's
        pipe holds faults.PIPE_SIZE bytes, as much)."""
        title = "会員レベル設定    Ver 1.5                               by ナナシノ\n"
        size = len(title.encode())
        for i, (text, _) in enumerate(expected_run(self.board)[1]):
            size += len(text.decode("cp932", "replace").encode()) + 1
            if size > max(65536, faults.PIPE_SIZE):
                return i
        self.fail("the report never fills a pipe")

    def expected_after(self, host_bytes):
        """The member file when every record is decided from the host's bytes, on the run's day."""
        write(self.users_path, host_bytes)
        return expected_run(self.board, self.day)[0]

    def records(self, data):
        return [bytearray(record(data, i)) for i in range(record_count(data))]

    def test_host_updates_and_appends_are_kept(self):
        old = read(self.users_path)
        recs = self.records(old)
        host = [bytearray(r) for r in recs]
        for i in range(100):  # already reported: the host changes bytes tierrun never reads
            host[i][LAST_TIME:LAST_DATE] = b"\x12\x34"
            host[i][HOST_BYTES:MASK] = bytes([i % 251]) * (MASK - HOST_BYTES)
        # The report blocks at its first 64 KiB, as the run prints the lines of a batch (512
        # members) it has decided and written: the members of the next batch, which the run
        # reads after its output waited, must be decided from the host's bytes.
        after_batch = (self.first_blocked_line() // 512 + 1) * 512
        middle = range(after_batch + 20, after_batch + 200)
        for i in list(middle) + list(range(3500, self.MEMBERS)):  # not yet decided: the host's counts decide
            struct.pack_into("<h", host[i], ACCESSES, 30000)
            host[i][MASK_END:RECORD] = b"\xee\xee\xee"
        extra = [bytearray(recs[k]) for k in range(20)]
        for k, r in enumerate(extra):
            r[ID + 1:ID + ID_WIDTH] = b"NEW%05d" % k
        host_bytes = b"".join(bytes(r) for r in host + extra)

        def change():
            # The host writes the fields it changes, as it would for a member who logs on.
            with open(self.users_path, "r+b") as f:
                for i in range(100):
                    for a, b in ((LAST_TIME, LAST_DATE), (HOST_BYTES, MASK)):
                        f.seek(offset_of(i, a))
                        f.write(host[i][a:b])
                for i in list(middle) + list(range(3500, self.MEMBERS)):
                    for a, b in ((ACCESSES, POSTS), (MASK_END, RECORD)):
                        f.seek(offset_of(i, a))
                        f.write(host[i][a:b])
                f.seek(0, 2)
                f.write(b"".join(bytes(r) for r in extra))

        self.run_stalled(change)
        after = read(self.users_path)
        shadow = self.expected_after(host_bytes)
        self.assertEqual(len(after), len(host_bytes))
        self.assertEqual(after, shadow)

    def test_a_file_the_host_cut_does_not_grow_back(self):
        old = read(self.users_path)
        keep = 3000

        def change():
            with open(self.users_path, "r+b") as f:
                f.truncate(offset_of(keep))

        self.run_stalled(change)
        after = read(self.users_path)
        self.assertEqual(len(after), offset_of(keep))
        self.assertEqual(after, self.expected_after(old[:offset_of(keep)]))

    def test_a_removed_record_shifts_the_rest_without_doubles(self):
        old = read(self.users_path)
        gone = 3600
        shifted = old[:offset_of(gone)] + old[offset_of(gone + 1):]

        def change():
            with open(self.users_path, "r+b") as f:
                f.seek(offset_of(gone))
                f.write(old[offset_of(gone + 1):])
                f.truncate(len(shifted))

        self.run_stalled(change)
        after = read(self.users_path)
        ids = [member_id(after, i) for i in range(record_count(after))]
        self.assertEqual(len(ids), len(set(ids)))
        self.assertEqual(after, self.expected_after(shifted))


_HOST_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
/* The host at work beside tierrun: at the Nth data sync (TIER_HOST_AT=N,
   TIER_HOST_DO=touch), the journal's before the records of a batch are
   stored, it first rewrites bytes 60-92 of record TIER_HOST_RECORD (from 0),
   between tierrun's read of it and its store, or (TIER_HOST_DO=cut behind)
   cuts the member file at TIER_HOST_CUT bytes behind the window's back; at
   the Nth read of the member file (TIER_HOST_DO=cut) it first cuts the file
   at TIER_HOST_CUT bytes, after records of the window before were written. */
static ssize_t (*real_pread)(int, void*, size_t, off_t);
static long calls;
static int is_member_file(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 9) return 0;
  target[n] = 0;
  return strcmp(target + n - 9, "/USER.DAT") == 0;
}
static int chosen(const char* what) {
  const char* at = getenv("TIER_HOST_AT");
  const char* doing = getenv("TIER_HOST_DO");
  return at && doing && strcmp(doing, what) == 0 && ++calls == atol(at);
}
ssize_t pread64(int fd, void* buf, size_t n, off_t off) {
  if (!real_pread) real_pread = (ssize_t (*)(int, void*, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
  if (is_member_file(fd) && chosen("cut") && ftruncate(fd, atol(getenv("TIER_HOST_CUT"))) != 0) abort();
  return real_pread(fd, buf, n, off);
}
ssize_t pread(int fd, void* buf, size_t n, off_t off) { return pread64(fd, buf, n, off); }
int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  if (getenv("TIER_HOST_DO") && strcmp(getenv("TIER_HOST_DO"), "cut behind") == 0 && chosen("cut behind")) {
    const int users = open("OTHERS/USER.DAT", O_WRONLY | O_CLOEXEC);
    if (users < 0 || ftruncate(users, atol(getenv("TIER_HOST_CUT"))) != 0) abort();
    close(users);
  } else if (chosen("touch")) {
    const int users = open("OTHERS/USER.DAT", O_WRONLY | O_CLOEXEC);
    unsigned char b[33];
    memset(b, 0xEE, sizeof b);
    if (users < 0 || pwrite(users, b, sizeof b, atol(getenv("TIER_HOST_RECORD")) * 98 + 60) != (ssize_t)sizeof b)
      abort();
    close(users);
  }
  return real(fd);
}
"""


_OWNER_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
/* At the first data sync (the journal's, before the first batch's masks are
   stored) the run waits until somebody opens the FIFO TIER_HOST_WAIT for
   writing and writes a byte into it. */
int fdatasync(int fd) {
  static int (*real)(int);
  static int waited;
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  const char* go = getenv("TIER_HOST_WAIT");
  if (go && !waited) {
    waited = 1;
    char c;
    const int f = open(go, O_RDONLY | O_CLOEXEC);
    if (f < 0 || read(f, &c, 1) != 1) abort();
    close(f);
  }
  return real(fd);
}
"""


class HostBetweenReadAndWrite(unittest.TestCase):
    """The host changes a record in the instant between tierrun's read and its write,
    or cuts the file after the run wrote records it had read ahead."""

    def test_the_hosts_bytes_stay_and_a_cut_record_is_not_written(self):
        shim = preload_library(self, "host_between", _HOST_SHIM)
        # More members than one read-ahead window (512 records) and a report that
        # stays in the console's buffer: the member file is read twice.
        for what, at in (("touch", 1), ("cut", 2), ("cut behind", 1)):
            with self.subTest(host=what):
                board = make_board(members=600, seed=47)
                self.addCleanup(remove_board, board)
                users_path = os.path.join(board, "OTHERS", "USER.DAT")
                model = model_copy(self, board)
                written = records_written(board)
                # touch: the fifth record written; cut: the file ends before the fifth
                # record written from the second window, which is never read; cut
                # behind: the file ends before the fifth record written from the first
                # window, after the window was read (the stores past the end store
                # nothing, whether their page is gone or is the file's last).
                k = [i for i in written if i >= 512][4] if what == "cut" else written[4]
                r = subprocess.run([program("tierrun")], cwd=board, capture_output=True, timeout=60,
                                   env=preloaded(shim, TIER_HOST_AT=str(at), TIER_HOST_DO=what,
                                                 TIER_HOST_CUT=str(offset_of(k)), TIER_HOST_RECORD=str(k)))
                self.assertEqual(r.returncode, 0, r.stderr)
                want, _ = expected_run(model, run_date(r.stderr))
                self.assertEqual(records_written(model, run_date(r.stderr)), written, "the day changed the writes")
                after = read(users_path)
                if what == "touch":
                    want = bytearray(want)
                    want[offset_of(k, HOST_BYTES):offset_of(k, MASK)] = b"\xee" * (MASK - HOST_BYTES)
                    self.assertEqual(after, bytes(want))
                else:
                    self.assertEqual(after, want[:offset_of(k)])  # the cut file did not grow back


_ICONV_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <iconv.h>
#include <string.h>
/* A C library without its CP932 converter. */
iconv_t iconv_open(const char* to, const char* from) {
  static iconv_t (*real)(const char*, const char*);
  if (strstr(to, "932") || strstr(from, "932")) {
    errno = EINVAL;
    return (iconv_t)-1;
  }
  if (!real) real = (iconv_t (*)(const char*, const char*))dlsym(RTLD_NEXT, "iconv_open");
  return real(to, from);
}
"""


class ConverterMissing(unittest.TestCase):
    def test_every_tool_says_what_to_install_and_never_aborts(self):
        shim = preload_library(self, "no_cp932", _ICONV_SHIM)
        board = make_board(members=5, seed=45)
        self.addCleanup(remove_board, board)
        env = preloaded(shim)
        before = {n: read(os.path.join(board, "OTHERS", n)) for n in os.listdir(os.path.join(board, "OTHERS"))}
        r = subprocess.run([program("tierrun")], cwd=board, env=env, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertRegex(unwrapped(r.stderr), rb"\Atierrun: the C library cannot convert .*install .*\n\Z")
        for tool in ("tiertab", "cugtab"):
            with self.subTest(tool=tool):
                res = faults.run_in_pty([program(tool)], board, env=preloaded(shim))
                self.assertEqual(res.status, 4, res.stderr)
                self.assertRegex(unwrapped(res.stderr), rb"\A%s: the C library cannot convert .*install " % tool.encode())
        after = {n: read(os.path.join(board, "OTHERS", n)) for n in os.listdir(os.path.join(board, "OTHERS"))}
        self.assertEqual(after, before)


if __name__ == "__main__":
    unittest.main()
