"""The journal, the undo and the history over a sysop's week: several runs undone
one after the other, a member file restored from a copy, IDs holding NUL bytes,
a history grown huge or cut short, and the board's owner cutting or rewriting
the journal beside a run or an undo that waits on its output while the host
goes on changing records."""

import datetime
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import types
import unittest
import zlib

import faults

from board import (ID, ID_WIDTH, MASK, make_board, mask, member, offset_of, preload, program, read, read_grades, record,
                   remove_board, set_counts, set_last_date, set_mask, stderr_errors, summary, tool_now, tool_today,
                   unwrapped, write)

ENV = dict(os.environ, LC_ALL="C.UTF-8")
ENV.pop("NO_COLOR", None)
HEADER = 64  # a run's header in the journal
ENTRY = 16


def journal_runs(data):
    """(offset, state, entries, capacity) of each run in a journal's bytes."""
    out, at = [], 0
    while at + HEADER <= len(data) and data[at:at + 8] == b"TIERJNL2":
        state, entries, capacity = struct.unpack_from("<III", data, at + 8)
        out.append((at, state, entries, capacity))
        at += HEADER + ENTRY * capacity
    return out


def nonce(data, at):
    """The nonce a run drew for its header at offset at."""
    return struct.unpack_from("<Q", data, at + 40)[0]


def listed_runs(listing):
    """The rows of --undo --list (each whole again), oldest first, without their numbers (1 the newest)."""
    rows = [re.fullmatch(r"(\d+) +(\d{4}-.*)", line) for line in unwrapped(listing).decode().splitlines()]
    rows = [m for m in rows if m]
    assert [int(m.group(1)) for m in rows] == list(range(1, len(rows) + 1)), rows
    return [m.group(2) for m in reversed(rows)]


def current_grade(grades, rec):
    """The member's grade as the run takes it: the highest managed grade held, else the highest held."""
    m = member(rec)
    held = [j for j in range(16) if m["rank"] >> j & 1]
    managed = [j for j in held if grades[j]["order"] > 0 and grades[j]["kind"] in (0, m["kind"])]
    return max(managed or held or [16])


def undo_lines(history, run_started):
    """The lines of the history that the undo of the run started then wrote."""
    data = read(history) if os.path.exists(history) else b""
    return [line for line in data.split(b"\n") if line.endswith(b"\tundo of the run of " + run_started)]


class Board(unittest.TestCase):
    members = 300

    def setUp(self):
        self.board = make_board(members=self.members, seed=61)
        self.addCleanup(remove_board, self.board)
        self.users = os.path.join(self.board, "OTHERS", "USER.DAT")
        self.journal = os.path.join(self.board, "OTHERS", "TIERRUN.JNL")
        self.history = os.path.join(self.board, "OTHERS", "TIERRUN.HIS")

    def tierrun(self, *args, **kw):
        kw.setdefault("capture_output", True)
        return subprocess.run([program("tierrun"), *args], cwd=self.board, env=ENV, timeout=60, **kw)

    def ok(self, *args):
        r = self.tierrun(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r


class UndoChain(Board):
    def test_each_undo_takes_the_run_before_the_last_one_undone(self):
        before = read(self.users)
        self.ok()
        after_first = bytearray(read(self.users))
        changed = [i for i in range(self.members) if mask(after_first, i) != mask(before, i)]
        self.assertGreater(len(changed), 20)
        # The host gives 20 members their old grade back; the copy is put in place
        # under the old name (a new inode, as a restore or an editor's save makes).
        host = bytearray(after_first)
        for i in changed[:20]:
            set_mask(host, i, mask(before, i))
        write(self.users + ".new", bytes(host))
        os.rename(self.users + ".new", self.users)
        self.ok()  # gives the 20 their new grade again
        self.assertEqual(read(self.users), bytes(after_first))

        rows = listed_runs(self.ok("--undo", "--list").stdout)
        self.assertEqual(len(rows), 2, rows)
        self.assertIn("the next --undo undoes it", rows[1])
        self.assertNotIn("undone", rows[0] + rows[1])

        u = self.ok("--undo")
        self.assertEqual(read(self.users), bytes(host), "the second run undone: the host's 20 as it left them")
        self.assertEqual(summary_counts(u.stderr), (20, 0))
        u = self.ok("--undo")
        self.assertEqual(read(self.users), before, "then the first run")
        self.assertEqual(summary_counts(u.stderr), (len(changed) - 20, 20))
        last = self.ok("--undo")
        self.assertIn(b"nothing left to undo", last.stderr)
        self.assertEqual(read(self.users), before)
        rows = listed_runs(self.ok("--undo", "--list").stdout)
        self.assertTrue(all("undone" in r for r in rows), rows)

    def test_ids_with_nul_bytes_are_put_back(self):
        data = bytearray(read(self.users))
        for i in range(0, self.members, 3):
            data[offset_of(i, ID):offset_of(i, ID + ID_WIDTH)] = b"\x08A\x00B\x00\x00C%02d" % (i % 100)
        write(self.users, bytes(data))
        self.ok()
        self.assertNotEqual(read(self.users), bytes(data))
        u = self.ok("--undo")
        self.assertEqual(read(self.users), bytes(data))
        self.assertIn(b" 0 left alone", u.stderr)

    def test_a_record_given_to_another_member_keeps_its_mask(self):
        before = read(self.users)
        self.ok()
        after = bytearray(read(self.users))
        i = next(i for i in range(self.members) if mask(after, i) != mask(before, i))
        after[offset_of(i, ID) + 1:offset_of(i, ID + ID_WIDTH)] = b"NEWMEMBR"
        write(self.users, bytes(after))
        r = self.ok("--undo")
        self.assertEqual(record(read(self.users), i), record(after, i))
        self.assertIn("given to another member since the run: left alone", r.stdout.decode())

    def test_a_record_cut_off_the_file_is_said_to_be_cut_off(self):
        before = read(self.users)
        self.ok()
        after = read(self.users)
        last = [i for i in range(self.members) if mask(after, i) != mask(before, i)][-1]
        write(self.users, after[:offset_of(last)])  # the host cuts the file before that record
        r = self.ok("--undo")
        line = next(x for x in r.stdout.decode().splitlines() if x.startswith("(%5d)" % (last + 1)))
        self.assertIn("cut off the member file since the run: left alone", line)

    def test_a_bit_the_host_adds_after_the_run_makes_the_undo_leave_that_record_alone(self):
        before = read(self.users)
        self.ok()
        after = bytearray(read(self.users))
        changed = [i for i in range(self.members) if mask(after, i) != mask(before, i)]
        i = changed[len(changed) // 2]
        bit = next(1 << b for b in range(15, -1, -1) if not mask(after, i) & (1 << b))
        set_mask(after, i, mask(after, i) | bit)  # the record still holds every bit the run left, and one more
        write(self.users, bytes(after))
        r = self.ok("--undo")
        now = read(self.users)
        self.assertEqual(mask(now, i), mask(after, i), "the host's bit and the run's grade stay")
        self.assertTrue(all(mask(now, k) == mask(before, k) for k in changed if k != i))
        line = next(x for x in r.stdout.decode().splitlines() if x.startswith("(%5d)" % (i + 1)))
        self.assertIn("changed since the run: left alone", line)
        self.assertEqual(summary_counts(r.stderr), (len(changed) - 1, 1))

    def test_an_entry_no_run_could_have_written_is_damage(self):
        before = read(self.users)
        self.ok()
        after = read(self.users)
        journal = read(self.journal)
        at = journal_runs(journal)[-1][0]
        first = at + HEADER  # the first entry
        i = struct.unpack_from("<H", journal, first)[0] - 1
        old, new = struct.unpack_from("<HH", journal, first + 2)
        self.assertEqual((old, new), (mask(before, i), mask(after, i)))
        host = bytearray(after)
        set_mask(host, i, 0xFFFF)
        for label, masks, users in (("every grade given back", (0xFFFF, new), after),
                                    ("every grade left by the run", (old, 0xFFFF), bytes(host)),
                                    ("a grade no run manages taken", (old, new ^ 0x8000), after)):
            with self.subTest(label):
                crafted = bytearray(journal)
                struct.pack_into("<HH", crafted, first + 2, *masks)
                write(self.journal, bytes(crafted))
                write(self.users, users)
                for args in (("--undo",), ("--undo", "--dry-run")):
                    r = self.tierrun(*args)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(stderr_errors(r.stderr), [(55, 150)])
                    self.assertIn(b"holds masks no run could have written", r.stderr)
                self.assertEqual(read(self.users), users, "nothing undone")
                self.assertEqual(journal_runs(read(self.journal))[-1][1], 2, "not marked")
        # A journal of a tierrun that kept no managed grades in its headers is undone as before.
        older = bytearray(journal)
        older[at + 48:at + 53] = bytes(5)
        write(self.journal, bytes(older))
        write(self.users, after)
        self.ok("--undo")
        self.assertEqual(read(self.users), before)

    def test_damage_after_the_last_run_is_refused_whatever_its_first_bytes(self):
        self.ok()
        whole = read(self.journal)
        room = HEADER + ENTRY * 9999  # what a run killed before its header was whole leaves, in zeros
        for tail in (b"\0" * 8 + b"not a run", b"\0" * 64 + b"\x01", bytes(room + 1)):
            with self.subTest(tail=tail[:12] + b"... %d bytes" % len(tail)):
                write(self.journal, whole + tail)
                for args in (("--undo",), ("--undo", "--dry-run")):
                    r = self.tierrun(*args)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertEqual(stderr_errors(r.stderr), [(55, 150)])
                    self.assertIn(b"is damaged after its last whole run (%d bytes" % len(tail), unwrapped(r.stderr))
                check = self.tierrun("--check").stdout.decode()
                self.assertIn("damaged past its last run", check)
        write(self.journal, whole + bytes(room))
        self.assertNotIn("damaged", self.tierrun("--check").stdout.decode())
        r = self.ok("--undo", "--dry-run")
        self.assertIn(b"undo of the run of ", r.stderr)

    def test_the_journal_keeps_the_last_runs_and_its_size_follows_them(self):
        before = read(self.users)
        nonces = []  # of each run, as it drew it
        for n in range(17):
            write(self.users, before)  # every run has records to write
            self.ok()
            data = read(self.journal)
            runs = journal_runs(data)
            nonces.append(nonce(data, runs[-1][0]))
            self.assertTrue(1 <= len(runs) <= 16, (n, len(runs)))
            self.assertEqual(os.path.getsize(self.journal), sum(HEADER + ENTRY * e for _, _, e, _ in runs))
            self.assertTrue(all(e == c and s == 2 for _, s, e, c in runs), runs)
        # Sixteen runs in place; the seventeenth writes the file anew with the last eight and adds its own.
        self.assertEqual([nonce(data, at) for at, _, _, _ in runs], nonces[8:])

    def test_a_run_that_writes_nothing_leaves_the_journal_as_it_was(self):
        self.ok()
        journal = read(self.journal)
        names = os.path.join(self.board, "OTHERS", "FLAGS.TXT")
        shutil.move(names, names + ".away")
        r = self.tierrun()
        self.assertEqual(stderr_errors(r.stderr), [(53, 18)])
        shutil.move(names + ".away", names)
        self.assertEqual(self.tierrun("--dry-run").returncode, 0)
        self.assertEqual(read(self.journal), journal)
        self.assertEqual(len(journal_runs(journal)), 1)

    def test_an_undo_refuses_a_journal_damaged_after_its_last_whole_run(self):
        self.ok()
        self.ok()
        before = read(self.users)
        data = bytearray(read(self.journal))
        last = journal_runs(data)[-1][0]
        struct.pack_into("<I", data, last + 12, 9000)  # a count past its room
        write(self.journal, bytes(data))
        for args in (("--undo",), ("--undo", "--dry-run")):
            r = self.tierrun(*args)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertEqual(stderr_errors(r.stderr), [(55, 150)])
            self.assertIn(b"is damaged after its last whole run", r.stderr)
        self.assertEqual(read(self.users), before)

    def test_an_undo_whose_report_cannot_be_written_is_a_failure(self):
        self.ok()
        for args in (("--undo", "--dry-run"), ("--undo",)):
            with self.subTest(args=args):
                r = subprocess.run(["bash", "-c", 'exec "$0" "$@" > /dev/full', program("tierrun"), *args],
                                   cwd=self.board, env=ENV, capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 5, r.stderr)
                self.assertIn(b"the report could not be written in full", r.stderr)
                self.assertIn(b"tierrun: undo of the run of ", r.stderr)


def summary_counts(stderr):
    """(put back, left alone) from an undo's summary line."""
    line = [x for x in unwrapped(stderr).decode().splitlines() if x.startswith("tierrun: undo of the run of ")][-1]
    m = re.search(r": (\d+) (?:put back|would be put back), (\d+) left alone", line)
    return int(m.group(1)), int(m.group(2))


class ChosenRun(Board):
    """--undo N: run A, then the host gives 20 of A's members their old grade back, a
    copy of the member file is made, and run B gives those 20 A's grade again."""

    def two_runs(self):
        self.before = read(self.users)
        self.ok()
        self.after_a = read(self.users)
        self.changed = [i for i in range(self.members) if mask(self.after_a, i) != mask(self.before, i)]
        copy = bytearray(self.after_a)
        for i in self.changed[:20]:
            set_mask(copy, i, mask(self.before, i))
        self.copy = bytes(copy)  # the copy made before B
        write(self.users, self.copy)
        self.ok()
        self.assertEqual(read(self.users), self.after_a)

    def test_an_older_run_is_undone_after_a_restore_from_before_the_newest(self):
        self.two_runs()
        write(self.users, self.copy)  # the copy put back: none of B's records holds what B left
        for args in (("--undo",), ("--undo", "--dry-run")):
            r = self.tierrun(*args)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertEqual(stderr_errors(r.stderr), [(55, 150)])
            said = unwrapped(r.stderr)
            self.assertIn(b"is this the board it ran on?", said)
            self.assertIn(b"undo the run before it by its number: tierrun --undo 2)", said)
        journal = read(self.journal)
        dry = self.ok("--undo", "2", "--dry-run")
        self.assertEqual(summary_counts(dry.stderr), (len(self.changed) - 20, 20))
        self.assertEqual((read(self.users), read(self.journal)), (self.copy, journal), "a dry run writes nothing")
        u = self.ok("--undo", "2")
        self.assertEqual(summary_counts(u.stderr), (len(self.changed) - 20, 20))
        self.assertEqual(read(self.users), self.before, "A undone; the 20 the copy holds were left alone")
        rows = listed_runs(self.ok("--undo", "--list").stdout)
        self.assertRegex(rows[0], r"  undone ")
        self.assertRegex(rows[1], r"  done; the next --undo undoes it$")
        again = self.ok("--undo", "2")
        self.assertIn(b"was undone", again.stderr)
        self.assertIn(b"already; nothing undone", unwrapped(again.stderr))
        self.assertEqual(read(self.users), self.before)

    def test_an_older_run_is_refused_while_the_newer_runs_changes_stand(self):
        self.two_runs()
        journal = read(self.journal)
        for args in (("--undo", "2"), ("--undo", "2", "--dry-run")):
            r = self.tierrun(*args)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertEqual(stderr_errors(r.stderr), [(55, 152)])
            self.assertRegex(unwrapped(r.stderr).decode(),
                             r"20 records the run of \S+ \S+ changed still hold what the newer run 1 \(of \S+ \S+\) "
                             r"left: undo run 1 first \(tierrun --undo 1\)")
            self.assertEqual((read(self.users), read(self.journal)), (self.after_a, journal), "nothing written")
        self.assertEqual(summary_counts(self.ok("--undo", "1").stderr), (20, 0))
        self.assertEqual(read(self.users), self.copy)
        # B undone, its 20 hold their grade from before A again: A's undo leaves them alone.
        self.assertEqual(summary_counts(self.ok("--undo", "2").stderr), (len(self.changed) - 20, 20))
        self.assertEqual(read(self.users), self.before)

    def test_the_runs_are_numbered_from_the_newest_and_a_wrong_number_is_a_usage_error(self):
        self.two_runs()
        listing = self.ok("--undo", "--list").stdout.decode().splitlines()
        self.assertEqual(listing[1], "no.  run of               records  changed  state")
        self.assertRegex(listing[2], r"^1    \d{4}-\d\d-\d\d \d\d:\d\d:\d\d +20 +20  done; the next --undo undoes it$")
        self.assertRegex(listing[3], r"^2    \d{4}-\d\d-\d\d \d\d:\d\d:\d\d +%d +%d  done$"
                         % (len(self.changed), len(self.changed)))
        journal = read(self.journal)
        for args, words in ((["--undo", "0"], b"--undo N takes the number of a run, 1 the newest"),
                            (["--undo", "x2"], b"--undo N takes the number of a run, 1 the newest"),
                            (["--undo", "1000"], b"--undo N takes the number of a run, 1 the newest"),
                            (["--undo", "1", "2"], b"--undo takes one run number at most"),
                            (["--undo", "--list", "1"], b"--undo --list takes no run number"),
                            (["--undo", "3"], b"tierrun: --undo 3: the journal keeps 2 runs"),
                            (["--dry-run", "--undo", "3"], b"tierrun: --undo 3: the journal keeps 2 runs")):
            with self.subTest(args=args):
                r = self.tierrun(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(words, unwrapped(r.stderr))
                self.assertEqual((read(self.users), read(self.journal)), (self.after_a, journal))
        # --undo 1 is --undo alone while the newest run is not undone.
        self.assertEqual(summary_counts(self.ok("--undo", "1").stderr), (20, 0))

    def test_the_undo_says_whether_the_table_the_run_used_is_still_in_place(self):
        table_path = os.path.join(self.board, "OTHERS", "TIERRUN.DAT")
        names_path = os.path.join(self.board, "OTHERS", "FLAGS.TXT")
        table = read(table_path)
        self.ok()
        journal = read(self.journal)
        at = journal_runs(journal)[-1][0]
        # Byte 53 says the digests are kept; 56..59 the table's 16 records with their unused bytes zero.
        records = b"".join(table[g * 32:g * 32 + 20] + bytes(12) for g in range(16))
        self.assertEqual(journal[at + 53:at + 56], b"\x01\0\0")
        self.assertEqual(struct.unpack_from("<I", journal, at + 56)[0], zlib.crc32(records))
        same = b"tonight's run will make the same changes again"
        changed = b"The grade table has been changed since that run: tonight's run decides by the table now in place."
        renamed = read(names_path).replace(b">", b">X", 1)
        changed_table = bytearray(table)
        struct.pack_into("<h", changed_table, 2, struct.unpack_from("<h", table, 2)[0] + 1)
        for label, files, words in (("as it ran", (table, read(names_path)), same),
                                    ("a name changed only", (table, renamed), same),
                                    ("a threshold changed", (bytes(changed_table), read(names_path)), changed)):
            with self.subTest(label):
                write(table_path, files[0])
                write(names_path, files[1])
                out = unwrapped(self.ok("--undo", "--dry-run").stdout)
                self.assertIn(words, out)
                self.assertNotIn(changed if words == same else same, out)
        # A section of a tierrun that kept no digest: nothing said either way.
        old = bytearray(journal)
        old[at + 53:at + 64] = bytes(11)
        write(self.journal, bytes(old))
        out = self.ok("--undo").stdout
        self.assertNotIn(b"tonight's run", unwrapped(out))


class KilledUndo(Board):
    """Run A, run B, and the undo of B killed: half way, after its last record write, after
    its history. The next undo finishes B's (its history lines once each) and the one after
    goes on to A."""

    members = 400

    def setUp(self):
        super().setUp()
        scratch = tempfile.mkdtemp(prefix="tier-shim-")
        self.addCleanup(shutil.rmtree, scratch, True)
        self.kill_shim = faults.kill_shim(scratch)
        self.power_shim = faults.power_shim(scratch)
        if self.kill_shim is None or self.power_shim is None:
            self.skipTest("no C compiler for the preload libraries")
        self.disk = scratch

    def preloaded(self, shim, **extra):
        # A sanitizer build wants its runtime first; the shims only wrap a few calls.
        asan = (os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0:detect_leaks=0").lstrip(":")
        return dict(ENV, LD_PRELOAD=preload(shim, ENV), ASAN_OPTIONS=asan, **extra)

    def two_runs(self):
        """Runs A and B (in two different seconds, so their undos' lines differ); returns the
        masks before A and after A, and each run's start as the undo names it."""
        start_a = self.started(self.ok())
        after_a = read(self.users)
        host = bytearray(after_a)
        today = tool_today()
        for i in range(0, self.members, 2):  # the host counts these members' visits: run B climbs them
            set_counts(host, i, 30000, 30000, 30000, 1)
            set_last_date(host, i, today)
        write(self.users, bytes(host))
        # Run B in a later second of the tools' clock than A (a tool's time() may lag the
        # clock the test reads by a tick: a little more than the second is waited for).
        while (tool_now() - datetime.timedelta(milliseconds=50)).strftime("%Y-%m-%d %H:%M:%S").encode() <= start_a:
            time.sleep(0.01)
        start_b = self.started(self.ok())
        self.assertNotEqual(start_a, start_b)
        return after_a, start_a, start_b

    @staticmethod
    def started(r):
        return summary_started(r.stderr)

    def masks(self, data):
        return [mask(data, i) for i in range(self.members)]

    def test_the_next_undo_finishes_a_killed_one_and_the_one_after_undoes_the_run_before(self):
        before = read(self.users)
        self.ok()
        n_a = summary_counts(self.ok("--undo", "--dry-run").stderr)[0]
        write(self.users, before)
        os.unlink(self.journal)
        # How each kill lands: pwrite 1 is the mark before the first record write, 2..n+1 the
        # records, n+2 the mark "history appended", n+3 the mark "undone"; sync 1 is the
        # journal's, sync 2 the member file's, before the history.
        kills = [("half way", "pwrite", lambda n: 1 + n // 2),
                 ("after its last record write", "sync", lambda n: 2),
                 ("after its history", "pwrite", lambda n: n + 2),
                 ("before its last mark", "pwrite", lambda n: n + 3)]
        for label, how, at in kills:
            with self.subTest(label):
                write(self.users, before)
                for f in (self.journal, self.history):
                    if os.path.exists(f):
                        os.unlink(f)
                after_a, start_a, start_b = self.two_runs()
                n_b = summary_counts(self.ok("--undo", "--dry-run").stderr)[0]
                self.assertGreater(n_b, 20)
                if how == "pwrite":
                    env = self.preloaded(self.kill_shim, TIER_KILL_AT_WRITE=str(at(n_b)))
                else:
                    env = self.preloaded(self.power_shim, TIER_DISK=self.disk, TIER_CUT_AT_SYNC=str(at(n_b)))
                r = subprocess.run([program("tierrun"), "--undo"], cwd=self.board, env=env, capture_output=True,
                                   timeout=60)
                self.assertEqual(r.returncode, -signal.SIGKILL, r.stderr)
                appended = len(undo_lines(self.history, start_b))
                self.assertEqual(appended, n_b if label in ("after its history", "before its last mark") else 0)

                rows = listed_runs(self.ok("--undo", "--list").stdout)
                self.assertEqual(len(rows), 2, rows)
                self.assertIn("undo stopped part way; --undo finishes it", rows[1])
                self.assertNotIn("undone", rows[0])

                u = self.ok("--undo")
                self.assertIn(b"it finished the undo begun ", u.stderr)
                self.assertEqual(summary_counts(u.stderr), (n_b, 0))
                self.assertEqual(self.masks(read(self.users)), self.masks(after_a))
                self.assertEqual(len(undo_lines(self.history, start_b)), n_b, "one line per record put back")
                rows = listed_runs(self.ok("--undo", "--list").stdout)
                self.assertIn("undone", rows[1])
                self.assertIn("the next --undo undoes it", rows[0])

                u = self.ok("--undo")
                self.assertNotIn(b"it finished", u.stderr)
                self.assertEqual(summary_counts(u.stderr), (n_a, 0))
                self.assertEqual(self.masks(read(self.users)), self.masks(before))
                self.assertEqual(len(undo_lines(self.history, start_a)), n_a)
                self.assertEqual(len(undo_lines(self.history, start_b)), n_b)
                self.assertIn(b"nothing left to undo", self.ok("--undo").stderr)


def summary_started(stderr):
    """The start of a run as its summary line gives it (bytes)."""
    return summary_line_of(stderr).split(b": ")[1]


def summary_line_of(stderr):
    return [x for x in stderr.splitlines() if re.match(rb"tierrun: \d{4}-", x)][-1]


class History(Board):
    def test_a_cut_last_line_is_ended_before_the_next_lines(self):
        write(self.history, b"2026-12-20 04:30:02\t7\tPCS00007\t1 ")  # a run killed as it appended
        self.ok()
        lines = read(self.history).split(b"\n")
        self.assertEqual(lines[0], b"2026-12-20 04:30:02\t7\tPCS00007\t1 ")
        self.assertEqual(lines[-1], b"")
        self.assertGreater(len(lines), 3)
        self.assertTrue(all(len(line.split(b"\t")) == 7 for line in lines[1:-1]), lines[:3])

    def test_a_huge_history_costs_nothing_to_append_to(self):
        with open(self.history, "wb") as f:
            f.truncate(8 << 30)  # sparse: 8 GiB of nothing
        proc = subprocess.Popen([program("tierrun")], cwd=self.board, env=ENV, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        err = proc.stderr.read()
        proc.stderr.close()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        self.assertEqual(proc.returncode, 0, err)
        self.assertLess(usage.ru_maxrss, 100 << 10, "peak resident size in KiB")
        with open(self.history, "rb") as f:
            f.seek(8 << 30)
            tail = f.read()
        self.assertEqual(tail[:1], b"\n")  # the last "line" (of NUL bytes) ended first
        self.assertTrue(tail.endswith(b"\n"))
        self.assertTrue(all(len(line.split(b"\t")) == 7 for line in tail[1:-1].split(b"\n")), tail[:300])

    def test_a_history_past_the_size_limit_is_a_failure_in_words(self):
        limit = 256 << 10  # room for the member file and the journal, not for the history's new lines
        write(self.history, b"x" * (limit - 100) + b"\n")

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        r = subprocess.run([program("tierrun")], cwd=self.board, env=ENV, capture_output=True, timeout=60,
                           preexec_fn=small_files)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual([loc for _, loc in stderr_errors(r.stderr)], [151], r.stderr)
        self.assertIn(b"OTHERS/TIERRUN.HIS", r.stderr)
        self.assertIsNotNone(summary(r.stderr))


class OwnerAtWork(Board):
    """The board's owner cuts or rewrites the journal while a run or an undo waits
    on its output; the host changes records beside a waiting undo."""

    members = 4000

    def stalled(self, args, change):
        """tierrun with its output into a pipe nobody reads, change() called once it is
        blocked there; the finished run's status and output."""
        status, out, err = faults.run_stalled([program("tierrun"), *args], self.board, ENV, change)
        return types.SimpleNamespace(returncode=status, out=out, err=unwrapped(err))

    def test_a_journal_changed_under_a_run_stops_it_before_its_next_record_write(self):
        before = read(self.users)

        def cut():
            os.truncate(self.journal, 100)

        def recount():
            with open(self.journal, "r+b") as f:
                f.seek(12)
                f.write(struct.pack("<I", 9000))

        for label, change in (("cut", cut), ("count rewritten", recount)):
            with self.subTest(label):
                write(self.users, before)
                if os.path.exists(self.journal):
                    os.unlink(self.journal)
                p = self.stalled((), change)
                self.assertEqual(p.returncode, 1, p.err)
                self.assertEqual(stderr_errors(p.err), [(55, 150)])
                self.assertIn(b"OTHERS/TIERRUN.JNL", p.err)
                self.assertIsNotNone(summary(p.err), p.err)
                done = summary(p.err)
                self.assertGreater(done["written"], 0)
                self.assertLess(done["read"], self.members, "the run stopped at its next record write")
                after = read(self.users)
                self.assertEqual(after[offset_of(done["read"]):], before[offset_of(done["read"]):])

    def test_a_journal_replaced_renamed_or_removed_under_a_run_stops_it(self):
        before = read(self.users)

        def copied():  # as rsync or a restore would put it back
            shutil.copy(self.journal, self.journal + ".new")
            os.rename(self.journal + ".new", self.journal)

        def renamed():
            os.rename(self.journal, self.journal + ".old")

        def removed():
            os.unlink(self.journal)

        replaced = rb"was replaced while the run wrote it: of the (\d+) records this run wrote, the file under its " \
                   rb"name lacks the undo of (\d+); this run writes no more records"
        gone = rb"was renamed or removed while the run wrote it: no file under its name holds the undo of the (\d+) " \
               rb"records this run wrote; this run writes no more records"
        for label, change, words in (("copied and renamed over itself", copied, replaced),
                                     ("renamed", renamed, gone), ("removed", removed, gone)):
            with self.subTest(label):
                write(self.users, before)
                for f in (self.journal, self.journal + ".old"):
                    if os.path.exists(f):
                        os.unlink(f)
                p = self.stalled((), change)
                self.assertEqual(p.returncode, 1, p.err)
                self.assertEqual(stderr_errors(p.err), [(55, 150)])
                m = re.search(rb"OTHERS/TIERRUN.JNL: " + words, p.err)
                self.assertIsNotNone(m, p.err)
                done = summary(p.err)
                self.assertGreater(done["written"], 0)
                self.assertEqual(int(m.group(1)), done["written"])
                self.assertLess(done["read"], self.members, "the run stopped at its next record write")
                after = read(self.users)
                self.assertEqual(after[offset_of(done["read"]):], before[offset_of(done["read"]):])
                if change is copied:
                    self.assertEqual(int(m.group(2)), 0, "the copy was made while the run waited on its output")
                    self.assertEqual(self.ok("--undo").returncode, 0)
                    self.assertEqual(read(self.users), before, "the copy holds the undo of every record written")

    def test_a_run_stopped_part_way_keeps_its_history_and_says_what_journal_bytes_it_dropped(self):
        before = read(self.users)
        grades = read_grades(read(os.path.join(self.board, "OTHERS", "TIERRUN.DAT")).ljust(512, b"\0"))
        junk = b"\x01 not a run's journal"

        def interrupt(pid):
            os.kill(pid, signal.SIGINT)

        def recount(pid):
            with open(self.journal, "r+b") as f:
                f.seek(12)
                f.write(struct.pack("<I", 9000))

        for label, change, status in (("the break key", interrupt, 130), ("a failure", recount, 1)):
            with self.subTest(label):
                write(self.users, before)
                write(self.journal, junk)
                if os.path.exists(self.history):
                    os.unlink(self.history)
                status_, _, err = faults.run_stalled([program("tierrun")], self.board, ENV, change, pass_pid=True)
                err = unwrapped(err)
                self.assertEqual(status_, status, err)
                self.assertIn(b"OTHERS/TIERRUN.JNL: %d bytes after its last whole run were no run's journal and were "
                              b"dropped" % len(junk), err)
                after = read(self.users)
                changes = [i + 1 for i in range(self.members)
                           if current_grade(grades, record(after, i)) != current_grade(grades, record(before, i))]
                self.assertGreater(len(changes), 0)
                self.assertLess(summary(err)["read"], self.members, "stopped part way")
                lines = read(self.history).decode().splitlines() if os.path.exists(self.history) else []
                self.assertEqual([int(line.split("\t")[1]) for line in lines], changes,
                                 "one history line per change of grade written")

    def test_an_entry_count_lowered_under_an_undo_leaves_the_run_unmarked(self):
        self.ok()
        at, _, entries, _ = journal_runs(read(self.journal))[-1]

        changed = struct.unpack_from("<I", read(self.journal), at + 20)[0]

        def lower():  # a header still whole: the changed ones no more than the entries
            with open(self.journal, "r+b") as f:
                f.seek(at + 12)
                f.write(struct.pack("<I", entries - 1))
                f.seek(at + 20)
                f.write(struct.pack("<I", min(changed, entries - 1)))

        p = self.stalled(("--undo",), lower)
        self.assertEqual(p.returncode, 1, p.err)
        self.assertEqual(stderr_errors(p.err), [(55, 150)])
        self.assertIn(b"not marked undone", p.err)
        self.assertNotEqual(journal_runs(read(self.journal))[-1][1], 3, "the run is not marked undone")

    def test_an_undo_beside_the_host_leaves_the_hosts_changes(self):
        before = read(self.users)
        self.ok()
        after = read(self.users)
        changed = [i for i in range(self.members) if mask(after, i) != mask(before, i)]
        low = changed[:10]  # the undo goes newest first: these are reached last

        def host():
            with open(self.users, "r+b") as f:
                for i in low:
                    f.seek(offset_of(i, MASK))
                    f.write(struct.pack("<H", 0x4000))

        p = self.stalled(("--undo",), host)
        self.assertEqual(p.returncode, 0, p.err)
        now = read(self.users)
        for i in low:
            self.assertEqual(mask(now, i), 0x4000, "the host's change to record %d stays" % (i + 1))
        for i in changed[10:]:
            self.assertEqual(mask(now, i), mask(before, i))
        self.assertEqual(summary_counts(p.err), (len(changed) - 10, 10))

    def test_a_journal_cut_under_an_undo_is_said_and_not_reported_as_success(self):
        self.ok()

        def cut():
            os.truncate(self.journal, 10)

        p = self.stalled(("--undo",), cut)
        self.assertEqual(p.returncode, 1, p.err)
        self.assertEqual(stderr_errors(p.err), [(55, 150)])
        self.assertIn(b"not marked undone", unwrapped(p.err))
        put_back, left_alone = summary_counts(p.err)  # what it did is said all the same
        self.assertGreater(put_back, 0)


if __name__ == "__main__":
    unittest.main()
