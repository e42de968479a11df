"""The console layer in a real terminal (tmux), driven through tools/condemo."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import Session, child_pid, wide_ambiguous_shim

BUILD = os.path.abspath(os.environ.get("TIER_BUILD", os.path.join(os.path.dirname(__file__), "..", "build")))
CONDEMO = os.path.join(BUILD, "condemo")


def demo(*args):
    return [CONDEMO] + [str(a) for a in args]


class Layout(unittest.TestCase):
    """Every item lands in its column, whether the terminal draws the
    ambiguous-width characters one cell wide (tmux's default) or two."""

    LINE = "A→B◎C●D○E－F漢Gｶﾅ"

    def check(self, ambiguous_wide):
        with Session(demo("editor", "at", 3, 2, "colour", 2, "print", self.LINE, "at", 0, 4, "colour", 6,
                          "print", "end", "key"), ambiguous_wide=ambiguous_wide) as s:
            scr = s.wait_for("end")
            # Each double-byte character takes two cells, half-width katakana one.
            expected = {"A": 3, "→": 4, "B": 6, "◎": 7, "C": 9, "●": 10, "D": 12, "○": 13, "E": 15,
                        "－": 16, "F": 18, "漢": 19, "G": 21, "ｶ": 22, "ﾅ": 23}
            for ch, col in expected.items():
                self.assertEqual(scr.char(col, 2), ch, "%s at column %d:\n%s" % (ch, col, scr))
                self.assertEqual(scr.colour(col, 2), 2)
            self.assertEqual(scr.colour(0, 4), 6)
            s.send_keys("Escape")
            self.assertEqual(s.exit_status(), 0)

    def test_ambiguous_one_cell(self):
        self.check(False)

    def test_ambiguous_two_cells(self):
        with tempfile.TemporaryDirectory() as d:
            if wide_ambiguous_shim(d) is None:
                self.skipTest("no C compiler for the ambiguous-width preload library")
        self.check(True)

    def test_controls_and_cut_lead_byte_take_one_cell(self):
        # "A", ESC, "[2J", a cut lead byte, then "Z": nothing clears the screen, Z stays in column 6.
        with Session(demo("editor", "line", "keep", "bytes", "411b5b324a8a", "print", "Z", "key")) as s:
            scr = s.wait_for("Z")
            self.assertEqual(scr.row(0), "keep")
            self.assertEqual(scr.text(0, 1, 7), "A?[2J?Z")
            s.send_keys("q")
            self.assertEqual(s.exit_status(), 0)

    def test_colours_and_clamped_position(self):
        args = ["editor"]
        for n in range(8):
            args += ["at", n * 2, 0, "colour", n, "print", str(n)]
        args += ["at", 200, 200, "colour", 7, "print", "Q", "key"]
        with Session(demo(*args)) as s:
            scr = s.wait_for("Q")
            for n in range(8):
                self.assertEqual(scr.colour(n * 2, 0), n)
            self.assertEqual(scr.find("Q"), (79, 24))
            s.send_keys("q")
            s.exit_status()

    def test_no_color(self):
        # No colour at all, but what was coloured stands out in reverse video.
        with Session(demo("editor", "colour", 2, "print", "red?", "colour", 7, "print", "w", "key"),
                     env={"NO_COLOR": "1"}) as s:
            scr = s.wait_for("red?w")
            self.assertIsNone(scr.colour(0, 0))
            self.assertRegex(scr.raw[0], r"^\x1b\[7mred\?\x1b\[(0|27)m(\x1b\[[0-9;]*m)*w$")
            s.send_keys("q")
            s.exit_status()


class Scrolling(unittest.TestCase):
    def test_line_end_on_row_24_scrolls(self):
        with Session(demo("editor", "lines", 30, "pos", "key")) as s:
            scr = s.wait_for("pos=")
            # 31 line ends from row 0: lines 1 to 7 have gone over the top.
            self.assertEqual(scr.row(0), "line 8")
            self.assertEqual(scr.row(22), "line 30")
            self.assertEqual(scr.row(23), "pos=0,24")
            self.assertEqual(scr.row(24), "")
            s.send_keys("q")
            s.exit_status()


class Keys(unittest.TestCase):
    def test_key_codes(self):
        # "ready" on row 23: a program that leaves text on row 24 has the screen moved up one row
        # at its end, so that the shell's prompt goes below it.
        with Session(demo("editor", "at", 0, 23, "print", "ready", "at", 0, 0, "keys")) as s:
            s.wait_for("ready")
            s.send_keys("Enter", "Escape", "Right", "Left", "Up", "Down", "a")
            s.send_bytes(b"\x1b[1;5C")   # CTRL+Right
            s.send_bytes(b"\x1bOA")      # cursor up in application mode
            s.send_keys("F5", "PageUp")  # not keys of the tools: swallowed
            s.send_text("漢")
            s.send_keys("q")
            self.assertEqual(s.exit_status(), 0)
            rows = [r for r in s.screen().rows()[:23] if r]
            self.assertEqual(rows, ["key=%d" % k for k in (13, 27, 28, 29, 30, 31, 97, 28, 30, 0x8A, 0xBF)])

    def test_break_key_ends_with_the_break_display(self):
        with Session(demo("editor", "print", "ready", "at", 10, 5, "key")) as s:
            s.wait_for("ready")
            s.send_keys("C-c")
            self.assertEqual(s.exit_status(), 130)
            scr = s.screen()
            self.assertEqual(scr.text(10, 5, 2), "^C")
            self.assertEqual(scr.row(6), "中断 in 62")


class TerminalRestored(unittest.TestCase):
    """stty -g is the same before and after, whichever way the program ends."""

    def run_and_end(self, end):
        d = tempfile.mkdtemp(prefix="tier-stty-")
        self.addCleanup(shutil.rmtree, d, True)
        cmd = ("stty -g > {d}/before; {prog} editor print waiting key; st=$?; stty -g > {d}/after; (exit $st)"
               .format(d=d, prog=CONDEMO))
        with Session(cmd) as s:
            s.wait_for("waiting")
            end(s)
            status = s.exit_status()
            with open(os.path.join(d, "before")) as f:
                before = f.read()
            with open(os.path.join(d, "after")) as f:
                after = f.read()
            self.assertEqual(before, after)
            return status

    def test_normal_end(self):
        self.assertEqual(self.run_and_end(lambda s: s.send_keys("Escape")), 0)

    def test_break_key(self):
        self.assertEqual(self.run_and_end(lambda s: s.send_keys("C-c")), 130)

    def test_signals(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig=sig):
                status = self.run_and_end(lambda s: os.kill(child_pid(s.pane_pid()), sig))
                self.assertEqual(status, 130)


class LineInput(unittest.TestCase):
    def test_echo_editing_and_value(self):
        with Session(demo("editor", "input", 6, 10, "pos", "key")) as s:
            scr = s.wait_for(lambda scr: scr.row(10) == "      ?")
            s.send_text("ab漢字")
            s.send_keys("BSpace", "Left", "Left", "DC", "Right")
            s.send_text("!")
            scr = s.wait_for(lambda scr: scr.row(10) == "      ? a漢!")
            s.send_keys("Enter")
            scr = s.wait_for("pos=")
            self.assertEqual(scr.row(11), "[a漢!]")
            self.assertEqual(scr.row(12), "pos=0,12")
            s.send_keys("q")
            s.exit_status()

    def test_not_one_value_asks_again_at_the_same_place(self):
        with Session(demo("editor", "input", 6, 10, "key")) as s:
            s.wait_for(lambda scr: scr.row(10) == "      ?")
            s.send_text("12,3")
            s.send_keys("Enter")
            scr = s.wait_for("初めからやり直してください")
            self.assertEqual(scr.row(11), "初めからやり直してください")
            self.assertEqual(scr.row(10), "      ?")  # the refused text is gone, the prompt is back
            s.send_text('"1,2"')
            s.send_keys("Enter")
            scr = s.wait_for("[1,2]")
            # "]" lands on the first half of "か", whose other half is blanked
            self.assertEqual(scr.row(11), "[1,2] らやり直してください")
            s.send_keys("q")
            s.exit_status()

    def test_break_in_line_input(self):
        with Session(demo("editor", "input", 6, 10)) as s:
            s.wait_for(lambda scr: scr.row(10) == "      ?")
            s.send_text("12")
            s.send_keys("C-c")
            self.assertEqual(s.exit_status(), 130)
            self.assertEqual(s.screen().row(11), "中断 in 75")


class Box(unittest.TestCase):
    def test_box_marks_24_cells_of_row_23(self):
        with Session(demo("editor", "at", 0, 23, "print", "NAME ABC", "box", 4, "key", "box", 0, "key")) as s:
            scr = s.wait_for(lambda scr: scr.underline(0, 23))
            self.assertTrue(all(scr.underline(c, 23) for c in range(24)))
            self.assertFalse(scr.underline(24, 23))
            self.assertEqual(scr.row(23), "NAME ABC")  # the text stays readable
            self.assertEqual(scr.colour(10, 23), 4)    # blank cells show the box's colour
            s.send_keys("a")
            scr = s.wait_for(lambda scr: not scr.underline(0, 23))
            self.assertFalse(any(scr.underline(c, 23) for c in range(24)))
            self.assertEqual(scr.text(0, 23, 8), "NAME ABC")
            s.send_keys("a")
            s.exit_status()


class FatalDisplay(unittest.TestCase):
    def test_waits_for_a_key_on_a_terminal(self):
        with Session(demo("editor", "print", "abc", "fatal", 53, 185)) as s:
            scr = s.wait_for("どれかキーを押して下さい")
            self.assertEqual(scr.row(1), "ERROR  53 :ファイルが見つからない in 185")
            self.assertEqual(scr.row(2), "")
            self.assertEqual(scr.row(3), "どれかキーを押して下さい")
            s.settled(name="condemo")  # it sleeps waiting for a key
            self.assertFalse(s.finished())
            s.send_keys("x")
            self.assertEqual(s.exit_status(), 3)


class WithoutTerminal(unittest.TestCase):
    def test_batch_into_a_file_has_no_escape_sequences(self):
        r = subprocess.run(demo("batch", "colour", 6, "line", "title", "colour", 2, "print", "→", "bell",
                                "at", 40, 1, "print", "x", "using", "###.##", "2.675"),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.decode("utf-8"), "title\n→" + " " * 38 + "x  2.68\n")

    def test_fatal_display_does_not_wait_without_a_terminal(self):
        r = subprocess.run(demo("batch", "fatal", 53, 185), stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=10)
        self.assertEqual(r.returncode, 3)
        self.assertEqual(r.stdout.decode("utf-8"),
                         "ERROR  53 :ファイルが見つからない in 185   \n\nどれかキーを押して下さい\n")

    def test_editor_needs_a_terminal(self):
        r = subprocess.run(demo("editor", "key"), stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(len(r.stderr.decode().strip().splitlines()), 1)

    def test_editor_needs_80_by_25(self):
        with Session(demo("editor", "key"), width=60, height=20) as s:
            self.assertEqual(s.exit_status(), 2)
            self.assertIn("80x25", s.screen().row(0))


if __name__ == "__main__":
    unittest.main()
