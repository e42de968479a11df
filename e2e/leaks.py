"""Collects every output a suite sees (report, stderr, error logs, terminal
bytes, captured screens) and the passwords of every board it ran on, so that
the suite can check at its end that no password ever came out."""

import os

from board import HANDLE, PASSWORD, PASSWORD_WIDTH, RECORD, counted

MIN_PASSWORD = 6  # shorter ones could turn up by chance in random test data


def passwords(users):
    """The passwords of a member file's records."""
    found = set()
    for off in range(0, len(users) - HANDLE + 1, RECORD):  # each record whose password field is whole
        word = bytes(counted(users, off + PASSWORD, PASSWORD_WIDTH))
        if len(word) >= MIN_PASSWORD:
            found.add(word)
    return found


class Outputs:
    def __init__(self):
        self.words = set()
        self.items = []  # (label, bytes)
        self.counts = {}

    def count(self, what, n=1):
        self.counts[what] = self.counts.get(what, 0) + n

    def board(self, board):
        """Takes the passwords of a board's member file (call before any run on it)."""
        path = os.path.join(board, "OTHERS", "USER.DAT")
        if os.path.exists(path):
            with open(path, "rb") as f:
                self.words |= passwords(f.read())

    def secret(self, word):
        self.words.add(word)

    def add(self, label, data):
        if isinstance(data, str):
            data = data.encode("utf-8", "replace")
        if data:
            self.items.append((label, bytes(data)))

    def logs(self, board, label=""):
        """The error logs a run left in OTHERS/."""
        others = os.path.join(board, "OTHERS")
        if os.path.isdir(others):
            for name in os.listdir(others):
                if name.upper().endswith(".ERR") and os.path.isfile(os.path.join(others, name)):
                    with open(os.path.join(others, name), "rb") as f:
                        self.add(label + name, f.read())

    def leaks(self):
        """(password, label) for every output that holds a password, in its CP932 or UTF-8 form."""
        found = []
        forms = set()
        for w in self.words:
            forms.add(w)
            try:
                forms.add(w.decode("cp932").encode("utf-8"))
            except UnicodeDecodeError:
                pass
        for label, data in self.items:
            for w in forms:
                if w in data:
                    found.append((w, label))
        return found

    def report(self, suite):
        total = sum(len(d) for _, d in self.items)
        figures = ", ".join("%s %d" % kv for kv in sorted(self.counts.items()))
        print("\n%s: %s; %d outputs (%d bytes) checked for %d passwords" %
              (suite, figures, len(self.items), total, len(self.words)), flush=True)


def check_module(outputs, suite):
    """For tearDownModule: prints the figures and fails on a leaked password."""
    outputs.report(suite)
    leaked = outputs.leaks()
    if leaked:
        raise AssertionError("passwords in the output: %r" % leaked[:10])
    if not outputs.words or not outputs.items:
        raise AssertionError("the password check saw no passwords or no output")
