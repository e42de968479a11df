"""tierrun as a sysop runs it from cron and reads what it left: honest exit
statuses when the report cannot be written, the summary line, the history of
changes and the undo of the last run."""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest

from board import cp932, expected_run, make_board, program, read, read_grades, remove_board, stderr_errors, summary, write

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


class Report(Operations):
    def test_a_report_that_cannot_be_written_is_a_failure_but_the_batch_goes_on(self):
        want, _ = expected_run(self.board)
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
                self.assertEqual(read(self.users), want)  # every member still evaluated and written

    def test_summary_counts_agree_with_the_report(self):
        _, lines = expected_run(self.board)
        r = self.tierrun()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(stderr_errors(r.stderr), [])
        got = summary(r.stderr)
        colours = [c for _, c in lines]
        self.assertEqual(got, dict(read=len(lines), managed=sum(c is not None for c in colours),
                                   climbed=colours.count(6), dropped=colours.count(2), unchanged=colours.count(7),
                                   written=sum(c is not None for c in colours), dry=False))
        dry = summary(self.tierrun("--dry-run").stderr)
        self.assertEqual((dry["dry"], dry["written"], dry["read"]), (True, 0, len(lines)))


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
        for i in range(len(after) // 98):
            old, new = (struct.unpack_from("<H", d, 98 * i + 93)[0] for d in (before, after))
            if old == new:
                continue
            a = max(g for g in range(16) if old & ~new & (1 << g))
            b = max(g for g in range(16) if new & ~old & (1 << g))
            oa, ob = grades[a]["order"], grades[b]["order"]
            ident = after[98 * i + 1:98 * i + 1 + min(after[98 * i], 8)]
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
        changed = next(i for i in range(len(after) // 98) if after[98 * i + 93:98 * i + 95] != before[98 * i + 93:98 * i + 95])
        host = bytearray(after)
        struct.pack_into("<H", host, 98 * changed + 93, 0x4000)
        write(self.users, bytes(host))

        dry = self.tierrun("--undo", "--dry-run")
        self.assertEqual(dry.returncode, 0, dry.stderr)
        self.assertEqual(read(self.users), bytes(host))  # a dry undo writes nothing
        self.assertIn("would be put back", dry.stdout.decode())

        r = self.tierrun("--undo")
        self.assertEqual(r.returncode, 0, r.stderr)
        want = bytearray(before)
        want[98 * changed + 93:98 * changed + 95] = b"\x00\x40"  # the host's change stays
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

    def test_the_next_run_journal_holds_only_its_own_records(self):
        # The journal's file is used again by the next run: what the run before
        # wrote past the new run's entries must never come back in an undo.
        self.assertEqual(self.tierrun().returncode, 0)
        host = bytearray(read(self.users))
        records = len(host) // 98
        for i in range(records // 2, records):  # the host takes the grades of the second half away
            host[98 * i + 93:98 * i + 95] = b"\0\0"
        write(self.users, bytes(host))
        r = self.tierrun()  # manages the first half only, and changes none of it
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(self.users), bytes(host))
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
        for i in range(len(data) // 98):
            data[98 * i + 1:98 * i + 4] = b"XYZ"
        write(self.users, bytes(data))
        for args in (("--undo",), ("--undo", "--dry-run")):
            r = self.tierrun(*args)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(stderr_errors(r.stderr), [(55, 150)])
            self.assertIn(b"holds what that run left: is this the board it ran on?", r.stderr)
        self.assertEqual(read(self.users), bytes(data))


if __name__ == "__main__":
    unittest.main()
