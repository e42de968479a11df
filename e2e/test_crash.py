"""Crash consistency: the tools killed with SIGKILL in the middle of their work.

tierrun on a 9999-member board is killed at random moments over its run, and
at each of its syncs (a preload library kills it on entering that call):
every record must be wholly as before or wholly as after, the new ones first,
and no byte but the grade mask may change. The editors are killed during their
save, at random moments after ESC and at each system call of the save: the
name list is the old one or the new one, never cut short; the table files
hold whole records, the new ones first, and the table is written only after
the list.

Kill moments come from a seeded generator; the seed is printed and can be set
with TIER_SEED. TIER_LONG=1 runs ten times as many trials."""

import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

import faults
from board import (RECORD, copy_for_model, expected_run, make_board, mask_bytes, offset_of, outside_mask, preload, program,
                   read, read_name_items, record, record_count, records_written, remove_board, run_date, tool_today,
                   write)
from ptyterm import PtyRun

FIGURES = faults.Figures("crash consistency")
SEED = int(os.environ.get("TIER_SEED", "0")) or random.SystemRandom().randrange(1, 1 << 30)
SCALE = 10 if faults.LONG else 1
BATCH = 512  # the members of one batch: one read-ahead window, one sync of the journal


def setUpModule():
    sys.stderr.write("\ncrash trials seeded with TIER_SEED=%d\n" % SEED)


def tearDownModule():
    FIGURES.report()


def check_records(test, old, new, actual, size, what):
    """Every record wholly old or new, the new ones first; returns how many are new."""
    test.assertEqual(len(actual), len(old), "%s changed its length" % what)
    torn = faults.torn_records(old, new, actual, size)
    lost = faults.bytes_lost(old, new, actual)
    FIGURES.add("bytes lost", lost)
    test.assertEqual(torn, [], "%s: torn records" % what)
    done = faults.records_mixed(old, new, actual, size)
    test.assertIsNotNone(done, "%s: an old record before a new one" % what)
    return done


# What a run writes besides the member file: its journal and history.
RUN_FILES = ("OTHERS/USER.DAT", "OTHERS/TIERRUN.HIS", "OTHERS/TIERRUN.JNL")


class Tierrun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.board = make_board(members=9999, seed=21)
        cls.users = os.path.join(cls.board, "OTHERS", "USER.DAT")
        cls.old = read(cls.users)
        cls.model_board = copy_for_model(cls.board)
        cls.models = {}
        cls.new, cls.written = cls.model(tool_today())
        cls.others = {k: v for k, v in faults.snapshot(cls.board).items() if k not in RUN_FILES}

    @classmethod
    def tearDownClass(cls):
        remove_board(cls.board)
        remove_board(cls.model_board)

    @classmethod
    def model(cls, day):
        """(USER.DAT after a whole run, the records it writes) for a run on day."""
        if day not in cls.models:
            cls.models[day] = (expected_run(cls.model_board, day)[0], records_written(cls.model_board, day))
        return cls.models[day]

    def on_the_runs_day(self, first, last):
        """Takes as the model the day of a run that started on the tools' day first and was
        over by last (the same day but for a run across midnight): the one whose result
        the member file is consistent with."""
        after = read(self.users)
        for day in sorted({first, last}):
            new, written = self.model(day)
            if not faults.torn_records(self.old, new, after, RECORD) and \
                    faults.records_mixed(self.old, new, after, RECORD) is not None:
                self.new, self.written = new, written
                return
        self.new, self.written = self.model(first)  # check() says what is wrong

    def reset(self):
        write(self.users, self.old)
        for f in RUN_FILES[1:]:
            if os.path.exists(os.path.join(self.board, f)):
                os.unlink(os.path.join(self.board, f))

    def check(self, board=None):
        board = board or self.board
        after = read(os.path.join(board, "OTHERS", "USER.DAT"))
        done = check_records(self, self.old, self.new, after, RECORD, "USER.DAT")
        # Nothing but the grade mask of a record differs from the old file.
        for i in range(record_count(self.old)):
            a, o = record(after, i), record(self.old, i)
            if a != o:
                self.assertEqual(outside_mask(a), outside_mask(o), "record %d" % (i + 1))
        snap = faults.snapshot(board)
        rest = {k: v for k, v in snap.items() if k not in RUN_FILES}
        self.assertEqual(rest, self.others, "no other file changes (nothing is logged)")
        # The history holds one line per change of grade, never more than were
        # written; a run killed as it appended may leave its last line cut short.
        history = snap.get("OTHERS/TIERRUN.HIS", b"")
        lines = history.split(b"\n")
        whole, cut = lines[:-1], lines[-1]
        self.assertTrue(all(len(line.split(b"\t")) == 7 for line in whole), history[-200:])
        lines = whole + ([cut] if cut else [])
        changed = sum(1 for i in range(done) if mask_bytes(self.new, i) != mask_bytes(self.old, i))
        self.assertLessEqual(len(lines), changed)
        return done

    def undo_gives_back_the_old_file(self):
        if not os.path.exists(os.path.join(self.board, "OTHERS", "TIERRUN.JNL")):
            # killed before it began its journal, so before it could write a record
            self.assertEqual(read(self.users), self.old)
            return
        r = subprocess.run([program("tierrun"), "--undo"], cwd=self.board, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(self.users), self.old, "the undo puts back every mask the killed run wrote")

    def start(self, stdout=None):
        out = open(os.devnull, "wb") if stdout is None else None
        p = subprocess.Popen([program("tierrun")], cwd=self.board, stdin=subprocess.DEVNULL,
                             stdout=out if stdout is None else stdout, stderr=subprocess.DEVNULL)
        if out:
            out.close()
        return p

    def test_kill_at_random_moments(self):
        # The run's own length first, so the kill moments spread over it.
        times = []
        for _ in range(3):
            self.reset()
            t, day = time.monotonic(), tool_today()
            p = self.start()
            self.assertEqual(p.wait(timeout=60), 0)
            times.append(time.monotonic() - t)
            self.on_the_runs_day(day, tool_today())
            self.assertEqual(read(self.users), self.new, "a whole run gives the model's result")
        typical = statistics.median(times)
        rng = random.Random(SEED)
        trials = 30 * SCALE
        partial = 0
        for n in range(trials):
            self.reset()
            delay = rng.uniform(0, typical)
            day = tool_today()
            p = self.start()
            time.sleep(delay)  # the kill moment itself, not a wait for anything
            p.send_signal(signal.SIGKILL)
            status = p.wait(timeout=60)
            self.on_the_runs_day(day, tool_today())
            with self.subTest(trial=n, delay=delay):
                self.assertIn(status, (0, -signal.SIGKILL))
                done = self.check()
                self.undo_gives_back_the_old_file()
                if status != 0:
                    self.assertLess(done, record_count(self.old) + 1)
                if 0 < done < record_count(self.old) and self.new[:offset_of(done)] != self.old[:offset_of(done)]:
                    partial += 1
        # Kills that land mid-scan for certain: the run waits on a report nobody reads, part
        # way through its members, with the records before that point written.
        for n in range(3):
            self.reset()
            day = tool_today()
            r, w = faults.stalled_pipe()
            p = self.start(stdout=w)
            os.close(w)
            try:
                faults.wait_stalled(p)
                p.send_signal(signal.SIGKILL)
                self.assertEqual(p.wait(timeout=60), -signal.SIGKILL)
            finally:
                os.close(r)
            self.on_the_runs_day(day, tool_today())
            with self.subTest(trial="stalled %d" % n):
                done = self.check()
                self.undo_gives_back_the_old_file()
                self.assertLess(0, done)
                self.assertLess(done, record_count(self.old))
                self.assertNotEqual(self.new[:offset_of(done)], self.old[:offset_of(done)], "records were written")
                partial += 1
        self.assertGreater(partial, 0, "no kill landed mid-scan")
        FIGURES.add("tierrun kill trials", trials + 3)
        FIGURES.add("tierrun kills mid-scan", partial)
        sys.stderr.write("\ntierrun: typical run %.3fs, %d of %d kills landed mid-scan\n" % (typical, partial, trials + 3))

    def test_kill_at_each_sync(self):
        # The grade masks are stored into the member file's pages, with no system call of
        # their own: the moments a kill can be placed at are the syncs, the journal's before
        # each batch's records (none of that batch stored yet), the journal's directory's
        # after the first one, and the member file's after every record.
        scratch = tempfile.mkdtemp(prefix="tier-shim-")
        self.addCleanup(shutil.rmtree, scratch, True)
        shim = faults.power_shim(scratch)
        if shim is None:
            self.skipTest("no C compiler for the kill library")
        # A sanitizer build wants its runtime first; the shim only wraps the syncs.
        asan = (os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")

        def run(**extra):
            env = dict(os.environ, LD_PRELOAD=preload(shim), ASAN_OPTIONS=asan, **extra)
            day = tool_today()
            r = subprocess.run([program("tierrun")], cwd=self.board, env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=60)
            self.on_the_runs_day(day, tool_today())
            return r

        self.reset()
        disk = tempfile.mkdtemp(prefix="tier-disk-", dir=scratch)
        self.assertEqual(run(TIER_DISK=disk).returncode, 0)
        syncs = faults.synced_files(disk)
        batches = sorted({i // BATCH for i in self.written})
        journal = [k for k, name in enumerate(syncs) if name == "TIERRUN.JNL"]
        self.assertEqual(len(journal), len(batches), syncs)
        self.assertEqual(syncs[journal[0] + 1], "OTHERS", syncs)
        self.assertEqual(syncs[-1], "USER.DAT", syncs)
        self.assertEqual(len(syncs), len(journal) + 2, syncs)
        for k, name in enumerate(syncs):
            self.reset()
            r = run(TIER_CUT_AT_SYNC=str(k + 1))
            with self.subTest(sync=k + 1, file=name):
                self.assertEqual(r.returncode, -signal.SIGKILL, r.stderr)
                self.check()
                if name == "USER.DAT":
                    first_unstored = record_count(self.old)
                elif name == "TIERRUN.JNL":
                    first_unstored = batches[journal.index(k)] * BATCH
                else:  # the directory, right after the first batch's entries
                    first_unstored = batches[0] * BATCH
                self.assertEqual(read(self.users), self.new[:offset_of(first_unstored)] +
                                 self.old[offset_of(first_unstored):])
                self.undo_gives_back_the_old_file()
        FIGURES.add("tierrun kill trials", len(syncs))


def editor_on_pty(argv, cwd):
    """An editor on an 80 x 25 pseudo-terminal in raw mode, driven step by step."""
    return PtyRun(argv, cwd=cwd, controlling=False, raw=True, term="xterm")


# The cursor cell drawn in green on grade 0: the editor is in its key loop.
READY = b"\x1b[32m\x1b[6;1H"
READY_CUG = b"\x1b[32m"


class Editors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.template = make_board(members=5, seed=4)
        grades = os.path.join(cls.template, "OTHERS", "TIERRUN.DAT")
        data = bytearray(read(grades))
        for i in range(16):  # bytes the save clears, so each record written shows
            data[32 * i + 20:32 * i + 32] = b"\x33" * 12
        write(grades, bytes(data))
        flags = bytearray((c + 3 * r) % 2 for c in range(16) for r in range(16))
        for c in range(16):
            flags[17 * c] = 0  # the save writes the diagonal as 2
        write(os.path.join(cls.template, "OTHERS", "CUGRUN.DAT"), bytes(flags))
        snap = faults.snapshot(cls.template)
        cls.old_names = snap["OTHERS/FLAGS.TXT"]
        items = read_name_items(cls.old_names)
        items[0] = b"KILLED?"
        cls.new_names = b"".join(i + b"\r\n" for i in items) + b"\x1a"
        cls.old_grades = snap["OTHERS/TIERRUN.DAT"]
        cls.new_grades = b"".join(cls.old_grades[32 * i:32 * i + 20] + b"\0" * 12 for i in range(16))
        cls.old_flags = snap["OTHERS/CUGRUN.DAT"]
        cls.new_flags = bytes(2 if k % 17 == 0 else b for k, b in enumerate(cls.old_flags))

    @classmethod
    def tearDownClass(cls):
        remove_board(cls.template)

    def fresh(self):
        board = faults.copy_board(self.template)
        self.addCleanup(remove_board, board)
        return board

    def check_tiertab(self, board):
        snap = faults.snapshot(board)
        names = snap["OTHERS/FLAGS.TXT"]
        self.assertIn(names, (self.old_names, self.new_names), "the name list is whole, old or new")
        done = check_records(self, self.old_grades, self.new_grades, snap["OTHERS/TIERRUN.DAT"], 32, "TIERRUN.DAT")
        if names == self.old_names:
            self.assertEqual(done, 0, "the table is written after the list")
        # The save keeps the table and the list it replaces before it touches either: whole,
        # the bytes the save found (the table's first 512, the part it rewrites).
        for kept, old in (("OTHERS/TIERRUN.BAK", self.old_grades[:512]), ("OTHERS/FLAGS.BAK", self.old_names)):
            self.assertIn(snap.get(kept), (old, None) if names == self.old_names else (old,), kept)
        # A temporary list may be left behind by the kill (the next save removes it); nothing else changes.
        template = faults.snapshot(self.template)
        others = (set(snap) | set(template)) - {"OTHERS/FLAGS.TXT", "OTHERS/TIERRUN.DAT", "OTHERS/.FLAGS.TXT.new",
                                                "OTHERS/TIERRUN.BAK", "OTHERS/FLAGS.BAK", "OTHERS/.TIERRUN.BAK.new",
                                                "OTHERS/.FLAGS.BAK.new"}
        self.assertEqual([k for k in others if snap.get(k) != template.get(k)], [])
        self.assertNotIn("OTHERS/TIERTAB.ERR", snap)
        return names == self.new_names, done

    def start_tiertab(self, board, prefix=()):
        ed = editor_on_pty(list(prefix) + [program("tiertab")], board)
        try:
            ed.wait_output(READY, 20.0)
            ed.send(b"\rKILLED?\r")
            ed.wait_output(b"KILLED?     ", 20.0)  # the new name drawn in its cell
        except BaseException:
            ed.close()
            raise
        return ed

    def test_tiertab_killed_at_each_call_of_the_save(self):
        if faults.STRACE is None:
            self.skipTest("strace is not installed")
        # (syscall, which call, list saved?, table records written)
        steps = [("openat", 1, False, 0), ("fsync", 1, False, 0), ("close", 1, False, 0), ("renameat", 1, False, 0)]
        steps += [("write", k, False, 0) for k in (range(1, 18) if faults.LONG else (1, 9, 16, 17))]
        steps += [("pwrite64", k, True, k - 1) for k in (range(1, 17) if faults.LONG else (1, 8, 16))]
        for syscall, k, saved, records in steps:
            with self.subTest(syscall=syscall, call=k):
                board = self.fresh()
                target = "OTHERS/TIERRUN.DAT" if syscall == "pwrite64" else "OTHERS/.FLAGS.TXT.new"
                # the file is opened by its name in a descriptor of its directory
                paths = [target, os.path.join(os.path.realpath(board), target), os.path.basename(target)]
                prefix = [faults.STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + syscall,
                          "-e", "inject=%s:signal=KILL:when=%d" % (syscall, k)]
                for p in paths:
                    prefix += ["-P", p]
                ed = self.start_tiertab(board, prefix)
                ed.send(b"\x1b")
                status = ed.finish()
                self.assertNotEqual(status, 0)
                self.assertEqual(self.check_tiertab(board), (saved, records))
                FIGURES.add("tiertab kill trials")

    def test_tiertab_saves_after_a_kill_left_its_temporary_list(self):
        if faults.STRACE is None:
            self.skipTest("strace is not installed")
        board = self.fresh()
        tmp = "OTHERS/.FLAGS.TXT.new"
        prefix = [faults.STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat",
                  "-e", "inject=renameat:signal=KILL", "-P", tmp, "-P", os.path.join(os.path.realpath(board), tmp),
                  "-P", os.path.basename(tmp)]
        ed = self.start_tiertab(board, prefix)
        ed.send(b"\x1b")
        ed.finish()
        self.assertEqual(read(os.path.join(board, tmp)), self.new_names, "killed just before the rename")
        self.assertEqual(read(os.path.join(board, "OTHERS", "FLAGS.TXT")), self.old_names)
        ed = self.start_tiertab(board)
        ed.send(b"\x1b")
        self.assertEqual(ed.finish(), 0)
        self.assertEqual(self.check_tiertab(board), (True, 16))
        self.assertFalse(os.path.exists(os.path.join(board, tmp)))
        FIGURES.add("tiertab kill trials")

    def test_tiertab_killed_at_random_moments_after_esc(self):
        # How long a save takes after ESC (the key is taken once no sequence follows it).
        spans = []
        for _ in range(3):
            board = self.fresh()
            ed = self.start_tiertab(board)
            t = time.monotonic()
            ed.send(b"\x1b")
            self.assertEqual(ed.finish(), 0)
            spans.append(time.monotonic() - t)
            self.assertEqual(self.check_tiertab(board), (True, 16))
        span = statistics.median(spans)
        rng = random.Random(SEED + 2)
        trials = 15 * SCALE
        outcomes = {}
        for n in range(trials):
            board = self.fresh()
            ed = self.start_tiertab(board)
            # Most of the span is the wait that tells a lone ESC from a key sequence; the
            # save itself is its last few milliseconds, so two kills in three aim there.
            delay = rng.uniform(0, span * 1.2) if n % 3 == 0 else rng.uniform(span * 0.85, span * 1.1)
            ed.send(b"\x1b")
            time.sleep(delay)  # the kill moment itself
            ed.kill(signal.SIGKILL)
            ed.finish()
            with self.subTest(trial=n, delay=delay):
                saved, done = self.check_tiertab(board)
                key = "old list" if not saved else "new list, table part-written" if done < 16 else "all saved"
                outcomes[key] = outcomes.get(key, 0) + 1
        FIGURES.add("tiertab kill trials", trials)
        sys.stderr.write("\ntiertab: save takes %.3fs after ESC; random kills gave %s\n" % (span, outcomes))

    def test_cugtab_killed_during_its_save(self):
        rng = random.Random(SEED + 3)
        trials = 10 * SCALE
        for n in range(trials):
            board = self.fresh()
            if faults.STRACE is not None and n % 2 == 0:
                # at a chosen record write
                k = rng.randrange(1, 17)
                target = "OTHERS/CUGRUN.DAT"
                prefix = [faults.STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64",
                          "-e", "inject=pwrite64:signal=KILL:when=%d" % k,
                          "-P", target, "-P", os.path.join(os.path.realpath(board), target)]
                delay = None
            else:
                k, prefix, delay = None, [], rng.uniform(0, 0.08)
            ed = editor_on_pty(prefix + [program("cugtab")], board)
            ed.wait_output(READY_CUG, 20.0)
            ed.send(b"\x1b")
            if delay is not None:
                time.sleep(delay)  # the kill moment itself
                ed.kill(signal.SIGKILL)
            ed.finish()
            with self.subTest(trial=n, write=k, delay=delay):
                snap = faults.snapshot(board)
                done = check_records(self, self.old_flags, self.new_flags, snap["OTHERS/CUGRUN.DAT"], 16,
                                     "CUGRUN.DAT")
                if k is not None:
                    self.assertEqual(done, k - 1)
                self.assertNotIn("OTHERS/CUGTAB.ERR", snap)
        FIGURES.add("cugtab kill trials", trials)


if __name__ == "__main__":
    unittest.main()
