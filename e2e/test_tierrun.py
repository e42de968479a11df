"""The grade applier run on generated boards: the member file byte for byte,
the report, the error paths with their log lines, and the break."""

import datetime
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import unittest

import faults
from blocked import WRITES, wait_blocked
from board import (ACCESSES, LOG_RE, PASSWORD, PASSWORD_WIDTH, RECORD, STDERR_RE, copy_for_model, counted, cp932,
                   expected_after, stderr_errors, summary, expected_run, make_board, member_id, offset_of, outside_mask,
                   program, read, record, remove_board, run, run_date, set_counts, set_grade_field, set_last_date,
                   tool_today, tree_state, write)

TITLE = "会員レベル設定    Ver 1.5                               by ナナシノ"
ENV = dict(os.environ, LC_ALL="C.UTF-8")


class Board(unittest.TestCase):
    members = 300

    def setUp(self):
        self.board = make_board(members=self.members, seed=7)
        self.others = os.path.join(self.board, "OTHERS")

    def tearDown(self):
        remove_board(self.board)

    def path(self, name):
        return os.path.join(self.others, name)

    def tierrun(self):
        return run([program("tierrun")], self.board, env=ENV)

    def model_copy(self):
        """The board as it is now, for the model of a run once the run has said its date."""
        d = copy_for_model(self.board)
        self.addCleanup(remove_board, d)
        return d

    def log(self):
        data = read(self.path("TIERRUN.ERR"))
        m = re.fullmatch(LOG_RE, data)
        self.assertIsNotNone(m, data)
        return int(m.group(1)), int(m.group(2))


class SampleRun(Board):
    def test_member_file_and_report_match_the_model(self):
        before = read(self.path("USER.DAT"))
        model = self.model_copy()
        r = self.tierrun()
        self.assertEqual(r.returncode, 0, r.stderr)
        expect_users, expect_lines = expected_after(model, r.stderr)
        self.assertFalse(os.path.exists(self.path("TIERRUN.ERR")))
        after = read(self.path("USER.DAT"))
        self.assertEqual(len(after), len(before))
        for i in range(self.members):  # per record, so a failure names the member
            self.assertEqual(record(after, i), record(expect_users, i), "record %d" % (i + 1))
            # nothing but the grade mask may ever change
            self.assertEqual(outside_mask(record(after, i)), outside_mask(record(before, i)))
        out = r.stdout.split(b"\n")
        self.assertEqual(out[0].decode(), TITLE)
        self.assertEqual(out[-1], b"")
        report = out[1:-1]
        self.assertEqual(len(report), self.members)
        for got, (text, _) in zip(report, expect_lines):
            self.assertEqual(got, text.decode("cp932").encode())
        self.assertNotIn(b"\x1b", r.stdout)  # plain text into a file
        # Some members move, some are left alone: the board exercises both paths.
        self.assertTrue(any(c is None for _, c in expect_lines))
        self.assertTrue(any(c == 6 for _, c in expect_lines))
        self.assertTrue(any(c == 2 for _, c in expect_lines))

    def test_second_run_changes_nothing_more(self):
        self.assertEqual(self.tierrun().returncode, 0)
        once = read(self.path("USER.DAT"))
        self.assertEqual(self.tierrun().returncode, 0)
        self.assertEqual(read(self.path("USER.DAT")), once)

    def test_passwords_never_reach_the_output(self):
        users = read(self.path("USER.DAT"))
        words = {counted(users, offset_of(i, PASSWORD), PASSWORD_WIDTH) for i in range(self.members)}
        r = self.tierrun()
        for w in words:
            if len(w) >= 4:
                self.assertNotIn(w, r.stdout + r.stderr)


class EdgeRecords(Board):
    members = 3

    def test_hand_made_records(self):
        users = bytearray(read(self.path("USER.DAT")))
        # Record 1: all zero -> empty line, not written.  Record 2: counts that overflow their fields.
        users[offset_of(0):offset_of(1)] = bytes(RECORD)
        struct.pack_into("<hh", users, offset_of(1, ACCESSES), -32768, -5)
        # A short last record: 50 bytes of record 3.
        users = users[:offset_of(2) + 50]
        write(self.path("USER.DAT"), bytes(users))
        r = self.tierrun()
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().split("\n")
        self.assertEqual(lines[1], "(    1)" + " " * 30 + "    0Acc /    0Post" + " " * 10)
        self.assertIn("%-32768Acc /   -5Post", lines[2])
        self.assertEqual(len(lines), 5)
        after = read(self.path("USER.DAT"))
        self.assertEqual(record(after, 0), bytes(RECORD))
        self.assertIn(len(after), (offset_of(2) + 50, offset_of(3)))  # the last record is whole once written

    def test_member_file_missing_is_created_and_ends_quietly(self):
        os.unlink(self.path("USER.DAT"))
        r = self.tierrun()
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.decode(), TITLE + "\n")
        self.assertEqual(read(self.path("USER.DAT")), b"")
        self.assertFalse(os.path.exists(self.path("TIERRUN.ERR")))


def unlink(name):
    return lambda test: os.unlink(test.path(name))


def put(name, data):
    return lambda test: write(test.path(name), data)


def cut_grade_table(test):
    write(test.path("TIERRUN.DAT"), read(test.path("TIERRUN.DAT"))[:480])


def negative_order_of_kind_zero(test):
    t = bytearray(read(test.path("TIERRUN.DAT")))
    set_grade_field(t, 4, 0, -3)  # grade 4: kind 0, order -3
    write(test.path("TIERRUN.DAT"), bytes(t))


def grade_table_created_empty(test):
    test.assertEqual(read(test.path("TIERRUN.DAT")), b"")


class ErrorPaths(Board):
    members = 5

    # (what is wrong with the board, how to make it so, the error and location
    # logged, what else must hold after the run)
    LOGGED = (
        ("missing name list", unlink("FLAGS.TXT"), 53, 18, None),
        ("name list ending in blanks", put("FLAGS.TXT", cp932("001>一般\r\n   ")), 55, 22, None),
        ("missing grade table", unlink("TIERRUN.DAT"), 55, 36, grade_table_created_empty),
        ("short grade table", cut_grade_table, 55, 36, None),
        ("kind 0 with a negative order", negative_order_of_kind_zero, 9, 56, None),
    )

    def check_logged(self, number, location):
        before = read(self.path("USER.DAT"))
        r = self.tierrun()
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertEqual(self.log(), (number, location))
        self.assertEqual(r.stdout.decode(), TITLE + "\n")  # only the title
        self.assertEqual(read(self.path("USER.DAT")), before)

    def test_a_failure_is_logged_and_no_member_written(self):
        for label, spoil, number, location, then in self.LOGGED:
            with self.subTest(label):
                self.tearDown()
                self.setUp()  # a fresh board for each case
                spoil(self)
                self.check_logged(number, location)
                if then is not None:
                    then(self)

    def test_a_name_list_that_fails_creates_no_table_and_no_member_file(self):
        # The names are read first: nothing but the error log may be created
        # when they fail, though the table and the member file are missing.
        for label, spoil, number, location in (("missing", unlink("FLAGS.TXT"), 53, 18),
                                               ("ending in blanks", put("FLAGS.TXT", cp932("001>一般\r\n   ")), 55, 22)):
            for args in ([], ["--dry-run"]):
                with self.subTest(label, args=args):
                    self.tearDown()
                    self.setUp()
                    spoil(self)
                    os.unlink(self.path("TIERRUN.DAT"))
                    os.unlink(self.path("USER.DAT"))
                    before = sorted(os.listdir(self.others))
                    r = run([program("tierrun")] + args, self.board, env=ENV)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(stderr_errors(r.stderr), [(number, location)])
                    self.assertNotIn(b"was missing", r.stderr)
                    logged = [] if args else ["TIERRUN.ERR"]
                    self.assertEqual(sorted(os.listdir(self.others)), sorted(before + logged))
                    if not args:
                        self.assertEqual(self.log(), (number, location))
        # With the names sound, the start-up creates the table and stops at its records, before the scan.
        write(self.path("FLAGS.TXT"), cp932("001>一般\r\n002>常連\r\n"))
        r = self.tierrun()
        self.assertEqual(self.log(), (55, 36))
        self.assertEqual(read(self.path("TIERRUN.DAT")), b"")
        self.assertFalse(os.path.exists(self.path("USER.DAT")))
        self.assertIn(b"tierrun: OTHERS/TIERRUN.DAT was missing: created empty\n", r.stderr)

    def test_second_failure_replaces_the_log(self):
        os.unlink(self.path("FLAGS.TXT"))
        self.check_logged(53, 18)
        write(self.path("FLAGS.TXT"), b"A\r\n  ")
        self.check_logged(55, 22)

    def test_lower_case_board_names(self):
        for name in ("FLAGS.TXT", "TIERRUN.DAT", "USER.DAT"):
            os.rename(self.path(name), self.path(name.lower()))
        os.rename(self.others, os.path.join(self.board, "others"))
        r = self.tierrun()
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(len(r.stdout.split(b"\n")), 5 + 2)

    def test_missing_others_directory_shows_the_fatal_display(self):
        import shutil
        shutil.rmtree(self.others)
        r = self.tierrun()
        self.assertEqual(r.returncode, 3)
        lines = r.stdout.decode().split("\n")
        self.assertEqual(lines[0], TITLE)
        self.assertEqual(lines[1], "ERROR  53 :ファイルが見つからない in 185   ")
        self.assertEqual(lines[2], "")
        self.assertTrue(lines[3].startswith("どれかキーを押して下さい"))

    def test_arguments(self):
        r = run([program("tierrun"), "--help"], self.board)
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"Usage", r.stdout)
        r = run([program("tierrun"), "--version"], self.board)
        self.assertEqual(r.returncode, 0)
        r = run([program("tierrun"), "-x"], self.board)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, b"")


class DryRun(Board):
    def dry_run(self):
        return run([program("tierrun"), "--dry-run"], self.board, env=ENV)

    def make_top_member(self, today):
        """Gives the first managed member every count and a profile, so that one climb reaches the top."""
        _, lines = expected_run(self.board, today)
        i = next(n for n, (_, colour) in enumerate(lines) if colour is not None)
        users = bytearray(read(self.path("USER.DAT")))
        set_last_date(users, i, today)
        set_counts(users, i, 32767, 32767, 32767, 0)
        write(self.path("USER.DAT"), bytes(users))
        ident = member_id(users, i)
        os.makedirs(os.path.join(self.board, "PROFILE"), exist_ok=True)
        write(os.path.join(self.board, "PROFILE", os.fsdecode(ident) + ".PRF"), b"")

    def test_report_and_notes_match_the_model_and_a_real_run(self):
        self.make_top_member(tool_today())
        model = self.model_copy()
        before = tree_state(self.board)
        dry = self.dry_run()
        self.assertEqual(dry.returncode, 0, dry.stderr)
        self.assertEqual(stderr_errors(dry.stderr), [])
        self.assertTrue(summary(dry.stderr)["dry"])
        self.assertEqual(tree_state(self.board), before)  # not a byte, not a time stamp
        notes = []
        _, expect_lines = expected_after(model, dry.stderr, notes)
        # The dry run's report is the model's for its day, with one note after each managed member.
        out = dry.stdout.split(b"\n")
        self.assertEqual(out[0].decode(), TITLE)
        report, got_notes = [], []
        for line in out[1:-1]:
            (got_notes if line.startswith(b"  ") else report).append(line)
        self.assertEqual(report, [t.decode("cp932").encode() for t, _ in expect_lines])
        self.assertEqual(got_notes, [n.decode("cp932").encode() for _, n in notes])
        # each note follows its own member's line
        lines = out[1:-1]
        for index, note in notes:
            at = lines.index(expect_lines[index][0].decode("cp932").encode())
            self.assertEqual(lines[at + 1], note.decode("cp932").encode())
        # The sample board stops climbs at every kind of test, and lets some reach the top.
        text = b"\n".join(got_notes).decode()
        for label in ("最終AC", "通算AC", "UL／DL", "PROF", "top of the sequence"):
            self.assertIn(label, text)
        # The real run prints the same report without the notes (on the same day: the
        # model's report of its own day, should midnight have come in between).
        real = self.tierrun()
        self.assertEqual(real.returncode, 0, real.stderr)
        if run_date(real.stderr) == run_date(dry.stderr):
            self.assertEqual(b"\n".join([out[0]] + report + [b""]), real.stdout)
        _, real_lines = expected_after(model, real.stderr)
        self.assertEqual(real.stdout.split(b"\n")[1:-1], [t.decode("cp932").encode() for t, _ in real_lines])
        self.assertEqual(len(report), self.members)

    def test_a_member_judged_on_the_runs_day(self):
        # Every grade's days since the last access at 0, and one member with every count whose
        # last access is the tools' today: on that day the member reaches the top; a day later
        # the climb stops at the first test. The model must take the day the run used.
        table = bytearray(read(self.path("TIERRUN.DAT")))
        for g in range(16):
            set_grade_field(table, g, 2, 0)
        write(self.path("TIERRUN.DAT"), bytes(table))
        self.make_top_member(tool_today())
        model = self.model_copy()
        r = self.dry_run()
        self.assertEqual(r.returncode, 0, r.stderr)
        day = run_date(r.stderr)
        notes, next_day = [], []
        expected_run(model, day, notes)
        expected_run(model, day + datetime.timedelta(days=1), next_day)
        self.assertNotEqual(notes, next_day, "the board decides differently a day later")
        got = [line for line in r.stdout.split(b"\n")[1:-1] if line.startswith(b"  ")]
        self.assertEqual(got, [n.decode("cp932").encode() for _, n in notes])
        self.assertIn(b"top of the sequence", b"\n".join(got))

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_no_call_that_could_change_a_file(self):
        trace = os.path.join(self.board, "..", os.path.basename(self.board) + ".trace")
        r = run(["strace", "-f", "-qq", "-o", trace, "-e",
                 "trace=open,openat,openat2,creat,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,"
                 "truncate,ftruncate,pwrite64,pwritev,pwritev2,link,linkat,symlink,symlinkat,chmod,fchmod,"
                 "fchmodat,chown,fchown,fchownat,lchown,utimensat",
                 program("tierrun"), "--dry-run"], self.board, env=ENV)
        self.assertEqual(r.returncode, 0, r.stderr)
        calls = read(trace).decode(errors="replace").splitlines()
        os.unlink(trace)
        opened = [c for c in calls if re.search(r"\bopen(at2?)?\(", c)]
        self.assertTrue(any("USER.DAT" in c for c in opened), calls)  # the trace did see the run
        for c in calls:
            self.assertRegex(c, r"\bopen(at2?)?\(", c)  # no other listed call at all
            self.assertNotRegex(c, r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC", c)

    def test_missing_or_short_files_are_errors_and_nothing_is_created(self):
        table = read(self.path("TIERRUN.DAT"))
        for name, content, expect in (("USER.DAT", None, (53, 68)), ("TIERRUN.DAT", None, (53, 33)),
                                      ("FLAGS.TXT", None, (53, 18)), ("TIERRUN.DAT", table[:480], (55, 36)),
                                      ("FLAGS.TXT", cp932("001>一般\r\n   "), (55, 22))):
            with self.subTest(name=name, short=content is not None):
                saved = read(self.path(name))
                if content is None:
                    os.unlink(self.path(name))
                else:
                    write(self.path(name), content)
                before = tree_state(self.board)
                r = self.dry_run()
                self.assertEqual(r.returncode, 1)
                self.assertEqual(stderr_errors(r.stderr), [expect], r.stderr)
                self.assertEqual(summary(r.stderr)["read"], 0)
                self.assertEqual(r.stdout.decode(), TITLE + "\n")
                self.assertEqual(tree_state(self.board), before)  # no log, no empty file
                write(self.path(name), saved)

    def test_read_only_board(self):
        # A sysop may try thresholds on a board that cannot be written at all.
        users = read(self.path("USER.DAT"))
        for d, _, files in os.walk(self.board):
            for f in files:
                os.chmod(os.path.join(d, f), 0o444)
        env = dict(ENV)
        cmd = [program("tierrun"), "--dry-run"]
        if os.geteuid() == 0:  # root writes anywhere: run as nobody to make the modes count
            if not shutil.which("setpriv"):
                self.skipTest("needs setpriv to drop root")
            os.chmod(self.board, 0o755)
            for d, dirs, _ in os.walk(self.board):
                for x in dirs:
                    os.chmod(os.path.join(d, x), 0o555)
            cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + cmd
        try:
            r = run(cmd, self.board, env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            report = [line for line in r.stdout.split(b"\n")[1:-1] if not line.startswith(b"  ")]
            self.assertEqual(len(report), self.members)
        finally:
            for d, dirs, _ in os.walk(self.board):
                for x in dirs:
                    os.chmod(os.path.join(d, x), 0o755)
        self.assertEqual(read(self.path("USER.DAT")), users)

    def test_empty_member_file_ends_quietly(self):
        write(self.path("USER.DAT"), b"")
        r = self.dry_run()
        self.assertEqual((r.returncode, stderr_errors(r.stderr)), (0, []))
        self.assertEqual(summary(r.stderr)["read"], 0)
        self.assertEqual(r.stdout.decode(), TITLE + "\n")


class Break(Board):
    members = 9999

    def test_sigint_ends_the_run_with_whole_records(self):
        before = read(self.path("USER.DAT"))
        model = self.model_copy()
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig.name):
                write(self.path("USER.DAT"), before)
                r, w = faults.stalled_pipe()
                p = subprocess.Popen([program("tierrun")], cwd=self.board, env=ENV, stdout=w, stderr=subprocess.PIPE)
                os.close(w)
                with open(r, "rb") as report:
                    # Nobody reads the report yet: the run waits on the full pipe, part way through.
                    faults.wait_stalled(p)
                    p.send_signal(sig)
                    report.read()
                err = p.stderr.read()
                p.stderr.close()
                self.assertEqual(p.wait(timeout=60), 130, sig)
                self.assertFalse(os.path.exists(self.path("TIERRUN.ERR")))
                expect, _ = expected_after(model, err)
                after = read(self.path("USER.DAT"))
                for i in range(9999):
                    self.assertIn(record(after, i), (record(before, i), record(expect, i)), "record %d" % (i + 1))
                # the run stopped early: records before the stall were written, the last ones not reached
                self.assertEqual(after[-offset_of(100):], before[-offset_of(100):])
                self.assertNotEqual(after, before)
                self.assertGreater(summary(err)["written"], 0)


class InTerminal(Board):
    members = 40  # more lines than the screen holds: the report scrolls

    def check_screen(self, ambiguous_wide):
        from harness import Session
        model = self.model_copy()
        with Session([program("tierrun")], cwd=self.board, ambiguous_wide=ambiguous_wide) as s:
            self.assertEqual(s.exit_status(timeout=60), 0)
            scr, _ = s.settled_screen()
        # The screen has scrolled: the last report lines fill the rows above tierrun's
        # summary on stderr, which ends the screen; the cursor waits on row 24.
        srow = next(r for r in range(25) if scr.row(r).startswith("tierrun: "))
        said = "\n".join(scr.row(r).rstrip() for r in range(srow, 24)).rstrip("\n").encode() + b"\n"
        self.assertEqual(summary(said)["read"], self.members, said)
        _, lines = expected_after(model, said)
        shown = lines[-srow:]
        top = srow - len(shown)
        for k, (text, colour) in enumerate(shown):
            row = top + k
            self.assertEqual(scr.text(0, row, 66).rstrip(), text[:66].decode("cp932").rstrip(), "row %d" % row)
            self.assertEqual(scr.colour(0, row), 7)
            if colour is None:
                self.assertEqual(scr.text(66, row, 14).strip(), "")
            else:
                self.assertEqual(scr.char(66, row), "→", "row %d" % row)
                self.assertEqual(scr.colour(66, row), colour, "row %d" % row)
                self.assertEqual(scr.text(68, row, 8).rstrip(), text[68:].decode("cp932").rstrip(), "row %d" % row)
                self.assertEqual(scr.colour(68, row), colour, "row %d" % row)
        self.assertEqual(scr.row(24), "")
        self.assertEqual({c for _, c in shown} - {None}, {2, 6, 7})

    def test_arrows_in_colour_and_in_place(self):
        self.check_screen(False)

    def test_arrows_in_place_with_wide_ambiguous_characters(self):
        self.check_screen(True)


class CutLeadByte(Board):
    """Grade names whose 8-byte cut ends in a lead byte, in the plain report."""

    members = 20

    NAME = "A会員会員"  # A, then four double-byte characters: the cut keeps the lead byte of the last

    def test_into_a_file_and_into_a_pipe(self):
        flags = b"".join(b"%03d>" % n + cp932(self.NAME) + b"\r\n" for n in range(16)) + b"\x1a"
        write(self.path("FLAGS.TXT"), flags)
        cut = cp932(self.NAME)[:8]
        self.assertEqual(cut[-1:], cp932("員")[:1])
        _, lines = expected_run(self.board)
        # The cut lead byte shows as one placeholder, then the next print as it is.
        expected = [text.replace(cut, cut[:-1] + b"?").decode("cp932") for text, _ in lines]
        self.assertTrue(any("A会員会?→A会員会?" in e for e in expected))
        with tempfile.TemporaryFile() as f:
            r = subprocess.run([program("tierrun"), "--dry-run"], cwd=self.board, stdout=f, env=ENV, timeout=60)
            self.assertEqual(r.returncode, 0)
            f.seek(0)
            into_file = f.read()
        into_pipe = run([program("tierrun"), "--dry-run"], self.board, env=ENV).stdout
        for what, out in (("file", into_file), ("pipe", into_pipe)):
            with self.subTest(what):
                report = [l for l in out.decode("utf-8").split("\n")[1:] if l.startswith("(")]
                self.assertEqual(report, expected)


if __name__ == "__main__":
    unittest.main()
