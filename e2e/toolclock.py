"""A fake clock for the tools alone: a preload library that moves the wall
clock of tierrun, tiertab and cugtab by TIER_TOOL_CLOCK_OFFSET seconds and
leaves every other program (tmux, the shells, strace, the tests) on the real
one, so that it can be preloaded under a whole suite. The monotonic clock is
never moved: the tools' waits and the tests' timeouts stay as they are.

    python3 toolclock.py build DIR        prints the library's path
    python3 toolclock.py offset SECONDS   prints the offset that puts the tools'
                                          clock SECONDS before the next midnight
"""

import datetime
import os
import sys

from harness import build_preload

_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
/* 0: not decided yet, 1: a tool of the project (its clock is moved), 2: any other program. */
static int kind;
static long long offset_ns;
static int is_tool(void) {
  if (kind == 0) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    kind = 2;
    if (n > 0) {
      exe[n] = 0;
      const char* base = strrchr(exe, '/');
      base = base ? base + 1 : exe;
      const char* s = getenv("TIER_TOOL_CLOCK_OFFSET");
      if (s && (!strcmp(base, "tierrun") || !strcmp(base, "tiertab") || !strcmp(base, "cugtab"))) {
        offset_ns = (long long)(strtod(s, NULL) * 1e9);
        kind = 1;
      }
    }
  }
  return kind == 1;
}
static void move(struct timespec* t) {
  long long ns = (long long)t->tv_sec * 1000000000LL + t->tv_nsec + offset_ns;
  t->tv_sec = (time_t)(ns / 1000000000LL);
  t->tv_nsec = (long)(ns % 1000000000LL);
  if (t->tv_nsec < 0) {
    t->tv_nsec += 1000000000L;
    t->tv_sec -= 1;
  }
}
int clock_gettime(clockid_t clock, struct timespec* t) {
  static int (*real)(clockid_t, struct timespec*);
  if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  const int r = real(clock, t);
  if (r == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) && is_tool()) move(t);
  return r;
}
time_t time(time_t* out) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  if (out) *out = t.tv_sec;
  return t.tv_sec;
}
int gettimeofday(struct timeval* tv, void* tz) {
  struct timespec t;
  (void)tz;
  clock_gettime(CLOCK_REALTIME, &t);
  if (tv) {
    tv->tv_sec = t.tv_sec;
    tv->tv_usec = t.tv_nsec / 1000;
  }
  return 0;
}
"""


def build(directory):
    """Builds the library into directory; returns its path (None without a C compiler)."""
    return build_preload(directory, "tool_clock", _SOURCE)


def offset_before_midnight(seconds):
    """The offset that puts the tools' local clock seconds before the next midnight now."""
    now = datetime.datetime.now()
    midnight = datetime.datetime.combine(now.date() + datetime.timedelta(days=1), datetime.time())
    return (midnight - datetime.timedelta(seconds=seconds) - now).total_seconds()


if __name__ == "__main__":
    if sys.argv[1:2] == ["build"]:
        path = build(os.path.abspath(sys.argv[2]))
        if path is None:
            sys.exit("toolclock: no C compiler")
        print(path)
    elif sys.argv[1:2] == ["offset"]:
        print("%.3f" % offset_before_midnight(float(sys.argv[2])))
    else:
        sys.exit(__doc__)
