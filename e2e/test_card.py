"""tierrun --member: a member's card against the dry run's decision and the
record's own values, on generated boards with planted members; an unknown ID;
IDs typed in the Japanese locales' encodings; the card within 80 cells."""

import datetime
import os
import re
import unittest

import test_japanese
from board import (ID, ID_WIDTH, cp932, expected_run, f32, grade_field, grade_name, make_board, member,
                   offset_of, program, read, read_grades, read_name_items, record, remove_board, run, run_date,
                   sequences, set_counts, set_grade_field, set_last_date, set_mask, tree_state, widths_within,
                   write)

USERS = os.path.join("OTHERS", "USER.DAT")
# The card's row labels, each with the grade field of its threshold.
FIELDS = {"days since last access": "dayrest", "accesses": "accsum", "posts": "postsum", "uploads": "ultime",
          "upload/download ratio": "udlrate", "profile": "profil"}
ROW_RE = re.compile(r"^  (%s) +(?:not counted: no downloads yet|(\S+)  (<=|>=) (\S+) +(met|missed)"
                    r"(?:, (\S+) (to spare|short|over)|: no profile)?)$" % "|".join(map(re.escape, FIELDS)))


def tierrun(args, cwd, env=None):
    return run([program("tierrun")] + args, cwd, env=env)


def cards_of(stdout):
    """The cards printed, by record number: each a dict of its decision ("would give"
    with its note below) and its test rows as (order, grade, label, row match)."""
    cards = {}
    for block in stdout.decode().split("\n\n"):
        lines = block.strip("\n").split("\n")
        number = int(re.match(r"record (\d+)  ", lines[0]).group(1))
        card = cards[number] = dict(rows=[], give=None, note=None, text=block)
        order = grade = None
        for i, line in enumerate(lines):
            if m := re.match(r"order (\d+): (\d+) ", line):
                order, grade = int(m.group(1)), int(m.group(2))
            elif m := ROW_RE.match(line):
                card["rows"].append((order, grade, m))
            elif m := re.match(r"a run on (\d{4}-\d\d-\d\d) would give: (\d+) ", line):
                card["day"] = datetime.date.fromisoformat(m.group(1))
                card["give"], card["note"] = int(m.group(2)), lines[i + 1].encode()
    return cards


def dry_run_notes(stdout):
    """The dry run's note line after each managed member, by record number."""
    notes, number = {}, None
    for line in stdout.split(b"\n")[1:]:
        if m := re.match(rb"\(\s*(\d+)\)", line):
            number = int(m.group(1))
        elif line.startswith(b"  ") and number is not None:
            notes[number] = line
    return notes


class Card(unittest.TestCase):
    def setUp(self):
        self.board = make_board(members=40, seed=11)
        self.addCleanup(remove_board, self.board)
        self.grades = read_grades(read(os.path.join(self.board, "OTHERS", "TIERRUN.DAT")).ljust(512, b"\0"))
        self.top, self.order = sequences(self.grades)

    def users(self):
        return bytearray(read(os.path.join(self.board, USERS)))

    def plant(self):
        """Four members of the table: one at the top of its sequence, one an access
        short of the top, one with all but a profile, and a wireless member; returns
        their record indexes."""
        dry = tierrun(["--dry-run"], self.board)
        self.assertEqual(dry.returncode, 0, dry.stderr)
        users = self.users()
        models = [member(record(users, i)) for i in range(len(users) // 98)]
        managed = [n - 1 for n in dry_run_notes(dry.stdout)]
        wired = [i for i in managed if models[i]["kind"] == 1][:3]
        wireless = next(i for i in managed if models[i]["kind"] == 2)
        top = self.grades[self.order[1][self.top[1]]]
        today = datetime.date.today()
        profiles = os.path.join(self.board, "PROFILE")
        os.makedirs(profiles, exist_ok=True)
        for n, i in enumerate(wired):
            set_last_date(users, i, today)
            set_counts(users, i, 30000 - (30000 - top["accsum"] + 1 if n == 1 else 0), 30000, 30000, 1)
            ident = models[i]["id"]
            for name in os.listdir(os.fsencode(profiles)):
                if name.upper() == ident.upper() + b".PRF":
                    os.remove(os.path.join(os.fsencode(profiles), name))
            if n != 2:
                write(os.path.join(os.fsencode(profiles), ident + b".PRF"), b"")
        write(os.path.join(self.board, USERS), bytes(users))
        return wired + [wireless]

    def test_cards_against_the_dry_run_and_the_records(self):
        planted = self.plant()
        dry = tierrun(["--dry-run"], self.board)
        self.assertEqual(dry.returncode, 0, dry.stderr)
        notes = dry_run_notes(dry.stdout)
        users = self.users()
        ids = [member(record(users, i - 1))["id"] for i in notes]
        r = tierrun(["--member"] + ids, self.board)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        cards = cards_of(r.stdout)
        self.assertEqual(sorted(cards), sorted(notes))
        day = cards[planted[0] + 1]["day"]
        model_notes = []
        expected_run(self.board, day, model_notes)
        # The dry run's words for each managed member, the model's too (when it ran on the card's day).
        for number, card in cards.items():
            with self.subTest(record=number):
                self.assertEqual(card["note"], notes[number])
        if day == run_date(dry.stderr):
            self.assertEqual(sorted(n.decode("cp932").encode() for _, n in model_notes), sorted(notes.values()))
        # The planted members: the top, one access short of it, no profile, wireless.
        top_name = self.grades[self.order[1][self.top[1]]]
        at_top, short, no_profile, wireless = (cards[i + 1] for i in planted)
        self.assertEqual(at_top["note"], b"  top of the sequence reached (order %d)" % self.top[1])
        self.assertEqual(at_top["give"], self.order[1][self.top[1]])
        self.assertRegex(short["note"].decode(), r"^  order %d → .*: 通算AC %d < %d$" %
                         (self.top[1], top_name["accsum"] - 1, top_name["accsum"]))
        self.assertIn((self.top[1], "accesses", "missed", "1", "short"),
                      [(o, m.group(1), m.group(5), m.group(6), m.group(7)) for o, _, m in short["rows"]])
        self.assertRegex(no_profile["note"].decode(), r": PROF 0 < 1$")
        self.assertIn("wireless member (kind 2)", wireless["text"])
        # Every row's value, threshold, verdict and distance from the record and the table.
        for number, card in cards.items():
            m = member(record(users, number - 1))
            elapsed = ((day.year - 1900) - m["year"]) * 360 + (day.month - m["month"]) * 30 + (day.day - m["day"])
            has = (m["id"] + b".PRF").upper() in {n.upper() for n in os.listdir(os.fsencode(
                os.path.join(self.board, "PROFILE")))}
            values = {"dayrest": elapsed, "accsum": m["acc"], "postsum": m["post"], "ultime": m["ul"],
                      "udlrate": f32(f32(m["ul"]) / f32(m["dl"])) if m["dl"] > 0 else None, "profil": int(has)}
            self.assertTrue(card["rows"], card["text"])
            for order, grade, row in card["rows"]:
                with self.subTest(record=number, order=order, test=row.group(1)):
                    self.assertEqual(grade, self.order[m["kind"]][order])
                    field = FIELDS[row.group(1)]
                    value, threshold = values[field], self.grades[grade][field]
                    if value is None:
                        self.assertIsNone(row.group(2))  # the ratio of a member who never downloaded
                        continue
                    shown = {"yes": 1, "no": 0}.get(row.group(2)) if field == "profil" else float(row.group(2))
                    self.assertAlmostEqual(shown, value, delta=abs(value) * 1e-5)
                    self.assertEqual(float(row.group(4)), threshold)
                    met = value <= threshold if field == "dayrest" else value >= threshold
                    self.assertEqual(row.group(5), "met" if met else "missed")
                    if field != "profil":
                        by = abs(threshold - value)
                        self.assertAlmostEqual(float(row.group(6)), by, delta=max(by, 1) * 1e-5)
                        self.assertEqual(row.group(7), "to spare" if met else "over" if field == "dayrest" else
                                         "short")
        self.assertEqual(widths_within(r.stdout.decode()), [])

    def test_an_unknown_id_writes_nothing(self):
        before = tree_state(self.board)
        known = member(record(self.users(), 0))["id"]
        r = tierrun(["--member", "NOBODY", known], self.board)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr, b"tierrun: --member: no record holds NOBODY\n")
        self.assertEqual(list(cards_of(r.stdout)), [1])  # the known one's card all the same
        self.assertEqual(tree_state(self.board), before)  # no log, nothing created or changed
        self.assertFalse(os.path.exists(os.path.join(self.board, "OTHERS", "TIER.LCK")))  # no lock file either

    def test_last_changes_from_the_history(self):
        r = tierrun([], self.board)  # a real run, which writes the history
        self.assertEqual(r.returncode, 0, r.stderr)
        path = os.path.join(self.board, "OTHERS", "TIERRUN.HIS")
        lines = read(path).decode().splitlines()
        first = lines[0].split("\t")  # when, record, ID, from, to, move, reason
        # The member's change seven times over: the card keeps the last five.
        write(path, ("\n".join(lines + [lines[0]] * 6) + "\n").encode())
        r = tierrun(["--member", first[2]], self.board)
        self.assertEqual(r.returncode, 0, r.stderr)
        text = cards_of(r.stdout)[int(first[1])]["text"]
        changes = text.split("last changes of grade:\n")[1].splitlines()
        self.assertEqual(changes, ["  %s  %s → %s" % (first[0], first[3], first[4]), "    " + first[6]] * 5)

    def test_a_member_holding_no_managed_grade(self):
        # Grade 9 of the sample table (SYSOP) has order 0: kept, never decided.
        users = self.users()
        set_mask(users, 0, 1 << 9)
        write(os.path.join(self.board, USERS), bytes(users))
        self.assertEqual(self.grades[9]["order"], 0)
        r = tierrun(["--member", member(record(users, 0))["id"]], self.board)
        self.assertEqual(r.returncode, 0, r.stderr)
        text = cards_of(r.stdout)[1]["text"]
        self.assertIn("grade now: 9 SYSOP, order 0\nholds no managed grade: a run leaves the grade as it is\n", text)
        self.assertNotIn("would give", text)

    def test_usage(self):
        for args in (["--member"], ["--member", "X", "--dry-run"], ["--history", "--member", "X"]):
            with self.subTest(args=args):
                r = tierrun(args, self.board)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, b"")


def check_rows(stdout, codec="utf-8"):
    """The rows of --check, each joined with the lines that carry it on (indented to the words' column)."""
    rows = []
    for line in stdout.decode(codec).split("\n"):
        if line.startswith(" " * 30) and rows:
            rows[-1] += ("" if re.search(r"[^\x00-\x7f]$", rows[-1]) else " ") + line[30:]
        elif line:
            rows.append(line)
    return rows


def plant_check_cases(board):
    """The table flaws --check notes, each made on a copy of the board's table or
    names: (name, change, the note's words as a regular expression)."""
    table = bytearray(read(os.path.join(board, "OTHERS", "TIERRUN.DAT")))
    grades = read_grades(bytes(table).ljust(512, b"\0"))
    _, order = sequences(grades)
    wired = order[1]
    names = read(os.path.join(board, "OTHERS", "FLAGS.TXT"))

    def same_as_below(t):
        for f in range(1, 10):
            set_grade_field(t, wired[4], f, grade_field(t, wired[3], f))
        return t

    def field(g, f, v):
        def change(t):
            set_grade_field(t, g, f, v)
            return t
        return change
    nameless = names.replace(b"%03d>" % wired[2] + grade_name(read_name_items(names)[wired[2]]),
                             b"%03d>" % wired[2])
    return [
        ("an order asking no more than the one below", same_as_below(bytearray(table)), None,
         r"^有線 \(wired members\): order 4 \(.+\) asks no more than order 3 \((.+)\) on any threshold; "
         r"whoever reaches \1 climbs on, so a run never leaves a member there$"),
        ("a profile threshold of 2", field(wired[5], 9, 2)(bytearray(table)), None,
         r"^%d .+ asks PROF 2: a profile counts 1 at most, so no member climbs to it or above$" % wired[5]),
        ("a days threshold below 0", field(wired[3], 2, -1)(bytearray(table)), None,
         r"^%d .+ asks 最終AC -1: only a last access dated after today meets it" % wired[3]),
        ("a grade with no name", table, nameless,
         r"^有線 \(wired members\): order 2 is grade %d, which has no name in FLAGS.TXT$" % wired[2]),
    ]


class Check(unittest.TestCase):
    """--check's notes on a grade table that cannot be what the sysop meant."""

    def test_each_note_planted_and_seen_and_a_sound_table_with_none(self):
        board = make_board(members=30, seed=3)
        self.addCleanup(remove_board, board)
        table_path, names_path = (os.path.join(board, "OTHERS", n) for n in ("TIERRUN.DAT", "FLAGS.TXT"))
        table, names = read(table_path), read(names_path)

        def notes():
            r = tierrun(["--check"], board)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)  # notes only: a run would still start
            self.assertIn(b"a real run would start", r.stderr)
            self.assertEqual(widths_within(r.stdout.decode()), [])
            return [row[30:] for row in check_rows(r.stdout) if re.match(r"OTHERS/TIERRUN\.DAT +note ", row)]

        self.assertEqual(notes(), [])
        for name, new_table, new_names, words in plant_check_cases(board):
            with self.subTest(case=name):
                write(table_path, bytes(new_table))
                write(names_path, new_names or names)
                got = notes()
                self.assertEqual(len(got), 1, got)
                self.assertRegex(got[0], words)
                write(table_path, table)
                write(names_path, names)


class Japanese(unittest.TestCase):
    """An ID typed in the locale's encoding, and the card in Japanese within 80 cells."""

    @classmethod
    def setUpClass(cls):
        test_japanese.setUpModule()
        cls.addClassCleanup(test_japanese.tearDownModule)

    def test_ids_typed_in_the_locales_encoding(self):
        board = make_board(members=30, seed=3)
        self.addCleanup(remove_board, board)
        ident, ghost = "会員01", "幽霊"
        path = os.path.join(board, USERS)
        users = bytearray(read(path))
        field = cp932(ident)
        users[offset_of(4, ID):offset_of(4, ID + ID_WIDTH)] = bytes([len(field)]) + field.ljust(ID_WIDTH - 1, b"\0")
        write(path, bytes(users))
        for locale in ("C.UTF-8", "ja_JP.UTF-8", "ja_JP.SJIS", "ja_JP.EUC-JP"):
            with self.subTest(locale=locale):
                codec = test_japanese.CODEC[locale]
                r = tierrun(["--member", ident.encode(codec), ghost.encode(codec)], board,
                            env=test_japanese.env(locale))
                self.assertEqual(r.returncode, 1, r.stderr)
                out = test_japanese.decoded(r.stdout, locale)
                err = test_japanese.decoded(r.stderr, locale)
                self.assertRegex(out, r"^(record|レコード) 5  ID 会員01  ")
                self.assertEqual(out.count("ID 会員01"), 1)
                self.assertIn(ghost, err)
                self.assertNotIn(ident, err)
                self.assertEqual(widths_within(out), [])
                if locale != "C.UTF-8":
                    self.assertIn("今のレベル: ", out)
                    self.assertRegex(out, r"\d{4}-\d\d-\d\d に実行すると: ")

    def test_check_notes_within_80_cells(self):
        board = make_board(members=30, seed=3)
        self.addCleanup(remove_board, board)
        table_path, names_path = (os.path.join(board, "OTHERS", n) for n in ("TIERRUN.DAT", "FLAGS.TXT"))
        names = read(names_path)
        for name, new_table, new_names, _ in plant_check_cases(board):
            write(table_path, bytes(new_table))
            write(names_path, new_names or names)
            for locale in ("ja_JP.UTF-8", "ja_JP.SJIS"):
                with self.subTest(case=name, locale=locale):
                    r = tierrun(["--check"], board, env=test_japanese.env(locale))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    out = test_japanese.decoded(r.stdout, locale)
                    self.assertRegex(out, r"(?m)^OTHERS/TIERRUN\.DAT +注意 ")
                    self.assertEqual(widths_within(out), [])


if __name__ == "__main__":
    unittest.main()
