"""What a process is waiting for, read from /proc: the system call it sleeps
in (by name, on any architecture) and the file of the descriptor it waits on.

    wait_blocked(pid, WRITES, fd=1)        # the report waits for its reader
    wait_blocked(pid, INPUT_WAITS)         # an editor waits for a key
    blocked_in(pid, ("fsync",))            # a save is in its fsync now

The tests wait for such a state instead of sleeping for a while and hoping
that the tool got there. The numbers of the calls come from the C library's
headers of this machine (its own architecture), or from the table below when
there is no compiler."""

import os
import re
import shutil
import subprocess
import time

# A tool waiting for input (a key, a terminal that may go away).
INPUT_WAITS = ("poll", "ppoll", "select", "pselect6", "read", "epoll_wait", "epoll_pwait", "epoll_pwait2",
               "ppoll_time64", "pselect6_time64")
# A tool waiting for its output to be taken.
WRITES = ("write", "writev", "pwrite64", "pwritev")
# A process waiting for time to pass, or for a child.
SLEEPS = ("nanosleep", "clock_nanosleep", "clock_nanosleep_time64", "wait4", "pause", "rt_sigsuspend")

# The numbers where the compiler is missing: x86_64 and the generic table of the
# newer architectures (arm64, RISC-V, LoongArch), which has no poll, select or epoll_wait.
_FALLBACK = {
    "x86_64": {"read": 0, "write": 1, "close": 3, "poll": 7, "pread64": 17, "pwrite64": 18, "writev": 20,
               "select": 23, "pause": 34, "nanosleep": 35, "wait4": 61, "fcntl": 72, "flock": 73, "fsync": 74,
               "fdatasync": 75, "rt_sigsuspend": 130, "clock_nanosleep": 230, "epoll_wait": 232, "openat": 257,
               "pselect6": 270, "ppoll": 271, "epoll_pwait": 281, "pwritev": 296, "epoll_pwait2": 441},
    "generic": {"epoll_pwait": 22, "fcntl": 25, "flock": 32, "openat": 56, "close": 57, "read": 63, "write": 64,
                "writev": 66, "pread64": 67, "pwrite64": 68, "pwritev": 70, "pselect6": 72, "ppoll": 73,
                "fsync": 82, "fdatasync": 83, "nanosleep": 101, "clock_nanosleep": 115, "rt_sigsuspend": 133,
                "wait4": 260, "epoll_pwait2": 441},
}
_GENERIC = ("aarch64", "arm64", "riscv64", "loongarch64")

_names = None


def _from_headers():
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        return None
    r = subprocess.run([cc, "-dM", "-E", "-"], input=b"#include <sys/syscall.h>\n", capture_output=True)
    if r.returncode != 0:
        return None
    found = {}
    for m in re.finditer(rb"^#define __NR_(\w+) (\d+)$", r.stdout, re.M):
        found[m.group(1).decode()] = int(m.group(2))
    return found or None


def syscall_numbers():
    """name -> number of this machine's system calls."""
    global _names
    if _names is None:
        machine = os.uname().machine
        _names = _from_headers() or _FALLBACK.get("generic" if machine in _GENERIC else machine)
        if _names is None:
            raise RuntimeError("no system call numbers for %s (no C compiler to read them)" % machine)
    return _names


def _numbers(calls):
    table = syscall_numbers()
    return {table[c] for c in calls if c in table}


def state(pid):
    """The process's state letter (R, S, D, T, Z ...), or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def current_call(pid):
    """(number, arguments) of the system call the process sleeps in; None while it
    runs, is in no call, is gone or may not be looked at."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None
    if not fields or not fields[0].isdigit():  # "running", or -1: in no call
        return None
    return int(fields[0]), [int(a, 16) for a in fields[1:7]]


def fd_target(pid, fd):
    """What descriptor fd of the process is ("pipe:[123]", "/dev/pts/4", a path), or None."""
    try:
        return os.readlink("/proc/%d/fd/%d" % (pid, fd))
    except OSError:
        return None


def blocked_in(pid, calls, fd=None):
    """True while the process sleeps in one of the named calls (or is held on entering
    one by a tracer); with fd, only when the call's first argument is that descriptor."""
    if state(pid) not in ("S", "D", "t"):
        return False
    now = current_call(pid)
    if now is None or now[0] not in _numbers(calls):
        return False
    return fd is None or now[1][0] == fd


# Where each wait keeps its timeout among its arguments (from 0), and the value that
# means "no timeout": a null pointer, or a negative count of milliseconds.
_TIMEOUT_ARGUMENT = {"poll": (2, "negative"), "ppoll": (2, "null"), "ppoll_time64": (2, "null"),
                     "select": (4, "null"), "pselect6": (4, "null"), "pselect6_time64": (4, "null"),
                     "epoll_wait": (3, "negative"), "epoll_pwait": (3, "negative"), "epoll_pwait2": (3, "null")}


def waits_for_input(pid):
    """True while the process sleeps waiting for input with no timeout: an editor waiting
    for the next key, not one that waits a moment for the rest of an escape sequence."""
    if not blocked_in(pid, INPUT_WAITS):
        return False
    now = current_call(pid)  # looked at again: the process may have woken since
    if now is None or now[0] not in _numbers(INPUT_WAITS):
        return False
    number, args = now
    names = {v: k for k, v in syscall_numbers().items()}
    where = _TIMEOUT_ARGUMENT.get(names.get(number))
    if where is None:
        return True  # a read: it waits for as long as it takes
    value = args[where[0]]
    if where[1] == "null":
        return value == 0
    return value & 0x80000000 != 0  # an int below 0, whatever the register's upper half holds


def wait_blocked(pid, calls, fd=None, timeout=60.0, steady=1, ended=None):
    """Waits until the process sleeps in one of calls (seen steady times in a row,
    a little apart); fails with what it was doing when it does not within timeout
    or ends first (ended: a function that tells, for a child the caller reaps)."""
    deadline = time.monotonic() + timeout
    seen = 0
    while True:
        if blocked_in(pid, calls, fd):
            seen += 1
            if seen >= steady:
                return
        else:
            seen = 0
        gone = state(pid) in (None, "Z", "X") or (ended is not None and ended())
        if gone:
            raise AssertionError("process %d ended before it waited in %s" % (pid, "/".join(calls)))
        if time.monotonic() > deadline:
            raise AssertionError("process %d not waiting in %s within %.0fs (state %s, call %r)" %
                                 (pid, "/".join(calls), timeout, state(pid), current_call(pid)))
        time.sleep(0.005 if seen else 0.01)


def session_members(sid):
    """The pids of every process in session sid."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        if int(fields[3]) == sid:
            found.append(int(name))
    return found
