// The console layer: an 80 x 25 text screen with eight colours on a Linux
// terminal (or plain text lines when the output is not a terminal), the key
// reader, the line input, the bell, a marking of cells and the break and
// fatal error displays. Texts passed in are CP932 bytes. The console is the
// front the tools use; behind it the terminal's mode and signals
// (terminal.h), the display chosen at set-up (display.h: fullscreen.h with
// the escape-sequence writer and the shadow screen, or plainout.h), the key
// decoder (keys.h) and the line editor (lineinput.h).
//
// An editor's screen survives what a terminal does to it: CTRL+Z (or SIGTSTP)
// gives the terminal back and stops the tool, SIGCONT takes it again; a
// resize, a continue and CTRL+L repaint the whole screen from the shadow copy
// the console keeps of every cell; a terminal below 80 x 25 gets a one-line
// notice instead, and no key but the break key reaches the tool until the size
// is back.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "console/display.h"
#include "console/format.h"
#include "console/keys.h"
#include "console/lineinput.h"
#include "console/output.h"
#include "console/plainout.h"
#include "console/terminal.h"
#include "console/text.h"

namespace tier {

class Console {
 public:
  enum class Mode {
    editor,  // raw input (no echo, no canonical mode, ISIG off), full screen
    batch,   // no input mode change; plain text lines when stdout is not a terminal
  };

  // The one console of the process, on standard input and output.
  static Console& get();

  // A console on other descriptors (a pseudo-terminal in the tests and the benchmark).
  Console(int in_fd, int out_fd);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Set-up: installs the signal handlers, enters raw mode for an editor, clears
  // the screen, homes the cursor, colour 7. Restoring the terminal is arranged
  // for every way out.
  void setup(Mode mode);

  // Colour 0..7; error 5 (at location) for anything else.
  void set_colour(int colour, unsigned location = 0);
  void set_colour(Colour colour) { set_colour(static_cast<int>(colour)); }
  // Column 0..79, row 0..24; 80..255 are taken as 79 / 24; error 5 beyond.
  void locate(int column, int row, unsigned location = 0);
  // Prints CP932 text from the cursor; with line_end the cursor goes to column 0
  // of the next row, scrolling the screen when it was on row 24.
  void print(std::string_view text, bool line_end = false);
  // A message of CP932 text on lines of its own, broken at a word within the
  // 80 columns as the lines on stderr are (see wrap_message): never inside a
  // word or an option name, what goes on indented by two blanks.
  void print_wrapped(std::string_view text);
  // Formatted print of values through a format (see format.h).
  void print_using(std::string_view format, std::initializer_list<FormatValue> values, bool line_end = false);
  void print_using(const Format& format, std::initializer_list<FormatValue> values, bool line_end = false);
  // A line already in the terminal's encoding (a report's, made from pieces
  // converted once): room for `bytes` of it when the display takes such a
  // line as it stands (plain lines, the cursor at the start of an empty
  // row), else nullptr, and the line goes through print() instead. The bytes
  // must be what print() of the line's CP932 text gives.
  char* converted_line_room(size_t bytes) {
    if (column_ != 0) return nullptr;
    return plain_ ? plain_->converted_line_room(bytes) : display_->converted_line_room(bytes);
  }
  // Ends the line written into that room, up to end, as print(line, true) would.
  void print_converted_line(char* end) {
    if (plain_)
      plain_->end_converted_line(end);
    else
      display_->end_converted_line(end);
    next_row();
  }
  void bell();
  // Marks the first `columns` cells of a row in a colour (underlined, blanks in
  // the colour) so that their text stays readable; colour 0 takes the marking
  // away. The marking stays on its row when the screen scrolls. One marking
  // at a time; requires 0 <= row < 25, 0 < columns <= 80, colour 0..7.
  void mark_cells(int row, int columns, int colour);
  void mark_cells(int row, int columns, Colour colour) { mark_cells(row, columns, static_cast<int>(colour)); }

  // Blocks until a key arrives and returns its code. The break key, SIGINT,
  // SIGTERM, SIGHUP, end of input or a hang-up throw BreakRequest(location).
  int read_key(unsigned break_location);

  // Line input at (column, row): "? ", editing, Return; asks again from the
  // same position after "初めからやり直してください" when the text is not one value.
  // width: the cells the typed text may take on its row after the prompt (the
  // bell refuses more), or LineEditor::to_screen_end to let it wrap onto the
  // rows below. Returns the value as CP932 text.
  std::string line_input(int column, int row, unsigned break_location, int width = LineEditor::to_screen_end);

  // The break display ("^C", "中断 in <location>", bell) for an editor.
  void show_break(unsigned location);
  // The fatal error display; waits for a key when stdin is a terminal.
  void show_fatal(int number, unsigned location);

  // True once SIGINT, SIGTERM or SIGHUP has arrived (the batch checks it between steps).
  bool break_pending() const;

  // From here on the output goes to fd, a file the tool opened for itself
  // (tierrun's --report), whatever standard output is: plain lines, no
  // colours, as for any file. What was sent before goes out first, where it
  // was going. The console keeps fd open to the end of the process. Requires
  // a batch that has printed nothing on its current row.
  void write_to_file(int fd);

  // Sends everything buffered to the terminal or file.
  void flush();
  // Restores the terminal (mode, cursor shown, signal actions) and leaves the
  // cursor where the shell's output cannot land on the screen: a batch's after
  // its last line, an editor's on the row below the lowest row that shows
  // text. Safe to call more than once.
  void restore();

  // Sends the whole screen again from the shadow copy, in one write (CTRL+L,
  // a resize, a continue after a stop). Nothing of the tool is redrawn.
  void repaint();

  int column() const;
  int row() const;

  // Clears the screen and the marking; the cursor goes home.
  void clear();

  // The terminal encoding; taken from the locale at set-up, settable for tests.
  TermEncoding encoding() const { return text_->encoding(); }
  void set_encoding(TermEncoding encoding);

  // Output to a terminal that can place the cursor (escape sequences), else plain text lines.
  bool output_is_terminal() const { return out_terminal_; }

  // True once the output could not be written (a full disk, a reader that went
  // away): what was printed after that is lost. output_errno() says why.
  bool output_failed() const { return out_.failed(); }
  int output_errno() const { return out_.error(); }

  // What went to the output so far, for the benchmark.
  using Stats = OutputBuffer::Stats;
  const Stats& stats() const { return out_.stats(); }

 private:
  class Editing;  // the line editor's view of the console
  friend class Editing;

  void put(std::string_view ch);  // one character at the cursor, wrapping as the screen does
  void line_end();
  void next_row();  // the cursor's part of a line end
  void sync_cursor();

  // Stops and continues, resizes.
  void handle_events();
  void suspend();
  void leave_size_notice();

  // Input.
  int next_code(unsigned break_location, bool hide_cursor);
  void wait_input(int timeout_ms);
  void wait_any_key();
  // A failed write counts as a hang-up: the editor ends at its next key.
  bool input_gone() const { return input_closed_ || out_.failed(); }

  int in_fd_;
  int out_fd_;
  Mode mode_ = Mode::batch;
  bool set_up_ = false;
  bool restored_ = false;
  bool out_terminal_ = false;  // decided at set-up; chose the display
  bool in_terminal_ = false;
  bool input_closed_ = false;  // end of input or a hang-up seen
  TerminalMode term_mode_;
  const TerminalText* text_;
  KeyDecoder decoder_;
  OutputBuffer out_;
  std::unique_ptr<Display> display_;  // a full screen or plain lines, chosen at set-up
  // display_ when it is plain lines: a report's lines go to it without a
  // virtual call (see converted_line_room). Kept by show_on.
  PlainOutput* plain_ = nullptr;
  void show_on(std::unique_ptr<Display> display);

  // The cursor and colour as the tools see them; column 80 is the place after
  // the last column. scrolls_ counts the line ends that moved the screen up.
  int column_ = 0, row_ = 0;
  int colour_ = 7;
  unsigned scrolls_ = 0;
  std::string formatted_;  // the text of the last formatted print, its buffer kept
};

}  // namespace tier
