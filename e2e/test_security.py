"""Hostile data in the board's files: member IDs that try to leave PROFILE/,
texts that carry terminal escape sequences, and passwords that must never
come out. Every output of the suite (reports, stderr, logs, raw terminal
bytes, captured screens) is checked for the test passwords at its end."""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

from board import (HANDLE, HANDLE_WIDTH, ID, ID_WIDTH, MASK_END, PASSWORD, PASSWORD_WIDTH, RECORD, copy_for_model, cp932,
                   expected_run, make_board, mask, program, read, remove_board, run_date, set_counts, set_last_date,
                   set_mask, summary, tool_today, unwrapped, write)
from harness import Session
from leaks import Outputs, check_module

OUT = Outputs()
ENV = dict(os.environ, LC_ALL="C.UTF-8")
ENV.pop("NO_COLOR", None)

# What the console itself sends: CSI sequences (cursor, colour, clear, cursor
# visibility), CR and LF. Anything else below 0x20, DEL, OSC or a C1 control
# in the output came from the data.
CONSOLE_CSI = re.compile(rb"\x1b\[[0-9;?]*[A-HJKSTfhlmr]")
C1_IN_UTF8 = re.compile(rb"\xc2[\x80-\x9f]")

HOSTILE = [b"\x1b[2J", b"\x1b]0;pwned\x07", b"\x1b[31m", b"\r", b"\x08", b"\x00", b"\x7f", b"\x07", b"\x1bc",
           b"\x9b2J"]

PASSWORDS = [b"PWLEAK01", b"r_leak99", b"\x1b[2Jsecret", cp932("秘密の合言葉"), b"hunter2hunter2"]


def tearDownModule():
    check_module(OUT, "security")


def counted(text, width):
    return bytes([len(text)]) + text.ljust(width - 1, b"\0")[:width - 1]


def member_record(ident, handle, password, rank=0x0001, acc=10, post=5, today=None):
    today = today or tool_today()
    rec = bytearray(RECORD)
    rec[ID:ID + ID_WIDTH] = counted(ident, ID_WIDTH)
    rec[PASSWORD:PASSWORD + PASSWORD_WIDTH] = counted(password, PASSWORD_WIDTH)
    rec[HANDLE:HANDLE + HANDLE_WIDTH] = counted(handle, HANDLE_WIDTH)
    set_last_date(rec, 0, today)
    set_counts(rec, 0, acc, post)
    set_mask(rec, 0, rank)
    rec[MASK_END:] = b"\xaa\xbb\xcc"
    return bytes(rec)


def grade_record(level, profile=0):
    # permissive thresholds: only the profile test can stop the climb
    return struct.pack("<10h", level, 0, 32767, -32768, 0, -32768, 0, -32768, -32768, profile) + bytes(12)


def plain_table():
    """Grade 0: wired order 1; grade 1: wired order 2, a profile required; the rest outside every sequence."""
    return grade_record(11) + grade_record(12, 1) + b"".join(grade_record(0) for _ in range(14))


def raw_controls(data, allow_bell=False):
    """The control bytes of data that the console did not make itself."""
    rest = CONSOLE_CSI.sub(b"", data).replace(b"\r\n", b"").replace(b"\r", b"").replace(b"\n", b"")
    if allow_bell:
        rest = rest.replace(b"\x07", b"")
    return re.findall(rb"[\x00-\x1f\x7f]", rest) + C1_IN_UTF8.findall(rest)


class SecureBoard(unittest.TestCase):
    def setUp(self):
        # The board lies one level down, so that "../../" from PROFILE/ stays in our scratch tree.
        self.outer = tempfile.mkdtemp(prefix="tier-sec-")
        inner = make_board(members=2, seed=31)
        self.board = os.path.join(self.outer, "board")
        shutil.move(inner, self.board)
        self.others = os.path.join(self.board, "OTHERS")
        self.addCleanup(remove_board, self.outer)

    def path(self, name):
        return os.path.join(self.others, name)

    def set_members(self, records):
        data = b"".join(records)
        write(self.path("USER.DAT"), data)
        OUT.board(self.board)
        for w in PASSWORDS:
            OUT.secret(w)
        return data

    def tierrun(self, label, cmd=None):
        # the leak checker of a sanitizer build cannot run under strace
        env = dict(ENV, ASAN_OPTIONS="detect_leaks=0") if cmd else ENV
        r = subprocess.run(cmd or [program("tierrun")], cwd=self.board, env=env, capture_output=True, timeout=60)
        OUT.add(label, r.stdout)
        OUT.add(label + " stderr", r.stderr)
        OUT.logs(self.board, label)
        return r


class ProfilePaths(SecureBoard):
    IDS = [b"../x", b"../../y", b"a/b", b"a\\b", b"..\\x", b"..\\..\\y", b"c\0d", b"/etc/z", b"GOOD"]

    def test_ids_that_leave_the_profile_directory_have_no_profile(self):
        profile = os.path.join(self.board, "PROFILE")
        for n in os.listdir(profile):
            os.unlink(os.path.join(profile, n))
        # Files that a followed path would find.
        planted = [os.path.join(self.board, "x.PRF"), os.path.join(self.outer, "y.PRF"),
                   os.path.join(profile, "a", "b.PRF"), os.path.join(profile, "a\\b.PRF"),
                   os.path.join(profile, "..\\x.PRF"), os.path.join(profile, "c.PRF"),
                   os.path.join(profile, "GOOD.PRF")]
        os.makedirs(os.path.join(profile, "a"))
        for p in planted:
            write(p, b"profile")
        write(self.path("TIERRUN.DAT"), plain_table())
        write(self.path("FLAGS.TXT"), b"000>PLAIN\r\n001>PROFILED\r\n\x1a")
        self.set_members([member_record(i, b"H%d" % k, b"pw%dpw%dpw" % (k, k)) for k, i in enumerate(self.IDS)])
        strace = shutil.which("strace")
        trace = os.path.join(self.outer, "trace")
        cmd = [strace, "-f", "-qq", "-e", "trace=%file", "-o", trace, program("tierrun")] if strace else None
        model = copy_for_model(self.board)
        self.addCleanup(remove_board, model)
        r = self.tierrun("profile paths", cmd)
        OUT.count("hostile IDs", len(self.IDS))
        self.assertEqual(r.returncode, 0, r.stderr)
        after = read(self.path("USER.DAT"))
        ranks = [mask(after, k) for k in range(len(self.IDS))]
        # Only GOOD reaches the grade that needs a profile; every other ID stays on grade 0.
        self.assertEqual(ranks, [0x0001] * (len(self.IDS) - 1) + [0x0002])
        self.assertEqual(after, expected_run(model, run_date(r.stderr))[0])
        for p in planted:
            self.assertEqual(read(p), b"profile")  # nothing written to them either
        if strace:
            # Profile existence comes from one listing: no profile path is ever opened or looked up.
            calls = read(trace).decode("utf-8", "replace").splitlines()
            self.assertEqual([c for c in calls if ".PRF" in c or "/etc/z" in c or "../" in c], [])
            self.assertTrue(any('"PROFILE"' in c for c in calls))  # the one listing


class EscapesInTexts(SecureBoard):
    """Handles and grade names full of terminal controls."""

    def hostile_board(self):
        names = [b"%03d>" % g + HOSTILE[g % len(HOSTILE)] + b"N%d" % g for g in range(16)]
        # quoted, so that a CR stays inside its name instead of ending the item
        write(self.path("FLAGS.TXT"), b"".join(b'"' + n + b'"\r\n' for n in names) + b"\x1a")
        write(self.path("TIERRUN.DAT"), plain_table())
        records = []
        for k, h in enumerate(HOSTILE):
            records.append(member_record(b"ID" + h[:4], (b"<" + h + b">")[:16], PASSWORDS[k % len(PASSWORDS)],
                                         rank=0x0001 if k % 2 else 0x0004))
        self.set_members(records)
        OUT.count("hostile texts", 16 + len(records))
        return len(records)

    def check_report_lines(self, lines, count):
        for k in range(count):
            line = lines[k]
            self.assertTrue(line.startswith("(%5d)  " % (k + 1)), line)
            self.assertEqual(line.index("Acc /"), 42, line)  # every field where it belongs
            self.assertIn("?", line[9:35])

    def test_report_into_a_file(self):
        count = self.hostile_board()
        r = self.tierrun("report to file")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(raw_controls(r.stdout), [])
        self.assertNotIn(b"\x1b", r.stdout)
        lines = r.stdout.decode().split("\n")
        self.check_report_lines(lines[1:], count)

    def test_report_in_tmux(self):
        count = self.hostile_board()
        raw = os.path.join(self.outer, "raw")
        flag = os.path.join(self.outer, "go")
        cmd = "while [ ! -e %s ]; do sleep 0.02; done; %s" % (flag, program("tierrun"))
        with Session(cmd, cwd=self.board) as s:
            s.pipe_output(raw)
            write(flag, b"")
            self.assertEqual(s.exit_status(timeout=60), 0)
            scr, _ = s.settled_screen()
            OUT.add("tierrun tmux screen", str(scr))
            data = s.piped()
        OUT.add("tierrun tmux raw", data)
        self.assertEqual(raw_controls(data), [], data[:300])
        self.assertEqual(data.count(b"\x1b[2J"), 1)  # the console's own clear at start-up, never one from a name
        self.assertNotIn(b"\x1b]", data)
        rows = scr.rows()
        self.assertTrue(rows[0].startswith("会員レベル設定"), scr)
        self.check_report_lines(rows[1:], count)

    def check_editor(self, tool, first_row, keys=()):
        raw = os.path.join(self.outer, "raw-" + tool)
        flag = os.path.join(self.outer, "go-" + tool)
        cmd = "while [ ! -e %s ]; do sleep 0.02; done; %s" % (flag, program(tool))
        before = {n: read(self.path(n)) for n in os.listdir(self.others)}
        with Session(cmd, cwd=self.board) as s:
            s.pipe_output(raw)
            write(flag, b"")
            s.wait_for(lambda sc: sc.text(0, first_row + 15, 4) == "015>")
            # The last row's label can be drawn before its cells: the whole screen
            # once the editor waits for a key with everything drawn.
            scr, _ = s.settled_screen()
            for k in keys:
                s.send_bytes(k) if isinstance(k, bytes) else s.send_keys(k)
            if keys:
                s.wait_for(lambda sc: "ZZ" in sc)
                scr, _ = s.settled_screen()
            OUT.add(tool + " tmux screen", str(scr))
            s.send_keys("C-c")
            self.assertEqual(s.exit_status(), 130)
            data = s.piped()
        OUT.add(tool + " tmux raw", data)
        # one bell: the break's own, after the text
        self.assertEqual(raw_controls(data, allow_bell=True), [], data[:300])
        self.assertEqual(data.count(b"\x07"), 1)
        self.assertEqual(data.count(b"\x1b[2J"), 1)
        self.assertNotIn(b"\x1b]", data)
        self.assertNotIn(b"\x1bc", data)
        self.assertIn("by ナナシノ", scr.row(0))
        for g in range(16):
            shown = scr.text(0, first_row + g, 12)
            self.assertEqual(shown[:4], "%03d" % g + ">", scr)
            if len(HOSTILE[g % len(HOSTILE)]) + len(b"N%d" % g) <= 8:
                self.assertIn("N%d" % g, shown, scr)  # the text after the control is still in its place
        for n, d in before.items():
            self.assertEqual(read(self.path(n)), d, n)
        return scr

    def test_editors_in_tmux(self):
        self.hostile_board()
        scr = self.check_editor("tiertab", 5)
        for r in range(5, 21):
            self.assertIn(scr.char(77, r), ("有", "無"), scr)
        scr = self.check_editor("cugtab", 2)
        for r in range(2, 18):
            self.assertEqual(scr.text(14 + 4 * (r - 2), r, 1), "●", scr)

    def test_controls_typed_into_a_name_are_not_echoed_raw(self):
        self.hostile_board()
        keys = ["Enter", b"A\x07B\x1b]0;x\x07C\x01\x1b[2JZZ"]
        self.check_editor("tiertab", 5, keys)


class EscapesOnStderr(SecureBoard):
    """A directory name and a link target full of terminal controls, inside the
    reason of a failure line: every byte of the line on stderr is cleaned, the
    locale's multi-byte characters stay whole."""
    NAME = b"d\x1b]0;root\x07\r15 records written\x1b[2J\xc2\x9b\x9b\x7f" + "会員".encode()
    SHOWN = "d?]0;root??15 records written?[2J???会員"  # a C1 control in UTF-8 is one character

    def stderr_text(self, r):
        """stderr as text: whole UTF-8, and no control but the line ends."""
        text = unwrapped(r.stderr).decode("utf-8")  # strict: a stray byte is a failure here
        self.assertEqual(re.findall(r"[\x00-\x09\x0b-\x1f\x7f-\x9f]", text), [], text)
        return text

    def test_a_directory_name_and_a_link_target_reach_stderr_cleaned(self):
        odd = os.path.join(self.outer.encode(), self.NAME)
        os.mkdir(odd)
        # Started in that directory, which holds no board: the line names the directory it looked in.
        r = subprocess.run([program("tierrun"), "--dry-run"], cwd=odd, env=ENV, capture_output=True, timeout=60)
        OUT.add("odd directory stderr", r.stderr)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(self.stderr_text(r), r"^tierrun: OTHERS/: no such directory in .*/%s \(error 53 at \d+\)\n"
                         % re.escape(self.SHOWN))
        # The member file a link of the sysop's own into that directory, which has no directory of that name.
        users = self.path("USER.DAT").encode()
        os.unlink(users)
        os.symlink(os.path.join(odd, self.NAME, b"USER.DAT"), users)
        for label, args in (("odd link", []), ("odd link dry", ["--dry-run"])):
            with self.subTest(label):
                r = self.tierrun(label, [program("tierrun")] + args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("tierrun: OTHERS/USER.DAT: leads into %s/%s, which has no %s/ (error 53 at 68)\n"
                              % (self.outer, self.SHOWN, self.SHOWN), self.stderr_text(r))


class PasswordsNeverShown(SecureBoard):
    def test_every_way_out_of_tierrun(self):
        # Members who hold both managed grades go back to the first one: their records are written.
        ranks = (0x0003, 0x0002, 0x0003, 0x0003, 0x0004)
        records = [member_record(b"M%d" % k, b"Handle%d" % k, w, rank=rank)
                   for k, (w, rank) in enumerate(zip(PASSWORDS, ranks))]
        # More members after them than two batches of record writes (512 each), so that the
        # break at the second batch's sync ends the run before the end of the member file.
        records += [member_record(b"F%d" % k, b"Filler%d" % k, b"fill%04dpw" % k, rank=0x0003) for k in range(1100)]
        data = self.set_members(records)
        write(self.path("TIERRUN.DAT"), plain_table())
        r = self.tierrun("password run")
        self.assertEqual(r.returncode, 0)
        written = summary(r.stderr)["written"]
        self.assertGreater(written, 512, "the failures below need a second batch of record writes")
        # The same members when the run stops after it read them and reported the first
        # batch: a logged error at the sync of the second batch's journal entries, the fatal
        # display when the log cannot be written either, the break at that sync.
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace is not installed")
        users = self.path("USER.DAT")
        ways = (("password log", "error=ENOSPC", False, 1), ("password fatal", "error=ENOSPC", True, 3),
                ("password break", "signal=INT", False, 130))
        for label, fault, log_blocked, status in ways:
            with self.subTest(label):
                write(users, data)
                for name in ("TIERRUN.ERR", "TIERRUN.JNL", "TIERRUN.HIS"):
                    p = self.path(name)
                    if os.path.isdir(p):
                        os.rmdir(p)
                    elif os.path.exists(p):
                        os.unlink(p)
                if log_blocked:
                    os.mkdir(self.path("TIERRUN.ERR"))  # the log cannot be written: the fatal display
                # at the sync of the second batch's journal entries, before its records are stored
                journal = self.path("TIERRUN.JNL")
                cmd = [strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=fdatasync",
                       "-e", "inject=fdatasync:%s:when=2" % fault, "-P", journal, "-P", os.path.realpath(journal),
                       "-P", "TIERRUN.JNL", program("tierrun")]
                r = self.tierrun(label, cmd)
                self.assertEqual(r.returncode, status, r.stderr)
                # the members were read and shown: a password would have been there to leak
                self.assertIn(b"Handle0", r.stdout)
                self.assertNotEqual(read(users), data, "the first record was written")
        OUT.count("password runs", 1 + len(ways))
        # the password bytes are in the member file, so a leak would have shown
        for w in PASSWORDS:
            self.assertIn(w, data)


if __name__ == "__main__":
    unittest.main()
