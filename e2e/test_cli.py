"""The command line of the three tools: --help, --version, tierrun's --dry-run,
"--" that ends the options, and usage errors that end a tool before it
touches anything."""

import os
import subprocess
import unittest

from board import make_board, program, project_version, read, remove_board, run, tree_state, unwrapped

FILES = {
    "tierrun": ["OTHERS/FLAGS.TXT", "OTHERS/TIERRUN.DAT", "OTHERS/USER.DAT", "PROFILE/", "OTHERS/TIERRUN.ERR"],
    "tiertab": ["OTHERS/FLAGS.TXT", "OTHERS/TIERRUN.DAT", "OTHERS/TIERTAB.ERR"],
    "cugtab": ["OTHERS/FLAGS.TXT", "OTHERS/CUGRUN.DAT", "OTHERS/CUGTAB.ERR"],
}


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.board = make_board(members=20, seed=3)

    def tearDown(self):
        remove_board(self.board)

    def test_help_and_version(self):
        for tool, files in FILES.items():
            with self.subTest(tool=tool):
                r = run([program(tool), "--help"], self.board)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                text = r.stdout.decode()
                self.assertTrue(text.startswith("Usage: " + tool), text)
                for f in files:
                    self.assertIn(f, text)
                self.assertEqual("--dry-run" in text, tool == "tierrun")
                r = run([program(tool), "--version"], self.board)
                self.assertEqual((r.returncode, r.stdout), (0, ("%s %s\n" % (tool, project_version())).encode()))

    def test_answer_that_cannot_be_written_is_a_failure(self):
        # stdout on a full disk, or on a pipe whose reader has gone: one line on
        # stderr and status 5 (output not written in full), never 0 or a signal.
        before = tree_state(self.board)
        for tool in FILES:
            for option in ("--help", "--version"):
                for sink in ("/dev/full", "closed pipe"):
                    with self.subTest(tool=tool, option=option, sink=sink):
                        if sink == "/dev/full":
                            out = os.open("/dev/full", os.O_WRONLY)
                        else:
                            reader, out = os.pipe()
                            os.close(reader)
                        try:
                            r = subprocess.run([program(tool), option], cwd=self.board, stdout=out,
                                               stderr=subprocess.PIPE, timeout=120)
                        finally:
                            os.close(out)
                        self.assertEqual(r.returncode, 5)
                        words = "no space left on the disk" if sink == "/dev/full" else "broken pipe"
                        self.assertEqual(unwrapped(r.stderr).decode(),
                                         "%s: the answer to %s could not be written (%s)\n" % (tool, option, words))
        self.assertEqual(tree_state(self.board), before)

    def test_usage_errors_touch_nothing(self):
        before = tree_state(self.board)
        for tool, args in (("tierrun", ["-n"]), ("tierrun", ["--dry-run", "OTHERS"]), ("tierrun", ["--dryrun"]),
                           ("tierrun", ["--help", "--bogus"]), ("tiertab", ["--dry-run"]), ("tiertab", ["x"]),
                           ("cugtab", ["-h"]), ("cugtab", ["--version=2"]),
                           # after "--" nothing is an option, and the tools take no operands
                           ("tierrun", ["--", "--dry-run"]), ("tierrun", ["--dry-run", "--", "--"]),
                           ("tiertab", ["--", "--help"]), ("cugtab", ["--", "OTHERS"]),
                           # an option that only goes with another
                           ("tierrun", ["--list"]), ("tierrun", ["--dry-run", "--list"])):
            with self.subTest(tool=tool, args=args):
                r = run([program(tool)] + args, self.board)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, b"")
                lines = unwrapped(r.stderr).decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], r"^%s: (unknown option|unexpected argument|--\S+ goes with --\S+) .*--help"
                                 % tool)
                self.assertEqual(tree_state(self.board), before)

    def test_double_dash_ends_the_options(self):
        # A twin board (same seed) shows what the same run does without "--".
        twin = make_board(members=20, seed=3)
        self.addCleanup(remove_board, twin)
        env = dict(os.environ, LC_ALL="C.UTF-8")
        before = tree_state(self.board)
        dry = run([program("tierrun"), "--dry-run", "--"], self.board, env=env)
        plain_dry = run([program("tierrun"), "--dry-run"], twin, env=env)
        self.assertEqual((dry.returncode, dry.stdout), (0, plain_dry.stdout))
        self.assertIn(b"order", dry.stdout)  # the dry run's notes: it was a dry run
        self.assertEqual(tree_state(self.board), before)
        real = run([program("tierrun"), "--"], self.board, env=env)
        plain = run([program("tierrun")], twin, env=env)
        self.assertEqual((real.returncode, real.stdout), (0, plain.stdout))
        self.assertNotEqual(read(os.path.join(self.board, "OTHERS", "USER.DAT")),
                            before["OTHERS/USER.DAT"][4], "the run wrote no grade")
        self.assertEqual(read(os.path.join(self.board, "OTHERS", "USER.DAT")),
                         read(os.path.join(twin, "OTHERS", "USER.DAT")))
        r = run([program("cugtab"), "--version", "--"], self.board)
        self.assertEqual((r.returncode, r.stdout), (0, ("cugtab %s\n" % project_version()).encode()))


if __name__ == "__main__":
    unittest.main()
