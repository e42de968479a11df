// The line input's editing: the typed line being edited, the screen positions
// its characters take, the editor that turns keys into changes of the line,
// and the parse of a typed line into one value. The editor sees the screen
// only through LineScreen, so it can be driven without a terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "console/display.h"

namespace tier {

// A cell position; column 80 is the place after the last column of a row,
// where the next character wraps to the row below.
struct CellPos {
  int column = 0;
  int row = 0;
  bool operator==(const CellPos&) const = default;
};

// Where the cursor ends up after printing text from p, with the screen's wrap
// rule: a character that finds no room on a row goes to column 0 of the next;
// a double-byte character never straddles two rows (it moves down whole and
// column 79 stays blank). Rows are not limited here.
CellPos advance_cells(CellPos p, std::string_view cp932_text);

// The value of a typed line: leading blanks skipped; a value in double quotes
// runs to the next double quote (commas included); else up to the first comma
// or the end (blanks kept). Nothing when anything is left after the value.
std::optional<std::string> parse_input_value(std::string_view line);

// The text being typed (CP932, at most 255 bytes) and the cursor in it. The
// cursor always stands at the start of a character.
class LineBuffer {
 public:
  static constexpr size_t max_bytes = 255;

  const std::string& text() const { return text_; }
  size_t cursor() const { return cursor_; }

  // Inserts one character (one or two bytes) at the cursor; false when the
  // text would grow beyond 255 bytes.
  bool insert(std::string_view ch);
  // Removes the character left of the cursor; false at the start.
  bool backspace();
  // Removes the character under the cursor; false at the end.
  bool erase();
  bool left();
  bool right();
  void home() { cursor_ = 0; }
  void end() { cursor_ = text_.size(); }

 private:
  // Byte length of the character starting at pos.
  size_t char_length(size_t pos) const;
  // Start of the character that ends at pos.
  size_t previous_start(size_t pos) const;

  std::string text_;
  size_t cursor_ = 0;
};

// What the line editor needs of the screen.
class LineScreen {
 public:
  virtual ~LineScreen() = default;
  // Prints CP932 text from the cell at (a column of 80 being the place after
  // the last column); the cursor ends after it.
  virtual void print_at(CellPos at, std::string_view text) = 0;
  // Puts the cursor on the cell, printing nothing.
  virtual void place_cursor(CellPos at) = 0;
  virtual void bell() = 0;
  // The next key or code of the key decoder (keys.h); a break ends the tool
  // from inside and never returns here.
  virtual int next_key() = 0;
};

// Lets the operator type one line from a start cell (just after the prompt)
// until Return: typed characters are inserted at the cursor, Backspace and
// Delete remove one, the cursor keys, Home and End move within the line. What
// cannot be taken (a character outside CP932, a full line, a line that would
// run off the screen or beyond its width) sounds the bell.
class LineEditor {
 public:
  // The width of an entry that may run on over the following rows to the
  // screen's last cell.
  static constexpr int to_screen_end = 0;

  // width: the cells the typed text may take from start, all on start's row
  // (a double-byte character that would cross the limit is refused whole);
  // to_screen_end lets it wrap onto the rows below.
  // requires: width is to_screen_end or 1 to the cells left on start's row.
  LineEditor(LineScreen& screen, CellPos start, int width = to_screen_end)
      : screen_(screen), start_(start), width_(width) {}

  // Runs until Return; returns the typed text (CP932), the cursor left where
  // the editing put it.
  std::string edit();

 private:
  // Hands a key to its action.
  void dispatch(int key);
  struct Action {
    int key;
    void (LineEditor::*run)(int key);
  };
  static const Action actions[];

  // One action per key.
  void backspace(int key);
  void erase(int key);
  void move_cursor(int key);  // left, right, Home, End
  void refuse(int key);
  void type(int code);  // any other key: a character typed, or nothing

  // Shows the text from byte `from` on, blanking what old_text covered beyond
  // the new end, and puts the cursor back.
  void redraw(size_t from, const std::string& old_text);
  void place_cursor();
  // True when the text still ends on the screen, and within the width.
  bool fits(const std::string& text) const;
  CellPos cell_of(std::string_view text) const { return advance_cells(start_, text); }

  LineScreen& screen_;
  const CellPos start_;
  const int width_;  // to_screen_end, or the cells the text may take on start_'s row
  LineBuffer buf_;
};

}  // namespace tier
