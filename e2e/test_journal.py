"""The journal, the undo and the history over a sysop's week: several runs undone
one after the other, a member file restored from a copy, IDs holding NUL bytes,
a history grown huge or cut short, and the board's owner cutting or rewriting
the journal beside a run or an undo that waits on its output while the host
goes on changing records."""

import os
import resource
import shutil
import struct
import subprocess
import types
import unittest

import faults

from board import (ID, ID_WIDTH, MASK, make_board, mask, offset_of, program, read, record, remove_board, set_mask,
                   stderr_errors, summary, unwrapped, write)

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

        listing = self.ok("--undo", "--list").stdout.decode().splitlines()
        rows = [line for line in listing if line[:4].isdigit()]
        self.assertEqual(len(rows), 2, listing)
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
        rows = [line for line in self.ok("--undo", "--list").stdout.decode().splitlines() if line[:4].isdigit()]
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

    def test_the_journal_keeps_the_last_runs_and_its_size_follows_them(self):
        before = read(self.users)
        for n in range(17):
            write(self.users, before)  # every run has records to write
            self.ok()
            runs = journal_runs(read(self.journal))
            self.assertTrue(1 <= len(runs) <= 16, (n, len(runs)))
            self.assertEqual(os.path.getsize(self.journal), sum(HEADER + ENTRY * e for _, _, e, _ in runs))
            self.assertTrue(all(e == c and s == 2 for _, s, e, c in runs), runs)
        self.assertGreaterEqual(len(runs), 8)
        self.assertLess(len(runs), 17)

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
    words = line.split(": ")[-1].split()
    return int(words[0]), int(words[3])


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
        return types.SimpleNamespace(returncode=status, out=out, err=err)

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
