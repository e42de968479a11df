"""The nightly run as the README's crontab line and the shipped unit start it,
tried as the board's owner would attack it: root's shell and systemd open
nothing in the board, tierrun opens its report itself with the owner's rights
and refuses a planted link, fifo or second name; the report appended run after
run; --quiet silent on a sound board and loud on every failure and warning.

The board's owner is played by the account nobody, as in test_shared; the
lines are taken from README.md and contrib/tierrun.service themselves, so
that a change there is what these tests try."""

import fcntl
import os
import re
import resource
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import faults
from board import (LOCK_FILE, ROOT, make_board, program, read, give, remove_board, stderr_errors, summary, unwrapped,
                   write)

NOBODY, NOGROUP = 65534, 65534
NEIGHBOUR = 4242  # neither root nor the board's user
# What cron gives a job: no LANG of root's login, PATH /usr/bin:/bin, umask 022.
CRON_ENV = {"PATH": "/usr/bin:/bin", "HOME": "/root", "SHELL": "/bin/sh", "LOGNAME": "root"}
SUMMARY_LINE = rb"tierrun: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: \d+ members read, .*records written.*\n"


def cron_command():
    """The command of the README's crontab line, with the tool and the board as it names them."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        lines = re.findall(r"(?m)^\d+ \d+ \* \* \*  (.*)$", f.read())
    assert len(lines) == 1, lines
    return lines[0]


def unit_service():
    """The [Service] keys of contrib/tierrun.service (the last value of each)."""
    keys, section = {}, None
    with open(os.path.join(ROOT, "contrib", "tierrun.service"), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line
            elif section == "[Service]":
                key, _, value = line.partition("=")
                keys[key] = value
    return keys



def root_owned(root):
    """Every entry under root (root itself included) that root owns."""
    found = [root] if os.lstat(root).st_uid == 0 else []
    for d, dirs, files in os.walk(root):
        found += [os.path.join(d, n) for n in dirs + files if os.lstat(os.path.join(d, n)).st_uid == 0]
    return found


class OwnersBoard(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("a board of another user and links of theirs need root")
        self.outer = tempfile.mkdtemp(prefix="tier-nightly-")
        self.addCleanup(remove_board, self.outer)
        os.chmod(self.outer, 0o755)  # root's, as /srv is: the owner plants nothing beside the board
        self.board = os.path.join(self.outer, "bbs")
        shutil.move(make_board(members=30, seed=61), self.board)
        give(self.board, NOBODY, NOGROUP)
        self.users = os.path.join(self.board, "OTHERS", "USER.DAT")
        # What a planted link points at: a file only root may write, as /etc/ld.so.preload is.
        self.victim = os.path.join(self.outer, "ld.so.preload")
        write(self.victim, b"root's own bytes\n")
        os.chmod(self.victim, 0o644)

    def plant(self, path, target, owner=NOBODY):
        if os.path.lexists(path):
            os.unlink(path)
        os.symlink(target, path)
        os.lchown(path, owner, owner)

    def cron(self):
        """The README's line as cron runs it: root's sh -c, in cron's environment, with the
        tool of this build and this board in place of the ones it names."""
        command = cron_command()
        self.assertIn("cd /srv/bbs && ", command)
        self.assertIn("/usr/bin/tierrun ", command)
        command = command.replace("/usr/bin/tierrun", program("tierrun")).replace("/srv/bbs", self.board)
        return subprocess.run(["sh", "-c", command], env=CRON_ENV, capture_output=True, timeout=60,
                              preexec_fn=lambda: os.umask(0o022))

    def unit(self):
        """contrib/tierrun.service's ExecStart run by hand as the unit would (no systemd here): as
        its User and Group (the board's owner here, for bbs), in its WorkingDirectory, with its
        Environment and UMask; stdout and stderr are the journal's, nothing of the board's."""
        keys = unit_service()
        self.assertEqual((keys["User"], keys["WorkingDirectory"]), ("bbs", "/srv/bbs"))
        argv = shlex.split(keys["ExecStart"])
        self.assertEqual(argv[0], "/usr/bin/tierrun")
        env = dict(CRON_ENV, **dict(v.split("=", 1) for v in keys["Environment"].split()))
        umask = int(keys["UMask"], 8)
        return subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOGROUP, "--clear-groups", "--",
                               program("tierrun")] + argv[1:], cwd=self.board, env=env, capture_output=True,
                              timeout=60, preexec_fn=lambda: os.umask(umask))

    def report_path(self, starter):
        """The report file the line or the unit names, in the board."""
        command = cron_command() if starter == "cron" else unit_service()["ExecStart"]
        name = shlex.split(command.split("--report", 1)[1])[0]
        self.assertFalse(os.path.isabs(name), "the report is named from the board's directory")
        return os.path.join(self.board, name)


class NothingOpenedForTheRun(OwnersBoard):
    """The line and the unit with the owner's links planted at the report's path: refused
    like any link of a board file, nothing written through them or anywhere else, and no
    file of root's left in the board."""

    def plants(self, report):
        """(what is planted at the report's path, how it is planted, why it is refused)."""
        elsewhere = os.path.join(self.outer, "root-only")
        os.makedirs(elsewhere, mode=0o700, exist_ok=True)
        return [
            ("the owner's link to a file of root's", lambda: self.plant(report, self.victim),
             rb"grades\.log: leads to %s, which nobody may not write \(error 83 at 160\)" % self.victim.encode()),
            ("the owner's link into a directory of root's", lambda: self.plant(report, elsewhere + "/new.log"),
             rb"grades\.log: nobody may not create new\.log in %s \(error 83 at 160\)" % elsewhere.encode()),
            ("a neighbour's link", lambda: self.plant(report, self.victim, NEIGHBOUR),
             rb"grades\.log: 'grades\.log' is a link owned by uid 4242.* \(error 83 at 160\)"),
            ("a second name of root's file", lambda: os.link(self.victim, report),
             rb"grades\.log: nobody may not write it \(error 83 at 160\)"),
            ("a fifo of the owner's", lambda: (os.mkfifo(report), os.chown(report, NOBODY, NOGROUP)),
             rb"grades\.log: .*\(error \d+ at 160\)"),
        ]

    def check_refused(self, r, why, as_owner):
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, b"")
        said = unwrapped(r.stderr)
        self.assertEqual(len(stderr_errors(said)), 1, said)
        # Root's run says whose rights it took; the unit's starts with them.
        note = rb" \(as nobody\)" if as_owner else b""
        self.assertRegex(said, rb"\Atierrun: " + why + note + rb"\n" + SUMMARY_LINE + rb"\Z")

    def test_the_crontab_line_and_the_unit_with_links_planted(self):
        for starter in ("cron", "unit"):
            report = self.report_path(starter)
            for label, plant, why in self.plants(report):
                with self.subTest(starter=starter, planted=label):
                    users = read(self.users)
                    if os.path.lexists(report):
                        os.unlink(report)
                    plant()
                    r = self.cron() if starter == "cron" else self.unit()
                    self.check_refused(r, why, as_owner=starter == "cron")
                    self.assertEqual(read(self.victim), b"root's own bytes\n")
                    self.assertEqual(os.stat(self.victim).st_nlink, 2 if "second name" in label else 1)
                    self.assertEqual(read(self.users), users)  # nothing written: the run never began
                    self.assertRegex(read(os.path.join(self.board, "OTHERS", "TIERRUN.ERR")), rb"\AERR \d+ 160  ")
                    os.unlink(report)
                    self.assertEqual(root_owned(self.board), [])  # what was planted aside

    def test_the_crontab_line_and_the_unit_append_to_the_owners_report(self):
        for starter in ("cron", "unit"):
            with self.subTest(starter=starter):
                self.setUp()
                report = self.report_path(starter)
                first = self.cron() if starter == "cron" else self.unit()
                # Quiet: a good night says nothing at all, so cron mails nothing.
                self.assertEqual((first.returncode, first.stdout, first.stderr), (0, b"", b""))
                st = os.stat(report)
                self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (NOBODY, NOGROUP, 0o640))
                once = read(report)
                second = self.cron() if starter == "cron" else self.unit()
                self.assertEqual((second.returncode, second.stdout, second.stderr), (0, b"", b""))
                twice = read(report)
                self.assertEqual(twice[:len(once)], once)  # appended, the first run's lines kept
                for run in (once, twice[len(once):]):
                    lines = unwrapped(run).decode().splitlines()
                    self.assertTrue(lines[0].startswith("会員レベル設定"), lines[0])  # the report's title
                    self.assertEqual(len([l for l in lines if l.startswith("(")]), 30)  # a line per member
                    self.assertIsNone(re.search(rb"\x1b", run))  # plain lines, no colours
                    self.assertEqual(summary(run)["read"], 30)  # the summary ends each run's part
                self.assertGreater(summary(once)["written"], 0)
                self.assertEqual(summary(twice)["written"], 0)  # the second night finds the grades done
                self.assertEqual(root_owned(self.board), [])

    def test_outside_a_board_the_line_creates_no_report(self):
        # /srv/bbs without its OTHERS/ (a mount that failed): the run stops as its first board
        # file would stop it, and root leaves no report of its own in the directory.
        shutil.rmtree(os.path.join(self.board, "OTHERS"))
        before = sorted(os.listdir(self.board))
        r = self.cron()
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"OTHERS/: no such directory in ", unwrapped(r.stderr))
        self.assertEqual(sorted(os.listdir(self.board)), before)

    def test_the_sysops_own_link_is_followed_with_the_owners_rights(self):
        logs = os.path.join(self.board, "logs")
        os.mkdir(logs)
        os.chown(logs, NOBODY, NOGROUP)
        report = self.report_path("cron")
        self.plant(report, "logs/grades.log")
        r = self.cron()
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertTrue(os.path.islink(report))  # the link stays; the report is where it leads
        self.assertEqual(os.stat(os.path.join(logs, "grades.log")).st_uid, NOBODY)
        self.assertEqual(summary(read(report))["read"], 30)


class Quiet(OwnersBoard):
    """--quiet (with the report in its file, as the crontab line runs it): nothing on a sound
    board; on each failure and warning, the line that says it and the summary."""

    def quiet(self, **kw):
        return subprocess.run([program("tierrun"), "--quiet", "--report", "grades.log"], cwd=self.board,
                              env=dict(CRON_ENV, LANG="C.UTF-8"), capture_output=True, timeout=60, **kw)

    def hold_the_board(self):
        path = os.path.join(self.board, "OTHERS", LOCK_FILE)
        f = open(path, "a+b")
        self.addCleanup(f.close)
        os.chown(path, NOBODY, NOGROUP)  # the file as the tools would have made it
        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)  # the run's slot, as another run holds it

    def junk_after_the_journal(self):
        users = read(self.users)
        self.assertEqual(self.quiet().returncode, 0)
        with open(os.path.join(self.board, "OTHERS", "TIERRUN.JNL"), "ab") as f:
            f.write(b"junk")
        write(self.users, users)  # the next run writes records again, and so opens the journal

    def history_in_the_way(self):
        os.mkdir(os.path.join(self.board, "OTHERS", "TIERRUN.HIS"))
        os.chown(os.path.join(self.board, "OTHERS", "TIERRUN.HIS"), NOBODY, NOGROUP)

    def report_almost_full(self):
        write(os.path.join(self.board, "grades.log"), b"x" * ((1 << 20) - (1 << 10)))
        os.chown(os.path.join(self.board, "grades.log"), NOBODY, NOGROUP)

    def test_silent_when_sound_and_loud_on_each_failure_and_warning(self):
        limit = 1 << 20  # files may not grow past 1 MiB (the journal's room stays below it): the report fails
        cases = [
            # label, damage, exit status, the lines before the summary, extra arguments of the run
            ("a sound board", lambda: None, 0, None, {}),
            ("a read-only member file", lambda: os.chmod(self.users, 0o444), 1,
             rb"tierrun: OTHERS/USER\.DAT: nobody may not write it \(error 83 at 68\) \(as nobody\)\n", {}),
            ("a missing member file", lambda: os.unlink(self.users), 0,
             rb"tierrun: OTHERS/USER\.DAT was missing: created empty \(as nobody\)\n"
             rb"tierrun: OTHERS/USER\.DAT holds no member record: 0 members read, no grade decided \(as nobody\)\n",
             {}),
            ("an empty member file", lambda: os.truncate(self.users, 0), 0,
             rb"tierrun: OTHERS/USER\.DAT holds no member record: 0 members read, no grade decided \(as nobody\)\n",
             {}),
            ("a missing grade table", lambda: os.unlink(os.path.join(self.board, "OTHERS", "TIERRUN.DAT")), 1,
             rb"tierrun: OTHERS/TIERRUN\.DAT: .*\(error 55 at 36\) \(as nobody\)\n"
             rb"tierrun: OTHERS/TIERRUN\.DAT was missing: created empty \(as nobody\)\n", {}),
            ("journal bytes that are no run's", self.junk_after_the_journal, 0,
             rb"tierrun: OTHERS/TIERRUN\.JNL: 4 bytes after its last whole run were no run's journal and were "
             rb"dropped \(as nobody\)\n", {}),
            ("another run holding the board", self.hold_the_board, 1,
             rb"tierrun: .*already running on this board.*\(error 84 at 18\) \(as nobody\)\n", {}),
            ("a history that cannot be written", self.history_in_the_way, 1,
             rb"tierrun: OTHERS/TIERRUN\.HIS: .*\(error \d+ at 151\) \(as nobody\)\n", {}),
            ("a report that cannot be written in full", self.report_almost_full, 5,
             rb"tierrun: the report could not be written in full \(.*\); every member was still evaluated to the "
             rb"end of the run \(as nobody\)\n",
             {"preexec_fn": lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))}),
        ]
        for label, damage, status, said, kw in cases:
            with self.subTest(label):
                self.setUp()
                damage()
                r = self.quiet(**kw)
                self.assertEqual((r.returncode, r.stdout), (status, b""), r.stderr)
                if said is None:
                    self.assertEqual(r.stderr, b"")
                else:
                    self.assertRegex(unwrapped(r.stderr), rb"\A" + said + SUMMARY_LINE + rb"\Z")
                self.assertEqual(root_owned(self.board), [])


class Interrupted(unittest.TestCase):
    """A run on a board of the caller's own, stopped by a signal: it says so (any user)."""

    def test_a_run_interrupted_says_so(self):
        board = make_board(members=3000, seed=62)  # a report longer than a pipe holds
        self.addCleanup(remove_board, board)
        r, w = faults.stalled_pipe()
        p = subprocess.Popen([program("tierrun")], cwd=board, stdout=w, stderr=subprocess.PIPE)
        os.close(w)
        with open(r, "rb") as report:
            faults.wait_stalled(p)  # the run waits for its reader
            p.send_signal(signal.SIGTERM)
            report.read()
        err = p.stderr.read()
        p.stderr.close()
        p.wait(timeout=60)
        self.assertEqual(p.returncode, 130)
        self.assertRegex(unwrapped(err), rb"\Atierrun: interrupted: the run ended before the end of the member file; "
                                         rb"what it wrote stays written\n" + SUMMARY_LINE + rb"\Z")


if __name__ == "__main__":
    unittest.main()
