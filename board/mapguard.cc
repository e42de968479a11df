#include "board/mapguard.h"

#include <setjmp.h>
#include <signal.h>

#include <cstring>

namespace tier {

namespace {

// The place a fault inside a guarded call goes back to; armed only while fn runs.
sigjmp_buf fault_return;
volatile sig_atomic_t guard_armed = 0;

void on_bus_error(int sig) {
  if (guard_armed) {
    guard_armed = 0;
    siglongjmp(fault_return, 1);
  }
  // Not ours: the default action, taken again as the faulting access is retried.
  signal(sig, SIG_DFL);
}

void install_handler() {
  static bool installed = false;
  if (installed) return;
  struct sigaction sa {};
  sa.sa_handler = on_bus_error;
  sigemptyset(&sa.sa_mask);
  // SIGBUS stays unblocked when the handler jumps out of itself, so that the
  // signal mask never needs saving (no system call per guarded call).
  sa.sa_flags = SA_NODEFER;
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

}  // namespace tier
