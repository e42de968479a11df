"""The command line of the three tools: --help, --version, tierrun's --dry-run,
and usage errors that end a tool before it touches anything."""

import unittest

from board import make_board, program, project_version, remove_board, run, tree_state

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

    def test_usage_errors_touch_nothing(self):
        before = tree_state(self.board)
        for tool, args in (("tierrun", ["-n"]), ("tierrun", ["--dry-run", "OTHERS"]), ("tierrun", ["--dryrun"]),
                           ("tierrun", ["--help", "--bogus"]), ("tiertab", ["--dry-run"]), ("tiertab", ["x"]),
                           ("cugtab", ["-h"]), ("cugtab", ["--version=2"])):
            with self.subTest(tool=tool, args=args):
                r = run([program(tool)] + args, self.board)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, b"")
                lines = r.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], r"^%s: (unknown option|unexpected argument) .*--help" % tool)
                self.assertEqual(tree_state(self.board), before)


if __name__ == "__main__":
    unittest.main()
