"""The tools' own messages in Japanese: in ja_JP.UTF-8 from the catalogue, in
ja_JP.SJIS as Shift-JIS bytes, in C.UTF-8 in English; and no message printed
to the user that the catalogue lacks."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from board import BUILD, ROOT, SUMMARY_RE, make_board, program, remove_board, run

# The locales the tests need, and the charmap localedef makes each from.
LOCALES = {"ja_JP.UTF-8": "UTF-8", "ja_JP.SJIS": "SHIFT_JIS"}
# How the tools encode their messages in each locale (the terminal's encoding).
CODEC = {"ja_JP.UTF-8": "utf-8", "ja_JP.SJIS": "cp932", "C.UTF-8": "utf-8"}

_locpath = None


def _installed(name):
    have = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    canon = name.lower().replace("-", "").replace("_", "")
    return any(h.lower().replace("-", "").replace("_", "") == canon for h in have)


def setUpModule():
    """Makes the Japanese locales in the tests' own folder when the system lacks them."""
    global _locpath
    if not os.path.exists(os.path.join(BUILD, "locale", "ja", "LC_MESSAGES", "tierboard.mo")):
        raise unittest.SkipTest("the build tree has no Japanese catalogue (gettext's msgfmt missing?)")
    if all(_installed(n) for n in LOCALES):
        return
    if shutil.which("localedef") is None or not os.path.exists("/usr/share/i18n/locales/ja_JP"):
        raise unittest.SkipTest("no ja_JP locales and no localedef with the locale sources (package locales)")
    _locpath = tempfile.mkdtemp(prefix="tier-locales-")
    for name, charmap in LOCALES.items():
        # Shift-JIS is not ASCII-compatible at 0x5C and 0x7E, which localedef warns of.
        r = subprocess.run(["localedef", "-i", "ja_JP", "-f", charmap, "--no-warnings=ascii",
                            os.path.join(_locpath, name)], capture_output=True)
        assert os.path.isdir(os.path.join(_locpath, name)), r.stderr.decode()


def tearDownModule():
    if _locpath:
        shutil.rmtree(_locpath, ignore_errors=True)


def env(locale):
    e = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k not in ("LANG", "LANGUAGE")}
    e["LC_ALL"] = locale
    if locale in LOCALES and _locpath:
        e["LOCPATH"] = _locpath
    return e


def tool(args, locale, cwd=None):
    return run([program(args[0])] + args[1:], cwd or ROOT, env=env(locale))


def po_translations():
    """msgid -> msgstr of po/ja.po (the first form for a plural)."""
    r = subprocess.run(["msgcat", "--no-wrap", "--no-location", os.path.join(ROOT, "po", "ja.po")],
                       capture_output=True, text=True, check=True)

    def unquote(block):
        return "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', block)).encode().decode("unicode_escape") \
            .encode("latin-1").decode("utf-8")

    out = {}
    for m in re.finditer(r'(?ms)^msgid (".*?")\n(?:msgid_plural ".*?"\n)?msgstr(?:\[0\])? (".*?")\n(?=\n|\Z|msgstr)',
                         r.stdout + "\n"):
        out[unquote(m.group(1))] = unquote(m.group(2))
    return out


class Texts(unittest.TestCase):
    """One row per kind of text: what the Japanese locale shows, and that the
    Shift-JIS locale gets the same text as Shift-JIS bytes and C.UTF-8 the English."""

    @classmethod
    def setUpClass(cls):
        cls.board = make_board(members=30, seed=3)
        cls.empty = tempfile.mkdtemp(prefix="tier-ja-")

    @classmethod
    def tearDownClass(cls):
        remove_board(cls.board)
        shutil.rmtree(cls.empty, ignore_errors=True)

    def check(self, name, args, stream, japanese, english, cwd=None, before=None):
        for locale, want in (("ja_JP.UTF-8", japanese), ("ja_JP.SJIS", japanese), ("C.UTF-8", english)):
            with self.subTest(text=name, locale=locale):
                if before:
                    before()
                r = tool(args, locale, cwd)
                got = getattr(r, stream)
                # The bytes decode in the locale's encoding (Shift-JIS in ja_JP.SJIS) into the text.
                self.assertRegex(got.decode(CODEC[locale]), want)

    def test_help(self):
        self.check("help", ["tiertab", "--help"], "stdout",
                   r"(?s)使い方: tiertab\n16 の会員レベルの名前、種別.*\n  --help      このヘルプを表示して終了する\n",
                   r"(?s)Usage: tiertab\nFull-screen editor of the 16 grades.*\n  --help      show this help and exit\n")

    def test_usage_error(self):
        self.check("usage error", ["tierrun", "--bogus"], "stderr",
                   r"tierrun: '--bogus' というオプションはありません \(使い方: tierrun \[--dry-run\]",
                   r"tierrun: unknown option '--bogus' \(usage: tierrun \[--dry-run\]")

    def test_failure_line(self):
        self.check("failure line", ["tierrun"], "stderr",
                   r"tierrun: OTHERS/: .* にこのディレクトリがありません \(エラー 53、位置 18\)\n",
                   r"tierrun: OTHERS/: no such directory in .* \(error 53 at 18\)\n", cwd=self.empty)

    def test_summary_line_is_english_until_run_cc_wraps_it(self):
        # tierrun/run.cc's summary_line is not wrapped yet (it is being changed
        # elsewhere): it stays English in every locale. When it is wrapped, this
        # row becomes the Japanese form.
        for locale in ("ja_JP.UTF-8", "ja_JP.SJIS", "C.UTF-8"):
            with self.subTest(locale=locale):
                r = tool(["tierrun", "--dry-run"], locale, self.board)
                self.assertRegex(r.stderr, SUMMARY_RE + rb"\Z")

    def test_undo_summary_and_listing(self):
        board = make_board(members=30, seed=3)
        self.addCleanup(remove_board, board)
        self.assertEqual(tool(["tierrun"], "C.UTF-8", board).returncode, 0)
        self.check("undo summary", ["tierrun", "--undo", "--dry-run"], "stderr",
                   r"tierrun: \S+ \S+ の実行の取り消し: \d+ 件を元に戻し、0 件はそのまま \(実行の後で変更あり\)、"
                   r"\d+ 件は実行で変わっていません \(試行: 何も書き込んでいません\)\n",
                   r"tierrun: undo of the run of \S+ \S+: \d+ put back, 0 left alone \(changed since\), \d+ unchanged "
                   r"by the run \(dry run: nothing written\)\n", cwd=board)
        self.check("undo listing", ["tierrun", "--undo", "--list"], "stdout",
                   r"実行日時               件数     変更  状態\n\S+ \S+ +\d+ +\d+  完了。次の --undo で取り消されます\n",
                   r"run of               records  changed  state\n\S+ \S+ +\d+ +\d+  done; the next --undo undoes it\n",
                   cwd=board)
        self.check("undo line", ["tierrun", "--undo", "--dry-run"], "stdout", r": 元に戻す対象です\n",
                   r": would be put back\n", cwd=board)


class Catalogue(unittest.TestCase):
    def test_every_message_of_the_sources_is_translated(self):
        if shutil.which("xgettext") is None or shutil.which("msgcmp") is None:
            self.skipTest("gettext's xgettext and msgcmp are not installed")
        with tempfile.TemporaryDirectory() as d:
            pot = os.path.join(d, "fresh.pot")
            subprocess.run([os.path.join(ROOT, "po", "make-pot.sh"), pot], check=True, capture_output=True)
            r = subprocess.run(["msgcmp", os.path.join(ROOT, "po", "ja.po"), pot], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
        r = subprocess.run(["msgfmt", "--check", "--statistics", "-o", os.devnull, os.path.join(ROOT, "po", "ja.po")],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stderr, r"^\d+ translated messages\.\n\Z")  # none fuzzy, none untranslated

    def test_every_translation_converts_to_shift_jis_and_euc_jp(self):
        # Through the C library's converters, which the tools use: a text that
        # does not convert would be shown in English in that locale.
        for english, japanese in po_translations().items():
            for codeset in ("CP932", "EUC-JP-MS"):
                r = subprocess.run(["iconv", "-f", "UTF-8", "-t", codeset], input=japanese.encode(),
                                   capture_output=True)
                self.assertEqual(r.returncode, 0, "%r has no %s form" % (japanese, codeset))

    def test_tierrun_help_texts_listed_for_the_catalogue_are_main_cc_s(self):
        # po/pending.cc carries tierrun's --help texts until tierrun/main.cc marks them itself.
        with open(os.path.join(ROOT, "po", "pending.cc")) as f:
            pending = f.read()
        with open(os.path.join(ROOT, "tierrun", "main.cc")) as f:
            main = f.read()
        main_text = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', main))
        blocks = re.findall(r'N_\(((?:\s*"(?:[^"\\]|\\.)*")+)\)', pending)
        self.assertEqual(len(blocks), 5)
        for block in blocks:
            self.assertIn("".join(re.findall(r'"((?:[^"\\]|\\.)*)"', block)), main_text)


# Lines printed in English on purpose for now, each with why. These are the
# texts of tierrun/main.cc and tierrun/run.cc, which are being changed
# elsewhere; they are wrapped once that work is merged.
PENDING = [
    (rb"^tierrun: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: \d+ members read, ", "summary_line, tierrun/run.cc"),
    (rb"^tierrun: --list goes with --undo \(try 'tierrun --help'\)$", "the usage line of --list, tierrun/main.cc"),
    (rb"^tierrun: the report could not be written in full \(", "check_report, tierrun/main.cc"),
    (rb"^tierrun: OTHERS/TIERRUN\.JNL: \d+ bytes after its last whole run were no run's journal",
     "the dropped-journal line, tierrun/main.cc"),
    (rb"^tierrun: \S+ was missing: created empty", "the created-file line, tierrun/main.cc"),
]


class NoMessageEscapes(unittest.TestCase):
    """Runs the tools' main paths in ja_JP.UTF-8: every line they say on stderr,
    every line of --help and of the undo's listing holds Japanese, unless it is
    one of the PENDING lines."""

    def english_lines(self, data):
        lines = []
        for line in data.splitlines():
            if not line.strip() or re.search(rb"[\x80-\xff]", line):
                continue
            if any(re.search(p, line) for p, _ in PENDING):
                continue
            lines.append(line.decode("utf-8", "replace"))
        return lines

    def test_main_paths(self):
        board = make_board(members=30, seed=5)
        self.addCleanup(remove_board, board)
        empty = tempfile.mkdtemp(prefix="tier-ja-")
        self.addCleanup(shutil.rmtree, empty, True)
        runs = [(["tierrun", "--help"], None, "both"), (["tiertab", "--help"], None, "both"),
                (["cugtab", "--help"], None, "both"),
                (["tierrun", "--bogus"], None, "stderr"), (["tiertab", "stray"], None, "stderr"),
                (["cugtab", "--x"], None, "stderr"),
                (["tiertab"], board, "stderr"),  # no terminal
                (["tierrun"], empty, "stderr"),  # no board: the failure and the log's failure
                (["tierrun", "--list"], board, "stderr"),
                (["tierrun", "--undo"], board, "both"),  # nothing to undo yet
                (["tierrun", "--dry-run"], board, "stderr"),
                (["tierrun"], board, "stderr"),
                (["tierrun", "--undo", "--list"], board, "both"),
                (["tierrun", "--undo", "--dry-run"], board, "both"),
                (["tierrun", "--undo"], board, "both"),
                (["tierrun", "--undo"], board, "both")]
        for args, cwd, streams in runs:
            with self.subTest(args=args, cwd=cwd):
                r = tool(args, "ja_JP.UTF-8", cwd)
                out = r.stderr
                if streams == "both":
                    # The report's and the title's lines are the screens' own: only what we add is checked.
                    out += b"\n".join(l for l in r.stdout.splitlines() if not l.startswith(b"("))
                self.assertEqual(self.english_lines(out), [])
        os.unlink(os.path.join(board, "OTHERS", "FLAGS.TXT"))
        r = tool(["tierrun"], "ja_JP.UTF-8", board)
        self.assertIn("tierrun: OTHERS/FLAGS.TXT: ファイルがありません (エラー 53、位置 18)\n", r.stderr.decode())
        self.assertEqual(self.english_lines(r.stderr), [])


if __name__ == "__main__":
    unittest.main()
