#include "common/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/errors.h"

namespace tier {

namespace {

// Set by the signal handlers; read by the key reader and the batch. The
// handlers only set these: the stop, the repaint and the size check are done
// by the key reader, which the signal wakes from its wait.
volatile sig_atomic_t g_signal = 0;     // SIGINT, SIGTERM, SIGHUP: the break
volatile sig_atomic_t g_suspend = 0;    // SIGTSTP: give the terminal back and stop
volatile sig_atomic_t g_continued = 0;  // SIGCONT: take the terminal again and repaint
volatile sig_atomic_t g_resized = 0;    // SIGWINCH: check the size and repaint

// The console whose terminal must be restored on the way out.
Console* g_active = nullptr;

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

// The terminal's size in cells; false when it does not say.
bool terminal_size(int fd, int& columns, int& rows) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return false;
  columns = ws.ws_col;
  rows = ws.ws_row;
  return true;
}

void restore_active() {
  if (g_active != nullptr) g_active->restore();
}

constexpr int ansi_colour[8] = {30, 34, 31, 35, 32, 36, 33, 37};
constexpr int reverse_video = 8;  // the terminal attribute that stands for a colour without colours

// The box of the grade editor covers these cells.
constexpr int box_row = 23;
constexpr int box_columns = 24;

// The length of the character at text[i]: a lead byte with a valid second byte makes two.
size_t char_len(std::string_view text, size_t i) {
  return (is_lead_byte(static_cast<unsigned char>(text[i])) && i + 1 < text.size() &&
          is_trail_byte(static_cast<unsigned char>(text[i + 1])))
             ? 2
             : 1;
}

// True when the text ends in a lead byte whose second byte is not in it.
bool ends_in_lone_lead(std::string_view text) {
  if (text.empty() || !is_lead_byte(static_cast<unsigned char>(text.back()))) return false;
  size_t i = 0;
  while (i + 1 < text.size()) i += char_len(text, i);
  return i + 1 == text.size();
}

}  // namespace

Console& Console::get() {
  static Console console(STDIN_FILENO, STDOUT_FILENO);
  return console;
}

Console::Console(int in_fd, int out_fd)
    : in_fd_(in_fd), out_fd_(out_fd), text_(&TerminalText::get(TermEncoding::utf8)) {}

Console::~Console() {
  restore();
  if (g_active == this) g_active = nullptr;
}

void Console::set_encoding(TermEncoding encoding) {
  text_ = &TerminalText::get(encoding);
  decoder_.set_encoding(encoding);
}

void Console::setup(Mode mode) {
  mode_ = mode;
  set_up_ = true;
  restored_ = false;
  too_small_ = false;
  // Escape sequences only for a terminal that can place the cursor; anything
  // else (a file, a pipe, a line-only terminal) gets plain lines.
  out_terminal_ = isatty(out_fd_) == 1 && terminal_can_draw(std::getenv("TERM"));
  in_terminal_ = isatty(in_fd_) == 1;
  const char* no_colour = std::getenv("NO_COLOR");
  colour_codes_ = out_terminal_ && (no_colour == nullptr || no_colour[0] == '\0');
  set_encoding(locale_encoding());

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
  if (mode == Mode::editor && !g_screen_handled) {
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

  static bool hooks_installed = false;
  if (!hooks_installed) {
    hooks_installed = true;
    std::atexit(restore_active);
    std::set_terminate([] {
      restore_active();
      std::abort();
    });
  }
  g_active = this;
  g_signal = 0;  // a break before set-up belongs to no tool run
  g_suspend = 0;
  g_continued = 0;
  g_resized = 0;

  if (in_terminal_ && tcgetattr(in_fd_, &saved_mode_) == 0) have_saved_mode_ = true;
  if (mode == Mode::editor) set_raw(true);

  colour_ = 7;
  for (auto& r : cells_)
    for (auto& c : r) c = Cell{};
  column_ = row_ = 0;
  if (out_terminal_) {
    start_frame();
    flush();
  }
}

void Console::start_frame() {
  // Attributes reset, white on black.
  emit(colour_codes_ ? "\x1b[0;37;40m" : "\x1b[0m");
  term_colour_ = 7;
  term_underline_ = false;
  // On a taller terminal only the top 25 rows scroll, so that a line end on
  // row 24 moves the screen up as the tools expect. The region is set anew
  // each time, since the terminal may have grown or shrunk since.
  int columns = 0, rows = 0;
  const bool taller = terminal_size(out_fd_, columns, rows) && rows > screen_rows;
  if (taller) emit("\x1b[1;25r");               // scroll rows 1 to 25 only (this homes the cursor)
  else if (scroll_region_) emit("\x1b[r");      // the whole screen scrolls again
  scroll_region_ = taller;
  emit("\x1b[H\x1b[2J");                        // home, clear the whole screen
  term_column_ = term_row_ = 0;
}

void Console::set_raw(bool raw) {
  if (!have_saved_mode_ || raw == raw_) return;
  if (raw) {
    termios t = saved_mode_;
    t.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INLCR | IGNCR | INPCK | ISTRIP | IXON);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // line ends go out as written (CR LF)
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(in_fd_, TCSADRAIN, &t) == 0) raw_ = true;
  } else {
    tcsetattr(in_fd_, TCSADRAIN, &saved_mode_);
    raw_ = false;
  }
}

void Console::restore() {
  if (!set_up_ || restored_) return;
  restored_ = true;
  if (out_terminal_) {
    leave_screen();
  } else if (!plain_line_.empty()) {
    plain_emit_line();
  }
  flush();
  set_raw(false);
  if (g_screen_handled) {
    for (size_t k = 0; k < 3; ++k) sigaction(screen_signals[k], &g_screen_old[k], nullptr);
    g_screen_handled = false;
  }
}

void Console::leave_screen() {
  emit("\x1b[0m");  // the shell gets plain attributes; the screen keeps its colours
  term_colour_ = -1;
  term_underline_ = false;
  if (scroll_region_) {
    emit("\x1b[r");  // whole-screen scrolling again; this homes the cursor
    term_column_ = term_row_ = -1;
    scroll_region_ = false;
  }
  if (mode_ == Mode::editor) {
    // A line end after the lowest row that shows text (the size notice, when
    // the terminal is too small for the screen): the shell's prompt and output
    // land below everything the tool showed last, which stays as it is.
    const int last = too_small_ ? 0 : last_text_row();
    if (last >= 0) {
      move_terminal_cursor(0, last);
      emit("\r\n");
      term_column_ = term_row_ = -1;
    } else {
      move_terminal_cursor(0, 0);
    }
  } else {
    // A batch's output ends at its cursor: the shell goes on from there.
    move_terminal_cursor(column_ > 79 ? 79 : column_, row_);
    if (column_ != 0) emit("\r\n");
  }
  emit("\x1b[?25h");  // the cursor shown
  cursor_visible_ = 1;
}

int Console::last_text_row() const {
  for (int r = screen_rows - 1; r >= 0; --r)
    for (const Cell& c : cells_[r])
      if (c.written && c.byte != ' ') return r;
  return -1;
}

void Console::repaint() {
  if (!out_terminal_) return;
  // Every cell that was printed since the last clear, in its colour, with the
  // box's marking where it is on; blanks that were never printed stay as the
  // clear leaves them. The cursor and the colour the terminal had are
  // forgotten, so every cell is positioned and coloured afresh.
  start_frame();
  for (int r = 0; r < screen_rows; ++r) {
    const Cell* row = cells_[r];
    for (int c = 0; c < screen_columns;) {
      if (row[c].kind == 1 && c + 1 < screen_columns && row[c + 1].kind == 2) {
        const char ch[2] = {row[c].byte, row[c + 1].byte};
        draw(std::string_view(ch, 2), c, r, row[c].colour);
        c += 2;
        continue;
      }
      if (row[c].written) {
        const char ch[1] = {row[c].byte};
        draw(std::string_view(ch, 1), c, r, row[c].colour);
      }
      c += 1;
    }
  }
  if (cursor_visible_ >= 0) emit(cursor_visible_ == 1 ? "\x1b[?25h" : "\x1b[?25l");  // as it was
}

// ---------------------------------------------------------------------------
// Output

void Console::flush() {
  size_t done = 0;
  while (done < out_.size() && !output_failed_) {
    const ssize_t n = ::write(out_fd_, out_.data() + done, out_.size() - done);
    if (n > 0) {
      ++stats_.writes;
      stats_.bytes += static_cast<size_t>(n);
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{out_fd_, POLLOUT, 0};
      poll(&p, 1, -1);
    } else {
      // The terminal or file is gone: nothing more can be shown, and an editor
      // treats it as a hang-up at its next key.
      output_failed_ = true;
      output_errno_ = n < 0 ? errno : ENOSPC;
      input_closed_ = true;
    }
  }
  out_.clear();
}

void Console::emit_number(int n) {
  char buf[16];
  const int len = std::snprintf(buf, sizeof buf, "%d", n);
  out_.append(buf, static_cast<size_t>(len));
}

void Console::move_terminal_cursor(int column, int row) {
  if (column == term_column_ && row == term_row_) return;
  if (row == term_row_ && term_column_ >= 0) {
    if (column == 0) {
      emit("\r");
    } else {
      emit("\x1b[");
      emit_number(column + 1);
      emit("G");
    }
  } else {
    emit("\x1b[");
    emit_number(row + 1);
    emit(";");
    emit_number(column + 1);
    emit("H");
  }
  term_column_ = column;
  term_row_ = row;
}

void Console::sync_cursor() {
  if (!out_terminal_) return;
  if (column_ < screen_columns) {
    move_terminal_cursor(column_, row_);
  } else if (row_ < screen_rows - 1) {
    move_terminal_cursor(0, row_ + 1);  // after the last column: the next character goes there
  } else {
    move_terminal_cursor(screen_columns - 1, row_);
  }
}

void Console::set_attributes(int colour, bool underline) {
  // Without colours every colour but the usual white is shown in reverse
  // video, so that what colour sets apart (the editors' cursor cell, an
  // arrow of the report) still stands out.
  if (!colour_codes_ && colour != 7) colour = reverse_video;
  if (colour == term_colour_ && underline == term_underline_) return;
  emit("\x1b[");
  bool first = true;
  if (underline != term_underline_) {
    emit(underline ? "4" : "24");
    first = false;
  }
  if (colour != term_colour_) {
    if (!first) emit(";");
    if (colour_codes_) {
      emit_number(ansi_colour[colour]);
    } else {
      emit(colour == reverse_video ? "7" : "27");
    }
  }
  emit("m");
  term_colour_ = colour;
  term_underline_ = underline;
}

void Console::set_cursor_visible(bool visible) {
  if (!out_terminal_ || cursor_visible_ == (visible ? 1 : 0)) return;
  emit(visible ? "\x1b[?25h" : "\x1b[?25l");
  cursor_visible_ = visible ? 1 : 0;
}

void Console::set_colour(int colour, unsigned location) {
  if (colour < 0 || colour > 7) raise_error(err_illegal_call, location);
  colour_ = colour;
}

void Console::locate(int column, int row, unsigned location) {
  if (column < 0 || column > 255 || row < 0 || row > 255) raise_error(err_illegal_call, location);
  if (column > 79) column = 79;
  if (row > 24) row = 24;
  if (!out_terminal_ && row != row_ && !plain_line_.empty()) plain_emit_line();
  column_ = column;
  row_ = row;
}

void Console::clear() {
  for (auto& r : cells_)
    for (auto& c : r) c = Cell{};
  box_on_ = false;
  if (out_terminal_) {
    set_attributes(7, false);
    emit("\x1b[H\x1b[2J");
    term_column_ = term_row_ = 0;
  } else if (!plain_line_.empty()) {
    plain_emit_line();
  }
  column_ = row_ = 0;
}

void Console::print(std::string_view text, bool line_end_after) {
  if (!out_terminal_ && static_cast<size_t>(column_) == plain_line_.size() &&
      column_ + static_cast<int>(text.size()) <= screen_columns) {
    // Plain output going on at the end of the line: no cell can be overwritten or wrap.
    plain_line_.append(text);
    // The line is converted as a whole when it ends: a lead byte cut from its
    // second byte must not pair with the first byte of the next print.
    if (ends_in_lone_lead(text)) plain_line_.back() = TerminalText::placeholder;
    column_ += static_cast<int>(text.size());
    text = {};
  }
  for (size_t i = 0; i < text.size();) {
    const size_t n = char_len(text, i);
    put(text.substr(i, n));
    i += n;
  }
  if (line_end_after) line_end();
  else if (out_.size() > (1u << 20)) flush();
}

void Console::print_using(std::string_view format, std::initializer_list<FormatValue> values, bool line_end_after) {
  print(format_using(format, values), line_end_after);
}

void Console::put(std::string_view ch) {
  const int w = static_cast<int>(ch.size());
  if (column_ + w > screen_columns) {
    if (column_ < screen_columns) put(" ");  // a double-byte character does not straddle rows
    line_end();
  }
  if (!out_terminal_) {
    plain_put(ch);
    return;
  }
  draw(ch, column_, row_, colour_);
  column_ += w;
}

void Console::draw(std::string_view ch, int column, int row, int colour) {
  const bool underline = box_on_ && row == box_row && column < box_columns;
  const Glyph g = text_->glyph(ch, 0);
  set_attributes(colour, underline);
  move_terminal_cursor(column, row);
  if (g.uncertain) {
    // Terminals disagree on the width of this character: blank both cells,
    // draw it at its column and go on from the column after its two cells,
    // which holds whether it took one cell or two.
    emit("  ");
    emit("\x1b[");
    emit_number(column + 1);
    emit("G");
    emit(g.bytes);
    if (column + 2 < screen_columns) {
      emit("\x1b[");
      emit_number(column + 3);
      emit("G");
      term_column_ = column + 2;
    } else {
      term_column_ = -1;  // at the end of the row: the next output positions itself
    }
  } else {
    emit(g.bytes);
    term_column_ = column + g.cells;
  }

  // The shadow: a character written over half of a double-byte one blanks its other half.
  Cell* r = cells_[row];
  const int w = static_cast<int>(ch.size());
  if (r[column].kind == 2 && column > 0) r[column - 1] = Cell{' ', r[column - 1].colour, 0};
  const int last = column + w - 1;
  if (r[last].kind == 1 && last + 1 < screen_columns) r[last + 1] = Cell{' ', r[last + 1].colour, 0};
  const auto c8 = static_cast<uint8_t>(colour);
  if (w == 2) {
    r[column] = Cell{ch[0], c8, 1, true};
    r[column + 1] = Cell{ch[1], c8, 2, true};
  } else {
    r[column] = Cell{ch[0], c8, 0, true};
  }
}

void Console::line_end() {
  if (!out_terminal_) {
    plain_emit_line();
    column_ = 0;
    if (row_ < screen_rows - 1) ++row_;
    else ++scrolls_;
    return;
  }
  if (row_ == screen_rows - 1) {
    // The terminal scrolls its 25-row region when a line feed leaves the last row.
    if (term_row_ != row_) move_terminal_cursor(0, row_);
    emit("\r\n");
    term_column_ = 0;
    scroll_shadow();
    column_ = 0;
  } else {
    if (term_row_ == row_) {
      emit("\r\n");
      term_column_ = 0;
      term_row_ = row_ + 1;
    }
    column_ = 0;
    ++row_;
  }
  if (mode_ == Mode::batch) flush();  // a batch on a terminal shows each line as it is done
}

void Console::scroll_shadow() {
  ++scrolls_;
  for (int r = 0; r + 1 < screen_rows; ++r) std::memcpy(cells_[r], cells_[r + 1], sizeof cells_[r]);
  for (auto& c : cells_[screen_rows - 1]) c = Cell{};
  if (box_on_) {
    // The box stays on its row while the text moves up under it.
    box_on_ = false;
    redraw_box_cells(box_row - 1);
    box_on_ = true;
    redraw_box_cells(box_row);
  }
}

void Console::redraw_box_cells(int row) {
  if (!out_terminal_) return;
  Cell* r = cells_[row];
  int c = (r[0].kind == 2) ? 1 : 0;
  while (c < box_columns) {
    if (r[c].kind == 1 && c + 1 < screen_columns) {
      const char ch[2] = {r[c].byte, r[c + 1].byte};
      draw(std::string_view(ch, 2), c, row, r[c].colour);
      c += 2;
    } else {
      const char ch[1] = {r[c].byte};
      // A blank shows the marking in the box's own colour; other cells keep theirs.
      draw(std::string_view(ch, 1), c, row, (box_on_ && ch[0] == ' ') ? 4 : r[c].colour);
      c += 1;
    }
  }
}

void Console::box(int colour) {
  if (colour < 0 || colour > 7) raise_error(err_illegal_call, 0);
  const bool on = colour != 0;
  if (on == box_on_) return;
  box_on_ = on;
  redraw_box_cells(box_row);
}

void Console::bell() {
  if (out_terminal_) emit("\a");
}

void Console::plain_put(std::string_view ch) {
  const auto at = static_cast<size_t>(column_);
  if (plain_line_.size() < at) plain_line_.append(at - plain_line_.size(), ' ');
  // A lone lead byte is one placeholder cell, as on a terminal, and never
  // pairs with a byte printed after it.
  static constexpr char placeholder[1] = {TerminalText::placeholder};
  if (ch.size() == 1 && is_lead_byte(static_cast<unsigned char>(ch[0]))) ch = std::string_view(placeholder, 1);
  plain_line_.replace(at, std::min(ch.size(), plain_line_.size() - at), ch);
  column_ += static_cast<int>(ch.size());
}

void Console::plain_emit_line() {
  text_->convert_append(out_, plain_line_);
  out_.push_back('\n');
  plain_line_.clear();
  if (out_.size() > (64u << 10)) flush();
}

int Console::column() const { return column_ > 79 ? 79 : column_; }
int Console::row() const { return row_; }

bool Console::break_pending() const { return g_signal != 0; }

// ---------------------------------------------------------------------------
// Input

void Console::wait_input(int timeout_ms) {
  sigset_t block, old;
  sigemptyset(&block);
  for (const int sig : wait_signals) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &old);
  if (event_pending()) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return;
  }
  // The signals are let through only inside ppoll, so one that arrives after
  // the check above still wakes the wait.
  sigset_t during = old;
  for (const int sig : wait_signals) sigdelset(&during, sig);
  pollfd p{in_fd_, POLLIN, 0};
  timespec ts{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
  const int r = ppoll(&p, 1, timeout_ms < 0 ? nullptr : &ts, &during);
  const int saved_errno = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (r < 0) {
    if (saved_errno != EINTR && saved_errno != EAGAIN) input_closed_ = true;
    return;
  }
  if (r == 0) {
    decoder_.expire();
    return;
  }
  if (p.revents & POLLIN) {
    char buf[256];
    const ssize_t n = ::read(in_fd_, buf, sizeof buf);
    if (n > 0) decoder_.feed(std::string_view(buf, static_cast<size_t>(n)));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN)) input_closed_ = true;  // end of input, hang-up (EIO)
    return;
  }
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) input_closed_ = true;
}

int Console::next_code(unsigned break_location, bool hide_cursor) {
  for (;;) {
    handle_events();
    // Everything the last key caused (or a repaint) goes out in one write before the next key is taken.
    if (hide_cursor && mode_ == Mode::editor) set_cursor_visible(false);
    if (!too_small_) sync_cursor();
    flush();
    if (decoder_.has_key()) {
      const int k = decoder_.pop_key();
      if (k == key_break) throw BreakRequest(break_location);
      if (mode_ == Mode::editor && k == key_suspend) {
        g_suspend = 1;  // stopped at the top of the loop, like SIGTSTP
        continue;
      }
      if (mode_ == Mode::editor && k == key_redraw) {
        g_resized = 1;  // the size checked again, then the whole screen
        continue;
      }
      // Nothing is edited while the screen cannot show it.
      if (too_small_) continue;
      return k;
    }
    if (g_signal || input_closed_) throw BreakRequest(break_location);
    wait_input(decoder_.wait_ms());
  }
}

// ---------------------------------------------------------------------------
// Stops, continues and resizes of an editor

void Console::handle_events() {
  if (mode_ != Mode::editor) return;
  if (g_suspend) suspend();
  if (g_continued) {
    g_continued = 0;
    // Stopped and continued (through suspend, or SIGSTOP from outside): the
    // terminal may have been put back to its own mode and written over in
    // the meantime, so raw mode again, then the size check and a repaint.
    if (have_saved_mode_ && !restored_) {
      raw_ = false;
      set_raw(true);
    }
    g_resized = 1;
  }
  if (g_resized) {
    g_resized = 0;
    check_size();
  }
}

void Console::suspend() {
  g_suspend = 0;
  if (g_suspend_ignored) return;
  if (out_terminal_) leave_screen();
  flush();
  set_raw(false);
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

void Console::check_size() {
  if (!out_terminal_) return;
  int columns = 0, rows = 0;
  // A terminal that does not report its size is taken at its word.
  if (terminal_size(out_fd_, columns, rows) && (columns < screen_columns || rows < screen_rows)) {
    show_size_notice(columns, rows);
    return;
  }
  too_small_ = false;
  repaint();
}

void Console::show_size_notice(int columns, int rows) {
  too_small_ = true;
  emit("\x1b[0m");                 // plain attributes
  if (scroll_region_) emit("\x1b[r");
  scroll_region_ = false;
  emit("\x1b[H\x1b[2J");           // home, clear
  term_colour_ = -1;
  term_underline_ = false;
  std::string notice = "Enlarge the terminal to " + std::to_string(screen_columns) + " x " +
                       std::to_string(screen_rows) + " (now " + std::to_string(columns) + " x " +
                       std::to_string(rows) + ")";
  // One line, whatever the width: the rest is cut.
  if (notice.size() >= static_cast<size_t>(columns)) notice.resize(static_cast<size_t>(columns > 1 ? columns - 1 : 0));
  emit(notice);
  term_column_ = term_row_ = -1;
}

void Console::leave_size_notice() {
  // The break and fatal displays cannot wait for the size to come back: they
  // start on a cleared screen, from the top.
  if (!too_small_) return;
  too_small_ = false;
  clear();
}

int Console::read_key(unsigned break_location) {
  for (;;) {
    const int k = next_code(break_location, true);
    if (k >= 0) return k;  // the line input's own codes are not keys of the tools
  }
}

void Console::wait_any_key() {
  const bool was_raw = raw_;
  set_raw(true);
  tcflush(in_fd_, TCIFLUSH);  // only a key pressed after the message counts
  decoder_ = KeyDecoder(text_->encoding());
  while (!decoder_.has_key() && !g_signal && !input_closed_) {
    handle_events();
    flush();
    wait_input(decoder_.wait_ms());
  }
  if (!was_raw) set_raw(false);
}

std::string Console::line_input(int column, int row, unsigned break_location) {
  static const std::string redo = cp932("初めからやり直してください");
  bool message_on_last_row = false;
  for (;;) {
    locate(column, row);
    print("? ");
    const CellPos start{column_, row_};
    const unsigned scrolls_at_start = scrolls_;
    set_cursor_visible(true);
    LineBuffer buf;

    auto place_cursor = [&] {
      const CellPos p = advance_cells(start, std::string_view(buf.text()).substr(0, buf.cursor()));
      column_ = p.column;
      row_ = p.row;
    };
    // Shows the text from byte index `from` on, blanking what the old text covered beyond the new end.
    auto redraw = [&](size_t from, const std::string& old_text) {
      const CellPos p = advance_cells(start, std::string_view(buf.text()).substr(0, from));
      column_ = p.column;
      row_ = p.row;
      print(std::string_view(buf.text()).substr(from));
      const CellPos old_end = advance_cells(start, old_text);
      const CellPos new_end = advance_cells(start, buf.text());
      const int gap = (old_end.row * screen_columns + old_end.column) - (new_end.row * screen_columns + new_end.column);
      if (gap > 0) print(std::string(static_cast<size_t>(gap), ' '));
      place_cursor();
    };
    auto fits = [&](const std::string& text) {
      const CellPos end = advance_cells(start, text);
      return end.row < screen_rows - 1 || (end.row == screen_rows - 1 && end.column <= screen_columns);
    };

    for (;;) {
      const int k = next_code(break_location, false);
      if (k == key_return) break;
      const std::string old_text = buf.text();
      const size_t at = buf.cursor();
      switch (k) {
        case 8:
        case 127:
          if (buf.backspace()) redraw(buf.cursor(), old_text);
          continue;
        case key_delete:
          if (buf.erase()) redraw(at, old_text);
          continue;
        case key_left:
          buf.left();
          place_cursor();
          continue;
        case key_right:
          buf.right();
          place_cursor();
          continue;
        case key_home:
          buf.home();
          place_cursor();
          continue;
        case key_end:
          buf.end();
          place_cursor();
          continue;
        case key_refused:
          bell();
          continue;
        default:
          break;
      }
      if (k < 0x20 || k == 0x7F) continue;  // ESC, cursor up and down, other control keys: nothing
      const auto b = static_cast<unsigned char>(k);
      std::string ch(1, static_cast<char>(b));
      if (is_lead_byte(b)) {
        const int second = next_code(break_location, false);
        if (second < 0 || !is_trail_byte(static_cast<unsigned char>(second))) {
          bell();
          continue;
        }
        ch.push_back(static_cast<char>(second));
      } else if (b >= 0x80 && !(b >= 0xA1 && b <= 0xDF)) {
        bell();  // not a character of CP932
        continue;
      }
      LineBuffer trial = buf;
      if (!trial.insert(ch) || !fits(trial.text())) {
        bell();  // full: 255 bytes, or no more room on the screen
        continue;
      }
      buf = trial;
      redraw(at, old_text);
    }

    // Return: the cursor goes to the start of the row after the typed text.
    const CellPos end = advance_cells(start, buf.text());
    column_ = end.column;
    row_ = end.row;
    line_end();
    if (auto value = parse_input_value(buf.text())) {
      if (message_on_last_row && row_ == screen_rows - 1) {
        // Take the request to retype away again, leaving the cursor where Return put it.
        const int at_column = column_;
        print(std::string(redo.size(), ' '));
        column_ = at_column;
      }
      return *value;
    }
    // On the last row a line end would scroll the whole screen up one row and
    // leave every cell the caller draws afterwards one row off: the message
    // stays on that row instead, and the cursor with it.
    message_on_last_row = row_ == screen_rows - 1;
    print(redo, !message_on_last_row);
    if (scrolls_ == scrolls_at_start && !buf.text().empty()) {
      // Blank the refused entry so that the new one starts on a clean field.
      const CellPos old_end = advance_cells(start, buf.text());
      const int cells = (old_end.row - start.row) * screen_columns + old_end.column - start.column;
      column_ = start.column;
      row_ = start.row;
      print(std::string(static_cast<size_t>(cells), ' '));
    }
  }
}

// ---------------------------------------------------------------------------
// Break and fatal displays

void Console::show_break(unsigned location) {
  leave_size_notice();
  print("^C", true);
  if (column_ != 0) line_end();
  print(cp932("中断") + location_suffix(location), true);
  bell();
  flush();
}

void Console::show_fatal(int number, unsigned location) {
  leave_size_notice();
  if (column_ != 0) line_end();
  print(fatal_line(number, location), true);
  bell();
  line_end();
  print(cp932("どれかキーを押して下さい"));
  if (!out_terminal_) line_end();  // a file or pipe gets the whole line before the wait
  sync_cursor();
  flush();
  if (in_terminal_) wait_any_key();
}

bool terminal_can_draw(const char* term) {
  if (term == nullptr || term[0] == '\0') return false;
  // Types that only print line after line, with no cursor addressing.
  static const char* const line_only[] = {"dumb", "unknown", "lpr", "printer", "glasstty", "tty33", "tty37", "tty43"};
  for (const char* t : line_only)
    if (std::strcmp(term, t) == 0) return false;
  return true;
}

void require_terminal(const char* program) {
  bool ok = isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1;
  if (ok && !terminal_can_draw(std::getenv("TERM"))) {
    const char* term = std::getenv("TERM");
    std::fprintf(stderr, "%s: needs a terminal that can place the cursor (TERM=%s)\n", program,
                 term == nullptr ? "" : term);
    std::exit(exit_usage);
  }
  if (ok) {
    int columns = 0, rows = 0;
    // A terminal that does not report its size is taken at its word.
    if (terminal_size(STDOUT_FILENO, columns, rows)) ok = columns >= screen_columns && rows >= screen_rows;
  }
  if (!ok) {
    std::fprintf(stderr, "%s: needs a terminal of at least %dx%d on standard input and output\n", program,
                 screen_columns, screen_rows);
    std::exit(exit_usage);
  }
}

}  // namespace tier
