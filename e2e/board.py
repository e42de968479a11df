"""Sample boards for the end-to-end tests, and an independent model of the
grade applier's decisions to check its results against."""

import datetime
import os
import shutil
import struct
import subprocess
import tempfile

BUILD = os.environ.get("TIER_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))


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


def grade_name(item):
    p = item.find(b">")
    return item[p + 1:] if p >= 0 else b""


# --- the grade table -------------------------------------------------------

def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def read_grades(data):
    grades = []
    for i in range(16):
        f = struct.unpack_from("<10h", data, 32 * i)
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

def counted(rec, off, width):
    n = min(rec[off], width - 1)
    return rec[off + 1:off + 1 + n]


def member(rec):
    pword = counted(rec, 9, 17)
    date = struct.unpack_from("<H", rec, 45)[0]
    acc, post, ul, dl = struct.unpack_from("<4h", rec, 52)
    return dict(id=counted(rec, 0, 9), handle=counted(rec, 26, 17),
                kind=2 if len(pword) == 8 and pword[:2] == b"r_" else 1,
                year=80 + (date >> 9), month=(date >> 5) & 15, day=date & 31,
                acc=acc, post=post, ul=ul, dl=dl, rank=struct.unpack_from("<H", rec, 93)[0])


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def expected_run(board, today=None):
    """What a run must do to the board: (new USER.DAT bytes, report lines as (text, arrow colour))."""
    today = today or datetime.date.today()
    names_items = read_name_items(read(os.path.join(board, "OTHERS", "FLAGS.TXT")))
    names = [grade_name(i) for i in names_items] + [b""]
    grades = read_grades(read(os.path.join(board, "OTHERS", "TIERRUN.DAT")))
    max_level, order = sequences(grades)
    profiles = {n.upper() for n in os.listdir(os.fsencode(os.path.join(board, "PROFILE")))}
    users = bytearray(read(os.path.join(board, "OTHERS", "USER.DAT")))
    lines = []
    n_records = (len(users) + 97) // 98
    for i in range(min(n_records, 9999)):
        rec = bytes(users[98 * i:98 * i + 98]).ljust(98, b"\0")
        m = member(rec)
        k = m["kind"]
        chck, rank0_chck, mask, rank0_mask = 0, 0, 0, 16
        for j in range(16):
            if m["rank"] & (1 << j):
                if grades[j]["order"] > 0 and grades[j]["kind"] in (0, k):
                    rank0_chck, chck = j, chck + 1
                else:
                    rank0_mask, mask = j, mask | (1 << j)
        rank0 = rank0_chck if chck else rank0_mask
        text = b"(%5d)  %s  %s  %5dAcc /%5dPost  %s" % (
            i + 1, m["id"][:8].ljust(8), m["handle"][:16].ljust(16), m["acc"], m["post"], names[rank0][:8].ljust(8))
        colour = None
        if chck:
            elapsed = ((today.year - 1900) - m["year"]) * 360 + (today.month - m["month"]) * 30 + (today.day - m["day"])
            rank1 = order[k][1]
            for o in range(2, max_level[k] + 1):
                g = grades[order[k][o]]
                if elapsed > g["dayrest"] or m["acc"] < g["accsum"] or m["post"] < g["postsum"] or m["ul"] < g["ultime"]:
                    break
                if m["dl"] > 0 and f32(f32(m["ul"]) / f32(m["dl"])) < g["udlrate"]:
                    break
                has = (m["id"] + b".PRF").upper() in profiles
                if (1 if has else 0) < g["profil"]:
                    break
                rank1 = order[k][o]
            a, b = grades[rank0]["order"], grades[rank1]["order"]
            colour = 6 if a < b else 2 if a > b else 7
            text += cp932("→") + names[rank1][:8].ljust(8)
            if len(users) < 98 * (i + 1):  # a short last record becomes a whole one
                users.extend(b"\0" * (98 * (i + 1) - len(users)))
            struct.pack_into("<H", users, 98 * i + 93, mask | (1 << rank1))
        lines.append((text, colour))
    return bytes(users), lines


def run(args, cwd, **kw):
    return subprocess.run(args, cwd=cwd, capture_output=True, timeout=120, **kw)
