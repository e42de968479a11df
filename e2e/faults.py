"""Shared pieces of the fault and crash suites: a pseudo-terminal runner for
the editors (cheaper than a tmux server per case, so hundreds of cases fit in
the normal test run), the strace command that fails one chosen system call on
one chosen file, board snapshots and the suite's figures.

TIER_LONG=1 selects the long form of the suites (every call of every file,
more kill trials); the short form is what ctest runs."""

import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import board
from blocked import WRITES, fd_target, wait_blocked
from board import LOCK_FILE
from harness import build_preload
from ptyterm import PtyRun

# The size the stall helpers give the pipe of a tool's report (whatever the
# machine's default, which is 16 pages: 64 KiB with 4 KiB pages, 1 MiB with 64 KiB ones).
PIPE_SIZE = 65536

LONG = os.environ.get("TIER_LONG", "") not in ("", "0")
STRACE = shutil.which("strace")

# The leak check of a sanitizer build cannot run under ptrace and would end
# every traced run with status 1; the suites here trace the tools throughout.
os.environ["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")

# The failure reasons injected and the error numbers the tools give them.
ERRNOS = {"ENOSPC": 68, "EIO": 64, "EACCES": 83, "EROFS": 61, "EMFILE": 52}

MESSAGES = {52: "オープン可能ファイル数が不足", 53: "ファイルが見つからない", 55: "入力データがない",
            61: "ディスクは書き込み禁止", 64: "ディスク入出力エラー", 68: "ディスク領域が不足",
            83: "ファイルはアクセス禁止"}

LOG_RE = re.compile(rb"\A" + board.LOG_RE + rb"\Z")
PROMPT = "どれかキーを押して下さい".encode("utf-8")

EXIT_LOGGED = 1
EXIT_FATAL = 3


def workers():
    return max(2, min(12, (os.cpu_count() or 2)))


# --- figures -----------------------------------------------------------------

class Figures:
    """Counts kept over a whole suite and printed at its end (for the reliability notes)."""

    def __init__(self, title):
        self.title = title
        self.values = {}

    def add(self, key, n=1):
        self.values[key] = self.values.get(key, 0) + n

    def report(self):
        text = ", ".join("%s %d" % (k, v) for k, v in self.values.items())
        sys.stderr.write("\n%s (%s form): %s\n" % (self.title, "long" if LONG else "short", text or "nothing run"))


# --- boards --------------------------------------------------------------------

def copy_board(template):
    d = tempfile.mkdtemp(prefix="tier-fault-")
    # cp rather than copytree: the copies are made from many threads at once.
    subprocess.run(["cp", "-a", template + "/.", d], check=True)
    return d


def snapshot(board):
    """Every file of the board, relative path -> bytes."""
    files = {}
    for root, _, names in os.walk(board):
        for n in names:
            if n == LOCK_FILE:
                continue
            p = os.path.join(root, n)
            with open(p, "rb") as f:
                files[os.path.relpath(p, board)] = f.read()
    return files


def changed_files(before, after):
    keys = set(before) | set(after)
    return sorted(k for k in keys if before.get(k) != after.get(k))


def records_mixed(old, new, actual, size):
    """For a file rewritten record by record in place: the number of leading records
    that carry the new bytes, provided every record is wholly old or wholly new and
    the new ones come first; None otherwise."""
    if len(actual) != max(len(old), len(new)) and len(actual) != len(old):
        return None
    n = (max(len(old), len(new)) + size - 1) // size
    done = 0
    in_prefix = True
    for i in range(n):
        a = actual[size * i:size * i + size]
        o = old[size * i:size * i + size]
        w = new[size * i:size * i + size]
        if a == w and in_prefix:
            done = i + 1
            continue
        in_prefix = False
        if a != o:
            return None
    return done


def torn_records(old, new, actual, size):
    """Indices of the records that are neither wholly old nor wholly new."""
    n = (max(len(old), len(new), len(actual)) + size - 1) // size
    return [i for i in range(n)
            if actual[size * i:size * i + size] not in (old[size * i:size * i + size], new[size * i:size * i + size])]


def bytes_lost(old, new, actual):
    """Bytes that hold neither their old nor their new value."""
    n = max(len(old), len(new), len(actual))
    pad = lambda b: b + b"\0" * (n - len(b))
    o, w, a = pad(old), pad(new), pad(actual)
    lost = 0
    for start in range(0, n, 4096):  # byte by byte only where a block is neither
        end = start + 4096
        if a[start:end] != o[start:end] and a[start:end] != w[start:end]:
            lost += sum(1 for i in range(start, min(end, n)) if a[i] != o[i] and a[i] != w[i])
    return lost


# --- strace ------------------------------------------------------------------

def inject(argv, faults, paths):
    """argv under strace with the given faults: (syscall, errno, when) each, the when-th
    call of syscall on one of paths failing with errno. strace counts only the calls
    that pass its path filter, so when=N is the Nth such call on those files."""
    syscalls = sorted({f[0] for f in faults})
    cmd = [STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + ",".join(syscalls)]
    for syscall, errno, when in faults:
        cmd += ["-e", "inject=%s:error=%s:when=%d" % (syscall, errno, when)]
    for p in paths:
        cmd += ["-P", p]
    return cmd + list(argv)


def trace_calls(argv, cwd, syscalls, paths, run, faults=()):
    """The calls of syscalls on paths during one run, in order, as (syscall, file name)
    with the file name of the path or descriptor argument. run(cmd, cwd) runs the
    command the way the test does (pipe or terminal); faults are injected as by inject."""
    fd, out = tempfile.mkstemp(prefix="tier-strace-")
    os.close(fd)
    cmd = [STRACE, "-f", "-qq", "-y", "-o", out, "-e", "trace=" + ",".join(syscalls)]
    for syscall, errno, when in faults:
        cmd += ["-e", "inject=%s:error=%s:when=%d" % (syscall, errno, when)]
    for p in paths:
        cmd += ["-P", p]
    run(cmd + list(argv), cwd)
    calls = []
    try:
        with open(out, errors="replace") as f:
            for line in f:
                m = re.match(r'\d+\s+(\w+)\((?:AT_FDCWD(?:<[^>]*>)?, )?(?:\d+<([^>]*)>|"([^"]*)")', line)
                # A call relative to a directory descriptor names the file by its second argument.
                if m and m.group(1).endswith("at") and m.group(2):
                    m = re.match(r'\d+\s+(\w+)\(\d+<[^>]*>, ()"([^"]*)"', line) or m
                if m:
                    calls.append((m.group(1), os.path.basename(m.group(2) or m.group(3))))
    finally:
        os.unlink(out)
    return calls


class Call:
    """One traced system call on a file: its name, the file's name, the descriptor it
    used or made (a Descriptor), the bytes it wrote or read (what strace shows of them)
    and, for a positioned write, its offset."""

    def __init__(self, syscall, name, descriptor, data, offset):
        self.syscall = syscall
        self.name = name
        self.descriptor = descriptor
        self.data = data
        self.offset = offset

    @property
    def role(self):
        return self.descriptor.role if self.descriptor else None

    def __repr__(self):
        return "%s(%s, %s)" % (self.syscall, self.name, self.role)


class Descriptor:
    """One open file description's descriptor, from its open (or dup) to its close. Its
    role is what the tool did with it: "lock" (a lock taken on it), "write" (written,
    synced), "read" (only read), or "none" (only held open)."""

    def __init__(self, name):
        self.name = name
        self.used = set()

    @property
    def role(self):
        for role in ("lock", "write", "read"):
            if role in self.used:
                return role
        return "none"


_USE = {"read": "read", "pread64": "read", "getdents64": "read", "write": "write", "pwrite64": "write",
        "fsync": "write", "fdatasync": "write", "fchown": "write"}


def _unescape(text):
    """Bytes of a string as strace -xx shows it."""
    return bytes.fromhex(text.replace("\\x", ""))


def trace_roles(argv, cwd, syscalls, paths, run, faults=()):
    """Like trace_calls, but every call is a Call whose descriptor tells what the tool
    did with it, so that a test can say "the write of the log line" or "the close of
    the table's load" instead of counting calls. fcntl is traced too, for the locks
    and the duplicated descriptors."""
    fd, out = tempfile.mkstemp(prefix="tier-strace-")
    os.close(fd)
    traced = sorted(set(syscalls) | {"fcntl", "openat", "close"})
    cmd = [STRACE, "-f", "-qq", "-y", "-xx", "-s", "4096", "-o", out, "-e", "trace=" + ",".join(traced)]
    for syscall, errno, when in faults:
        cmd += ["-e", "inject=%s:error=%s:when=%d" % (syscall, errno, when)]
    for p in paths:
        cmd += ["-P", p]
    run(cmd + list(argv), cwd)
    calls, open_fds = [], {}
    line_re = re.compile(r'(\d+)\s+(\w+)\((.*)\)\s+= (-?\d+|0x[0-9a-f]+)(?:<((?:\\x[0-9a-f]{2})*)>)?')
    fd_re = re.compile(r'^(\d+)<((?:\\x[0-9a-f]{2})*)>')
    try:
        with open(out, errors="replace") as f:
            for line in f:
                m = line_re.match(line)
                if not m:
                    continue
                pid, syscall, args, ret, ret_path = m.groups()
                if syscall not in traced:
                    continue
                ret = str(int(ret, 0))
                if syscall == "mmap":  # the descriptor is the fifth argument
                    args = args.split(", ", 4)[4] if args.count(", ") >= 4 else ""
                key = lambda n: (pid, n)
                if syscall == "openat":
                    if int(ret) < 0 or ret_path is None:
                        continue
                    name = os.path.basename(_unescape(ret_path).decode("utf-8", "replace"))
                    d = open_fds[key(int(ret))] = Descriptor(name)
                    calls.append(Call(syscall, name, d, None, None))
                    continue
                fm = fd_re.match(args)
                if not fm:
                    continue
                fd_no = int(fm.group(1))
                name = os.path.basename(_unescape(fm.group(2)).decode("utf-8", "replace"))
                d = open_fds.get(key(fd_no))
                if d is None:
                    d = open_fds[key(fd_no)] = Descriptor(name)
                rest = args[fm.end():]
                am = re.match(r', "((?:\\x[0-9a-f]{2})*)"', rest)
                if syscall.endswith("at") and am:  # a name in a directory's descriptor
                    name = os.path.basename(_unescape(am.group(1)).decode("utf-8", "replace"))
                if syscall == "fcntl":
                    if "F_DUPFD" in rest and int(ret) >= 0:
                        open_fds[key(int(ret))] = Descriptor(name)
                    elif "LK" in rest and "F_UNLCK" not in rest:
                        d.used.add("lock")
                    if syscall not in syscalls:
                        continue
                data = offset = None
                dm = re.match(r', "((?:\\x[0-9a-f]{2})*)"', rest)
                if dm:
                    data = _unescape(dm.group(1))
                if syscall in ("pwrite64", "pread64"):
                    offset = int(rest.rsplit(",", 1)[1])
                if syscall in _USE and int(ret) >= 0:
                    d.used.add(_USE[syscall])
                calls.append(Call(syscall, name, d, data, offset))
                if syscall == "close":
                    open_fds.pop(key(fd_no), None)
    finally:
        os.unlink(out)
    return calls


def nth_of(calls, syscall, name, among=None):
    """The calls of syscall on the file name, each with its number among the calls of
    syscall on the files named in among (all traced files by default): the number
    inject's when= counts when those files are the filter. [(k, Call)]"""
    k, found = 0, []
    for c in calls:
        if c.syscall == syscall and (among is None or c.name in among):
            k += 1
            if c.name == name:
                found.append((k, c))
    return found


def nth_call(calls, syscall, name):
    """Which call of syscall (from 1, counting every file traced) is the first one on name."""
    k = 0
    for s, n in calls:
        if s == syscall:
            k += 1
            if n == name:
                return k
    raise AssertionError("no %s on %s in %r" % (syscall, name, calls))


# --- a kill at a chosen record write, without a tracer ----------------------------

_KILL_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>
/* SIGKILL on entering the Nth positioned write (TIER_KILL_AT_WRITE=N): the
   process dies before that write, after every earlier one. */
static long calls;
static void maybe_die(void) {
  static long at = -1;
  if (at < 0) {
    const char* s = getenv("TIER_KILL_AT_WRITE");
    at = s ? atol(s) : 0;
  }
  if (at > 0 && ++calls == at) raise(SIGKILL);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  static ssize_t (*real)(int, const void*, size_t, off_t);
  if (!real) real = (ssize_t (*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
  maybe_die();
  return real(fd, buf, n, off);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  static ssize_t (*real)(int, const void*, size_t, off_t);
  if (!real) real = (ssize_t (*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  maybe_die();
  return real(fd, buf, n, off);
}
"""


def kill_shim(directory):
    """Builds a preload library that kills the program at its Nth pwrite
    (environment TIER_KILL_AT_WRITE=N); returns its path or None without a compiler.
    strace can do the same, but stopping at every call makes a 9999-member run slow."""
    return build_preload(directory, "kill_at_write", _KILL_SHIM)


# --- a power cut: a disk that keeps only what was synced -------------------------

_POWER_SHIM = r"""
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
/* The disk as a power cut would leave it (TIER_DISK=DIR): at each fsync or
   fdatasync that succeeds, what the file holds then is copied to DIR/<inode>
   (of a directory, its names and inodes to DIR/<inode>.dir) and the file's
   name is appended to DIR/syncs. TIER_CUT_AT_SYNC=N: the process dies by
   SIGKILL on entering its Nth sync, before that sync is done. */
static void save(int fd) {
  const char* dir = getenv("TIER_DISK");
  struct stat st;
  if (!dir || fstat(fd, &st) != 0) return;
  char link[64], name[4096] = "", path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, name, sizeof name - 1);
  name[n > 0 ? n : 0] = 0;
  if (S_ISDIR(st.st_mode)) {
    snprintf(path, sizeof path, "%s/%lu.dir", dir, (unsigned long)st.st_ino);
    FILE* out = fopen(path, "w");
    DIR* d = fdopendir(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (struct dirent* e; out && d && (e = readdir(d));) fprintf(out, "%lu %s\n", (unsigned long)e->d_ino, e->d_name);
    if (d) closedir(d);
    if (out) fclose(out);
  } else {
    snprintf(path, sizeof path, "%s/%lu", dir, (unsigned long)st.st_ino);
    int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    char buf[65536];
    ssize_t r;
    for (off_t at = 0; out >= 0 && (r = pread(fd, buf, sizeof buf, at)) > 0; at += r)
      if (write(out, buf, (size_t)r) != r) break;
    if (out >= 0) close(out);
  }
  snprintf(path, sizeof path, "%s/syncs", dir);
  FILE* log = fopen(path, "a");
  if (log) {
    fprintf(log, "%s\n", name);
    fclose(log);
  }
}
static void maybe_cut(void) {
  static long at = -1, calls;
  if (at < 0) {
    const char* s = getenv("TIER_CUT_AT_SYNC");
    at = s ? atol(s) : 0;
  }
  if (at > 0 && ++calls == at) raise(SIGKILL);
}
int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  maybe_cut();
  int r = real(fd);
  if (r == 0) save(fd);
  return r;
}
int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  maybe_cut();
  int r = real(fd);
  if (r == 0) save(fd);
  return r;
}
"""


def power_shim(directory):
    """Builds the preload library that keeps a copy of each file as synced and can kill the
    program at its Nth sync (see _POWER_SHIM); returns its path or None without a compiler."""
    return build_preload(directory, "power_cut", _POWER_SHIM)


def files_of(directory):
    """name -> (inode, bytes) of the plain files in directory."""
    out = {}
    for name in os.listdir(directory):
        p = os.path.join(directory, name)
        if os.path.isfile(p) and not os.path.islink(p):
            with open(p, "rb") as f:
                out[name] = (os.stat(p).st_ino, f.read())
    return out


def synced_files(disk):
    """The names of the files synced, in order, from the shim's log."""
    try:
        with open(os.path.join(disk, "syncs")) as f:
            return [os.path.basename(line.rstrip("\n")) for line in f]
    except FileNotFoundError:
        return []


def cut_power(directory, before, disk, names, kept=()):
    """Turns directory into what a power cut leaves of it: each of names holds what it held
    at its file's last sync (as before, for a file never synced since it was there), under
    the names its directory held at its last sync (as before, when never synced); a name
    the disk never held is gone. The names in kept keep every write (a disk that wrote
    them back on its own before the cut)."""
    listing = os.path.join(disk, "%d.dir" % os.stat(directory).st_ino)
    if os.path.exists(listing):
        with open(listing) as f:
            inodes = {name: int(ino) for ino, name in (line.rstrip("\n").split(" ", 1) for line in f)}
    else:
        inodes = {name: ino for name, (ino, _) in before.items()}
    for name in names:
        if name in kept:
            continue
        p = os.path.join(directory, name)
        ino = inodes.get(name)
        if ino is None:
            if os.path.exists(p):
                os.unlink(p)
            continue
        synced = os.path.join(disk, str(ino))
        if os.path.exists(synced):
            with open(synced, "rb") as f:
                data = f.read()
        elif name in before and before[name][0] == ino:
            data = before[name][1]
        else:
            data = b""  # a name whose file never had its bytes synced
        with open(p, "wb") as f:
            f.write(data)


# --- a program on a pseudo-terminal ------------------------------------------------

class PtyResult:
    def __init__(self, status, output, stderr):
        self.status = status
        self.output = output
        self.stderr = stderr

    def text(self):
        return self.output.decode("utf-8", "replace")


def run_in_pty(argv, cwd, keys=b"", answer_prompt=True, timeout=30.0, env=None):
    """Runs argv on a fresh 80 x 25 pseudo-terminal in raw mode with keys already
    typed ahead (the editors take them once they wait for a key), and answers the
    fatal display's "press a key" prompt with one key. Returns a PtyResult."""
    with PtyRun(argv, cwd=cwd, env=env, controlling=False, raw=True, term="xterm") as p:
        if keys:
            p.send(keys)
        deadline = time.monotonic() + timeout
        while not p.ended():
            if time.monotonic() > deadline:
                raise AssertionError("%s still running after %.0fs; output:\n%s" %
                                     (argv, timeout, p.output().decode("utf-8", "replace")))
            answered = answer_prompt and PROMPT in p.output()
            if answered:
                # The display drops keys typed before it waits, so the key is typed
                # again until the program has ended.
                try:
                    p.send(b"x")
                except OSError:
                    pass
            time.sleep(0.1 if answered else 0.01)
        status, _ = p.wait_exit(max(1.0, deadline - time.monotonic()))
        return PtyResult(status, p.output(), p.stderr())


def stalled_pipe(size=PIPE_SIZE):
    """(read end, write end) of a pipe that holds size bytes (the kernel may round it up to
    whole pages: pipe_size() tells what it holds)."""
    r, w = os.pipe()
    fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, size)
    return r, w


def pipe_size(fd):
    return fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ)


def wait_stalled(proc, pipe_fd=1, timeout=60.0):
    """Waits until proc sleeps writing to its descriptor pipe_fd, a pipe (its reader does not read)."""
    wait_blocked(proc.pid, WRITES, fd=pipe_fd, timeout=timeout, ended=lambda: proc.poll() is not None)
    target = fd_target(proc.pid, pipe_fd)
    assert target is None or target.startswith("pipe:"), "blocked writing to %s, not to a pipe" % target


def run_stalled(argv, cwd, env, change, timeout=60.0, pass_pid=False, pipe_size=PIPE_SIZE):
    """Starts argv with its output into a pipe of pipe_size bytes that nobody reads,
    calls change() (change(pid) with pass_pid) once the program sleeps writing there,
    then reads the rest. Returns (status, stdout, stderr); raises AssertionError when
    it never blocks or ends first."""
    r, w = stalled_pipe(pipe_size)
    with open(r, "rb") as out_pipe:
        try:
            proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=w, stderr=subprocess.PIPE)
        finally:
            os.close(w)
        try:
            try:
                wait_stalled(proc, 1, timeout)
            except AssertionError as e:
                raise AssertionError("%s never blocked on its output: %s" % (argv[0], e)) from None
            change(proc.pid) if pass_pid else change()
            chunks = []
            reader = threading.Thread(target=lambda: chunks.append(out_pipe.read()))
            reader.start()
            err = proc.stderr.read()
            proc.wait(timeout=120)
            reader.join()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stderr.close()
    return proc.returncode, b"".join(chunks), err


def run_piped(argv, cwd, timeout=60.0):
    """Runs argv with its output into a pipe and no input; returns (status, stdout, stderr)."""
    r = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return r.returncode, r.stdout, r.stderr


def fatal_line(number, location):
    """The first line of the fatal error display, as the terminal shows it (UTF-8)."""
    suffix = " in %d" % location
    return "ERROR %3d :%s%s" % (number, MESSAGES.get(number, "利用者定義エラー"), suffix.ljust(10))
