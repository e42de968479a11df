"""Every program a test starts gets the default signal dispositions and an
empty signal mask, whatever the suite itself inherited.

A signal ignored by the suite's own parent (nohup ignores SIGHUP, a shell's
background job SIGINT and SIGQUIT) stays ignored across fork and exec, so the
tools would inherit it and the signal tests would see a tool that, rightly,
keeps ignoring what it was started with. Here the suite catches each such
signal with a handler that does nothing instead: the suite is as deaf to it as
before, and since a caught signal is reset to its default by exec, every
program it starts begins with the default. The mask, which exec keeps, is
emptied the same way. Imported by every helper that starts a program; doing
it once is enough, doing it again changes nothing."""

import signal
import threading

# The signals the tools and the tests' shells react to.
_SIGNALS = ("SIGHUP", "SIGINT", "SIGQUIT", "SIGTERM", "SIGTSTP", "SIGTTIN", "SIGTTOU", "SIGCONT", "SIGWINCH",
            "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGCHLD")


def _deaf(signum, frame):
    """What an inherited SIG_IGN becomes in the suite: nothing happens."""


def reset():
    if threading.current_thread() is not threading.main_thread():
        return  # handlers can only be set from the main thread; the first import is there
    for name in _SIGNALS:
        sig = getattr(signal, name, None)
        if sig is not None and signal.getsignal(sig) == signal.SIG_IGN:
            signal.signal(sig, _deaf)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


reset()
