"""tierrun --dry-run --summary adds up: for every grade's row, members now plus those who
came in (climbed from below, dropped from above) less those who went out (climbed up,
dropped down) are the members after; on many generated boards with changed tables, against
the model and against what a real run then changed on the records."""

import os
import random
import re
import unittest

from board import (RECORD, make_board, member, program, read, read_grades, record, record_count, remove_board,
                   run, run_date, sequences, summary, expected_run, write)

UTF8 = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")


def summary_rows(lines):
    """The rows of a grade summary (its lines after the two headings, as stdout or the grade
    editor's F2 screen shows them): [(kind heading, order or None, grade, now, after,
    climbed in, dropped in, climbed out, dropped out)]."""
    rows, kind = [], None
    for line in lines:
        if line.startswith(("有線", "無線")):
            kind = line[:2]
            continue
        m = re.match(r"^ *(\d+|-) +(\d+) ", line)
        if not m:
            continue
        cells = line.encode("cp932")  # a column is a cell, a full-width character two
        counts = tuple(int(cells[start:start + 10].split()[0]) for start in range(16, 76, 10))
        rows.append((kind, int(m.group(1)) if m.group(1).isdigit() else None, int(m.group(2))) + counts)
    return rows


KIND = {"有線": 1, "無線": 2}


def counts_of(moves, grades):
    """{(kind, grade): [now, after, climbed in, dropped in, climbed out, dropped out]} of
    moves (kind, grade now, grade after); a move between two grades of one order is a climb."""
    table = {}
    for k, a, b in moves:
        table.setdefault((k, a), [0] * 6)[0] += 1
        table.setdefault((k, b), [0] * 6)[1] += 1
        if a == b:
            continue
        down = grades[a]["order"] > grades[b]["order"]
        table[(k, b)][3 if down else 2] += 1
        table[(k, a)][5 if down else 4] += 1
    return table


def shown_counts(rows):
    return {(KIND[r[0]], r[2]): list(r[3:]) for r in rows if any(r[3:])}


class Identity(unittest.TestCase):
    def dry_summary(self, board):
        r = run([program("tierrun"), "--dry-run", "--summary"], board, env=UTF8)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(lines[2].split(), ["climbed", "dropped", "climbed", "dropped"])
        for line in lines:
            self.assertLessEqual(len(line.encode("cp932")), 80, line)
        return summary_rows(lines[3:]), r.stderr

    def changed_table(self, board, rng):
        """The board's grade table with thresholds scaled at random, and now and then a grade
        moved to the order of another (one of the two then stands outside the sequence)."""
        path = os.path.join(board, "OTHERS", "TIERRUN.DAT")
        table = bytearray(read(path))
        for g in range(16):
            for field in range(1, 10):
                at = 32 * g + 2 * field
                value = int.from_bytes(table[at:at + 2], "little", signed=True)
                value = int(value * rng.choice((0, 0.5, 1, 2, 4)))
                table[at:at + 2] = max(-32768, min(32767, value)).to_bytes(2, "little", signed=True)
        if rng.random() < 0.5:
            a, b = rng.sample(range(9), 2)
            table[32 * a:32 * a + 2] = table[32 * b:32 * b + 2]
        write(path, bytes(table))
        return read_grades(bytes(table).ljust(512, b"\0"))

    def test_every_row_adds_up_on_many_boards_as_the_model_has_it(self):
        rng = random.Random(29)
        for seed in range(1, 13):
            with self.subTest(seed=seed):
                board = make_board(members=rng.choice((40, 300, 900)), seed=seed, profiles=rng.choice((0, 30)))
                self.addCleanup(remove_board, board)
                grades = self.changed_table(board, rng)
                rows, stderr = self.dry_summary(board)
                for row in rows:
                    now, after, climbed_in, dropped_in, climbed_out, dropped_out = row[3:]
                    self.assertEqual(now + climbed_in + dropped_in - climbed_out - dropped_out, after, row)
                dry = summary(stderr)
                self.assertEqual(sum(r[3] for r in rows), dry["managed"])
                self.assertEqual(sum(r[4] for r in rows), dry["managed"])
                self.assertEqual(sum(r[6] for r in rows), dry["dropped"])
                self.assertEqual(sum(r[8] for r in rows), dry["dropped"])
                self.assertEqual(sum(r[5] for r in rows), sum(r[7] for r in rows))
                self.assertGreaterEqual(sum(r[5] for r in rows), dry["climbed"])
                decisions = []
                expected_run(board, run_date(stderr), decisions=decisions)
                self.assertEqual(shown_counts(rows), counts_of([d[:3] for d in decisions], grades))

    def test_the_rows_are_the_changes_a_real_run_then_makes(self):
        board = make_board(members=1500, seed=7, profiles=200)
        self.addCleanup(remove_board, board)
        grades = self.changed_table(board, random.Random(7))
        users_path = os.path.join(board, "OTHERS", "USER.DAT")
        before = read(users_path)
        rows, stderr = self.dry_summary(board)
        r = run([program("tierrun")], board, env=UTF8)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(run_date(r.stderr), run_date(stderr), "the two runs decided on one day")
        after = read(users_path)
        moves = []
        for i in range(record_count(before)):
            m, n = member(record(before, i).ljust(RECORD, b"\0")), member(record(after, i).ljust(RECORD, b"\0"))
            k = m["kind"]
            managed = [j for j in range(16) if grades[j]["order"] > 0 and grades[j]["kind"] in (0, k)]
            held = [j for j in managed if m["rank"] & (1 << j)]
            if not held:
                continue
            now_held = [j for j in managed if n["rank"] & (1 << j)]
            self.assertEqual(len(now_held), 1, "a run leaves one managed grade")
            moves.append((k, max(held), now_held[0]))
        real = summary(r.stderr)
        self.assertGreater(real["climbed"] + real["dropped"], 0, "the changed table moves members")
        self.assertEqual(len(moves), real["managed"])
        self.assertEqual(shown_counts(rows), counts_of(moves, grades))


if __name__ == "__main__":
    unittest.main()
