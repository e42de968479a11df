#include "console/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>

#include "board/errors.h"
#include "console/fullscreen.h"
#include "console/plainout.h"

namespace tier {

namespace {

// The console whose terminal must be restored on the way out.
Console* g_active = nullptr;

void restore_active() {
  if (g_active != nullptr) g_active->restore();
}

}  // namespace

// The line editor's view of the console: it prints and places the cursor as
// the tools' cursor, and takes keys with the line input's break location.
class Console::Editing final : public LineScreen {
 public:
  Editing(Console& con, unsigned break_location) : con_(con), break_location_(break_location) {}
  void print_at(CellPos at, std::string_view text) override {
    place_cursor(at);
    con_.print(text);
  }
  void place_cursor(CellPos at) override {
    con_.column_ = at.column;
    con_.row_ = at.row;
  }
  void bell() override { con_.bell(); }
  int next_key() override { return con_.next_code(break_location_, false); }

 private:
  Console& con_;
  unsigned break_location_;
};

Console& Console::get() {
  static Console console(STDIN_FILENO, STDOUT_FILENO);
  return console;
}

Console::Console(int in_fd, int out_fd)
    : in_fd_(in_fd),
      out_fd_(out_fd),
      text_(&TerminalText::get(TermEncoding::utf8)),
      out_(out_fd),
      display_(std::make_unique<PlainOutput>(out_, *text_)),
      plain_(static_cast<PlainOutput*>(display_.get())) {}

Console::~Console() {
  restore();
  if (g_active == this) g_active = nullptr;
}

void Console::set_encoding(TermEncoding encoding) {
  text_ = &TerminalText::get(encoding);
  decoder_.set_encoding(encoding);
  display_->set_text(*text_);
}

void Console::setup(Mode mode) {
  mode_ = mode;
  set_up_ = true;
  restored_ = false;
  // Escape sequences only for a terminal that can place the cursor; anything
  // else (a file, a pipe, a line-only terminal) gets plain lines. Decided here
  // once: the display chosen does the rest.
  const TerminalFacts facts(in_fd_, out_fd_);
  const bool was_terminal = out_terminal_;
  out_terminal_ = facts.output_can_draw();
  in_terminal_ = facts.input_is_terminal();
  set_encoding(facts.encoding());
  std::unique_ptr<FullScreen> screen;
  if (out_terminal_) {
    screen = std::make_unique<FullScreen>(out_, out_fd_, *text_, mode == Mode::batch, facts.colour_wanted());
  } else if (was_terminal) {
    show_on(std::make_unique<PlainOutput>(out_, *text_));
  }

  install_break_signals();
  if (mode == Mode::editor) install_screen_signals();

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
  clear_signal_events();  // a break before set-up belongs to no tool run

  term_mode_.save(in_fd_);
  if (mode == Mode::editor) term_mode_.set_raw(true);

  colour_ = 7;
  column_ = row_ = 0;
  if (screen) {
    screen->start_frame();
    show_on(std::move(screen));
    flush();
  }
}

void Console::restore() {
  if (!set_up_ || restored_) return;
  restored_ = true;
  display_->leave(mode_ == Mode::editor, column_, row_);
  flush();
  term_mode_.set_raw(false);
  restore_screen_signals();
}

void Console::repaint() { display_->repaint(); }

void Console::write_to_file(int fd) {
  // The terminal is handed back as at the end (plain attributes, the cursor
  // shown), and the file gets a display of its own from its first line.
  display_->leave(false, column_, row_);
  flush();
  out_ = OutputBuffer(fd);
  out_fd_ = fd;
  out_terminal_ = false;
  show_on(std::make_unique<PlainOutput>(out_, *text_));
  column_ = row_ = 0;
}

// ---------------------------------------------------------------------------
// Output

void Console::flush() { out_.flush(); }

void Console::set_colour(int colour, unsigned location) {
  if (colour < 0 || colour > 7) raise_error(err_illegal_call, location);
  colour_ = colour;
}

void Console::locate(int column, int row, unsigned location) {
  if (column < 0 || column > 255 || row < 0 || row > 255) raise_error(err_illegal_call, location);
  if (column > 79) column = 79;
  if (row > 24) row = 24;
  display_->moved(row_, row);
  column_ = column;
  row_ = row;
}

void Console::clear() {
  display_->clear();
  column_ = row_ = 0;
}

void Console::print(std::string_view text, bool line_end_after) {
  if (display_->append(text, column_)) {
    column_ += static_cast<int>(text.size());
    text = {};
  }
  for (const std::string_view ch : Cp932Chars(text, LeadRule::needs_trail)) put(ch);
  if (line_end_after)
    line_end();
  else if (out_.size() > (1u << 20))
    flush();
}

void Console::print_wrapped(std::string_view text) {
  if (column_ != 0) line_end();
  for (const std::string& part : wrap_message(text, TermEncoding::sjis, screen_columns)) print(part, true);
}

void Console::print_using(std::string_view format, std::initializer_list<FormatValue> values,
                          bool line_end_after) {
  formatted_.clear();
  format_using(formatted_, format, values);
  print(formatted_, line_end_after);
}

void Console::print_using(const Format& format, std::initializer_list<FormatValue> values,
                          bool line_end_after) {
  // The buffer keeps its size: the text is written into it in place.
  const size_t room = format.room(values.size());
  if (formatted_.size() < room) formatted_.resize(room);
  const char* end = format.write(formatted_.data(), values);
  print(std::string_view(formatted_.data(), static_cast<size_t>(end - formatted_.data())), line_end_after);
}

void Console::put(std::string_view ch) {
  const int w = static_cast<int>(ch.size());
  if (column_ + w > screen_columns) {
    if (column_ < screen_columns) put(" ");  // a double-byte character does not straddle rows
    line_end();
  }
  display_->put(ch, column_, row_, colour_);
  column_ += w;
}

void Console::show_on(std::unique_ptr<Display> display) {
  display_ = std::move(display);
  plain_ = dynamic_cast<PlainOutput*>(display_.get());
}

void Console::line_end() {
  display_->end_line(row_);
  next_row();
}

void Console::next_row() {
  column_ = 0;
  if (row_ < screen_rows - 1)
    ++row_;
  else
    ++scrolls_;
}

void Console::sync_cursor() { display_->sync_cursor(column_, row_); }

void Console::mark_cells(int row, int columns, int colour) { display_->set_marking(row, columns, colour); }

void Console::bell() { display_->bell(); }

int Console::column() const { return column_ > 79 ? 79 : column_; }
int Console::row() const { return row_; }

bool Console::break_pending() const { return break_signalled(); }

// ---------------------------------------------------------------------------
// Input

void Console::wait_input(int timeout_ms) {
  switch (tier::wait_input(in_fd_, timeout_ms)) {
    case WaitResult::interrupted:
      return;
    case WaitResult::closed:
      input_closed_ = true;
      return;
    case WaitResult::timed_out:
      decoder_.expire();
      return;
    case WaitResult::readable:
      break;
  }
  char buf[256];
  const ssize_t n = ::read(in_fd_, buf, sizeof buf);
  if (n > 0)
    decoder_.feed(std::string_view(buf, static_cast<size_t>(n)));
  else if (n == 0 || (errno != EINTR && errno != EAGAIN))
    input_closed_ = true;  // end of input, hang-up (EIO)
}

int Console::next_code(unsigned break_location, bool hide_cursor) {
  for (;;) {
    handle_events();
    // Everything the last key caused (or a repaint) goes out in one write before the next key is taken.
    if (hide_cursor && mode_ == Mode::editor) display_->set_cursor_visible(false);
    if (!display_->too_small()) sync_cursor();
    flush();
    if (decoder_.has_key()) {
      const int k = decoder_.pop_key();
      if (k == key_break) throw BreakRequest(break_location);
      if (mode_ == Mode::editor && k == key_suspend) {
        request_suspend();  // stopped at the top of the loop, like SIGTSTP
        continue;
      }
      if (mode_ == Mode::editor && k == key_redraw) {
        request_resize();  // the size checked again, then the whole screen
        continue;
      }
      // Nothing is edited while the screen cannot show it.
      if (display_->too_small()) continue;
      return k;
    }
    if (break_signalled() || input_gone()) throw BreakRequest(break_location);
    wait_input(decoder_.wait_ms());
  }
}

int Console::read_key(unsigned break_location) {
  for (;;) {
    const int k = next_code(break_location, true);
    if (k >= 0) return k;  // the line input's own codes are not keys of the tools
  }
}

void Console::wait_any_key() {
  const bool was_raw = term_mode_.raw();
  term_mode_.set_raw(true);
  tcflush(in_fd_, TCIFLUSH);  // only a key pressed after the message counts
  decoder_ = KeyDecoder(text_->encoding());
  while (!decoder_.has_key() && !break_signalled() && !input_gone()) {
    handle_events();
    flush();
    wait_input(decoder_.wait_ms());
  }
  if (!was_raw) term_mode_.set_raw(false);
}

std::string Console::line_input(int column, int row, unsigned break_location, int width) {
  static const std::string redo = cp932("初めからやり直してください");
  bool message_on_last_row = false;
  for (;;) {
    locate(column, row);
    print("? ");
    const CellPos start{column_, row_};
    const unsigned scrolls_at_start = scrolls_;
    display_->set_cursor_visible(true);
    Editing screen(*this, break_location);
    const std::string typed = LineEditor(screen, start, width).edit();

    // Return: the cursor goes to the start of the row after the typed text.
    const CellPos end = advance_cells(start, typed);
    column_ = end.column;
    row_ = end.row;
    line_end();
    if (auto value = parse_input_value(typed)) {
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
    if (scrolls_ == scrolls_at_start && !typed.empty()) {
      // Blank the refused entry so that the new one starts on a clean field.
      const int cells = (end.row - start.row) * screen_columns + end.column - start.column;
      column_ = start.column;
      row_ = start.row;
      print(std::string(static_cast<size_t>(cells), ' '));
    }
  }
}

// ---------------------------------------------------------------------------
// Stops, continues and resizes of an editor

void Console::handle_events() {
  if (mode_ != Mode::editor) return;
  if (take_suspend()) suspend();
  if (take_continued()) {
    // Stopped and continued (through suspend, or SIGSTOP from outside): the
    // terminal may have been put back to its own mode and written over in
    // the meantime, so raw mode again, then the size check and a repaint.
    if (!restored_) term_mode_.enter_raw_again();
    request_resize();
  }
  if (take_resized()) display_->check_size();
}

void Console::suspend() {
  if (stopping_ignored()) return;
  display_->hand_back();
  flush();
  term_mode_.set_raw(false);
  stop_process();
}

void Console::leave_size_notice() {
  // The break and fatal displays cannot wait for the size to come back: they
  // start on a cleared screen, from the top.
  if (display_->leave_size_notice()) clear();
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

}  // namespace tier
