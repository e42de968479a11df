"""Damaged and hostile data files in every tool: files cut at every length,
random bytes, files far longer than their records, odd name lists, counted
strings with length bytes over their field, impossible dates, kinds and orders
out of range. Each run must give the result the file rules give (tierrun
against the model in board.py, the editors against the bytes their save must
write) or the logged error with its number and location; never a crash, a
signal, a hang or a raw control byte on the terminal.

Short form by default; TIER_LONG=1 cuts the editors' files at every length too
and tries more random files."""

import os
import random
import re
import shutil
import struct
import subprocess
import time
import unittest

from board import (ACCESSES, DOWNLOADS, GRADE_FIELDS, GRADE_RECORD, GRADE_UNUSED, HANDLE, ID, LAST_DATE, LOCK_FILE, LOG_RE,
                   MASK, PASSWORD, POSTS, RECORD, UPLOADS, NoData, copy_for_model, cp932, expected_outcome, grade_offset,
                   make_board, offset_of, program, read, read_grades, read_name_list, record, record_count,
                   remove_board, run_date, set_grade_field, set_mask, stderr_errors, write)
from harness import Session
from leaks import Outputs, check_module
from ptyterm import PtyRun

LONG = os.environ.get("TIER_LONG") == "1"
OUT = Outputs()
CONTROL = re.compile(rb"[\x00-\x09\x0b-\x1f\x7f]")  # all but the line end of plain output
ENV = dict(os.environ, LC_ALL="C.UTF-8")
ENV.pop("NO_COLOR", None)
RUN_TIMEOUT = 60  # a hang shows as a timeout, far above any normal run


def tearDownModule():
    check_module(OUT, "bad input")


def rand_bytes(rng, n, alphabet=None):
    if alphabet is None:
        return bytes(rng.randrange(256) for _ in range(n))
    return bytes(rng.choice(alphabet) for _ in range(n))


# Bytes that matter to the name list reader, and some of everything else.
NAME_ALPHABET = b"  ,,\"\"\r\r\n\n\x1a>>AB01" + cp932("一般") + bytes([0x81, 0x82, 0xe0, 0xfc, 0x80, 0xa0, 0xff, 0x00, 0x1b, 0x07])


class BoardCase(unittest.TestCase):
    members = 3
    seed = 21

    @classmethod
    def setUpClass(cls):
        cls.board = make_board(members=cls.members, seed=cls.seed)
        OUT.board(cls.board)
        cls.others = os.path.join(cls.board, "OTHERS")
        cls.pristine = {n: read(os.path.join(cls.others, n)) for n in os.listdir(cls.others) if n != LOCK_FILE}

    @classmethod
    def tearDownClass(cls):
        remove_board(cls.board)

    def path(self, name):
        return os.path.join(self.others, name)

    def model_copy(self):
        """The board as it is now, for the model of a run once the run has said its date."""
        d = copy_for_model(self.board)
        self.addCleanup(remove_board, d)
        return d

    def put(self, files):
        """The pristine board with some files replaced (None: removed)."""
        for n in os.listdir(self.others):
            os.unlink(self.path(n))
        for n, data in self.pristine.items():
            write(self.path(n), data)
        for n, data in files.items():
            if data is None:
                os.unlink(self.path(n))
            else:
                write(self.path(n), data)

    def log(self, name):
        data = read(self.path(name))
        m = re.fullmatch(LOG_RE, data)
        self.assertIsNotNone(m, data)
        return int(m.group(1)), int(m.group(2))


# --- tierrun ------------------------------------------------------------------

class BatchCase(BoardCase):
    def run_case(self, files, label):
        """Runs tierrun on the board with files replaced and checks it against the model."""
        self.put(files)
        model = self.model_copy()
        before = {n: read(self.path(n)) for n in os.listdir(self.others) if n != LOCK_FILE}
        try:
            r = subprocess.run([program("tierrun")], cwd=self.board, env=ENV, capture_output=True,
                               timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.fail("tierrun hangs on %s" % label)
        expect = expected_outcome(model, run_date(r.stderr))
        OUT.count("bad inputs")
        OUT.add(label, r.stdout)
        OUT.add(label + " stderr", r.stderr)
        OUT.logs(self.board, label)
        msg = "%s: status %d, %r" % (label, r.returncode, r.stderr[-300:])
        self.assertEqual(r.returncode, expect["status"], msg)
        self.assertEqual(stderr_errors(r.stderr), [expect["error"]] if expect["error"] else [], msg)
        self.assertIsNone(CONTROL.search(r.stdout), "%s: raw control byte in the report" % label)
        if expect["error"]:
            self.assertEqual(self.log("TIERRUN.ERR"), expect["error"], label)
            for n, data in before.items():
                if n != "TIERRUN.ERR":
                    self.assertEqual(read(self.path(n)), data, "%s: %s changed" % (label, n))
            return
        self.assertFalse(os.path.exists(self.path("TIERRUN.ERR")), label)
        after = read(self.path("USER.DAT"))
        self.assertEqual(len(after), len(expect["users"]), label)
        if after != expect["users"]:
            bad = next(i for i in range(record_count(after) + 1) if record(after, i) != record(expect["users"], i))
            self.fail("%s: record %d differs from the model" % (label, bad + 1))
        for n in ("FLAGS.TXT", "TIERRUN.DAT"):
            self.assertEqual(read(self.path(n)), before[n], "%s: %s changed" % (label, n))
        self.check_report(r.stdout, expect["lines"], label)

    def check_report(self, stdout, lines, label):
        out = stdout.decode("utf-8").split("\n")
        self.assertEqual(out[-1], "", label)
        report = out[1:-1]
        self.assertEqual(len(report), len(lines), label)
        for k, (got, (text, _)) in enumerate(zip(report, lines)):
            try:
                want = text.decode("cp932")
                # control bytes and user-defined characters show as placeholders
                clean = not re.search(r"[\x00-\x1f\x7f-\x9f\ue000-\uf8ff]", want)
            except UnicodeDecodeError:
                clean = False
            if clean:
                self.assertEqual(got, want, "%s line %d" % (label, k + 1))
            else:
                # Placeholders stand for what does not convert: the numbers must still be right.
                self.assertTrue(got.startswith("(%5d)  " % (k + 1)), "%s line %d: %r" % (label, k + 1, got))
                counts = text[35:text.index(b"Post", 42) + 4].decode("ascii")
                self.assertIn(counts, got, "%s line %d" % (label, k + 1))


class Batch(BatchCase):
    # Cut at every length -------------------------------------------------------

    def test_every_cut_of_the_name_list(self):
        data = self.pristine["FLAGS.TXT"]
        for n in range(len(data) + 1):
            self.run_case({"FLAGS.TXT": data[:n]}, "FLAGS.TXT cut at %d" % n)

    def test_every_cut_of_the_grade_table(self):
        data = self.pristine["TIERRUN.DAT"]
        for n in range(len(data) + 1):
            self.run_case({"TIERRUN.DAT": data[:n]}, "TIERRUN.DAT cut at %d" % n)

    def test_every_cut_of_the_member_file(self):
        data = self.pristine["USER.DAT"]
        self.assertEqual(len(data), RECORD * self.members)
        for n in range(len(data) + 1):
            self.run_case({"USER.DAT": data[:n]}, "USER.DAT cut at %d" % n)

    # Random bytes ------------------------------------------------------------

    def test_random_files(self):
        rng = random.Random(4711)
        tries = 300 if LONG else 60
        for k in range(tries):
            which = k % 3
            if which == 0:
                files = {"FLAGS.TXT": rand_bytes(rng, rng.randrange(0, 600), NAME_ALPHABET)}
            elif which == 1:
                table = bytearray(rand_bytes(rng, rng.choice([481, 500, 512, 600, 2048])))
                if k % 2:  # mostly sane kinds, so that the scan is reached
                    for g in range(15 if len(table) < 482 else 16):
                        set_grade_field(table, g, 0, rng.choice([0, 1, 2, 11, 12, 13, 21, 22, 23, 37, -15]))
                files = {"TIERRUN.DAT": bytes(table)}
            else:
                files = {"USER.DAT": rand_bytes(rng, rng.randrange(0, RECORD * 40))}
            self.run_case(files, "random %d (%s)" % (k, list(files)[0]))
        files = {n: rand_bytes(rng, len(d)) for n, d in self.pristine.items()}
        files["TIERRUN.DAT"] = self.pristine["TIERRUN.DAT"]  # all three random would mostly stop at 56
        self.run_case(files, "random everything")

    # Name lists -------------------------------------------------------------

    def test_odd_name_lists(self):
        lines = [b"%03d>" % g + cp932("名前") + b"%d" % g for g in range(16)]
        crlf = b"".join(l + b"\r\n" for l in lines)
        cases = {
            "0x1A in the middle": crlf[:40] + b"\x1a" + crlf[40:] + b"\x1a",
            "0x1A alone": b"\x1a",
            "two 0x1A at the end": crlf + b"\x1a\x1a",
            "lines of 300 bytes": b"".join(b"%03d>" % g + b"N" * 296 + b"\r\n" for g in range(16)),
            "a line of exactly 255 bytes": b"000>" + b"X" * 251 + b"\r\n" + crlf,
            "a double-byte character across the 255 cut": b"000>" + b"X" * 250 + cp932("一般") + b"\r\n" + crlf,
            "no CR LF at all": b"".join(lines),
            "LF only": b"\n".join(lines),
            "CR only": b"\r".join(lines),
            "commas": b",".join(lines) + b"\r\n",
            "quoted with commas and line ends": b'"000>A,B"\r\n"001>C\r\nD",  "002>E"X\r\n' + crlf,
            "unterminated quote": b'000>A\r\n"001>never closed',
            "quote at 255": b'"' + b"Q" * 300 + b'"\r\n' + crlf,
            "blanks only at the end": crlf[:30] + b"     ",
            "blanks then 0x1A": b"   \x1a",
            "twenty lines": crlf + crlf[:60],
            "empty lines": b"\r\n" * 20,
            "control bytes and escapes in names": b"000>\x1b[2J\r\n001>\x1b]0;x\x07\r\n002>a\x00b\x7f\r\n" + crlf,
            "lone lead bytes": b"000>\x81\r\n001>AB\xe0\r\n002>\xfc\xfc\xfc\r\n",
        }
        for name, data in cases.items():
            self.run_case({"FLAGS.TXT": data}, "FLAGS.TXT " + name)

    # Grade tables -------------------------------------------------------------

    def test_kinds_orders_and_thresholds_out_of_range(self):
        base = bytearray(self.pristine["TIERRUN.DAT"])

        def table(edits):
            t = bytearray(base)
            for g, field, v in edits:
                set_grade_field(t, g, field, v)
            return bytes(t)

        cases = {
            "kind 3 and 9": [(3, 0, 37), (4, 0, 99)],
            "negative kinds": [(3, 0, -15), (5, 0, -32768)],
            "largest field": [(6, 0, 32767)],
            "kind 0 negative order": [(7, 0, -3)],
            "kind 0 negative order on grade 15": [(15, 0, -9)],
            "two grades in one slot": [(2, 0, 12), (3, 0, 12), (4, 0, 13)],
            "a gap in the orders": [(g, 0, v) for g, v in ((1, 11), (2, 12), (3, 14), (4, 0), (5, 0))],
            "negative thresholds": [(g, f, -32768) for g in range(16) for f in (2, 3, 5, 7, 8)],
            "largest thresholds": [(g, f, 32767) for g in range(16) for f in (2, 3, 5, 7, 8, 9)],
            "profile flag 2 and -1": [(g, 9, 2 if g % 2 else -1) for g in range(16)],
            "every grade order 0": [(g, 0, 10 * (g % 3)) for g in range(16)],
        }
        for name, edits in cases.items():
            self.run_case({"TIERRUN.DAT": table(edits)}, "TIERRUN.DAT " + name)
        self.run_case({"TIERRUN.DAT": base + b"\xff" * 4000}, "TIERRUN.DAT far longer")

    # Member records -------------------------------------------------------------

    def test_odd_member_records(self):
        users = bytearray(self.pristine["USER.DAT"])
        rec = bytearray(record(users, 0))

        def member(**f):
            r = bytearray(rec)
            for off, value in f.get("bytes", []):
                r[off:off + len(value)] = value
            for off, v in f.get("words", []):
                struct.pack_into("<H", r, off, v & 0xFFFF)
            return bytes(r)

        def date(y, m, d):
            return ((y - 1980) << 9) | (m << 5) | d

        records = [
            member(bytes=[(ID, b"\xc8ABCDEFGH")]),                                  # ID length 200
            member(bytes=[(HANDLE, b"\xff" + b"H" * 16)]),                              # handle length 255
            member(bytes=[(PASSWORD, b"\xffr_secret" + b"Z" * 8)]),                        # password length over the field
            member(bytes=[(PASSWORD, b"\x08r_pwxyzq")]),                                   # kind 2
            member(bytes=[(ID, b"\x00"), (HANDLE, b"\x00")]),                            # empty ID and handle
            member(words=[(LAST_DATE, date(1995, 0, 10))]),                                # month 0
            member(words=[(LAST_DATE, date(1995, 15, 10))]),                               # month 15
            member(words=[(LAST_DATE, date(2107, 15, 31))]),                               # the latest date a word holds
            member(words=[(LAST_DATE, 0)]),                                                # all-zero date
            member(words=[(MASK, 0xFFFF)]),                                           # every grade
            member(words=[(MASK, 0x8000)]),                                           # grade 15 only
            member(words=[(MASK, 0)]),                                                # no grade
            member(words=[(ACCESSES, 0x8000), (POSTS, 0xFFFF), (UPLOADS, 0x7FFF), (DOWNLOADS, 0xFFFF)]),  # extreme counts
            member(words=[(UPLOADS, 5), (DOWNLOADS, 0)]),                                        # ratio with no downloads
            member(bytes=[(HANDLE, b"\x10\x1b[2J\x1b]0;t\x07\rAB\x00\x7f\x1b[31m")]),   # escapes in the handle
            bytes(RECORD),
            rand_bytes(random.Random(3), RECORD),
        ]
        data = b"".join(records)
        for k in range(len(records)):
            self.run_case({"USER.DAT": records[k]}, "USER.DAT odd record %d" % k)
        self.run_case({"USER.DAT": data + data[:50]}, "USER.DAT odd records and a short last one")


class LongMemberFile(BatchCase):
    members = 9999
    seed = 23

    def test_records_after_9999_are_untouched(self):
        users = self.pristine["USER.DAT"]
        # Six more records that would be rewritten if they were reached.
        extra = bytearray(users[:offset_of(6)])
        for i in range(6):
            set_mask(extra, i, 0x0002)
        data = users + bytes(extra) + b"TAIL"
        self.run_case({"USER.DAT": data}, "USER.DAT of 10005 records")
        after = read(self.path("USER.DAT"))
        self.assertEqual(after[offset_of(9999):], bytes(extra) + b"TAIL")


class SpecialFiles(BatchCase):
    """Data files that are not plain files: a logged error at the place that
    failed, or for a name list FIFO with no writer, an empty list; never a hang."""

    def test_fifos_directories_and_devices(self):
        cases = [("FLAGS.TXT", "fifo", None), ("TIERRUN.DAT", "fifo", (64, 36)), ("USER.DAT", "fifo", (64, 71)),
                 ("FLAGS.TXT", "dir", (64, 22)), ("TIERRUN.DAT", "dir", (64, 33)), ("USER.DAT", "dir", (64, 68)),
                 ("USER.DAT", "/dev/zero", None), ("PROFILE", "file", None)]
        for name, kind, error in cases:
            with self.subTest(name=name, kind=kind):
                self.put({})
                where = os.path.join(self.board, name) if name == "PROFILE" else self.path(name)
                # the model sees what the tool must make of it: no names, zero records, no profiles
                if name == "FLAGS.TXT" and not error:
                    write(where, b"")
                if name == "USER.DAT" and kind == "/dev/zero":
                    write(where, bytes(offset_of(9999)))
                if name == "PROFILE":
                    shutil.rmtree(where)
                    write(where, b"not a directory")
                model = self.model_copy() if not error else None
                if name != "PROFILE":
                    os.unlink(where)
                    {"fifo": os.mkfifo, "dir": os.mkdir}.get(kind, lambda p: os.symlink(kind, p))(where)
                try:
                    r = subprocess.run([program("tierrun")], cwd=self.board, env=ENV, capture_output=True,
                                       timeout=RUN_TIMEOUT)
                except subprocess.TimeoutExpired:
                    self.fail("tierrun hangs on %s as %s" % (name, kind))
                expect = expected_outcome(model, run_date(r.stderr)) if not error else None
                OUT.count("bad inputs")
                OUT.add("special " + name, r.stdout + r.stderr)
                OUT.logs(self.board, "special ")
                if error:
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(self.log("TIERRUN.ERR"), error)
                else:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertFalse(os.path.exists(self.path("TIERRUN.ERR")))
                    if kind != "/dev/zero":
                        self.assertEqual(read(self.path("USER.DAT")), expect["users"])
                    self.check_report(r.stdout, expect["lines"], "%s as %s" % (name, kind))
                if os.path.isdir(where) and name != "PROFILE":
                    os.rmdir(where)


class HugeNameList(BatchCase):
    """A name list far longer than its 16 lines: only the 16 items are read, so
    a run takes neither the time nor the memory of the whole file."""

    members = 20
    SIZE = 1 << 30  # sparse: it costs no disk
    MAX_RSS_KB = 256 * 1024

    def huge(self):
        with open(self.path("FLAGS.TXT"), "wb") as f:
            f.truncate(self.SIZE)

    def test_tierrun(self):
        # The model reads the same 16 items (255 zero bytes each) from a short copy.
        self.put({"FLAGS.TXT": bytes(65536)})
        model = self.model_copy()
        self.huge()
        p = subprocess.Popen([program("tierrun")], cwd=self.board, env=ENV, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        out, err = p.communicate(timeout=RUN_TIMEOUT)
        expect = expected_outcome(model, run_date(err))
        OUT.count("bad inputs")
        OUT.add("huge name list", out + err)
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(read(self.path("USER.DAT")), expect["users"])
        self.assertEqual(len(out.split(b"\n")), self.members + 2)
        self.assertEqual(os.path.getsize(self.path("FLAGS.TXT")), self.SIZE)

    def test_peak_memory(self):
        self.huge()
        for tool in ("tierrun", "tiertab", "cugtab"):
            with self.subTest(tool=tool):
                with PtyRun([program(tool)], cwd=self.board) as p:
                    if tool != "tierrun":
                        self.assertTrue(p.wait_waiting(timeout=RUN_TIMEOUT), p.output()[-300:])
                        p.send(b"\x03")
                    status, _ = p.wait_exit(timeout=RUN_TIMEOUT)
                    OUT.count("bad inputs")
                    OUT.add("huge name list " + tool, p.output())
                    self.assertEqual(status, 0 if tool == "tierrun" else 130, p.stderr())
                    self.assertLess(p.rusage.ru_maxrss, self.MAX_RSS_KB, "%s holds the whole list" % tool)


# --- the editors -------------------------------------------------------------

def tiertab_outcome(files):
    """(status, (error, location), saved files) for tiertab on these files."""
    names, table = files.get("FLAGS.TXT"), files.get("TIERRUN.DAT")
    if names is None:
        return 1, (53, 7), None
    try:
        items = (read_name_list(names) + [b""] * 16)[:16]
    except NoData:
        return 1, (55, 11), None
    if table is None or len(table) <= 480:
        return 1, (55, 19), None
    grades = read_grades(table.ljust(512, b"\0"))
    for a in range(16):
        for b in range(16):
            ga, gb = grades[a], grades[b]
            if a != b and ga["kind"] == gb["kind"] and ga["order"] == gb["order"] and ga["order"] > 0:
                return 0, None, "duplicate"
    padded = table.ljust(512, b"\0")
    saved_table = b"".join(padded[grade_offset(g):grade_offset(g, GRADE_FIELDS)] + bytes(GRADE_RECORD - GRADE_UNUSED)
                           for g in range(16)) + table[512:]
    return 0, None, {"FLAGS.TXT": b"".join(i + b"\r\n" for i in items) + b"\x1a", "TIERRUN.DAT": saved_table}


def cugtab_outcome(files):
    names, table = files.get("FLAGS.TXT"), files.get("CUGRUN.DAT")
    if names is None:
        return 1, (53, 6), None
    try:
        read_name_list(names)
    except NoData:
        return 1, (55, 10), None
    if table is None or len(table) <= 240:
        return 1, (55, 19), None
    t = bytearray(table[:256].ljust(256, b"\0"))
    for c in range(16):
        t[17 * c] = 2
    return 0, None, {"CUGRUN.DAT": bytes(t) + table[256:]}


OUTCOME = {"tiertab": tiertab_outcome, "cugtab": cugtab_outcome}
LOGS = {"tiertab": "TIERTAB.ERR", "cugtab": "CUGTAB.ERR"}
BREAK_LOCATION = {"tiertab": 62, "cugtab": 50}


class Editors(BoardCase):
    members = 2

    def run_editor(self, tool, files, label):
        """Starts the editor on its own terminal, presses ESC as soon as it takes
        keys, and checks the exit, the log and the files against the outcome."""
        self.put(files)
        current = {n: read(self.path(n)) for n in os.listdir(self.others) if n != LOCK_FILE}
        status, error, saved = OUTCOME[tool](current)
        with PtyRun([program(tool)], cwd=self.board) as p:
            deadline = time.monotonic() + RUN_TIMEOUT
            while not p.ended() and not p.is_raw():
                self.assertLess(time.monotonic(), deadline, "%s: %s never set up the terminal" % (label, tool))
                time.sleep(0.005)
            if not p.ended():
                p.send(b"\x1b")  # typed ahead: read by the key loop, or never if the load fails
            if saved == "duplicate":
                p.wait_output(b"\x07", timeout=RUN_TIMEOUT)  # refused with the bell; data never sends one
                self.assertFalse(p.ended(), label)
                p.send(b"\x03")
                status = 130
            got, _ = p.wait_exit(timeout=RUN_TIMEOUT)
            out, err = p.output(), p.stderr()
        OUT.count("bad inputs")
        OUT.count("editor runs")
        OUT.add(label, out)
        OUT.add(label + " stderr", err)
        OUT.logs(self.board, label)
        self.assertEqual(got, status, "%s: %s ended with %d: %r" % (label, tool, got, err[-300:]))
        self.assertEqual(stderr_errors(err), [error] if error else [], label)
        self.check_no_raw_controls(out, label)
        if error:
            self.assertEqual(self.log(LOGS[tool]), error, label)
        else:
            self.assertFalse(os.path.exists(self.path(LOGS[tool])), label)
        if isinstance(saved, dict):
            for n, data in saved.items():
                self.assertEqual(read(self.path(n)), data, "%s: %s as saved" % (label, n))
        else:
            for n, data in current.items():
                self.assertEqual(read(self.path(n)), data, "%s: %s changed" % (label, n))
            if saved == "duplicate":
                self.assertIn(("中断 in %d" % BREAK_LOCATION[tool]).encode(), out)

    def check_no_raw_controls(self, out, label):
        """Only the console's own controls may reach the terminal: escape sequences
        it makes, CR, LF, backspace and the bell of a refusal or a break."""
        rest = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", out)
        rest = rest.replace(b"\r\n", b"").replace(b"\r", b"").replace(b"\x07", b"")
        self.assertIsNone(re.search(rb"[\x00-\x1f\x7f]", rest), "%s: %r" % (label, rest[:200]))

    def cuts(self, size, interesting):
        return range(size + 1) if LONG else sorted({n for n in interesting if 0 <= n <= size})

    def test_name_list_cuts(self):
        data = self.pristine["FLAGS.TXT"]
        for tool in ("tiertab", "cugtab"):
            for n in self.cuts(len(data), [0, 1, 2, 4, 5, 6, 10, 11, len(data) // 2, len(data) - 2, len(data) - 1,
                                           len(data)]):
                self.run_editor(tool, {"FLAGS.TXT": data[:n]}, "%s FLAGS.TXT cut at %d" % (tool, n))

    def test_grade_table_cuts(self):
        data = self.pristine["TIERRUN.DAT"] + b"TAIL-OF-ANOTHER-PROGRAM"
        for n in self.cuts(len(data), [0, 1, 31, 32, 33, 479, 480, 481, 482, 500, 511, 512, 513, len(data)]):
            self.run_editor("tiertab", {"TIERRUN.DAT": data[:n]}, "TIERRUN.DAT cut at %d" % n)

    def test_flag_table_cuts(self):
        data = self.pristine["CUGRUN.DAT"] + b"TAIL"
        for n in self.cuts(len(data), [0, 1, 15, 16, 239, 240, 241, 250, 255, 256, 257, len(data)]):
            self.run_editor("cugtab", {"CUGRUN.DAT": data[:n]}, "CUGRUN.DAT cut at %d" % n)

    def test_random_and_odd_files(self):
        rng = random.Random(815)
        tries = 60 if LONG else 12
        lines = [b"%03d>" % g + cp932("名前") for g in range(16)]
        odd_names = [
            b"".join(b"%03d>" % g + b"N" * 296 + b"\r\n" for g in range(16)),
            b"".join(lines),
            b"".join(l + b"\r\n" for l in lines[:5]) + b"\x1a" + b"".join(l + b"\r\n" for l in lines[5:]) + b"\x1a",
            b'"000>A,B"\r\n"001>C\r\nD",  "002>E"X\r\n',
            b"000>\x1b[2J\r\n001>\x1b]0;x\x07\r\n002>a\x00b\x7f\r\n\x81\r\n",
        ]
        for k, names in enumerate(odd_names):
            for tool in ("tiertab", "cugtab"):
                self.run_editor(tool, {"FLAGS.TXT": names}, "%s odd name list %d" % (tool, k))
        for k in range(tries):
            names = rand_bytes(rng, rng.randrange(0, 500), NAME_ALPHABET)
            table = bytearray(rand_bytes(rng, rng.choice([481, 512, 700])))
            if k % 2:
                for g in range(16):
                    if grade_offset(g, 1) <= len(table):
                        set_grade_field(table, g, 0, 10 * (g % 3) + g // 3 if g < 15 else 37)
            self.run_editor("tiertab", {"FLAGS.TXT": names, "TIERRUN.DAT": bytes(table)}, "tiertab random %d" % k)
            flags = rand_bytes(rng, rng.choice([241, 256, 400]))
            self.run_editor("cugtab", {"FLAGS.TXT": names, "CUGRUN.DAT": flags}, "cugtab random %d" % k)


class EditorScreens(BoardCase):
    """A few damaged files in tmux: the screen keeps its layout."""

    members = 2

    def test_layout_survives_odd_names_and_values(self):
        names = (b"000>\x1b[2J\x1b[H\r\n001>\x1b]0;title\x07\r\n002>A\x00B\r\n003>" + b"W" * 200 + b"\r\n004>\x81\r\n"
                 + b"".join(b"%03d>OK\r\n" % g for g in range(5, 16)))
        table = bytearray(self.pristine["TIERRUN.DAT"])
        set_grade_field(table, 1, 0, 37)       # kind 3
        set_grade_field(table, 2, 3, -32768)
        set_grade_field(table, 3, 6, 32767)
        flags = bytearray(self.pristine["CUGRUN.DAT"])
        flags[16 * 1 + 0] = 200                          # a foreign value: nothing drawn
        for tool, files in (("tiertab", {"FLAGS.TXT": names, "TIERRUN.DAT": bytes(table)}),
                            ("cugtab", {"FLAGS.TXT": names, "CUGRUN.DAT": bytes(flags)})):
            with self.subTest(tool=tool):
                self.put(files)
                current = {n: read(self.path(n)) for n in os.listdir(self.others) if n != LOCK_FILE}
                first = 5 if tool == "tiertab" else 2
                # The cursor's cell in green is drawn last: the whole first screen is there. (It is
                # one write, but the terminal may take it in pieces and show the first one alone.)
                cursor = (0, first) if tool == "tiertab" else (14, first)
                with Session([program(tool)], cwd=self.board) as s:
                    scr = s.wait_for(lambda sc: "015>OK" in sc and sc.colour(*cursor) == 4)
                    OUT.add("tmux " + tool, str(scr))
                    OUT.count("bad inputs")
                    self.assertIn("by ナナシノ", scr.row(0))
                    for r in range(16):
                        # every name in its 12-cell field on its own row; nothing moved or erased it
                        shown = scr.text(0, first + r, 12)
                        self.assertEqual(len(shown), 12)
                    self.assertEqual(scr.text(0, first, 4), "000>")
                    self.assertTrue(scr.text(4, first, 8).startswith("?"), scr.row(first))
                    self.assertEqual(scr.text(0, first + 3, 12), "003>" + "W" * 8)
                    self.assertEqual(scr.text(0, first + 15, 12), "015>OK      ")
                    if tool == "tiertab":
                        self.assertEqual(scr.text(13, 6, 4), "   3")  # the foreign kind as a number
                        self.assertEqual(scr.text(21, 2, 4), "登録")
                        for r in range(5, 21):
                            self.assertIn(scr.char(77, r), ("有", "無"), "row %d: %s" % (r, scr.row(r)))
                    else:
                        for r in range(2, 18):
                            self.assertIn(scr.char(74, r), ("－", "◎", "●"), "row %d: %s" % (r, scr.row(r)))
                        self.assertEqual(scr.text(18, 2, 2).strip(), "")  # the value 200 shows nothing
                        self.assertEqual(scr.text(14, 2, 2).strip(), "●")
                    s.send_keys("C-c")
                    self.assertEqual(s.exit_status(), 130)
                for n, data in current.items():
                    self.assertEqual(read(self.path(n)), data, n)


if __name__ == "__main__":
    unittest.main()
