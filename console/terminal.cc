#include "console/terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/errors.h"
#include "board/i18n.h"
#include "console/display.h"
#include "console/text.h"

namespace tier {

namespace {

// Set by the signal handlers, read by the key wait and the batch.
volatile sig_atomic_t g_signal = 0;     // SIGINT, SIGTERM, SIGHUP: the break
volatile sig_atomic_t g_suspend = 0;    // SIGTSTP: give the terminal back and stop
volatile sig_atomic_t g_continued = 0;  // SIGCONT: take the terminal again and repaint
volatile sig_atomic_t g_resized = 0;    // SIGWINCH: check the size and repaint

void on_signal(int) { g_signal = 1; }
void on_suspend(int) { g_suspend = 1; }
void on_continue(int) { g_continued = 1; }
void on_resize(int) { g_resized = 1; }

// The signals an editor handles for the screen's sake, their handlers, and the
// actions they had before set-up (put back by restore). SIGTSTP comes first.
constexpr int screen_signals[3] = {SIGTSTP, SIGCONT, SIGWINCH};
void (*const screen_handlers[3])(int) = {on_suspend, on_continue, on_resize};
struct sigaction g_screen_old[3];
bool g_screen_handled = false;
bool g_suspend_ignored = false;  // SIGTSTP was ignored by whoever started the tool: no stopping

// Every signal the key wait lets through only while it sleeps.
constexpr int wait_signals[6] = {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT, SIGWINCH};

bool event_pending() { return g_signal || g_suspend || g_continued || g_resized; }

void install(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Input mode

void TerminalMode::save(int fd) {
  fd_ = fd;
  if (isatty(fd) == 1 && tcgetattr(fd, &original_) == 0) saved_ = true;
}

void TerminalMode::set_raw(bool raw) {
  if (!saved_ || raw == raw_) return;
  if (raw) {
    termios t = original_;
    // No break as an interrupt, no CR/NL translation, no parity check or
    // stripping of the eighth bit, no XON/XOFF flow control.
    t.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INLCR | IGNCR | INPCK | ISTRIP | IXON);
    // No echo, no line editing, no extended input processing, and CTRL+C,
    // CTRL+Z and CTRL+\ arrive as keys instead of signals.
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // line ends go out as written (CR LF)
    t.c_cflag |= CS8;                            // eight-bit characters
    t.c_cc[VMIN] = 1;                            // a read returns as soon as one byte is there
    t.c_cc[VTIME] = 0;
    if (tcsetattr(fd_, TCSADRAIN, &t) == 0) raw_ = true;
  } else {
    tcsetattr(fd_, TCSADRAIN, &original_);
    raw_ = false;
  }
}

void TerminalMode::enter_raw_again() {
  if (!saved_) return;
  raw_ = false;
  set_raw(true);
}

// ---------------------------------------------------------------------------
// Signals

void install_break_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal ignored by whoever started the tool stays ignored: under nohup a
    // hang-up must not end the run, nor a CTRL+C typed for the shell a
    // background run. An editor still ends when its terminal goes away,
    // because its reads fail.
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
  // A reader that goes away (a pager quit, head) is a failed write to be
  // reported, not a signal that ends the tool part way.
  ::signal(SIGPIPE, SIG_IGN);
}

void install_screen_signals() {
  if (g_screen_handled) return;
  for (size_t k = 0; k < 3; ++k) {
    sigaction(screen_signals[k], nullptr, &g_screen_old[k]);
    // Whoever started the tool with SIGTSTP ignored does not want it stopped:
    // CTRL+Z is then ignored as well.
    if (screen_signals[k] == SIGTSTP) {
      g_suspend_ignored = g_screen_old[k].sa_handler == SIG_IGN;
      if (g_suspend_ignored) continue;
    }
    install(screen_signals[k], screen_handlers[k]);
  }
  g_screen_handled = true;
}

void restore_screen_signals() {
  if (!g_screen_handled) return;
  for (size_t k = 0; k < 3; ++k) sigaction(screen_signals[k], &g_screen_old[k], nullptr);
  g_screen_handled = false;
}

void clear_signal_events() {
  g_signal = 0;
  g_suspend = 0;
  g_continued = 0;
  g_resized = 0;
}

bool break_signalled() { return g_signal != 0; }

bool take_suspend() {
  if (!g_suspend) return false;
  g_suspend = 0;
  return true;
}
void request_suspend() { g_suspend = 1; }

bool take_continued() {
  if (!g_continued) return false;
  g_continued = 0;
  return true;
}

bool take_resized() {
  if (!g_resized) return false;
  g_resized = 0;
  return true;
}
void request_resize() { g_resized = 1; }

bool stopping_ignored() { return g_suspend_ignored; }

void stop_process() {
  if (g_suspend_ignored) return;
  // Stop as the terminal's own CTRL+Z stops a job: SIGTSTP with its default
  // action, to the whole process group, so that a shell waiting for the job
  // sees it stopped. In a process group that no shell controls the system
  // drops the stop, and the tool just goes on.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGTSTP, &dfl, nullptr);
  sigset_t tstp, old;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &tstp, &old);
  kill(0, SIGTSTP);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  install(SIGTSTP, on_suspend);
  g_continued = 1;  // running again: take the terminal back
}

// ---------------------------------------------------------------------------
// Waiting

WaitResult wait_input(int fd, int timeout_ms) {
  sigset_t block, old;
  sigemptyset(&block);
  for (const int sig : wait_signals) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &old);
  if (event_pending()) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return WaitResult::interrupted;
  }
  // The signals are let through only inside ppoll, so one that arrives after
  // the check above still wakes the wait.
  sigset_t during = old;
  for (const int sig : wait_signals) sigdelset(&during, sig);
  pollfd p{fd, POLLIN, 0};
  timespec ts{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
  const int r = ppoll(&p, 1, timeout_ms < 0 ? nullptr : &ts, &during);
  const int saved_errno = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (r < 0)
    return saved_errno != EINTR && saved_errno != EAGAIN ? WaitResult::closed : WaitResult::interrupted;
  if (r == 0) return WaitResult::timed_out;
  if (p.revents & POLLIN) return WaitResult::readable;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return WaitResult::closed;
  return WaitResult::interrupted;
}

// ---------------------------------------------------------------------------
// Checks

bool TerminalSize::fits_screen() const {
  return !reported || (columns >= screen_columns && rows >= screen_rows);
}

bool TerminalSize::taller_than_screen() const { return reported && rows > screen_rows; }

TerminalSize terminal_size(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return {};
  return {true, ws.ws_col, ws.ws_row};
}

bool terminal_can_draw(const char* term) {
  if (term == nullptr || term[0] == '\0') return false;
  // Types that only print line after line, with no cursor addressing.
  static const char* const line_only[] = {"dumb",     "unknown", "lpr",   "printer",
                                          "glasstty", "tty33",   "tty37", "tty43"};
  for (const char* t : line_only)
    if (std::strcmp(term, t) == 0) return false;
  return true;
}

namespace {

bool is_terminal(int fd) { return isatty(fd) == 1; }

// TERM, empty when unset.
const char* terminal_type() {
  const char* term = std::getenv("TERM");
  return term == nullptr ? "" : term;
}

// Whether the environment asks for no colour: NO_COLOR set to anything but empty.
bool no_colour_asked() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour != nullptr && no_colour[0] != '\0';
}

}  // namespace

TerminalFacts::TerminalFacts(int in_fd, int out_fd)
    : input_terminal_(is_terminal(in_fd)),
      output_terminal_(is_terminal(out_fd)),
      // A file or a pipe is asked nothing more: it has no type, colours or size.
      type_(output_terminal_ ? terminal_type() : ""),
      output_can_draw_(output_terminal_ && terminal_can_draw(type_)),
      colour_wanted_(output_terminal_ && !no_colour_asked()),
      encoding_(locale_encoding()),
      size_(output_terminal_ ? terminal_size(out_fd) : TerminalSize{}) {}

void say_on_stderr(std::string_view line) {
  const TermEncoding encoding = locale_encoding();
  // Cleaned first, so that the breaks are made on what is shown.
  for (const std::string& part : wrap_message(safe_for_terminal(line, encoding), encoding, screen_columns)) {
    std::fwrite(part.data(), 1, part.size(), stderr);
    std::fputc('\n', stderr);
  }
}

void require_terminal(const char* program) {
  const TerminalFacts facts(STDIN_FILENO, STDOUT_FILENO);
  const bool terminals = facts.input_is_terminal() && facts.output_is_terminal();
  if (terminals && !facts.output_can_draw())
    throw TerminalUnfit(
        fill(tr("%s: needs a terminal that can place the cursor (TERM=%s)"), {program, facts.type()}));
  if (!terminals || !facts.size().fits_screen())
    throw TerminalUnfit(fill(tr("%s: needs a terminal of at least %dx%d on standard input and output"),
                             {program, screen_columns, screen_rows}));
}

}  // namespace tier
