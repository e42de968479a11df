// The shadow screen: what the console last put in each of the 80 x 25 cells,
// kept so that the whole screen can be sent again (a repaint after CTRL+L, a
// resize or a continue) and so that the console knows where text ends. It is
// plain data: nothing here writes to a terminal.
#pragma once

#include <cstdint>
#include <string_view>

#include "console/display.h"

namespace tier {

class ShadowScreen {
 public:
  // One cell. A cell never printed since the last clear stays unwritten, so
  // that a repaint leaves it as the clear left it.
  struct Cell {
    char byte = ' ';
    uint8_t colour = 7;
    uint8_t kind = 0;  // 0 a single-byte character, 1 first and 2 second half of a double-byte one
    bool written = false;
  };
  static constexpr uint8_t single = 0, first_half = 1, second_half = 2;

  // The marking of the first `columns` cells of one row (underlined, blanks in
  // the marking's colour), which stays on its row when the text scrolls.
  struct Marking {
    int row = 0;
    int columns = 0;
    int colour = 0;  // 0: no marking
    bool operator==(const Marking&) const = default;
  };

  ShadowScreen() { clear(); }

  // Every cell unwritten, no marking.
  void clear();

  // Records the character ch (one byte, or the two bytes of a double-byte
  // character) at (column, row) in a colour. A character written over half of
  // a double-byte one blanks its other half.
  // Requires: 0 <= row < 25, 0 <= column and column + ch.size() <= 80.
  void put(std::string_view ch, int column, int row, int colour);

  // Moves every row up one; row 0 is lost, row 24 becomes unwritten.
  void scroll();

  // The lowest row that shows anything but blanks; -1 for an empty screen.
  int last_text_row() const;

  const Cell& cell(int column, int row) const { return cells_[row][column]; }
  const Cell* row(int row) const { return cells_[row]; }

  const Marking& marking() const { return marking_; }
  void set_marking(const Marking& marking) { marking_ = marking; }
  bool marked() const { return marking_.colour != 0; }
  // True when the cell lies under the marking.
  bool is_marked(int column, int row) const {
    return marked() && row == marking_.row && column < marking_.columns;
  }

 private:
  Cell cells_[screen_rows][screen_columns];
  Marking marking_;
};

}  // namespace tier
