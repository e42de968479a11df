"""Sample boards for the end-to-end tests, and an independent model of the
grade applier's decisions to check its results against."""

import datetime
import os
import re
import shutil
import struct
import subprocess
import tempfile

import childsignals  # noqa: F401  (the programs started here get the default signal dispositions)

BUILD = os.environ.get("TIER_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")

# The error line of the tools: error number, location number, date, time.
ERROR_LINE = rb"ERR (\d+) (\d+)  \d\d/\d\d/\d\d \d\d:\d\d:\d\d"
LOG_RE = ERROR_LINE + rb"\r\n\x1a"  # a whole error log file
# The end of a line on stderr from a tool that works with the rights of the board's owner, not the caller's.
AS_USER_RE = rb"(?: \(as ([^()\n]+)\))?"
# The line a failure gets on stderr: the tool, the file, the reason in words and the two numbers.
STDERR_RE = rb"(?:tierrun|tiertab|cugtab): (?:[^\n]*: )?[^\n]+ \(error (\d+) at (\d+)\)" + AS_USER_RE + rb"\n"


# tierrun's notes beside its failure lines and summary: a file it created
# because it was missing, a member file with no member, a run interrupted, an
# undo's summary, the nothing left to undo.
NOTE_RE = (rb"tierrun: (?:OTHERS/[^\n]+ was missing: created empty|OTHERS/[^\n]+ holds no member record|"
           rb"interrupted: |undo of the run of |undo: nothing left)")


# The lock file the tools keep in OTHERS/ (created by the first tool that runs
# on a board, never written): snapshots of a board leave it out.
LOCK_FILE = "TIER.LCK"


# The summary line tierrun ends every run with, on stderr.
SUMMARY_RE = (rb"tierrun: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d): (\d+) members read, (\d+) managed: (\d+) climbed, "
              rb"(\d+) dropped, (\d+) unchanged; (\d+) records written( \(dry run\))?" + AS_USER_RE + rb"\n")


def give(root, uid, gid):
    """Makes every entry under root (root itself and links themselves included) uid's and gid's."""
    os.lchown(root, uid, gid)
    for d, dirs, files in os.walk(root):
        for name in dirs + files:
            os.lchown(os.path.join(d, name), uid, gid)


def unwrapped(stderr, codec="utf-8"):
    """A tool's stderr with each line whole again: the tools break a line wider than 80
    columns at a word and indent what goes on by two blanks; the parts are joined with
    the blank the break took, or with nothing after a Japanese comma or full stop."""
    lines = []
    for line in stderr.decode(codec, "surrogateescape").split("\n"):
        if line.startswith("  ") and lines:
            lines[-1] += ("" if lines[-1].endswith(("、", "。")) else " ") + line[2:]
        else:
            lines.append(line)
    return "\n".join(lines).encode(codec, "surrogateescape")


def widths_within(text, columns=80):
    """The lines of text (str) wider than columns, each character counted as the
    screen counts it: two cells for every one above ASCII but half-width katakana."""
    def cells(line):
        return sum(1 if ord(c) < 0x80 or 0xFF61 <= ord(c) <= 0xFF9F else 2 for c in line)
    return [line for line in text.split("\n") if cells(line) > columns]


def summary(stderr):
    """tierrun's summary as a dict of its counts; it must be the last line of stderr."""
    stderr = unwrapped(stderr)
    m = re.search(SUMMARY_RE + rb"\Z", stderr)
    assert m, "no summary at the end of stderr: %r" % stderr
    keys = ("read", "managed", "climbed", "dropped", "unchanged", "written")
    return dict(zip(keys, (int(g) for g in m.groups()[1:7])), dry=bool(m.group(8)))


def run_date(stderr):
    """The date a run used for its decisions, as its summary line on stderr (or on the
    screen, joined into one line) says: the model compares with this day, not with the
    test's own clock, so a run across midnight is compared with the right day."""
    m = re.search(SUMMARY_RE, unwrapped(stderr))
    assert m, "no summary line to take the run's date from: %r" % stderr[-300:]
    return datetime.datetime.strptime(m.group(1).decode(), "%Y-%m-%d %H:%M:%S").date()


def history_dates(history):
    """The dates of the lines of a history file (their first field)."""
    return {datetime.datetime.strptime(line.split(b"\t", 1)[0].decode(), "%Y-%m-%d %H:%M:%S").date()
            for line in history.splitlines() if line}


def history_run_date(board):
    """The date of the newest line of the board's history: the date of the run that
    wrote it, for a run whose summary could not be read."""
    lines = read(os.path.join(board, "OTHERS", "TIERRUN.HIS")).splitlines()
    assert lines, "no history line to take the run's date from"
    return datetime.datetime.strptime(lines[-1].split(b"\t", 1)[0].decode(), "%Y-%m-%d %H:%M:%S").date()


def tool_now():
    """The tools' clock now (local time): the test's own, moved by the fake clock's offset
    when the suite runs the tools on one (TIER_TOOL_CLOCK_OFFSET, in seconds)."""
    offset = float(os.environ.get("TIER_TOOL_CLOCK_OFFSET", "0") or 0)
    return datetime.datetime.fromtimestamp(datetime.datetime.now().timestamp() + offset)


def tool_today():
    """The day the tools' clock is on now. For setting a board up; what a run did is
    compared with run_date()."""
    return tool_now().date()


def copy_for_model(board):
    """A copy of the board's files as they are now, to model a run on them once the run
    has said its date; remove it with remove_board."""
    d = tempfile.mkdtemp(prefix="tier-model-")
    subprocess.run(["cp", "-aL", board + "/.", d], check=True)  # what links lead to, as it is now
    return d


def expected_after(before, stderr, notes=None):
    """expected_run on the copy before (copy_for_model) for the date the run used."""
    return expected_run(before, run_date(stderr), notes)


def summary_user(stderr):
    """The user whose rights tierrun's run used, as its summary names them (None: the caller's)."""
    return re.search(SUMMARY_RE + rb"\Z", unwrapped(stderr)).group(9)


def stderr_errors(stderr):
    """The (error, location) pairs of the failure lines on a tool's stderr; every line but
    tierrun's summary must be one."""
    lines = [line for line in unwrapped(stderr).splitlines(keepends=True)
             if not re.fullmatch(SUMMARY_RE, line) and not re.match(NOTE_RE, line)]
    found = [re.fullmatch(STDERR_RE, line) for line in lines]
    assert all(found), "not a failure line on stderr: %r" % stderr
    return [(int(m.group(1)), int(m.group(2))) for m in found]


def preload(lib, env=None):
    """The preload list of env (the suite's environment by default) with lib in front: the
    libraries the suite itself runs under (the tools' fake clock) stay loaded."""
    before = (env if env is not None else os.environ).get("LD_PRELOAD", "")
    return (lib + " " + before).strip()


def project_version():
    """The version on the project() line of CMakeLists.txt, which --version and the package carry."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        m = re.search(r"^project\(\s*tierboard\s+VERSION\s+([0-9][0-9.]*)", f.read(), re.M)
    assert m, "no version in the project() line"
    return m.group(1)


def program(name):
    return os.path.join(os.path.abspath(BUILD), name)


def make_board(members=200, seed=1, profiles=None, today=None):
    """A fresh board in a temporary directory; returns its path."""
    d = tempfile.mkdtemp(prefix="tier-e2e-")
    args = [program("mkboard"), d, "--members", str(members), "--seed", str(seed)]
    if profiles is not None:
        args += ["--profiles", str(profiles)]
    if today is not None:
        args += ["--today", today]
    subprocess.run(args, check=True)
    return d


def remove_board(d):
    shutil.rmtree(d, ignore_errors=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def cp932(text):
    return text.encode("cp932")


# --- the name list ---------------------------------------------------------

def read_name_items(data):
    """Items of a name list written one per CR LF line (the sample boards' form)."""
    if data.endswith(b"\x1a"):
        data = data[:-1]
    items = data.split(b"\r\n")
    if items and items[-1] == b"":
        items.pop()
    return (items + [b""] * 16)[:16]


class NoData(Exception):
    """Runtime error 55: the name list ends before an item (only blanks, or nothing, left)."""


def read_name_list(data):
    """The items of a name list by every reading rule (blanks, quotes, commas,
    CR with and without LF, the 255-byte cut, a final 0x1A); at most 16."""
    end = len(data) - 1 if data.endswith(b"\x1a") else len(data)
    pos, items = 0, []
    while pos < end and len(items) < 16:
        while pos < end and data[pos] == 0x20:
            pos += 1
        if pos >= end:
            raise NoData()
        item = bytearray()
        if data[pos] == 0x22:
            pos += 1
            while pos < end and data[pos] != 0x22 and len(item) < 255:
                item.append(data[pos])
                pos += 1
            if pos < end and data[pos] == 0x22:
                pos += 1
                if data[pos:pos + 1] == b"," and pos < end:
                    pos += 1
                elif data[pos:pos + 2] == b"\r\n" and pos + 1 < end:
                    pos += 2
        else:
            while pos < end:
                c = data[pos]
                if c == 0x2C:
                    pos += 1
                    break
                if c == 0x0D:
                    pos += 2 if data[pos + 1:pos + 2] == b"\n" and pos + 1 < end else 1
                    break
                if len(item) == 255:
                    break
                item.append(c)
                pos += 1
        items.append(bytes(item))
    return items


def grade_name(item):
    p = item.find(b">")
    return item[p + 1:] if p >= 0 else b""


# --- the grade table -------------------------------------------------------

def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


# A record of OTHERS/TIERRUN.DAT, one per grade: ten signed 16-bit fields
# (field 0 is kind * 10 + order, then the thresholds), then bytes never read.
GRADE_RECORD = 32
GRADE_FIELDS = 10
GRADE_UNUSED = 2 * GRADE_FIELDS  # where a record's unused bytes start


def grade_offset(g, field=0):
    """The offset in the file of a field of grade g's record."""
    return GRADE_RECORD * g + 2 * field


def grade_field(table, g, field=0):
    return struct.unpack_from("<h", table, grade_offset(g, field))[0]


def set_grade_field(table, g, field, value):
    struct.pack_into("<h", table, grade_offset(g, field), value)


def grade_fields(table, g):
    """The ten fields of grade g's record."""
    return struct.unpack_from("<%dh" % GRADE_FIELDS, table, grade_offset(g))


def read_grades(data):
    grades = []
    for i in range(16):
        f = grade_fields(data, i)
        kind = trunc_div(f[0], 10)
        grades.append(dict(kind=kind, order=f[0] - 10 * kind, dayrest=f[2], accsum=f[3], postsum=f[5],
                           ultime=f[7], udlrate=f[8], profil=f[9]))
    return grades


def sequences(grades):
    max_level = [0, 0, 0]
    order = [[0] * 16 for _ in range(3)]
    for i, g in enumerate(grades):
        k, o = g["kind"], g["order"]
        kinds = [0, 1, 2] if k == 0 else [k] if k in (1, 2) else []
        for m in kinds:
            max_level[m] = max(max_level[m], o)
            order[m][o] = i
    return max_level, order


# --- members ---------------------------------------------------------------
# A record of OTHERS/USER.DAT: the offsets of the fields in it (docs/FORMATS.md
# has the table). The counted strings are a length byte and then the text.

RECORD = 98                      # bytes in a record
ID, ID_WIDTH = 0, 9              # the member ID (up to 8 bytes)
PASSWORD, PASSWORD_WIDTH = 9, 17
HANDLE, HANDLE_WIDTH = 26, 17
LAST_TIME = 43                   # the time of the last access (two bytes the tools never read)
LAST_DATE = 45                   # the date of the last access, packed in 16 bits
ACCESSES, POSTS, UPLOADS, DOWNLOADS = 52, 54, 56, 58  # signed 16 bits each
HOST_BYTES = 60                  # from here to the mask: the host's bytes, never read
MASK = 93                        # the grade mask, 16 bits low byte first
MASK_END = MASK + 2              # the host's bytes after the mask run to the record's end


def offset_of(i, field=0):
    """The offset in the file of a field of record i (from 0)."""
    return RECORD * i + field


def record(data, i):
    """Record i (from 0) of a member file's bytes; shorter when the file ends inside it."""
    return bytes(data[offset_of(i):offset_of(i + 1)])


def record_count(data):
    """The whole records in a member file's bytes."""
    return len(data) // RECORD


def mask(data, i):
    """The grade mask of record i."""
    return struct.unpack_from("<H", data, offset_of(i, MASK))[0]


def set_mask(data, i, value):
    struct.pack_into("<H", data, offset_of(i, MASK), value)


def mask_bytes(data, i):
    """The two bytes of record i's grade mask, as they stand."""
    return bytes(data[offset_of(i, MASK):offset_of(i, MASK_END)])


def outside_mask(rec):
    """A record's bytes but its grade mask's."""
    return bytes(rec[:MASK] + rec[MASK_END:])


def pack_date(date):
    return ((date.year - 1980) << 9) | (date.month << 5) | date.day


def set_last_date(data, i, date):
    struct.pack_into("<H", data, offset_of(i, LAST_DATE), pack_date(date))


def set_counts(data, i, accesses, posts, uploads=0, downloads=0):
    struct.pack_into("<4h", data, offset_of(i, ACCESSES), accesses, posts, uploads, downloads)


def counted(rec, off, width):
    n = min(rec[off], width - 1)
    return rec[off + 1:off + 1 + n]


def member_id(data, i):
    """The ID of record i."""
    return bytes(counted(data, offset_of(i, ID), ID_WIDTH))


def member(rec):
    pword = counted(rec, PASSWORD, PASSWORD_WIDTH)
    date = struct.unpack_from("<H", rec, LAST_DATE)[0]
    acc, post, ul, dl = struct.unpack_from("<4h", rec, ACCESSES)
    return dict(id=counted(rec, ID, ID_WIDTH), handle=counted(rec, HANDLE, HANDLE_WIDTH),
                kind=2 if len(pword) == 8 and pword[:2] == b"r_" else 1,
                year=80 + (date >> 9), month=(date >> 5) & 15, day=date & 31,
                acc=acc, post=post, ul=ul, dl=dl, rank=mask(rec, 0))


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def number5(v):
    """A whole number in a five-place field: right-aligned, or "%" and the text when wider."""
    text = b"%d" % v
    return text.rjust(5) if len(text) <= 5 else b"%" + text


def note_number(v):
    """A value in a dry run's note: whole numbers plainly, others with six significant digits."""
    if v == int(v):
        return b"%d" % v
    return re.sub(r"E([+-])0*(\d)", r"E\1\2", "%.6G" % v).encode()


def expected_run(board, today=None, notes=None, decisions=None):
    """What a run must do to the board: (new USER.DAT bytes, report lines as (text, arrow colour)).
    With a list for notes, each managed member's dry-run note is appended as (line index, CP932 text);
    with a list for decisions, each managed member's (kind, grade now, grade after, arrow colour)."""
    today = today or tool_today()
    names_items = (read_name_list(read(os.path.join(board, "OTHERS", "FLAGS.TXT"))) + [b""] * 16)[:16]
    names = [grade_name(i) for i in names_items] + [b""]
    grades = read_grades(read(os.path.join(board, "OTHERS", "TIERRUN.DAT")).ljust(512, b"\0"))
    max_level, order = sequences(grades)
    try:
        profiles = {n.upper() for n in os.listdir(os.fsencode(os.path.join(board, "PROFILE")))}
    except (FileNotFoundError, NotADirectoryError):
        profiles = set()
    users = bytearray(read(os.path.join(board, "OTHERS", "USER.DAT")))
    lines = []
    n_records = (len(users) + RECORD - 1) // RECORD
    for i in range(min(n_records, 9999)):
        rec = record(users, i).ljust(RECORD, b"\0")
        m = member(rec)
        k = m["kind"]
        chck, rank0_chck, mask_held, rank0_mask = 0, 0, 0, 16
        for j in range(16):
            if m["rank"] & (1 << j):
                if grades[j]["order"] > 0 and grades[j]["kind"] in (0, k):
                    rank0_chck, chck = j, chck + 1
                else:
                    rank0_mask, mask_held = j, mask_held | (1 << j)
        rank0 = rank0_chck if chck else rank0_mask
        text = b"(%5d)  %s  %s  %sAcc /%sPost  %s" % (
            i + 1, m["id"][:8].ljust(8), m["handle"][:16].ljust(16), number5(m["acc"]), number5(m["post"]),
            names[rank0][:8].ljust(8))
        colour = None
        if chck:
            elapsed = ((today.year - 1900) - m["year"]) * 360 + (today.month - m["month"]) * 30 + (today.day - m["day"])
            rank1 = order[k][1]
            why = None  # (order, label, member's value, comparison, threshold)
            for o in range(2, max_level[k] + 1):
                g = grades[order[k][o]]
                ratio = f32(f32(m["ul"]) / f32(m["dl"])) if m["dl"] > 0 else None
                has = (m["id"] + b".PRF").upper() in profiles and not any(c in m["id"] for c in b"/\\\0")
                for label, value, fails, sign, threshold in (
                        ("最終AC", elapsed, elapsed > g["dayrest"], ">", g["dayrest"]),
                        ("通算AC", m["acc"], m["acc"] < g["accsum"], "<", g["accsum"]),
                        ("通算書込", m["post"], m["post"] < g["postsum"], "<", g["postsum"]),
                        ("UL回数", m["ul"], m["ul"] < g["ultime"], "<", g["ultime"]),
                        ("UL／DL", ratio, ratio is not None and ratio < g["udlrate"], "<", g["udlrate"]),
                        ("PROF", int(has), int(has) < g["profil"], "<", g["profil"])):
                    if fails:
                        why = (o, label, value, sign, threshold)
                        break
                if why:
                    break
                rank1 = order[k][o]
            if notes is not None:
                if why:
                    o, label, value, sign, threshold = why
                    note = b"  order %d " % o + cp932("→ ") + names[order[k][o]] + b": " + cp932(label) + \
                        b" " + note_number(value) + b" " + sign.encode() + b" " + note_number(threshold)
                else:
                    note = b"  top of the sequence reached (order %d)" % max(max_level[k], 1)
                notes.append((len(lines), note))
            a, b = grades[rank0]["order"], grades[rank1]["order"]
            colour = 6 if a < b else 2 if a > b else 7
            if decisions is not None:
                decisions.append((k, rank0, rank1, colour))
            text += cp932("→") + names[rank1][:8].ljust(8)
            if len(users) < offset_of(i + 1):  # a short last record becomes a whole one
                users.extend(b"\0" * (offset_of(i + 1) - len(users)))
            set_mask(users, i, mask_held | (1 << rank1))
        lines.append((text, colour))
    return bytes(users), lines


def records_written(board, today=None):
    """The indexes (from 0) of the records a run writes, in order: a managed member's
    record whose grade mask changes, or a short last record, which the write makes whole."""
    old = read(os.path.join(board, "OTHERS", "USER.DAT"))
    new, lines = expected_run(board, today)
    return [i for i, (_, colour) in enumerate(lines) if colour is not None and
            (len(old) < offset_of(i + 1) or mask_bytes(old, i) != mask_bytes(new, i))]


def expected_outcome(board, today=None):
    """What tierrun must do with whatever the board holds: a dict with the exit
    status, the logged (error, location) or None, the member file after the run
    (None when it is not opened) and the report lines (as expected_run)."""
    others = os.path.join(board, "OTHERS")
    users_path = os.path.join(others, "USER.DAT")
    users = read(users_path) if os.path.exists(users_path) else None

    def failed(number, location):
        return dict(status=1, error=(number, location), users=users, lines=[])

    try:
        names = read(os.path.join(others, "FLAGS.TXT"))
    except FileNotFoundError:
        return failed(53, 18)
    try:
        read_name_list(names)
    except NoData:
        return failed(55, 22)
    table_path = os.path.join(others, "TIERRUN.DAT")
    table = read(table_path) if os.path.exists(table_path) else b""
    if len(table) <= 480:  # record 16 starts at or after the end
        return failed(55, 36)
    for g in read_grades(table.ljust(512, b"\0")):
        if g["kind"] == 0 and g["order"] < 0:
            return failed(9, 56)
    if users is None:
        return dict(status=0, error=None, users=b"", lines=[])
    new_users, lines = expected_run(board, today)
    return dict(status=0, error=None, users=new_users, lines=lines)


def run(args, cwd, **kw):
    return subprocess.run(args, cwd=cwd, capture_output=True, timeout=120, **kw)


def tree_state(root):
    """Every entry under root with its mode, times and contents, to show that a run touched nothing."""
    state = {}
    for d, dirs, files in os.walk(root):
        for name in dirs + files:
            if name == LOCK_FILE:
                continue
            p = os.path.join(d, name)
            st = os.lstat(p)
            data = read(p) if os.path.isfile(p) and not os.path.islink(p) else None
            state[os.path.relpath(p, root)] = (st.st_mode, st.st_size, st.st_mtime_ns, st.st_ctime_ns, data)
    return state
