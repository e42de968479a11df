// The terminal as the operating system sees it: its input mode (raw for an
// editor), the signals that reach a tool (the break, a stop and a continue, a
// resize), the wait for input that those signals wake, and the checks made
// before an editor starts. Nothing here draws.
#pragma once

#include <termios.h>

#include <stdexcept>
#include <string_view>

#include "board/encoding.h"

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

// The terminal's size in cells as it reports it now. One that does not
// report its size is taken at its word: the screen fits it.
struct TerminalSize {
  bool reported = false;
  int columns = 0;
  int rows = 0;

  // Whether the 80 x 25 screen fits (always, when no size is reported).
  bool fits_screen() const;
  // Whether rows below the screen's 25 are there (only a reported size has them).
  bool taller_than_screen() const;
};

// The size of the terminal at fd now (none reported for anything else).
TerminalSize terminal_size(int fd);

// True when a terminal of this type (the TERM variable) can place the cursor:
// not for an unset or empty TERM, "dumb", nor the few known types that only
// print line after line. No terminal database is read.
bool terminal_can_draw(const char* term);

// What a tool's terminal is, decided once when looked at, each fact by a
// small named check: whether input and output are terminals, whether the
// output can place the cursor, colour or not, the encoding, the size. The
// console decides its display from these at set-up and the editors' check
// before any file is opened asks them too; nothing else reads TERM or
// NO_COLOR.
class TerminalFacts {
 public:
  // Looks at the input in_fd and the output out_fd, TERM, NO_COLOR, the
  // locale's encoding and the output's size, now.
  TerminalFacts(int in_fd, int out_fd);

  bool input_is_terminal() const { return input_terminal_; }
  bool output_is_terminal() const { return output_terminal_; }
  // Escape sequences go out: the output is a terminal of a type (TERM) that can place the cursor.
  bool output_can_draw() const { return output_can_draw_; }
  // TERM as the environment gave it when looked at, for a terminal output;
  // empty when unset, and for a file or a pipe, which has no type.
  const char* type() const { return type_; }
  // Colours, on a terminal output, unless NO_COLOR asks for none (set and not empty).
  bool colour_wanted() const { return colour_wanted_; }
  TermEncoding encoding() const { return encoding_; }
  // The output's size when looked at (none reported for a file or a pipe).
  const TerminalSize& size() const { return size_; }

 private:
  bool input_terminal_;
  bool output_terminal_;
  const char* type_;  // the environment's own (nothing copied at set-up): valid until TERM is set again
  bool output_can_draw_;
  bool colour_wanted_;
  TermEncoding encoding_;
  TerminalSize size_;
};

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
