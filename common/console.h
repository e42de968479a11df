// The console layer: an 80 x 25 text screen with eight colours on a Linux
// terminal (or plain text lines when the output is not a terminal), the key
// reader, the line input, the bell, the entry-box marking and the break and
// fatal error displays. Texts passed in are CP932 bytes.
//
// An editor's screen survives what a terminal does to it: CTRL+Z (or SIGTSTP)
// gives the terminal back and stops the tool, SIGCONT takes it again; a
// resize, a continue and CTRL+L repaint the whole screen from the shadow copy
// the console keeps of every cell; a terminal below 80 x 25 gets a one-line
// notice instead, and no key but the break key reaches the tool until the size
// is back.
#pragma once

#include <termios.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/format.h"
#include "common/keys.h"
#include "common/lineinput.h"
#include "common/text.h"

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
  // Column 0..79, row 0..24; 80..255 are taken as 79 / 24; error 5 beyond.
  void locate(int column, int row, unsigned location = 0);
  // Prints CP932 text from the cursor; with line_end the cursor goes to column 0
  // of the next row, scrolling the screen when it was on row 24.
  void print(std::string_view text, bool line_end = false);
  // Formatted print of values through a format (see format.h).
  void print_using(std::string_view format, std::initializer_list<FormatValue> values, bool line_end = false);
  void bell();
  // The entry box of the grade editor: colour 4 marks columns 0..23 of row 23,
  // colour 0 removes the marking.
  void box(int colour);

  // Blocks until a key arrives and returns its code. The break key, SIGINT,
  // SIGTERM, SIGHUP, end of input or a hang-up throw BreakRequest(location).
  int read_key(unsigned break_location);

  // Line input at (column, row): "? ", editing, Return; asks again from the
  // same position after "初めからやり直してください" when the text is not one value.
  // Returns the value as CP932 text.
  std::string line_input(int column, int row, unsigned break_location);

  // The break display ("^C", "中断 in <location>", bell) for an editor.
  void show_break(unsigned location);
  // The fatal error display; waits for a key when stdin is a terminal.
  void show_fatal(int number, unsigned location);

  // True once SIGINT, SIGTERM or SIGHUP has arrived (the batch checks it between steps).
  bool break_pending() const;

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

  // Clears the screen and the entry box; the cursor goes home.
  void clear();

  // The terminal encoding; taken from the locale at set-up, settable for tests.
  TermEncoding encoding() const { return text_->encoding(); }
  void set_encoding(TermEncoding encoding);

  // Output to a terminal that can place the cursor (escape sequences), else plain text lines.
  bool output_is_terminal() const { return out_terminal_; }

  // True once the output could not be written (a full disk, a reader that went
  // away): what was printed after that is lost. output_errno() says why.
  bool output_failed() const { return output_failed_; }
  int output_errno() const { return output_errno_; }

  // What went to the output so far, for the benchmark.
  struct Stats {
    size_t writes = 0;
    size_t bytes = 0;
  };
  const Stats& stats() const { return stats_; }

 private:
  // One cell of the shadow screen. A cell never printed since the last clear
  // stays unwritten, so that a repaint leaves it as the clear left it.
  struct Cell {
    char byte = ' ';
    uint8_t colour = 7;
    uint8_t kind = 0;  // 0 a single-byte character, 1 first and 2 second half of a double-byte one
    bool written = false;
  };

  // Output.
  void emit(std::string_view bytes) { out_.append(bytes); }
  void emit_number(int n);
  void move_terminal_cursor(int column, int row);
  void sync_cursor();
  void set_attributes(int colour, bool underline);
  void set_cursor_visible(bool visible);
  void start_frame();    // plain attributes, the scroll area, clear, home
  void leave_screen();   // plain attributes, whole-screen scrolling, cursor below the screen's text, shown
  int last_text_row() const;
  void put(std::string_view ch);  // one character at the cursor, wrapping as the screen does
  void draw(std::string_view ch, int column, int row, int colour);  // one character, no wrapping
  void redraw_box_cells(int row);
  void line_end();
  void scroll_shadow();
  void plain_put(std::string_view ch);
  void plain_emit_line();

  // Stops and continues, resizes.
  void handle_events();
  void suspend();
  void check_size();
  void show_size_notice(int columns, int rows);
  void leave_size_notice();

  // Input.
  int next_code(unsigned break_location, bool hide_cursor);
  void wait_input(int timeout_ms);
  void wait_any_key();
  void set_raw(bool raw);

  int in_fd_;
  int out_fd_;
  Mode mode_ = Mode::batch;
  bool set_up_ = false;
  bool restored_ = false;
  bool out_terminal_ = false;
  bool in_terminal_ = false;
  bool colour_codes_ = false;
  bool raw_ = false;
  bool scroll_region_ = false;
  bool have_saved_mode_ = false;
  bool input_closed_ = false;
  bool output_failed_ = false;
  int output_errno_ = 0;
  bool too_small_ = false;  // the terminal is below 80 x 25: it shows the size notice, not the screen
  termios saved_mode_{};  // the terminal's original mode
  const TerminalText* text_;
  KeyDecoder decoder_;

  int column_ = 0, row_ = 0;                // the cursor as the tools see it
  int term_column_ = -1, term_row_ = -1;    // the terminal's own cursor; -1 unknown
  int colour_ = 7;
  int term_colour_ = -1;
  bool term_underline_ = false;
  int cursor_visible_ = -1;                 // -1 unknown
  bool box_on_ = false;
  unsigned scrolls_ = 0;
  Cell cells_[screen_rows][screen_columns];
  std::string plain_line_;
  std::string out_;
  Stats stats_;
};

// True when a terminal of this type (the TERM variable) can place the cursor:
// not for an unset or empty TERM, "dumb", nor the few known types that only
// print line after line. No terminal database is read.
bool terminal_can_draw(const char* term);

// For the editors, before any file is opened: stdin and stdout must be terminals
// of at least 80 x 25 that can place the cursor, else a one-line message on
// stderr and exit status 2.
void require_terminal(const char* program);

}  // namespace tier
