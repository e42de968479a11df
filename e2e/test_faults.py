"""Fault injection: every file operation of each tool fails once, with each of
the failure reasons a disk can give, and the tool must log the right error at
the right place (or show the fatal display when the log itself fails) while
keeping every byte it had already written and touching nothing else.

The failures are injected with strace on one file at a time (its path filter),
at the first, a middle and the last call of each system call on that file, or
at every call in the long form (TIER_LONG=1). A real full disk (a small tmpfs,
as root) and real permission refusals (as the user nobody) come on top."""

import concurrent.futures
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import faults
from board import (RECORD, STDERR_RE, SUMMARY_RE, expected_run, stderr_errors, make_board, offset_of,
                   program, read, read_name_items, record, records_written, remove_board, run_date, tool_today,
                   unwrapped, write)
from faults import ERRNOS, EXIT_FATAL, EXIT_LOGGED, LOG_RE

FIGURES = faults.Figures("fault injection")

FILE_CALLS = ["openat", "read", "pread64", "write", "pwrite64", "close", "fsync", "fdatasync", "renameat", "getdents64",
              "fchown", "mmap"]


def tearDownModule():
    FIGURES.report()


def both_forms(board, rel):
    """strace matches a path argument as written and a descriptor by its absolute path; the
    tools open a file by its name in a descriptor of its directory, so the name alone too."""
    return [rel, os.path.join(os.path.realpath(board), rel), os.path.basename(rel)]


def picks(n, syscall):
    """Which calls of n to fail: all in the long form; else the first, the last and,
    for the reads and writes of a series, one in the middle and the one before the last."""
    if n == 0:
        return []
    if faults.LONG:
        return list(range(1, n + 1))
    chosen = {1, n}
    if syscall in ("read", "pread64", "write", "pwrite64"):
        chosen |= {(n + 1) // 2, max(1, n - 1)}
    return sorted(chosen)


def log_or_none(path):
    try:
        return read(path)
    except FileNotFoundError:
        return None


class Case:
    """One run with faults injected and its expected outcome.

    expect: status 0 (nothing logged), EXIT_LOGGED with (number, location) in the
    log, or EXIT_FATAL with (number, location) on the fatal display. files: the
    relative paths the run may change, each with its expected bytes (None: absent)
    or a function of the run's output giving them."""

    def __init__(self, label, faults_, paths, status, number=None, location=None, files=None):
        self.label = label
        self.faults = faults_
        self.paths = paths
        self.status = status
        self.number = number
        self.location = location
        self.files = files or {}


class FaultSuite(unittest.TestCase):
    tool = None
    args = ()           # the tool's arguments
    log = None          # the tool's log, relative to the board
    keys = b""          # typed ahead for an editor
    side_files = ()     # files a run keeps for itself besides its log (checked by their own suites)
    kept_table_read = None  # where the save's read of the table it keeps fails (tiertab's)

    @classmethod
    def setUpClass(cls):
        if faults.STRACE is None:
            raise unittest.SkipTest("strace is not installed")
        probe = subprocess.run([faults.STRACE, "-f", "-qq", "-o", "/dev/null", "true"], capture_output=True)
        if probe.returncode != 0:
            raise unittest.SkipTest("strace cannot trace here: %s" % probe.stderr.decode(errors="replace"))
        cls.template = cls.make_template()

    @classmethod
    def tearDownClass(cls):
        remove_board(cls.template)

    # --- running ---------------------------------------------------------------

    def run_tool(self, cmd, cwd):
        """(status, output) of one run of the tool under cmd."""
        if self.tool == "tierrun":
            status, out, _ = faults.run_piped(cmd, cwd)
            return status, out
        r = faults.run_in_pty(cmd, cwd, keys=self.keys)
        return r.status, r.output

    def calls(self, rel_paths, faults_=()):
        """The file calls made on rel_paths in a run on a fresh copy of the template."""
        board = faults.copy_board(self.template)
        try:
            paths = [p for rel in rel_paths for p in both_forms(board, rel)]
            return faults.trace_calls([program(self.tool), *self.args], board, FILE_CALLS, paths,
                                      lambda c, d: self.run_tool(c, d), faults_)
        finally:
            remove_board(board)

    def count(self, calls, syscall, name):
        return sum(1 for c in calls if (c if isinstance(c, tuple) else (c.syscall, c.name)) == (syscall, name))

    def roles(self, rel_paths, faults_=()):
        """The file calls made on rel_paths in a run on a fresh copy of the template, each
        with the role of its descriptor (faults.trace_roles)."""
        board = faults.copy_board(self.template)
        try:
            paths = [p for rel in rel_paths for p in both_forms(board, rel)]
            return faults.trace_roles([program(self.tool), *self.args], board, FILE_CALLS, paths,
                                      lambda c, d: self.run_tool(c, d), faults_)
        finally:
            remove_board(board)

    def run_case(self, case):
        board = faults.copy_board(self.template)
        try:
            before = faults.snapshot(board)
            paths = [p for rel in case.paths for p in both_forms(board, rel)]
            cmd = faults.inject([program(self.tool), *self.args], case.faults, paths)
            status, output = self.run_tool(cmd, board)
            after = faults.snapshot(board)
            self.check(case, status, output, before, after)
        finally:
            remove_board(board)

    def check(self, case, status, output, before, after):
        text = output.decode("utf-8", "replace")
        self.assertEqual(status, case.status, text[-600:])
        log = after.get(self.log)
        if case.status == EXIT_LOGGED:
            m = LOG_RE.match(log or b"")
            self.assertIsNotNone(m, log)
            self.assertEqual((int(m.group(1)), int(m.group(2))), (case.number, case.location))
        elif case.status == EXIT_FATAL:
            self.assertIn(faults.fatal_line(case.number, case.location), text)
            # the log is missing, empty, or holds the line with or without its end-of-file byte
            self.assertTrue(log in (None, b"") or re.match(rb"\AERR \d+ \d+  [0-9/]{8} [0-9:]{8}\r\n\x1a?\Z", log),
                            log)
        else:
            self.assertIsNone(log, "nothing is logged")
        expected = dict(case.files)
        for rel, want in expected.items():
            if callable(want):
                want = want(output)
            self.assertEqual(after.get(rel), want, rel)
        for rel in faults.changed_files(before, after):
            if rel != self.log and rel not in self.side_files:
                self.assertIn(rel, expected, "%s changed" % rel)

    def run_all(self, cases):
        """Runs the cases side by side (each on its own board copy); fails with every case that went wrong."""
        def one(case):
            try:
                self.run_case(case)
                return case, None
            except AssertionError as e:
                return case, str(e)
            except Exception as e:  # a harness failure counts as a failed case too
                return case, "%s: %s" % (type(e).__name__, e)

        with concurrent.futures.ThreadPoolExecutor(faults.workers()) as pool:
            results = list(pool.map(one, cases))
        failed = [(c, msg) for c, msg in results if msg is not None]
        FIGURES.add("injected", len(cases))
        FIGURES.add("survived", len(cases) - len(failed))
        FIGURES.add(self.tool + " cases", len(cases))
        for c, msg in failed:
            with self.subTest(c.label):
                self.fail(msg)

    def errno_cases(self, label, syscall, when, paths, **outcome):
        """One case per failure reason; outcome(number) gives status, location and files."""
        cases = []
        for name, number in ERRNOS.items():
            status, location, files = outcome["make"](number)
            cases.append(Case("%s %s#%d %s" % (label, syscall, when, name), [(syscall, name, when)], paths,
                              status, number, location, files))
        return cases

    def log_cases(self, primary, primary_paths, at_open, at_write, at_close, files):
        """The primary fault fails the run, and then each step of writing the log fails:
        the fatal display names the log step. The steps are told by what each call does:
        the log's creation, the write of its line, and its end (the end-of-file mark and
        the close), however many calls the tool makes for each."""
        calls = self.roles(primary_paths + [self.log], [primary])
        log_name = os.path.basename(self.log)
        steps = []
        for syscall in ("openat", "write", "close"):
            for k, c in faults.nth_of(calls, syscall, log_name):
                if syscall == "openat":
                    self.assertEqual(c.role, "write", "the log is opened to be written: %r" % calls)
                    steps.append((syscall, k, at_open))
                elif syscall == "write":
                    steps.append((syscall, k, at_write if b"ERR " in c.data else at_close))
                else:
                    steps.append((syscall, k, at_close))
        written = b"".join(c.data for c in calls if c.syscall == "write" and c.name == log_name)
        self.assertRegex(written, rb"\AERR %d \d+  [0-9/]{8} [0-9:]{8}\r\n\x1a\Z" % ERRNOS[primary[1]], calls)
        self.assertEqual({loc for _, _, loc in steps}, {at_open, at_write, at_close}, calls)
        cases = []
        for syscall, when, location in steps:
            for name, number in ERRNOS.items():
                cases.append(Case("log %s#%d %s" % (syscall, when, name), [primary, (syscall, name, when)],
                                  primary_paths + [self.log], EXIT_FATAL, number, location, files))
        return cases


class Tierrun(FaultSuite):
    tool = "tierrun"
    log = "OTHERS/TIERRUN.ERR"
    side_files = ("OTHERS/TIERRUN.HIS", "OTHERS/TIERRUN.JNL")
    STDERR = b"\n-- stderr --\n"

    @classmethod
    def make_template(cls):
        # More members than one read-ahead window (512 records), so a failed read
        # comes after records already written.
        return make_board(members=1100, seed=11, profiles=60)

    def setUp(self):
        self.old = read(os.path.join(self.template, "OTHERS", "USER.DAT"))
        self.models = {}
        day = tool_today()
        self.new, lines = self.model(day)
        self.managed = [i for i, (_, colour) in enumerate(lines) if colour is not None]
        self.written = records_written(self.template, day)

    def model(self, day):
        """(USER.DAT after a whole run, report lines) on the day a run used."""
        if day not in self.models:
            self.models[day] = expected_run(self.template, day)
        return self.models[day]

    def run_tool(self, cmd, cwd):
        status, out, err = faults.run_piped(cmd, cwd)
        return status, out + self.STDERR + err

    def day(self, output):
        """The day the run used, from its summary line (the fatal display's runs say it too)."""
        err = output.split(self.STDERR, 1)[1]
        return run_date(err) if re.search(SUMMARY_RE, unwrapped(err)) else tool_today()

    def new_for(self, output):
        return self.model(self.day(output))[0]

    def users_after(self, b):
        """USER.DAT with records before index b evaluated and the rest untouched (a function of the run's output)."""
        return lambda output: self.new_for(output)[:offset_of(b)] + self.old[offset_of(b):]

    def users_after_report(self, output):
        """USER.DAT with every member reported in output evaluated and the rest untouched."""
        report = output.split(self.STDERR, 1)[0]
        return self.users_after(len(re.findall(rb"\(\s*(\d+)\)  ", report)))(output)

    def failing_member(self, output):
        """The record index (from 0) of the member whose report line is the last one begun."""
        numbers = re.findall(rb"\(\s*(\d+)\)  ", output.split(self.STDERR, 1)[0])
        self.assertTrue(numbers, output[-300:])
        b = int(numbers[-1]) - 1
        managed = [i for i, (_, colour) in enumerate(self.model(self.day(output))[1]) if colour is not None]
        self.assertIn(b, managed, "the failing member is one whose grade was to be decided")
        return self.users_after(b)(output)

    def test_every_file_operation(self):
        calls = self.roles(["OTHERS/FLAGS.TXT", "OTHERS/TIERRUN.DAT", "PROFILE", "OTHERS/USER.DAT",
                            "OTHERS/TIERRUN.JNL", "OTHERS"])
        U = "OTHERS/USER.DAT"
        untouched = {U: self.old}
        done = {U: self.new_for}
        # The journal is synced before each batch (512 members) that has records to write.
        batches = sorted({i // 512 for i in self.written})
        targets = [
            # file, syscall, location (None: the run is not hurt), USER.DAT afterwards (callable of the call number)
            ("FLAGS.TXT", "openat", 18, lambda k: untouched),
            ("FLAGS.TXT", "read", 22, lambda k: untouched),
            ("FLAGS.TXT", "close", None, lambda k: done),  # the list has been read whole
            ("TIERRUN.DAT", "openat", 33, lambda k: untouched),
            ("TIERRUN.DAT", "pread64", 36, lambda k: untouched),
            # the file's close after the load, then the close of the descriptor that held its lock
            ("TIERRUN.DAT", "close", lambda k: 36 if k == 1 else None, lambda k: untouched if k == 1 else done),
            ("PROFILE", "openat", 129, lambda k: {U: self.failing_member}),
            ("PROFILE", "getdents64", 129, lambda k: {U: self.failing_member}),
            ("PROFILE", "close", None, lambda k: done),
            ("USER.DAT", "openat", 68, lambda k: untouched),
            # a read fills the read-ahead window (512 records, or fewer when the report's
            # output was handed on in between): every member reported before it is done
            ("USER.DAT", "pread64", 71, lambda k: {U: self.users_after_report}),
            # the grade masks are stored into a mapping of the file, made at the first store:
            # a failure there writes no record
            ("USER.DAT", "mmap", 149, lambda k: {U: self.users_after(self.written[0])}),
            # the stores written back to the disk before the run is marked ended, and any
            # failure of that writeback said: every record stored
            ("USER.DAT", "fdatasync", 149, lambda k: done),
            ("USER.DAT", "close", None, lambda k: done),
            # the entries of a batch on the disk before its records: none of that batch written
            ("TIERRUN.JNL", "fdatasync", 150, lambda k: {U: self.users_after(batches[k - 1] * 512)}),
            ("OTHERS", "fsync", 150, lambda k: untouched),  # the new journal's name, at the first batch
        ]
        rel = {"FLAGS.TXT": "OTHERS/FLAGS.TXT", "TIERRUN.DAT": "OTHERS/TIERRUN.DAT", "PROFILE": "PROFILE",
               "USER.DAT": "OTHERS/USER.DAT", "TIERRUN.JNL": "OTHERS/TIERRUN.JNL", "OTHERS": "OTHERS"}
        cases = []
        for name, syscall, location, files in targets:
            n = self.count(calls, syscall, name)
            self.assertGreater(n, 0, "%s is never called on %s: %r" % (syscall, name, calls))
            for k in picks(n, syscall):
                at = location(k) if callable(location) else location
                status = 0 if at is None else EXIT_LOGGED
                cases += self.errno_cases(name, syscall, k, [rel[name]],
                                          make=lambda number, s=status, l=at, f=files(k): (s, l, f))
        # No system call per record: the member file is mapped once and never written to.
        self.assertEqual(self.count(calls, "mmap", "USER.DAT"), 1, calls)
        self.assertEqual([c for c in calls if c.syscall == "pwrite64" and c.name == "USER.DAT"], [])
        self.run_all(cases)

    def test_log_failures(self):
        # The disk fills as the records stored are written back, and then the log cannot be written either.
        primary = ("fdatasync", "ENOSPC", 1)
        files = {"OTHERS/USER.DAT": self.new_for}
        self.run_all(self.log_cases(primary, ["OTHERS/USER.DAT"], 185, 186, 187, files))


class TierrunDryRun(Tierrun):
    """A dry run under the same faults: every error is reported on stderr, and no
    fault ever makes it change, create or log anything."""
    args = ("--dry-run",)

    def run_tool(self, cmd, cwd):
        status, out, err = faults.run_piped(cmd, cwd)
        # strace's own notes (how it resolved the path filter) are not the tool's
        err = b"".join(line for line in err.splitlines(True) if not re.match(rb"(\S*/)?strace: ", line))
        return status, out + self.STDERR + err

    def check(self, case, status, output, before, after):
        report, err = output.split(self.STDERR, 1)
        self.assertEqual(status, case.status, (report[-600:], err))
        self.assertEqual(faults.changed_files(before, after), [], "a dry run changes nothing")
        # the failure in words (when there is one) and the summary
        self.assertEqual(stderr_errors(err), [(case.number, case.location)] if case.status == EXIT_LOGGED else [])

    def test_every_file_operation(self):
        names = {"FLAGS.TXT": "OTHERS/FLAGS.TXT", "TIERRUN.DAT": "OTHERS/TIERRUN.DAT", "PROFILE": "PROFILE",
                 "USER.DAT": "OTHERS/USER.DAT"}
        calls = self.calls(list(names.values()))
        self.assertEqual([c for c in calls if c[0] in ("write", "pwrite64", "fsync", "rename")], [])
        targets = [("FLAGS.TXT", "openat", 18), ("FLAGS.TXT", "read", 22), ("FLAGS.TXT", "close", None),
                   ("TIERRUN.DAT", "openat", 33), ("TIERRUN.DAT", "pread64", 36),
                   ("TIERRUN.DAT", "close", lambda k: 36 if k == 1 else None),  # then the lock's descriptor
                   ("PROFILE", "openat", 129), ("PROFILE", "getdents64", 129), ("PROFILE", "close", None),
                   ("USER.DAT", "openat", 68), ("USER.DAT", "pread64", 71), ("USER.DAT", "close", None)]
        cases = []
        for name, syscall, location in targets:
            n = self.count(calls, syscall, name)
            self.assertGreater(n, 0, "%s is never called on %s: %r" % (syscall, name, calls))
            for k in picks(n, syscall):
                at = location(k) if callable(location) else location
                status = 0 if at is None else EXIT_LOGGED
                cases += self.errno_cases(name, syscall, k, [names[name]],
                                          make=lambda number, s=status, l=at: (s, l, {}))
        self.run_all(cases)

    def test_log_failures(self):
        # A failing dry run never goes near the log, so no fault of the log can matter.
        calls = self.calls(["OTHERS/USER.DAT", self.log], [("pread64", "EIO", 2)])
        self.assertTrue(any(n == "USER.DAT" for _, n in calls), calls)
        self.assertEqual([c for c in calls if c[1] == os.path.basename(self.log)], [])


class EditorSuite(FaultSuite):
    table = None        # the table file the editor saves in place
    record = None       # its record length
    lock_closes = None  # descriptors of its own that held the locks on it, closed after the save
    at_load_names = None
    at_load_table = None

    def setUp(self):
        self.old_table = read(os.path.join(self.template, self.table))
        self.new_table = self.saved_table(self.old_table)

    def table_after(self, k):
        """The table file when the save stops before record k (from 1)."""
        cut = self.record * (k - 1)
        return self.new_table[:cut] + self.old_table[cut:]

    def table_cases(self, calls, name_list_after):
        """The load and the save of the table file, and the load of the name list. Each open
        and close of the table is told by what its descriptor is for: the load (read), the
        save (written), or a lock the session holds."""
        T = self.table
        base = os.path.basename(T)
        untouched = {T: self.old_table}
        saved = {**name_list_after, T: self.new_table}
        open_loc, read_loc, save_open, write_loc, close_loc = self.table_locations
        # what a failure of the open or the close of each kind of descriptor does
        at_open = {"read": (open_loc, untouched), "write": (save_open, untouched)}  # the save opens before it writes
        at_close = {"read": (read_loc, untouched), "write": (close_loc, saved),
                    "lock": (None, saved)}  # the save is whole before a lock is given back
        cases, plan = [], []
        own = {base}  # the faults are injected on this file alone: its calls are counted alone
        opens, closes = faults.nth_of(calls, "openat", base, own), faults.nth_of(calls, "close", base, own)
        self.assertEqual(sorted({c.role for _, c in opens}), ["read", "write"], calls)  # a load and a save
        self.assertIn("lock", {c.role for _, c in closes}, calls)
        for k, c in opens:
            plan.append(("openat", k) + at_open[c.role])
        for k, c in closes:
            location, files = at_close[c.role]
            if location is None:
                cases += self.errno_cases(base, "close", k, [T], make=lambda n, f=files: (0, None, f))
            else:
                plan.append(("close", k, location, files))
        reads = [k for k, c in faults.nth_of(calls, "pread64", base, own)]
        writes = faults.nth_of(calls, "pwrite64", base, own)
        # the records the save writes, in order: the k-th write is record k's
        self.assertEqual([c.offset for _, c in writes], [self.record * i for i in range(len(writes))], calls)
        if self.kept_table_read is not None:
            # The save's last read: the records it is about to rewrite, kept before anything is written.
            plan.append(("pread64", reads.pop(), self.kept_table_read, untouched))
        plan += [("pread64", reads[k - 1], read_loc, untouched) for k in picks(len(reads), "pread64")]
        plan += [("pwrite64", writes[k - 1][0], write_loc, {**name_list_after, T: self.table_after(k)})
                 for k in picks(len(writes), "pwrite64")]
        for syscall, k, location, files in plan:
            cases += self.errno_cases(base, syscall, k, [T], make=lambda n, l=location, f=files: (EXIT_LOGGED, l, f))
        # The name list is read, then closed: a failed close of a file read whole hurts nothing.
        N = "OTHERS/FLAGS.TXT"
        cases += self.errno_cases("FLAGS.TXT", "openat", 1, [N],
                                  make=lambda n: (EXIT_LOGGED, self.at_load_names[0], untouched))
        for k in picks(self.count(calls, "read", "FLAGS.TXT"), "read"):
            cases += self.errno_cases("FLAGS.TXT", "read", k, [N],
                                      make=lambda n: (EXIT_LOGGED, self.at_load_names[1], untouched))
        cases += self.errno_cases("FLAGS.TXT", "close", 1, [N],
                                  make=lambda n: (0, None, {**name_list_after, T: self.new_table}))
        return cases


class Tiertab(EditorSuite):
    tool = "tiertab"
    log = "OTHERS/TIERTAB.ERR"
    table = "OTHERS/TIERRUN.DAT"
    record = 32
    lock_closes = 2  # the tables' slot, then the session's
    keys = b"\rNEWNAME\r\x1b"  # grade 0 gets a new name, then ESC saves
    at_load_names = (7, 11)
    table_locations = (16, 19, 131, 144, 146)
    # The copies each save keeps of what it replaces (checked by test_crash and the unit tests).
    side_files = ("OTHERS/TIERRUN.BAK", "OTHERS/FLAGS.BAK")
    kept_table_read = 147

    @classmethod
    def make_template(cls):
        board = make_board(members=5, seed=3)
        path = os.path.join(board, "OTHERS", "TIERRUN.DAT")
        data = bytearray(read(path))
        # Bytes 20-31 of every record are saved as zero, so each record written shows
        # in the file; the tail after the 16 records is kept.
        for i in range(16):
            data[32 * i + 20:32 * i + 32] = b"\x55" * 12
        write(path, bytes(data) + b"TAIL")
        return board

    def saved_table(self, old):
        return b"".join(old[32 * i:32 * i + 20] + b"\0" * 12 for i in range(16)) + old[512:]

    def setUp(self):
        super().setUp()
        self.old_names = read(os.path.join(self.template, "OTHERS", "FLAGS.TXT"))
        items = read_name_items(self.old_names)
        items[0] = b"NEWNAME"
        self.new_names = b"".join(i + b"\r\n" for i in items) + b"\x1a"

    def test_clean_save_matches_the_model(self):
        # The reference the fault cases compare with: a run without faults.
        board = faults.copy_board(self.template)
        try:
            status, out = self.run_tool([program("tiertab")], board)
            self.assertEqual(status, 0, out[-300:])
            self.assertEqual(read(os.path.join(board, "OTHERS", "FLAGS.TXT")), self.new_names)
            self.assertEqual(read(os.path.join(board, self.table)), self.new_table)
            self.assertNotEqual(self.new_names, self.old_names)
        finally:
            remove_board(board)

    def test_every_file_operation(self):
        calls = self.roles(["OTHERS/FLAGS.TXT", "OTHERS/.FLAGS.TXT.new", self.table])
        N = "OTHERS/FLAGS.TXT"
        saved = {N: self.new_names}
        cases = self.table_cases(calls, saved)
        # The name list is saved through a temporary file renamed over it: any failure
        # there leaves the old list, no temporary file, and the table untouched.
        old_state = {N: self.old_names, "OTHERS/.FLAGS.TXT.new": None, self.table: self.old_table}
        tmp, tmp_name = "OTHERS/.FLAGS.TXT.new", ".FLAGS.TXT.new"
        on_tmp = [c for c in calls if c.name == tmp_name]
        # Written whole into the temporary file, then renamed over the list.
        self.assertEqual(b"".join(c.data for c in on_tmp if c.syscall == "write"), self.new_names, calls)
        self.assertTrue(any(c.syscall == "renameat" for c in on_tmp), calls)
        self.assertEqual({c.role for c in on_tmp if c.syscall == "openat"}, {"write"}, calls)
        # Each step that can fail: its creation (and, as root, the change of owner back to
        # the old list's), a write of a line, the end-of-file mark, the sync, the close.
        own = {tmp_name}
        plan = [(syscall, k, location) for syscall, location in (("openat", 125), ("fsync", 129), ("close", 129))
                for k, _ in faults.nth_of(calls, syscall, tmp_name, own)]
        plan += [("fchown", k, 125) for k, _ in faults.nth_of(calls, "fchown", tmp_name, own)]
        writes = faults.nth_of(calls, "write", tmp_name, own)
        lines = [k for k, c in writes if b"\r\n" in c.data]
        ends = [k for k, c in writes if c.data == b"\x1a"]
        self.assertEqual(len(ends) + len(lines), len(writes), "a write holds lines or the end-of-file mark")
        plan += [("write", lines[k - 1], 127) for k in picks(len(lines), "write")]
        plan += [("write", k, 129) for k in ends]
        for syscall, k, location in plan:
            cases += self.errno_cases("temporary list", syscall, k, [tmp],
                                      make=lambda n, l=location: (EXIT_LOGGED, l, old_state))
        for k, _ in faults.nth_of(calls, "renameat", tmp_name, own):
            cases += self.errno_cases("temporary list", "renameat", k, [tmp],
                                      make=lambda n: (EXIT_LOGGED, 129, old_state))
        self.run_all(cases)

    def test_log_failures(self):
        # The disk fills at the 8th grade record, and then the log cannot be written either.
        primary = ("pwrite64", "ENOSPC", 8)
        files = {"OTHERS/FLAGS.TXT": self.new_names, self.table: self.table_after(8)}
        self.run_all(self.log_cases(primary, [self.table], 213, 214, 215, files))


class Cugtab(EditorSuite):
    tool = "cugtab"
    log = "OTHERS/CUGTAB.ERR"
    table = "OTHERS/CUGRUN.DAT"
    record = 16
    lock_closes = 1  # the session's slot
    keys = b"\x1b"
    at_load_names = (6, 10)
    table_locations = (15, 19, 83, 103, 105)

    @classmethod
    def make_template(cls):
        board = make_board(members=5, seed=3)
        # Diagonal bytes of 0: the save writes them as 2, so each record written shows.
        data = bytearray((c * 7 + r) % 2 for c in range(16) for r in range(16))
        for c in range(16):
            data[17 * c] = 0
        write(os.path.join(board, "OTHERS", "CUGRUN.DAT"), bytes(data) + b"TAIL")
        return board

    def saved_table(self, old):
        data = bytearray(old)
        for c in range(16):
            data[17 * c] = 2
        return bytes(data)

    def test_every_file_operation(self):
        calls = self.roles(["OTHERS/FLAGS.TXT", self.table])
        self.run_all(self.table_cases(calls, {}))

    def test_log_failures(self):
        primary = ("pwrite64", "ENOSPC", 8)
        files = {self.table: self.table_after(8)}
        self.run_all(self.log_cases(primary, [self.table], 129, 130, 131, files))


def editor_run(tool, board, keys, argv_prefix=()):
    r = faults.run_in_pty(list(argv_prefix) + [program(tool)], board, keys=keys)
    return r.status, r.output


def read_log(test, path):
    m = LOG_RE.match(read(path))
    test.assertIsNotNone(m, read(path))
    return int(m.group(1)), int(m.group(2))


class FullDisk(unittest.TestCase):
    """The three tools on a real, full disk: a small tmpfs filled to the last page.
    Rewriting records in place needs no new space and succeeds; whatever needs a
    new page (a member file that grows, the temporary name list, the log) fails."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the full-disk test mounts a tmpfs and needs root")
        cls.mnt = tempfile.mkdtemp(prefix="tier-full-")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k,mode=0755", "tier-full", cls.mnt],
                           capture_output=True, text=True)
        if r.returncode != 0:
            os.rmdir(cls.mnt)
            raise unittest.SkipTest("cannot mount a tmpfs here: %s" % r.stderr.strip())

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["umount", cls.mnt], check=False)
        os.rmdir(cls.mnt)

    def setUp(self):
        self.board = os.path.join(self.mnt, "board")
        src = make_board(members=250, seed=5, profiles=20)
        self.addCleanup(remove_board, src)
        users = bytearray(read(os.path.join(src, "OTHERS", "USER.DAT")))
        _, lines = expected_run(src)
        managed = [i for i, (_, c) in enumerate(lines) if c is not None]
        # The member file ends at a page boundary (5 pages), inside record 209, which
        # holds 96 of its 98 bytes (its grade mask included) and is a managed member:
        # writing it back makes the file grow onto a new page.
        self.size = 5 * 4096
        self.short = self.size // RECORD
        m = managed[-1]
        users[offset_of(self.short):offset_of(self.short + 1)] = record(users, m)
        write(os.path.join(src, "OTHERS", "USER.DAT"), bytes(users[:self.size]))
        subprocess.run(["cp", "-a", src, self.board], check=True)
        self.addCleanup(shutil.rmtree, self.board, True)
        self.before = faults.snapshot(self.board)

    def fill(self):
        filler = os.path.join(self.mnt, "filler")
        self.addCleanup(lambda: os.path.exists(filler) and os.unlink(filler))
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        try:
            for chunk in (65536, 4096, 1):
                try:
                    while True:
                        os.write(fd, b"\xff" * chunk)
                except OSError as e:
                    self.assertEqual(e.errno, 28)
        finally:
            os.close(fd)
        with self.assertRaises(OSError):  # a new page is refused
            with open(os.path.join(self.mnt, "probe"), "wb") as f:
                f.write(b"x" * 4096)
                f.flush()
        os.unlink(os.path.join(self.mnt, "probe"))

    def path(self, name):
        return os.path.join(self.board, "OTHERS", name)

    def test_tierrun_on_a_full_disk(self):
        old = read(self.path("USER.DAT"))
        new, _ = expected_run(self.board)
        self.fill()
        status, out, err = faults.run_piped([program("tierrun")], self.board)
        # The journal of the run cannot get its blocks: 68 at 150 at the first record
        # write, before the record is written, and the log cannot be written either;
        # the member file stays as it was.
        self.assertEqual(status, EXIT_FATAL, out[-400:])
        self.assertIn(faults.fatal_line(68, 186), out.decode("utf-8", "replace"))
        self.assertIn(b"(error 68 at 150)", err)
        self.assertNotIn(b"(    2)", out)  # the run ends at its first record write
        self.assertEqual(read(self.path("USER.DAT")), old)
        self.assertEqual(len(new), offset_of(self.short + 1))
        self.assertEqual(faults.changed_files(self.before, faults.snapshot(self.board)),
                         ["OTHERS/TIERRUN.ERR", "OTHERS/TIERRUN.JNL"])
        self.assertIn(read(self.path("TIERRUN.ERR")), (b"",))
        FIGURES.add("real full disk", 1)

    def test_editors_on_a_full_disk(self):
        old_names = read(self.path("FLAGS.TXT"))
        old_grades = read(self.path("TIERRUN.DAT"))
        self.fill()
        # tiertab: the temporary list gets no page; the old list and table stay.
        status, out = editor_run("tiertab", self.board, b"\rNEWNAME\r\x1b")
        self.assertEqual(status, EXIT_FATAL, out[-400:])
        self.assertIn(faults.fatal_line(68, 214), out.decode("utf-8", "replace"))
        self.assertEqual(read(self.path("FLAGS.TXT")), old_names)
        self.assertEqual(read(self.path("TIERRUN.DAT")), old_grades)
        self.assertEqual(faults.changed_files(self.before, faults.snapshot(self.board)), ["OTHERS/TIERTAB.ERR"])
        # cugtab rewrites its 256 bytes in place: no new space needed, the save succeeds.
        old_flags = read(self.path("CUGRUN.DAT"))
        status, out = editor_run("cugtab", self.board, b"\x1b[C\r\x1b")  # (1,0) toggled
        self.assertEqual(status, 0, out[-400:])
        want = bytearray(old_flags)
        want[16] ^= 1  # column 1 is record 2, row 0 its first byte
        for c in range(16):
            want[17 * c] = 2
        self.assertEqual(read(self.path("CUGRUN.DAT")), bytes(want))
        FIGURES.add("real full disk", 2)


class AsNobody(unittest.TestCase):
    """Refusals by file modes, which root would ignore: run as root, the tools run as
    nobody on a board of nobody's; run by any other user, as that user on its own board."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = []
        if os.geteuid() != 0:
            return
        if shutil.which("setpriv") is None:
            raise unittest.SkipTest("setpriv is not installed")
        cls.prefix = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        r = subprocess.run(cls.prefix + ["true"], capture_output=True, text=True)
        if r.returncode != 0:
            raise unittest.SkipTest("cannot run as nobody: %s" % r.stderr.strip())
        r = subprocess.run(cls.prefix + [program("tierrun"), "--version"], capture_output=True, text=True)
        if r.returncode != 0:
            raise unittest.SkipTest("nobody cannot run the built programs: %s" % r.stderr.strip())

    def board(self, members=200):
        src = make_board(members=members, seed=9, profiles=30)
        self.addCleanup(remove_board, src)
        os.chmod(src, 0o755)
        if self.prefix:
            subprocess.run(["chown", "-R", "nobody:nogroup", src], check=True)
        return src

    def p(self, board, *names):
        return os.path.join(board, *names)

    def tool(self, name, board, keys=b"\x1b"):
        if name == "tierrun":
            status, out, self.err = faults.run_piped(self.prefix + [program("tierrun")], board)
            return status, out
        return editor_run(name, board, keys, self.prefix)

    def test_read_only_files(self):
        # file made read-only, tool, the location its open fails at
        cases = [("OTHERS/USER.DAT", "tierrun", 68), ("OTHERS/TIERRUN.DAT", "tierrun", 33),
                 ("OTHERS/TIERRUN.DAT", "tiertab", 16), ("OTHERS/CUGRUN.DAT", "cugtab", 15)]
        for rel, tool, location in cases:
            with self.subTest(rel=rel, tool=tool):
                board = self.board(members=20)
                os.chmod(self.p(board, rel), 0o444)
                before = faults.snapshot(board)
                status, out = self.tool(tool, board)
                self.assertEqual(status, EXIT_LOGGED, out[-400:])
                log = "OTHERS/%s.ERR" % tool.upper()
                self.assertEqual(read_log(self, self.p(board, log)), (83, location))
                # a run that writes no record leaves the journal as it was (here: none)
                self.assertEqual(faults.changed_files(before, faults.snapshot(board)), [log])
                FIGURES.add("permission cases")

    def test_unreadable_name_list_in_a_read_only_directory(self):
        # The list cannot be read and the log cannot be created: the fatal display.
        for tool, location in (("tierrun", 185), ("tiertab", 213), ("cugtab", 129)):
            with self.subTest(tool=tool):
                board = self.board(members=20)
                before = faults.snapshot(board)
                os.chmod(self.p(board, "OTHERS", "FLAGS.TXT"), 0)
                os.chmod(self.p(board, "OTHERS"), 0o555)
                self.addCleanup(os.chmod, self.p(board, "OTHERS"), 0o755)
                status, out = self.tool(tool, board)
                self.assertEqual(status, EXIT_FATAL, out[-400:])
                self.assertIn(faults.fatal_line(83, location), out.decode("utf-8", "replace"))
                os.chmod(self.p(board, "OTHERS"), 0o755)
                os.chmod(self.p(board, "OTHERS", "FLAGS.TXT"), 0o644)  # to be read by a test that is not root
                self.assertEqual(faults.changed_files(before, faults.snapshot(board)), [])
                FIGURES.add("permission cases")

    def test_tiertab_save_in_a_read_only_directory(self):
        # Both files are writable, but the temporary list cannot be created beside
        # them: nothing is saved, and the log cannot be created either.
        board = self.board(members=20)
        os.chmod(self.p(board, "OTHERS"), 0o555)
        self.addCleanup(os.chmod, self.p(board, "OTHERS"), 0o755)
        before = faults.snapshot(board)
        status, out = self.tool("tiertab", board, b"\rNEWNAME\r\x1b")
        self.assertEqual(status, EXIT_FATAL, out[-400:])
        self.assertIn(faults.fatal_line(83, 213), out.decode("utf-8", "replace"))
        self.assertEqual(faults.changed_files(before, faults.snapshot(board)), [])
        FIGURES.add("permission cases")

    def test_unlistable_profile_directory(self):
        # The members before the first profile test get their grade; the run then stops at 129.
        board = self.board()
        model = faults.copy_board(board)  # as it is before the directory is closed
        self.addCleanup(remove_board, model)
        os.chmod(self.p(board, "PROFILE"), 0)
        self.addCleanup(os.chmod, self.p(board, "PROFILE"), 0o755)
        old = read(self.p(board, "OTHERS", "USER.DAT"))
        status, out = self.tool("tierrun", board)
        new, lines = expected_run(model, run_date(self.err))
        self.assertEqual(status, EXIT_LOGGED, out[-400:])
        self.assertEqual(read_log(self, self.p(board, "OTHERS", "TIERRUN.ERR")), (83, 129))
        b = int(re.findall(rb"\(\s*(\d+)\)  ", out)[-1]) - 1
        self.assertIsNotNone(lines[b][1], "the run stopped at a managed member")
        self.assertEqual(read(self.p(board, "OTHERS", "USER.DAT")), new[:offset_of(b)] + old[offset_of(b):])
        FIGURES.add("permission cases")


if __name__ == "__main__":
    unittest.main()
