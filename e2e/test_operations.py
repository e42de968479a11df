"""tierrun as a sysop runs it from cron and reads what it left: honest exit
statuses when the report cannot be written, the summary line, the history of
changes and the undo of the last run."""

import fcntl
import grp
import itertools
import os
import pwd
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import faults
from board import (ID, LOG_RE, copy_for_model, cp932, expected_run, give, make_board, mask, mask_bytes, member_id, offset_of,
                   program, read, read_grades, record_count, records_written, remove_board, run_date, set_grade_field,
                   set_mask, stderr_errors, summary, tree_state, unwrapped, write)

ENV = dict(os.environ, LC_ALL="C.UTF-8")
NOBODY = 65534
NEIGHBOUR = 4242  # neither root nor the board's user, and without an account
PROF = 9  # the field of a grade record that asks for a profile
ENV.pop("NO_COLOR", None)


class Operations(unittest.TestCase):
    members = 3000

    def setUp(self):
        self.board = make_board(members=self.members, seed=51)
        self.addCleanup(remove_board, self.board)
        self.users = os.path.join(self.board, "OTHERS", "USER.DAT")
        self.history = os.path.join(self.board, "OTHERS", "TIERRUN.HIS")

    def tierrun(self, *args, **kw):
        kw.setdefault("capture_output", True)
        return subprocess.run([program("tierrun"), *args], cwd=self.board, env=ENV, timeout=60, **kw)

    def model_copy(self):
        """The board as it is now, for the model of a run once the run has said its date."""
        d = copy_for_model(self.board)
        self.addCleanup(remove_board, d)
        return d


class Report(Operations):
    def test_a_report_that_cannot_be_written_is_a_failure_but_the_batch_goes_on(self):
        model = self.model_copy()
        original = read(self.users)
        cases = [("full disk", "exec %s > /dev/full", "no space left on the disk"),
                 ("reader gone", "%s | head -1 > /dev/null; exit ${PIPESTATUS[0]}", "broken pipe")]
        for label, script, words in cases:
            with self.subTest(label):
                write(self.users, original)
                r = subprocess.run(["bash", "-c", script % program("tierrun")], cwd=self.board, env=ENV,
                                   capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 5, r.stderr)
                first = r.stderr.decode().splitlines()[0]
                self.assertIn("the report could not be written in full (%s)" % words, first)
                self.assertEqual(summary(r.stderr)["read"], self.members)
                want, _ = expected_run(model, run_date(r.stderr))
                self.assertEqual(read(self.users), want)  # every member still evaluated and written

    def test_a_failed_run_keeps_its_status_when_its_report_cannot_be_written_either(self):
        # The run's own error is what the status says (1, logged); the lost report is said beside it.
        def remove_grade_table(board):
            os.unlink(os.path.join(board, "OTHERS", "TIERRUN.DAT"))

        def plant_profile_link(board):
            # Refused at the first member whose climb asks for a profile.
            profiles = os.path.join(board, "PROFILE")
            os.rename(profiles, profiles + ".real")
            os.symlink("PROFILE.real", profiles)
            os.lchown(profiles, 65534, 65534)

        cases = [("grade table missing", remove_grade_table, (55, 36)),
                 ("profile directory a link of another user", plant_profile_link, (83, 129))]
        for label, damage, error in cases:
            with self.subTest(label):
                if damage is plant_profile_link and os.geteuid() != 0:
                    self.skipTest("a link owned by another user needs root to plant")
                self.setUp()  # a fresh board for each case
                damage(self.board)
                with open("/dev/full", "wb") as full:
                    r = self.tierrun(stdout=full, stderr=subprocess.PIPE, capture_output=False)
                self.assertEqual(r.returncode, 1, r.stderr)
                said = unwrapped(r.stderr)
                lost = [line for line in said.decode().splitlines()
                        if "the report could not be written in full (no space left on the disk)" in line]
                self.assertEqual(len(lost), 1, r.stderr)
                rest = said.replace(lost[0].encode() + b"\n", b"")
                self.assertEqual(stderr_errors(rest), [error])
                log = read(os.path.join(self.board, "OTHERS", "TIERRUN.ERR"))
                self.assertEqual(tuple(int(n) for n in re.fullmatch(LOG_RE, log).groups()), error)

    def test_summary_counts_agree_with_the_report(self):
        model = self.model_copy()
        r = self.tierrun()
        self.assertEqual(r.returncode, 0, r.stderr)
        _, lines = expected_run(model, run_date(r.stderr))
        written = records_written(model, run_date(r.stderr))
        self.assertLess(len(written), sum(c is not None for _, c in lines))  # some masks are already right
        self.assertEqual(stderr_errors(r.stderr), [])
        got = summary(r.stderr)
        colours = [c for _, c in lines]
        self.assertEqual(got, dict(read=len(lines), managed=sum(c is not None for c in colours),
                                   climbed=colours.count(6), dropped=colours.count(2), unchanged=colours.count(7),
                                   written=len(written), dry=False))
        dry = summary(self.tierrun("--dry-run").stderr)
        self.assertEqual((dry["dry"], dry["written"], dry["read"]), (True, 0, len(lines)))


class CreatedFiles(Operations):
    members = 20

    def test_a_run_that_creates_a_missing_file_says_so(self):
        for name, errors in (("USER.DAT", []), ("TIERRUN.DAT", [(55, 36)])):
            with self.subTest(name):
                path = os.path.join(self.board, "OTHERS", name)
                kept = read(path)
                os.unlink(path)
                r = self.tierrun()
                self.assertEqual(r.returncode, 1 if errors else 0, r.stderr)
                self.assertEqual(stderr_errors(r.stderr), errors)
                self.assertIn(b"tierrun: OTHERS/%s was missing: created empty\n" % name.encode(), r.stderr)
                self.assertEqual(read(path), b"")
                write(path, kept)
                again = self.tierrun("--dry-run")  # with every file there, nothing of the kind is said
                self.assertNotIn(b"was missing", again.stderr)


class Looks(Operations):
    """Runs tierrun --check and reads its rows."""
    members = 30

    def check(self, cwd=None, *args):
        return subprocess.run([program("tierrun"), "--check", *args], cwd=cwd or self.board, env=ENV,
                              capture_output=True, timeout=60)

    def listing(self, r):
        """[path, verdict, words, fix] of each row of the listing after the title (fix: the command
        of the row's last line, or None)."""
        out = []
        for line in r.stdout.decode().splitlines()[1:]:
            self.assertLessEqual(len(line), 80, line)
            if line.startswith(" " * 30 + "fix: "):
                out[-1][3] = line[35:]
            elif line.startswith(" " * 30):  # the words (or the fix) of the row above, carried on
                out[-1][2 if out[-1][3] is None else 3] += " " + line[30:]
            else:
                out.append([line[:20].strip(), line[21:29].strip(), line[30:], None])
        for row in out:
            self.assertEqual(row[3] is not None and row[1] != "TROUBLE", False, "a fix only for a trouble: %r" % row)
        return out

    def rows(self, r):
        """(path, verdict, words) of each row of the listing after the title."""
        return [tuple(row[:3]) for row in self.listing(r)]


class Check(Looks):
    """tierrun --check looks a board over and writes nothing."""

    def test_a_sound_board_passes_and_nothing_is_touched(self):
        self.assertEqual(self.tierrun().returncode, 0)  # journal, history and lock file exist
        before = tree_state(self.board)
        r = self.check()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stderr, b"tierrun: --check: a real run would start\n")
        rows = self.rows(r)
        self.assertTrue(all(v in ("ok", "note") for _, v, _ in rows), rows)
        self.assertIn(("OTHERS/USER.DAT", "ok", "30 records"), rows)
        self.assertIn(("OTHERS/FLAGS.TXT", "ok", "16 names"), rows)
        self.assertEqual(tree_state(self.board), before)

    def test_each_trouble_is_named_and_the_status_says_a_run_would_not_work(self):
        others = os.path.join(self.board, "OTHERS")
        fresh = self.board + ".fresh"
        shutil.copytree(self.board, fresh, symlinks=True)
        self.addCleanup(remove_board, fresh)

        def gone(name):
            os.unlink(os.path.join(others, name))

        def short_table():
            path = os.path.join(others, "TIERRUN.DAT")
            write(path, read(path)[:100])

        def foreign_link():
            path = os.path.join(others, "FLAGS.TXT")
            os.rename(path, path + ".real")
            os.symlink("FLAGS.TXT.real", path)
            os.lchown(path, 4242, 4242)

        def journal_link():
            os.symlink("USER.DAT", os.path.join(others, "TIERRUN.JNL"))

        def owned_by_nobody_but_the_member_file():
            os.chmod(self.board, 0o755)
            for name in [""] + os.listdir(others):
                if name != "USER.DAT":
                    os.lchown(os.path.join(others, name), 65534, 65534)

        cases = [("FLAGS.TXT", lambda: gone("FLAGS.TXT"), "OTHERS/FLAGS.TXT", "53 at 18"),
                 ("another's member file", owned_by_nobody_but_the_member_file, "OTHERS/USER.DAT",
                  "root:root 0644, nobody may read it, not write it"),
                 ("USER.DAT", lambda: gone("USER.DAT"), "OTHERS/USER.DAT", "changes nothing"),
                 ("short table", short_table, "OTHERS/TIERRUN.DAT", "holds 4 of the 16"),
                 ("foreign link", foreign_link, "OTHERS/FLAGS.TXT", "is a link owned by uid 4242; only links owned by root "
                  "or by the tool's own user are followed (error 83 at 18)"),
                 ("journal link", journal_link, "OTHERS/TIERRUN.JNL", "never opened through a link")]
        # Files of another user than the one running the tests: only root can make them.
        needs_root = {"another's member file": "a board of another user needs root to make",
                      "foreign link": "a link owned by another user needs root to plant"}
        for label, spoil, where, words in cases:
            with self.subTest(label):
                if label in needs_root and os.geteuid() != 0:
                    self.skipTest(needs_root[label])
                shutil.rmtree(self.board)
                shutil.copytree(fresh, self.board, symlinks=True)
                spoil()
                before = tree_state(self.board)
                r = self.check()
                self.assertEqual(r.returncode, 1, r.stdout)
                troubles = [(p, w) for p, v, w in self.rows(r) if v == "TROUBLE"]
                self.assertEqual(len(troubles), 1, r.stdout.decode())
                self.assertEqual(troubles[0][0], where)
                self.assertIn(words, troubles[0][1])
                self.assertRegex(r.stderr,
                                 rb"^tierrun: --check: 1 trouble above; a real run would not do its work( \(as nobody\))?\n$")
                self.assertEqual(tree_state(self.board), before)

    def test_no_board_here_and_a_run_holding_the_board_are_troubles(self):
        empty = tempfile.mkdtemp(prefix="tier-noboard-")
        self.addCleanup(remove_board, empty)
        r = self.check(empty)
        self.assertEqual(r.returncode, 1)
        self.assertIn(("OTHERS/", "TROUBLE", "no such directory here: this is no board"), self.rows(r))
        self.assertEqual(os.listdir(empty), [])
        self.assertEqual(self.tierrun().returncode, 0)
        with open(os.path.join(self.board, "OTHERS", "TIER.LCK"), "r+b") as f:
            fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)  # slot 0: a run of tierrun
            r = self.check()
        self.assertEqual(r.returncode, 1)
        self.assertIn(("locks", "TROUBLE", "tierrun is already running on this board (process %d): a run stops (84)"
                       % os.getpid()), self.rows(r))


    def test_a_look_with_only_notes_ends_0(self):
        # Each of these is worth a note, none stops a run: the status and the last line say a run would start.
        self.assertEqual(self.tierrun().returncode, 0)
        others = os.path.join(self.board, "OTHERS")
        fresh = self.board + ".fresh"
        shutil.copytree(self.board, fresh, symlinks=True)
        self.addCleanup(remove_board, fresh)

        def empty_profiles():
            shutil.rmtree(os.path.join(self.board, "PROFILE"))
            os.mkdir(os.path.join(self.board, "PROFILE"))

        def no_profiles_and_none_asked_for():
            shutil.rmtree(os.path.join(self.board, "PROFILE"))
            path = os.path.join(others, "TIERRUN.DAT")
            table = bytearray(read(path))
            for g in range(16):
                set_grade_field(table, g, PROF, 0)
            write(path, bytes(table))

        def damaged_journal():
            with open(os.path.join(others, "TIERRUN.JNL"), "ab") as f:
                f.write(b"\x01" * 100)

        cases = [("no flag table", lambda: os.unlink(os.path.join(others, "CUGRUN.DAT")), "OTHERS/CUGRUN.DAT",
                  "missing: cugtab starts an empty table"),
                 ("an empty PROFILE/", empty_profiles, "PROFILE/", "0 profiles; with a profile each, "),
                 ("no PROFILE/, and no grade asks for one", no_profiles_and_none_asked_for, "PROFILE/",
                  "missing: no member has a profile, and no managed member's grade hangs on one"),
                 ("a journal damaged past its last run", damaged_journal, "OTHERS/TIERRUN.JNL",
                  "damaged past its last run"),
                 ("the grade editor at work", None, "locks", "tiertab is already editing")]
        for label, spoil, where, words in cases:
            with self.subTest(label):
                shutil.rmtree(self.board)
                shutil.copytree(fresh, self.board, symlinks=True)
                if spoil:
                    spoil()
                    r = self.check()
                else:
                    with open(os.path.join(others, "TIER.LCK"), "r+b") as f:
                        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1)  # slot 1: the grade editor
                        r = self.check()
                self.assertEqual(r.returncode, 0, r.stdout.decode())
                self.assertEqual(r.stderr, b"tierrun: --check: a real run would start\n")
                rows = self.rows(r)
                self.assertEqual([row for row in rows if row[1] == "TROUBLE"], [])
                self.assertTrue(any(p == where and v == "note" and words in w for p, v, w in rows), rows)


class ProfileStakes(Looks):
    """What --check says hangs on PROFILE/, against what real runs do."""
    members = 200

    def copy(self, name):
        d = self.board + "." + name
        shutil.copytree(self.board, d, symlinks=True)
        self.addCleanup(remove_board, d)
        return d

    def profile_row(self, board):
        r = self.check(board)
        rows = [row for row in self.rows(r) if row[0] == "PROFILE/"]
        self.assertEqual(len(rows), 1, r.stdout.decode())
        return r, rows[0]

    def test_the_counts_match_real_runs_with_and_without_profiles(self):
        without = self.copy("without")
        shutil.rmtree(os.path.join(without, "PROFILE"))
        everyone = self.copy("everyone")  # a profile for every member
        users = read(self.users)
        for i in range(record_count(users)):
            write(os.path.join(everyone, "PROFILE", member_id(users, i).decode("cp932") + ".PRF"), b"")
        before = tree_state(self.board)
        r, (_, verdict, words) = self.profile_row(self.board)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(verdict, "ok")
        m = re.fullmatch(r"(\d+) profiles; without them, (\d+) of the (\d+) managed members would get another grade",
                         words)
        self.assertIsNotNone(m, words)
        listed, managed = int(m.group(2)), int(m.group(3))
        self.assertEqual(tree_state(self.board), before)
        r, (_, verdict, words) = self.profile_row(without)
        self.assertEqual((r.returncode, verdict), (1, "TROUBLE"))
        m = re.fullmatch(r"missing: a run counts no member as having a profile; with a profile each, (\d+) of the "
                         r"(\d+) managed members would get another grade", words)
        self.assertIsNotNone(m, words)
        anyone = int(m.group(1))
        self.assertEqual(int(m.group(2)), managed)

        after = {}
        for board in (self.board, without, everyone):
            run = subprocess.run([program("tierrun")], cwd=board, env=ENV, capture_output=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(summary(run.stderr)["managed"], managed)
            after[board] = read(os.path.join(board, "OTHERS", "USER.DAT"))

        def differ(a, b):
            return sum(mask(after[a], i) != mask(after[b], i) for i in range(record_count(after[a])))

        self.assertEqual(listed, differ(self.board, without))
        self.assertEqual(anyone, differ(everyone, without))
        self.assertGreater(anyone, listed)  # the two counts differ on this board: each is checked
        self.assertGreater(listed, 0)

    def test_a_profile_link_is_judged_as_the_run_judges_it(self):
        if os.geteuid() != 0:
            self.skipTest("links owned by another user need root to plant")
        os.chmod(self.board, 0o755)
        fresh = self.copy("fresh")
        # board's owner, link's owner and group, where it leads, followed
        cases = [("the owner's link, group root", NOBODY, NOBODY, 0, "PROFILE.real", True),
                 ("root's link, the owner's group", NOBODY, 0, NOBODY, "PROFILE.real", True),
                 ("a neighbour's link, the owner's group", NOBODY, NEIGHBOUR, NOBODY, "PROFILE.real", False),
                 ("a neighbour's link, group root", NOBODY, NEIGHBOUR, 0, "PROFILE.real", False),
                 ("the owner's link to /root on a board that keeps root", 0, NOBODY, NOBODY, "/root", False)]
        for label, owner, uid, gid, target, followed in cases:
            with self.subTest(label):
                shutil.rmtree(self.board)
                shutil.copytree(fresh, self.board, symlinks=True)
                give(self.board, owner, owner)
                profiles = os.path.join(self.board, "PROFILE")
                os.rename(profiles, profiles + ".real")
                os.symlink(target, profiles)
                os.lchown(profiles, uid, gid)
                r = self.check()
                rows = self.rows(r)
                (_, verdict, words), = [row for row in rows if row[0] == "PROFILE/"]
                dry = subprocess.run([program("tierrun"), "--dry-run"], cwd=self.board, env=ENV, capture_output=True,
                                     timeout=60)
                if followed:
                    self.assertEqual((r.returncode, verdict), (0, "ok"), r.stdout.decode())
                    self.assertIn(("PROFILE", "ok", "a link to PROFILE.real owned by %s: followed"
                                   % ("root" if uid == 0 else "nobody")), rows)
                    self.assertEqual(stderr_errors(dry.stderr), [])
                else:
                    self.assertEqual((r.returncode, verdict), (1, "TROUBLE"), r.stdout.decode())
                    self.assertRegex(words, r"^'PROFILE' is a link owned by uid %d; only links owned by root or by the "
                                            r"tool's own user are followed \(error 83 at 129\): a run stops at the first "
                                            r"of the \d+ managed members whose climb asks for a profile$" % uid)
                    self.assertEqual(stderr_errors(dry.stderr), [(83, 129)])
                self.assertNotIn("entries", r.stdout.decode())


_accounts = itertools.count()


def make_account(test, group=None):
    """A user made for the test, as the host's user a service runs as would be (with a
    supplementary group of its own besides, when one is named); removed after the test.
    Returns its name."""
    if os.geteuid() != 0 or shutil.which("useradd") is None:
        test.skipTest("needs root and useradd")
    name = "tierchk%d%d" % (os.getpid(), next(_accounts))

    def done(*command):
        for _ in range(100):  # another process may hold the account files' lock a moment
            r = subprocess.run(command, capture_output=True)
            if r.returncode == 0:
                return
            time.sleep(0.05)
        test.fail("%s: %s" % (" ".join(command), r.stderr.decode()))

    if group:
        done("groupadd", group)
        test.addCleanup(subprocess.run, ["groupdel", group], capture_output=True)
    done("useradd", "-M", "-s", "/usr/sbin/nologin", *(["-G", group] if group else []), name)
    test.addCleanup(subprocess.run, ["userdel", name], capture_output=True)
    return name



class CheckAs(Looks):
    """--check --as USER, by root: the look made with USER's rights, as a service that runs as USER works."""

    def setUp(self):
        super().setUp()
        self.group = "tierg%d" % os.getpid()
        self.user = make_account(self, self.group)
        account = pwd.getpwnam(self.user)
        self.uid, self.gid = account.pw_uid, account.pw_gid
        os.chmod(self.board, 0o755)  # the user looks into the board's directory

    def as_user(self, *args):
        """tierrun started by the user, as the service would start it."""
        return subprocess.run(["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.gid, "--init-groups",
                               program("tierrun"), *args], cwd=self.board, env=ENV, capture_output=True, timeout=60)

    def test_a_board_copied_as_root_passes_for_root_and_is_mended_for_the_user(self):
        self.assertEqual(self.tierrun().returncode, 0)  # root's run: its lock file, journal and history root's
        history = os.path.join(self.board, "OTHERS", "TIERRUN.HIS")
        os.chown(history, 0, grp.getgrnam(self.group).gr_gid)  # the user may write it through a group only
        os.chmod(history, 0o664)
        self.assertEqual(self.check().stderr, b"tierrun: --check: a real run would start\n")
        failed = self.as_user()
        self.assertNotEqual(failed.returncode, 0)
        # The first of root's files that the run opens for writing stops it (the grade table, read and
        # created by the start-up, comes before the lock file the scan takes).
        self.assertRegex(failed.stderr, rb"^tierrun: OTHERS/(TIERRUN\.DAT|TIER\.LCK): %s may not " % self.user.encode())

        before = tree_state(self.board)
        r = self.check(None, "--as", self.user)
        self.assertEqual(tree_state(self.board), before)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(unwrapped(r.stderr), b"tierrun: --check: 5 troubles above; a real run would not do its work (as %s)\n"
                         % self.user.encode())
        listing = self.listing(r)
        self.assertEqual(listing[:2], [
            ["board", "ok", "%s, looked at as %s, as --as asks" % (self.board, self.user), None],
            ["board", "note", "OTHERS/ is root's: tierrun started by root works as root here, not as %s" % self.user,
             None]])
        fixes = {path: fix for path, verdict, _, fix in listing if verdict == "TROUBLE"}
        self.assertEqual(fixes, {"OTHERS/%s" % name: "chown -h %s: OTHERS/%s" % (self.user, name)
                                 for name in ("TIERRUN.DAT", "USER.DAT", "TIER.LCK", "TIERRUN.JNL")}
                         | {"OTHERS/TIERRUN.ERR": "chown -h %s: OTHERS" % self.user})
        for fix in fixes.values():
            subprocess.run(["sh", "-c", fix], cwd=self.board, check=True)
        r = self.check(None, "--as", self.user)
        self.assertEqual(r.returncode, 0, r.stdout.decode())
        self.assertEqual(r.stderr, b"tierrun: --check: a real run would start (as %s)\n" % self.user.encode())

        # The service's run as the user does its work: records, journal and history written.
        data = bytearray(read(self.users))
        for i in range(record_count(data)):
            set_mask(data, i, 0x0001)
        write(self.users, bytes(data))
        run = self.as_user()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertGreater(summary(run.stderr)["written"], 0)
        self.assertEqual(os.stat(history).st_uid, 0)  # still root's, written through the group

    def test_on_a_board_another_user_owns_the_check_is_still_made_as_the_user_named(self):
        give(self.board, NOBODY, NOBODY)
        rows = self.rows(self.check(None, "--as", self.user))
        self.assertEqual(rows[:2], [
            ("board", "ok", "%s, looked at as %s, as --as asks" % (self.board, self.user)),
            ("board", "note", "OTHERS/ is nobody's: tierrun started by root works as nobody here, not as %s" % self.user)])
        self.assertEqual(self.rows(self.check())[0], ("board", "ok", "%s, looked at as nobody" % self.board))
        # Root's own start takes the owner's rights, as it does without --as.
        as_root = self.rows(self.check(None, "--as", "root"))
        self.assertEqual(as_root[0], ("board", "ok", "%s, looked at as nobody, as --as asks" % self.board))
        self.assertEqual(as_root[1:], self.rows(self.check())[1:])

    def test_as_is_a_usage_error_but_with_the_check_by_root(self):
        before = tree_state(self.board)
        nobody = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
        for prefix, args, words in (
                ([], ["--as", self.user], "--as goes with --check"),
                ([], ["--check", "--dry-run", "--as", self.user], "--check goes alone, or with --as USER"),
                (nobody, ["--check", "--as", self.user], "--as is for root: only root can take another user's rights"),
                ([], ["--check", "--as", "no-such-account"], "--as names no account of this system"),
                ([], ["--check", "--as"], "option '--as' needs a value")):
            with self.subTest(args=args, prefix=prefix):
                r = subprocess.run(prefix + [program("tierrun"), *args], cwd=self.board, env=ENV, capture_output=True,
                                   timeout=60)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, b"")
                self.assertRegex(unwrapped(r.stderr).decode(), r"\Atierrun: %s.*try 'tierrun --help'\)\n\Z" % re.escape(words))
                self.assertEqual(tree_state(self.board), before)

    def test_rights_that_cannot_be_taken_stop_the_check_before_it_looks(self):
        before = tree_state(self.board)
        r = subprocess.run(["setpriv", "--bounding-set=-setuid,-setgid", program("tierrun"), "--check", "--as",
                            self.user], cwd=self.board, env=ENV, capture_output=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (4, b""))
        self.assertEqual(unwrapped(r.stderr), b"tierrun: could not take the rights of %s, as --as asks (setgroups: permission "
                                   b"denied); nothing done as root\n" % self.user.encode())
        self.assertEqual(tree_state(self.board), before)

    def test_the_fix_each_trouble_names_mends_it(self):
        self.assertEqual(self.tierrun().returncode, 0)
        give(self.board, self.uid, self.gid)
        fresh = self.board + ".fresh"
        shutil.copytree(self.board, fresh, symlinks=True)
        self.addCleanup(remove_board, fresh)
        user, others = self.user, os.path.join(self.board, "OTHERS")

        def mode(name, bits, owner=None):
            path = os.path.join(self.board, name)
            if owner is not None:
                os.chown(path, owner, owner)
            os.chmod(path, bits)

        def no_lock_file(others_bits, owner=None):
            os.unlink(os.path.join(others, "TIER.LCK"))
            mode("OTHERS", others_bits, owner)

        # the trouble planted, where it shows (a missing lock file and a missing log alike), its fix
        lock_and_log = ("OTHERS/TIER.LCK", "OTHERS/TIERRUN.ERR")
        cases = [("the lock file root's", lambda: mode("OTHERS/TIER.LCK", 0o644, 0), "OTHERS/TIER.LCK",
                  "chown -h %s: OTHERS/TIER.LCK" % user),
                 ("the member file read-only", lambda: mode("OTHERS/USER.DAT", 0o444), "OTHERS/USER.DAT",
                  "chmod u+w OTHERS/USER.DAT"),
                 ("the member file root's, for its reading only", lambda: mode("OTHERS/USER.DAT", 0o400, 0),
                  "OTHERS/USER.DAT", "chown -h %s: OTHERS/USER.DAT && chmod u+rw OTHERS/USER.DAT" % user),
                 ("the history unreadable", lambda: mode("OTHERS/TIERRUN.HIS", 0o200), "OTHERS/TIERRUN.HIS",
                  "chmod u+r OTHERS/TIERRUN.HIS"),
                 ("no lock file, and OTHERS read-only", lambda: no_lock_file(0o555), lock_and_log,
                  "chmod u+wx OTHERS"),
                 ("no lock file, and OTHERS root's", lambda: no_lock_file(0o755, 0), lock_and_log,
                  "chown -h %s: OTHERS" % user),
                 ("OTHERS not to be looked into", lambda: mode("OTHERS", 0o600), "OTHERS/", "chmod u+rx OTHERS"),
                 ("no PROFILE/", lambda: shutil.rmtree(os.path.join(self.board, "PROFILE")), "PROFILE/",
                  "mkdir PROFILE && chown -h %s: PROFILE" % user),
                 ("PROFILE/ unreadable", lambda: mode("PROFILE", 0), "PROFILE/", "chmod u+rx PROFILE"),
                 ("not in the board's directory", None, "OTHERS/",
                  "cd to the board's directory, the one that holds OTHERS/")]
        elsewhere = tempfile.mkdtemp(prefix="tier-noboard-")
        self.addCleanup(remove_board, elsewhere)
        os.chmod(elsewhere, 0o755)
        for label, plant, where, fix in cases:
            with self.subTest(label):
                shutil.rmtree(self.board)
                shutil.copytree(fresh, self.board, symlinks=True)
                give(self.board, self.uid, self.gid)
                if plant:
                    plant()
                r = self.check(self.board if plant else elsewhere, "--as", user)
                self.assertEqual(r.returncode, 1, r.stdout.decode())
                troubles = [(path, fixed) for path, verdict, _, fixed in self.listing(r) if verdict == "TROUBLE"]
                self.assertEqual(troubles, [(path, fix) for path in ((where,) if isinstance(where, str) else where)],
                                 r.stdout.decode())
                if plant:  # the command as it stands, run by root in the board's directory
                    subprocess.run(["sh", "-c", fix], cwd=self.board, check=True)
                again = self.check(self.board, "--as", user)  # or the check started where the fix says
                self.assertEqual(again.returncode, 0, again.stdout.decode())
                self.assertNotIn("TROUBLE", again.stdout.decode())


class ARunHoldingTheMemberFile(Operations):
    """While a run holds the member file: its lock takes no byte of the data, and it
    holds on the file itself whatever becomes of TIER.LCK."""

    def test_the_run_lets_others_lock_records_and_is_still_seen_without_its_lock_file(self):
        seen = {}

        def change():
            with open(self.users, "r+b") as f:
                fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 98, 0)  # the first record: free all the same
                fcntl.lockf(f, fcntl.LOCK_UN, 98, 0)
            os.unlink(os.path.join(self.board, "OTHERS", "TIER.LCK"))
            seen["check"] = subprocess.run([program("tierrun"), "--check"], cwd=self.board, env=ENV,
                                           capture_output=True, timeout=60)
            seen["second"] = self.tierrun()

        status, _, err = faults.run_stalled([program("tierrun")], self.board, ENV, change)
        self.assertEqual(status, 0, err)
        check = seen["check"]
        self.assertEqual(check.returncode, 1, check.stderr)
        rows = re.sub(r"\n {30}", " ", check.stdout.decode())  # a row's words carried on to the next lines
        self.assertIn("\nlocks                TROUBLE  tierrun is already running on this board (another process holds "
                      "it; TIER.LCK names none): a run stops (84)\n", rows)
        second = seen["second"]
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertEqual(stderr_errors(second.stderr), [(84, 18)])
        self.assertIn(b"tierrun: OTHERS/USER.DAT: tierrun is already running on this board (another process holds it; "
                      b"TIER.LCK names none) (error 84 at 18)\n", unwrapped(second.stderr))


class HistoryAndUndo(Operations):
    members = 400

    def names(self):
        from board import grade_name, read_name_list
        return [grade_name(i) for i in read_name_list(read(os.path.join(self.board, "OTHERS", "FLAGS.TXT")))]

    def expected_history(self, before, after):
        """The history lines a run from before to after must append, without their time stamps."""
        grades = read_grades(read(os.path.join(self.board, "OTHERS", "TIERRUN.DAT")).ljust(512, b"\0"))
        names = self.names() + [b""] * 16
        out = []
        for i in range(record_count(after)):
            old, new = (mask(d, i) for d in (before, after))
            if old == new:
                continue
            a = max(g for g in range(16) if old & ~new & (1 << g))
            b = max(g for g in range(16) if new & ~old & (1 << g))
            oa, ob = grades[a]["order"], grades[b]["order"]
            ident = member_id(after, i)
            out.append("%d\t%s\t%d %s\t%d %s\t%s" % (i + 1, ident.decode("cp932"), a, names[a].decode("cp932"), b,
                                                 names[b].decode("cp932"),
                                                 "up" if ob > oa else "down" if ob < oa else "same"))
        return out

    def history_lines(self):
        data = read(self.history) if os.path.exists(self.history) else b""
        self.assertTrue(data == b"" or data.endswith(b"\n"))
        return [line.split("\t", 1)[1] for line in data.decode().splitlines()]

    def test_history_holds_each_change_and_undo_puts_back_the_run(self):
        before = read(self.users)
        r = self.tierrun()
        self.assertEqual(r.returncode, 0, r.stderr)
        after = read(self.users)
        changes = self.expected_history(before, after)
        self.assertGreater(len(changes), 10)
        # Each with its reason last (checked against the dry run in test_sysop).
        self.assertEqual([line.rsplit("\t", 1)[0] for line in self.history_lines()], changes)
        self.assertNotIn(b"\x1b", read(self.history))

        # The host changes one member the run wrote, before the undo.
        changed = next(i for i in range(record_count(after)) if mask_bytes(after, i) != mask_bytes(before, i))
        host = bytearray(after)
        set_mask(host, changed, 0x4000)
        write(self.users, bytes(host))

        dry = self.tierrun("--undo", "--dry-run")
        self.assertEqual(dry.returncode, 0, dry.stderr)
        self.assertEqual(read(self.users), bytes(host))  # a dry undo writes nothing
        self.assertIn("would be put back", dry.stdout.decode())

        r = self.tierrun("--undo")
        self.assertEqual(r.returncode, 0, r.stderr)
        want = bytearray(before)
        set_mask(want, changed, 0x4000)  # the host's change stays
        self.assertEqual(read(self.users), bytes(want))
        self.assertIn("(%5d)" % (changed + 1), r.stdout.decode())
        self.assertIn("changed since the run: left alone", r.stdout.decode())
        self.assertIn(" 1 left alone", r.stderr.decode())
        undo_lines = self.history_lines()[len(changes):]
        self.assertEqual(len(undo_lines), len(changes) - 1)
        # The direction stands alone in its field; the next one says which run was undone.
        for line in undo_lines:
            fields = line.split("\t")
            self.assertIn(fields[4], ("up", "down", "same"), line)
            self.assertRegex(fields[5], r"^undo of the run of \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")

        again = self.tierrun("--undo")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("left to undo", again.stdout.decode())
        self.assertIn(b"tierrun: undo: nothing left to undo", again.stderr)
        self.assertNotIn(b"unchanged by the run", again.stderr)
        self.assertEqual(read(self.users), bytes(want))

    def test_a_run_on_an_up_to_date_board_writes_nothing(self):
        if faults.STRACE is None:
            self.skipTest("no strace")
        first = self.tierrun()
        self.assertEqual(first.returncode, 0, first.stderr)
        done = read(self.users)
        history = read(self.history)
        journal = read(os.path.join(self.board, "OTHERS", "TIERRUN.JNL"))
        # Every managed member already holds the mask decided: no record is written
        # (none could undo a change the host made meanwhile), none is journalled,
        # and the summary says so.
        calls = os.path.join(self.board, "calls")
        r = subprocess.run([faults.STRACE, "-f", "-qq", "-e", "trace=pwrite64", "-o", calls, program("tierrun")],
                           cwd=self.board, env=ENV, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        counts = summary(r.stderr)
        self.assertGreater(counts["managed"], 0)
        self.assertEqual((counts["written"], counts["climbed"], counts["dropped"]), (0, 0, 0))
        self.assertEqual(r.stdout.count(b"\n"), first.stdout.count(b"\n"))  # a line for every member all the same
        self.assertNotIn("pwrite64", read(calls).decode())
        self.assertEqual(read(self.users), done)
        self.assertEqual(read(self.history), history)  # no line for a run that changed nothing
        self.assertEqual(read(os.path.join(self.board, "OTHERS", "TIERRUN.JNL")), journal)

    def test_the_next_run_journal_holds_only_its_own_records(self):
        # The journal's file is used again by the next run: what the run before
        # wrote past the new run's entries must never come back in an undo.
        before = read(self.users)
        self.assertEqual(self.tierrun().returncode, 0)
        after = read(self.users)
        host = bytearray(after)
        records = record_count(host)
        for i in range(records // 2, records):  # the host takes the grades of the second half away
            set_mask(host, i, 0)
        # and gives five members of the first half their old grade back
        again = [i for i in range(records // 2) if mask_bytes(after, i) != mask_bytes(before, i)][:5]
        self.assertEqual(len(again), 5)
        for i in again:
            set_mask(host, i, mask(before, i))
        write(self.users, bytes(host))
        r = self.tierrun()  # manages the first half only, and writes only the five
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(summary(r.stderr)["written"], 5)
        want = bytearray(host)
        for i in again:
            set_mask(want, i, mask(after, i))
        self.assertEqual(read(self.users), bytes(want))
        u = self.tierrun("--undo")
        self.assertEqual(u.returncode, 0, u.stderr)
        self.assertNotIn("left alone", u.stdout.decode())
        self.assertEqual(read(self.users), bytes(host))

    def test_undo_refuses_without_a_journal_or_with_another_boards(self):
        r = self.tierrun("--undo")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(stderr_errors(r.stderr), [(53, 150)])
        other = make_board(members=20, seed=52)
        self.addCleanup(remove_board, other)
        self.assertEqual(subprocess.run([program("tierrun")], cwd=other, capture_output=True).returncode, 0)
        shutil.copy(os.path.join(other, "OTHERS", "TIERRUN.JNL"), os.path.join(self.board, "OTHERS"))
        # This board's members have IDs of their own: no record holds what that run left.
        data = bytearray(read(self.users))
        for i in range(record_count(data)):
            data[offset_of(i, ID) + 1:offset_of(i, ID) + 4] = b"XYZ"
        write(self.users, bytes(data))
        for args in (("--undo",), ("--undo", "--dry-run")):
            r = self.tierrun(*args)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(stderr_errors(r.stderr), [(55, 150)])
            self.assertIn(b"holds what that run left: is this the board it ran on?", r.stderr)
        self.assertEqual(read(self.users), bytes(data))


if __name__ == "__main__":
    unittest.main()
