"""tierrun as a sysop runs it from cron and reads what it left: honest exit
statuses when the report cannot be written, the summary line, the history of
changes and the undo of the last run."""

import fcntl
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import faults
from board import (ID, LOG_RE, copy_for_model, cp932, expected_run, run_date, make_board, mask, mask_bytes, member_id, offset_of, program, read,
                   read_grades, record_count, records_written, remove_board, set_mask, stderr_errors, summary, tree_state,
                   write)

ENV = dict(os.environ, LC_ALL="C.UTF-8")
ENV.pop("NO_COLOR", None)


class Operations(unittest.TestCase):
    members = 3000

    def setUp(self):
        self.board = make_board(members=self.members, seed=51)
        self.addCleanup(remove_board, self.board)
        self.users = os.path.join(self.board, "OTHERS", "USER.DAT")
        self.history = os.path.join(self.board, "OTHERS", "TIERRUN.HIS")

    def tierrun(self, *args, **kw):
        kw.setdefault("capture_output", True)
        return subprocess.run([program("tierrun"), *args], cwd=self.board, env=ENV, timeout=60, **kw)

    def model_copy(self):
        """The board as it is now, for the model of a run once the run has said its date."""
        d = copy_for_model(self.board)
        self.addCleanup(remove_board, d)
        return d


class Report(Operations):
    def test_a_report_that_cannot_be_written_is_a_failure_but_the_batch_goes_on(self):
        model = self.model_copy()
        original = read(self.users)
        cases = [("full disk", "exec %s > /dev/full", "no space left on the disk"),
                 ("reader gone", "%s | head -1 > /dev/null; exit ${PIPESTATUS[0]}", "broken pipe")]
        for label, script, words in cases:
            with self.subTest(label):
                write(self.users, original)
                r = subprocess.run(["bash", "-c", script % program("tierrun")], cwd=self.board, env=ENV,
                                   capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 5, r.stderr)
                first = r.stderr.decode().splitlines()[0]
                self.assertIn("the report could not be written in full (%s)" % words, first)
                self.assertEqual(summary(r.stderr)["read"], self.members)
                want, _ = expected_run(model, run_date(r.stderr))
                self.assertEqual(read(self.users), want)  # every member still evaluated and written

    def test_a_failed_run_keeps_its_status_when_its_report_cannot_be_written_either(self):
        # The run's own error is what the status says (1, logged); the lost report is said beside it.
        def remove_grade_table(board):
            os.unlink(os.path.join(board, "OTHERS", "TIERRUN.DAT"))

        def plant_profile_link(board):
            # Refused at the first member whose climb asks for a profile.
            profiles = os.path.join(board, "PROFILE")
            os.rename(profiles, profiles + ".real")
            os.symlink("PROFILE.real", profiles)
            os.lchown(profiles, 65534, 65534)

        cases = [("grade table missing", remove_grade_table, (55, 36)),
                 ("profile directory a link of another user", plant_profile_link, (83, 129))]
        for label, damage, error in cases:
            with self.subTest(label):
                if damage is plant_profile_link and os.geteuid() != 0:
                    self.skipTest("a link owned by another user needs root to plant")
                self.setUp()  # a fresh board for each case
                damage(self.board)
                with open("/dev/full", "wb") as full:
                    r = self.tierrun(stdout=full, stderr=subprocess.PIPE, capture_output=False)
                self.assertEqual(r.returncode, 1, r.stderr)
                lost = [line for line in r.stderr.decode().splitlines()
                        if "the report could not be written in full (no space left on the disk)" in line]
                self.assertEqual(len(lost), 1, r.stderr)
                rest = r.stderr.replace(lost[0].encode() + b"\n", b"")
                self.assertEqual(stderr_errors(rest), [error])
                log = read(os.path.join(self.board, "OTHERS", "TIERRUN.ERR"))
                self.assertEqual(tuple(int(n) for n in re.fullmatch(LOG_RE, log).groups()), error)

    def test_summary_counts_agree_with_the_report(self):
        model = self.model_copy()
        r = self.tierrun()
        self.assertEqual(r.returncode, 0, r.stderr)
        _, lines = expected_run(model, run_date(r.stderr))
        written = records_written(model, run_date(r.stderr))
        self.assertLess(len(written), sum(c is not None for _, c in lines))  # some masks are already right
        self.assertEqual(stderr_errors(r.stderr), [])
        got = summary(r.stderr)
        colours = [c for _, c in lines]
        self.assertEqual(got, dict(read=len(lines), managed=sum(c is not None for c in colours),
                                   climbed=colours.count(6), dropped=colours.count(2), unchanged=colours.count(7),
                                   written=len(written), dry=False))
        dry = summary(self.tierrun("--dry-run").stderr)
        self.assertEqual((dry["dry"], dry["written"], dry["read"]), (True, 0, len(lines)))


class CreatedFiles(Operations):
    members = 20

    def test_a_run_that_creates_a_missing_file_says_so(self):
        for name, errors in (("USER.DAT", []), ("TIERRUN.DAT", [(55, 36)])):
            with self.subTest(name):
                path = os.path.join(self.board, "OTHERS", name)
                kept = read(path)
                os.unlink(path)
                r = self.tierrun()
                self.assertEqual(r.returncode, 1 if errors else 0, r.stderr)
                self.assertEqual(stderr_errors(r.stderr), errors)
                self.assertIn(b"tierrun: OTHERS/%s was missing: created empty\n" % name.encode(), r.stderr)
                self.assertEqual(read(path), b"")
                write(path, kept)
                again = self.tierrun("--dry-run")  # with every file there, nothing of the kind is said
                self.assertNotIn(b"was missing", again.stderr)


class Check(Operations):
    """tierrun --check looks a board over and writes nothing."""
    members = 30

    def check(self, cwd=None):
        return subprocess.run([program("tierrun"), "--check"], cwd=cwd or self.board, env=ENV, capture_output=True,
                              timeout=60)

    def rows(self, r):
        """(path, verdict, words) of each line of the listing after the title."""
        out = []
        for line in r.stdout.decode().splitlines()[1:]:
            self.assertLessEqual(len(line), 80, line)
            if line.startswith(" " * 30):  # the words of the row above, carried on
                path, verdict, words = out.pop()
                out.append((path, verdict, words + " " + line[30:]))
            else:
                out.append((line[:20].strip(), line[21:29].strip(), line[30:]))
        return out

    def test_a_sound_board_passes_and_nothing_is_touched(self):
        self.assertEqual(self.tierrun().returncode, 0)  # journal, history and lock file exist
        before = tree_state(self.board)
        r = self.check()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stderr, b"tierrun: --check: a real run would start\n")
        rows = self.rows(r)
        self.assertTrue(all(v in ("ok", "note") for _, v, _ in rows), rows)
        self.assertIn(("OTHERS/USER.DAT", "ok", "30 records"), rows)
        self.assertIn(("OTHERS/FLAGS.TXT", "ok", "16 names"), rows)
        self.assertEqual(tree_state(self.board), before)

    def test_each_trouble_is_named_and_the_status_says_a_run_would_not_work(self):
        others = os.path.join(self.board, "OTHERS")
        fresh = self.board + ".fresh"
        shutil.copytree(self.board, fresh, symlinks=True)
        self.addCleanup(remove_board, fresh)

        def gone(name):
            os.unlink(os.path.join(others, name))

        def short_table():
            path = os.path.join(others, "TIERRUN.DAT")
            write(path, read(path)[:100])

        def foreign_link():
            path = os.path.join(others, "FLAGS.TXT")
            os.rename(path, path + ".real")
            os.symlink("FLAGS.TXT.real", path)
            os.lchown(path, 4242, 4242)

        def journal_link():
            os.symlink("USER.DAT", os.path.join(others, "TIERRUN.JNL"))

        def owned_by_nobody_but_the_member_file():
            os.chmod(self.board, 0o755)
            for name in [""] + os.listdir(others):
                if name != "USER.DAT":
                    os.lchown(os.path.join(others, name), 65534, 65534)

        cases = [("FLAGS.TXT", lambda: gone("FLAGS.TXT"), "OTHERS/FLAGS.TXT", "53 at 18"),
                 ("another's member file", owned_by_nobody_but_the_member_file, "OTHERS/USER.DAT",
                  "root:root 0644, nobody may read it, not write it"),
                 ("USER.DAT", lambda: gone("USER.DAT"), "OTHERS/USER.DAT", "changes nothing"),
                 ("short table", short_table, "OTHERS/TIERRUN.DAT", "holds 4 of the 16"),
                 ("foreign link", foreign_link, "OTHERS/FLAGS.TXT", "refused (error 83)"),
                 ("journal link", journal_link, "OTHERS/TIERRUN.JNL", "never opened through a link")]
        # Files of another user than the one running the tests: only root can make them.
        needs_root = {"another's member file": "a board of another user needs root to make",
                      "foreign link": "a link owned by another user needs root to plant"}
        for label, spoil, where, words in cases:
            with self.subTest(label):
                if label in needs_root and os.geteuid() != 0:
                    self.skipTest(needs_root[label])
                shutil.rmtree(self.board)
                shutil.copytree(fresh, self.board, symlinks=True)
                spoil()
                before = tree_state(self.board)
                r = self.check()
                self.assertEqual(r.returncode, 1, r.stdout)
                troubles = [(p, w) for p, v, w in self.rows(r) if v == "TROUBLE"]
                self.assertEqual(len(troubles), 1, r.stdout.decode())
                self.assertEqual(troubles[0][0], where)
                self.assertIn(words, troubles[0][1])
                self.assertRegex(r.stderr,
                                 rb"^tierrun: --check: 1 trouble above; a real run would not do its work( \(as nobody\))?\n$")
                self.assertEqual(tree_state(self.board), before)

    def test_no_board_here_and_a_run_holding_the_board_are_troubles(self):
        empty = tempfile.mkdtemp(prefix="tier-noboard-")
        self.addCleanup(remove_board, empty)
        r = self.check(empty)
        self.assertEqual(r.returncode, 1)
        self.assertIn(("OTHERS/", "TROUBLE", "no such directory here: this is no board"), self.rows(r))
        self.assertEqual(os.listdir(empty), [])
        self.assertEqual(self.tierrun().returncode, 0)
        with open(os.path.join(self.board, "OTHERS", "TIER.LCK"), "r+b") as f:
            fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)  # slot 0: a run of tierrun
            r = self.check()
        self.assertEqual(r.returncode, 1)
        self.assertIn(("locks", "TROUBLE", "tierrun is already running on this board (process %d): a run stops (84)"
                       % os.getpid()), self.rows(r))


class HistoryAndUndo(Operations):
    members = 400

    def names(self):
        from board import grade_name, read_name_list
        return [grade_name(i) for i in read_name_list(read(os.path.join(self.board, "OTHERS", "FLAGS.TXT")))]

    def expected_history(self, before, after):
        """The history lines a run from before to after must append, without their time stamps."""
        grades = read_grades(read(os.path.join(self.board, "OTHERS", "TIERRUN.DAT")).ljust(512, b"\0"))
        names = self.names() + [b""] * 16
        out = []
        for i in range(record_count(after)):
            old, new = (mask(d, i) for d in (before, after))
            if old == new:
                continue
            a = max(g for g in range(16) if old & ~new & (1 << g))
            b = max(g for g in range(16) if new & ~old & (1 << g))
            oa, ob = grades[a]["order"], grades[b]["order"]
            ident = member_id(after, i)
            out.append("%d\t%s\t%d %s\t%d %s\t%s" % (i + 1, ident.decode("cp932"), a, names[a].decode("cp932"), b,
                                                 names[b].decode("cp932"),
                                                 "up" if ob > oa else "down" if ob < oa else "same"))
        return out

    def history_lines(self):
        data = read(self.history) if os.path.exists(self.history) else b""
        self.assertTrue(data == b"" or data.endswith(b"\n"))
        return [line.split("\t", 1)[1] for line in data.decode().splitlines()]

    def test_history_holds_each_change_and_undo_puts_back_the_run(self):
        before = read(self.users)
        r = self.tierrun()
        self.assertEqual(r.returncode, 0, r.stderr)
        after = read(self.users)
        changes = self.expected_history(before, after)
        self.assertGreater(len(changes), 10)
        # Each with its reason last (checked against the dry run in test_sysop).
        self.assertEqual([line.rsplit("\t", 1)[0] for line in self.history_lines()], changes)
        self.assertNotIn(b"\x1b", read(self.history))

        # The host changes one member the run wrote, before the undo.
        changed = next(i for i in range(record_count(after)) if mask_bytes(after, i) != mask_bytes(before, i))
        host = bytearray(after)
        set_mask(host, changed, 0x4000)
        write(self.users, bytes(host))

        dry = self.tierrun("--undo", "--dry-run")
        self.assertEqual(dry.returncode, 0, dry.stderr)
        self.assertEqual(read(self.users), bytes(host))  # a dry undo writes nothing
        self.assertIn("would be put back", dry.stdout.decode())

        r = self.tierrun("--undo")
        self.assertEqual(r.returncode, 0, r.stderr)
        want = bytearray(before)
        set_mask(want, changed, 0x4000)  # the host's change stays
        self.assertEqual(read(self.users), bytes(want))
        self.assertIn("(%5d)" % (changed + 1), r.stdout.decode())
        self.assertIn("changed since the run: left alone", r.stdout.decode())
        self.assertIn(" 1 left alone", r.stderr.decode())
        undo_lines = self.history_lines()[len(changes):]
        self.assertEqual(len(undo_lines), len(changes) - 1)
        # The direction stands alone in its field; the next one says which run was undone.
        for line in undo_lines:
            fields = line.split("\t")
            self.assertIn(fields[4], ("up", "down", "same"), line)
            self.assertRegex(fields[5], r"^undo of the run of \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")

        again = self.tierrun("--undo")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("left to undo", again.stdout.decode())
        self.assertIn(b"tierrun: undo: nothing left to undo", again.stderr)
        self.assertNotIn(b"unchanged by the run", again.stderr)
        self.assertEqual(read(self.users), bytes(want))

    def test_a_run_on_an_up_to_date_board_writes_nothing(self):
        if faults.STRACE is None:
            self.skipTest("no strace")
        first = self.tierrun()
        self.assertEqual(first.returncode, 0, first.stderr)
        done = read(self.users)
        history = read(self.history)
        journal = read(os.path.join(self.board, "OTHERS", "TIERRUN.JNL"))
        # Every managed member already holds the mask decided: no record is written
        # (none could undo a change the host made meanwhile), none is journalled,
        # and the summary says so.
        calls = os.path.join(self.board, "calls")
        r = subprocess.run([faults.STRACE, "-f", "-qq", "-e", "trace=pwrite64", "-o", calls, program("tierrun")],
                           cwd=self.board, env=ENV, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        counts = summary(r.stderr)
        self.assertGreater(counts["managed"], 0)
        self.assertEqual((counts["written"], counts["climbed"], counts["dropped"]), (0, 0, 0))
        self.assertEqual(r.stdout.count(b"\n"), first.stdout.count(b"\n"))  # a line for every member all the same
        self.assertNotIn("pwrite64", read(calls).decode())
        self.assertEqual(read(self.users), done)
        self.assertEqual(read(self.history), history)  # no line for a run that changed nothing
        self.assertEqual(read(os.path.join(self.board, "OTHERS", "TIERRUN.JNL")), journal)

    def test_the_next_run_journal_holds_only_its_own_records(self):
        # The journal's file is used again by the next run: what the run before
        # wrote past the new run's entries must never come back in an undo.
        before = read(self.users)
        self.assertEqual(self.tierrun().returncode, 0)
        after = read(self.users)
        host = bytearray(after)
        records = record_count(host)
        for i in range(records // 2, records):  # the host takes the grades of the second half away
            set_mask(host, i, 0)
        # and gives five members of the first half their old grade back
        again = [i for i in range(records // 2) if mask_bytes(after, i) != mask_bytes(before, i)][:5]
        self.assertEqual(len(again), 5)
        for i in again:
            set_mask(host, i, mask(before, i))
        write(self.users, bytes(host))
        r = self.tierrun()  # manages the first half only, and writes only the five
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(summary(r.stderr)["written"], 5)
        want = bytearray(host)
        for i in again:
            set_mask(want, i, mask(after, i))
        self.assertEqual(read(self.users), bytes(want))
        u = self.tierrun("--undo")
        self.assertEqual(u.returncode, 0, u.stderr)
        self.assertNotIn("left alone", u.stdout.decode())
        self.assertEqual(read(self.users), bytes(host))

    def test_undo_refuses_without_a_journal_or_with_another_boards(self):
        r = self.tierrun("--undo")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(stderr_errors(r.stderr), [(53, 150)])
        other = make_board(members=20, seed=52)
        self.addCleanup(remove_board, other)
        self.assertEqual(subprocess.run([program("tierrun")], cwd=other, capture_output=True).returncode, 0)
        shutil.copy(os.path.join(other, "OTHERS", "TIERRUN.JNL"), os.path.join(self.board, "OTHERS"))
        # This board's members have IDs of their own: no record holds what that run left.
        data = bytearray(read(self.users))
        for i in range(record_count(data)):
            data[offset_of(i, ID) + 1:offset_of(i, ID) + 4] = b"XYZ"
        write(self.users, bytes(data))
        for args in (("--undo",), ("--undo", "--dry-run")):
            r = self.tierrun(*args)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(stderr_errors(r.stderr), [(55, 150)])
            self.assertIn(b"holds what that run left: is this the board it ran on?", r.stderr)
        self.assertEqual(read(self.users), bytes(data))


if __name__ == "__main__":
    unittest.main()
