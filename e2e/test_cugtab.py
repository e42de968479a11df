"""The CUG flag table editor in a real terminal: the start screen, the cursor,
toggling, the table file written byte for byte, the break and the error log."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from board import LOG_RE, cp932, program, read, write
from harness import Session

TITLE = "ＣＵＧフラグ設定データ編集   Ver 1.1                      by ナナシノ"
MARKS = {0: "－", 1: "◎", 2: "●"}

# 14 names: one too long in single bytes, one too long in double bytes; rows 14 and 15 get none.
NAMES = ["000>新規", "ABCDEFGHIJKLMNOP", "002>無線一般会員"] + ["%03d>N%d" % (g, g) for g in range(3, 14)]
SHOWN = ["000>新規    ", "ABCDEFGHIJKL", "002>無線一般"] + ["%03d>N%-7d" % (g, g) for g in range(3, 14)] + [" " * 12] * 2


def table_bytes():
    """256 bytes of flags (record c = column c, byte r = row r) and a tail of another program."""
    data = bytearray((c * 5 + r * 3) % 2 for c in range(16) for r in range(16))
    for c in range(16):
        data[17 * c] = c % 2  # the file's diagonal holds 0 and 1; the editor shows and writes 2
    data[16 * 3 + 5] = 7      # foreign values
    data[16 * 9 + 1] = 255
    data[16 * 5 + 3] = 2      # a 2 off the diagonal
    return bytes(data) + b"TAIL"


def model(data):
    """The table as the editor holds it after the load: t[c][r]."""
    return [[2 if c == r else data[16 * c + r] for r in range(16)] for c in range(16)]


class Editor(unittest.TestCase):
    def setUp(self):
        self.board = tempfile.mkdtemp(prefix="tier-cug-")
        os.mkdir(os.path.join(self.board, "OTHERS"))
        write(self.path("FLAGS.TXT"), b"".join(cp932(n) + b"\r\n" for n in NAMES) + b"\x1a")
        self.original = table_bytes()
        write(self.path("CUGRUN.DAT"), self.original)

    def tearDown(self):
        shutil.rmtree(self.board, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.board, "OTHERS", name)

    def start(self, ambiguous_wide=False):
        s = Session([program("cugtab")], cwd=self.board, ambiguous_wide=ambiguous_wide)
        self.addCleanup(s.kill)
        return s

    def wait_cursor(self, s, c, r):
        """Waits until the cell (c, r) is the one green cell on the screen."""
        def ok(scr):
            return self.green_cells(scr) == [(14 + 4 * c, 2 + r)]
        return s.wait_for(ok)

    @staticmethod
    def green_cells(scr):
        return [(x, y) for y in range(25) for x in range(80) if scr.colour(x, y) == 4 and scr.char(x, y).strip()]

    def assert_table(self, scr, table, wide):
        """Every mark in its place (14 + 4c, 2 + r), nothing but blanks around the marks."""
        for r in range(16):
            for c in range(16):
                x, y = 14 + 4 * c, 2 + r
                v = table[c][r]
                self.assertEqual(scr.char(x, y), MARKS.get(v, " "), "cell %d,%d value %d\n%s" % (c, r, v, scr))
                # the mark's second column: the character's own second cell when the terminal
                # draws it two cells wide ("－" always, "◎" "●" only with wide ambiguous
                # characters), else a blank
                drawn_wide = v == 0 or (wide and v in MARKS)
                self.assertEqual(scr.char(x + 1, y), "" if drawn_wide else " ", (c, r))
                self.assertEqual(scr.text(x + 2, y, 2), "  ", (c, r))
            self.assertEqual(scr.text(12, 2 + r, 2), "  ")
            self.assertEqual(scr.text(76, 2 + r, 4), "    ")


class StartScreen(Editor):
    def test_title_names_marks_and_cursor_with_both_ambiguous_widths(self):
        for wide in (False, True):
            with self.subTest(ambiguous_wide=wide):
                s = self.start(ambiguous_wide=wide)
                scr = self.wait_cursor(s, 0, 0)
                self.assertEqual(scr.row(0), TITLE)
                self.assertEqual(scr.row(1), "")
                for r in range(16):
                    name_cells = "".join(scr.cells[2 + r][k][0] for k in range(12))
                    self.assertEqual(name_cells, SHOWN[r], r)  # exactly 12 columns, then the marks
                for r in range(18, 25):
                    self.assertEqual(scr.row(r), "", r)
                self.assert_table(scr, model(self.original), wide)
                self.assertEqual(scr.colour(14, 2), 4)
                self.assertEqual(scr.colour(18, 2), 7)
                self.assertEqual(scr.colour(0, 2), 7)
                s.send_keys("C-c")
                self.assertEqual(s.exit_status(), 130)
                s.kill()


class Keys(Editor):
    def test_moves_stop_at_the_edges_and_unknown_keys_do_nothing(self):
        s = self.start()
        self.wait_cursor(s, 0, 0)
        before = s.screen().rows()
        s.send_keys("Left", "Up", "a", "Space", "Tab", "x", "Down")  # the first six change nothing
        self.wait_cursor(s, 0, 1)
        s.send_keys("Up")
        self.wait_cursor(s, 0, 0)
        self.assertEqual(s.screen().rows(), before)
        for _ in range(20):
            s.send_keys("Right")
        self.wait_cursor(s, 15, 0)
        for _ in range(20):
            s.send_keys("Down")
        self.wait_cursor(s, 15, 15)
        s.send_keys("Right", "Down", "Left")  # the edge holds; only the left moves
        scr = self.wait_cursor(s, 14, 15)
        self.assert_table(scr, model(self.original), False)
        s.send_keys("Escape")
        self.assertEqual(s.exit_status(), 0)

    def test_return_toggles_off_the_diagonal_and_escape_writes_the_table(self):
        s = self.start()
        self.wait_cursor(s, 0, 0)
        table = model(self.original)
        s.send_keys("Enter", "Right")  # the diagonal does not change
        self.wait_cursor(s, 1, 0)
        first = table[1][0]
        s.send_keys("Enter")
        s.wait_for(lambda scr: scr.char(18, 2) == MARKS[1 - first] and scr.colour(18, 2) == 4)
        s.send_keys("Enter")
        s.wait_for(lambda scr: scr.char(18, 2) == MARKS[first] and scr.colour(18, 2) == 4)
        s.send_keys("Enter")
        table[1][0] = 1 - first
        # the foreign 7 at (3, 5): no mark and no highlight; Return makes it 0
        for key in ["Right", "Right"] + ["Down"] * 5:
            s.send_keys(key)
        scr = s.wait_for(lambda scr: scr.colour(18, 2) == 7 and self.green_cells(scr) == [])
        self.assertEqual(scr.char(26, 7), " ")
        s.send_keys("Enter")
        s.wait_for(lambda scr: scr.char(26, 7) == "－" and scr.colour(26, 7) == 4)
        table[3][5] = 0
        # the 2 off the diagonal at (5, 3) shows "●" and becomes 1
        s.send_keys("Up", "Up", "Right", "Right")
        scr = self.wait_cursor(s, 5, 3)
        self.assertEqual(scr.char(34, 5), "●")
        s.send_keys("Enter")
        s.wait_for(lambda scr: scr.char(34, 5) == "◎")
        table[5][3] = 1
        s.send_keys("Left")
        self.wait_cursor(s, 4, 3)
        s.send_keys("Enter")
        table[4][3] = 1 - table[4][3]
        s.send_keys("Down")
        scr = self.wait_cursor(s, 4, 4)
        self.assert_table(scr, table, False)
        s.send_keys("Escape")
        self.assertEqual(s.exit_status(), 0)
        expect = bytes(table[c][r] for c in range(16) for r in range(16)) + b"TAIL"
        self.assertEqual(read(self.path("CUGRUN.DAT")), expect)
        self.assertFalse(os.path.exists(self.path("CUGTAB.ERR")))

    def test_escape_at_once_rewrites_the_diagonal_as_two_and_keeps_the_rest(self):
        s = self.start()
        self.wait_cursor(s, 0, 0)
        s.send_keys("Escape")
        self.assertEqual(s.exit_status(), 0)
        after = read(self.path("CUGRUN.DAT"))
        self.assertEqual(len(after), len(self.original))
        differ = [i for i in range(len(after)) if after[i] != self.original[i]]
        self.assertEqual(differ, [17 * c for c in range(16) if self.original[17 * c] != 2])
        self.assertTrue(all(after[17 * c] == 2 for c in range(16)))

    def test_break_ends_without_saving(self):
        s = self.start()
        self.wait_cursor(s, 0, 0)
        s.send_keys("Right", "Enter", "Down")
        self.wait_cursor(s, 1, 1)
        s.send_keys("C-c")
        self.assertEqual(s.exit_status(), 130)
        scr = s.screen()
        self.assertIn("中断 in 50", scr)
        self.assertIn("^C", scr)
        self.assertEqual(read(self.path("CUGRUN.DAT")), self.original)
        self.assertFalse(os.path.exists(self.path("CUGTAB.ERR")))


class Failures(Editor):
    def log(self):
        data = read(self.path("CUGTAB.ERR"))
        m = re.fullmatch(LOG_RE, data)
        self.assertIsNotNone(m, data)
        return int(m.group(1)), int(m.group(2))

    def run_to_error(self):
        s = self.start()
        self.assertEqual(s.exit_status(), 1)
        scr = s.screen()
        self.assertEqual(scr.row(0), TITLE)
        # nothing drawn: below the title only the failure in words, said on stderr once the terminal is restored
        below = "".join(r for r in scr.rows()[1:] if r)
        self.assertRegex(below, r"\Acugtab: OTHERS/\S+: .* \(error \d+ at \d+\)\Z", str(scr))
        return self.log()

    def test_missing_name_list_is_logged_before_the_table_is_touched(self):
        os.remove(self.path("FLAGS.TXT"))
        self.assertEqual(self.run_to_error(), (53, 6))
        self.assertEqual(read(self.path("CUGRUN.DAT")), self.original)

    def test_missing_or_short_table_file(self):
        for content in (None, b"\1" * 240):
            with self.subTest(size=None if content is None else len(content)):
                if content is None:
                    os.remove(self.path("CUGRUN.DAT"))
                else:
                    write(self.path("CUGRUN.DAT"), content)
                self.assertEqual(self.run_to_error(), (55, 19))
                self.assertEqual(read(self.path("CUGRUN.DAT")), content or b"")  # a missing one is left empty

    def test_no_terminal_exits_2_before_any_file_is_opened(self):
        os.remove(self.path("CUGRUN.DAT"))
        r = subprocess.run([program("cugtab")], cwd=self.board, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertFalse(os.path.exists(self.path("CUGRUN.DAT")))
        self.assertFalse(os.path.exists(self.path("CUGTAB.ERR")))

    def test_terminal_below_80_by_25_exits_2(self):
        s = Session([program("cugtab")], cwd=self.board, width=79, height=25)
        self.addCleanup(s.kill)
        self.assertEqual(s.exit_status(), 2)
        self.assertEqual(read(self.path("CUGRUN.DAT")), self.original)


if __name__ == "__main__":
    unittest.main()
