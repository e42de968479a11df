// What the console draws on, chosen once at set-up: a full screen on a
// terminal that can place the cursor (fullscreen.h), or plain text lines for a
// file, a pipe or a line-only terminal (plainout.h). The console keeps the
// cursor and the colour as the tools see them and tells the display what to
// show where; the display decides how that reaches the output.
#pragma once

#include <cstddef>
#include <string_view>

#include "console/text.h"

namespace tier {

// The screen every tool draws on: 80 columns by 25 rows, whatever the
// terminal's own size.
constexpr int screen_columns = 80;
constexpr int screen_rows = 25;

// The eight colours of the screens, by the numbers the tools draw them with
// (a cell's foreground; the cursor cell is green, a climb yellow, a drop red).
enum class Colour : int {
  black = 0,
  blue = 1,
  red = 2,
  magenta = 3,
  green = 4,
  cyan = 5,
  yellow = 6,
  white = 7
};

class Display {
 public:
  virtual ~Display() = default;

  // The terminal conversion in use (the encoding can change after set-up).
  virtual void set_text(const TerminalText& text) = 0;

  // Prints text at the end of what the row holds so far, when the display can
  // take it in one piece (plain lines); false when the console must put it
  // character by character.
  virtual bool append(std::string_view text, int column) = 0;
  // Room for a whole row already in the terminal's encoding, when the display
  // takes one as it stands (plain lines, nothing on the row yet); nullptr
  // otherwise, and the row goes through append() and put().
  virtual char* converted_line_room(size_t) { return nullptr; }
  // Takes the row written into that room, up to end, and ends it as
  // end_line() would.
  virtual void end_converted_line(char*) {}
  // One character (one or two bytes of CP932) at (column, row) in a colour.
  virtual void put(std::string_view ch, int column, int row, int colour) = 0;
  // A line end from the given row; on the last row the screen scrolls.
  virtual void end_line(int row) = 0;
  // The cursor moved from one row to another without printing.
  virtual void moved(int from_row, int to_row) = 0;
  // Every cell blank, the marking gone.
  virtual void clear() = 0;
  virtual void bell() = 0;

  // The terminal's cursor to where the tools' cursor is (column 80 is the
  // place after the last column).
  virtual void sync_cursor(int column, int row) = 0;
  virtual void set_cursor_visible(bool visible) = 0;
  // Marks the first `columns` cells of a row in a colour; colour 0 removes it.
  virtual void set_marking(int row, int columns, int colour) = 0;

  // The whole screen sent again from what was drawn.
  virtual void repaint() = 0;
  // The terminal's size checked again: a notice while below 80 x 25, else a repaint.
  virtual void check_size() = 0;
  // True while the size notice shows instead of the screen.
  virtual bool too_small() const = 0;
  // Takes the size notice away (for the break and fatal displays); true when it was shown.
  virtual bool leave_size_notice() = 0;

  // Hands the output back to the shell: an editor's below the lowest row that
  // shows text, a batch's after its cursor.
  virtual void leave(bool editor, int column, int row) = 0;
  // Hands the terminal back for a stop of an editor (as leave does), to be
  // taken again with a repaint.
  virtual void hand_back() = 0;
};

}  // namespace tier
