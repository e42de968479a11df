#include "board/mapguard.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tier {

namespace {

// The place a fault inside a guarded call goes back to; armed only while fn runs.
sigjmp_buf fault_return;
volatile sig_atomic_t guard_armed = 0;

// The range of guard_stores and its faults.
volatile uintptr_t stores_start = 0, stores_end = 0, page_size = 0;
volatile unsigned long stores_faulted = 0;

void on_bus_error(int sig, siginfo_t* info, void*) {
  if (guard_armed) {
    guard_armed = 0;
    siglongjmp(fault_return, 1);
  }
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  if (at >= stores_start && at < stores_end) {
    // A blank page of the process's own in place of the one the file lost:
    // the store is retried there. mmap is a bare system call, safe here.
    const int saved_errno = errno;
    const uintptr_t page = page_size;
    void* p = reinterpret_cast<void*>(at / page * page);
    const bool replaced =
        ::mmap(p, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
    errno = saved_errno;
    if (replaced) {
      stores_faulted = stores_faulted + 1;
      return;
    }
  }
  // Not ours: the default action, taken again as the faulting access is retried.
  signal(sig, SIG_DFL);
}

void install_handler() {
  static bool installed = false;
  if (installed) return;
  struct sigaction sa {};
  sa.sa_sigaction = on_bus_error;
  sigemptyset(&sa.sa_mask);
  // SIGBUS stays unblocked when the handler jumps out of itself, so that the
  // signal mask never needs saving (no system call per guarded call).
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigaction(SIGBUS, &sa, nullptr);
  installed = true;
}

struct Copy {
  void* dst;
  const void* src;
  size_t size;
};

}  // namespace

bool run_guarded(void (*fn)(void*), void* arg) {
  install_handler();
  if (sigsetjmp(fault_return, 0) != 0) return false;
  guard_armed = 1;
  fn(arg);
  guard_armed = 0;
  return true;
}

bool copy_guarded(void* dst, const void* src, size_t size) {
  Copy c{dst, src, size};
  return run_guarded(
      [](void* p) {
        const Copy& copy = *static_cast<Copy*>(p);
        std::memcpy(copy.dst, copy.src, copy.size);
      },
      &c);
}

void guard_stores(void* start, size_t size) {
  install_handler();
  page_size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  stores_start = reinterpret_cast<uintptr_t>(start);
  stores_end = start ? reinterpret_cast<uintptr_t>(start) + size : 0;
}

unsigned long store_faults() { return stores_faulted; }

}  // namespace tier
