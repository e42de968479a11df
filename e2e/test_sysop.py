"""The sysop's questions, answered by tierrun itself: why a member's grade
changed (the reason in the history, the same words a dry run printed before
the run), a member's timeline across the history's rotated files, and what a
change of thresholds will do, grade by grade, before anything is written."""

import gzip
import os
import re
import subprocess
import unittest

from board import (expected_run, grade_field, make_board, program, read, read_grades, remove_board, run_date, sequences,
                   set_grade_field, stderr_errors, summary, tree_state, unwrapped, write)

ENV = dict(os.environ, LC_ALL="C.UTF-8")
ENV.pop("NO_COLOR", None)

MEMBER_LINE = re.compile(r"^\(\s*(\d+)\)  (\S+)")
HISTORY_ROW = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)  \(\s*(\d+)\)  (.{8})  (.+?)\s*→(.+)$")


def history_rows(stdout):
    """(time, record, ID, from, to, reason line) of each change --history lists, after its two heading lines."""
    lines = stdout.decode().splitlines()
    assert lines[0].startswith("date and time"), lines[:2]
    rows = []
    for row, reason in zip(lines[2::2], lines[3::2]):
        m = HISTORY_ROW.match(row)
        assert m, row
        assert reason.startswith("  "), reason
        rows.append((m.group(1), int(m.group(2)), m.group(3).rstrip(), m.group(4), m.group(5).strip(), reason))
    assert len(lines) == 2 + 2 * len(rows), lines
    return rows


class Sysop(unittest.TestCase):
    members = 400

    def setUp(self):
        self.board = make_board(members=self.members, seed=71)
        self.addCleanup(remove_board, self.board)
        self.others = os.path.join(self.board, "OTHERS")
        self.history = os.path.join(self.others, "TIERRUN.HIS")

    def tierrun(self, *args):
        return subprocess.run([program("tierrun"), *args], cwd=self.board, env=ENV, capture_output=True, timeout=60)

    def ok(self, *args):
        r = self.tierrun(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r


class WhyAGradeChanged(Sysop):
    def dry_run_notes(self):
        """The line a dry run prints after each managed member, by ID."""
        lines = self.ok("--dry-run").stdout.decode().splitlines()
        notes = {}
        for line, after in zip(lines, lines[1:]):
            m = MEMBER_LINE.match(line)
            if m and after.startswith("  "):
                notes[m.group(2)] = after
        return notes

    def test_history_shows_the_reason_the_dry_run_gave_before_the_run(self):
        notes = self.dry_run_notes()
        self.ok()
        lines = read(self.history).decode().splitlines()
        self.assertGreater(len(lines), 20)
        for line in lines:
            fields = line.split("\t")
            self.assertEqual(len(fields), 7, line)
            self.assertIn(fields[5], ("up", "down", "same"))
            self.assertEqual("  " + fields[6], notes[fields[2]], line)  # the dry run's words, UTF-8, no blanks before
        # Members that climbed, that dropped, and one whose climb reached the top, where there is one.
        picked = {}
        for line in lines:
            f = line.split("\t")
            key = "top" if f[6].startswith("top of the sequence") else f[5]
            picked.setdefault(key, f)
        self.assertIn("up", picked)
        self.assertIn("down", picked)
        for f in picked.values():
            with self.subTest(f[2]):
                r = self.ok("--history", f[2])
                rows = history_rows(r.stdout)
                self.assertEqual(len(rows), 1, r.stdout)
                when, record, ident, old, new, reason = rows[0]
                self.assertEqual((when, record, ident, old, new), (f[0], int(f[1]), f[2], f[3], f[4]))
                self.assertEqual(reason, notes[f[2]])
                self.assertRegex(r.stderr.decode(), r"^tierrun: history: 1 change shown from 1 file\n\Z")

    def test_an_undo_says_which_run_it_undid_and_the_timeline_holds_both(self):
        self.ok()
        first = read(self.history).decode().splitlines()[0].split("\t")
        self.ok("--undo")
        rows = history_rows(self.ok("--history", first[2], "NOSUCHID").stdout)
        self.assertEqual(len(rows), 2)
        self.assertEqual(rows[0][3:5], (first[3], first[4]))
        self.assertEqual(rows[1][3:5], (first[4], first[3]))  # put back
        self.assertRegex(rows[1][5], r"^  undo of the run of \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")

    def test_history_reads_only_and_says_a_failure_without_logging_it(self):
        before = tree_state(self.board)
        r = self.tierrun("--history")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(stderr_errors(r.stderr), [(53, 151)])
        self.assertEqual(tree_state(self.board), before)  # no error log, no lock file, nothing
        self.assertFalse(os.path.exists(os.path.join(self.others, "TIER.LCK")))
        self.ok()
        before = tree_state(self.board)
        self.ok("--history")
        self.assertEqual(tree_state(self.board), before)

    def test_history_takes_ids_and_nothing_else(self):
        before = tree_state(self.board)
        for args in (("--history", "--dry-run"), ("--history", "--undo"), ("PCS00012", "--history"),
                     ("--history", "-x"), ("--summary",), ("--summary", "--undo", "--dry-run")):
            with self.subTest(args):
                r = self.tierrun(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, b"")
                self.assertIn(b"try 'tierrun --help'", unwrapped(r.stderr))
        self.assertEqual(tree_state(self.board), before)


class RotatedFiles(Sysop):
    members = 20

    @staticmethod
    def line(day, record, ident, old, new, direction, reason=None):
        fields = ["2026-%s 04:30:02" % day, str(record), ident, old, new, direction] + ([reason] if reason else [])
        return "\t".join(fields) + "\n"

    def test_rotated_files_are_read_oldest_first(self):
        with gzip.open(self.history + ".2.gz", "wb") as f:  # before the history kept reasons
            f.write((self.line("10-21", 12, "PCS00012", "0 新規", "1 一般", "up") +
                     self.line("10-21", 13, "PCS00013", "0 新規", "1 一般", "up")).encode())
        write(self.history + ".1", self.line("11-21", 12, "PCS00012", "1 一般", "2 常連", "up",
                                             "order 4 → 古参: PROF 0 < 1").encode())
        write(self.history, (self.line("12-21", 12, "PCS00012", "2 常連", "1 一般", "down",
                                       "order 3 → 常連: 最終AC 121 > 90") +
                             "2026-12-21 04:30:02\t12\tPCS000").encode())  # a cut last line
        rows = history_rows(self.ok("--history", "PCS00012").stdout)
        self.assertEqual([(r[0][:10], r[3], r[4]) for r in rows],
                         [("2026-10-21", "0 新規", "1 一般"), ("2026-11-21", "1 一般", "2 常連"),
                          ("2026-12-21", "2 常連", "1 一般")])
        self.assertEqual([r[5] for r in rows], ["  (written before the history kept reasons)",
                                                "  order 4 → 古参: PROF 0 < 1", "  order 3 → 常連: 最終AC 121 > 90"])
        r = self.ok("--history")
        self.assertEqual([x[2] for x in history_rows(r.stdout)], ["PCS00012", "PCS00013", "PCS00012", "PCS00012"])
        self.assertIn("4 changes shown from 3 files; 1 line was no whole history line and skipped (the first: "
                      "OTHERS/TIERRUN.HIS line 2)", unwrapped(r.stderr).decode())

    @staticmethod
    def stamped(when, ident, old, new, direction="up"):
        return "\t".join([when, ident[3:].lstrip("0"), ident, old, new, direction, "r"]) + "\n"

    def test_files_rotated_by_date_beside_numbered_ones_and_since(self):
        # Rotated by number first, then with logrotate's dateext: the numbered
        # files hold the oldest lines, the dated ones come after them by day.
        write(self.history + ".1", self.stamped("2026-10-21 04:30:02", "PCS00012", "0 新規", "1 一般").encode())
        with gzip.open(self.history + "-20261201.gz", "wb") as f:
            f.write((self.stamped("2026-11-21 04:30:02", "PCS00012", "1 一般", "2 常連") +
                     self.stamped("2026-11-21 04:30:02", "PCS00013", "0 新規", "1 一般")).encode())
        write(self.history + "-20261221", (self.stamped("2026-12-20 23:59:59", "PCS00012", "2 常連", "1 一般", "down") +
                                           self.stamped("2026-12-21 00:00:00", "PCS00012", "1 一般", "2 常連")).encode())
        write(self.history, self.stamped("2027-01-21 04:30:02", "PCS00012", "2 常連", "3 古参").encode())
        r = self.ok("--history", "PCS00012")
        self.assertEqual([x[0] for x in history_rows(r.stdout)],
                         ["2026-10-21 04:30:02", "2026-11-21 04:30:02", "2026-12-20 23:59:59", "2026-12-21 00:00:00",
                          "2027-01-21 04:30:02"])
        self.assertRegex(r.stderr.decode(), r"^tierrun: history: 5 changes shown from 4 files\n\Z")
        # The day given is included, from its first second; the IDs may come before or after it.
        for args in (("--history", "--since", "2026-12-21", "PCS00012"), ("--history", "PCS00012", "--since=2026-12-21"),
                     ("--since", "2026-12-21", "--history", "PCS00012")):
            with self.subTest(args):
                rows = history_rows(self.ok(*args).stdout)
                self.assertEqual([x[0] for x in rows], ["2026-12-21 00:00:00", "2027-01-21 04:30:02"])
        r = self.ok("--history", "--since", "2026-11-21", "PCS00013", "PCS00014")
        self.assertEqual([x[2] for x in history_rows(r.stdout)], ["PCS00013"])
        self.assertIn("no change of PCS00014", r.stderr.decode())
        r = self.ok("--history", "--since", "2027-01-22", "PCS00013")  # changes, but none since that day
        self.assertEqual(history_rows(r.stdout), [])
        self.assertIn("0 changes shown from 4 files; no change of PCS00013", r.stderr.decode())

    def test_a_day_that_is_not_one_is_a_usage_error_before_anything_is_opened(self):
        nowhere = os.path.join(self.board, "PROFILE")  # no board there: a start-up would fail otherwise
        before = tree_state(self.board)
        for value in ("2026-02-29", "2026-13-01", "2026-04-31", "2026-00-01", "2026-12-00", "2026-1-5", "20261221",
                      "2026/12/21", "yesterday", "2026-12-21T00", "\x1b[2J2026"):
            for args in (("--history", "--since", value), ("--history", "--since=" + value, "PCS00012")):
                with self.subTest(args):
                    r = subprocess.run([program("tierrun"), *args], cwd=nowhere, env=ENV, capture_output=True,
                                       timeout=60)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertEqual(r.stdout, b"")
                    self.assertRegex(unwrapped(r.stderr).decode(), r"^tierrun: --since [^\x00-\x1f]+: no such day \(YYYY-MM-DD\) "
                                                        r"\(try 'tierrun --help'\)\n\Z")
        for args in (("--since", "2026-12-21"), ("--dry-run", "--since", "2026-12-21"),
                     ("--undo", "--since", "2026-12-21"), ("--history", "--since")):
            with self.subTest(args):
                r = self.tierrun(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(len(unwrapped(r.stderr).splitlines()), 1, r.stderr)
        self.assertEqual(tree_state(self.board), before)

    def test_a_cut_compressed_file_is_a_failure_said_on_stderr(self):
        data = gzip.compress(("".join(self.line("10-%02d" % (1 + i % 28), i % 20 + 1, "PCS%05d" % (i % 20 + 1),
                                                "0 新規", "1 一般", "up", "x" * (i % 50)) for i in range(3000))).encode())
        write(self.history + ".2.gz", data[:len(data) // 2])
        r = self.tierrun("--history")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(stderr_errors(r.stderr), [(55, 151)])
        self.assertFalse(os.path.exists(os.path.join(self.others, "TIERRUN.ERR")))


class Summary(Sysop):
    members = 3000

    def rows(self, stdout):
        """(now, after, climbed in, dropped in, climbed out, dropped out) of each grade row of --summary."""
        out = []
        for line in stdout.decode().splitlines()[3:]:
            if line.startswith(("有線", "無線")):
                continue
            tokens = line.split()
            counts = [t for t in tokens[3:] if t.isdigit()]  # after the order, grade number and name
            self.assertEqual(len(counts), 6, line)
            self.assertTrue(all(set(t) <= set("#■") for t in tokens[3:] if not t.isdigit()), line)
            self.assertLessEqual(len(line.encode("cp932")), 80)  # cells: a full-width character takes two
            out.append(tuple(int(c) for c in counts))
        return out

    def expected_rows(self, day):
        """The model's table, kind by kind: [(order or None, grade, now, after, climbed in, dropped in,
        climbed out, dropped out)] (a move to another grade of the same order counts as a climb),
        the rows as the summary's contract has them: the kind's sequence in order (each grade
        once), then the managed grades outside it that members of the kind hold now."""
        decisions = []
        expected_run(self.board, day, decisions=decisions)
        grades = read_grades(read(os.path.join(self.others, "TIERRUN.DAT")).ljust(512, b"\0"))
        max_level, order = sequences(grades)
        table = {}
        for kind in (1, 2):
            mine = [d for d in decisions if d[0] == kind]
            rows = []
            for o in range(1, max_level[kind] + 1):
                if order[kind][o] not in [g for _, g in rows]:
                    rows.append((o, order[kind][o]))
            rows += [(None, g) for g in sorted({d[1] for d in mine}) if g not in [g for _, g in rows]]
            table[kind] = [(o, g, sum(d[1] == g for d in mine), sum(d[2] == g for d in mine),
                            sum(d[2] == g and d[1] != g and d[3] != 2 for d in mine),
                            sum(d[2] == g and d[3] == 2 for d in mine),
                            sum(d[1] == g and d[2] != g and d[3] != 2 for d in mine),
                            sum(d[1] == g and d[3] == 2 for d in mine))
                           for o, g in rows]
        return table

    def shown_rows(self, stdout):
        """The tool's table, kind by kind, in the same form, with each row's six bars' lengths."""
        table, kind, bars = {}, None, []
        for line in stdout.decode().splitlines()[3:]:
            if line.startswith(("有線", "無線")):
                kind = 1 if line.startswith("有線") else 2
                table[kind] = []
                continue
            cells = line.encode("cp932")  # a column is a cell, a full-width character two
            m = re.match(rb"^ *(\d+|-) +(\d+) ", cells)
            self.assertIsNotNone(m, line)
            counts, lengths = [], []
            for start in range(16, 76, 10):
                field = cells[start:start + 10].decode("cp932").split()
                counts.append(int(field[0]))
                lengths.append(len(field[1]) if len(field) > 1 else 0)
            o = int(m.group(1)) if m.group(1).isdigit() else None
            table[kind].append((o, int(m.group(2)), *counts))
            bars.append((counts, lengths))
        return table, bars

    def test_each_row_against_the_model(self):
        # Halved thresholds, and two wired grades of one order: the one the sequence keeps,
        # and the other, which members hold and which shows below the sequence.
        dat = bytearray(read(os.path.join(self.others, "TIERRUN.DAT")))
        for g in range(16):
            value = int.from_bytes(dat[32 * g + 6:32 * g + 8], "little", signed=True)
            dat[32 * g + 6:32 * g + 8] = (value // 2).to_bytes(2, "little", signed=True)
        self.assertEqual((grade_field(dat, 3), grade_field(dat, 4)), (14, 15))
        set_grade_field(dat, 4, 0, 14)  # grade 4 takes order 4 from grade 3
        write(os.path.join(self.others, "TIERRUN.DAT"), bytes(dat))
        r = self.ok("--dry-run", "--summary")
        day = run_date(r.stderr)
        shown, bars = self.shown_rows(r.stdout)
        want = self.expected_rows(day)
        for kind in (1, 2):
            with self.subTest(kind=kind):
                self.assertEqual([row[1:] for row in shown[kind]], [row[1:] for row in want[kind]])
                self.assertEqual([row[0] for row in shown[kind] if row[0] is not None],
                                 [row[0] for row in want[kind] if row[0] is not None])
        self.assertTrue(any(row[2] or row[3] for k in want for row in want[k]), "the model's table is not empty")
        self.assertIn(3, [row[1] for row in want[1] if row[0] is None], "grade 3 shows below the sequence")
        # The bars: one scale for every column of both kinds, four cells of '#' for the
        # largest count; at least one for a count above zero.
        scale = max(max(c) for c, _ in bars)
        for counts, lengths in bars:
            for count, length in zip(counts, lengths):
                self.assertEqual(length, -(-count * 4 // scale) if scale else 0, (counts, lengths))

    def test_summary_counts_agree_with_the_real_run_and_write_nothing(self):
        # A change of thresholds first, as the sysop makes it in the grade editor: every accesses threshold halved.
        dat = bytearray(read(os.path.join(self.others, "TIERRUN.DAT")))
        for g in range(16):
            value = int.from_bytes(dat[32 * g + 6:32 * g + 8], "little", signed=True)
            dat[32 * g + 6:32 * g + 8] = (value // 2).to_bytes(2, "little", signed=True)
        write(os.path.join(self.others, "TIERRUN.DAT"), bytes(dat))
        before = tree_state(self.board)
        r = self.ok("--dry-run", "--summary")
        self.assertEqual(tree_state(self.board), before)
        lines = r.stdout.decode().splitlines()
        self.assertTrue(lines[1].startswith("order grade"))
        self.assertEqual(lines[2].split(), ["climbed", "dropped", "climbed", "dropped"])
        self.assertNotRegex(r.stdout.decode(), r"Acc /")  # no member lines
        rows = self.rows(r.stdout)
        dry = summary(r.stderr)
        real = summary(self.ok().stderr)
        self.assertGreater(real["climbed"], 0)
        self.assertGreater(real["dropped"], 0)
        self.assertEqual(sum(x[2] for x in rows), real["climbed"])
        self.assertEqual(sum(x[4] for x in rows), real["climbed"])
        self.assertEqual(sum(x[3] for x in rows), real["dropped"])
        self.assertEqual(sum(x[5] for x in rows), real["dropped"])
        self.assertEqual(sum(x[0] for x in rows), real["managed"])
        self.assertEqual(sum(x[1] for x in rows), real["managed"])
        self.assertEqual((dry["climbed"], dry["dropped"], dry["written"]), (real["climbed"], real["dropped"], 0))


if __name__ == "__main__":
    unittest.main()
