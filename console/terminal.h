// The terminal as the operating system sees it: its input mode (raw for an
// editor), the signals that reach a tool (the break, a stop and a continue, a
// resize), the wait for input that those signals wake, and the checks made
// before an editor starts. Nothing here draws.
#pragma once

#include <termios.h>

#include <stdexcept>
#include <string_view>

namespace tier {

// The input mode of a terminal: the original one, saved once, and raw mode
// (no echo, no line editing, no signals from keys, no output processing).
class TerminalMode {
 public:
  // Saves the mode of fd; nothing is ever changed when fd is no terminal.
  void save(int fd);
  // Enters or leaves raw mode; nothing when the mode was not saved.
  void set_raw(bool raw);
  // Enters raw mode again although it was entered before: the terminal may
  // have been put back to its own mode meanwhile (a stop from outside).
  void enter_raw_again();
  bool raw() const { return raw_; }
  bool saved() const { return saved_; }

 private:
  int fd_ = -1;
  bool saved_ = false;
  bool raw_ = false;
  termios original_{};
};

// Signals. The handlers only set flags; the key wait, which the signals wake,
// acts on them.

// SIGINT, SIGTERM and SIGHUP become the break (unless whoever started the tool
// ignores them); SIGPIPE is ignored, so that a reader going away is a failed write.
void install_break_signals();
// SIGTSTP, SIGCONT and SIGWINCH for an editor's screen; their former actions
// are kept for restore_screen_signals. Done once until restored.
void install_screen_signals();
void restore_screen_signals();
// Forgets every signal that arrived so far (one before set-up belongs to no run).
void clear_signal_events();

// True once SIGINT, SIGTERM or SIGHUP has arrived.
bool break_signalled();
// Each of these says whether the event is pending and clears it (take_*), or
// makes it pending (request_*), as a key can.
bool take_suspend();
void request_suspend();
bool take_continued();
bool take_resized();
void request_resize();

// True when whoever started the tool ignores SIGTSTP: CTRL+Z then stops nothing.
bool stopping_ignored();

// Stops the process as the terminal's own CTRL+Z does (the whole process
// group, default action); returns once continued, or at once when SIGTSTP was
// ignored at start-up or no shell controls the group. The continue is then
// pending.
void stop_process();

// What the wait for input saw.
enum class WaitResult {
  readable,     // input is waiting
  timed_out,    // the time ran out
  interrupted,  // a signal event is pending or arrived during the wait
  closed,       // the input is gone (hang-up, error)
};

// Waits until fd has input, the time runs out (timeout_ms < 0: no limit) or a
// handled signal arrives. The signals are let through only during the wait,
// so that one arriving just before it still ends it.
WaitResult wait_input(int fd, int timeout_ms);

// The terminal's size in cells; false when it does not say.
bool terminal_size(int fd, int& columns, int& rows);

// True when a terminal of this type (the TERM variable) can place the cursor:
// not for an unset or empty TERM, "dumb", nor the few known types that only
// print line after line. No terminal database is read.
bool terminal_can_draw(const char* term);

// Writes line and a line end to stderr, made safe_for_terminal() in the
// locale's encoding (the one the lines are made in): a name from the board
// inside it cannot command the terminal of whoever reads it. A line wider
// than 80 columns goes out broken at a word (wrap_message), what goes on
// indented by two blanks. Every line the tools say on stderr goes out here.
void say_on_stderr(std::string_view line);

// Why the terminal cannot serve an editor, in one line ("tiertab: needs a
// terminal ..."); the tool's start says it on stderr and ends with status 2.
class TerminalUnfit : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// For the editors, before any file is opened: stdin and stdout must be terminals
// of at least 80 x 25 that can place the cursor, else TerminalUnfit.
void require_terminal(const char* program);

}  // namespace tier
