"""A power cut under tierrun: the disk keeps only what each file held at its last
sync, as LevelDB's fault-injection environment drops every write not yet synced.

A preload library copies each file as it is synced and kills the run on entering a
chosen sync (before that sync is done); the board is then turned into what the disk
kept, and an undo must put back every record the disk kept. Two disks each time:
one that wrote nothing back on its own (the member file as before the run, since a
run syncs it only at its end), and one that wrote every record back before the cut,
the worst case for the journal (every record on the disk, the journal only as last
synced). The points: before the first entry's sync, between batches, before the
member file's sync, and after the run's end; then an undo cut the same way."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

import faults
from board import (RECORD, SUMMARY_RE, copy_for_model, expected_run, make_board, mask_bytes, offset_of, preload, program,
                   read, records_written, remove_board, run_date, stderr_errors, tool_today, unwrapped, write)

ENV = dict(os.environ, LC_ALL="C.UTF-8")
ENV.pop("NO_COLOR", None)
RUN_FILES = ("USER.DAT", "TIERRUN.JNL", "TIERRUN.HIS")
BATCH = 512  # the members of one batch: one read-ahead window, one sync of the journal
FIGURES = faults.Figures("power cuts")


def tearDownModule():
    FIGURES.report()


class PowerCut(unittest.TestCase):
    members = 3000

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="tier-power-")
        cls.shim = faults.power_shim(cls.scratch)
        if cls.shim is None:
            shutil.rmtree(cls.scratch, True)
            raise unittest.SkipTest("no C compiler for the preload library")
        cls.board = make_board(members=cls.members, seed=71)
        cls.others = os.path.join(cls.board, "OTHERS")
        cls.users = os.path.join(cls.others, "USER.DAT")
        cls.old = read(cls.users)
        cls.model_board = copy_for_model(cls.board)
        cls.models = {}
        cls.new, cls.written, cls.batches = cls.model(tool_today())

    @classmethod
    def model(cls, day):
        """(USER.DAT after a whole run, the records it writes, their batches) on day."""
        if day not in cls.models:
            written = records_written(cls.model_board, day)
            cls.models[day] = (expected_run(cls.model_board, day)[0], written, sorted({i // BATCH for i in written}))
        return cls.models[day]

    def on_the_runs_day(self, r, first, last):
        """The model of the day the run r used: its summary's, or for a run killed before it
        said it, the day of the tools' clock around it (the one the member file fits, should
        midnight have come in between)."""
        if re.search(SUMMARY_RE, unwrapped(r.stderr)):
            days = [run_date(r.stderr)]
        else:
            days = sorted({first, last})
        after = read(self.users)
        for day in days:
            new = self.model(day)[0]
            if not faults.torn_records(self.old, new, after, RECORD) and \
                    faults.records_mixed(self.old, new, after, RECORD) is not None:
                break
        self.new, self.written, self.batches = self.model(day)

    @classmethod
    def tearDownClass(cls):
        remove_board(cls.board)
        remove_board(cls.model_board)
        shutil.rmtree(cls.scratch, True)

    def reset(self):
        write(self.users, self.old)
        for name in RUN_FILES[1:]:
            p = os.path.join(self.others, name)
            if os.path.exists(p):
                os.unlink(p)

    def disk(self):
        d = tempfile.mkdtemp(prefix="tier-disk-", dir=self.scratch)
        return d

    def tierrun(self, args=(), disk=None, cut=None):
        env = dict(ENV)
        if disk is not None:
            # A sanitizer build wants its runtime first; the shim only wraps the syncs.
            asan = (os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0:detect_leaks=0").lstrip(":")
            env.update(LD_PRELOAD=preload(self.shim, env), TIER_DISK=disk, TIER_CUT_AT_SYNC=str(cut or 0),
                       ASAN_OPTIONS=asan)
        first = tool_today()
        r = subprocess.run([program("tierrun"), *args], cwd=self.board, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
        if not args:
            self.on_the_runs_day(r, first, tool_today())
        return r

    def users_after(self, b):
        """USER.DAT with the records before index b written and the rest as before."""
        return self.new[:offset_of(b)] + self.old[offset_of(b):]

    def undo_lines(self):
        history = os.path.join(self.others, "TIERRUN.HIS")
        data = read(history) if os.path.exists(history) else b""
        return [line for line in data.split(b"\n") if b"\tundo of the run of " in line]

    def test_an_undo_after_a_power_cut_puts_back_every_record_the_disk_kept(self):
        self.reset()
        disk = self.disk()
        r = self.tierrun(disk=disk)
        self.assertEqual(r.returncode, 0, r.stderr)
        syncs = faults.synced_files(disk)
        journal = [k + 1 for k, name in enumerate(syncs) if name == "TIERRUN.JNL"]
        member = [k + 1 for k, name in enumerate(syncs) if name == "USER.DAT"]
        # One sync of the journal per batch of record writes, the member file's once, last.
        self.assertEqual(len(journal), len(self.batches), syncs)
        self.assertGreaterEqual(len(journal), 3)
        self.assertEqual(member, [len(syncs)], syncs)
        points = [("before the first entry's sync", journal[0], 0),
                  ("between the first two batches", journal[1], 1),
                  ("between the last two batches", journal[-1], len(journal) - 1),
                  ("before the member file's sync", member[0], len(journal)),
                  ("after the run's end", None, len(journal))]
        for label, cut, batches_written in points:
            for kept in ((), ("USER.DAT",)):
                with self.subTest(label, disk="wrote the records back" if kept else "kept only the synced"):
                    self.reset()
                    before = faults.files_of(self.others)
                    disk = self.disk()
                    r = self.tierrun(disk=disk, cut=cut)
                    self.assertEqual(r.returncode, -signal.SIGKILL if cut else 0, r.stderr)
                    # Until the cut, the records of the batches whose entries were synced, and no other.
                    first_unwritten = (self.batches[batches_written] * BATCH if batches_written < len(self.batches)
                                       else self.members)
                    self.assertEqual(read(self.users), self.users_after(first_unwritten))
                    faults.cut_power(self.others, before, disk, RUN_FILES, kept)
                    on_disk = read(self.users)
                    if not kept:
                        self.assertEqual(on_disk, self.new if cut is None else self.old)
                    u = self.tierrun(("--undo",))
                    if on_disk != self.old:
                        self.assertEqual(u.returncode, 0, u.stderr)
                    elif u.returncode != 0:  # no record on the disk: a journal lost with them is no loss
                        self.assertEqual(stderr_errors(u.stderr), [(53, 150)], u.stderr)
                        self.assertFalse(os.path.exists(os.path.join(self.others, "TIERRUN.JNL")))
                    self.assertEqual(read(self.users), self.old, "the undo put back every record on the disk")
                    FIGURES.add("power cuts")

    def test_an_undo_cut_before_it_marks_the_run_undone_is_finished_by_the_next(self):
        self.reset()
        r = self.tierrun()
        self.assertEqual(r.returncode, 0, r.stderr)
        changed = sum(1 for i in self.written if mask_bytes(self.new, i) != mask_bytes(self.old, i))
        after_run = read(self.users)
        disk = self.disk()
        self.tierrun(("--undo",), disk=disk)  # only to learn the undo's syncs
        syncs = faults.synced_files(disk)
        self.assertEqual(syncs, ["TIERRUN.JNL", "USER.DAT"], "the mark before the first write, the records before "
                                                             "the mark undone")
        for kept in ((), ("USER.DAT",)):
            with self.subTest(disk="wrote the records back" if kept else "kept only the synced"):
                self.reset()
                r = self.tierrun()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(read(self.users), after_run)
                before = faults.files_of(self.others)
                disk = self.disk()
                u = self.tierrun(("--undo",), disk=disk, cut=2)
                self.assertEqual(u.returncode, -signal.SIGKILL, u.stderr)
                faults.cut_power(self.others, before, disk, RUN_FILES, kept)
                self.assertEqual(read(self.users), self.old if kept else after_run)
                self.assertEqual(self.undo_lines(), [], "the cut undo appended no history")
                u = self.tierrun(("--undo",))
                self.assertEqual(u.returncode, 0, u.stderr)
                self.assertIn(b"it finished the undo begun ", u.stderr)
                self.assertIn(b": %d put back, 0 left alone" % changed, u.stderr)
                self.assertEqual(read(self.users), self.old)
                self.assertEqual(len(self.undo_lines()), changed, "one history line per record put back")
                u = self.tierrun(("--undo",))
                self.assertIn(b"nothing left to undo", u.stderr)
                FIGURES.add("power cuts")


if __name__ == "__main__":
    unittest.main()
