"""The grade table editor in a real terminal: the screen it draws, the cursor,
the keys, the value entry on row 23, the check and save on ESC, the break and
the error log."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from board import (GRADE_RECORD, GRADE_UNUSED, LOG_RE, cp932, grade_field, grade_fields, grade_offset, make_board, program,
                   read, read_grades, read_name_items, remove_board, sequences, set_grade_field, tree_state, write)
from harness import Session
from test_summary import summary_rows

TITLE = "会員レベル設定データ編集   Ver 1.2                        by ナナシノ"

STARTS = [0, 13, 18, 21, 28, 35, 42, 49, 56, 63, 70, 77]
HEADERS = [("会員", "レベル"), ("種別", ""), ("順", "序"), ("登録", "経過日"), ("最終AC", "経過日"),
           ("通算AC", "回数"), ("平均AC", "回数"), ("通算書", "込回数"), ("平均書", "込回数"),
           ("UL回数", ""), ("UL／DL", "比率"), ("PR", "OF")]
WIDTHS = [12, 4, 2, 6, 6, 6, 6, 6, 6, 6, 6, 2]
KINDS = {0: "全CH", 1: "有線", 2: "無線"}


def number(v, width, decimals):
    text = "%.*f" % (decimals, v) if decimals else "%d" % v
    return text.rjust(width) if len(text) <= width else "%" + text


def expected_cells(name, fields):
    """The 12 cell texts of one grade row: the name line and the ten record fields."""
    level = fields[0]
    kind = int(level / 10)
    order = level - 10 * kind
    cells = [(name.decode("cp932") if name else "--->-------"), KINDS[kind], number(order, 2, 0)]
    for j, v in zip(range(3, 11), fields[1:9]):
        cells.append(number(v, 6, 2 if j in (6, 8, 10) else 0))
    cells.append("有" if fields[9] > 0 else "無")
    return cells


def pad(text, width):
    """A text padded with blanks to width screen cells (a double-byte character takes two)."""
    return text + " " * (width - len(text.encode("cp932")))


class Editor(unittest.TestCase):
    def setUp(self):
        self.board = make_board(members=5, seed=3)
        self.others = os.path.join(self.board, "OTHERS")
        self.session = None

    def tearDown(self):
        if self.session is not None:
            self.session.kill()
        remove_board(self.board)

    def path(self, name):
        return os.path.join(self.others, name)

    def start(self, env=None):
        """Starts the editor and waits for the whole table; output is also piped to a file to count bells."""
        self.session = s = Session([program("tiertab")], cwd=self.board, env=env)
        self.starts = getattr(self, "starts", 0) + 1
        self.output = os.path.join(self.board, "pane%d.out" % self.starts)
        s.pipe_output(self.output, append=True)
        s.wait_for(lambda scr: scr.row(20).startswith(pad(self.row_cells(15)[0], 12)))
        return s

    def bells(self):
        """The bells the editor has rung, once it has taken every key sent and waits for the next."""
        return self.session.piped().count(b"\x07")

    def wait_bells(self, n):
        self.assertEqual(self.bells(), n)

    def row_cells(self, grade):
        names = read_name_items(read(self.path("FLAGS.TXT")))
        fields = grade_fields(read(self.path("TIERRUN.DAT")), grade)
        return expected_cells(names[grade], fields)

    def cell_text(self, scr, grade, j):
        """The characters drawn in the cell's width (double-byte characters once)."""
        row = scr.cells[grade + 5]
        return "".join(c[0] for c in row[STARTS[j]:STARTS[j] + WIDTHS[j]])

    def cell_colour(self, scr, grade, j):
        """Colour of the first non-blank character of the cell."""
        for c in scr.cells[grade + 5][STARTS[j]:STARTS[j] + WIDTHS[j]]:
            if c[0].strip():
                return c[1]
        return None

    def entry_prompt_shown(self, scr):
        return scr.text(0, 23, 8) == "新値  ? " or scr.row(23) == "新値  ?"

    def wait_cell(self, grade, j, text):
        return self.session.wait_for(lambda scr: self.cell_text(scr, grade, j) == pad(text, WIDTHS[j]))

    def enter(self, text):
        """A value entry: waits for the prompt, types text and Return, waits for row 23 to clear."""
        s = self.session
        s.send_keys("Enter")
        s.wait_for(self.entry_prompt_shown)
        if text.startswith("-"):
            s.send_bytes(text.encode())  # send-keys would take it for an option
        elif text:
            s.send_text(text)
        s.send_keys("Enter")
        s.wait_for(lambda scr: scr.row(23) == "")


class StartScreen(Editor):
    def test_title_headers_and_every_cell(self):
        # Grade 14 without a name shows the placeholder.
        items = read_name_items(read(self.path("FLAGS.TXT")))
        items[14] = b""
        write(self.path("FLAGS.TXT"), b"".join(i + b"\r\n" for i in items) + b"\x1a")
        s = self.start()
        scr = s.screen()
        self.assertEqual(scr.row(0), TITLE)
        self.assertEqual(scr.row(1), "")
        for line in (0, 1):
            expected = ""
            for j, start in enumerate(STARTS):
                expected = pad(expected, start) + pad(HEADERS[j][line], WIDTHS[j])
            self.assertEqual(scr.row(2 + line), expected.rstrip())
        self.assertEqual(scr.row(4), "")
        for g in range(16):
            expected = ""
            for j, text in enumerate(self.row_cells(g)):
                expected = pad(expected, STARTS[j]) + pad(text, WIDTHS[j])
            self.assertEqual(scr.row(g + 5), expected.rstrip(), "grade %d" % g)
        self.assertEqual(self.cell_text(scr, 14, 0), "--->------- ")
        for r in range(21, 25):
            self.assertEqual(scr.row(r), "")
        # Only the cursor cell (grade 0, the name) is green.
        self.assertEqual(self.cell_colour(scr, 0, 0), 4)
        self.assertEqual(self.cell_colour(scr, 0, 1), 7)
        self.assertEqual(self.cell_colour(scr, 1, 0), 7)
        self.assertEqual(scr.colour(0, 0), 7)
        self.assertEqual(scr.colour(0, 2), 7)

    def test_long_name_and_foreign_kind(self):
        items = read_name_items(read(self.path("FLAGS.TXT")))
        items[3] = b"003>ABCDEFGHIJKLMN"
        write(self.path("FLAGS.TXT"), b"".join(i + b"\r\n" for i in items) + b"\x1a")
        table = bytearray(read(self.path("TIERRUN.DAT")))
        set_grade_field(table, 4, 0, 71)  # kind 7, order 1: only other software writes that
        write(self.path("TIERRUN.DAT"), bytes(table))
        s = self.start()
        scr = s.screen()
        self.assertEqual(self.cell_text(scr, 3, 0), "003>ABCDEFGH")
        self.assertEqual(self.cell_text(scr, 4, 1), "   7")
        self.assertEqual(self.cell_text(scr, 4, 2), " 1")


class Keys(Editor):
    def test_moves_edges_and_redraw_colours(self):
        s = self.start()
        # Left and up at the top left corner: nothing moves.
        s.send_keys("Left", "Up")
        s.send_keys("Right")
        scr = s.wait_for(lambda scr: self.cell_colour(scr, 0, 1) == 4)
        self.assertEqual(self.cell_colour(scr, 0, 0), 7)
        for j in range(2, 12):
            s.send_keys("Right")
            scr = s.wait_for(lambda scr, j=j: self.cell_colour(scr, 0, j) == 4)
            self.assertEqual(self.cell_colour(scr, 0, j - 1), 7, j)
        s.send_keys("Right")  # column 11 is the last
        s.send_keys("Down")
        scr = s.wait_for(lambda scr: self.cell_colour(scr, 1, 11) == 4)
        self.assertEqual(self.cell_colour(scr, 0, 11), 7)
        for _ in range(20):
            s.send_keys("Down")
        scr = s.wait_for(lambda scr: self.cell_colour(scr, 15, 11) == 4)
        s.send_keys("Left")
        scr = s.wait_for(lambda scr: self.cell_colour(scr, 15, 10) == 4)
        self.assertEqual(self.cell_colour(scr, 15, 11), 7)
        green = [(g, j) for g in range(16) for j in range(12) if self.cell_colour(scr, g, j) == 4]
        self.assertEqual(green, [(15, 10)])
        # The screen itself did not move.
        self.assertEqual(scr.row(0), TITLE)
        self.assertEqual(scr.row(23), "")

    def test_no_color_marks_the_cursor_cell_in_reverse_video(self):
        s = self.start(env={"NO_COLOR": "1"})

        def marked(scr):
            return sorted({(g, j) for g in range(16) for j in range(12)
                           for c in scr.cells[g + 5][STARTS[j]:STARTS[j] + WIDTHS[j]] if c[3] and c[0].strip()})
        scr = s.wait_for(lambda scr: marked(scr) == [(0, 0)])
        s.send_keys("Down", "Right", "Right")
        scr = s.wait_for(lambda scr: marked(scr) == [(1, 2)])
        self.assertEqual({c[1] for row in scr.cells for c in row}, {None})  # no colour anywhere
        s.send_keys("C-c")
        self.assertEqual(s.exit_status(), 130)

    def test_return_on_kind_and_profile_cycles(self):
        s = self.start()
        self.assertEqual(self.row_cells(0)[1], "全CH")
        s.send_keys("Right")
        for label in ("有線", "無線", "全CH", "有線"):
            s.send_keys("Enter")
            self.wait_cell(0, 1, label)
        for _ in range(10):
            s.send_keys("Right")
        self.assertEqual(self.row_cells(0)[11], "無")
        for label in ("有", "無", "有"):
            s.send_keys("Enter")
            self.wait_cell(0, 11, label)
        self.assertEqual(s.screen().row(23), "")  # neither opens an entry
        s.send_keys("Escape")
        self.assertEqual(s.exit_status(), 0)
        fields = grade_fields(read(self.path("TIERRUN.DAT")), 0)
        self.assertEqual((fields[0], fields[9]), (11, 1))

    def test_return_on_names_of_grades_13_to_15_opens_no_entry(self):
        names = read(self.path("FLAGS.TXT"))
        s = self.start()
        shown = {g: self.cell_text(s.screen(), g, 0) for g in (13, 14, 15)}
        for _ in range(13):
            s.send_keys("Down")
        s.wait_for(lambda scr: self.cell_colour(scr, 13, 0) == 4)
        for g in (13, 14, 15):
            s.send_keys("Enter")
            scr, _ = s.settled_screen()  # the key taken: no prompt, the cursor still on the name
            self.assertEqual(scr.row(23), "", "grade %d" % g)
            self.assertEqual(self.cell_colour(scr, g, 0), 4, "grade %d" % g)
            s.send_keys("X", "Enter")  # what an entry would have taken as the new name
            scr, _ = s.settled_screen()
            self.assertEqual(scr.row(23), "", "grade %d" % g)
            self.assertEqual(self.cell_text(scr, g, 0), shown[g], "grade %d" % g)
            if g < 15:
                s.send_keys("Down")
                s.wait_for(lambda scr, g=g: self.cell_colour(scr, g + 1, 0) == 4)
        s.send_keys("Escape")
        self.assertEqual(s.exit_status(), 0)
        self.assertEqual(read_name_items(read(self.path("FLAGS.TXT")))[13:], read_name_items(names)[13:])

    def test_value_entry_prompt_box_and_number_formats(self):
        s = self.start()
        s.send_keys("Right", "Right", "Right", "Enter")  # days since registration
        scr = s.wait_for(self.entry_prompt_shown)
        self.assertEqual(scr.text(0, 23, 8), "新値  ? ")
        self.assertEqual(scr.colour(0, 23), 4)
        self.assertEqual(scr.colour(6, 23), 4)
        s.send_text("12")
        scr = s.wait_for(lambda scr: scr.text(6, 23, 4) == "? 12")
        self.assertTrue(all(scr.underline(c, 23) for c in range(10)))
        s.send_keys("Enter")
        scr = s.wait_for(lambda scr: scr.row(23) == "")
        scr = self.wait_cell(0, 3, "    12")
        self.assertEqual(self.cell_colour(scr, 0, 3), 4)
        # An average keeps its fraction on the screen; text with no number gives 0.
        s.send_keys("Right", "Right", "Right")
        self.enter("2.75")
        self.wait_cell(0, 6, "  2.75")
        s.send_keys("Left")
        self.enter("ABC")
        self.wait_cell(0, 5, "     0")
        self.enter("40000")
        self.wait_cell(0, 5, " 32767")
        before = self.cell_text(s.screen(), 0, 5)
        self.enter("")
        self.assertEqual(self.cell_text(s.screen(), 0, 5), before)
        # A long entry: only columns 0 to 19 of row 23 are blanked afterwards.
        s.send_keys("Enter")
        s.wait_for(self.entry_prompt_shown)
        s.send_text("1" * 30)
        scr = s.wait_for(lambda scr: scr.text(8, 23, 30) == "1" * 30)
        # The box marks columns 0 to 23 of row 23 and no further.
        self.assertEqual([c for c in range(38) if scr.underline(c, 23)], list(range(24)))
        s.send_keys("Enter")
        scr = s.wait_for(lambda scr: scr.text(0, 23, 20) == " " * 20)
        self.assertEqual(scr.row(23).strip(), "1" * 18)
        self.assertEqual(self.bells(), 0)

    def test_name_entry(self):
        s = self.start()
        self.enter("000>新人さん")
        self.wait_cell(0, 0, "000>新人さん")
        s.send_keys("Escape")
        self.assertEqual(s.exit_status(), 0)
        self.assertEqual(read_name_items(read(self.path("FLAGS.TXT")))[0], cp932("000>新人さん"))

    def test_long_name_stays_on_the_entry_row(self):
        # The entry takes what fits from column 8 to the row's end (72 bytes) and
        # rings for the rest, so Return never scrolls the screen.
        typed = "000>" + "".join(chr(ord("A") + i % 26) for i in range(86))
        s = self.start()
        s.send_keys("Enter")
        s.wait_for(self.entry_prompt_shown)
        s.send_text(typed)
        self.wait_bells(len(typed) - 72)
        scr = s.wait_for(lambda scr: scr.text(8, 23, 72) == typed[:72])
        self.assertEqual(scr.row(24), "")
        s.send_keys("Enter")
        scr = s.wait_for(lambda scr: scr.text(0, 23, 20) == " " * 20)

        def grid_in_place(scr):
            self.assertEqual(scr.row(0), TITLE)
            self.assertEqual(scr.text(0, 2, 4), HEADERS[0][0])
            for g in range(16):
                cells = self.row_cells(g)
                if g == 0:
                    cells[0] = typed[:12]
                expected = ""
                for j, text in enumerate(cells):
                    expected = pad(expected, STARTS[j]) + pad(text, WIDTHS[j])
                self.assertEqual(scr.row(g + 5), expected.rstrip(), "grade %d" % g)
            self.assertEqual(scr.row(23), " " * 20 + typed[12:72])  # the typed text from column 8 on
            self.assertEqual(scr.row(24), "")

        grid_in_place(scr)
        # CTRL+L repaints from what the editor holds: the same picture.
        clears = s.piped().count(b"\x1b[2J")
        s.send_keys("C-l")
        self.assertGreater(s.piped().count(b"\x1b[2J"), clears)
        grid_in_place(s.wait_for(lambda scr: scr.row(0) == TITLE))
        s.send_keys("Escape")
        self.assertEqual(s.exit_status(), 0)
        self.assertEqual(read_name_items(read(self.path("FLAGS.TXT")))[0], typed[:72].encode())

    def test_reprompt_on_a_comma(self):
        s = self.start()
        s.send_keys("Right", "Right", "Right", "Enter")
        s.wait_for(self.entry_prompt_shown)
        s.send_text("A,B")
        s.send_keys("Enter")
        scr = s.wait_for(lambda scr: scr.row(24) == "初めからやり直してください")
        s.wait_for(lambda scr: scr.text(6, 23, 2) == "? ")
        # Nothing scrolled: the title and the table stay where they were.
        self.assertTrue(scr.row(0).startswith("会員レベル設定データ編集"))
        self.assertEqual(scr.text(0, 23, 4), "新値")
        s.send_text("77")
        s.send_keys("Enter")
        scr = s.wait_for(lambda scr: scr.text(0, 23, 20).strip() == "")
        self.assertEqual(scr.row(24), "")  # the request to retype is gone with the entry
        self.assertTrue(scr.row(0).startswith("会員レベル設定データ編集"))
        self.assertEqual(self.cell_text(scr, 0, 3).strip(), "77")
        s.send_keys("Escape")
        self.assertEqual(s.exit_status(), 0)
        self.assertEqual(grade_field(read(self.path("TIERRUN.DAT")), 0, 1), 77)

    def test_refused_entries_ring_the_bell_and_keep_the_cell(self):
        s = self.start()
        s.send_keys("Right", "Right")
        order = self.row_cells(0)[2]
        self.enter("12")
        self.wait_bells(1)
        self.assertEqual(self.cell_text(s.screen(), 0, 2), order)
        self.enter("2.5")
        self.wait_bells(2)
        s.send_keys("Right")
        self.enter("-40000")
        self.wait_bells(3)
        self.assertEqual(self.cell_text(s.screen(), 0, 3), self.row_cells(0)[3])
        # Beyond the range of a real: refused below, the largest storable value above.
        self.enter("-1E39")
        self.wait_bells(4)
        self.enter("1E39")
        self.wait_cell(0, 3, number(32767, 6, 0))
        # A name with a comma, typed in quotes, would not read back as one line.
        s.send_keys("Left", "Left", "Left")
        self.enter('"000>A,B"')
        self.wait_bells(5)
        self.assertEqual(self.cell_text(s.screen(), 0, 0), pad(self.row_cells(0)[0], 12))
        self.enter("5")  # an accepted one makes no sound
        self.wait_cell(0, 0, "5")
        self.assertEqual(self.bells(), 5)


class Leaving(Editor):
    def test_escape_refused_on_a_duplicate_then_accepted(self):
        table = read(self.path("TIERRUN.DAT"))
        names = read(self.path("FLAGS.TXT"))
        # Grade 2 is wired with order 3; give grade 1 (wired, order 2) order 3 too.
        self.assertEqual(grade_field(table, 2), 13)
        s = self.start()
        s.send_keys("Down", "Right", "Right")
        self.enter("3")
        self.wait_cell(1, 2, " 3")
        s.send_keys("Escape")
        self.wait_bells(1)
        self.assertFalse(s.finished())
        self.assertEqual(self.cell_colour(s.screen(), 1, 2), 4)
        self.assertEqual(read(self.path("TIERRUN.DAT")), table)
        self.assertEqual(read(self.path("FLAGS.TXT")), names)
        # Kind 0 with the same order does not clash: make grade 1 kind 0 (全CH) via two Returns.
        s.send_keys("Left", "Enter", "Enter")
        self.wait_cell(1, 1, "全CH")
        s.send_keys("Escape")
        self.assertEqual(s.exit_status(), 0)
        self.assertEqual(grade_field(read(self.path("TIERRUN.DAT")), 1), 3)

    def test_files_after_escape_are_byte_exact(self):
        table = bytearray(read(self.path("TIERRUN.DAT")))
        for g in range(16):  # bytes another program left in the unused part of each record
            table[grade_offset(g) + GRADE_UNUSED:grade_offset(g + 1)] = bytes(range(1, GRADE_RECORD - GRADE_UNUSED + 1))
        table += bytes(range(88))  # and after the 16 records
        write(self.path("TIERRUN.DAT"), bytes(table))
        items = read_name_items(read(self.path("FLAGS.TXT")))
        write(self.path("FLAGS.TXT"), b"".join(i + b"\r\n" for i in items[:15]))  # 15 lines, no 0x1A
        s = self.start()
        s.send_keys("Down")
        self.enter("001>普通")
        s.send_keys(*["Right"] * 6)  # grade 1, average accesses
        self.enter("2.75")
        s.send_keys("Right", "Right")  # average posts
        self.enter("-2.5")
        s.send_keys("Escape")
        self.assertEqual(s.exit_status(), 0)
        expected = bytearray(table)
        for g in range(16):
            expected[grade_offset(g) + GRADE_UNUSED:grade_offset(g + 1)] = bytes(GRADE_RECORD - GRADE_UNUSED)
        set_grade_field(expected, 1, 4, 3)  # grade 1, average accesses 2.75 stored rounded
        set_grade_field(expected, 1, 6, -3)  # average posts -2.5
        self.assertEqual(read(self.path("TIERRUN.DAT")), bytes(expected))
        items[1] = cp932("001>普通")
        items[15] = b""
        self.assertEqual(read(self.path("FLAGS.TXT")), b"".join(i + b"\r\n" for i in items) + b"\x1a")
        self.assertFalse(os.path.exists(self.path("TIERTAB.ERR")))

    def test_name_list_saved_under_its_own_name(self):
        os.rename(self.path("FLAGS.TXT"), self.path("flags.txt"))
        data = read(self.path("flags.txt"))
        self.session = s = Session([program("tiertab")], cwd=self.board)
        s.wait_for("015>")
        s.send_keys("Escape")
        self.assertEqual(s.exit_status(), 0)
        self.assertEqual(sorted(os.listdir(self.others)).count("FLAGS.TXT"), 0)
        self.assertEqual(read(self.path("flags.txt")), data)

    def test_break_leaves_the_files_untouched(self):
        before = {n: read(self.path(n)) for n in ("TIERRUN.DAT", "FLAGS.TXT")}
        for keys, location in ((["Right", "Right", "Right", "Enter", "1", "2"], 75), (["Right", "Enter"], 62)):
            with self.subTest(location=location):
                s = self.start()
                s.send_keys(*keys)
                if location == 75:
                    s.wait_for(lambda scr: scr.text(6, 23, 4) == "? 12")
                else:
                    self.wait_cell(0, 1, "有線")
                s.send_keys("C-c")
                self.assertEqual(s.exit_status(), 130)
                self.assertIn("中断 in %d" % location, s.screen())
                self.assertEqual(self.bells(), 1)
                for n, data in before.items():
                    self.assertEqual(read(self.path(n)), data, n)
                self.assertFalse(os.path.exists(self.path("TIERTAB.ERR")))
                s.kill()


class Failures(Editor):
    def log(self):
        m = re.fullmatch(LOG_RE, read(self.path("TIERTAB.ERR")))
        self.assertIsNotNone(m)
        return int(m.group(1)), int(m.group(2))

    def run_to_end(self):
        self.session = s = Session([program("tiertab")], cwd=self.board)
        status = s.exit_status()
        return status, s.screen()

    def test_missing_name_list_is_logged(self):
        os.remove(self.path("FLAGS.TXT"))
        table = read(self.path("TIERRUN.DAT"))
        status, scr = self.run_to_end()
        self.assertEqual(status, 1)
        self.assertEqual(self.log(), (53, 7))
        self.assertEqual(scr.row(0), TITLE)
        # nothing drawn; the failure in words on stderr after the terminal is restored
        self.assertEqual("".join(r for r in scr.rows()[1:] if r),
                         "tiertab: OTHERS/FLAGS.TXT: no such file (error 53 at 7)")
        self.assertEqual(read(self.path("TIERRUN.DAT")), table)

    def test_short_or_missing_grade_table_is_logged(self):
        for size in (480, None):
            with self.subTest(size=size):
                if size is None:
                    os.remove(self.path("TIERRUN.DAT"))
                else:
                    write(self.path("TIERRUN.DAT"), read(self.path("TIERRUN.DAT"))[:size])
                status, _ = self.run_to_end()
                self.assertEqual(status, 1)
                self.assertEqual(self.log(), (55, 19))
                self.session.kill()
        self.assertEqual(read(self.path("TIERRUN.DAT")), b"")  # created empty by the open

    def test_no_terminal_exits_2_before_opening_a_file(self):
        d = tempfile.mkdtemp(prefix="tier-e2e-")
        try:
            os.mkdir(os.path.join(d, "OTHERS"))
            r = subprocess.run([program("tiertab")], cwd=d, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=30)
            self.assertEqual(r.returncode, 2)
            self.assertEqual(os.listdir(os.path.join(d, "OTHERS")), [])
        finally:
            remove_board(d)

    def test_too_small_terminal_exits_2(self):
        self.session = s = Session([program("tiertab")], cwd=self.board, width=70, height=25)
        self.assertEqual(s.exit_status(), 2)
        self.assertFalse(os.path.exists(self.path("TIERTAB.ERR")))


if __name__ == "__main__":
    unittest.main()


def shown(scr):
    """The cells as they show: a blank's foreground colour (which the erase of the value entry
    leaves on row 23) cannot be seen, its reverse video or underline can."""
    return [[(" ", None) + c[2:] if c[0] == " " else c for c in row] for row in scr.cells]


class Preview(Editor):
    """F2: what the table as edited would do, against a dry run of the same table saved on a copy."""

    def setUp(self):
        self.board = make_board(members=400, seed=29)
        self.others = os.path.join(self.board, "OTHERS")
        self.session = None

    def board_files(self):
        return tree_state(self.others), tree_state(os.path.join(self.board, "PROFILE"))

    def dry_run_rows(self, table):
        """The rows of tierrun --dry-run --summary on a copy of the board with this grade table saved."""
        copy = tempfile.mkdtemp(prefix="tier-e2e-copy-")
        self.addCleanup(remove_board, copy)
        for name in ("OTHERS", "PROFILE"):
            shutil.copytree(os.path.join(self.board, name), os.path.join(copy, name))
        write(os.path.join(copy, "OTHERS", "TIERRUN.DAT"), table)
        r = subprocess.run([program("tierrun"), "--dry-run", "--summary"], cwd=copy, capture_output=True,
                           env=dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8"))
        self.assertEqual(r.returncode, 0, r.stderr)
        return summary_rows(r.stdout.decode().splitlines()[3:])

    def preview(self, key_bytes):
        """Sends F2 in one of its forms and returns the preview screen once it is drawn."""
        s = self.session
        s.send_bytes(key_bytes)
        s.wait_for(lambda scr: scr.row(0).startswith("F2: ") and scr.row(24).startswith("Any key"))
        scr, _ = s.settled_screen()
        return scr

    def test_unsaved_edit_against_a_dry_run_then_break_leaves_every_file(self):
        table = bytearray(read(self.path("TIERRUN.DAT")))
        _, order = sequences(read_grades(bytes(table).ljust(512, b"\0")))
        grade = order[1][2]  # the wired order 2: no accesses asked any more
        unedited = self.dry_run_rows(bytes(table))
        set_grade_field(table, grade, 3, 0)
        saved = self.dry_run_rows(bytes(table))
        self.assertNotEqual(saved, unedited, "the edit changes what a run does")
        for row in saved:  # every row adds up
            self.assertEqual(row[3] + row[5] + row[6] - row[7] - row[8], row[4], row)
        before = self.board_files()
        s = self.start()
        s.send_keys(*["Down"] * grade, *["Right"] * 5)
        self.enter("0")
        table_screen, table_cursor = s.settled_screen()
        for key in (b"\x1bOQ", b"\x1b[12~", b"\x1b[[B"):  # xterm, rxvt and the Linux console
            with self.subTest(key=key):
                scr = self.preview(key)
                for r in range(25):
                    self.assertLessEqual(len(scr.row(r).encode("cp932")), 80)
                self.assertEqual(scr.row(1).split()[:4], ["order", "grade", "now", "after"])
                self.assertEqual(scr.row(2).split(), ["climbed", "dropped", "climbed", "dropped"])
                self.assertEqual(summary_rows(scr.row(r) for r in range(3, 24)), saved)
                s.send_keys("x")  # any key: the table exactly as it was
                s.wait_for(lambda scr: scr.row(0) == TITLE)
                scr, cursor = s.settled_screen()
                self.assertEqual((shown(scr), cursor), (shown(table_screen), table_cursor), str(scr))
        s.send_keys("C-c")
        self.assertNotEqual(s.exit_status(), 0)
        self.assertEqual(self.board_files(), before)
        self.assertFalse(os.path.exists(self.path("TIERTAB.ERR")))

    def test_a_board_without_a_member_file_says_so(self):
        os.remove(self.path("USER.DAT"))
        before = self.board_files()
        s = self.start()
        table_screen, table_cursor = s.settled_screen()
        scr = self.preview(b"\x1bOQ")
        self.assertEqual(scr.row(1), "OTHERS/USER.DAT is missing: no member to decide")
        s.send_keys("Enter")  # any key, Return too: back, and no entry opened
        s.wait_for(lambda scr: scr.row(0) == TITLE)
        scr, cursor = s.settled_screen()
        self.assertEqual((shown(scr), cursor), (shown(table_screen), table_cursor), str(scr))
        s.send_keys("C-c")
        self.assertNotEqual(s.exit_status(), 0)
        self.assertEqual(self.board_files(), before)
