"""The tools' own messages in Japanese: in ja_JP.UTF-8 from the catalogue, in
ja_JP.SJIS as Shift-JIS bytes, in C.UTF-8 in English; and no message printed
to the user that the catalogue lacks. The report, both editors and the history
end to end in a Shift-JIS and an EUC-JP locale: the same pictures and files as
in UTF-8, IDs typed in the locale's encoding."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import faults
from board import (BUILD, ID, ID_WIDTH, ROOT, SUMMARY_RE, copy_for_model, cp932, expected_run, make_board, offset_of,
                   program, read, records_written, remove_board, run, run_date, set_mask, unwrapped, widths_within,
                   write)
from ptyterm import Picture, PtyRun

# The locales the tests need, and the charmap localedef makes each from.
LOCALES = {"ja_JP.UTF-8": "UTF-8", "ja_JP.SJIS": "SHIFT_JIS", "ja_JP.EUC-JP": "EUC-JP"}
# How the tools encode their messages in each locale (the terminal's encoding).
CODEC = {"ja_JP.UTF-8": "utf-8", "ja_JP.SJIS": "cp932", "ja_JP.EUC-JP": "euc_jp", "C.UTF-8": "utf-8"}
# The characters where the JIS tables of EUC-JP and the board's CP932 name a glyph
# by two code points (Python's EUC-JP decoder gives the JIS one): the CP932 one.
CP932_FORM = str.maketrans({"\u2212": "\uff0d", "\u301c": "\uff5e", "\u2016": "\u2225", "\u00a2": "\uffe0",
                            "\u00a3": "\uffe1", "\u00ac": "\uffe2", "\u2014": "\u2015"})


def decoded(data, locale):
    """Bytes a tool wrote in locale, as text with the board's forms of every character."""
    return data.decode(CODEC[locale]).translate(CP932_FORM)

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


# The locales the end-to-end runs compare: UTF-8 and the two Japanese encodings.
ENCODINGS = ("C.UTF-8", "ja_JP.SJIS", "ja_JP.EUC-JP")
RIGHT = b"\x1b[C"


def drawn(picture):
    """Where each character of a picture starts, with its colour: the same in every
    encoding, though a character that UTF-8 terminals may draw one cell wide takes two
    in Shift-JIS and EUC-JP (the console blanks the second cell in UTF-8)."""
    return {(r, c): (cell[0].translate(CP932_FORM), cell[1], cell[3]) for r, row in enumerate(picture.cells)
            for c, cell in enumerate(row) if cell[0] not in (" ", "")}


class EveryEncoding(unittest.TestCase):
    """The report, the editors and the history in Shift-JIS and EUC-JP locales, end to end."""

    def setUp(self):
        self.board = make_board(members=30, seed=3)
        self.addCleanup(remove_board, self.board)

    def copy(self):
        d = copy_for_model(self.board)
        self.addCleanup(remove_board, d)
        return d

    def pty(self, args, locale, cwd):
        p = PtyRun([program(args[0])] + args[1:], cwd=cwd, env=env(locale), term="xterm")
        self.addCleanup(p.close)
        return p

    def wait_picture(self, p, locale, ready, timeout=60.0):
        """The picture once ready(picture) holds and the program waits for a key."""
        deadline = time.monotonic() + timeout
        while True:
            if p.wait_waiting(timeout=timeout):
                pic = Picture(p.output(), CODEC[locale])
                if ready(pic):
                    return pic
            if time.monotonic() > deadline:
                self.fail("not shown in %s:\n%s" % (locale, "\n".join(Picture(p.output(), CODEC[locale]).rows_shown())))
            time.sleep(0.02)

    def test_the_report_into_a_file_and_on_a_terminal(self):
        model = self.copy()
        outs, pictures = {}, {}
        for locale in ENCODINGS:
            with self.subTest(locale=locale):
                r = tool(["tierrun", "--dry-run"], locale, self.copy())
                self.assertEqual(r.returncode, 0, r.stderr)
                notes = []
                _, lines = expected_run(model, run_date(r.stderr) if locale == "C.UTF-8" else None, notes)
                outs[locale] = decoded(r.stdout, locale)
                report = [line for line in outs[locale].split("\n")[1:-1] if not line.startswith("  ")]
                self.assertEqual(report, [t.decode("cp932") for t, _ in lines])
                if locale == "ja_JP.SJIS":  # the board's own bytes, as they stand
                    self.assertEqual([l for l in r.stdout.split(b"\n")[1:-1] if not l.startswith(b"  ")],
                                     [t for t, _ in lines])
                p = self.pty(["tierrun", "--dry-run"], locale, self.copy())
                status, _ = p.wait_exit(timeout=60)
                self.assertEqual(status, 0)
                pictures[locale] = drawn(Picture(p.output(), CODEC[locale]))
        for locale in ENCODINGS[1:]:
            with self.subTest(compared=locale):
                self.assertEqual(outs[locale], outs["C.UTF-8"])
                # On a terminal: every character where UTF-8 has it, in the same colour.
                self.assertEqual(pictures[locale], pictures["C.UTF-8"])

    def test_each_editor_edits_and_saves_the_same(self):
        name = "新名前"
        for tool_name, keys, changed in (
                ("tiertab", lambda codec: b"\r" + name.encode(codec) + b"\r", lambda pic: name in pic.row(5)),
                ("cugtab", lambda codec: RIGHT + b"\r", None)):
            saved, pictures = {}, {}
            for locale in ENCODINGS:
                with self.subTest(tool=tool_name, locale=locale):
                    board = self.copy()
                    p = self.pty([tool_name], locale, board)
                    first = self.wait_picture(p, locale, lambda pic: "by ナナシノ" in pic.row(0))
                    p.send(keys(CODEC[locale]))  # typed in the terminal's encoding
                    ready = changed or (lambda pic, first=first: drawn(pic) != drawn(first))
                    after = self.wait_picture(p, locale, ready)
                    p.send(b"\x1b")
                    self.assertEqual(p.wait_exit(timeout=60)[0], 0, p.stderr())
                    pictures[locale] = (drawn(first), drawn(after))
                    saved[locale] = {n: read(os.path.join(board, "OTHERS", n)) for n in ("FLAGS.TXT", "TIERRUN.DAT",
                                                                                         "CUGRUN.DAT")}
            if tool_name == "tiertab":  # the name typed in any encoding is saved in the board's
                self.assertTrue(saved["C.UTF-8"]["FLAGS.TXT"].startswith(cp932(name) + b"\r\n"))
            for locale in ENCODINGS[1:]:
                with self.subTest(tool=tool_name, compared=locale):
                    self.assertEqual(saved[locale], saved["C.UTF-8"])
                    self.assertEqual(pictures[locale], pictures["C.UTF-8"])

    def test_history_of_ids_typed_in_the_locales_encoding(self):
        # A member with a Japanese ID whose grade the run changes, and an ID no line holds.
        ident, ghost = "会員01", "幽霊"
        k = records_written(self.board)[0]
        users = bytearray(read(os.path.join(self.board, "OTHERS", "USER.DAT")))
        field = cp932(ident)
        users[offset_of(k, ID):offset_of(k, ID + ID_WIDTH)] = bytes([len(field)]) + field.ljust(ID_WIDTH - 1, b"\0")
        write(os.path.join(self.board, "OTHERS", "USER.DAT"), bytes(users))
        self.assertEqual(tool(["tierrun"], "C.UTF-8", self.board).returncode, 0)
        entry = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  \(%5d\)  %s  " % (k + 1, ident), re.M)
        for locale in ENCODINGS + ("ja_JP.UTF-8",):
            with self.subTest(locale=locale):
                codec = CODEC[locale]
                r = run([program("tierrun"), "--history", ident.encode(codec), ghost.encode(codec)], self.board,
                        env=env(locale))
                self.assertEqual(r.returncode, 0, r.stderr)
                out, err = decoded(r.stdout, locale), decoded(r.stderr, locale)
                self.assertEqual(len(entry.findall(out)), 1, out)
                self.assertIn(ghost, err)       # named as an ID no line holds
                self.assertNotIn(ident, err)    # and the one shown is not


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
                got = unwrapped(r.stderr, CODEC[locale]) if stream == "stderr" else getattr(r, stream)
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

    def test_summary_line(self):
        self.check("summary line", ["tierrun", "--dry-run"], "stderr",
                   r"^tierrun: \S+ \S+: 会員 30 人を読み、管理対象 \d+ 人: 昇格 \d+、降格 \d+、変化なし \d+。"
                   r"レコード 0 件を書き込みました \(試行\)\n\Z",
                   r"^tierrun: \S+ \S+: 30 members read, \d+ managed: \d+ climbed, \d+ dropped, \d+ unchanged; "
                   r"0 records written \(dry run\)\n\Z", cwd=self.board)
        for locale in ("ja_JP.UTF-8", "C.UTF-8"):
            with self.subTest(locale=locale):
                r = tool(["tierrun", "--dry-run"], locale, self.board)
                self.assertEqual(re.search(SUMMARY_RE, unwrapped(r.stderr)) is not None, locale == "C.UTF-8")

    def test_usage_errors_of_the_new_options(self):
        for args, japanese, english in (
                (["--list"], r"--list は --undo と組み合わせて使います", r"--list goes with --undo"),
                (["--summary"], r"--summary は --dry-run と組み合わせて使います。", r"--summary goes with --dry-run: "),
                (["--check", "--dry-run"], r"--check はほかのオプションと組み合わせられません",
                 r"--check goes alone"),
                (["--history", "--undo"], r"--history はほかのオプションと", r"--history goes alone")):
            self.check("usage " + " ".join(args), ["tierrun"] + args, "stderr",
                       r"^tierrun: " + japanese + r".* \(詳しくは 'tierrun --help'\)\n\Z",
                       r"^tierrun: " + english + r".* \(try 'tierrun --help'\)\n\Z")

    def test_check_history_and_summary(self):
        board = make_board(members=30, seed=3)
        self.addCleanup(remove_board, board)
        self.check("check verdict", ["tierrun", "--check"], "stderr", r"^tierrun: --check: このまま本番の実行ができます\n\Z",
                   r"^tierrun: --check: a real run would start\n\Z", cwd=board)
        self.check("check rows", ["tierrun", "--check"], "stdout",
                   r"\nボード {15}正常 {5}\S+ \(\S+ として調べました\)\n(?s:.*)\nOTHERS/USER\.DAT {6}正常 {5}30 件のレコード\n",
                   r"\nboard {16}ok {7}\S+, looked at as \S+\n(?s:.*)\nOTHERS/USER\.DAT {6}ok {7}30 records\n", cwd=board)
        self.check("summary headings", ["tierrun", "--dry-run", "--summary"], "stdout",
                   r"\n順序 レベル {6}現在 {6}実行後 {4}入る {16}出る\n {37}昇格 {6}降格 {6}昇格 {6}降格\n有線会員\n",
                   r"\norder grade {6}now {7}after {5}in {18}out\n {37}climbed {3}dropped {3}climbed {3}dropped\n"
                   r"有線 \(wired members\)\n",
                   cwd=board)
        self.assertEqual(tool(["tierrun"], "C.UTF-8", board).returncode, 0)
        self.check("history table", ["tierrun", "--history", "PCS00001", "NOBODY"], "stdout",
                   r"^日時 {17}レコード ID {8}変更前 {7}変更後\n  レベルがそう決まった理由 \(取り消しなら、取り消した実行\)\n",
                   r"^date and time {8}record   ID {8}from {9}to\n  why the climb stopped there ", cwd=board)
        self.check("history summary", ["tierrun", "--history", "PCS00001", "NOBODY"], "stderr",
                   r"^tierrun: 履歴: 1 個のファイルから [01] 件の変更を表示しました。変更が見つからなかった ID: NOBODY\n\Z",
                   r"^tierrun: history: [01] changes? shown from 1 file; no change of NOBODY\n\Z", cwd=board)
        os.chmod(os.path.join(board, "OTHERS", "USER.DAT"), 0o644)
        os.truncate(os.path.join(board, "OTHERS", "USER.DAT"), 0)
        self.check("check troubles", ["tierrun", "--check"], "stderr",
                   r"^tierrun: --check: 上の問題が 1 件あります。このままでは本番の実行はできません\n\Z",
                   r"^tierrun: --check: 1 trouble above; a real run would not do its work\n\Z", cwd=board)

    def test_columns_stay_within_80_cells_and_line_up(self):
        # A cell per byte of the CP932 form: a double-byte character takes two.
        board = make_board(members=30, seed=3)
        self.addCleanup(remove_board, board)
        self.assertEqual(tool(["tierrun"], "C.UTF-8", board).returncode, 0)
        troubled = make_board(members=30, seed=4)
        self.addCleanup(remove_board, troubled)
        os.symlink("/etc/passwd", os.path.join(troubled, "OTHERS", "TIERRUN.ERR"))
        shutil.rmtree(os.path.join(troubled, "PROFILE"))  # a trouble with its fix
        empty = tempfile.mkdtemp(prefix="tier-ja-")
        self.addCleanup(shutil.rmtree, empty, True)
        runs = [(["tierrun", "--check"], board), (["tierrun", "--check"], troubled), (["tierrun", "--check"], empty),
                (["tierrun", "--history"], board), (["tierrun", "--dry-run", "--summary"], board)]
        if os.geteuid() == 0:
            # A board of root's looked at as a service's user would see it: a fix in every other row.
            os.chmod(board, 0o755)
            runs.append((["tierrun", "--check", "--as", "nobody"], board))
        for locale in ("ja_JP.UTF-8", "ja_JP.SJIS", "C.UTF-8"):
            for args, cwd in runs:
                with self.subTest(args=args, locale=locale, board=cwd):
                    r = tool(args, locale, cwd)
                    text = re.sub(r"\x1b\[[0-9;]*m", "", r.stdout.decode(CODEC[locale]))
                    lines = [l.encode("cp932") for l in text.splitlines()]
                    if args[1] != "--history":
                        lines = lines[1:]  # after the title
                    self.assertGreater(len(lines), 2 if cwd == empty else 3)
                    for line in lines:
                        self.assertLessEqual(len(line), 80, line.decode("cp932"))
                    if args[1] == "--check":
                        # The words begin in column 30 on every line; the verdict in 21 on a row's first.
                        for line in lines:
                            self.assertTrue(line[29:30] == b" " and line[30:31] != b" ", line.decode("cp932"))
                            if line[:1] != b" ":
                                self.assertTrue(line[20:21] == b" " and line[21:22] != b" ", line.decode("cp932"))
                    elif args[1] == "--history":
                        # The headings over the record's, the ID's and the grades' columns.
                        head, entry = lines[0], lines[2]
                        for column in (21, 30, 40, 53):
                            self.assertEqual(head[column - 1:column + 1][:1], b" ", head.decode("cp932"))
                            self.assertNotEqual(head[column:column + 1], b" ", head.decode("cp932"))
                        self.assertEqual(entry.index(b"PCS"), 30)
                        self.assertEqual(entry.index(b"("), 21)
                    else:
                        # now, after and the groups "in" and "out"; below them the four ways.
                        for head, columns in ((lines[0], (17, 27, 37, 57)), (lines[1], (37, 47, 57, 67))):
                            for column in columns:
                                self.assertTrue(head[column - 1:column] == b" " and head[column:column + 1] != b" ",
                                                head.decode("cp932"))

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
                   r"番号 実行日時               件数     変更  状態\n1    \S+ \S+ +\d+ +\d+  完了。次の --undo で取り消されます\n",
                   r"no.  run of               records  changed  state\n1    \S+ \S+ +\d+ +\d+  done; the next --undo undoes it\n",
                   cwd=board)
        self.check("undo line", ["tierrun", "--undo", "--dry-run"], "stdout", r": 元に戻す対象です\n",
                   r": would be put back\n", cwd=board)


# The characters Japanese never starts a line with: small kana, ん, ー, the
# iteration marks, the comma, the full stop and the other closing punctuation,
# the closing brackets.
NEVER_FIRST = set("ぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶんーゝゞヽヾ々、。，．・：；？！）」』】〕〉》］｝〟’”")


class JapaneseAsItIsWritten(unittest.TestCase):
    """The messages and the Japanese pages as a Japanese sysop writes them: no
    blank after 、 or 。 (in a page's source, a line ending in one is joined to
    the next without the blank roff would put there), and the usual terms."""

    # Terms a machine would write: 手入れ for editing (編集する), a threshold as a test
    # passed or failed (条件を満たす, 満たさない), a run that "does its work" (仕事をする).
    MACHINE_TERMS = ("手入れ", "試験", "受か", "仕事をし", "仕事を終え")
    PAGES = [os.path.join(ROOT, "man", "ja", name) for name in ("tierrun.1.in", "tiertab.1.in", "cugtab.1.in")]

    # The macros that set a word in a font inside the running text: their line is joined to the one above.
    INLINE = {".B", ".I", ".BR", ".RB", ".IR", ".RI", ".BI", ".IB", ".SM", ".SB"}

    def page_lines(self, page):
        """(number, line as roff sets it in the text) of every line of the page: a
        blank at its end when roff joins it to the next one with a blank (a line
        of text or of an inline font macro follows, in filled text, and it does
        not end in \\c); comments left out."""
        lines = open(page, encoding="utf-8").read().split("\n")
        filled = True
        for number, (line, following) in enumerate(zip(lines, lines[1:] + [""]), 1):
            request = line.split(" ", 1)[0]
            filled = False if request in (".EX", ".nf") else True if request in (".EE", ".fi") else filled
            if line.startswith(('.\\"', "'")):
                continue
            joined = following.split(" ", 1)[0] in self.INLINE if following.startswith((".", "'")) \
                else following.strip() != "" and not following.startswith(" ")
            yield number, line + (" " if filled and joined and not line.endswith("\\c") else "")

    def texts(self):
        """(where, text) of every translation and of every line of the three pages."""
        for english, japanese in po_translations().items():
            yield "po/ja.po: %r" % english, japanese
        for page in self.PAGES:
            for number, line in self.page_lines(page):
                yield "%s:%d" % (os.path.basename(page), number), line

    def test_no_blank_after_a_comma_or_a_full_stop(self):
        blank = [(where, text) for where, text in self.texts() if re.search(r"[、。][ \u3000]", text)]
        self.assertEqual(blank, [])

    def test_no_machine_like_term(self):
        found = [(where, term) for where, text in self.texts() for term in self.MACHINE_TERMS if term in text]
        self.assertEqual(found, [])


class EightyColumns(unittest.TestCase):
    """Every --help and every kind of line a run, an undo, --check or --history says, in
    Japanese and in English, within 80 columns (a double-width character two cells); a
    longer line broken at a word, so that the words (option names among them) come back
    whole when the lines are joined."""

    def setUp(self):
        self.board = make_board(members=30, seed=7)
        self.addCleanup(remove_board, self.board)
        self.users = os.path.join(self.board, "OTHERS", "USER.DAT")
        self.original = open(self.users, "rb").read()

    def others(self, name):
        return os.path.join(self.board, "OTHERS", name)

    def killed_run(self):
        """A journal whose newest run was killed in its stride (the undo's listing says so)."""
        big = make_board(members=3000, seed=8)
        self.addCleanup(remove_board, big)
        r, w = faults.stalled_pipe()
        p = subprocess.Popen([program("tierrun")], cwd=big, stdout=w, stderr=subprocess.DEVNULL)
        os.close(w)
        try:
            faults.wait_stalled(p)  # in its stride: records written, the report waiting for its reader
            p.kill()
            p.wait()
        finally:
            os.close(r)
        return big

    def changed_since(self):
        """The board after a run, with the masks of its first ten records changed again by the host."""
        self.assertEqual(tool(["tierrun"], "C.UTF-8", self.board).returncode, 0)
        data = bytearray(open(self.users, "rb").read())
        for i in range(10):
            set_mask(data, i, 0x4000)
        with open(self.users, "wb") as f:
            f.write(data)

    def undone(self):
        for args in (["tierrun"], ["tierrun", "--undo"]):
            self.assertEqual(tool(args, "C.UTF-8", self.board).returncode, 0)

    def junk_journal(self):
        self.assertEqual(tool(["tierrun"], "C.UTF-8", self.board).returncode, 0)
        with open(self.others("TIERRUN.JNL"), "ab") as f:
            f.write(b"junk")
        with open(self.users, "wb") as f:
            f.write(self.original)

    def test_every_help_and_every_kind_of_line(self):
        empty = tempfile.mkdtemp(prefix="tier-ja-")
        self.addCleanup(shutil.rmtree, empty, True)
        ran = lambda: self.assertEqual(tool(["tierrun"], "C.UTF-8", self.board).returncode, 0)  # noqa: E731
        # label, arguments, where (None: the board), what is done first, the stream, a phrase that must come whole
        cases = [
            ("tierrun --help", ["tierrun", "--help"], empty, None, "stdout", "--report FILE"),
            ("tiertab --help", ["tiertab", "--help"], empty, None, "stdout", "OTHERS/TIER.LCK"),
            ("cugtab --help", ["cugtab", "--help"], empty, None, "stdout", "OTHERS/TIER.LCK"),
            ("unknown option", ["tierrun", "--bogus"], empty, None, "stderr", "[--history [ID...]]"),
            ("usage of an editor", ["tiertab", "stray"], empty, None, "stderr", "'tiertab --help'"),
            ("options that go together", ["tierrun", "--quiet", "--undo"], empty, None, "stderr", "--undo"),
            ("a failure and its log's", ["tierrun"], empty, None, "stderr", "OTHERS/:"),
            ("a run's summary", ["tierrun"], None, None, "stderr", "30"),
            ("a dry run's summary", ["tierrun", "--dry-run"], None, None, "stderr", "30"),
            ("a file created, no member", ["tierrun"], None, lambda: os.unlink(self.users), "stderr",
             "OTHERS/USER.DAT"),
            ("journal bytes dropped", ["tierrun"], None, self.junk_journal, "stderr", "OTHERS/TIERRUN.JNL"),
            ("the undo's summaries", ["tierrun", "--undo"], None, ran, "stderr", "2"),
            ("nothing left to undo", ["tierrun", "--undo"], None, self.undone, "stderr", " 1 "),
            ("records changed since", ["tierrun", "--undo", "--dry-run"], None, self.changed_since, "stdout",
             "PCS00001"),
            ("a killed run listed", ["tierrun", "--undo", "--list"], "killed", None, "stdout", "--undo"),
            ("--check's verdict", ["tierrun", "--check"], None, None, "stderr", "--check"),
            ("--check's troubles", ["tierrun", "--check"], None, lambda: os.truncate(self.users, 0), "stderr",
             "--check"),
            ("--history's summary", ["tierrun", "--history", "PCS00001", "NOBODY"], None, ran, "stderr", "NOBODY"),
        ]
        for label, args, where, before, stream, whole in cases:
            for locale in ("ja_JP.UTF-8", "ja_JP.SJIS", "C.UTF-8"):
                with self.subTest(label, locale=locale):
                    self.setUp()
                    if before:
                        before()
                    cwd = self.killed_run() if where == "killed" else where or self.board
                    out = getattr(tool(args, locale, cwd), stream)
                    self.assertTrue(out.strip(), "nothing said")
                    text = out.decode(CODEC[locale])
                    self.assertEqual(widths_within(text), [])
                    if stream == "stderr":
                        joined = unwrapped(out, CODEC[locale]).decode(CODEC[locale])
                        self.assertTrue(all(l.startswith(args[0] + ": ") for l in joined.splitlines()), joined)
                    else:
                        joined = unwrapped(out, CODEC[locale]).decode(CODEC[locale]) if "--undo" in args else text
                    # The words come back whole: the phrase, and no option name cut after its dashes.
                    self.assertIn(whole, joined)
                    self.assertNotRegex(text, r"(?m)-$")
                    # No line starts (after its indent) with a character Japanese never starts a line with.
                    self.assertEqual([l for l in text.splitlines() if l.lstrip(" ")[:1] in NEVER_FIRST], [], text)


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



# Lines printed in English on purpose, each with why; none today. What is
# data stays English and is never a message, so it is not checked here at
# all: the report's bytes, the dry run's notes after each member ("order 4 →
# 古参: PROF 0 < 1", "top of the sequence reached (order N)") and the
# history's reason field, which holds the same text; the history file's
# fields (up/down/same, "undo of the run of ..."); the error log's line.
PENDING = []


class NoMessageEscapes(unittest.TestCase):
    """Runs the tools' main paths in ja_JP.UTF-8: every line they say on stderr,
    every line of --help and of the undo's listing holds Japanese, unless it is
    one of the PENDING lines."""

    def english_lines(self, data, data_lines=None):
        lines = []
        for line in data_lines(data) if data_lines else data.splitlines():
            if not line.strip() or re.search(rb"[\x80-\xff]", line):
                continue
            # Option names alone (the usage line of --help going on, "--report FILE" above its help).
            if re.fullmatch(rb"\s*(\[?--[a-z-]+(?: [A-Z][A-Z-]*)?(?: \[[A-Z.]+\])?\]?\s*)+", line):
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
        troubled = make_board(members=30, seed=6)
        self.addCleanup(remove_board, troubled)
        os.unlink(os.path.join(troubled, "OTHERS", "TIERRUN.DAT"))
        bare = make_board(members=30, seed=7)
        self.addCleanup(remove_board, bare)
        shutil.rmtree(os.path.join(bare, "PROFILE"))  # a trouble with its fix

        def data_lines(out):
            # The history's entries and their reasons, and the summary's rows, are data.
            kept, after_entry = [], False
            for line in out.splitlines():
                entry = re.match(rb"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  \(", line) is not None
                if not entry and not after_entry and not re.match(rb"^ +(\d+|-) +\d+ ", line):
                    kept.append(line)
                after_entry = entry
            return kept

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
                (["tierrun", "--undo"], board, "both"),
                (["tierrun", "--check"], board, "both"),
                (["tierrun", "--check"], troubled, "both"),
                (["tierrun", "--check"], bare, "both"),
                (["tierrun", "--check"], empty, "both"),
                (["tierrun", "--history", "PCS00001"], board, "both"),
                (["tierrun", "--history"], board, "both"),
                (["tierrun", "--dry-run", "--summary"], board, "both"),
                (["tierrun", "--summary"], board, "stderr"),
                (["tierrun", "--check", "--undo"], board, "stderr"),
                (["tierrun", "--as", "nobody"], board, "stderr"),
                (["tierrun", "--check", "--as", "no-such-account"], board, "stderr"),
                (["tierrun", "--history", "--dry-run"], board, "stderr")]
        if os.geteuid() == 0:
            os.chmod(board, 0o755)
            runs.append((["tierrun", "--check", "--as", "nobody"], board, "both"))  # root's board: fixes
        for args, cwd, streams in runs:
            with self.subTest(args=args, cwd=cwd):
                r = tool(args, "ja_JP.UTF-8", cwd)
                out = unwrapped(r.stderr)
                if streams == "both":
                    # The report's and the title's lines are the screens' own: only what we add is checked.
                    out += b"\n" + b"\n".join(l for l in r.stdout.splitlines() if not l.startswith(b"("))
                self.assertEqual(self.english_lines(out, data_lines), [])
        os.unlink(os.path.join(board, "OTHERS", "FLAGS.TXT"))
        r = tool(["tierrun"], "ja_JP.UTF-8", board)
        self.assertIn("tierrun: OTHERS/FLAGS.TXT: ファイルがありません (エラー 53、位置 18)\n", r.stderr.decode())
        self.assertEqual(self.english_lines(r.stderr), [])


if __name__ == "__main__":
    unittest.main()
